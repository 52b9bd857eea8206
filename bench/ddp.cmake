# DDP codec: building a packet, and reading a message with its heap references;
# the component core: registering every component id there is.
daved_add_benchmark(ddp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddp/ddp_bench.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/ddp/component_ids_bench.cpp LIBS daved_api)
