# Building and rebuilding a device's routing model, and walking id sets.
daved_add_benchmark(routing_model_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/routing_model_bench.cpp LIBS daved_routing)
