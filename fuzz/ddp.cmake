# DDP packets as they arrive from a Domain Manager: header, extensions,
# routing, the message walk and every body reader.
daved_add_fuzz_target(ddp_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/ddp/ddp_fuzz.cpp LIBS daved_api
                      CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ddp_fuzz)
