/*
 * ARCP messages: the request/response protocol in which a Daved device
 * reports and changes its routing. Every ARCP message is a DGCP message
 * (dgcp.h) whose version field carries the ARCP version: a request the
 * smaller of the device's version and ARCP_VERSION_REQUEST_MAX, a response
 * the device's own, which the version-gated readers below test.
 *
 * This header gives the header, opcodes and status classes, the request
 * writers (empty requests, range queries and id lists, property queries,
 * label changes, resource labels) and the readers of the device-wide
 * responses (capabilities with the media resource counts, names, property
 * lists, availability bits, port range, AES67 state, receive-flow error
 * tables) and of transmit labels. Channel and flow bodies are in
 * arcp_channels.h, media resource bodies in arcp_media.h.
 *
 * Readers take the received message (whose buffer holds the bytes its size
 * field claims) and work in place: a field that lies beyond the size reads
 * as 0, an offset that does not resolve as null. Writers take the DGCP
 * writer context and return 1 or 0, or the new entry or null.
 *
 *   dgcp_packet pkt = {0};
 *   arcp_msg_head_init_vers(&pkt.message.header, version, seq, ARCP_OP_TX_CHANNELS);
 *   arcp_query_range_init(&pkt);
 *   arcp_query_range_add_range(&pkt, 1, 0);   // everything from id 1 on
 */
#ifndef ARCP_H
#define ARCP_H

#include "dgcp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  /* Requests carry at most this version. */
  ARCP_VERSION_REQUEST_MAX = 0x280D,
  /* Version gates of the response layouts. */
  ARCP_VERSION_2_04 = 0x2400,
  ARCP_VERSION_2_60 = 0x2600,
  ARCP_VERSION_2_601 = 0x2601,
  ARCP_VERSION_2_703 = 0x2703,
  ARCP_VERSION_2_711 = 0x2711,
  ARCP_VERSION_2_802 = 0x2802,
  ARCP_VERSION_2_807 = 0x2807,
  ARCP_VERSION_2_809 = 0x2809
};

/* Opcodes used by the stack. */
enum {
  ARCP_OP_PING = 0x0000,
  ARCP_OP_CAPABILITIES = 0x1000,
  ARCP_OP_DEVICE_RENAME = 0x1001,
  ARCP_OP_NAMES_LEGACY = 0x1002,
  ARCP_OP_NAMES = 0x1003,
  ARCP_OP_PROPERTIES = 0x1100,
  ARCP_OP_SET_PROPERTIES = 0x1101,
  ARCP_OP_PROP_AVAIL = 0x1102,
  ARCP_OP_DEVICE_STATUS_SET = 0x1601,
  ARCP_OP_DEVICE_STATUS_CLEAR = 0x1602,
  ARCP_OP_DEVICE_REFRESH = 0x1F11,
  ARCP_OP_TX_CHANNELS = 0x2000,
  ARCP_OP_TX_LABELS = 0x2010,
  ARCP_OP_TX_LABEL_ADD = 0x2011,
  ARCP_OP_TX_LABEL_REPLACE = 0x2013,
  ARCP_OP_TX_CHANNEL_FLAG2_SET = 0x2020,
  ARCP_OP_TX_CHANNEL_FLAG2_CLEAR = 0x2021,
  ARCP_OP_TX_CHANNEL_FLAG4_SET = 0x2022,
  ARCP_OP_TX_CHANNEL_FLAG4_CLEAR = 0x2023,
  ARCP_OP_TX_CHANNEL_VALUES = 0x2032,
  ARCP_OP_TX_FLOWS = 0x2200,
  ARCP_OP_TX_FLOW_ADD = 0x2201,
  ARCP_OP_TX_FLOW_CHANGE = 0x2202,
  ARCP_OP_TX_AES67 = 0x2320,
  ARCP_OP_MEDIA_TX_CHANNELS = 0x2400,
  ARCP_OP_MEDIA_RESOURCE_LABEL = 0x2438,
  ARCP_OP_MEDIA_TX_FLOWS = 0x2600,
  ARCP_OP_MEDIA_TX_FLOW_CHANGE = 0x2602,
  ARCP_OP_RX_CHANNELS = 0x3000,
  ARCP_OP_RX_CHANNEL_CHANGE = 0x3001,
  ARCP_OP_RX_CHANNEL_CHANGE2 = 0x3010,
  ARCP_OP_RX_FLOWS = 0x3200,
  ARCP_OP_RX_FLOW_ADD = 0x3201,
  ARCP_OP_RX_FLOW_CHANGE = 0x3202,
  ARCP_OP_RX_REFRESH = 0x3210,
  ARCP_OP_RX_TEMPLATES = 0x3240,
  ARCP_OP_RX_TEMPLATE_CHANGE = 0x3241,
  ARCP_OP_RX_PORT_RANGE = 0x3300,
  ARCP_OP_RX_AES67 = 0x3320,
  ARCP_OP_MEDIA_RX_CHANNELS = 0x3400,
  ARCP_OP_MEDIA_RX_CHANNEL_CHANGE = 0x3401,
  ARCP_OP_MEDIA_RX_CHANNEL_CHANGE2 = 0x3410,
  ARCP_OP_MEDIA_RX_FLOWS = 0x3600,
  ARCP_OP_MEDIA_RX_FLOW_CHANGE = 0x3602,
  ARCP_OP_RX_FLOW_ERROR_FLAGS = 0x4000,
  ARCP_OP_RX_FLOW_ERROR_FIELD0 = 0x4010,
  ARCP_OP_RX_FLOW_ERROR_FIELD1 = 0x4011,
  ARCP_OP_RX_FLOW_ERROR_FIELD3 = 0x4012,
  ARCP_OP_RX_FLOW_ERROR_FIELD2 = 0x4013,
  ARCP_OP_RX_FLOW_ERROR_FIELD4 = 0x4020,
  ARCP_OP_DISPLAY_GROUPS = 0x4100
};

