# ConMon: datagrams from the local ConMon server through the IPC validator and
# readers; messages as a channel socket receives them, with the metering and
# Dizidaza readers of their bodies; DDP packets from a Domain Manager into a
# client in a managed domain.
foreach(_target conmon_ipc_fuzz conmon_message_fuzz conmon_domain_fuzz)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/conmon/${_target}.cpp)
    daved_add_fuzz_target(${_target} SOURCE ${CMAKE_CURRENT_LIST_DIR}/conmon/${_target}.cpp LIBS daved_conmon
                          CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/${_target})
  endif()
endforeach()
