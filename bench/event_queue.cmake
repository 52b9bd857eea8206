# Push-to-run latency and push rate of the cross-thread event queue.
daved_add_benchmark(event_queue_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_queue_bench.cpp LIBS daved_platform)
