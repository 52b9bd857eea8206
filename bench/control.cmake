# Decoding device messages into the device records and converting metering
# bodies into levels: time and heap allocations per message.
# The connection against the simulated host, in a private namespace:
#   scripts/netns-run.sh build/bench/bench/connection_bench
if(TARGET kestov_control)
  daved_add_benchmark(control_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/control/control_bench.cpp LIBS kestov_control)
  daved_add_benchmark(connection_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/control/connection_bench.cpp ${PROJECT_SOURCE_DIR}/tests/control/sim_host.cpp
    LIBS kestov_control daved_hostsim daved_test_support)
  target_include_directories(connection_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/control)
endif()
# The worker against the simulated host (whole-program runs in a private
# namespace): a control change's round trip, and the idle worker's CPU time.
if(TARGET kestov_control AND TARGET daved_test_support)
  foreach(b worker_roundtrip_bench worker_idle_bench metering_rate_bench)
    daved_add_benchmark(${b} SOURCES ${CMAKE_CURRENT_LIST_DIR}/control/${b}.cpp
                        LIBS kestov_control daved_hostsim daved_test_support)
  endforeach()
endif()
# The worker after the simulated host is stopped and started at once (its
# links made anew): how soon the devices are listed and described again.
#   scripts/netns-run.sh build/bench/bench/host_restart_bench [rounds]
if(TARGET kestov_control AND TARGET daved_test_support AND TARGET daved-hostsim)
  daved_add_benchmark(host_restart_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/control/host_restart_bench.cpp
                      LIBS kestov_control daved_hostsim daved_test_support)
  add_dependencies(host_restart_bench daved-hostsim)
  target_compile_definitions(host_restart_bench PRIVATE DAVED_HOSTSIM_PROGRAM="$<TARGET_FILE:daved-hostsim>")
endif()
