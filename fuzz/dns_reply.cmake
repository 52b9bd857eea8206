# Replies of a unicast DNS server, read item by item as the lookup driver reads them.
daved_add_fuzz_target(dns_reply_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/dns_reply_fuzz.cpp LIBS daved_api
                      CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/dns_reply_fuzz)
