// Reads arbitrary bytes as record data the way the DNS-SD client and its
// users do: as a name in wire form and as TXT items (the walker and the key
// look-ups); nothing read may lie outside the data.
#include "daved_dns_sd.h"
#include "dt_dnssd.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char name[256];
  const int n = dt_dns_rdata_to_name(data, static_cast<int>(size), name, sizeof name);
  if (n >= 0 && std::strlen(name) != static_cast<size_t>(n)) {
    __builtin_trap();
  }
  dt_dnssd_txt_cursor cursor;
  dt_dnssd_txt_item item;
  dt_dnssd_txt_cursor_init(&cursor, data, size);
  while (dt_dnssd_txt_nvpair_unpack_next(&cursor, &item) > 0) {
    size_t len = 0;
    const char *value = dt_dnssd_txt_nvpair_value(&item, &len);
    if (value != nullptr && value + len > item.text + sizeof item.text) {
      __builtin_trap();
    }
  }
  const uint16_t txt_len = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  for (const char *key : {"txtvers", "id", "arcp_vers", "a"}) {
    uint8_t len = 0;
    const auto *v = static_cast<const uint8_t *>(TXTRecordGetValuePtr(txt_len, data, key, &len));
    if (v != nullptr && (v < data || v + len > data + txt_len)) {
      __builtin_trap();
    }
    (void)TXTRecordContainsKey(txt_len, data, key);
  }
  return 0;
}
