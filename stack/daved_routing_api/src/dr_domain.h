/*
 * Routing through the Domain Manager.
 *
 * In a managed domain a routing device is found by name with a Domain
 * Manager lookup, and its ARCP requests and responses travel inside DDP
 * messages (opcode 0x2004) that the Domain Manager relays. The device set
 * owns one routing_domain; it hands the set's inbound DDP messages to
 * routing_domain_handle_receive_msg.
 */
#ifndef DR_DOMAIN_H
#define DR_DOMAIN_H

#include "dapi_domain_lookup.h"
#include "ddp_domain.h"
#include "dr_devices.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct routing_domain routing_domain;

enum { ROUTING_DOMAIN_MAX_PACKET_SIZE = 1380 };

/* The ARCP service type as Domain Manager records name it (no trailing dot). */
extern const char k_arcp_service_type[];

aud_error_t routing_domain_new(dr_devices *set, routing_domain **out);
void routing_domain_delete(routing_domain *domain);
uint16_t routing_domain_get_max_packet_size(const routing_domain *domain);
/* 1, 2, ... 65535, 1, ...; 0 for a null domain. */
uint16_t routing_domain_client_get_ddp_request_id(routing_domain *domain);
aud_error_t routing_domain_send_device_request(routing_domain *domain, ddp_domain_routing_address address,
                                               uint16_t ddp_request_id, const uint8_t *arcp, uint16_t length);
aud_error_t routing_domain_lookup_device_with_name(routing_domain *domain, dr_device *device,
                                                   dapi_domain_lookup_record_fn on_record,
                                                   dapi_domain_lookup_closed_fn on_closed, const char *name,
                                                   uint32_t *lookup_id);
aud_error_t routing_domain_cancel_lookup(routing_domain *domain, uint32_t lookup_id);
aud_error_t routing_domain_ddp_status_to_error(uint16_t status);
void routing_domain_handle_receive_msg(routing_domain *domain,
                                       const dapi_ddp_component__on_recv_msg *received);

/* The device's lookup by its advertised name; the id is kept in the device. */
aud_error_t dr_device_create_lookup(dr_device *device);
void dr_device_on_handle_lookup(void *device, const ddp_domain_lookup_device *record);
void dr_device_on_lookup_closed(void *device, uint32_t reason, uint16_t ddp_status);

#ifdef __cplusplus
}
#endif

#endif /* DR_DOMAIN_H */
