/*
 * DNS message codec (the message format of RFC 1035 with name compression).
 *
 * A dt_dns_message holds one message being written or read. To write a query:
 * dt_nssupport_init_message(), set id and flags, message_qd() for each
 * question, then send message_packet() / message_packet_len(). To read a
 * reply: message_parse_head() on the received bytes, then message_parse_next()
 * repeatedly; each call decodes one question or record into the message's
 * scratch area (given with dt_nssupport_set_scratch()) and returns the
 * position after it, or null at the end or on malformed data. Names from the
 * network are decoded with strictly backward compression pointers, a bounded
 * number of jumps, 63-byte labels and 255-character names.
 */
#ifndef DT_DNS_MESSAGE_H
#define DT_DNS_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "aud_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DT_DNS_MESSAGE_SIZE 1024
#define DT_DNS_HEADER_SIZE 12
#define DT_DNS_NAME_MAX 255
#define DT_DNS_COMPRESSION_POSITIONS 18
#define DT_DNS_CLASS_IN 1

/* Record types. */
enum {
  DT_DNS_RR_INVALID = 0,
  DT_DNS_RR_A = 1,
  DT_DNS_RR_NS = 2,
  DT_DNS_RR_CNAME = 5,
  DT_DNS_RR_SOA = 6,
  DT_DNS_RR_NULL = 10,
  DT_DNS_RR_PTR = 12,
  DT_DNS_RR_TXT = 16,
  DT_DNS_RR_AAAA = 28,
  DT_DNS_RR_SRV = 33,
  DT_DNS_RR_OPT = 41,
  DT_DNS_RR_NSEC = 47,
  DT_DNS_RR_ANY = 255
};

/*
 * Header flags as held in dt_dns_message.flags (not the wire order): bit 0 QR,
 * bits 1-4 opcode, bit 5 AA, bit 6 TC, bit 7 RD, bit 8 RA, bits 9-11 Z,
 * bits 12-15 RCODE.
 */
#define DT_DNS_FLAG_QR 0x0001u
#define DT_DNS_FLAG_AA 0x0020u
#define DT_DNS_FLAG_TC 0x0040u
#define DT_DNS_FLAG_RD 0x0080u
#define DT_DNS_FLAG_RA 0x0100u
#define DT_DNS_FLAGS_OPCODE(f) (((f) >> 1) & 0xFu)
#define DT_DNS_FLAGS_RCODE(f) (((f) >> 12) & 0xFu)

/* What the last parsed item was. */
typedef enum dt_dns_section {
  DT_DNS_SECTION_NONE = 0,
  DT_DNS_SECTION_QUESTION = 1,
  DT_DNS_SECTION_ANSWER = 2,
  DT_DNS_SECTION_AUTHORITY = 3,
  DT_DNS_SECTION_ADDITIONAL = 4
} dt_dns_section;

typedef struct dt_dns_question {
  const char *name;
  uint16_t type;
  uint16_t rclass;
} dt_dns_question;

typedef struct dt_dns_srv {
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  const char *target;
} dt_dns_srv;

typedef struct dt_dns_resource {
  const char *name;
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  uint16_t data_len;
  /* Copy of the record data in the scratch area; null for types that are skipped. */
  const uint8_t *data;
  union {
    uint32_t a;       /* network order */
    const char *name; /* NS, CNAME, PTR */
    dt_dns_srv srv;
  } rr;
} dt_dns_resource;

/* Names of record types, for logs. */
extern const aud_string_table_entry k_aud_dns_rr_table[];
/* The name of a record type, or null when the table lacks it. */
const char *dt_dns_rr_type_name(uint16_t type);

typedef struct dt_dns_message {
  uint16_t id;
  uint16_t flags;
  uint16_t qdcount;
  uint16_t ancount;
  uint16_t nscount;
  uint16_t arcount;

  /* Reading: what the last item was and how many of each section were read. */
  dt_dns_section last_section;
  uint16_t parsed[4];
  dt_dns_question *question;
  dt_dns_resource *resource;

  /* Writing: cursor and the positions of names already written. */
  size_t write_pos;
  uint16_t name_positions[DT_DNS_COMPRESSION_POSITIONS];
  unsigned num_name_positions;

  const uint8_t *packet;
  size_t packet_len;

  uint8_t *scratch;
  size_t scratch_size;
  size_t scratch_used;

  uint8_t buffer[DT_DNS_MESSAGE_SIZE];
} dt_dns_message;

/* Zeroes the message and points its packet at its own buffer (scratch kept). */
void dt_nssupport_init_message(dt_dns_message *message);

/* Gives the message the scratch area that parsed items are decoded into. */
void dt_nssupport_set_scratch(dt_dns_message *message, void *scratch, size_t size);

/*
 * Appends a question with a compressed name. A name longer than 255
 * characters, or with an empty or over-long label: AUD_ERR_INVALIDPARAMETER;
 * no room in the 1024-byte buffer: AUD_ERR_NOBUFS.
 */
aud_error_t message_qd(dt_dns_message *message, const char *name, uint16_t type, uint16_t rclass);

/* Writes the header into the packet and returns the packet. */
const uint8_t *message_packet(dt_dns_message *message);

/* Bytes written (12 when nothing was appended). */
size_t message_packet_len(const dt_dns_message *message);

/* Decodes the header of a received packet; the position after it, or null. */
const uint8_t *message_parse_head(dt_dns_message *message, const uint8_t *packet, size_t len);

/*
 * Parses the next item (question, answer, then unless answers_only the
 * authority and additional records) into a fresh scratch area; returns the
 * position after it, or null at the end or on malformed data.
 */
const uint8_t *message_parse_next(dt_dns_message *message, const uint8_t *position, int answers_only);

/* Sends the written packet to the address. */
aud_error_t dt_nssupport_send_message(aud_socket_t socket, const aud_sockaddr *address,
                                      dt_dns_message *message);

/*
 * Receives up to 1024 bytes into a cleared message; from (may be null)
 * receives the sender's address.
 */
aud_error_t dt_nssupport_recv_message(aud_socket_t socket, dt_dns_message *message, aud_sockaddr *from);

/* Case-insensitive comparison of two DNS names, ignoring a trailing dot on either. */
int dt_dns_name_equal(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif /* DT_DNS_MESSAGE_H */
