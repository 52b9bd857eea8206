/*
 * DDP packets: the binary packets exchanged with a Domain Manager.
 *
 * A packet is an 8-byte header, an optional area of header extensions
 * (routing addresses) and one or more messages; each message has a head
 * (length, opcode, subheader length, payload length), a subheader (request
 * id, status), a payload and a heap of variable-length data that payload
 * fields refer to by 16-bit offsets from the message start. Every field is
 * big-endian.
 *
 * Writers build a packet in place in the caller's buffer and readers decode
 * one in place; nothing here allocates. Building a request:
 *
 *   ddp_packet_write_info pw;
 *   ddp_message_write_info mw;
 *   ddp_packet_init_write(&pw, buf, sizeof buf);
 *   ddp_packet_allocate_request_head(&pw, &mw, opcode, request_id);
 *   ddp_message_allocate_payload(&mw, 8);
 *   ... fill mw.payload, put heap data with ddp_message_allocate_data ...
 *   send(pw.buf, pw.length);
 *
 * Reading: ddp_packet_init_read, then walk the messages with
 * ddp_packet_next_message_offset (from offset 0) and ddp_packet_read_message
 * until the walk reports AUD_ERR_NOTFOUND. Heap references of a message are
 * turned into pointers only through ddp_heap_resolve_sized and
 * ddp_heap_read_string, which check them against the message.
 */
#ifndef DDP_PACKET_H
#define DDP_PACKET_H

#include "aud_error.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DDP_PACKET_HEADER_SIZE = 8,
  DDP_PACKET_VERSION = 1,
  DDP_PACKET_HEADER_WORD = 0x1000,
  DDP_MESSAGE_HEAD_SIZE = 8,
  DDP_MESSAGE_SUBHEADER_SIZE = 4,
  DDP_PACKET_MAX_LENGTH = 0xffff
};

/* Bits 0-1 of header byte 6. */
enum { DDP_DIRECTION_UNSET = 0, DDP_DIRECTION_REQUEST = 2, DDP_DIRECTION_RESPONSE = 3 };

/* The one opcode whose subheader and payload lengths need not be multiples of 4. */
enum { DDP_OP_UNALIGNED_LENGTHS = 0x8005 };

typedef struct ddp_packet_write_info {
  uint8_t *buf;
  uint16_t capacity;
  uint16_t length; /* always a multiple of 4 */
} ddp_packet_write_info;

/* The message being built; always the last one of its packet. */
typedef struct ddp_message_write_info {
  ddp_packet_write_info *packet;
  uint8_t *head;
  uint8_t *subheader;
  uint8_t *payload;
} ddp_message_write_info;

typedef struct ddp_packet_read_info {
  uint16_t length;
  const uint8_t *packet;
  uint16_t header_word; /* the header's word at offset 4 */
} ddp_packet_read_info;

typedef struct ddp_message_read_info {
  const ddp_packet_read_info *packet;
  uint16_t offset; /* from the packet start */
  uint16_t length;
  uint16_t opcode;
  uint16_t subheader_length;
  uint16_t payload_length;
  uint16_t heap_length;
  const uint8_t *head;
  const uint8_t *subheader;
  const uint8_t *payload; /* null when the payload length is 0 */
} ddp_message_read_info;

typedef struct ddp_header_extension_read_info {
  const ddp_packet_read_info *packet;
  uint16_t area_offset;
  uint16_t header_length;
  uint16_t offset; /* of the current extension; 0 before the walk starts */
  const uint8_t *extension;
  uint8_t length; /* rounded down to a multiple of 4 */
  uint8_t type;
} ddp_header_extension_read_info;

/* ---- Writing ---- */

/* Starts a packet of the bare 8-byte header. Capacities above 65535 are used as 65535. */
aud_error_t ddp_packet_init_write(ddp_packet_write_info *packet, uint8_t *buf, size_t capacity);

/* Starts a packet with a zeroed header-extension area of area_length bytes (a multiple of 4). */
aud_error_t ddp_packet_init_write_with_extension(ddp_packet_write_info *packet, uint8_t *buf, size_t capacity,
                                                 uint16_t area_length);
