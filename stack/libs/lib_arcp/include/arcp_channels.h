/*
 * ARCP channel and flow bodies of devices without media resources, and the
 * records media devices share with them: channel formats, ARCP socket
 * addresses, AES67 flow information, transmit and receive channel lists,
 * transmit channel values, transmit bundles (read and written), receive
 * bundles of versions 2.04 and 2.80 with their channel maps, and receive flow
 * templates with their channel blocks.
 *
 * Every reader takes the received message first and works in place; data an
 * array entry points at is resolved above the entries. A count read from the
 * message is clamped to the items that fit in it; a field beyond the message
 * reads as 0, an offset that does not resolve as null. Chains that follow
 * offsets (templates, channel blocks, 2.80 channel maps) accept a next
 * offset only when it lies beyond the current record, so a chain pointing
 * back ends with AUD_ERR_INVALIDDATA instead of looping.
 */
#ifndef ARCP_CHANNELS_H
#define ARCP_CHANNELS_H

#include "arcp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel format (4-byte aligned, at least 8 bytes). */
uint32_t arcp_channel_format_rate(const dgcp_header *message, const uint8_t *format);
unsigned arcp_channel_format_encoding_count(const dgcp_header *message, const uint8_t *format);
uint16_t arcp_channel_format_encoding_at_index(const dgcp_header *message, const uint8_t *format,
                                               unsigned index);
uint16_t arcp_channel_format_encoding(const dgcp_header *message, const uint8_t *format);
uint16_t arcp_channel_format_native_encoding(const dgcp_header *message, const uint8_t *format);
uint16_t arcp_channel_format_pcm_native(const dgcp_header *message, const uint8_t *format);
uint16_t arcp_channel_format_pcm_map(const dgcp_header *message, const uint8_t *format);

/* ARCP socket address: byte 1 the family, 2-3 the port (network order), the
   address from byte 4. */
enum { ARCP_SOCKADDR_FAMILY_INET = 2, ARCP_SOCKADDR_FAMILY_INET6 = 6 };
/* Resolves an address 4-byte aligned; null unless its address bytes (4 for
   IPv4, 16 for IPv6) lie inside the message too. */
const uint8_t *arcp_sockaddr_resolve(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound);
uint8_t arcp_sockaddr_family(const uint8_t *address);
uint16_t arcp_sockaddr_port_raw(const uint8_t *address);      /* network order; 0 for other families */
uint32_t arcp_sockaddr_inaddr_raw(const uint8_t *address);    /* as stored; all ones for other families */
const uint8_t *arcp_sockaddr_in6addr(const uint8_t *address); /* the 16 bytes, or null */
int arcp_sockaddr_is_zero_addr(const uint8_t *address);
/* Writes an IPv4 address record (8 bytes, 4-byte aligned); address and port
   in network order. Returns its offset or 0. */
dgcp_offset_t arcp_sockaddr_alloc_inet(dgcp_packet *context, uint32_t inaddr_raw, uint16_t port_raw);

/* AES67 flow information: an extensible-data segment (4-byte aligned, at
   least 2 words); word 1 says which fields are present. */
enum {
  ARCP_AES67_RTP_ADDRESS = 0x01,
  ARCP_AES67_SDP_SESSION_ID = 0x02,
  ARCP_AES67_VALUE64 = 0x04,
  ARCP_AES67_MEDIA_CLOCK_OFFSET = 0x08,
  ARCP_AES67_VALUE8 = 0x10
};
typedef struct arcp_aes67_flow_info {
  uint16_t fields; /* the bits of the fields read */
  uint32_t rtp_address_raw;
  uint64_t sdp_session_id;
  uint64_t value64;
  uint32_t media_clock_offset;
  uint8_t value8;
} arcp_aes67_flow_info;
/* 1 when the segment resolves (info zeroed and filled), 0 otherwise. */
int arcp_aes67_flow_info_read(const dgcp_header *message, dgcp_offset_t offset, arcp_aes67_flow_info *info);

/* Transmit channel list (0x2000): 8-byte entries. */
unsigned arcp_204_tx_channels_count(const dgcp_header *message);
const uint8_t *arcp_204_tx_channels_at_index(const dgcp_header *message, unsigned index);
uint16_t arcp_204_tx_channel_id(const uint8_t *entry);
uint16_t arcp_204_tx_channel_flags(const uint8_t *entry);
const uint8_t *arcp_204_tx_channel_format(const dgcp_header *message, const uint8_t *entry);
/* The channel's canonical name. */
const char *arcp_204_tx_channel_label(const dgcp_header *message, const uint8_t *entry);