/* Status words of a response. Success: low 12 bits 0x001, or bit 15 set. A
   page (more entries follow) is a success whose low 12 bits are 0x112:
   devices send it with bit 15 (0x8112) or as the bare code 0x0112, and both
   are taken as a page. Not supported: bits 0xFF0 equal 0x030. */
enum {
  ARCP_STATUS_SUCCESS = 0x0001,
  ARCP_STATUS_PAGE = 0x8112,
  ARCP_STATUS_PAGE_CODE = 0x0112,
  ARCP_STATUS_SUCCESS_BIT = 0x8000,
  ARCP_STATUS_CODE_MASK = 0x0FFF
};
int arcp_status_is_success(uint16_t status);
int arcp_status_is_page(uint16_t status);
int arcp_status_is_not_supported(uint16_t status);

/* Media types. */
enum {
  ARCP_MEDIA_TYPE_DISPLAY_GROUP = 0,
  ARCP_MEDIA_TYPE_ALL = 1,
  ARCP_MEDIA_TYPE_AUDIO = 3,
  ARCP_MEDIA_TYPE_VIDEO = 4,
  ARCP_MEDIA_TYPE_ANCILLARY = 5
};

/* Capability flags (arcp_node_query_flags). */
enum {
  ARCP_CAPABILITY_NAMES_1003 = 0x0100,
  ARCP_CAPABILITY_TX_CHANNEL_VALUES = 0x0200,
  ARCP_CAPABILITY_MEDIA_RESOURCES = 0x1000
};

void arcp_msg_head_init_vers(dgcp_header *message, uint16_t version, uint16_t seqnum, uint16_t opcode);

/* Range query and id list: an array message of 4-byte entries {first, last};
   {n, 0} everything from n on, {0, n} the single id n, {a, b} a to b. */
int arcp_query_range_init(dgcp_packet *context);
int arcp_query_range_add_range(dgcp_packet *context, uint16_t first, uint16_t last);
int arcp_query_range_add_id(dgcp_packet *context, uint16_t id);
unsigned arcp_query_range_count(const dgcp_header *message);
int arcp_query_range_at_index(const dgcp_header *message, unsigned index, uint16_t *first, uint16_t *last);

