daved_add_fuzz_target(fuzz_ddm_channel SOURCE "${CMAKE_CURRENT_LIST_DIR}/ddm_channel_fuzz.cpp" LIBS daved_api
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/ddm_channel")