/* Transmit channel values (0x2032): 6-byte entries {first, last, value}. */
unsigned arcp_tx_channel_values_count(const dgcp_header *message);
int arcp_tx_channel_values_at_index(const dgcp_header *message, unsigned index, uint16_t *first,
                                    uint16_t *last, uint16_t *value);

/* Receive channel list (0x3000): 20-byte entries. */
enum { ARCP_RX_CHANNEL_FLAG_HAS_VALUE = 0x0100, ARCP_RX_CHANNEL_NO_VALUE = 0x7FFF };
unsigned arcp_204_rx_channels_count(const dgcp_header *message);
const uint8_t *arcp_204_rx_channels_at_index(const dgcp_header *message, unsigned index);
uint16_t arcp_204_rx_channel_id(const uint8_t *entry);
uint16_t arcp_204_rx_channel_flags(const uint8_t *entry);
const uint8_t *arcp_204_rx_channel_format(const dgcp_header *message, const uint8_t *entry);
const char *arcp_204_rx_channel_sub_channel(const dgcp_header *message, const uint8_t *entry);
const char *arcp_204_rx_channel_sub_device(const dgcp_header *message, const uint8_t *entry);
const char *arcp_204_rx_channel_name(const dgcp_header *message, const uint8_t *entry);
uint8_t arcp_204_rx_channel_flow_mask(const uint8_t *entry);
uint8_t arcp_204_rx_channel_flow_bits(const uint8_t *entry);
uint8_t arcp_204_rx_channel_sub_status(const uint8_t *entry);
/* The value of the record at 18, or ARCP_RX_CHANNEL_NO_VALUE. */
uint16_t arcp_204_rx_channel_value(const dgcp_header *message, const uint8_t *entry);

/* Audio format as written into bundles: rate big-endian at 0, encoding at 6. */
typedef struct arcp_audio_format {
  uint8_t bytes[8];
} arcp_audio_format;
void arcp_audio_format_set(arcp_audio_format *format, uint32_t rate, uint16_t encoding);

/* Transmit bundle 2.04 (0x2200 response entries, 0x2201 request entries). */
unsigned arcp_204_tx_bundles_count(const dgcp_header *message);
const uint8_t *arcp_204_tx_bundles_at_index(const dgcp_header *message, unsigned index);
uint16_t arcp_204_tx_bundle_flow_id(const uint8_t *bundle);
uint16_t arcp_204_tx_bundle_flags(const uint8_t *bundle);
uint32_t arcp_204_tx_bundle_rate(const uint8_t *bundle);
uint16_t arcp_204_tx_bundle_encoding(const uint8_t *bundle);
unsigned arcp_204_tx_bundle_addr_count(const dgcp_header *message, const uint8_t *bundle);
unsigned arcp_204_tx_bundle_slot_count(const dgcp_header *message, const uint8_t *bundle);
const uint8_t *arcp_204_tx_bundle_addr(const dgcp_header *message, const uint8_t *bundle, unsigned index);
uint16_t arcp_204_tx_bundle_slot(const dgcp_header *message, const uint8_t *bundle, unsigned index);
/* From ARCP version 0x2601: the status record (4-byte aligned, >= 2 bytes). */
const uint8_t *arcp_tx_bundle_status(const dgcp_header *message, const uint8_t *bundle);
/* Appends a zeroed bundle of (addresses + slots) x 2 + 18 bytes, 4-byte
   aligned, as the next entry of an array message in buffer form (entry size
   2); writes the flow id, the format when given and both counts when either
   is not 0. Null when the bundle or the entry does not fit. */
uint8_t *arcp_204_tx_bundles_alloc(dgcp_packet *context, uint16_t flow_id, const arcp_audio_format *format,
                                   uint16_t addresses, uint16_t slots);

/* The bytes of its message that a bundle's reading covers: its fixed part,
   its lists as far as they fit and, for receive bundles, their channel
   maps (a 2.80 chain counted only up to limit, so the count costs no more
   than limit). Bundles of one page that do not overlap cover no more than
   the message in all; a reader that charges each bundle's extent to the
   message's size bounds its work on a page to that size. */
size_t arcp_204_tx_bundle_extent(const dgcp_header *message, const uint8_t *bundle);

