/*
 * Decodes a received packet in place: a packet view is laid over the caller's bytes, messages are
 * found by offset, and a message view then gives access to subheader fields and heap references.
 * The views hold pointers into the buffer and copy no packet bytes, so the buffer must outlive
 * them; a message view also points at its packet view. ddp_packet_read_message makes the bounds
 * checks that the subheader and heap readers build on, so those expect a view it has filled.
 * Offset 0 stands for the packet header, which lets one walk step from the header to the first
 * message.
 */
#include "ddp_packet.h"

#include "ddp_bytes.h"

#include <cstring>

using lib_ddp::get_u16;
using lib_ddp::round_up4;

namespace {

uint16_t header_length(const ddp_packet_read_info *packet) {
  return get_u16(packet->packet);
}

uint16_t version(const ddp_packet_read_info *packet) {
  return get_u16(packet->packet + 2);
}

// Offset of the first byte of the payload, which is also the lowest offset a heap reference may have.
size_t payload_start(const ddp_message_read_info *message) {
  return DDP_MESSAGE_HEAD_SIZE + static_cast<size_t>(message->subheader_length);
}

// Heap references are carried by payload fields, so a message with payload length 0 resolves none.
bool has_body(const ddp_message_read_info *message) {
  return message && message->head && message->payload_length != 0;
}

}  // namespace

