# ARCP in DGCP framing as it arrives from a device: one target per decoder
# family, each walking its input through every accessor of the family.
foreach(_t dgcp_fuzz arcp_device_fuzz arcp_channels_fuzz arcp_media_fuzz)
  daved_add_fuzz_target(${_t} SOURCE ${CMAKE_CURRENT_LIST_DIR}/routing/${_t}.cpp LIBS daved_routing
                        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/${_t})
endforeach()

# A device's answers claim counts of up to 65535 records of each kind, and the
# model allocates for them up to its storage cap before it reads further: at
# the cap of 64 MiB the inputs that claim the most (which the fuzzer keeps, as
# they reach new loop counts) allocate and fault in tens of megabytes each, and
# the routing targets ran a few hundred inputs a second. A fuzz build caps a
# model at 1 MiB: the cap, the 16-bit sums and models of thousands of records
# are all still reached, at some 30 times the speed.
if(DAVED_FUZZ AND TARGET daved_routing)
  target_compile_definitions(daved_routing PUBLIC "DRM_DEVICE_STORAGE_CAP=((uint64_t)1024 * 1024)")
endif()

# The routing device taking any datagram as the answer to each query of its
# road; the simulated device's answers (hostsim's ARCP bodies, compiled in, so
# the target needs no other part of the simulated host) bring it there.
daved_add_fuzz_target(routing_device_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/routing/routing_device_fuzz.cpp
                      LIBS daved_routing CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/routing_device_fuzz)
file(GLOB _arcp_bodies_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/hostsim/arcp_bodies/src/*.cpp")
if(TARGET routing_device_fuzz)
  target_sources(routing_device_fuzz PRIVATE ${_arcp_bodies_srcs})
  target_include_directories(routing_device_fuzz PRIVATE "${PROJECT_SOURCE_DIR}/stack/daved_routing_api/src"
                                                         "${PROJECT_SOURCE_DIR}/hostsim/arcp_bodies/include")
  # The device set opens a socket: the corpus run goes into a namespace of its own, as every socket test.
  if(NOT DAVED_FUZZ)
    set_target_properties(routing_device_fuzz PROPERTIES CROSSCOMPILING_EMULATOR "${DAVED_NETNS_RUN}")
  endif()
endif()

# The device set's ARCP front door (the whole-message check, request matching
# and the sender check), and the Domain Manager's relay into a set in a
# managed domain (relayed answers, transport errors, lookups); the simulated
# device's answers carry the device along its road, as above.
foreach(_t routing_socket_fuzz routing_domain_fuzz)
  daved_add_fuzz_target(${_t} SOURCE ${CMAKE_CURRENT_LIST_DIR}/routing/${_t}.cpp LIBS daved_routing
                        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/${_t})
  if(TARGET ${_t})
    target_sources(${_t} PRIVATE ${_arcp_bodies_srcs})
    target_include_directories(${_t} PRIVATE "${PROJECT_SOURCE_DIR}/stack/daved_routing_api/src"
                                             "${PROJECT_SOURCE_DIR}/hostsim/arcp_bodies/include")
  endif()
endforeach()
if(TARGET routing_socket_fuzz AND NOT DAVED_FUZZ)
  set_target_properties(routing_socket_fuzz PROPERTIES CROSSCOMPILING_EMULATOR "${DAVED_NETNS_RUN}")
endif()
