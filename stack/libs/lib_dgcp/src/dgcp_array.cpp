// Array, static array and property messages.
#include "dgcp.h"

#include <cstring>

namespace {

// Builds and reads arrays of fixed-size entries in three forms: one that grows the message entry
// by entry, one that reserves room for a capacity up front, and a static one that also records its
// entry size. An init call must come first, since it sets the size field and zeroes the count that
// the allocating calls advance. Readers clamp the received count to the entries that fit the size
// field, and lookups, property searches and the lower bounds for offsets all rest on that clamped
// count.
constexpr size_t kArrayCapacityByte = 10;
constexpr size_t kArrayCountByte = 11;
constexpr size_t kArrayEntries = 12;
constexpr size_t kStaticEntrySizeByte = 16;
constexpr size_t kStaticCapacityByte = 18;
constexpr size_t kStaticCountByte = 19;
constexpr size_t kStaticEntries = 20;
constexpr size_t kPropEntrySize = 4;
constexpr size_t kPropQueryEntrySize = 2;

const uint8_t *bytes(const dgcp_header *message) {
  return reinterpret_cast<const uint8_t *>(message);
}

}  // namespace

extern "C" {

size_t dgcp_array_msg_init(dgcp_packet *context) {
  // The two data bytes are the capacity and the count, so the size becomes 12, exactly where the
  // first entry will go.
  const size_t size = dgcp_set_data_size(context, 2);
  if (size != 0) {
    // Byte 10 has no meaning outside the buffer form; it is cleared so no
    // byte of an earlier message in the same buffer goes out.
    context->message.bytes[kArrayCapacityByte] = 0;
    context->message.bytes[kArrayCountByte] = 0;
  }
  return size;
}

uint8_t *dgcp_array_msg_alloc_entry(dgcp_packet *context, size_t entry_size) {
  uint8_t *m = context->message.bytes;
  const size_t size = dgcp_size(&context->message.header);
  const unsigned count = m[kArrayCountByte];
  // The entries must end the message, or the new one would not be found at
  // its index.
  if (entry_size == 0 || count >= DGCP_ARRAY_MAX_COUNT || size != kArrayEntries + count * entry_size) {
    return nullptr;
  }
  // The size grows before anything else is written, so a refusal at the maximum leaves the count
  // alone. With two 4-byte entries the size goes from 20 to 24 and the new entry starts at 20.
  if (dgcp_increment_size(context, entry_size) == 0) {
    return nullptr;
  }
  uint8_t *entry = m + size;
  std::memset(entry, 0, entry_size);
  m[kArrayCountByte] = static_cast<uint8_t>(count + 1);
  return entry;
}

size_t dgcp_array_msg_buffer_init(dgcp_packet *context, unsigned capacity, size_t entry_size) {
  // Both factors are bounded before they are multiplied, so the product stays at or below 255 *
  // 1400 and cannot wrap.
  if (capacity > DGCP_ARRAY_MAX_COUNT || entry_size > DGCP_PACKET_CAPACITY) {
    return 0;
  }
  const size_t entries = capacity * entry_size;
  if (entries > DGCP_PACKET_CAPACITY) {
    return 0;
  }
  // The extra 2 covers the capacity and count bytes: ten 4-byte entries give 42 data bytes and a
  // message size of 52.
  const size_t size = dgcp_set_data_size(context, entries + 2);
  if (size == 0) {
    return 0;
  }
  uint8_t *m = context->message.bytes;
  std::memset(m + kArrayEntries, 0, entries);
  m[kArrayCapacityByte] = static_cast<uint8_t>(capacity);
  m[kArrayCountByte] = 0;
  return size;
}

// Takes the next reserved slot without changing the size field, so variable data may already
// follow the entries. The message does not record the entry size in this form; the caller must
// pass the one given at init, or slots would overlap or miss their index.
uint8_t *dgcp_array_msg_buffer_alloc_entry(dgcp_packet *context, size_t entry_size) {
  uint8_t *m = context->message.bytes;
  const unsigned count = m[kArrayCountByte];
  const size_t end = kArrayEntries + (count + 1) * entry_size;
  if (entry_size == 0 || count >= m[kArrayCapacityByte] || end > dgcp_size(&context->message.header)) {
    return nullptr;
  }
  uint8_t *entry = m + kArrayEntries + count * entry_size;
  std::memset(entry, 0, entry_size);
  m[kArrayCountByte] = static_cast<uint8_t>(count + 1);
  return entry;
}

unsigned dgcp_array_msg_count(const dgcp_header *message) {
  // The size must exceed 11 for byte 11 to be inside the message; a size of 11 ends at byte 10.
  return dgcp_size(message) > kArrayCountByte ? bytes(message)[kArrayCountByte] : 0;
}

unsigned dgcp_array_msg_count_fitting(const dgcp_header *message, size_t entry_size) {
  const size_t size = dgcp_size(message);
  const unsigned count = dgcp_array_msg_count(message);
  if (entry_size == 0 || size < kArrayEntries) {
    return 0;
  }
  // The division drops a partial entry: a size of 30 with 8-byte entries leaves 18 / 8 = 2, so a
  // received count of 5 is cut to 2.
  const size_t fit = (size - kArrayEntries) / entry_size;
  return count < fit ? count : static_cast<unsigned>(fit);
}

const uint8_t *dgcp_array_msg_entry_at_index(const dgcp_header *message, unsigned index, size_t entry_size) {
  if (index >= dgcp_array_msg_count_fitting(message, entry_size)) {
    return nullptr;
  }
  return bytes(message) + kArrayEntries + index * entry_size;
}

size_t dgcp_array_msg_size(const dgcp_header *message, size_t entry_size) {
  // Serves as the lower bound when offsets are resolved, which keeps variable data from pointing
  // back into the entries.
  return kArrayEntries + dgcp_array_msg_count_fitting(message, entry_size) * entry_size;
}

const uint8_t *dgcp_array_msg_buffer_get_data(const dgcp_header *message, dgcp_offset_t offset,
                                              size_t entry_size, unsigned shift, size_t min_size) {
  return dgcp_offset_resolve(message, offset, dgcp_array_msg_size(message, entry_size), shift, min_size);
}

const char *dgcp_array_msg_buffer_get_string(const dgcp_header *message, dgcp_offset_t offset,
                                             size_t entry_size) {
  return dgcp_offset_resolve_str_len(message, offset, dgcp_array_msg_size(message, entry_size), nullptr);
}

const uint8_t *dgcp_array_msg_offset_at_index(const dgcp_header *message, unsigned index, size_t min_size) {
  const uint8_t *entry = dgcp_array_msg_entry_at_index(message, index, 2);
  if (!entry) {
    return nullptr;
  }
  return dgcp_offset_resolve(message, dgcp_offset_at(entry), dgcp_array_msg_size(message, 2), 2, min_size);
}

size_t dgcp_static_array_msg_init(dgcp_packet *context, unsigned capacity, size_t entry_size) {
  // Capacity and entry size are each stored in one byte, hence the limit of 255 on both.
  if (!context || capacity > DGCP_ARRAY_MAX_COUNT || entry_size > DGCP_ARRAY_MAX_COUNT) {
    return 0;
  }
  const size_t entries = capacity * entry_size;
  if (capacity != 0 && entries > DGCP_PACKET_CAPACITY) {
    return 0;
  }
  // Rounds the size up to an even number: three 5-byte entries end at 35, so the message takes 36
  // bytes.
  const size_t size = dgcp_set_msg_size(context, (kStaticEntries + entries + 1) & ~size_t{1});
  if (size == 0) {
    return 0;
  }
  uint8_t *m = context->message.bytes;
  // Clears the fixed part, the count and every reserved entry at once; allocating an entry later
  // relies on this and does no clearing itself.
  std::memset(m + DGCP_HEADER_SIZE, 0, size - DGCP_HEADER_SIZE);
  m[kStaticEntrySizeByte] = static_cast<uint8_t>(entry_size);
  m[kStaticCapacityByte] = static_cast<uint8_t>(capacity);
  return size;
}

uint8_t *dgcp_static_array_msg_alloc_entry(dgcp_packet *context) {
  uint8_t *m = context->message.bytes;
  const unsigned count = m[kStaticCountByte];
  // The entry size comes from the message, so init must have run on this context before.
  const size_t end = kStaticEntries + (count + 1) * m[kStaticEntrySizeByte];
  if (count >= m[kStaticCapacityByte] || end > dgcp_size(&context->message.header)) {
    return nullptr;
  }
  m[kStaticCountByte] = static_cast<uint8_t>(count + 1);
  return m + kStaticEntries + count * m[kStaticEntrySizeByte];
}

void dgcp_static_array_msg_decrement(dgcp_packet *context) {
  uint8_t *m = context->message.bytes;
  // Only the count drops, as the room stays reserved; stopping at zero keeps the byte from
  // wrapping to 255.
  if (m[kStaticCountByte] > 0) {
    m[kStaticCountByte]--;
  }
}

uint16_t dgcp_prop_key(const uint8_t *entry) {
  return dgcp_be16(entry);
}

uint16_t dgcp_prop_valint(const uint8_t *entry) {
  return dgcp_be16(entry + 2);
}

dgcp_offset_t dgcp_prop_offset(const uint8_t *entry) {
  // Left in network order, so it can go straight to the offset resolvers.
  return dgcp_offset_at(entry + 2);
}

const uint8_t *dgcp_props_by_key(const dgcp_header *message, uint16_t key) {
  const unsigned count = dgcp_array_msg_count_fitting(message, kPropEntrySize);
  for (unsigned i = 0; i < count; i++) {
    const uint8_t *entry = bytes(message) + kArrayEntries + i * kPropEntrySize;
    // The first match wins when a key occurs more than once.
    if (dgcp_prop_key(entry) == key) {
      return entry;
    }
  }
  return nullptr;
}

uint8_t *dgcp_props_query_alloc(dgcp_packet *context, uint16_t key) {
  // Null when the message is full or does not end with 2-byte entries, so queries and 4-byte
  // properties cannot share a message.
  uint8_t *entry = dgcp_array_msg_alloc_entry(context, kPropQueryEntrySize);
  if (entry) {
    dgcp_put_be16(entry, key);
  }
  return entry;
}

}  // extern "C"
