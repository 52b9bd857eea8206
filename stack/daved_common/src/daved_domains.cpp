/*
 * Compares, parses and prints domain UUIDs as plain byte arrays. The two text forms differ: the
 * parser takes an unbroken run of hex digits, while the printer adds hyphens.
 */
#include <cstdio>
#include <cstring>

#include "daved_types.h"
#include "dt_text_util.h"

extern "C" int daved_domain_uuid_cmp(daved_domain_uuid a, daved_domain_uuid b) {
  // Byte order is the order of the two big-endian halves.
  const int c = std::memcmp(a.data, b.data, sizeof a.data);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

extern "C" aud_error_t daved_domain_uuid_from_hex(const char *text, daved_domain_uuid *uuid) {
  if (!uuid) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  daved_domain_uuid parsed;
  bool ok = text != nullptr;
  for (size_t i = 0; ok && i < DAVED_DOMAIN_UUID_SIZE; ++i) {
    const int hi = dt_hexchar_to_value(text[2 * i]);
    // The low digit is read only after a good high digit, so text that ends early is not read
    // beyond its terminator.
    const int lo = hi < 0 ? -1 : dt_hexchar_to_value(text[2 * i + 1]);
    ok = lo >= 0;
    if (ok) {
      parsed.data[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  // Extra characters after the last digit are an error too. Null text counts as bad data, and on
  // bad data the output is zeroed instead of keeping its old value.
  if (!ok || text[2 * DAVED_DOMAIN_UUID_SIZE] != '\0') {
    std::memset(uuid, 0, sizeof *uuid);
    return AUD_ERR_INVALIDDATA;
  }
  *uuid = parsed;
  return AUD_SUCCESS;
}

extern "C" aud_error_t daved_domain_uuid_to_string(const daved_domain_uuid *uuid, char *buf) {
  if (!uuid || !buf) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  static const char digits[] = "0123456789abcdef";
  char *p = buf;
  for (size_t i = 0; i < DAVED_DOMAIN_UUID_SIZE; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 mean buf needs two characters per byte, four hyphens and
    // the terminator.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      *p++ = '-';
    }
    *p++ = digits[uuid->data[i] >> 4];
    *p++ = digits[uuid->data[i] & 0x0f];
  }
  *p = '\0';
  return AUD_SUCCESS;
}
