# ARCP codecs: reading full response pages and writing requests.
daved_add_benchmark(arcp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing/arcp_bench.cpp LIBS daved_routing
                    daved_hostsim)
# GCC 12 false positives inside libstdc++ (see cmake/DavedWarnings.cmake).
daved_gcc_library_false_positive(string-concat "${CMAKE_CURRENT_LIST_DIR}/routing/arcp_bench.cpp")
