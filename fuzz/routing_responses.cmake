# The routing device's handling of every ARCP answer, fed any datagram as the
# answer to an outstanding request of each opcode. The devices are brought to
# ACTIVE with the simulated host's body builder, so the target needs it.
if(TARGET daved_hostsim)
  daved_add_fuzz_target(arcp_response_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/routing/arcp_response_fuzz.cpp
                        LIBS daved_routing daved_hostsim CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/arcp_response_fuzz
                        NETNS)
  if(TARGET arcp_response_fuzz)
    target_include_directories(arcp_response_fuzz PRIVATE "${PROJECT_SOURCE_DIR}/stack/daved_routing_api/src")
  endif()
else()
  message(STATUS "arcp_response_fuzz not built: it needs the simulated host (DAVED_BUILD_HOSTSIM=ON)")
endif()
