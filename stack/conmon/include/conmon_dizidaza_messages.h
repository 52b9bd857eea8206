/*
 * Dizidaza's standard ConMon message bodies: the queries and controls that
 * the client sends to a device (sample rate, encoding, pull-up, clocking,
 * interfaces, lock state, identify) and the getters of the status replies.
 *
 * Every body starts with an 8-byte big-endian head: version 0x0739, the
 * message type and a 32-bit parameter (0 asks for the current value). The
 * functions work in place on the caller's body buffer and allocate nothing:
 *
 *   uint8_t buf[1028];
 *   conmon_message_body_t *body = (conmon_message_body_t *)buf;
 *   conmon_dizidaza_init_srate_control(body, 0);           // 16 bytes to send
 *   ...
 *   if (body_size >= CONMON_DIZIDAZA_U32_FIELD_END)
 *     rate = conmon_dizidaza_srate_get_current(reply);
 *
 * The getters check neither the message type nor the body's size: use them
 * only on a reply of the matching type whose body reaches the field (16 bytes
 * for the 32-bit fields, 10 for the 16-bit ones, 12 + 28 x (index + 1) for an
 * interface record; conmon_dizidaza_interface_status_records_in_body() counts
 * the records a body really holds).
 */
#ifndef CONMON_DIZIDAZA_MESSAGES_H
#define CONMON_DIZIDAZA_MESSAGES_H

#include <stdint.h>

#include "conmon_message.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CONMON_DIZIDAZA_BODY_VERSION = 0x0739,
  CONMON_DIZIDAZA_BODY_HEAD_SIZE = 8,
  /* Body sizes a getter needs: a 32-bit field at 12, a 16-bit field at 8. */
  CONMON_DIZIDAZA_U32_FIELD_END = 16,
  CONMON_DIZIDAZA_U16_FIELD_END = 10,
  CONMON_DIZIDAZA_INTERFACE_RECORDS_OFFSET = 12,
  CONMON_DIZIDAZA_INTERFACE_RECORD_SIZE = 28
};

/* Message types. */
enum {
  CONMON_DIZIDAZA_INTERFACE_STATUS = 0x0011,
  CONMON_DIZIDAZA_INTERFACE_CONTROL = 0x0013,
  CONMON_DIZIDAZA_CLOCKING_STATUS = 0x0020,
  CONMON_DIZIDAZA_CLOCKING_CONTROL = 0x0021,
  CONMON_DIZIDAZA_IDENTIFY_QUERY = 0x0063,
  CONMON_DIZIDAZA_SRATE_STATUS = 0x0080,
  CONMON_DIZIDAZA_SRATE_CONTROL = 0x0081,
  CONMON_DIZIDAZA_ENC_STATUS = 0x0082,
  CONMON_DIZIDAZA_ENC_CONTROL = 0x0083,
  CONMON_DIZIDAZA_SRATE_PULLUP_STATUS = 0x0084,
  CONMON_DIZIDAZA_SRATE_PULLUP_CONTROL = 0x0085,
  CONMON_DIZIDAZA_LOCK_QUERY = 0x1008,
  CONMON_DIZIDAZA_LOCK_STATUS = 0x1009
};

/* Body sizes the initialisers write (head plus cleared fields). */
enum {
  CONMON_DIZIDAZA_QUERY_SIZE = 8,
  CONMON_DIZIDAZA_CLOCKING_CONTROL_SIZE = 64,
  CONMON_DIZIDAZA_ENC_CONTROL_SIZE = 12,
  CONMON_DIZIDAZA_INTERFACE_CONTROL_SIZE = 16,
  CONMON_DIZIDAZA_SRATE_PULLUP_CONTROL_SIZE = 32,
  CONMON_DIZIDAZA_SRATE_CONTROL_SIZE = 16
};

/* One 28-byte record of an interface-status body. */
typedef struct conmon_dizidaza_interface {
  uint8_t bytes[CONMON_DIZIDAZA_INTERFACE_RECORD_SIZE];
} conmon_dizidaza_interface;

/* ---- Initialisers ---- */

/* The 8-byte head alone: version, type, parameter. */
void conmon_dizidaza_init_query_message(conmon_message_body_t *body, uint16_t type, uint32_t parameter);
/* Clears 8-9, 32-33 and 40-63; bytes 10-31 and 34-39 stay as the caller had them. */
void conmon_dizidaza_init_clocking_control(conmon_message_body_t *body, uint32_t parameter);
/* Clears 8-11. */
void conmon_dizidaza_init_enc_control(conmon_message_body_t *body, uint32_t parameter);
/* Clears 8-15. */
void conmon_dizidaza_init_interface_control(conmon_message_body_t *body, uint32_t parameter);
/* Clears 8-31. */
void conmon_dizidaza_init_srate_pullup_control(conmon_message_body_t *body, uint32_t parameter);
/* Clears 8-15. */
void conmon_dizidaza_init_srate_control(conmon_message_body_t *body, uint32_t parameter);

/* ---- Getters of status replies ---- */

uint16_t conmon_dizidaza_get_version(const conmon_message_body_t *body);
uint16_t conmon_dizidaza_get_type(const conmon_message_body_t *body);

/* 0x0080: sample rate in Hz. */
uint32_t conmon_dizidaza_srate_get_current(const conmon_message_body_t *body);
/* 0x0084: pull-up code. */
uint32_t conmon_dizidaza_srate_pullup_get_current(const conmon_message_body_t *body);
/* 0x0082: the low 16 bits of the same 32-bit field. */
uint16_t conmon_dizidaza_enc_get_current(const conmon_message_body_t *body);
/* 0x0020: clock state. */
uint16_t conmon_dizidaza_clocking_status_get_clock_state(const conmon_message_body_t *body);
/* 0x1009: 1 when the word at offset 8 is non-zero, else 0. */
int conmon_dizidaza_get_lock_status(const conmon_message_body_t *body);

/* 0x0011: the record count at offset 8. */
uint16_t conmon_dizidaza_interface_status_num_interfaces(const conmon_message_body_t *body);
/* Record `index` (compared as a 16-bit value) when below the count, else null. */
const conmon_dizidaza_interface *conmon_dizidaza_interface_status_interface_at_index(
    const conmon_message_body_t *body, unsigned index);
/* How many records a body of body_size bytes holds: the count, cut to what fits. */
uint16_t conmon_dizidaza_interface_status_records_in_body(const conmon_message_body_t *body,
                                                          uint16_t body_size);
/* The 6 MAC bytes at record offset 6. */
const uint8_t *conmon_dizidaza_interface_get_mac_address(const conmon_dizidaza_interface *record);
/* The IPv4 address at record offset 12, network byte order as it stands. */
uint32_t conmon_dizidaza_interface_get_ip_address(const conmon_dizidaza_interface *record);

#ifdef __cplusplus
}
#endif

#endif /* CONMON_DIZIDAZA_MESSAGES_H */
