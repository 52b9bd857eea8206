# The multicast DNS engine's message parser (the only reader of network input
# in the DNS-SD provider).
daved_add_fuzz_target(fuzz_dnssd_message
  SOURCE "${CMAKE_CURRENT_LIST_DIR}/dnssd_message_fuzz.cpp"
  LIBS daved_platform
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_dnssd_message")
if(TARGET fuzz_dnssd_message)
  target_include_directories(fuzz_dnssd_message PRIVATE
    "${PROJECT_SOURCE_DIR}/stack/platform_all/linux_gcc/dnssd/src")
endif()

# Record data as the DNS-SD client and its users read it: names in wire form,
# SRV data and TXT items.
daved_add_fuzz_target(fuzz_dnssd_record_data
  SOURCE "${CMAKE_CURRENT_LIST_DIR}/dnssd_record_data_fuzz.cpp"
  LIBS daved_platform
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_dnssd_record_data")

# Whole responses through the engine's response handling (cache, browse and
# resolve mapping, goodbyes, cache-flush, eviction), without socket or thread.
daved_add_fuzz_target(fuzz_dnssd_engine
  SOURCE "${CMAKE_CURRENT_LIST_DIR}/dnssd_engine_fuzz.cpp"
  LIBS daved_platform
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_dnssd_engine")
if(TARGET fuzz_dnssd_engine)
  target_include_directories(fuzz_dnssd_engine PRIVATE
    "${PROJECT_SOURCE_DIR}/stack/platform_all/linux_gcc/dnssd/src")
endif()