/* Property keys and the bit each owns in the availability masks. */
enum {
  ARCP_PROP_0201 = 0x0201,
  ARCP_PROP_8204 = 0x8204,
  ARCP_PROP_8205 = 0x8205,
  ARCP_PROP_0210 = 0x0210,
  ARCP_PROP_0211 = 0x0211,
  ARCP_PROP_8218 = 0x8218,
  ARCP_PROP_8219 = 0x8219,
  ARCP_PROP_8301 = 0x8301,
  ARCP_PROP_8302 = 0x8302,
  ARCP_PROP_8304 = 0x8304,
  ARCP_PROP_8306 = 0x8306,
  ARCP_PROP_0310 = 0x0310,
  ARCP_PROP_0311 = 0x0311,
  ARCP_PROP_0303 = 0x0303,
  ARCP_PROP_8021 = 0x8021,
  ARCP_PROP_00F0 = 0x00F0,
  ARCP_PROP_8060 = 0x8060,
  ARCP_PROP_0022 = 0x0022,
  ARCP_PROP_0063 = 0x0063,
  ARCP_PROP_0064 = 0x0064,
  ARCP_PROP_TEXT_SIZE = 16
};
/* The bit number of a key in the availability masks, -1 for other keys. */
int arcp_prop_avail_bit(uint16_t key);
/* 1 for the keys whose value is the offset of a 32-bit value. */
int arcp_prop_is_u32_offset(uint16_t key);
/* The 32-bit value an offset-carrying entry points at (4-byte aligned);
   1 when it resolves, else 0 and *value 0. */
int arcp_prop_value_u32(const dgcp_header *message, const uint8_t *entry, uint32_t *value);
/* The text of a text entry (0x8021), at most 15 characters, always
   NUL-terminated; 1 when it resolves, else 0 and an empty text. */
int arcp_prop_value_text(const dgcp_header *message, const uint8_t *entry, char text[ARCP_PROP_TEXT_SIZE]);

/* Label change (0x2011, 0x2013): an array message in buffer form of 6-byte
   entries {label id, channel id, label text offset}. arcp_tx_aliases_init
   reserves the entries; each alloc takes the next one and puts the text
   after the entries (only when the channel id is not 0). */
int arcp_tx_aliases_init(dgcp_packet *context, unsigned capacity);
uint8_t *arcp_tx_aliases_alloc_with_label(dgcp_packet *context, uint16_t label_id, uint16_t channel_id,
                                          const char *label);

/* Resource label (0x2438): a static array message of capacity 1 and 6-byte
   entries {media id, media type, label text offset}. */
int arcp_resource_label_init(dgcp_packet *context);
uint8_t *arcp_resource_label_alloc_entry(dgcp_packet *context, uint16_t media_id, uint16_t media_type,
                                         const char *label);

/* Capabilities response (0x1000). Fields of a version the response does not
   have, or beyond its size, read as 0. */
uint16_t arcp_node_query_flags(const dgcp_header *message);
uint16_t arcp_node_query_tx_channels(const dgcp_header *message);
uint16_t arcp_node_query_rx_channels(const dgcp_header *message);
uint16_t arcp_node_query_tx_slots(const dgcp_header *message);
uint16_t arcp_node_query_rx_slots(const dgcp_header *message);
uint16_t arcp_node_query_tx_max_bund(const dgcp_header *message);
uint16_t arcp_node_query_rx_max_bund(const dgcp_header *message);
uint16_t arcp_node_query_tx_max_aliases(const dgcp_header *message);
uint16_t arcp_node_query_intfs(const dgcp_header *message);
uint32_t arcp_node_query_status(const dgcp_header *message);
uint16_t arcp_node_query_per_rxflow_error_flags(const dgcp_header *message);
uint16_t arcp_node_query_per_rxflow_error_fields(const dgcp_header *message);
/* The first segment of the media resource counts chain, or null. */
const uint8_t *arcp_node_query_media_resources(const dgcp_header *message);
uint16_t arcp_node_query_max_display_group_id(const dgcp_header *message);

/* One segment of the media resource counts. Fields beyond the segment's
   length read as 0. */
