# ConMon receive paths: a metering datagram to its handler, IPC validation and reading.
daved_add_benchmark(conmon_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/conmon/conmon_bench.cpp LIBS daved_conmon)