aud_error_t duvuzi_ddp_packet_header_init(ddp_packet_write_info *packet, uint8_t *buf, size_t capacity,
                                          uint16_t area_length);

/* Appends length rounded up to 4; the old end, or null (nothing changed) when it does not fit. */
uint8_t *ddp_packet_write_grow_packet(ddp_packet_write_info *packet, uint16_t length);

/* Sets the direction when none is set (1); else 1 when it equals the one set, 0 when not. */
int ddp_packet_write_apply_direction(ddp_packet_write_info *packet, uint8_t direction);

/*
 * Takes the first free slot of the reserved extension area that holds length
 * (rounded up to 4) bytes, writes its length and type and hands it back.
 */
aud_error_t ddp_packet_insert_hdr_extension(uint8_t *packet, uint8_t type, uint8_t length, uint8_t **out);

/* Append a 12-byte message head; the packet is left unchanged on failure. */
aud_error_t ddp_packet_allocate_request_head(ddp_packet_write_info *packet, ddp_message_write_info *message,
                                             uint16_t opcode, uint16_t request_id);
aud_error_t ddp_packet_allocate_response_head(ddp_packet_write_info *packet, ddp_message_write_info *message,
                                              uint16_t opcode, uint16_t request_id);

/*
 * Appends the payload (size rounded up to 4, not cleared) right after the
 * head; AUD_ERR_INVALIDSTATE when anything follows the head already.
 */
aud_error_t ddp_message_allocate_payload(ddp_message_write_info *message, uint16_t size);

/*
 * Append heap data to the message. The out reference receives the data's
 * offset in the message already in network order, ready to be copied into a
 * payload field; it is 0 when nothing was appended.
 */
void *ddp_message_allocate_on_heap_no_zero(ddp_message_write_info *message, uint16_t *heap_ref_be,
                                           uint16_t size);
void *ddp_message_allocate_data(ddp_message_write_info *message, uint16_t *heap_ref_be, uint16_t size,
                                const void *source);
char *ddp_message_allocate_string(ddp_message_write_info *message, uint16_t *heap_ref_be, const char *string);

/* ---- Reading ---- */

/* A view of a received packet of at least 8 bytes whose header length is at least 8. */
aud_error_t ddp_packet_init_read(ddp_packet_read_info *packet, const uint8_t *bytes, size_t length);
aud_error_t ddp_packet_init_read_from_write(ddp_packet_read_info *packet,
                                            const ddp_packet_write_info *writer);
aud_error_t ddp_packet_init_read_first_message(ddp_packet_read_info *packet, ddp_message_read_info *message,
                                               const uint8_t *bytes, size_t length);

/* Offset of the message after the one at current (0: the first); AUD_ERR_NOTFOUND after the last. */
aud_error_t ddp_packet_next_message_offset(const ddp_packet_read_info *packet, uint16_t *next,
                                           uint16_t current);

/* Decodes the message at offset (0: the first), which must lie wholly inside the packet. */
aud_error_t ddp_packet_read_message(const ddp_packet_read_info *packet, ddp_message_read_info *message,
                                    uint16_t offset);

/* Direction bits of a read packet (0, 2 or 3). */
uint8_t ddp_packet_read_direction(const ddp_packet_read_info *packet);

/* Subheader fields; AUD_ERR_INVALIDDATA when the subheader is shorter than 4 bytes. */
aud_error_t ddp_message_read_request_id(const ddp_message_read_info *message, uint16_t *request_id);
aud_error_t ddp_message_read_status(const ddp_message_read_info *message, uint16_t *status);

/* Size bytes at a heap reference (host order), or null when they do not lie in the message's body. */
const void *ddp_heap_resolve_sized(const ddp_message_read_info *message, uint16_t heap_ref, size_t size);

/* A NUL-terminated string at a heap reference, or null when it does not end inside the message. */
const char *ddp_heap_read_string(const ddp_message_read_info *message, uint16_t heap_ref);

aud_error_t ddp_packet_header_extension_read_first(const ddp_packet_read_info *packet,
                                                   ddp_header_extension_read_info *walk);
aud_error_t ddp_packet_header_extension_read_next(ddp_header_extension_read_info *walk);

#ifdef __cplusplus
}
#endif

#endif /* DDP_PACKET_H */
