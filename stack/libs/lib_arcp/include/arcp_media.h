/*
 * ARCP media resource bodies: how a device with capability flag 0x1000
 * describes its channels and flows per media type (3 audio, 4 video, 5
 * ancillary) in the responses to 0x2400, 0x3400, 0x2600 and 0x3600, and its
 * display groups (0x4100); plus the media range query that asks for them.
 *
 * A response holds an offset array in place at byte 16 (count at 17, offsets
 * from 18), each offset the first segment of an extensible-data chain (an
 * element). Element and segment fields are read only when the segment's own
 * length (byte 0, in 16-bit words) reaches them, and otherwise read as 0 or
 * absent. Texts are resolved with dgcp_offset_resolve_str_len.
 *
 *   for (unsigned i = 0; i < arcp_resource_count(m); i++) {
 *     const uint8_t *el = arcp_resource_at_index(m, i);
 *     if (!el) return AUD_ERR_INVALIDDATA;
 *     ... arcp_media_channel_media_id(el), arcp_media_channel_label(m, el) ...
 *   }
 */
#ifndef ARCP_MEDIA_H
#define ARCP_MEDIA_H

#include "arcp_channels.h"
#include "daved_media_formats.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Media range query: bytes 10 to 27 zero at first, count at 17, entry i
   {media type, first id, last id (0: to the end)} at 18 + 6i; each entry
   grows the message by 6, so n entries make 28 + 6n bytes. */
int arcp_media_query_range_init(dgcp_packet *context);
int arcp_media_query_range_add_range(dgcp_packet *context, uint16_t media_type, uint16_t first,
                                     uint16_t last);
unsigned arcp_media_query_range_count(const dgcp_header *message);
int arcp_media_query_range_at_index(const dgcp_header *message, unsigned index, uint16_t *media_type,
                                    uint16_t *first, uint16_t *last);

/* The media resource list. The count is clamped to the offsets that fit. */
unsigned arcp_resource_count(const dgcp_header *message);
/* Element index, 4-byte aligned, at least 24 bytes (display groups, opcode
   0x4100: 8); null when it does not resolve. */
const uint8_t *arcp_resource_at_index(const dgcp_header *message, unsigned index);

/* Encryption state of an element byte: 1 or 2, anything else 0. */
uint8_t arcp_media_encryption_state(uint8_t value);

/* Media channel element (0x2400 transmit, 0x3400 receive). */
enum { ARCP_MEDIA_CHANNEL_FLAG_HAS_VALUE = 0x0100, ARCP_MEDIA_NO_VALUE = 0x7FFF };
uint16_t arcp_media_channel_position(const uint8_t *element);
uint16_t arcp_media_channel_media_type(const uint8_t *element);
uint16_t arcp_media_channel_media_id(const uint8_t *element);
uint32_t arcp_media_channel_flags(const uint8_t *element);
/* The label at 20 and the canonical name at 30 (from 16 words). */
const char *arcp_media_channel_label(const dgcp_header *message, const uint8_t *element);
const char *arcp_media_channel_name(const dgcp_header *message, const uint8_t *element);
/* The format's offset as stored, for the reader of the element's media type
   (arcp_media_audio_format, arcp_get_video_format, arcp_get_ancil_format). */
dgcp_offset_t arcp_media_channel_format_offset(const uint8_t *element);
uint16_t arcp_media_channel_status1(const uint8_t *element); /* from 15 words */
uint16_t arcp_media_channel_status2(const uint8_t *element); /* from 17 words */
uint8_t arcp_media_channel_encryption(const uint8_t *element);
uint16_t arcp_media_channel_display_group(const uint8_t *element);
/* The offset array of further video formats (receive, from 20 words). */
const uint8_t *arcp_media_channel_video_formats(const dgcp_header *message, const uint8_t *element);

/* The subscription segment that follows a receive channel element. */
typedef struct arcp_media_subscription {
  const char *channel; /* both null unless both offsets are set and resolve */
  const char *device;
  uint8_t status;
  uint8_t flow_mask;
  uint8_t flow_bits;
} arcp_media_subscription;
/* 1 when the element has a subscription segment. */
int arcp_media_rx_channel_subscription(const dgcp_header *message, const uint8_t *element,
                                       arcp_media_subscription *out);
/* The value of an audio receive channel (third segment), or
   ARCP_MEDIA_NO_VALUE. */
uint16_t arcp_media_rx_channel_value(const uint8_t *element);

/* An audio channel format at a media format offset (4-byte aligned, at least
   8 bytes). */
const uint8_t *arcp_media_audio_format(const dgcp_header *message, dgcp_offset_t offset);

/* Media flow element (0x2600 transmit, 0x3600 receive). */
uint16_t arcp_media_flow_id(const uint8_t *element);
uint16_t arcp_media_flow_media_type(const uint8_t *element);
uint16_t arcp_media_flow_media_id(const uint8_t *element);
uint32_t arcp_media_flow_flags(const uint8_t *element);
const char *arcp_media_flow_name(const dgcp_header *message, const uint8_t *element);
dgcp_offset_t arcp_media_flow_format_offset(const uint8_t *element);
uint32_t arcp_media_flow_status(const uint8_t *element);
uint8_t arcp_media_flow_encryption(const uint8_t *element);
dgcp_offset_t arcp_media_flow_raw_status_offset(const uint8_t *element); /* from 22 words */

