// Single-value readers shared by the advert TXT readers.
#include <cstdio>
#include <cstring>

#include "aud_string.h"
#include "daved_adverts.h"

namespace {

// Turns the text of one TXT value into a typed field: a version, a bounded string, an identifier
// or an IPv4 address. A null destination gives 0. Null or empty text reads successfully as a
// zeroed or empty value, except for the address, which needs four numbers.
bool is_empty(const char *text) {
  return text == nullptr || text[0] == '\0';
}

}  // namespace

extern "C" {

int daved_advert_txt_parse_version(daved_advert_version *out, const char *text) {
  if (out == nullptr) {
    return 0;
  }
  if (is_empty(text)) {
    *out = daved_advert_version{};
    return 1;
  }
  unsigned major = 0, minor = 0, patch = 0;
  // One number is enough: "3" gives 3.0.0 and "3.1" gives 3.1.0, because unmatched parts keep
  // their initial zero. Text with no leading number fails before out is touched.
  if (std::sscanf(text, "%u.%u.%u", &major, &minor, &patch) < 1) {
    return 0;
  }
  out->major = static_cast<uint8_t>(major);
  out->minor = static_cast<uint8_t>(minor);
  out->patch = static_cast<uint16_t>(patch);
  return 1;
}

int daved_advert_txt_parse_string(char out[DAVED_ADVERT_TEXT_SIZE], const char *text) {
  if (out == nullptr) {
    return 0;
  }
  aud_strlcpy(out, is_empty(text) ? "" : text, DAVED_ADVERT_TEXT_SIZE);
  return 1;
}

int daved_advert_txt_parse_id64(daved_id64 *out, const char *text) {
  if (out == nullptr) {
    return 0;
  }
  if (is_empty(text)) {
    *out = daved_id64{};
    return 1;
  }
  return daved_id64_from_dnssd_text(out, text);
}

int daved_advert_txt_parse_id64_hex(daved_id64 *out, const char *text) {
  if (out == nullptr) {
    return 0;
  }
  if (is_empty(text)) {
    *out = daved_id64{};
    return 1;
  }
  return daved_id64_from_hex_string(out, text) == AUD_SUCCESS ? 1 : 0;
}

int daved_advert_txt_parse_ipv4_addr(uint8_t out[4], const char *text) {
  if (out == nullptr || text == nullptr) {
    return 0;
  }
  unsigned a[4] = {};
  if (std::sscanf(text, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4) {
    return 0;
  }
  for (unsigned byte : a) {
    if (byte > 255) {
      return 0;
    }
  }
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(a[i]);
  }
  return 1;
}

}  // extern "C"