/* Transmit bundle status; fields read when its length (byte 0, words)
   reaches them. */
enum { ARCP_TRANSPORT_DAVED = 0, ARCP_TRANSPORT_AES67 = 3, ARCP_TRANSPORT_VIDEO = 4 };
const char *arcp_tx_bundle_status_name1(const dgcp_header *message, const uint8_t *status);
const char *arcp_tx_bundle_status_name2(const dgcp_header *message, const uint8_t *status);
uint16_t arcp_tx_bundle_status_fpp(const dgcp_header *message, const uint8_t *status);
const char *arcp_tx_bundle_status_flow_name(const dgcp_header *message, const uint8_t *status);
uint32_t arcp_tx_bundle_status_value(const dgcp_header *message, const uint8_t *status);
uint16_t arcp_tx_bundle_status_media_type(const dgcp_header *message, const uint8_t *status);
int arcp_tx_bundle_status_aes67(const dgcp_header *message, const uint8_t *status,
                                arcp_aes67_flow_info *info);

/* Receive bundles (0x3200): 2-byte offset entries, bundles 4-byte aligned
   of at least 20 bytes. */
enum { ARCP_RX_BUNDLE_204 = 1, ARCP_RX_BUNDLE_280 = 2 };
typedef struct arcp_rx_bundle_view {
  const uint8_t *bundle;
  int form;
} arcp_rx_bundle_view;
unsigned arcp_rx_bundles_count(const dgcp_header *message);
int arcp_rx_bundles_get_at_index(const dgcp_header *message, unsigned index, arcp_rx_bundle_view *view);
/* The receive bundle's extent (see arcp_204_tx_bundle_extent). */
size_t arcp_rx_bundle_extent(const dgcp_header *message, const arcp_rx_bundle_view *view, size_t limit);
uint16_t arcp_rx_bundle_flow_id(const uint8_t *bundle);
uint16_t arcp_rx_bundle_flags(const uint8_t *bundle);
uint32_t arcp_rx_bundle_rate(const uint8_t *bundle);
uint16_t arcp_rx_bundle_encoding(const uint8_t *bundle);

/* Version 2.04 receive bundle. */
unsigned arcp_204_rx_bundle_addr_count(const dgcp_header *message, const uint8_t *bundle);
unsigned arcp_204_rx_bundle_slot_count(const dgcp_header *message, const uint8_t *bundle);
uint16_t arcp_204_rx_bundle_chan_map_size(const uint8_t *bundle);
const uint8_t *arcp_204_rx_bundle_addr(const dgcp_header *message, const uint8_t *bundle, unsigned index);
/* The channel map of slot index, its whole size inside the message. */
const uint8_t *arcp_204_rx_bundle_chan_map(const dgcp_header *message, const uint8_t *bundle, unsigned index);
/* Id n (from 1) is bit (n - 1) mod 16 of word (n - 1) / 16; 0 for id 0 and
   for ids beyond the map's size. */
int arcp_rx_channel_map_has_chan(const uint8_t *map, size_t map_size, uint16_t id);
/* From ARCP version 0x2600 (4-byte aligned, at least 12 bytes). */
const uint8_t *arcp_rx_bundle_status(const dgcp_header *message, const uint8_t *bundle);
uint8_t arcp_rx_bundle_status_byte(const uint8_t *status);
uint16_t arcp_rx_bundle_status_intf_bits(const uint8_t *status);
uint32_t arcp_rx_bundle_status_value(const uint8_t *status);
/* The transport media type; a length (byte 4) below 8 counts as Daved. */
uint16_t arcp_rx_bundle_status_media_type(const dgcp_header *message, const uint8_t *status);
int arcp_rx_bundle_status_aes67(const dgcp_header *message, const uint8_t *status,
                                arcp_aes67_flow_info *info);

/* Version 2.80 receive bundle. */
unsigned arcp_280_rx_bundle_addr_count(const dgcp_header *message, const uint8_t *bundle); /* at most 2 */
const uint8_t *arcp_280_rx_bundle_addr(const dgcp_header *message, const uint8_t *bundle, unsigned index);
uint16_t arcp_280_rx_bundle_media_type(const dgcp_header *message, const uint8_t *bundle);
int arcp_280_rx_bundle_aes67(const dgcp_header *message, const uint8_t *bundle, arcp_aes67_flow_info *info);
uint32_t arcp_280_rx_bundle_status_value(const dgcp_header *message, const uint8_t *bundle);
uint16_t arcp_280_rx_bundle_slot_count(const dgcp_header *message, const uint8_t *bundle);
const uint8_t *arcp_280_rx_bundle_channel_map(const dgcp_header *message, const uint8_t *bundle);
uint8_t arcp_280_rx_bundle_status_byte(const dgcp_header *message, const uint8_t *bundle);
uint16_t arcp_280_rx_bundle_intf_bits(const dgcp_header *message, const uint8_t *bundle);

