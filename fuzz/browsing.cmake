# SAP announcements with their SDP text, as the SAP sub-browser reads them.
daved_add_fuzz_target(sap_sdp_fuzz
  SOURCE "${CMAKE_CURRENT_LIST_DIR}/sap_sdp_fuzz.cpp"
  LIBS daved_browsing
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/sap_sdp_fuzz")

# Advert TXT records: the ARCP and ConMon readers, the via, mode and channel keys.
daved_add_fuzz_target(advert_txt_fuzz
  SOURCE "${CMAKE_CURRENT_LIST_DIR}/advert_txt_fuzz.cpp"
  LIBS daved_browsing
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/advert_txt_fuzz")