typedef struct arcp_resource_counts {
  uint16_t media_type;
  uint16_t intfs;
  uint16_t tx_channels;
  uint16_t rx_channels;
  uint16_t tx_flows;
  uint16_t rx_flows;
  uint16_t tx_slots;
  uint16_t rx_slots;
  uint16_t rx_format_lists; /* only in segments of at least 20 words */
  uint16_t unused[8];       /* the words at 6, 10, 14, 18, 22, 24, 28, 34 */
} arcp_resource_counts;
/* Returns the segment's type (0 for null) and, through next, the next
   segment of the chain (null at its end). */
uint16_t arcp_resource_counts_read(const uint8_t *segment, const uint8_t **next,
                                   arcp_resource_counts *counts);

/* Names, 0x1002: the device name at byte 10 (null unless NUL-terminated
   inside the message). */
const char *arcp_names_legacy_name(const dgcp_header *message);
/* Names, 0x1003: the start of the records (the value at 10 from version
   0x2809 when not 0, else 20), the name record (null when the start is below
   14 or it does not resolve: corrupt or missing) and the version record
   (null below 16 or unresolved); records 2-byte aligned, at least 16 bytes. */
size_t arcp_names_records_start(const dgcp_header *message);
const uint8_t *arcp_names_name_record(const dgcp_header *message);
const uint8_t *arcp_names_version_record(const dgcp_header *message);
/* The texts of a name record (null when absent). */
const char *arcp_names_device_name(const dgcp_header *message, const uint8_t *record);
const char *arcp_names_default_name(const dgcp_header *message, const uint8_t *record);
const char *arcp_names_advertised_name(const dgcp_header *message, const uint8_t *record);
/* The version record's router version (major << 24 | minor << 16 | patch << 8)
   and ARCP version. */
uint32_t arcp_names_router_version(const uint8_t *record);
uint16_t arcp_names_arcp_version(const uint8_t *record);

/* Receive port range (0x3300): the values at 14 and 16; 1 when present. */
int arcp_rx_port_range(const dgcp_header *message, uint16_t *first, uint16_t *second);
/* The AES67 unicast ports of a port range response: when bytes 18 to 21 lie
   inside the message, the value at 18 and, when that is not 0, the one at
   20; 1 when present, else 0 and both 0. */
int arcp_rx_port_range_unicast_ports(const dgcp_header *message, uint16_t *first, uint16_t *second);

/* AES67 state (0x2320, 0x3320): 1 when the block at 16 reaches byte 24 and
   bit 0 of the word at 20 is set. */
int arcp_aes67_state_present(const dgcp_header *message);
int arcp_aes67_state_enabled(const dgcp_header *message);
int arcp_rx_aes67_unicast_ports(const dgcp_header *message, uint16_t *first, uint16_t *second);

/* Receive-flow error table (0x4000: 16-bit entries; 0x4010 to 0x4013 and
   0x4020: 32-bit). */
typedef struct arcp_rxflow_error_table {
  uint16_t flows;
  uint16_t intfs;
  uint32_t report[2];
  size_t entry_size;
  const uint8_t *entries; /* flows x interfaces entries, inside the message */
} arcp_rxflow_error_table;
/* AUD_ERR_INVALIDDATA when the table does not resolve, its format is not 1,
   its counts differ from the device's or its entries pass the end. */
aud_error_t arcp_rxflow_error_table_read(const dgcp_header *message, uint16_t flows, uint16_t intfs,
                                         arcp_rxflow_error_table *table);
uint32_t arcp_rxflow_error_table_entry(const arcp_rxflow_error_table *table, unsigned flow, unsigned intf);

/* Transmit labels (0x2010 response): 6-byte entries. */
const uint8_t *arcp_tx_aliases_at_index(const dgcp_header *message, unsigned index);
unsigned arcp_tx_aliases_count(const dgcp_header *message);
uint16_t arcp_tx_alias_id(const uint8_t *entry);
uint16_t arcp_tx_alias_channel_id(const uint8_t *entry);
const char *arcp_tx_alias_label(const dgcp_header *message, const uint8_t *entry);

/* 1 for a text of 1 to 31 characters without '.', '=' or '@'. */
int arcp_is_valid_label(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ARCP_H */
