/*
 * DDP domain packets and the message bodies exchanged with a Domain Manager.
 *
 * A domain packet is a DDP packet (ddp_packet.h) whose header carries a
 * destination and a source routing address (device id, component id); the
 * Domain Manager itself is device 0xFFFFFFFF, component 0. This module writes
 * and reads those addresses, decides where an inbound packet is routed, and
 * writes and reads the bodies of ARCP relay messages, ConMon messages,
 * registrations, subscriptions and subscription statuses, the set-domain
 * request and the version-1 domain list.
 *
 * Writers take a message writer whose head has just been allocated; readers
 * take a message view and return pointers into the received packet, each
 * checked to lie wholly inside its message and valid as long as the packet.
 */
#ifndef DDP_DOMAIN_H
#define DDP_DOMAIN_H

#include "aud_error.h"
#include "daved_types.h"
#include "ddp_packet.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DDP_OP_CONMON_CONTROL = 0x2002,
  DDP_OP_CONMON_MONITORING = 0x2003,
  DDP_OP_ARCP = 0x2004,
  DDP_OP_DEVICE_LOOKUP_REGISTER = 0x2009,
  DDP_OP_DEVICE_LOOKUP_DEREGISTER = 0x200A,
  DDP_OP_DEVICE_LOOKUP_UPDATE = 0x200B,
  DDP_OP_SDP_LOOKUP_REGISTER = 0x200C,
  DDP_OP_SDP_LOOKUP_DEREGISTER = 0x200D,
  DDP_OP_SDP_LOOKUP_UPDATE = 0x200E,
  DDP_OP_CONMON_REGISTER = 0x2010,
  DDP_OP_CONMON_SUBSCRIBE = 0x2011,
  DDP_OP_CONMON_SET_DOMAIN = 0x2012,
  DDP_OP_CONMON_SUBSCRIPTION_STATUS = 0x2013
};

enum {
  DDP_HEADER_EXTENSION_DESTINATION = 0x40,
  DDP_HEADER_EXTENSION_SOURCE = 0x41,
  DDP_ROUTING_EXTENSION_LENGTH = 8,
  /* Room reserved in every domain packet for the two routing extensions. */
  DDP_DOMAIN_ROUTING_AREA_LENGTH = 2 * DDP_ROUTING_EXTENSION_LENGTH
};

#define DDP_DEVICE_ID_DDM 0xFFFFFFFFu
#define DDP_COMPONENT_ID_DDM 0u
#define DDP_COMPONENT_ID_INVALID 0xFFFFu

typedef struct ddp_domain_routing_address {
  uint32_t device_id;
  uint16_t component_id;
} ddp_domain_routing_address;

/* The routing extensions of a packet, either may be null. */
typedef struct ddp_domain_routing_extensions {
  const uint8_t *destination;
  const uint8_t *source;
} ddp_domain_routing_extensions;

typedef struct dpp_domain_packet_read_routing_headers {
  ddp_domain_routing_extensions extensions;
  ddp_domain_routing_address source;
  ddp_domain_routing_address destination;
  uint16_t routed_component_id;
  uint8_t direction;
} dpp_domain_packet_read_routing_headers;

/* ---- Domain packets and routing ---- */

/* A packet with room for the two routing extensions plus extra_extension_bytes. */
aud_error_t ddp_domain_packet_header_init(ddp_packet_write_info *packet, uint8_t *buf, size_t capacity,
                                          uint16_t extra_extension_bytes);

/* A response packet; with a request's extensions, addressed back to its sender. */
aud_error_t ddp_domain_packet_header_init_response(ddp_packet_write_info *packet, uint8_t *buf,
                                                   size_t capacity, uint16_t extra_extension_bytes,
                                                   const ddp_domain_routing_extensions *request);

aud_error_t ddp_packet_write_add_destination_with_source(ddp_packet_write_info *packet,
                                                         ddp_domain_routing_address destination,
                                                         ddp_domain_routing_address source);

/* Destination = the request's source, source = the request's destination (each when present). */
aud_error_t ddp_packet_write_add_reverse_address(ddp_packet_write_info *packet,
                                                 const ddp_domain_routing_extensions *request);

/* Device id (4 bytes) then component id (2 bytes), big-endian. */
ddp_domain_routing_address ddp_domain_routing_address_from_raw(const uint8_t raw[6]);

/* The first destination and source extensions; a routing extension shorter than 8 bytes is invalid. */
aud_error_t ddp_domain_packet_get_routing_extensions(const ddp_packet_read_info *packet,
                                                     ddp_domain_routing_extensions *extensions);

/* Direction, extensions and addresses; AUD_ERR_NOTFOUND without a destination. */
aud_error_t ddp_domain_packet_read_routing_headers(const ddp_packet_read_info *packet,
                                                   dpp_domain_packet_read_routing_headers *headers);

/*
 * Writes local_component_id into the source extension when its component id
 * is 0. The headers must have been read from a packet being built, in a
 * writable buffer.
 */
void duvuzi_ddp_apply_return_path_from_local(dpp_domain_packet_read_routing_headers *headers,
                                             uint16_t local_component_id);

/* Decides which local component an inbound packet is routed to (headers->routed_component_id). */
aud_error_t duvuzi_ddp_route_inbound_packet(const ddp_packet_read_info *packet, uint32_t local_device_id,
                                            uint16_t local_component_id, uint16_t default_component_id,
                                            dpp_domain_packet_read_routing_headers *headers);

/* ---- ARCP relay ---- */

aud_error_t ddp_domain_write_arcp_message(ddp_message_write_info *message, const uint8_t *arcp,
                                          uint16_t length);

