# The multicast DNS engine's message parser (the only reader of network input
# in the DNS-SD provider).
daved_add_fuzz_target(dnssd_message_fuzz
  SOURCE "${CMAKE_CURRENT_LIST_DIR}/dnssd_message_fuzz.cpp"
  LIBS daved_platform
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/dnssd_message_fuzz")
if(TARGET dnssd_message_fuzz)
  target_include_directories(dnssd_message_fuzz PRIVATE
    "${PROJECT_SOURCE_DIR}/stack/platform_all/linux_gcc/dnssd/src")
endif()

# Record data as the DNS-SD client and its users read it: names in wire form,
# SRV data and TXT items.
daved_add_fuzz_target(dnssd_record_data_fuzz
  SOURCE "${CMAKE_CURRENT_LIST_DIR}/dnssd_record_data_fuzz.cpp"
  LIBS daved_platform
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/dnssd_record_data_fuzz")

# Whole responses through the engine's response handling (cache, browse and
# resolve mapping, goodbyes, cache-flush, eviction), without socket or thread.
daved_add_fuzz_target(dnssd_engine_fuzz
  SOURCE "${CMAKE_CURRENT_LIST_DIR}/dnssd_engine_fuzz.cpp"
  LIBS daved_platform
  CORPUS "${CMAKE_CURRENT_LIST_DIR}/corpus/dnssd_engine_fuzz")
if(TARGET dnssd_engine_fuzz)
  target_include_directories(dnssd_engine_fuzz PRIVATE
    "${PROJECT_SOURCE_DIR}/stack/platform_all/linux_gcc/dnssd/src")
endif()
