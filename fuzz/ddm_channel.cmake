# Frames of the Domain Manager channel as the domain handler reads them: JSON
# messages, version-1 domain list pages and DDP packets.
daved_add_fuzz_target(ddm_channel_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/ddm_channel_fuzz.cpp LIBS daved_api
                      CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ddm_channel_fuzz)
