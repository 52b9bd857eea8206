# A routing device's receive side and flow tables in process: receive channel
# pages, receive flow queries, label queries and error reports, answered from
# hostsim's body builder. Opens a socket, so it runs in a private namespace:
#   scripts/netns-run.sh build/bench/bench/routing_device_receive_bench
daved_add_benchmark(routing_device_receive_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/routing_device_receive_bench.cpp"
                    LIBS daved_routing daved_hostsim)
target_include_directories(routing_device_receive_bench PRIVATE "${PROJECT_SOURCE_DIR}/stack/daved_routing_api/src")
# GCC 12 false positives inside libstdc++ (see cmake/DavedWarnings.cmake).
daved_gcc_library_false_positive(vector-compare "${CMAKE_CURRENT_LIST_DIR}/routing_device_receive_bench.cpp")
