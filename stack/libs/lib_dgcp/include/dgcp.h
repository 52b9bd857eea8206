/*
 * DGCP: the message framing that ARCP, the routing protocol of Daved devices,
 * travels in over UDP.
 *
 * A message is a 10-byte big-endian header (version, size, seqnum, opcode,
 * status) followed by a fixed part and variable data (texts, arrays, nested
 * records) that fixed fields point at by 16-bit offsets counted from the
 * message's first byte; 0 is "none". Offsets are handled in network order
 * throughout: the writer returns them ready to be stored and the readers take
 * them as stored.
 *
 * Writing goes through a writer context, a maximum size followed by the
 * message; every writer keeps the header's size field equal to the bytes in
 * use, never passes the maximum, and a refused operation leaves the message
 * as it was (only the alignment padding of dgcp_offset_allocate may stay):
 *
 *   dgcp_packet pkt = {0};                      // maximum 0: 1400 bytes
 *   dgcp_init(&pkt.message.header, 0x2809, seq, 0x2000);
 *   dgcp_array_msg_init(&pkt);
 *   uint8_t *e = dgcp_array_msg_alloc_entry(&pkt, 4);
 *   send(pkt.message.bytes, dgcp_size(&pkt.message.header));
 *
 * Reading works in place: the caller makes sure the buffer holds at least
 * the 10-byte header and the bytes the size field claims (a datagram shorter
 * than its size field is not a message). Every reader bounds what it returns
 * by the size field: a pointer it hands back lies wholly inside the message
 * together with the minimum size asked for, and a field beyond the size reads
 * as absent. Failed offset checks (but for offset 0) are logged at Notice
 * through dt_log.
 */
#ifndef DGCP_H
#define DGCP_H

#include "aud_error.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DGCP_HEADER_SIZE = 10,
  /* The maximum message size of a context whose maximum is 0, and the most
     any context holds. */
  DGCP_DEFAULT_MAX_SIZE = 1400,
  DGCP_PACKET_CAPACITY = 1400,
  /* Array and static array messages count their entries in one byte. */
  DGCP_ARRAY_MAX_COUNT = 255
};

/* The header as it lies in the message; every field big-endian. Byte fields
   keep it free of alignment needs, so any buffer may be viewed as one. */
typedef struct dgcp_header {
  uint8_t version[2];
  uint8_t size[2];
  uint8_t seqnum[2];
  uint8_t opcode[2];
  uint8_t status[2];
} dgcp_header;

/* A 16-bit data offset in network order, as stored in a message. */
typedef uint16_t dgcp_offset_t;

/* The writer context. max_size 0 means DGCP_DEFAULT_MAX_SIZE and is stored as
   that by the first operation that needs it; a maximum above the buffer is
   taken as the buffer's size. */
typedef struct dgcp_packet {
  size_t max_size;
  union {
    dgcp_header header;
    uint8_t bytes[DGCP_PACKET_CAPACITY];
  } message;
} dgcp_packet;

/* Big-endian field access for callers that have checked the bounds. */
static inline uint16_t dgcp_be16(const uint8_t *p) {
  return (uint16_t)((p[0] << 8) | p[1]);
}
static inline uint32_t dgcp_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void dgcp_put_be16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
static inline void dgcp_put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
/* An offset as stored (network order) and as a byte position. */
static inline uint16_t dgcp_offset_value(dgcp_offset_t stored) {
  return dgcp_be16((const uint8_t *)&stored);
}
static inline dgcp_offset_t dgcp_offset_store(uint16_t position) {
  dgcp_offset_t stored;
  dgcp_put_be16((uint8_t *)&stored, position);
  return stored;
}
/* The offset field at p, as stored. */
static inline dgcp_offset_t dgcp_offset_at(const uint8_t *p) {
  dgcp_offset_t stored;
  ((uint8_t *)&stored)[0] = p[0];
  ((uint8_t *)&stored)[1] = p[1];
  return stored;
}

/* Header. */
void dgcp_init(dgcp_header *message, uint16_t version, uint16_t seqnum, uint16_t opcode);
uint16_t dgcp_version(const dgcp_header *message);
uint16_t dgcp_size(const dgcp_header *message);
uint16_t dgcp_seqnum(const dgcp_header *message);
uint16_t dgcp_opcode(const dgcp_header *message);
uint16_t dgcp_status(const dgcp_header *message);
void dgcp_set_size(dgcp_header *message, uint16_t size);
void dgcp_set_seqnum(dgcp_header *message, uint16_t seqnum);

/* The context's maximum message size (resolving and storing 0 as 1400). */
size_t dgcp_packet_max_size(dgcp_packet *context);

/* Sizing: each returns the new size, or 0 when refused (size unchanged). */
size_t dgcp_set_msg_size(dgcp_packet *context, size_t size); /* 0 means 10; below 10 refused */
size_t dgcp_set_data_size(dgcp_packet *context, size_t size);
size_t dgcp_increment_size(dgcp_packet *context, size_t n);

/* Allocation after the current end; each returns the data's offset in
   network order, or 0 when refused. The allocated bytes (and any alignment
   padding) are zeroed, so no stale byte of an earlier message goes out. */
dgcp_offset_t dgcp_offset_allocate(dgcp_packet *context, size_t length, unsigned shift, uint8_t **out);
dgcp_offset_t dgcp_offset_allocate_data(dgcp_packet *context, size_t length, unsigned shift,
                                        const void *source);
