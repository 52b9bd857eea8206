# Status and metering messages of the maker's devices as the device control
# library decodes them into its records.
if(TARGET kestov_control)
  daved_add_fuzz_target(device_message_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/control/device_message_fuzz.cpp
                        LIBS kestov_control CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/device_message_fuzz)
else()
  message(STATUS "device_message_fuzz not built: it needs the device control library (DAVED_BUILD_APP=ON)")
endif()
