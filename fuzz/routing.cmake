# ARCP in DGCP framing as it arrives from a device: one target per decoder
# family, each walking its input through every accessor of the family.
foreach(_t dgcp_fuzz arcp_device_fuzz arcp_channels_fuzz arcp_media_fuzz)
  daved_add_fuzz_target(${_t} SOURCE ${CMAKE_CURRENT_LIST_DIR}/routing/${_t}.cpp LIBS daved_routing
                        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/${_t})
endforeach()