extern "C" {

aud_error_t ddp_packet_init_read(ddp_packet_read_info *packet, const uint8_t *bytes, size_t length) {
  if (!packet || !bytes || length == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Every field below lies in the 8-byte header; lengths are 16-bit throughout.
  if (length < DDP_PACKET_HEADER_SIZE || length > DDP_PACKET_MAX_LENGTH) {
    return AUD_ERR_INVALIDDATA;
  }
  // Checks the minimum alone. A header length beyond the packet is accepted here and caught later,
  // when a message offset or the extension area is compared with packet->length.
  if (get_u16(bytes) < DDP_PACKET_HEADER_SIZE) {
    return AUD_ERR_INVALIDDATA;
  }
  packet->length = static_cast<uint16_t>(length);
  packet->packet = bytes;
  packet->header_word = get_u16(bytes + 4);
  return AUD_SUCCESS;
}

aud_error_t ddp_packet_init_read_from_write(ddp_packet_read_info *packet,
                                            const ddp_packet_write_info *writer) {
  if (!packet || !writer) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!writer->buf || writer->length == 0) {
    return AUD_ERR_NOTINITIALISED;
  }
  // The view takes the writer's length as it stands now; messages appended afterwards need a new
  // view.
  return ddp_packet_init_read(packet, writer->buf, writer->length);
}

aud_error_t ddp_packet_init_read_first_message(ddp_packet_read_info *packet, ddp_message_read_info *message,
                                               const uint8_t *bytes, size_t length) {
  aud_error_t result = ddp_packet_init_read(packet, bytes, length);
  if (result != AUD_SUCCESS) {
    return result;
  }
  if (version(packet) != DDP_PACKET_VERSION) {
    return AUD_ERR_INVALIDDATA;
  }
  const size_t first = round_up4(header_length(packet));
  // Up to 4 bytes after the header count as no message: with an 8-byte header, a 12-byte packet
  // gives AUD_ERR_NOTFOUND. With 5 to 7 bytes left, ddp_packet_read_message refuses the incomplete
  // head instead.
  if (first + 4 >= packet->length) {
    return AUD_ERR_NOTFOUND;
  }
  return ddp_packet_read_message(packet, message, static_cast<uint16_t>(first));
}

aud_error_t ddp_packet_next_message_offset(const ddp_packet_read_info *packet, uint16_t *next,
                                           uint16_t current) {
  if (!packet || !packet->packet || !next || current % 4 != 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (static_cast<size_t>(current) + 4 >= packet->length) {
    return AUD_ERR_INVALIDDATA;
  }
  // At offset 0 this word is the header length, elsewhere a message length. With an 8-byte header
  // and one 12-byte message in a 20-byte packet, the walk goes from 0 to 8 and then ends, since 20
  // + 4 >= 20.
  size_t length = get_u16(packet->packet + current);
  if (current == 0) {
    if (version(packet) != DDP_PACKET_VERSION) {
      return AUD_ERR_INVALIDDATA;
    }
  } else if (length < DDP_MESSAGE_HEAD_SIZE) {
    // No message is shorter than its head; a zero length would never move the walk on.
    return AUD_ERR_INVALIDDATA;
  }
  const size_t following = current + round_up4(length);
  if (following + 4 >= packet->length) {
    return AUD_ERR_NOTFOUND;
  }
  *next = static_cast<uint16_t>(following);
  return AUD_SUCCESS;
}

aud_error_t ddp_packet_read_message(const ddp_packet_read_info *packet, ddp_message_read_info *message,
                                    uint16_t offset) {
  if (!packet || !packet->packet || !message || offset % 4 != 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  size_t at = offset;
  if (at == 0) {
    if (version(packet) != DDP_PACKET_VERSION) {
      return AUD_ERR_INVALIDDATA;
    }
    at = round_up4(header_length(packet));
  }
  // The whole message head must be there before any of it is decoded.
  if (at + DDP_MESSAGE_HEAD_SIZE > packet->length) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint8_t *head = packet->packet + at;
  const size_t length = get_u16(head);
  const uint16_t opcode = get_u16(head + 2);
  const size_t subheader_length = get_u16(head + 4);
  const size_t payload_length = get_u16(head + 6);
  // The sums are made in size_t, so large 16-bit lengths do not wrap around the limits. The view
  // is filled after the last check, so a refused message leaves it as it was.
  if (length % 4 != 0 || at + length > packet->length || length < DDP_MESSAGE_HEAD_SIZE ||
      length < DDP_MESSAGE_HEAD_SIZE + subheader_length + payload_length) {
    return AUD_ERR_INVALIDDATA;
  }
  if (opcode != DDP_OP_UNALIGNED_LENGTHS && (subheader_length % 4 != 0 || payload_length % 4 != 0)) {
    return AUD_ERR_INVALIDDATA;
  }
  message->packet = packet;
  message->offset = static_cast<uint16_t>(at);
  message->length = static_cast<uint16_t>(length);
  message->opcode = opcode;
  message->subheader_length = static_cast<uint16_t>(subheader_length);
  message->payload_length = static_cast<uint16_t>(payload_length);
  // What remains after head, subheader and payload: a length of 24 with subheader 4 and payload 8
  // leaves a heap of 4.
  message->heap_length =
      static_cast<uint16_t>(length - DDP_MESSAGE_HEAD_SIZE - subheader_length - payload_length);
  message->head = head;
  // Set even when the subheader length is 0, so its readers must test the length, not the pointer.
  message->subheader = head + DDP_MESSAGE_HEAD_SIZE;
  message->payload = payload_length ? head + DDP_MESSAGE_HEAD_SIZE + subheader_length : nullptr;
  return AUD_SUCCESS;
}

uint8_t ddp_packet_read_direction(const ddp_packet_read_info *packet) {
  return (packet && packet->packet) ? static_cast<uint8_t>(packet->packet[6] & 0x03) : 0;
}

aud_error_t ddp_message_read_request_id(const ddp_message_read_info *message, uint16_t *request_id) {
  if (!message || !message->head || !request_id) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (message->subheader_length < DDP_MESSAGE_SUBHEADER_SIZE) {
    return AUD_ERR_INVALIDDATA;
  }
  *request_id = get_u16(message->subheader);
  return AUD_SUCCESS;
}

aud_error_t ddp_message_read_status(const ddp_message_read_info *message, uint16_t *status) {
  if (!message || !message->head || !status) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (message->subheader_length < DDP_MESSAGE_SUBHEADER_SIZE) {
    return AUD_ERR_INVALIDDATA;
  }
  *status = get_u16(message->subheader + 2);
  return AUD_SUCCESS;
}

const void *ddp_heap_resolve_sized(const ddp_message_read_info *message, uint16_t heap_ref, size_t size) {
  if (heap_ref == 0 || !has_body(message)) {
    return nullptr;
  }
  // With a 4-byte subheader the lowest valid reference is 12. In a 24-byte message, reference 20
  // resolves for size 4 and gives null for size 5.
  if (heap_ref < payload_start(message) || heap_ref + size > message->length) {
    return nullptr;
  }
  return message->head + heap_ref;
}

const char *ddp_heap_read_string(const ddp_message_read_info *message, uint16_t heap_ref) {
  if (heap_ref == 0 || !has_body(message)) {
    return nullptr;
  }
  if (heap_ref >= message->length || heap_ref < payload_start(message)) {
    return nullptr;
  }
  const uint8_t *start = message->head + heap_ref;
  // The search stops at the message end, so a terminator in the next message does not count.
  if (!std::memchr(start, 0, message->length - heap_ref)) {
    return nullptr;
  }
  return reinterpret_cast<const char *>(start);
}

}  // extern "C"
