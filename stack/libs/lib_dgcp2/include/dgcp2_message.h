/*
 * DGCP version 2 messages: the head, the second head with the sender's
 * instance id, and the heap in which a message body is built and read.
 *
 * Every field is big-endian. A packet is at most 1472 bytes: the 10-byte head
 * (protocol word, size of the whole packet, sequence number, opcode, status),
 * in format 2 the 10-byte second head (process id, device id), then the body.
 * The body is a heap of items addressed by 16-bit offsets counted from the
 * first body byte; its root item is an array16 at offset 0. Writers append
 * at the current end of the body and grow the head's size field:
 *
 *   dgcp2_message m;
 *   dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
 *   dgcp2_message_init_request(&m, 0x1001, DGCP2_OPCODE_CONNECT);
 *   dgcp2_array16 root;
 *   uint16_t name;
 *   dgcp2_heap_alloc_array16(&m, 1, &root);
 *   dgcp2_heap_write_str(&m, "app", &name);
 *   dgcp2_array16_set(&root, 0, name);
 *
 * Readers check every offset against the body, whose end is the size field
 * (a received message's size field has been checked against its length).
 * Offsets are not shared with DGCP version 1, where they count from the
 * packet start.
 */
#ifndef DGCP2_MESSAGE_H
#define DGCP2_MESSAGE_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "aud_error.h"
#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DGCP2_MAX_PACKET_SIZE 1472
#define DGCP2_HEAD_SIZE 10
#define DGCP2_HEAD2_SIZE 10

enum { DGCP2_FORMAT_1 = 1, DGCP2_FORMAT_2 = 2 };

enum { DGCP2_OPCODE_KEEPALIVE = 0x0000, DGCP2_OPCODE_CONNECT = 0x0001, DGCP2_OPCODE_DISCONNECT = 0x0002 };

enum {
  DGCP2_STATUS_REQUEST = 0,
  DGCP2_STATUS_RESPONSE = 1,
  DGCP2_STATUS_EVENT = 2,
  DGCP2_STATUS_SERVER_ERROR = 128,
  DGCP2_STATUS_NOT_CONNECTED = 129,
  DGCP2_STATUS_TOO_MANY_CLIENTS = 130
};

/* Fields in network order; use the accessors. */
typedef struct dgcp2_head {
  uint16_t protocol;
  uint16_t size;
  uint16_t seqnum;
  uint16_t opcode;
  uint16_t status;
} dgcp2_head;

typedef struct dgcp2_head2 {
  uint16_t process_id; /* network order */
  uint8_t device_id[DAVED_ID64_SIZE];
} dgcp2_head2;

typedef struct dgcp2_message {
  uint8_t format;         /* 1 or 2; anything else leaves the sizes at 0 */
  uint16_t head_size;     /* 10 or 20 */
  uint16_t max_body_size; /* 1462 or 1452 */
  uint8_t *body;          /* into packet */
  union {
    uint8_t bytes[DGCP2_MAX_PACKET_SIZE];
    uint16_t align_;
  } packet;
} dgcp2_message;

/* A view of an array16 item inside a message; entries are big-endian. */
typedef struct dgcp2_array16 {
  uint16_t offset;
  uint16_t count;
  uint8_t *entries;
} dgcp2_array16;

/* Statuses */
const char *dgcp2_status_to_string(uint16_t status);
aud_error_t dgcp2_status_to_error(uint16_t status);

/* Heads */
uint16_t dgcp2_head_get_size(const dgcp2_head *head);
uint16_t dgcp2_head_get_seqnum(const dgcp2_head *head);
uint16_t dgcp2_head_get_opcode(const dgcp2_head *head);
uint16_t dgcp2_head_get_status(const dgcp2_head *head);
uint16_t dgcp2_head_get_protocol(const dgcp2_head *head);
void dgcp2_head_set_seqnum(dgcp2_head *head, uint16_t seqnum);
void dgcp2_head_inc_size(dgcp2_head *head, uint16_t n);
/* Zeros when id is null. */
void dgcp2_head2_set_instance_id(dgcp2_head2 *head2, const daved_instance_id *id);

/* Messages */
void dgcp2_message_prepare(dgcp2_message *message, uint8_t format);
/* Head with the protocol, an empty body, seqnum 0, the opcode and status 0. */
void dgcp2_message_init_request(dgcp2_message *message, uint16_t protocol, uint16_t opcode);
uint8_t *dgcp2_message_get_packet(dgcp2_message *message);
const uint8_t *dgcp2_message_get_const_packet(const dgcp2_message *message);
dgcp2_head *dgcp2_message_get_head(dgcp2_message *message);
const dgcp2_head *dgcp2_message_get_const_head(const dgcp2_message *message);
/* Null in format 1. */
dgcp2_head2 *dgcp2_message_get_head2(dgcp2_message *message);
uint16_t dgcp2_message_get_head_size(const dgcp2_message *message);
uint16_t dgcp2_message_get_max_body_size(const dgcp2_message *message);
/* The body's length by the size field (0 when the size is below the head). */
uint16_t dgcp2_message_get_body_size(const dgcp2_message *message);

/* Array entries (index below the count; no check). */
uint16_t dgcp2_array16_get(const dgcp2_array16 *array, uint16_t index);
void dgcp2_array16_set(dgcp2_array16 *array, uint16_t index, uint16_t value);

/*
 * Heap writers. A null message gives AUD_ERR_INVALIDPARAMETER; an item that
 * does not fit the maximum body size gives AUD_ERR_MSGSIZE and writes
 * nothing. The new item's body offset comes back through the last argument.
 */
aud_error_t dgcp2_heap_write_fixed_raw(dgcp2_message *message, uint16_t length, const void *bytes,
                                       uint16_t *offset);
aud_error_t dgcp2_heap_write_uint32(dgcp2_message *message, uint32_t value, uint16_t *offset);
aud_error_t dgcp2_heap_write_str(dgcp2_message *message, const char *string, uint16_t *offset);
/* 32-bit host characters, written big-endian with a 32-bit terminator. */
aud_error_t dgcp2_heap_write_wcs32(dgcp2_message *message, const wchar_t *string, uint16_t *offset);
aud_error_t dgcp2_heap_alloc_array16(dgcp2_message *message, uint16_t count, dgcp2_array16 *array);

/* Heap readers (body offsets). */
aud_error_t dgcp2_heap_read_fixed_raw(const dgcp2_message *message, uint16_t offset, uint16_t length,
                                      void *destination);
aud_error_t dgcp2_heap_read_uint32(const dgcp2_message *message, uint16_t offset, uint32_t *value);
/* *size: the buffer's size on entry, the source's full length on return. */
aud_error_t dgcp2_heap_read_str(const dgcp2_message *message, uint16_t offset, char *buffer, size_t *size);
/* *count: the buffer's size in characters on entry, characters copied on return. */
aud_error_t dgcp2_heap_read_wcs32(const dgcp2_message *message, uint16_t offset, wchar_t *buffer,
                                  size_t *count);
aud_error_t dgcp2_heap_get_array16(const dgcp2_message *message, uint16_t offset, dgcp2_array16 *array);

#ifdef __cplusplus
}
#endif

#endif /* DGCP2_MESSAGE_H */
