# Status and metering messages of the maker's devices as the device control
# library decodes them into its records; firmware file names as the firmware
# window judges them.
if(TARGET kestov_control)
  foreach(_t device_message_fuzz firmware_name_fuzz)
    daved_add_fuzz_target(${_t} SOURCE ${CMAKE_CURRENT_LIST_DIR}/control/${_t}.cpp LIBS kestov_control
                          CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/${_t})
  endforeach()
else()
  message(STATUS "device_message_fuzz and firmware_name_fuzz not built: they need the device control library (DAVED_BUILD_APP=ON)")
endif()
