# The routing transport against simulated devices on loopback: ARCP ping
# round trips and address resolves through the DNS-SD provider. Multicasts,
# so it runs in a private namespace:
#   scripts/netns-run.sh build/bench/bench/routing_transport_bench
daved_add_benchmark(routing_transport_bench
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/routing_transport_bench.cpp"
  LIBS daved_routing daved_hostsim)
target_include_directories(routing_transport_bench PRIVATE "${PROJECT_SOURCE_DIR}/stack/daved_routing_api/src")
