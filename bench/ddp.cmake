# DDP codec: building a packet, and reading a message with its heap references.
daved_add_benchmark(ddp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddp/ddp_bench.cpp LIBS daved_api)
