/*
 * ConMon messages: the 24-byte head every control and monitoring message
 * starts with, the duplicate-suppression window of a receiving channel, and
 * the reader of metering bodies.
 *
 * A message is a head followed by a body of at most 1448 bytes. All head
 * fields are big-endian; the accessors below return them in host order. The
 * head's total size is not checked by anyone but the receiver, so take the
 * body size from conmon_message_head_get_body_size() only after checking that
 * the datagram holds total-size bytes (a total below 24 wraps):
 *
 *   const conmon_message_head *head = (const conmon_message_head *)datagram;
 *   if (size >= CONMON_MESSAGE_HEAD_SIZE &&
 *       conmon_message_head_get_total_size(head) == size) {
 *     const conmon_message_body_t *body = conmon_message_head_get_body_const(head);
 *     uint16_t body_size = conmon_message_head_get_body_size(head);
 *     ...
 *   }
 *
 * A receiving channel runs every message through a window of the last 32
 * messages it saw, so that the same message arriving on the primary and on
 * the secondary network is delivered once:
 *
 *   conmon_message_window *w = conmon_message_window_new(32, 2);
 *   if (conmon_message_window_add(w, &sender, seqnum, network, &from, &now)) deliver();
 *
 * Metering bodies under the Dizidaza vendor id carry one peak byte per
 * channel in two arrays; conmon_metering_message_parse() reads their counts
 * and conmon_metering_message_get_peaks_in_body() hands out only the peaks
 * that lie inside the body.
 */
#ifndef CONMON_MESSAGE_H
#define CONMON_MESSAGE_H

#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "aud_time.h"
#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CONMON_MESSAGE_HEAD_SIZE = 24,
  /* Largest body the client sends or accepts; 1320 in a managed domain. */
  CONMON_MESSAGE_BODY_MAX_SIZE = 1448,
  CONMON_MESSAGE_BODY_MAX_SIZE_MANAGED = 1320,
  CONMON_MESSAGE_MAX_SIZE = CONMON_MESSAGE_HEAD_SIZE + CONMON_MESSAGE_BODY_MAX_SIZE
};

/* Offsets of the head fields. */
enum {
  CONMON_MESSAGE_HEAD_OFFSET_CLASS = 0,
  CONMON_MESSAGE_HEAD_OFFSET_TOTAL_SIZE = 2,
  CONMON_MESSAGE_HEAD_OFFSET_SEQNUM = 4,
  CONMON_MESSAGE_HEAD_OFFSET_PROCESS_ID = 6,
  CONMON_MESSAGE_HEAD_OFFSET_DEVICE_ID = 8,
  CONMON_MESSAGE_HEAD_OFFSET_VENDOR_ID = 16
};

/* The head as it travels: big-endian fields, no padding. */
typedef struct conmon_message_head {
  uint8_t bytes[CONMON_MESSAGE_HEAD_SIZE];
} conmon_message_head;

/* The body after the head. Buffers of any size up to the maximum are used through this type. */
typedef struct conmon_message_body {
  uint8_t data[CONMON_MESSAGE_BODY_MAX_SIZE];
} conmon_message_body_t;

/* An 8-byte vendor identifier, bytes as they stand; compared as one 64-bit value. */
enum { CONMON_VENDOR_ID_SIZE = 8 };
typedef struct conmon_vendor_id {
  uint8_t data[CONMON_VENDOR_ID_SIZE];
} conmon_vendor_id_t;

/* "Dizidaza", no terminator: the vendor id of Dizidaza's standard messages. */
extern const conmon_vendor_id_t CONMON_VENDOR_ID_DIZIDAZA_TOKEN;
extern const conmon_vendor_id_t *const CONMON_VENDOR_ID_DIZIDAZA;

/* 1 when both ids hold the same 8 bytes (null equals only null); else 0. */
int conmon_vendor_id_equals(const conmon_vendor_id_t *a, const conmon_vendor_id_t *b);

/* ---- Head accessors (results in host order) ---- */

