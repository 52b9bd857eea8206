// The walk over an advert's "key=value" strings that both readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "dt_dnssd.h"

namespace daved_adverts {

// One known key: its present-mask bit and how its value is read (value is
// null for a key given without "="); read returns whether it succeeded.
template <class Record>
struct KeyReader {
  const char *key;
  uint32_t bit;
  bool (*read)(Record *record, const char *value);
};

// Walks the strings in order, up to a zero-length one, one longer than what
// remains, or the end, and sets the bit of each key read well.
template <class Record>
void read_keys(Record *record, const void *txt, size_t txt_len,
               std::initializer_list<KeyReader<Record>> keys) {
  dt_dnssd_txt_cursor cursor;
  dt_dnssd_txt_cursor_init(&cursor, static_cast<const uint8_t *>(txt), txt_len);
  dt_dnssd_txt_item item;
  while (dt_dnssd_txt_nvpair_unpack_next(&cursor, &item) > 0) {
    const char *value = dt_dnssd_txt_nvpair_value(&item, nullptr);
    for (const auto &k : keys) {
      if (std::strcmp(item.text, k.key) == 0) {
        if (k.read(record, value)) {
          record->present |= k.bit;
        }
        break;
      }
    }
  }
}

}  // namespace daved_adverts
