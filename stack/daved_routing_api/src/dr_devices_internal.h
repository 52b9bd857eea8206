/*
 * The device set's transport as the routing device and the address slots
 * use it: request slots, sending, the device lists, and the Domain Manager
 * traffic that the routing domain hands over.
 */
#ifndef DR_DEVICES_INTERNAL_H
#define DR_DEVICES_INTERNAL_H

#include "aud_interface.h"
#include "aud_socket.h"
#include "dapi_component.h"
#include "dgcp.h"
#include "dr_devices.h"

#include <cstdint>
#include <vector>

struct dr_batch_config;
typedef struct dr_device_addresses dr_device_addresses;
typedef struct dr_handles dr_handles;
typedef struct routing_domain routing_domain;

/* One entry of a batch of transmit-flow bundles. */
struct dr_batch_tx_flow_entry {
  uint16_t flow_id;
  uint16_t channel_count;
  uint16_t channel_ids[16];
};

/* A batch that a request sends in several packets. */
struct dr_batch_data {
  uint16_t total = 0;
  uint16_t next = 0;
  std::vector<dr_batch_tx_flow_entry> entries;
};

struct dr_request_slot {
  int in_use = 0;
  uint16_t seqnum = 0;
  uint16_t ddp_request_id = 0;
  dr_device *device = nullptr;
  dr_response_callback callback = nullptr;
  uint32_t request_code = 0;
  aud_error_t preset_result = AUD_SUCCESS;
  dr_batch_data batch_data;
  dr_batch_config *batch_config = nullptr;
  dgcp_packet packet{};
};

extern "C" {

/* The set on an environment whose context may be a dapi_core (the part of
   dr_devices_new_dapi after its checks). */
aud_error_t dr_devices_new_env(aud_env *env, dr_devices **out);

dr_handles *dr_devices_get_handles(const dr_devices *set);
/* The host's loopback interface; null when it was not found. */
const aud_interface *dr_devices_get_localhost(const dr_devices *set);
routing_domain *dr_devices_get_routing_domain(const dr_devices *set);
dapi_component *dr_devices_get_component(const dr_devices *set);
/* The socket of a protocol, AUD_SOCKET_INVALID when it is not open. */
aud_socket_t dr_devices_get_socket(const dr_devices *set, int protocol);
/* The local datagram socket's own address (family 0 when not open). */
const aud_sockaddr *dr_devices_get_unix_address(const dr_devices *set);
/* 1380 in a managed domain, else 0 (the writer's 1400). */
size_t dr_devices_get_default_request_packet_size(const dr_devices *set);

/* Watches socket for reading with callback, or stops watching it for a null callback. */
aud_error_t dr_devices_update_socket(dr_devices *set, aud_socket_t socket, aud_socket_event_fn callback,
                                     void *context);

void dr_devices_on_device_created(dr_devices *set, dr_device *device);
void dr_devices_on_device_deleting(dr_devices *set, dr_device *device);
void dr_devices_on_device_closed(dr_devices *set, dr_device *device);

aud_error_t dr_devices_allocate_request(dr_devices *set, dr_device *device, dr_response_callback callback,
                                        dr_request_id *request);
dgcp_packet *dr_devices_get_request_packet(dr_devices *set, dr_request_id request);
aud_error_t dr_devices_set_request_code(dr_devices *set, dr_request_id request, uint32_t code);
uint32_t dr_devices_get_request_code(dr_devices *set, dr_request_id request);
aud_error_t dr_devices_set_request_result(dr_devices *set, dr_request_id request, aud_error_t result);
dr_batch_data *dr_devices_get_batch_data(dr_devices *set, dr_request_id request);
dr_batch_config *dr_devices_get_req_batch_config(dr_devices *set, dr_request_id request);
aud_error_t dr_devices_set_req_batch_config(dr_devices *set, dr_request_id request, dr_batch_config *config);
aud_error_t dr_devices_cancel_request(dr_devices *set, dr_request_id request);
aud_error_t dr_devices_complete_request(dr_devices *set, dr_request_id request, aud_error_t result);
unsigned dr_devices_num_requests_in_use(const dr_devices *set);

aud_error_t dr_devices_send_message(dr_devices *set, dr_request_id request, dgcp_packet *packet,
                                    const dr_device_addresses *addresses);
aud_error_t dr_devices_send_message_via_ddm(dr_devices *set, dr_request_id request, dgcp_packet *packet,
                                            ddp_domain_routing_address address);

/* A response the Domain Manager relayed, and a transport error for a DDP request id. */
aud_error_t dr_devices_process_domain_message(dr_devices *set, const uint8_t *arcp, uint16_t length,
                                              const dpp_domain_packet_read_routing_headers *headers);
aud_error_t dr_devices_process_domain_error(dr_devices *set, uint16_t ddp_request_id, aud_error_t error);

/* A datagram as an ARCP socket delivers it, from its sender: copied into the
   set's receive buffer (cut to the buffer as the socket would cut it), then
   the whole-message check, the request matching and the device's sender
   check, as for every datagram the watch callback reads. */
void dr_devices_receive_datagram(dr_devices *set, const uint8_t *bytes, size_t length,
                                 const aud_sockaddr *from);

/* The watch callback of both ARCP sockets. */
void dr_devices_dapi_socket_fired(unsigned cause, int fd, unsigned type, void *context);

}  // extern "C"

/* The devices in the open list, in order. */
const std::vector<dr_device *> &dr_devices_open_devices(const dr_devices *set);

#endif /* DR_DEVICES_INTERNAL_H */