/* A non-zero status gives no ARCP bytes (null, 0). */
aud_error_t ddp_domain_read_arcp_response(const ddp_message_read_info *message, uint16_t *status,
                                          uint16_t *request_id, const uint8_t **arcp, uint16_t *arcp_length);

/* ---- ConMon ---- */

aud_error_t ddp_domain_write_conmon_set_domain_payload(ddp_message_write_info *message,
                                                       const daved_domain_uuid *domain);

/* Head and body go one after the other into the heap as one ConMon message. */
aud_error_t ddp_domain_write_conmon_control_payload(ddp_message_write_info *message, uint16_t channel_type,
                                                    const uint8_t *head, uint16_t head_length,
                                                    const uint8_t *body, uint16_t body_length);

typedef struct ddp_conmon_monitoring_message {
  const char *device_name; /* null when the message names none */
  uint16_t channel_type;
  const uint8_t *conmon_message; /* null when absent */
  uint16_t conmon_message_length;
} ddp_conmon_monitoring_message;

aud_error_t ddp_domain_read_conmon_monitoring_request(const ddp_message_read_info *message,
                                                      uint16_t *request_id,
                                                      ddp_conmon_monitoring_message *record);
aud_error_t ddp_domain_read_conmon_monitoring_event(const ddp_message_read_info *message,
                                                    uint16_t *request_id,
                                                    ddp_conmon_monitoring_message *record);

/* What a ConMon registration request carries. */
typedef struct ddp_conmon_registration {
  int enable; /* register (non-zero) or deregister */
  uint16_t channel_type;
  uint16_t direction;
  uint16_t port;
  daved_domain_uuid domain;
  uint32_t multicast_group; /* IPv4, network order; sent only for channel type 7 */
} ddp_conmon_registration;

enum { DDP_CONMON_CHANNEL_TYPE_VENDOR_BROADCAST = 7 };

aud_error_t ddp_domain_write_conmon_register_payload(ddp_message_write_info *message,
                                                     const ddp_conmon_registration *registration);

/* What a ConMon subscribe request carries. */
typedef struct ddp_conmon_subscription {
  uint16_t first_word; /* 96 from the ConMon client */
  int enable;          /* subscribe (non-zero) or unsubscribe */
  uint16_t channel_type;
  uint16_t port;
  const char *device_name; /* null or empty: every device */
  daved_domain_uuid domain;
  uint32_t local_address; /* IPv4 of this end of the Domain Manager connection, network order */
} ddp_conmon_subscription;

/* AUD_ERR_NOBUFS when the device name does not fit the packet. */
aud_error_t ddp_domain_write_conmon_subscribe_payload(ddp_message_write_info *message,
                                                      const ddp_conmon_subscription *subscription);

typedef struct ddp_conmon_subscription_status {
  uint16_t index; /* 1-based */
  uint16_t channel_type;
  uint16_t port;
  const char *device_name; /* null when absent */
  daved_domain_uuid domain;
  uint16_t status;
  uint16_t process_id;
  daved_id64 device_id;
  uint32_t reserved;
  uint32_t flags;
  uint8_t connections_available; /* 0 unless flag bit 0 */
  uint8_t connections_active;    /* 0 unless flag bit 1 */
} ddp_conmon_subscription_status;

enum { DDP_CONMON_SUBSCRIPTION_STATUS_SIZE = 48, DDP_CONMON_SUBSCRIPTION_STATUS_OFFSET = 12 };

aud_error_t ddp_domain_read_conmon_subscribe_response(const ddp_message_read_info *message,
                                                      uint16_t *request_id,
                                                      ddp_conmon_subscription_status *status);
aud_error_t ddp_domain_read_conmon_subscription_status_request(const ddp_message_read_info *message,
                                                               uint16_t *request_id,
                                                               ddp_conmon_subscription_status *status);
/* raw points at the 48-byte record inside the message. */
aud_error_t ddp_conmon_read_conmon_subscription_status(const ddp_message_read_info *message,
                                                       const uint8_t *raw,
                                                       ddp_conmon_subscription_status *status);

/* ---- Version-1 domain list ---- */

enum { DDP_DOMAIN_LIST_FLAG_ITEMS = 0x1, DDP_DOMAIN_LIST_FLAG_PAGING = 0x2 };

typedef struct ddp_domain_list {
  uint16_t flags;
  const uint8_t *item_list; /* null when absent or unresolvable; else every entry lies in the message */
  uint16_t num_items;
  uint16_t first_id; /* paging values, 0 when absent */
  uint16_t last_id;
} ddp_domain_list;

enum { DDP_DOMAIN_PTP_SUBDOMAIN_LENGTH = 16 };

typedef struct ddp_domain_list_item {
  uint16_t domain_id;
  daved_domain_uuid uuid;
  const char *name;
  uint16_t access_policy_id;
  char ptp_v1_subdomain[DDP_DOMAIN_PTP_SUBDOMAIN_LENGTH + 1];
  const char *role_name;
  daved_capability_mask capability_mask;
  uint32_t flags;
} ddp_domain_list_item;

aud_error_t ddp_domain_list_msg__read(const ddp_message_read_info *message, ddp_domain_list *list);

/* The heap reference of item index of a list read above (0 past the end). */
uint16_t ddp_domain_list_msg__item_ref(const ddp_domain_list *list, uint16_t index);

aud_error_t ddp_domain_list_item__read(const ddp_message_read_info *message, uint16_t item_ref,
                                       ddp_domain_list_item *item);

#ifdef __cplusplus
}
#endif

#endif /* DDP_DOMAIN_H */
