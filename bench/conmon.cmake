# ConMon receive paths: a metering datagram to its handler, IPC validation and reading.
daved_add_benchmark(conmon_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/conmon/conmon_bench.cpp LIBS daved_conmon)
# The client against the ConMon server stand-in and simulated devices:
# control round trip, metering throughput, idle wake-ups. Sockets, so in a
# private namespace: scripts/netns-run.sh build/bench/bench/conmon_hostsim_bench
daved_add_benchmark(conmon_hostsim_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/conmon/conmon_hostsim_bench.cpp
  LIBS daved_conmon daved_hostsim)
