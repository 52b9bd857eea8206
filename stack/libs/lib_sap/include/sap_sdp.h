/*
 * SAP announcements (RFC 2974) and the SDP stream descriptions (RFC 4566)
 * they carry, as AES67 senders write them.
 *
 * parse_sap_header checks a received packet's SAP header and points at its
 * SDP text; sdp_parsed_buffer__new keeps a private copy of an SDP text and
 * reads it into a description record:
 *
 *   sap_header head; const char *sdp; size_t sdp_len;
 *   if (parse_sap_header(packet, len, &head, &sdp, &sdp_len) == AUD_SUCCESS) {
 *     sdp_parsed_buffer *buf;
 *     if (sdp_parsed_buffer__new(sdp, sdp_len, &buf) == AUD_SUCCESS) {
 *       const sdp_descriptor *d = sdp_parsed_buffer__get(buf); ...
 *       sdp_parsed_buffer__delete(buf);
 *     }
 *   }
 *
 * Addresses in the records are IPv4 addresses in host byte order
 * (10.0.0.1 is 0x0A000001).
 */
#ifndef SAP_SDP_H
#define SAP_SDP_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The SAP port and the group that AES67 senders announce to. */
#define SAP_PORT 9875
#define SAP_GROUP_AES67 "239.255.255.255"

typedef struct sap_header {
  int deletion;         /* T bit */
  uint16_t msg_id_hash; /* never 0 */
  uint32_t origin;      /* originating source, never 0 */
} sap_header;

/*
 * 0, or AUD_ERR_INVALIDDATA after printing "parse_sap_header : sanity check
 * error" on the standard output. The SDP text points into the packet.
 */
aud_error_t parse_sap_header(const uint8_t *packet, size_t length, sap_header *header, const char **sdp,
                             size_t *sdp_length);

/* Description record flags. */
enum {
  SDP_FLAG_ORIGIN = 0x1,
  SDP_FLAG_CONNECTION = 0x2,
  SDP_FLAG_TIMING = 0x4,
  SDP_FLAG_MEDIA = 0x8,
  SDP_FLAG_RTPMAP = 0x10000,
  SDP_FLAG_PTIME = 0x20000,
  SDP_FLAG_PTP_REFCLK = 0x40000,
  SDP_FLAG_MEDIACLK = 0x80000,
  SDP_FLAG_DUP_GROUP = 0x100000,
  SDP_FLAG_MID_MATCHED = 0x200000
};

enum {
  SDP_DIRECTION_NONE = 0,
  SDP_DIRECTION_RECVONLY = 1,
  SDP_DIRECTION_SENDRECV = 2,
  SDP_DIRECTION_SENDONLY = 3
};

#define SDP_ADDRESS_TYPE_IP4 2
#define SDP_SHORT_TEXT_SIZE 16
#define SDP_SESSION_NAME_SIZE 64
#define SDP_INFO_SIZE 128
#define SDP_MAX_MEDIA 2

typedef struct sdp_media {
  uint32_t connection_address;
  uint8_t address_count; /* 1 unless given */
  uint8_t ttl;
  uint32_t flags; /* SDP_FLAG_CONNECTION, _RTPMAP, _PTIME, _PTP_REFCLK, _MEDIACLK, _MID_MATCHED */
  uint32_t sample_rate;
  uint32_t packet_time; /* "a=ptime" x 1000 */
  uint16_t bits_per_sample;
  uint16_t channels;
  uint16_t port;
  uint16_t port_count; /* 1 unless given */
  uint32_t direction;  /* SDP_DIRECTION_* */
  uint8_t payload_type;
  uint8_t ptp_grandmaster[6];
  char ptp_domain[SDP_SHORT_TEXT_SIZE];
  uint32_t media_clock_offset;
  char title[SDP_INFO_SIZE];
} sdp_media;

typedef struct sdp_descriptor {
  uint32_t flags; /* SDP_FLAG_ORIGIN, _CONNECTION, _TIMING, _MEDIA, _PTP_REFCLK, _MEDIACLK, _DUP_GROUP */
  uint64_t session_id;
  uint64_t session_version;
  uint32_t address_type; /* SDP_ADDRESS_TYPE_IP4 */
  uint32_t origin_address;
  char username[SDP_SHORT_TEXT_SIZE];
  char session_name[SDP_SESSION_NAME_SIZE];
  char session_info[SDP_INFO_SIZE];
  uint32_t daved_keyword; /* 1 when "a=keywds" names Daved */
  uint8_t num_dup_ids;
  uint8_t num_media;
  sdp_media media[SDP_MAX_MEDIA];
  char dup_ids[SDP_MAX_MEDIA][SDP_SHORT_TEXT_SIZE];
} sdp_descriptor;

/* Reads the text into the record (zeroed first); 0 or the error that ended the reading. */
aud_error_t sdp_descriptor_read(sdp_descriptor *record, char *text, size_t length);

typedef struct sdp_parsed_buffer sdp_parsed_buffer;

/*
 * Copies the text and reads it. AUD_ERR_INVALIDPARAMETER for a null text or
 * out or a length of 0, AUD_ERR_NOMEMORY, or the reader's error (nothing is
 * kept then).
 */
aud_error_t sdp_parsed_buffer__new(const char *text, size_t length, sdp_parsed_buffer **out);
void sdp_parsed_buffer__delete(sdp_parsed_buffer *buffer);
const sdp_descriptor *sdp_parsed_buffer__get(const sdp_parsed_buffer *buffer);
/* The text as received, its length in *length. */
const char *sdp_parsed_buffer__text(const sdp_parsed_buffer *buffer, size_t *length);
/* 0 when both texts have the same length and bytes. */
int sdp_parsed_buffer__compare(const sdp_parsed_buffer *a, const sdp_parsed_buffer *b);

#ifdef __cplusplus
}
#endif

#endif /* SAP_SDP_H */
