/*
 * Converts 64-bit ids and instance ids to and from text. The DNS-SD form has two shapes: plain
 * characters, or hex digits after a leading underscore; trailing zero bytes are left out when
 * writing and come back as zeros when reading. Both parsers fill a local id and store it only once
 * the text is accepted. On bad text the hex parser leaves the caller's id alone, while the DNS-SD
 * parser leaves it zeroed.
 */
#include <cstdio>
#include <cstring>

#include "daved_types.h"
#include "dt_text_util.h"

namespace {

// Plain ASCII tests: the DNS-SD text form must not depend on the locale.
bool is_plain_text_byte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one byte written as two hex digits at text; false when either is not a hex digit.
bool read_hex_pair(const char *text, uint8_t *out) {
  const int hi = dt_hexchar_to_value(text[0]);
  // Stopping here keeps text that ends at the first digit from being read beyond its terminator.
  if (hi < 0) {
    return false;
  }
  const int lo = dt_hexchar_to_value(text[1]);
  if (lo < 0) {
    return false;
  }
  *out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

}  // namespace

extern "C" aud_error_t daved_id64_from_hex_string(daved_id64 *id, const char *text) {
  if (!id || !text) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Leading white space and one 0x prefix are optional. Parsing stops after the last digit needed,
  // and whatever follows is not examined.
  while (is_space(*text)) {
    ++text;
  }
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
  }
  daved_id64 parsed;
  for (size_t i = 0; i < DAVED_ID64_SIZE; ++i, text += 2) {
    if (!read_hex_pair(text, &parsed.data[i])) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  *id = parsed;
  return AUD_SUCCESS;
}

extern "C" char *daved_id64_to_dnssd_text(const daved_id64 *id, char *buf) {
  if (!buf) {
    return nullptr;
  }
  if (!id) {
    buf[0] = '\0';
    return buf;
  }
  size_t significant = DAVED_ID64_SIZE;
  // Only zeros at the end are dropped. Bytes 41 00 42 followed by zeros keep three bytes and, as
  // the inner zero is not plain, become "_410042".
  while (significant > 0 && id->data[significant - 1] == 0) {
    --significant;
  }
  if (significant == 0) {
    // An all-zero id still needs some text, because the reader rejects an empty string; "_00"
    // reads back as zero. The four bytes include the terminator.
    std::memcpy(buf, "_00", 4);
    return buf;
  }
  // A leading underscore marks hex, so an id that itself starts with one must be written as hex:
  // the characters _A become "_5f41".
  bool plain = id->data[0] != '_';
  for (size_t i = 0; plain && i < significant; ++i) {
    plain = is_plain_text_byte(id->data[i]);
  }
  if (plain) {
    std::memcpy(buf, id->data, significant);
    buf[significant] = '\0';
    return buf;
  }
  // This is the longest form: buf needs the underscore, two digits for each byte of the id and the
  // terminator.
  static const char digits[] = "0123456789abcdef";
  char *p = buf;
  *p++ = '_';
  for (size_t i = 0; i < significant; ++i) {
    *p++ = digits[id->data[i] >> 4];
    *p++ = digits[id->data[i] & 0x0f];
  }
  *p = '\0';
  return buf;
}

extern "C" int daved_id64_from_dnssd_text(daved_id64 *id, const char *text) {
  if (!id) {
    return 0;
  }
  std::memset(id, 0, sizeof *id);
  if (!text || text[0] == '\0') {
    return 0;
  }
  daved_id64 parsed{};
  if (text[0] != '_') {
    // Looking one character beyond the limit is enough to detect text that is too long. Shorter
    // text leaves the remaining bytes zero.
    const size_t len = strnlen(text, DAVED_ID64_SIZE + 1);
    if (len > DAVED_ID64_SIZE) {
      return 0;
    }
    std::memcpy(parsed.data, text, len);
  } else {
    const char *p = text + 1;
    size_t n = 0;
    while (*p != '\0') {
      // A pair beyond the id's size is refused, and so is an odd number of digits, since the last
      // pair then meets the terminator.
      if (n == DAVED_ID64_SIZE || !read_hex_pair(p, &parsed.data[n])) {
        return 0;
      }
      ++n;
      p += 2;
    }
    // An underscore with no digits after it is not an id.
    if (n == 0) {
      return 0;
    }
  }
  *id = parsed;
  return 1;
}

extern "C" char *daved_instance_id_to_string(const daved_instance_id *id, char *buf) {
  if (!buf) {
    return nullptr;
  }
  if (!id) {
    buf[0] = '\0';
    return buf;
  }
  const uint8_t *d = id->device_id.data;
  // Device bytes 00 11 22 33 44 55 66 77 with process 5 give "0011223344556677:5"; the process id
  // is printed in decimal.
  std::snprintf(buf, DAVED_INSTANCE_ID_STRING_SIZE, "%02x%02x%02x%02x%02x%02x%02x%02x:%d", d[0], d[1], d[2],
                d[3], d[4], d[5], d[6], d[7], static_cast<int>(id->process_id));
  return buf;
}
