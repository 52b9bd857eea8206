/*
 * Builds and reads DGCP2 messages in place in one packet buffer: a head, a second head in format
 * 2, then a body used as a heap of items found by their body offset. dgcp2_message_prepare sets
 * the layout and must run before dgcp2_message_init_request, which writes a size field covering
 * just the heads. From then on that field tells how full the body is: writers take space at its
 * end through reserve, which raises it, and readers check offsets against it. Numbers are
 * big-endian in the packet. A write that fails leaves the message as it was.
 */
#include "dgcp2_message.h"

#include <arpa/inet.h>

#include <cstring>
#include <cwchar>

// The heads are laid over the packet bytes by pointer casts, so padding inside either struct would
// move fields away from their place in the packet.
static_assert(sizeof(dgcp2_head) == DGCP2_HEAD_SIZE, "head layout");
static_assert(sizeof(dgcp2_head2) == DGCP2_HEAD2_SIZE, "second head layout");
// The wcs32 writer and reader convert one wchar_t to one 32-bit unit, which a 16-bit wchar_t would
// break.
static_assert(sizeof(wchar_t) == 4, "wcs32 items hold 32-bit host characters");

namespace {

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: bytes
// 0x12 0x34 give 0x1234.
uint16_t load16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void store16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// High half first: 0x11223344 is stored as 11 22 33 44.
void store32(uint8_t *p, uint32_t v) {
  store16(p, static_cast<uint16_t>(v >> 16));
  store16(p + 2, static_cast<uint16_t>(v));
}
uint32_t load32(const uint8_t *p) {
  // The cast comes before the shift because a uint16_t is promoted to signed int, which a large
  // value shifted by 16 would overflow.
  return (static_cast<uint32_t>(load16(p)) << 16) | load16(p + 2);
}

// The body end by the size field, and the room left for writers.
uint16_t body_end(const dgcp2_message *m) {
  // Never past the packet, whatever the size field says.
  uint16_t size = dgcp2_head_get_size(dgcp2_message_get_const_head(m));
  size = size < DGCP2_MAX_PACKET_SIZE ? size : DGCP2_MAX_PACKET_SIZE;
  // A size field smaller than the heads gives an empty body instead of a wrapped difference. If
  // head_size were 16, a size of 20 would give 4 and a size of 12 would give 0.
  return size > m->head_size ? static_cast<uint16_t>(size - m->head_size) : 0;
}

// Reserves `padding + length` bytes at the end of the body: the item starts
// after the padding. `room` is what the check asks for (the uint32 writer
// asks for more than it takes when it pads).
aud_error_t reserve(dgcp2_message *m, size_t padding, size_t length, size_t room, uint16_t *at) {
  if (m == nullptr || m->body == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint16_t end = body_end(m);
  // The sums are made in size_t, so a long item cannot wrap past the limit as it would in 16 bits.
  // Nothing has been changed yet when this check fails.
  if (end + room > m->max_body_size || end + padding + length > m->max_body_size) {
    return AUD_ERR_MSGSIZE;
  }
  // Padding and item are both zeroed. The writers rely on this for string terminators, the pad
  // byte after odd lengths and fresh array entries.
  std::memset(m->body + end, 0, padding + length);
  *at = static_cast<uint16_t>(end + padding);
  // Raising the size field is what makes the item part of the body: the next body_end call returns
  // the end of this item.
  dgcp2_head_inc_size(dgcp2_message_get_head(m), static_cast<uint16_t>(padding + length));
  return AUD_SUCCESS;
}

// Alignment is counted from the start of the body, not of the packet: a body end of 6 needs 2
// bytes, one of 8 needs none.
size_t align4_padding(const dgcp2_message *m) {
  return body_end(m) % 4 == 0 ? 0 : 4 - body_end(m) % 4;
}

}  // namespace

extern "C" {

// The results are string literals, so the caller must not free them.
const char *dgcp2_status_to_string(uint16_t status) {
  switch (status) {
    case 0:
      return "Request";
    case 1:
      return "Response";
    case 2:
      return "Event";
    case 48:
      return "Opcode error";
    case 49:
      return "Unrecognised opcode";
    case 50:
      return "Unsupported opcode";
    case 128:
      return "Server error";
    case 129:
      return "Not connected";
    case 130:
      return "Too many clients";
    default:
      return "?";
  }
}

// Codes 0 to 2 are ordinary message kinds and count as success. A code without a case, 128 among
// them, becomes AUD_ERR_SYSTEM, so a new status is an error until it is listed here.
aud_error_t dgcp2_status_to_error(uint16_t status) {
  switch (status) {
    case 0:
    case 1:
    case 2:
      return AUD_SUCCESS;
    case 16:
    case 20:
    case 21:
    case 22:
      return AUD_ERR_VERSION;
    case 32:
    case 33:
    case 34:
    case 35:
      return AUD_ERR_MSGSIZE;
    case 48:
    case 49:
    case 64:
      return AUD_ERR_INVALIDDATA;
    case 50:
      return AUD_ERR_NOTSUPPORTED;
    case 129:
      return AUD_ERR_NOTCONN;
    case 130:
      return AUD_ERR_NOBUFS;
    default:
      return AUD_ERR_SYSTEM;
  }
}

// The head fields are kept in network order. Reading one directly gives swapped bytes on a
// little-endian host, so go through these functions.
uint16_t dgcp2_head_get_size(const dgcp2_head *head) {
  return ntohs(head->size);
}
uint16_t dgcp2_head_get_seqnum(const dgcp2_head *head) {
  return ntohs(head->seqnum);
}
uint16_t dgcp2_head_get_opcode(const dgcp2_head *head) {
  return ntohs(head->opcode);
}
uint16_t dgcp2_head_get_status(const dgcp2_head *head) {
  return ntohs(head->status);
}
uint16_t dgcp2_head_get_protocol(const dgcp2_head *head) {
  return ntohs(head->protocol);
}
void dgcp2_head_set_seqnum(dgcp2_head *head, uint16_t seqnum) {
  head->seqnum = htons(seqnum);
}
void dgcp2_head_inc_size(dgcp2_head *head, uint16_t n) {
  // The addition has to happen in host order. The sum is cut to 16 bits, so the caller checks the
  // room first, as reserve does.
  head->size = htons(static_cast<uint16_t>(ntohs(head->size) + n));
}

void dgcp2_head2_set_instance_id(dgcp2_head2 *head2, const daved_instance_id *id) {
  if (id == nullptr) {
    // Without an id the whole second head is cleared, the process id included.
    std::memset(head2, 0, sizeof *head2);
    return;
  }
  head2->process_id = htons(id->process_id);
  // The device id is copied as plain bytes, with no change of order.
  std::memcpy(head2->device_id, id->device_id.data, DAVED_ID64_SIZE);
}

void dgcp2_message_prepare(dgcp2_message *message, uint8_t format) {
  message->format = format;
  if (format == DGCP2_FORMAT_1 || format == DGCP2_FORMAT_2) {
    message->head_size = format == DGCP2_FORMAT_1 ? DGCP2_HEAD_SIZE : DGCP2_HEAD_SIZE + DGCP2_HEAD2_SIZE;
    message->max_body_size = static_cast<uint16_t>(DGCP2_MAX_PACKET_SIZE - message->head_size);
    // The body pointer and its limit depend on the format, so changing the format means running
    // this function again before the heap is used.
    message->body = message->packet.bytes + message->head_size;
  } else {
    // An unknown format gets no body. The null pointer makes reserve and the heap readers return
    // AUD_ERR_INVALIDPARAMETER.
    message->head_size = 0;
    message->max_body_size = 0;
    message->body = nullptr;
  }
}

void dgcp2_message_init_request(dgcp2_message *message, uint16_t protocol, uint16_t opcode) {
  dgcp2_head *head = dgcp2_message_get_head(message);
  head->protocol = htons(protocol);
  // Counting just the heads makes body_end return 0, so the first item lands at body offset 0.
  // This needs the head_size set by dgcp2_message_prepare.
  head->size = htons(message->head_size);
  head->seqnum = 0;
  head->opcode = htons(opcode);
  head->status = 0;
}

uint8_t *dgcp2_message_get_packet(dgcp2_message *message) {
  return message->packet.bytes;
}
const uint8_t *dgcp2_message_get_const_packet(const dgcp2_message *message) {
  return message->packet.bytes;
}
dgcp2_head *dgcp2_message_get_head(dgcp2_message *message) {
  return reinterpret_cast<dgcp2_head *>(message->packet.bytes);
}
const dgcp2_head *dgcp2_message_get_const_head(const dgcp2_message *message) {
  return reinterpret_cast<const dgcp2_head *>(message->packet.bytes);
}
dgcp2_head2 *dgcp2_message_get_head2(dgcp2_message *message) {
  // Null for formats without a second head. Test the result before passing it to
  // dgcp2_head2_set_instance_id, which writes through it.
  return message->format == DGCP2_FORMAT_2
             ? reinterpret_cast<dgcp2_head2 *>(message->packet.bytes + DGCP2_HEAD_SIZE)
             : nullptr;
}
uint16_t dgcp2_message_get_head_size(const dgcp2_message *message) {
  return message->head_size;
}
uint16_t dgcp2_message_get_max_body_size(const dgcp2_message *message) {
  return message->max_body_size;
}
uint16_t dgcp2_message_get_body_size(const dgcp2_message *message) {
  return body_end(message);
}

// The index must be below array->count; the caller keeps to that, here and in the setter.
uint16_t dgcp2_array16_get(const dgcp2_array16 *array, uint16_t index) {
  return load16(array->entries + 2 * static_cast<size_t>(index));
}
void dgcp2_array16_set(dgcp2_array16 *array, uint16_t index, uint16_t value) {
  store16(array->entries + 2 * static_cast<size_t>(index), value);
}

aud_error_t dgcp2_heap_write_fixed_raw(dgcp2_message *message, uint16_t length, const void *bytes,
                                       uint16_t *offset) {
  // An odd length takes one more zero byte so that the next item starts at an even offset, which
  // the readers demand: 5 bytes take 6.
  const size_t padded = length + (length & 1u);
  uint16_t at = 0;
  const aud_error_t result = reserve(message, 0, padded, padded, &at);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // With null bytes the space is still reserved and stays zero, so the caller can fill it later
  // through the offset.
  if (bytes != nullptr) {
    std::memcpy(message->body + at, bytes, length);
  }
  if (offset != nullptr) {
    *offset = at;
  }
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_write_uint32(dgcp2_message *message, uint32_t value, uint16_t *offset) {
  // This check cannot be left to reserve, because align4_padding reads the message first.
  if (message == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const size_t padding = align4_padding(message);
  uint16_t at = 0;
  // With a body end of 6 the item takes 2 + 4 = 6 bytes, but the call succeeds only if 8 are free.
  const aud_error_t result = reserve(message, padding, 4, padding == 0 ? 4 : 8, &at);
  if (result != AUD_SUCCESS) {
    return result;
  }
  store32(message->body + at, value);
  if (offset != nullptr) {
    *offset = at;
  }
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_write_str(dgcp2_message *message, const char *string, uint16_t *offset) {
  if (message == nullptr || string == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const size_t length = std::strlen(string);
  // The terminator is counted, then the sum is rounded up to even: "abc" takes 4 bytes, and "ab"
  // takes 3 rounded up to 4.
  const size_t padded = (length + 1) + ((length + 1) & 1u);
  uint16_t at = 0;
  const aud_error_t result = reserve(message, 0, padded, padded, &at);
  if (result != AUD_SUCCESS) {
    return result;
  }
  std::memcpy(message->body + at, string, length);
  if (offset != nullptr) {
    *offset = at;
  }
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_write_wcs32(dgcp2_message *message, const wchar_t *string, uint16_t *offset) {
  if (message == nullptr || string == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const size_t length = std::wcslen(string);
  const size_t padding = align4_padding(message);
  // One 32-bit unit per character and a zero unit at the end: a string of 2 characters takes 12
  // bytes after the padding.
  const size_t bytes = (length + 1) * 4;
  uint16_t at = 0;
  const aud_error_t result = reserve(message, padding, bytes, padding + bytes, &at);
  if (result != AUD_SUCCESS) {
    return result;
  }
  for (size_t i = 0; i < length; ++i) {
    store32(message->body + at + 4 * i, static_cast<uint32_t>(string[i]));
  }
  if (offset != nullptr) {
    *offset = at;
  }
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_alloc_array16(dgcp2_message *message, uint16_t count, dgcp2_array16 *array) {
  if (array == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The item is a 16-bit count followed by its entries, so 3 entries take 8 bytes. The entries are
  // zero until dgcp2_array16_set fills them.
  const size_t bytes = 2 + 2 * static_cast<size_t>(count);
  uint16_t at = 0;
  const aud_error_t result = reserve(message, 0, bytes, bytes, &at);
  if (result != AUD_SUCCESS) {
    return result;
  }
  store16(message->body + at, count);
  array->offset = at;
  array->count = count;
  // The array is a view into the body: setting an entry changes the packet directly.
  array->entries = message->body + at + 2;
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_read_fixed_raw(const dgcp2_message *message, uint16_t offset, uint16_t length,
                                      void *destination) {
  if (message == nullptr || message->body == nullptr || (offset & 1u) != 0 || length == 0 ||
      static_cast<size_t>(offset) + length > body_end(message)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A null destination turns the call into a pure check that the range lies inside the body.
  if (destination != nullptr) {
    std::memcpy(destination, message->body + offset, length);
  }
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_read_uint32(const dgcp2_message *message, uint16_t offset, uint32_t *value) {
  // The whole value must lie inside the body: a check of the offset alone
  // would read bytes past the end of a short body.
  if (message == nullptr || message->body == nullptr || value == nullptr || offset % 4 != 0 ||
      static_cast<size_t>(offset) + 4 > body_end(message)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *value = load32(message->body + offset);
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_read_str(const dgcp2_message *message, uint16_t offset, char *buffer, size_t *size) {
  if (message == nullptr || message->body == nullptr || size == nullptr || (offset & 1u) != 0 ||
      offset >= body_end(message)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint8_t *start = message->body + offset;
  // The search stops at the body end, so a string without a terminator is reported as invalid data
  // and not read past the body.
  const void *nul = std::memchr(start, 0, body_end(message) - offset);
  if (nul == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  const size_t length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - start);
  if (buffer != nullptr && *size > 0) {
    // One byte is kept for the terminator. For "hello" and a size of 4, "hel" is copied and size
    // comes back as 5, so a result not below the size passed in means the text was cut.
    const size_t copied = length < *size ? length : *size - 1;
    std::memcpy(buffer, start, copied);
    buffer[copied] = '\0';
  }
  *size = length;
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_read_wcs32(const dgcp2_message *message, uint16_t offset, wchar_t *buffer,
                                  size_t *count) {
  // An even offset is enough here, although the writer places these strings on multiples of 4.
  if (message == nullptr || message->body == nullptr || count == nullptr || (offset & 1u) != 0 ||
      offset >= body_end(message)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint16_t end = body_end(message);
  if (end <= 3) {
    return AUD_ERR_INVALIDDATA;
  }
  // Only whole 32-bit units inside the body are read.
  size_t length = 0;
  for (;;) {
    const size_t at = offset + 4 * length;
    // Tested before each load, so a string that reaches the body end without a zero unit fails
    // instead of being read further.
    if (at + 4 > end) {
      return AUD_ERR_INVALIDDATA;
    }
    if (load32(message->body + at) == 0) {
      break;
    }
    ++length;
  }
  size_t copied = 0;
  if (buffer != nullptr && *count > 0) {
    // Unlike dgcp2_heap_read_str, count returns the characters copied, not the full length, and so
    // is 0 when there is no buffer.
    copied = length < *count ? length : *count - 1;
    for (size_t i = 0; i < copied; ++i) {
      buffer[i] = static_cast<wchar_t>(load32(message->body + offset + 4 * i));
    }
    buffer[copied] = L'\0';
  }
  *count = copied;
  return AUD_SUCCESS;
}

aud_error_t dgcp2_heap_get_array16(const dgcp2_message *message, uint16_t offset, dgcp2_array16 *array) {
  if (message == nullptr || message->body == nullptr || array == nullptr || (offset & 1u) != 0 ||
      static_cast<size_t>(offset) + 2 > body_end(message)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint16_t count = load16(message->body + offset);
  // The count comes from the packet, so it is checked before use: at offset 4, a count of 3 needs
  // a body of at least 4 + 2 + 6 = 12 bytes.
  if (static_cast<size_t>(offset) + 2 + 2 * static_cast<size_t>(count) > body_end(message)) {
    return AUD_ERR_INVALIDDATA;
  }
  array->offset = offset;
  array->count = count;
  array->entries = message->body + offset + 2;
  return AUD_SUCCESS;
}

}  // extern "C"
