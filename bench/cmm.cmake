# ConMon manager bodies (read a full state and 16 options, write a SET_CONFIG)
# and the idle cost of a connected ConMon manager client.
daved_add_benchmark(bench_cmm SOURCES "${CMAKE_CURRENT_LIST_DIR}/cmm_bench.cpp" LIBS daved_conmon daved_hostsim)
