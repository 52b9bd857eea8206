# Inbound DDP through the Domain Manager channel (frames per second, write-to-callback latency).
# It borrows the test PKI, so it is built only in trees that build the tests' support library.
if(TARGET daved_test_support)
  daved_add_benchmark(bench_domain SOURCES "${CMAKE_CURRENT_LIST_DIR}/domain_bench.cpp"
    LIBS daved_api daved_hostsim daved_test_support)
endif()
# A version-1 domain list in pages, fed to the domain handler without a network.
daved_add_benchmark(bench_domain_list SOURCES "${CMAKE_CURRENT_LIST_DIR}/domain_list_bench.cpp"
  LIBS daved_api daved_hostsim)