/* Transmit flow segments. */
enum { ARCP_TX_MEDIA_FLOW_MAX_SEGMENTS = 12, ARCP_SEGMENT_TYPE_EXTRA = 0x0101, ARCP_GROUP_NAME_SIZE = 49 };
typedef struct arcp_tx_media_flow_segments {
  unsigned count; /* segments taken, the element included */
  const uint8_t *segments[ARCP_TX_MEDIA_FLOW_MAX_SEGMENTS];
  const uint8_t *element;
  const uint8_t *transport;
  const uint8_t *interfaces;
  const uint8_t *slots;
  const uint8_t *audio; /* audio flows only */
  const uint8_t *extra; /* the last later 4-byte aligned segment of type 0x0101 */
} arcp_tx_media_flow_segments;
aud_error_t arcp_util_get_tx_media_flow_segments(const uint8_t *element, arcp_tx_media_flow_segments *out);
const char *arcp_util_tx_media_flow__status_name1(const dgcp_header *message, const uint8_t *transport);
const char *arcp_util_tx_media_flow__status_name2(const dgcp_header *message, const uint8_t *transport);
/* A transport segment shorter than 5 words is a Daved flow (0). */
uint16_t arcp_util_tx_media_flow__transport_type(const uint8_t *transport);
int arcp_util_tx_media_flow__aes67(const dgcp_header *message, const uint8_t *transport,
                                   arcp_aes67_flow_info *info);
int arcp_util_tx_media_flow__group_name(const dgcp_header *message, const uint8_t *transport,
                                        char name[ARCP_GROUP_NAME_SIZE]);
unsigned arcp_util_tx_media_flow__slot_count(const uint8_t *slots);
uint16_t arcp_util_tx_media_flow__slot(const uint8_t *slots, unsigned index);
uint16_t arcp_util_tx_media_flow__fpp(const uint8_t *audio);

/* Interface segment (transmit and receive flows): byte 2 the number of
   interfaces, byte 3 one bit per interface, from 4 the offsets of their
   addresses. */
uint8_t arcp_addr_data_count(const uint8_t *interfaces);
uint8_t arcp_addr_data_bits(const uint8_t *interfaces);
/* Reads at most 2 addresses (null where one does not resolve); returns how
   many entries it read. */
unsigned arcp_addr_data_get_addr(const dgcp_header *message, const uint8_t *interfaces,
                                 const uint8_t *out[2]);

/* Receive flow segments: the element, the transport and the interface
   segment. */
typedef struct arcp_rx_media_flow_segments {
  uint16_t media_type;
  unsigned count;
  const uint8_t *element;
  const uint8_t *transport;
  const uint8_t *interfaces;
} arcp_rx_media_flow_segments;
aud_error_t arcp_util_get_rx_media_flow_segments(const uint8_t *element, arcp_rx_media_flow_segments *out);
aud_error_t arcp_rx_flow_audio_get_data(const uint8_t *element, arcp_rx_media_flow_segments *out);
aud_error_t arcp_rx_media_flow_get_data(const uint8_t *element, arcp_rx_media_flow_segments *out);
/* A transport segment shorter than 6 words is a Daved flow (0). */
uint16_t arcp_util_rx_media_flow__transport_type(const uint8_t *transport);
int arcp_util_rx_media_flow__aes67(const dgcp_header *message, const uint8_t *transport,
                                   arcp_aes67_flow_info *info);
uint16_t arcp_util_rx_media_flow__slot_count(const uint8_t *transport);
/* The first 2.80 channel map (arcp_channels.h) of the flow. */
const uint8_t *arcp_util_rx_media_flow__channel_map(const dgcp_header *message, const uint8_t *transport);
int arcp_util_rx_media_flow__group_name(const dgcp_header *message, const uint8_t *transport,
                                        char name[ARCP_GROUP_NAME_SIZE]);

/* Group-name record: a segment (2-byte aligned, at least 4 bytes) whose word
   at 2 is the offset of the name, copied with at most 48 characters. 1 when
   a name was read, else 0 and an empty name. */
int arcp_flow_group_name_read(const dgcp_header *message, dgcp_offset_t offset,
                              char name[ARCP_GROUP_NAME_SIZE]);

/* Raw data status: a segment (2-byte aligned, at least 6 bytes): byte 2 a
   count, +4 the offset of an array of that many 16-bit values. */
const uint8_t *arcp_raw_data_status_get(const dgcp_header *message, dgcp_offset_t offset);
/* Copies at most min(count, capacity) values (clamped to the values inside
   the message), widened to 32 bits; returns how many. */
unsigned arcp_raw_data_status__summary(const dgcp_header *message, const uint8_t *status, uint32_t *values,
                                       unsigned capacity);

/* Media formats. */
size_t arcp_get_media_format(const dgcp_header *message, dgcp_offset_t offset, const uint8_t **segments,
                             size_t maximum);
aud_error_t arcp_get_video_format(const dgcp_header *message, dgcp_offset_t offset,
                                  daved_video_format *format);
aud_error_t arcp_extract_video_format(const uint8_t *const *segments, size_t count,
                                      daved_video_format *format);
aud_error_t arcp_get_ancil_format(const dgcp_header *message, dgcp_offset_t offset,
                                  daved_ancillary_format *format);

/* Display group element (0x4100). */
uint16_t arcp_display_group_id(const uint8_t *element);
/* The group's name (null when absent); AUD_ERR_INVALIDDATA when present but
   not a valid channel or label name, or not terminated in the message. */
aud_error_t arcp_display_group_name(const dgcp_header *message, const uint8_t *element, const char **name);

#ifdef __cplusplus
}
#endif

#endif /* ARCP_MEDIA_H */
