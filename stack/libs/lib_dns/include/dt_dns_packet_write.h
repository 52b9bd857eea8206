/*
 * A small writer of DNS query packets: a zeroed header and questions whose
 * names are given in presentation form, in one or more pieces.
 *
 *   uint8_t buf[256];
 *   dt_dns_packet_write w;
 *   dt_dns_packet_write_init(&w, buf, sizeof buf);
 *   dt_dns_packet_write_query_names(&w, 12, "_netaudio-cmc._udp", "local", NULL);
 *   send(buf, w.position);
 */
#ifndef DT_DNS_PACKET_WRITE_H
#define DT_DNS_PACKET_WRITE_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dt_dns_packet_write {
  uint8_t *buffer;
  uint64_t position;
  uint64_t capacity;
  uint32_t section; /* 0: questions */
  uint16_t qclass;  /* 1: IN */
} dt_dns_packet_write;

/* Most pieces one name may be given in. */
#define DT_DNS_PACKET_WRITE_MAX_PIECES 32

/* Zeroes the buffer and places the writer after the 12-byte header. */
aud_error_t dt_dns_packet_write_init(dt_dns_packet_write *w, uint8_t *buffer, size_t length);

/*
 * Appends one question of the given type whose name joins the pieces; a
 * null or empty piece, or one starting with ".", ends them. In a piece "\."
 * and "\\" stand for the character and "\DDD" for a byte. The bytes added,
 * or 0 (nothing written) when the name is malformed or does not fit. The
 * type is taken as unsigned (a u16 value) so that the variadic list is well defined.
 */
size_t dt_dns_packet_write_query_names(dt_dns_packet_write *w, unsigned qtype, ...);
size_t dt_dns_packet_write_query_namelist_n(dt_dns_packet_write *w, uint16_t qtype, const char *const *pieces,
                                            size_t count);

/* Appends a big-endian u16: 2, or 0 when it does not fit. */
size_t dns_packet_write_add_uint16(dt_dns_packet_write *w, uint16_t value);

#ifdef __cplusplus
}
#endif

#endif /* DT_DNS_PACKET_WRITE_H */
