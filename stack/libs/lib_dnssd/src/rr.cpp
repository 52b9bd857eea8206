// Record lists, SRV helpers, DNS names in wire form and the TXT walker.
#include "dnssd_internal.h"

#include <algorithm>
#include <cstring>

// Keeps DNS records in slots whose indexes stay fixed, and decodes the wire data they hold. Adding
// fills the first empty slot and removing leaves a hole, so an index stays good for its record
// until that record is removed or the list is cleared. The C functions read the lists through
// null-tolerant accessors. SRV helpers pick the port and target out of a record, the target going
// through the name decoder, while a separate cursor walks TXT data one string at a time.
int dt_dnssd_rdata_list::slots_in_use() const {
  int used = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) {
      used = static_cast<int>(i) + 1;
    }
  }
  return used;
}

// Compares the raw bytes in full and returns the slot index, or -1. The length test comes first,
// so memcmp never reads past either buffer, and a zero length matches without touching data.
int dt_dnssd_rdata_list::find(const uint8_t *data, uint32_t len) const {
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto &r = slots[i];
    if (r && r->data.size() == len && (len == 0 || std::memcmp(r->data.data(), data, len) == 0)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Doesn't look for duplicates; a caller that wants one record per distinct data calls find first.
// Returns the slot index used.
int dt_dnssd_rdata_list::add(const uint8_t *data, uint32_t len, uint32_t ifindex) {
  auto record = std::make_unique<dt_dnssd_rdata>();
  record->data.assign(data, data + len);
  // The counter isn't reset by clear, so records added afterwards don't start again at 0.
  record->serial = static_cast<uint32_t>(serial_counter++);
  if (ifindex != kDNSServiceInterfaceIndexAny) {
    record->interfaces.push_back(ifindex);
  }
  auto empty = std::find_if(slots.begin(), slots.end(), [](const auto &s) { return !s; });
  if (empty == slots.end()) {
    // Sizes run 4, 12, 20 and so on. Growing moves only the owning pointers, so record addresses
    // handed out earlier stay valid.
    const size_t grown = slots.empty() ? 4 : slots.size() + 8;
    slots.resize(grown);
    empty = std::find_if(slots.begin(), slots.end(), [](const auto &s) { return !s; });
  }
  *empty = std::move(record);
  ++count;
  return static_cast<int>(empty - slots.begin());
}

// The index must name an occupied slot, as it is dereferenced unchecked.
bool dt_dnssd_rdata_list::remove_interface(int index, uint32_t ifindex) {
  auto &r = slots[static_cast<size_t>(index)];
  if (ifindex != kDNSServiceInterfaceIndexAny) {
    r->interfaces.erase(std::remove(r->interfaces.begin(), r->interfaces.end(), ifindex),
                        r->interfaces.end());
    // Still seen on another interface, so the record stays: one held on 2 and 5 survives the loss
    // of 2 and goes with the loss of 5.
    if (!r->interfaces.empty()) {
      return false;
    }
  }
  r.reset();
  --count;
  return true;
}

void dt_dnssd_rdata_list::clear() {
  slots.clear();
  count = 0;
}

extern "C" {

int dt_dnssd_rdata_list_count(const dt_dnssd_rdata_list *list) {
  return list != nullptr ? list->count : 0;
}

// An upper bound for walking indexes, not a count: with only slots 0 and 3 filled it gives 4,
// while the count is 2.
int dt_dnssd_rdata_list_slots(const dt_dnssd_rdata_list *list) {
  return list != nullptr ? list->slots_in_use() : 0;
}

// The list keeps ownership. The result is null for a hole as well as for an index out of range, so
// a walk over the slots must test each one.
const dt_dnssd_rdata *dt_dnssd_rdata_list_get(const dt_dnssd_rdata_list *list, int index) {
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->slots.size()) {
    return nullptr;
  }
  return list->slots[static_cast<size_t>(index)].get();
}

uint32_t dt_dnssd_rdata_length(const dt_dnssd_rdata *record) {
  return record != nullptr ? static_cast<uint32_t>(record->data.size()) : 0;
}

const uint8_t *dt_dnssd_rdata_data(const dt_dnssd_rdata *record) {
  return record != nullptr ? record->data.data() : nullptr;
}

uint32_t dt_dnssd_rdata_serial(const dt_dnssd_rdata *record) {
  return record != nullptr ? record->serial : 0;
}

int dt_dnssd_rdata_on_interface(const dt_dnssd_rdata *record, uint32_t ifindex) {
  if (record == nullptr) {
    return 0;
  }
  // Asking for any interface tests whether at least one is recorded.
  if (ifindex == kDNSServiceInterfaceIndexAny) {
    return record->interfaces.empty() ? 0 : 1;
  }
  return std::find(record->interfaces.begin(), record->interfaces.end(), ifindex) != record->interfaces.end();
}

int dt_dnssd_srv_host(const dt_dnssd_rdata *record, char *buf, int len) {
  // Leaves an empty string behind on the failures below, so the buffer is readable whatever is
  // returned.
  if (buf != nullptr && len > 0) {
    buf[0] = '\0';
  }
  if (record == nullptr || buf == nullptr) {
    return DT_DNSSD_ERR_NO_DATA;
  }
  // Priority, weight and port, then at least the root of the target.
  if (record->data.size() < 7) {
    return DT_DNSSD_ERR_MALFORMED;
  }
  return dt_dns_rdata_to_name(record->data.data() + 6, static_cast<int>(record->data.size() - 6), buf, len);
}

uint16_t dt_dnssd_srv_port(const dt_dnssd_rdata *record) {
  if (record == nullptr || record->data.size() < 7) {
    return 0;
  }
  // The port is big-endian in bytes 4 and 5: 0x1B 0x58 gives 7000.
  return static_cast<uint16_t>(record->data[4] << 8 | record->data[5]);
}

// Writes each label followed by a dot, so the text ends in a dot, and returns its length without
// the terminator. The root name or empty input gives an empty string and 0. On a decoding error
// the buffer keeps the labels completed so far, terminated.
int dt_dns_rdata_to_name(const uint8_t *data, int len, char *buf, int buflen) {
  if (buf == nullptr || buflen <= 0) {
    return DT_DNSSD_ERR_BUFFER;
  }
  buf[0] = '\0';
  if (data == nullptr || len <= 0) {
    return 0;
  }
  int out = 0;
  int pos = 0;
  while (pos < len) {
    const int label = data[pos];
    if (label == 0) {
      break;
    }
    // Labels hold at most 63 bytes. Compression pointers start at 0xC0 and are refused here too,
    // as the rest of the message isn't available to follow them.
    if (label > 63) {
      buf[out] = '\0';
      return DT_DNSSD_ERR_MALFORMED;
    }
    if (pos + 1 + label > len) {
      buf[out] = '\0';
      return DT_DNSSD_ERR_OTHER;
    }
    // A zero byte inside a label would cut the text short unseen.
    if (std::memchr(data + pos + 1, 0, static_cast<size_t>(label)) != nullptr) {
      buf[out] = '\0';
      return DT_DNSSD_ERR_MALFORMED;
    }
    // Room is needed for the label, its dot and the terminator: a first label of 4 bytes needs a
    // buffer of at least 6.
    if (out + label + 1 >= buflen) {
      buf[out] = '\0';
      return DT_DNSSD_ERR_BUFFER;
    }
    std::memcpy(buf + out, data + pos + 1, static_cast<size_t>(label));
    out += label;
    buf[out++] = '.';
    pos += 1 + label;
  }
  buf[out] = '\0';
  return out;
}

void dt_dnssd_txt_cursor_init(dt_dnssd_txt_cursor *cursor, const uint8_t *data, size_t len) {
  if (cursor == nullptr) {
    return;
  }
  cursor->start = data;
  cursor->current = data;
  // Null data counts as length 0, so the walk ends at once.
  cursor->total = data != nullptr ? len : 0;
  cursor->remaining = cursor->total;
}

// Returns the string's length, 0 at the end, or an error code. A zero-length string also ends the
// walk, and the cursor moves only on success.
int dt_dnssd_txt_nvpair_unpack_next(dt_dnssd_txt_cursor *cursor, dt_dnssd_txt_item *item) {
  if (cursor == nullptr || item == nullptr || cursor->current == nullptr || cursor->remaining == 0) {
    return 0;
  }
  const size_t len = cursor->current[0];
  if (len == 0) {
    return 0;
  }
  // The remaining count includes the length byte itself, so a string of 4 needs at least 5 bytes
  // left.
  if (len >= cursor->remaining) {
    return DT_DNSSD_ERR_MALFORMED;
  }
  std::memcpy(item->text, cursor->current + 1, len);
  item->text[len] = '\0';
  cursor->current += 1 + len;
  cursor->remaining -= 1 + len;
  item->value_offset = 0;
  item->value_len = 0;
  // Splits at the first '=' by overwriting it with a terminator: "a=bc" becomes the name "a" with
  // value offset 2 and length 2. Later '=' signs stay in the value.
  if (const void *eq = std::memchr(item->text, '=', len)) {
    const size_t at = static_cast<size_t>(static_cast<const char *>(eq) - item->text);
    item->text[at] = '\0';
    item->value_offset = at + 1;
    item->value_len = len - at - 1;
  }
  return static_cast<int>(len);
}

const char *dt_dnssd_txt_nvpair_value(const dt_dnssd_txt_item *item, size_t *len) {
  // Offset 0 can only mean there was no '=', since a value starts at 1 or later. "a=" therefore
  // yields a non-null pointer with length 0, distinct from a plain "a".
  if (item == nullptr || item->value_offset == 0) {
    if (len != nullptr) {
      *len = 0;
    }
    return nullptr;
  }
  if (len != nullptr) {
    *len = item->value_len;
  }
  return item->text + item->value_offset;
}

}  // extern "C"