/* The string with its NUL, unaligned; null gives 0, "" one NUL byte. */
dgcp_offset_t dgcp_store_string(dgcp_packet *context, const char *string);
/* The same, but null and "" give 0. */
dgcp_offset_t dgcp_offset_allocate_string(dgcp_packet *context, const char *string);

/* Reading. The lower bound is raised to at least 10; an upper bound of 0 means
   none. */
const uint8_t *dgcp_offset_resolve_sized(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound,
                                         size_t upper_bound, unsigned shift, size_t min_size,
                                         size_t *remaining);
const uint8_t *dgcp_offset_resolve(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound,
                                   unsigned shift, size_t min_size);
/* A text of at least one byte with its NUL before the end. */
const char *dgcp_get_string(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound,
                            size_t upper_bound, size_t *length);
const char *dgcp_offset_resolve_str_len(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound,
                                        size_t *length);
/* An offset array: 2-byte aligned, an 8-bit field, an 8-bit count, then count
   16-bit offsets, all inside the message. */
const uint8_t *dgcp_offset_array_resolve(const dgcp_header *message, dgcp_offset_t offset,
                                         size_t lower_bound);
unsigned dgcp_offset_array_count(const uint8_t *offset_array);
/* Entry index as stored; 0 past the count. */
dgcp_offset_t dgcp_offset_array_entry(const uint8_t *offset_array, unsigned index);
/* -1 before the message, 1 at or past its end, 0 inside. */
int dgcp_packet_validate_ptr(const dgcp_header *message, const void *pointer);
/* 1 when the object lies wholly after the header and before the end. */
int dgcp_packet_object_is_valid(const dgcp_header *message, const void *pointer, size_t length);
/* The message's last byte plus one, by its size field. */
const uint8_t *dgcp_message_end(const dgcp_header *message);

/* Array message: byte 10 the capacity (buffer form), byte 11 the count,
   entries from byte 12. */
size_t dgcp_array_msg_init(dgcp_packet *context);
uint8_t *dgcp_array_msg_alloc_entry(dgcp_packet *context, size_t entry_size);
size_t dgcp_array_msg_buffer_init(dgcp_packet *context, unsigned capacity, size_t entry_size);
uint8_t *dgcp_array_msg_buffer_alloc_entry(dgcp_packet *context, size_t entry_size);
/* The count byte as received (0 when the message ends before it). */
unsigned dgcp_array_msg_count(const dgcp_header *message);
/* The count clamped to the entries of that size that fit in the message. */
unsigned dgcp_array_msg_count_fitting(const dgcp_header *message, size_t entry_size);
/* Null past the count or past the message. */
const uint8_t *dgcp_array_msg_entry_at_index(const dgcp_header *message, unsigned index, size_t entry_size);
/* Where the (fitting) entries end: 12 plus count times entry size. */
size_t dgcp_array_msg_size(const dgcp_header *message, size_t entry_size);
const uint8_t *dgcp_array_msg_buffer_get_data(const dgcp_header *message, dgcp_offset_t offset,
                                              size_t entry_size, unsigned shift, size_t min_size);
const char *dgcp_array_msg_buffer_get_string(const dgcp_header *message, dgcp_offset_t offset,
                                             size_t entry_size);
/* Entries that are offsets: entry index resolved 4-byte aligned above the
   entries; null past the count. */
const uint8_t *dgcp_array_msg_offset_at_index(const dgcp_header *message, unsigned index, size_t min_size);

/* Static array message: bytes 10-11 zero, byte 16 the entry size, 18 the
   capacity, 19 the count, entries from byte 20. */
size_t dgcp_static_array_msg_init(dgcp_packet *context, unsigned capacity, size_t entry_size);
uint8_t *dgcp_static_array_msg_alloc_entry(dgcp_packet *context);
void dgcp_static_array_msg_decrement(dgcp_packet *context);

/* Properties: 4-byte entries {key, value}; a query holds 2-byte keys. */
uint16_t dgcp_prop_key(const uint8_t *entry);
uint16_t dgcp_prop_valint(const uint8_t *entry);
dgcp_offset_t dgcp_prop_offset(const uint8_t *entry);
const uint8_t *dgcp_props_by_key(const dgcp_header *message, uint16_t key);
uint8_t *dgcp_props_query_alloc(dgcp_packet *context, uint16_t key);

/* Extensible data: chains of 2-byte aligned segments measured in 16-bit
   words; byte 0 a segment's own length, byte 1 the length of the rest of the
   chain from it on (0: no further segment), word 1 its type. */
typedef struct dgcp_extensible_seg_info {
  size_t length; /* bytes */
  uint16_t type;
} dgcp_extensible_seg_info;

const uint8_t *dgcp_extensible_data_resolve(const dgcp_header *message, dgcp_offset_t offset,
                                            size_t lower_bound, unsigned shift, size_t min_size);
const uint8_t *dgcp_offset_array_resolve_extensible_element(const dgcp_header *message,
                                                            const uint8_t *offset_array, unsigned index,
                                                            unsigned shift, size_t min_size);
const uint8_t *dgcp_extensible_data_next_segment(const uint8_t *segment);
size_t dgcp_extensible_data_get_segments(const uint8_t *segment, const uint8_t **out, size_t maximum);
aud_error_t dgcp_extensible_data__get_seg_info(const uint8_t *segment, dgcp_extensible_seg_info *info);
/* A segment's own length in bytes (0 for null). */
size_t dgcp_extensible_data_seg_length(const uint8_t *segment);

#ifdef __cplusplus
}
#endif

#endif /* DGCP_H */
