# Inbound DDP through the Domain Manager channel (frames per second, write-to-callback latency).
daved_add_benchmark(bench_domain SOURCES "${CMAKE_CURRENT_LIST_DIR}/domain_bench.cpp"
  LIBS daved_api daved_hostsim daved_test_support)
