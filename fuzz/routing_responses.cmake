# The routing device's handling of every ARCP answer, fed any datagram as the
# answer to an outstanding request of each opcode. The devices are brought to
# ACTIVE with the simulated host's body builder, so the target needs it:
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz-routing -DDAVED_FUZZ=ON -DDAVED_SANITIZER=address \
#     -DDAVED_BUILD_BENCH=OFF && cmake --build build/fuzz-routing --target arcp_response_fuzz
#   scripts/netns-run.sh build/fuzz-routing/fuzz/arcp_response_fuzz -max_total_time=60 fuzz/corpus/arcp_response_fuzz
if(TARGET daved_hostsim)
  daved_add_fuzz_target(arcp_response_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/routing/arcp_response_fuzz.cpp
                        LIBS daved_routing daved_hostsim CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/arcp_response_fuzz
                        NETNS)
  if(TARGET arcp_response_fuzz)
    target_include_directories(arcp_response_fuzz PRIVATE "${PROJECT_SOURCE_DIR}/stack/daved_routing_api/src")
  endif()
endif()
