# ConMon through the Domain Manager: the control round trip end to end (beside
# the ad-hoc one) and one queue pass. It borrows the test PKI and the
# simulated host, so it is built only in trees that build the tests' support
# library.
if(TARGET daved_test_support)
  daved_add_benchmark(conmon_domain_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/conmon/conmon_domain_bench.cpp"
    LIBS daved_conmon daved_hostsim daved_test_support)
  # GCC 12 false positives inside libstdc++ (see cmake/DavedWarnings.cmake).
  daved_gcc_library_false_positive(vector-append "${CMAKE_CURRENT_LIST_DIR}/conmon/conmon_domain_bench.cpp")
endif()