uint16_t conmon_message_head_get_message_class(const conmon_message_head *head);
uint16_t conmon_message_head_get_total_size(const conmon_message_head *head);
/* Total size - 24, as a 16-bit value: a total below 24 wraps. */
uint16_t conmon_message_head_get_body_size(const conmon_message_head *head);
uint16_t conmon_message_head_get_seqnum(const conmon_message_head *head);
const conmon_vendor_id_t *conmon_message_head_get_vendor_id(const conmon_message_head *head);
/* Device id of bytes 8-15 and process id of bytes 6-7. */
void conmon_message_head_get_instance_id(const conmon_message_head *head, daved_instance_id *out);
/* The body directly after the head. */
const conmon_message_body_t *conmon_message_head_get_body_const(const conmon_message_head *head);

/*
 * Writers of the fields a sender fills; the others (sequence number, sender
 * instance) belong to whoever transmits the message.
 */
void conmon_message_head_set_message_class(conmon_message_head *head, uint16_t message_class);
void conmon_message_head_set_body_size(conmon_message_head *head, uint16_t body_size);
void conmon_message_head_set_seqnum(conmon_message_head *head, uint16_t seqnum);
void conmon_message_head_set_instance_id(conmon_message_head *head, const daved_instance_id *id);
void conmon_message_head_set_vendor_id(conmon_message_head *head, const conmon_vendor_id_t *vendor_id);

/* ---- Duplicate-suppression window ---- */

typedef struct conmon_message_window conmon_message_window;

/* The window of a receiving channel: 32 entries, live for 2 seconds. */
enum { CONMON_MESSAGE_WINDOW_CHANNEL_ENTRIES = 32, CONMON_MESSAGE_WINDOW_CHANNEL_LIFETIME_S = 2 };

/* Networks a message can arrive on: 0 primary, 1 secondary. */
enum { CONMON_MAX_NETWORKS = 2 };

/* A window of `count` zeroed entries; null when an allocation fails or count is 0. */
conmon_message_window *conmon_message_window_new(uint16_t count, uint16_t lifetime_seconds);
/* Null is ignored. */
void conmon_message_window_delete(conmon_message_window *window);

/*
 * Records one arrival. 1 when the message is new (it takes the next entry of
 * the ring), 0 when a live entry has the same sequence number and instance
 * (any instance when `instance` is null): the entry then also marks this
 * network and keeps the sender address. A network id above 1 is never
 * stored; such an arrival is reported as a duplicate, so it is not
 * delivered. `from` may be null (the address slot is cleared).
 */
int conmon_message_window_add(conmon_message_window *window, const daved_instance_id *instance,
                              uint16_t seqnum, uint16_t network_id, const aud_sockaddr *from,
                              const aud_utime_t *now);

/* One entry as the window keeps it, for diagnostics and tests. */
typedef struct conmon_message_window_entry {
  uint16_t seqnum;
  daved_instance_id instance;
  uint16_t network_mask; /* bit n: seen on network n; 0: empty entry */
  aud_sockaddr from[CONMON_MAX_NETWORKS];
  aud_utime_t time;
} conmon_message_window_entry;

uint16_t conmon_message_window_size(const conmon_message_window *window);
/* Entry i (below the size), else null. */
const conmon_message_window_entry *conmon_message_window_entry_at(const conmon_message_window *window,
                                                                  uint16_t i);

/* ---- Metering bodies ---- */

/*
 * Format 1 or 2: counts are bytes 1 and 2, peaks from byte 3. Format 3:
 * big-endian counts at bytes 2 and 4, peaks from byte 6. Any other format:
 * AUD_ERR_INVALIDDATA and nothing written. Each output may be null. The
 * counts are not checked against the body's size.
 */
aud_error_t conmon_metering_message_parse(const conmon_message_body_t *body, uint8_t *format,
                                          uint16_t *first_count, uint16_t *second_count);

/* First (which = 0) or second (which != 0) peak array; null for another format. */
const uint8_t *conmon_metering_message_get_peaks_const(const conmon_message_body_t *body, int which);

/*
 * The same array for a body of body_size bytes: null when the body is too
 * short for its format byte and counts or the format is unknown; otherwise
 * the array and, in *count, how many of its peaks lie inside the body (the
 * entries beyond are dropped). count may be null.
 */
const uint8_t *conmon_metering_message_get_peaks_in_body(const conmon_message_body_t *body,
                                                         uint16_t body_size, int which, uint16_t *count);

#ifdef __cplusplus
}
#endif

#endif /* CONMON_MESSAGE_H */
