# Decoding device messages into the device records and converting metering
# bodies into levels: time and heap allocations per message.
if(TARGET kestov_control)
  daved_add_benchmark(control_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/control/control_bench.cpp LIBS kestov_control)
endif()
