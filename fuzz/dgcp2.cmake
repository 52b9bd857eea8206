# Datagrams of the ConMon manager: the DGCP2 client's receive checks, then
# every heap and body reader on an exact-size copy. The client reads from a
# loopback socket, so the corpus runs inside a private network namespace.
daved_add_fuzz_target(dgcp2_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/dgcp2/dgcp2_fuzz.cpp LIBS daved_conmon
                      CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/dgcp2_fuzz)
if(TARGET dgcp2_fuzz AND NOT DAVED_FUZZ)
  set_target_properties(dgcp2_fuzz PROPERTIES CROSSCOMPILING_EMULATOR "${DAVED_NETNS_RUN}")
endif()