/* 2.80 channel maps: a chain of maps (2-byte aligned, at least 8 bytes):
   +0 first receive channel id, +2 count k, +4 next map, from +6 k slot
   bytes. */
typedef struct arcp_280_channel_map {
  uint16_t first_id;
  uint16_t count;
  const uint8_t *slots; /* count bytes, inside the message */
  int end;              /* first id and count both 0: the chain's end */
} arcp_280_channel_map;
/* The first map of a record whose word at 2 is its offset. */
const uint8_t *arcp_280_rx_first_channel_map(const dgcp_header *message, const uint8_t *record);
/* AUD_ERR_INVALIDDATA for an odd count or slots past the end. */
aud_error_t arcp_280_rx_channel_map_read(const dgcp_header *message, const uint8_t *map,
                                         arcp_280_channel_map *out);
/* The next map through *next (null at offset 0); AUD_ERR_INVALIDDATA when the
   offset does not lie beyond this map or does not resolve. */
aud_error_t arcp_280_rx_next_channel_map(const dgcp_header *message, const uint8_t *map,
                                         const uint8_t **next);
/* Walks a chain from its first map, calling fn for every receive channel
   carried by a slot from 1 to slot_count; stops at the end marker. */
typedef void (*arcp_280_channel_fn)(void *context, uint16_t rx_channel_id, uint8_t slot);
aud_error_t arcp_280_rx_channel_maps_walk(const dgcp_header *message, const uint8_t *first_map,
                                          uint16_t slot_count, arcp_280_channel_fn fn, void *context);

/* Receive flow templates (0x3240). */
enum { ARCP_TEMPLATE_NAME_SIZE = 32, ARCP_TEMPLATE_MAX_ADDRESSES = 4 };
typedef struct arcp_rx_template_address {
  uint8_t flags;
  uint32_t inaddr_raw; /* 0 for an address that is not IPv4 */
  uint16_t port_raw;
} arcp_rx_template_address;
typedef struct arcp_rx_template {
  uint16_t id;
  uint32_t value1;
  uint32_t value2;
  char name[ARCP_TEMPLATE_NAME_SIZE];
  char name2[ARCP_TEMPLATE_NAME_SIZE];
  char name3[ARCP_TEMPLATE_NAME_SIZE];
  uint16_t value22;
  uint32_t rate;
  uint16_t encoding;
  uint32_t value32;
  uint16_t value36;
  uint16_t value38;
  uint8_t value41;
  unsigned address_count;
  arcp_rx_template_address addresses[ARCP_TEMPLATE_MAX_ADDRESSES];
} arcp_rx_template;
typedef struct arcp_rx_template_channel {
  uint16_t rx_channel_id;
  uint8_t status;
  uint16_t value;
  char sub_channel[ARCP_TEMPLATE_NAME_SIZE];
} arcp_rx_template_channel;
/* The first template (prev null) or the one after prev; null at the end.
   error (when given) is AUD_ERR_INVALIDDATA when the chain ended because an
   offset pointed back or did not resolve, else AUD_SUCCESS. */
const uint8_t *arcp_rx_template_next_flow(const dgcp_header *message, const uint8_t *prev,
                                          aud_error_t *error);
const uint8_t *arcp_rx_template_next_chans(const dgcp_header *message, const uint8_t *prev,
                                           aud_error_t *error);
/* Reads a template; at most `capacity` (and ARCP_TEMPLATE_MAX_ADDRESSES)
   addresses are kept. AUD_ERR_INVALIDDATA for an unresolved address list or
   address. */
aud_error_t arcp_rx_template_read_flow(const dgcp_header *message, const uint8_t *flow, arcp_rx_template *out,
                                       unsigned capacity);
/* Reads a channel block: *count is the capacity in and the number read out. */
aud_error_t arcp_rx_template_read_chans(const dgcp_header *message, const uint8_t *block,
                                        uint16_t *template_id, arcp_rx_template_channel *channels,
                                        uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* ARCP_CHANNELS_H */
