# Decoding device messages into the device records and converting metering
# bodies into levels: time and heap allocations per message.
if(TARGET kestov_control)
  daved_add_benchmark(control_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/control/control_bench.cpp LIBS kestov_control)
endif()
# The worker against the simulated host (whole-program runs in a private
# namespace): a control change's round trip, and the idle worker's CPU time.
if(TARGET kestov_control AND TARGET daved_test_support)
  foreach(b worker_roundtrip_bench worker_idle_bench)
    daved_add_benchmark(${b} SOURCES ${CMAKE_CURRENT_LIST_DIR}/control/${b}.cpp
                        LIBS kestov_control daved_hostsim daved_test_support)
  endforeach()
endif()
