/*
 * What the routing transport needs of a routing device.
 *
 * The device set, the Domain Manager path and the address slots hand
 * responses, lookup results and address changes to the device through these
 * calls, and read or write the few fields of the device that belong to the
 * transport: its Domain Manager lookup id, routing address and flag, and its
 * address slots. The routing device gives them; nothing else does.
 */
#ifndef DR_DEVICE_PRIVATE_H
#define DR_DEVICE_PRIVATE_H

#include "aud_env.h"
#include "aud_socket.h"
#include "ddp_domain.h"
#include "dgcp.h"
#include "dr_device.h"
#include "dr_devices.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dr_device_addresses dr_device_addresses;

typedef enum dr_device_internal_state {
  DR_DEVICE_INTERNAL_STATE_DELETING = 0,
  DR_DEVICE_INTERNAL_STATE_ERROR = 1,
  DR_DEVICE_INTERNAL_STATE_RESOLVING = 2,
  DR_DEVICE_INTERNAL_STATE_RESOLVED = 3,
  DR_DEVICE_INTERNAL_STATE_QUERYING = 4,
  DR_DEVICE_INTERNAL_STATE_QUERIED = 5,
  DR_DEVICE_INTERNAL_STATE_ACTIVE = 6
} dr_device_internal_state;

/* Responses matched to one of the device's requests; message holds at least its DGCP size. */
void dr_device_handle_socket_response(dr_device *device, dr_request_id request, const aud_sockaddr *source,
                                      const dgcp_header *message);
void dr_device_handle_domain_response(dr_device *device, dr_request_id request, const dgcp_header *message,
                                      const dpp_domain_packet_read_routing_headers *headers);
/* Reads "arcp_vers" and "router_vers" from the TXT data of the device's ARCP service. */
aud_error_t dr_device_extract_arcp_info(dr_device *device, const uint8_t *txt, uint16_t txt_length);
/* An address slot changed. */
void dr_device_socket_address_changed(dr_device *device);
/* Writes an ARCP request head for the device (its request version, status 0). */
void dr_device_init_packet(dr_device *device, dgcp_packet *packet, uint16_t opcode);
void dr_device_set_state(dr_device *device, dr_device_internal_state state, uint32_t code,
                         const char *message);
/* Frees a closed device; called by the set. */
void dr_device_delete(dr_device *device);

dr_device_internal_state dr_device_get_internal_state(const dr_device *device);
dr_devices *dr_device_get_devices(const dr_device *device);
/* The advertised name the device was opened with (empty when none). */
const char *dr_device_get_opened_name(const dr_device *device);
dr_device_addresses *dr_device_get_addresses(const dr_device *device);
/* Its advert carries the "safe" key: the device runs in safe mode. */
void dr_device_set_safe_mode(dr_device *device);

uint32_t dr_device_get_lookup_id(const dr_device *device);
void dr_device_set_lookup_id(dr_device *device, uint32_t lookup_id);
ddp_domain_routing_address dr_device_get_routing_address(const dr_device *device);
void dr_device_set_routing_address(dr_device *device, ddp_domain_routing_address address);
uint32_t dr_device_get_via_ddm(const dr_device *device);
void dr_device_set_via_ddm(dr_device *device, uint32_t via_ddm);

#ifdef __cplusplus
}
#endif

#endif /* DR_DEVICE_PRIVATE_H */
