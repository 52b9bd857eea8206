/*
 * Builds a packet in the caller's buffer by moving its end forward: the header comes first, then
 * an optional extension area, then messages one after another. Heads, payloads and heap data get
 * their space through ddp_packet_write_grow_packet, which keeps the packet length a multiple of 4.
 * The message writers then rewrite the length in the message head, so the packet is consistent
 * after each successful call. That length is measured to the packet end, so a message must be
 * finished before the next head is allocated, and its payload must come before its heap data.
 */
#include "ddp_packet.h"

#include "ddp_bytes.h"

#include <algorithm>
#include <cstring>

using lib_ddp::get_u16;
using lib_ddp::put_u16;
using lib_ddp::round_up4;

namespace {

constexpr size_t kHeaderLengthOffset = 0;
constexpr size_t kDirectionOffset = 6;
// Byte 7 of the header holds the offset of the extension area; 0 says there is none.
constexpr size_t kAreaOffsetOffset = 7;
constexpr uint8_t kDirectionMask = 0x03;
constexpr uint16_t kMessageHeadLength = DDP_MESSAGE_HEAD_SIZE + DDP_MESSAGE_SUBHEADER_SIZE;

// Compares the rounded length: at length 20 and capacity 30, 8 more bytes fit, but 9 round up to
// 12 and do not.
bool fits(const ddp_packet_write_info *packet, size_t length) {
  return static_cast<size_t>(packet->length) + round_up4(length) <= packet->capacity;
}

uint16_t message_length(const ddp_message_write_info *message) {
  return static_cast<uint16_t>(message->packet->buf + message->packet->length - message->head);
}

// The message is the packet's last, so its length is always its distance to the packet end.
void update_message_length(ddp_message_write_info *message) {
  put_u16(message->head, message_length(message));
}

aud_error_t allocate_head(ddp_packet_write_info *packet, ddp_message_write_info *message, uint16_t opcode,
                          uint16_t request_id, uint8_t direction) {
  if (!packet || !packet->buf || !message) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A packet carries either requests or responses, so a head of the other direction is refused
  // before anything is written.
  const uint8_t current = packet->buf[kDirectionOffset] & kDirectionMask;
  if (current != DDP_DIRECTION_UNSET && current != direction) {
    return AUD_ERR_INVALIDDATA;
  }
  if (!fits(packet, kMessageHeadLength)) {
    return AUD_ERR_NOMEMORY;
  }
  // Direction and space were both checked above, so neither this call nor the growth after it can
  // fail, and their results need no test.
  ddp_packet_write_apply_direction(packet, direction);
  uint8_t *head = ddp_packet_write_grow_packet(packet, kMessageHeadLength);
  put_u16(head + 0, kMessageHeadLength);
  put_u16(head + 2, opcode);
  put_u16(head + 4, DDP_MESSAGE_SUBHEADER_SIZE);
  put_u16(head + 6, 0);
  put_u16(head + 8, request_id);
  // The status word, which shares the subheader with the request id, starts as 0.
  put_u16(head + 10, 0);
  message->packet = packet;
  message->head = head;
  message->subheader = head + DDP_MESSAGE_HEAD_SIZE;
  message->payload = nullptr;
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

aud_error_t ddp_packet_init_write(ddp_packet_write_info *packet, uint8_t *buf, size_t capacity) {
  if (!packet || !buf || capacity == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (capacity < DDP_PACKET_HEADER_SIZE) {
    return AUD_ERR_NOMEMORY;
  }
  packet->buf = buf;
  packet->capacity = static_cast<uint16_t>(std::min<size_t>(capacity, DDP_PACKET_MAX_LENGTH));
  packet->length = DDP_PACKET_HEADER_SIZE;
  put_u16(buf + 0, DDP_PACKET_HEADER_SIZE);
  put_u16(buf + 2, DDP_PACKET_VERSION);
  put_u16(buf + 4, DDP_PACKET_HEADER_WORD);
  buf[kDirectionOffset] = 0;
  buf[kAreaOffsetOffset] = 0;
  return AUD_SUCCESS;
}

aud_error_t ddp_packet_init_write_with_extension(ddp_packet_write_info *packet, uint8_t *buf, size_t capacity,
                                                 uint16_t area_length) {
  if (area_length % 4 != 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Writes a complete bare header first, so when the area does not fit afterwards the caller still
  // holds a valid 8-byte packet.
  aud_error_t result = ddp_packet_init_write(packet, buf, capacity);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The header length field is 16 bits like every other length.
  if (DDP_PACKET_HEADER_SIZE + area_length > DDP_PACKET_MAX_LENGTH) {
    return AUD_ERR_NOMEMORY;
  }
  uint8_t *area = ddp_packet_write_grow_packet(packet, area_length);
  if (!area) {
    return AUD_ERR_NOMEMORY;
  }
  // A zero length byte marks a free slot to ddp_packet_insert_hdr_extension and the end of the
  // list to the extension reader, so old buffer content must not remain here.
  std::memset(area, 0, area_length);
  put_u16(buf + kHeaderLengthOffset, static_cast<uint16_t>(DDP_PACKET_HEADER_SIZE + area_length));
  buf[kAreaOffsetOffset] = DDP_PACKET_HEADER_SIZE;
  return AUD_SUCCESS;
}

aud_error_t duvuzi_ddp_packet_header_init(ddp_packet_write_info *packet, uint8_t *buf, size_t capacity,
                                          uint16_t area_length) {
  return ddp_packet_init_write_with_extension(packet, buf, capacity, area_length);
}

uint8_t *ddp_packet_write_grow_packet(ddp_packet_write_info *packet, uint16_t length) {
  if (!packet || !packet->buf || !fits(packet, length)) {
    return nullptr;
  }
  // The bytes handed out, padding included, keep their old content; clearing them is left to the
  // caller.
  uint8_t *end = packet->buf + packet->length;
  packet->length = static_cast<uint16_t>(packet->length + round_up4(length));
  return end;
}

int ddp_packet_write_apply_direction(ddp_packet_write_info *packet, uint8_t direction) {
  uint8_t &byte = packet->buf[kDirectionOffset];
  const uint8_t current = byte & kDirectionMask;
  if (current == DDP_DIRECTION_UNSET) {
    // The other six bits of the byte are kept.
    byte = static_cast<uint8_t>((byte & ~kDirectionMask) | (direction & kDirectionMask));
    return 1;
  }
  return current == (direction & kDirectionMask) ? 1 : 0;
}

aud_error_t ddp_packet_insert_hdr_extension(uint8_t *packet, uint8_t type, uint8_t length, uint8_t **out) {
  if (!packet || length == 0 || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const size_t header_length = get_u16(packet + kHeaderLengthOffset);
  const size_t area_offset = packet[kAreaOffsetOffset];
  if (header_length == 0 || area_offset == 0) {
    return AUD_ERR_INVALIDDATA;
  }
  // The walk goes no further than byte 255, even in a longer header. With the check below, this
  // also keeps the rounded length small enough for the slot's length byte.
  const size_t limit = std::min<size_t>(header_length, 255);
  const size_t rounded = round_up4(length);
  if (area_offset >= limit || rounded > limit - area_offset) {
    return AUD_ERR_NOMEMORY;
  }
  size_t offset = area_offset;
  // Steps over used slots to the first zero length byte. With header length 24 and area offset 8,
  // an extension of 6 bytes is stored as 8 at offset 8, the next of 8 goes to 16, and a third gets
  // AUD_ERR_NOMEMORY.
  while (offset + 3 <= limit) {
    uint8_t *slot = packet + offset;
    const size_t used = slot[0] & ~3u;
    if (slot[0] == 0) {
      if (rounded <= limit - offset) {
        std::memset(slot, 0, rounded);
        slot[0] = static_cast<uint8_t>(rounded);
        slot[1] = type;
        *out = slot;
        return AUD_SUCCESS;
      }
      break;
    }
    if (used == 0) {
      // A length byte of 1 to 3 is no extension; stepping by 0 would never end.
      break;
    }
    offset += used;
  }
  return AUD_ERR_NOMEMORY;
}

aud_error_t ddp_packet_allocate_request_head(ddp_packet_write_info *packet, ddp_message_write_info *message,
                                             uint16_t opcode, uint16_t request_id) {
  return allocate_head(packet, message, opcode, request_id, DDP_DIRECTION_REQUEST);
}

aud_error_t ddp_packet_allocate_response_head(ddp_packet_write_info *packet, ddp_message_write_info *message,
                                              uint16_t opcode, uint16_t request_id) {
  return allocate_head(packet, message, opcode, request_id, DDP_DIRECTION_RESPONSE);
}

aud_error_t ddp_message_allocate_payload(ddp_message_write_info *message, uint16_t size) {
  if (!message || !message->packet || !message->head) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint16_t subheader_length = get_u16(message->head + 4);
  // A payload appended after heap data would put those data before the payload start,
  // where no reader resolves them.
  if (message_length(message) != DDP_MESSAGE_HEAD_SIZE + subheader_length) {
    return AUD_ERR_INVALIDSTATE;
  }
  uint8_t *payload = ddp_packet_write_grow_packet(message->packet, size);
  if (!payload) {
    return AUD_ERR_NOMEMORY;
  }
  update_message_length(message);
  // The field takes size unrounded while the packet grows by the rounded size: 6 is written as 6
  // but adds 8 bytes. The reader accepts such a payload length for DDP_OP_UNALIGNED_LENGTHS alone,
  // so for other opcodes pass a multiple of 4.
  put_u16(message->head + 6, size);
  message->payload = payload;
  return AUD_SUCCESS;
}

void *ddp_message_allocate_on_heap_no_zero(ddp_message_write_info *message, uint16_t *heap_ref_be,
                                           uint16_t size) {
  // Cleared first so that each failure below leaves 0, which the heap readers turn into null.
  if (heap_ref_be) {
    *heap_ref_be = 0;
  }
  if (!message || !message->packet || !message->head || size == 0) {
    return nullptr;
  }
  // Must be taken before the packet grows, while the message end is still where the data will
  // start. After a 12-byte head and an 8-byte payload the first offset is 20.
  const uint16_t offset = message_length(message);
  uint8_t *data = ddp_packet_write_grow_packet(message->packet, size);
  if (!data) {
    return nullptr;
  }
  update_message_length(message);
  if (heap_ref_be) {
    put_u16(reinterpret_cast<uint8_t *>(heap_ref_be), offset);
  }
  return data;
}

void *ddp_message_allocate_data(ddp_message_write_info *message, uint16_t *heap_ref_be, uint16_t size,
                                const void *source) {
  if (!source || size == 0) {
    if (heap_ref_be) {
      *heap_ref_be = 0;
    }
    return nullptr;
  }
  auto *data = static_cast<uint8_t *>(ddp_message_allocate_on_heap_no_zero(message, heap_ref_be, size));
  if (!data) {
    return nullptr;
  }
  std::memcpy(data, source, size);
  // Clears the padding so that old buffer content is not sent: 5 bytes of data are followed by 3
  // zeros.
  std::memset(data + size, 0, round_up4(size) - size);
  return data;
}

char *ddp_message_allocate_string(ddp_message_write_info *message, uint16_t *heap_ref_be,
                                  const char *string) {
  if (!string) {
    if (heap_ref_be) {
      *heap_ref_be = 0;
    }
    return nullptr;
  }
  // The terminator is stored too, as ddp_heap_read_string needs it; an empty string therefore
  // takes 1 byte plus 3 of padding.
  const size_t length = std::strlen(string) + 1;
  // Tested before the cast to 16 bits, which would turn a length of 65537 into 1.
  if (length > DDP_PACKET_MAX_LENGTH) {
    if (heap_ref_be) {
      *heap_ref_be = 0;
    }
    return nullptr;
  }
  return static_cast<char *>(
      ddp_message_allocate_data(message, heap_ref_be, static_cast<uint16_t>(length), string));
}

}  // extern "C"
