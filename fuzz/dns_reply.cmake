daved_add_fuzz_target(fuzz_dns_reply SOURCE "${CMAKE_CURRENT_LIST_DIR}/dns_reply_fuzz.cpp" LIBS daved_api
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/dns_reply")
