# The routing device: open by name to ACTIVE, pings and pages over loopback
# against the simulated devices, and the cost of large devices in process.
# Multicasts, so it runs in a private namespace:
#   scripts/netns-run.sh build/bench/bench/routing_device_bench
daved_add_benchmark(routing_device_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/routing/routing_device_bench.cpp"
  LIBS daved_routing daved_hostsim)
target_include_directories(routing_device_bench PRIVATE "${PROJECT_SOURCE_DIR}/stack/daved_routing_api/src")
# GCC 12 false positives inside libstdc++ (see cmake/DavedWarnings.cmake).
daved_gcc_library_false_positive(string-concat "${CMAKE_CURRENT_LIST_DIR}/routing/routing_device_bench.cpp")
daved_gcc_library_false_positive(vector-compare "${CMAKE_CURRENT_LIST_DIR}/routing/routing_device_bench.cpp")
