# Frames of the Domain Manager's TLS channel as the server sends them: the
# header decoding, the sync check, the length cap and the payload reads.
daved_add_fuzz_target(tls_tcp_frames_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/tls_tcp_frames_fuzz.cpp LIBS daved_api
                      CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/tls_tcp_frames_fuzz)
