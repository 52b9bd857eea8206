// Full names and TXT records: pure functions, no engine needed.
#include "daved_dns_sd.h"
#include "dns_wire.h"

#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>

namespace {

// Lets parts be joined by plain appending: "_http._tcp" and "local" become "_http._tcp.local.",
// and a part that already ends in a dot is unchanged.
std::string with_dot(std::string_view s) {
  std::string out(s);
  if (out.empty() || out.back() != '.') {
    out.push_back('.');
  }
  return out;
}

// Finds the first item of the TXT record whose key matches (keys compare
// case-insensitively, RFC 6763, 6.4); only items that lie wholly inside the
// record are looked at.
bool find_item(uint16_t txtLen, const void *txtRecord, const char *key, const uint8_t *&item,
               uint8_t &itemLen) {
  if (txtRecord == nullptr || key == nullptr) {
    return false;
  }
  const size_t keylen = std::strlen(key);
  if (keylen == 0) {
    return false;
  }
  const auto *p = static_cast<const uint8_t *>(txtRecord);
  size_t pos = 0;
  while (pos < txtLen) {
    const uint8_t len = p[pos];
    // Computed in size_t, so it cannot wrap. With txtLen 10, pos 6 and len 5 the item would end at
    // 12, so the search stops: no later item can be located.
    if (pos + 1 + len > txtLen) {
      return false;
    }
    const uint8_t *it = p + pos + 1;
    size_t k = 0;
    // The key ends at the first "=", so "a=b=c" has key "a" and value "b=c".
    while (k < len && it[k] != '=') {
      ++k;
    }
    // Lengths are compared first, so "pap" does not match "paper".
    if (k == keylen && strncasecmp(reinterpret_cast<const char *>(it), key, keylen) == 0) {
      item = it;
      itemLen = len;
      return true;
    }
    // An empty item still advances by its length octet, so the loop ends.
    pos += 1 + len;
  }
  return false;
}

}  // namespace

extern "C" {

// fullName must hold kDNSServiceMaxDomainName bytes and is written only on success.
DNSServiceErrorType DNSServiceConstructFullName(char *fullName, const char *service, const char *regtype,
                                                const char *domain) {
  if (fullName == nullptr || regtype == nullptr || domain == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  std::string text;
  if (service != nullptr && service[0] != '\0') {
    const size_t len = std::strlen(service);
    // Measured before escaping, which can lengthen the text but not the label.
    if (len > daved::mdns::kMaxLabelOctets) {
      return kDNSServiceErr_BadParam;
    }
    text = daved::mdns::escape_label(std::string_view(service, len)) + ".";
  }
  text += with_dot(regtype);
  text += with_dot(domain);
  daved::mdns::WireName check;
  // The ">=" leaves room for the final NUL.
  if (!daved::mdns::name_from_text(text, check) || text.size() >= kDNSServiceMaxDomainName) {
    return kDNSServiceErr_BadParam;
  }
  std::memcpy(fullName, text.c_str(), text.size() + 1);
  return kDNSServiceErr_NoError;
}

// For "paper=A4" (len 8, key 5) the value starts 6 octets into the item and is 8 - 5 - 1 = 2 long.
// "paper=" gives a non-null pointer and length 0, whereas "paper" gives null and leaves *valueLen
// untouched.
const void *TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord, const char *key, uint8_t *valueLen) {
  const uint8_t *item = nullptr;
  uint8_t len = 0;
  if (!find_item(txtLen, txtRecord, key, item, len)) {
    return nullptr;
  }
  const size_t keylen = std::strlen(key);
  if (keylen >= len) {
    return nullptr;  // a key without "=" has no value
  }
  if (valueLen != nullptr) {
    *valueLen = static_cast<uint8_t>(len - keylen - 1);
  }
  return item + keylen + 1;
}

// Also true for a key without "=", for which TXTRecordGetValuePtr returns null.
int TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord, const char *key) {
  const uint8_t *item = nullptr;
  uint8_t len = 0;
  return find_item(txtLen, txtRecord, key, item, len) ? 1 : 0;
}

}  // extern "C"
