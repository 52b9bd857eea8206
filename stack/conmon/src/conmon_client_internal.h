// The ConMon client's records and the calls between its parts: the client
// proper, its local server link, its ad-hoc part and its domain part.
#pragma once

#include "aud_env.h"
#include "aud_event_timer.h"
#include "aud_interface.h"
#include "conmon_channels.h"
#include "conmon_client.h"
#include "dapi_ddp_component.h"

struct conmon_client_config {
  daved_name_t client_name;
  aud_sockaddr server_address;
  uint16_t ipc_version;
  uint32_t channel_mask;
  uint16_t metering_port;
  uint32_t vendor_broadcast_group;
  uint32_t metering_optional;
  uint32_t packets_per_pass[CONMON_NUM_CHANNELS];
  uint32_t read_pass_per_callback;
  uint32_t join_domain;
  daved_domain_uuid join_domain_uuid;
  uint16_t keepalive_interval;
  uint16_t connection_timeout;
};

struct conmon_client_request_slot {
  int in_use;
  int local;
  uint16_t seqnum;
  uint16_t opcode;
  uint16_t ddp_request_id;
  conmon_client_response_fn callback;
  uint32_t word;
  // A request still unanswered at this time is failed with AUD_ERR_TIMEDOUT (zero: none).
  aud_utime_t deadline;
};

struct conmon_client_local;
struct conmon_client_adhoc;
struct conmon_client_domain;

struct conmon_client {
  aud_env *env;
  aud_errbuf_t errbuf;
  dapi_component *component;
  int owns_component;
  conmon_client_config config;
  conmon_channels *channels;
  conmon_client_local *local;
  conmon_client_adhoc *adhoc;
  conmon_client_domain *domain;

  uint16_t server_flags;
  daved_name_t device_name;
  char long_name[CONMON_LONG_NAME_SIZE];
  daved_instance_id instance_id;
  conmon_networks networks;
  aud_interface interfaces[CONMON_MAX_NETWORKS];

  int domain_kind;
  uint16_t max_body_size;

  unsigned num_slots;
  unsigned slots_in_use;
  unsigned next_slot;
  conmon_client_request_slot *slots;

  int local_ready;
  int remote_ready;

  conmon_client_subscriptions *rx_subscriptions;
  conmon_client_subscriptions *tx_subscriptions;
  int keep_tx_subscriptions;
  int subscribed_global[CONMON_NUM_CHANNELS];

  // Set only while a monitoring handler runs.
  const char *sender_name;
  const conmon_message_head *sender_head;
  daved_name_t sender_name_copy;
  // The terminated copy handed out by conmon_client_device_name_for_instance_id.
  daved_name_t name_result;

  void *context;
  conmon_client_event_fn on_event;
  conmon_client_changed_fn on_connection_state_changed;
  conmon_client_changed_fn on_networks_changed;
  conmon_client_changed_fn on_device_name_changed;
  conmon_client_subscriptions_changed_fn on_subscriptions_changed;

  conmon_client_monitoring_message_fn handlers[CONMON_NUM_CHANNELS][2];
  conmon_client_control_message_fn control_handlers[2];

  alignas(8) uint8_t request_buffer[CONMON_IPC_MAX_MESSAGE_SIZE];
  alignas(8) uint8_t receive_buffer[CONMON_IPC_MAX_MESSAGE_SIZE];
};

enum { CONMON_DOMAIN_KIND_NONE = 0, CONMON_DOMAIN_KIND_ADHOC = 1, CONMON_DOMAIN_KIND_MANAGED = 2 };

// ---- The client, for its parts ----
aud_error_t conmon_client_pre_connect(conmon_client *client);
void conmon_client_set_config_ipc_version(conmon_client *client, uint16_t version);
void conmon_client_set_ipc_connect_response_data(conmon_client *client, const void *message);
void conmon_client_on_local_disconnected(conmon_client *client);
void conmon_client_fire_connection_state_changed(conmon_client *client, int manual);
void conmon_client_fire_response(conmon_client *client, conmon_client_request_slot *slot, aud_error_t result);
int conmon_client_domain_is_adhoc(const conmon_client *client);
int conmon_client_domain_is_none(const conmon_client *client);
aud_log_t *conmon_client_log(const conmon_client *client);
// Fails, releases and reports every local slot whose deadline has passed.
void conmon_client_expire_slots(conmon_client *client, const aud_utime_t *now);
// Lowers *time (zero: unset) to the earliest slot deadline.
void conmon_client_next_slot_deadline(const conmon_client *client, aud_utime_t *time);
// Reads up to `reads` datagrams of the server link (stopping when it has no
// more), then the channels and due actions when there is no event loop.
aud_error_t conmon_client_process_sockets_inner(conmon_client *client, aud_utime_t *next_action_time,
                                                unsigned reads);
// Every byte of the domain id is `value` (0: no domain, 0xFF: ad hoc).
bool conmon_domain_uuid_is_all(const daved_domain_uuid &uuid, uint8_t value);
// The interface of each network, by its index; false (logged under fn) when one cannot be found.
bool conmon_client_lookup_interfaces(conmon_client *client, const char *fn);
// The channels' message callback: the handler of the channel's type, for messages of this
// client's own instance (direction 0) or of others (1).
void conmon_client_handle_message(conmon_channel *channel, const conmon_message_head *head, void *context);

// ---- The local server link ----
aud_error_t conmon_client_local_new(conmon_client *client, conmon_client_local **out);
void conmon_client_local_delete(conmon_client_local *local);
conmon_client_connection_state conmon_client_local_get_state(const conmon_client_local *local);
conmon_client_request_slot *conmon_client_local_get_connection_req_handle(conmon_client_local *local);
aud_error_t conmon_client_local_auto_connect(conmon_client_local *local);
aud_error_t conmon_client_local_disconnect(conmon_client_local *local);
aud_error_t conmon_client_local_send_message(conmon_client_local *local, void *request, int renew);
// timeout: the request's own time-out (may be null), added to the connection time-out for the slot's
// deadline.
aud_error_t conmon_client_local_send_message_with_handler(conmon_client_local *local,
                                                          conmon_client_response_fn response_fn,
                                                          conmon_client_request_id *request_id, void *request,
                                                          const aud_utime_t *timeout);
aud_error_t conmon_client_local_process_sockets(conmon_client_local *local, void *buffer, size_t *size);
// 1 when CONNECT was sent again (no time-out restart).
int conmon_client_local_on_connect_response(conmon_client_local *local, const void *message,
                                            conmon_client_request_slot *slot);
void conmon_client_local_on_null_response(conmon_client_local *local);
int conmon_client_local_on_socket_error(conmon_client_local *local, aud_error_t error);
void conmon_client_local_update_connection_timeout(conmon_client_local *local);
void conmon_client_local_process_actions(conmon_client_local *local);
void conmon_client_local_get_next_action_time(const conmon_client_local *local, aud_utime_t *time);
aud_socket_t conmon_client_local_get_socket(const conmon_client_local *local);

// ---- The ad-hoc part ----
aud_error_t conmon_client_adhoc_new(conmon_client *client, conmon_client_local *local,
                                    conmon_client_adhoc **out);
void conmon_client_adhoc_delete(conmon_client_adhoc *adhoc);
aud_error_t conmon_client_adhoc_register_control_messages(conmon_client_adhoc *adhoc,
                                                          conmon_client_response_fn response_fn,
                                                          conmon_client_request_id *request_id,
                                                          int do_register);
aud_error_t conmon_client_adhoc_register_monitoring_messages(conmon_client_adhoc *adhoc,
                                                             conmon_client_response_fn response_fn,
                                                             conmon_client_request_id *request_id,
                                                             uint16_t type, uint16_t direction, uint16_t port,
                                                             int do_register);
aud_error_t conmon_client_adhoc_subscribe(conmon_client_adhoc *adhoc, conmon_client_response_fn response_fn,
                                          conmon_client_request_id *request_id, uint16_t type,
                                          const char *name, uint16_t port, int subscribe);
aud_error_t conmon_client_adhoc_send_control_message(
    conmon_client_adhoc *adhoc, conmon_client_response_fn response_fn, conmon_client_request_id *request_id,
    const char *target, uint16_t message_class, const conmon_vendor_id_t *vendor_id,
    const conmon_message_body_t *body, uint16_t body_size, const aud_utime_t *timeout);
void conmon_client_adhoc_on_domain_changing(conmon_client_adhoc *adhoc);
void conmon_client_adhoc_on_domain_changed(conmon_client_adhoc *adhoc);

// ---- The domain part (operations through the Domain Manager) ----
aud_error_t conmon_client_domain_new(conmon_client *client, conmon_client_domain **out);
void conmon_client_domain_delete(conmon_client_domain *domain);
aud_error_t conmon_client_domain_send_control_message(
    conmon_client_domain *domain, conmon_client_response_fn response_fn, conmon_client_request_id *request_id,
    const char *target, uint16_t message_class, const conmon_vendor_id_t *vendor_id,
    const conmon_message_body_t *body, uint16_t body_size, const aud_utime_t *timeout);
aud_error_t conmon_client_domain_register_monitoring_messages(conmon_client_domain *domain,
                                                              conmon_client_response_fn response_fn,
                                                              conmon_client_request_id *request_id,
                                                              uint16_t type, uint16_t direction,
                                                              uint16_t port, int do_register);
aud_error_t conmon_client_domain_subscribe(conmon_client_domain *domain,
                                           conmon_client_response_fn response_fn,
                                           conmon_client_request_id *request_id, uint16_t type,
                                           const char *name, uint16_t port, int subscribe);
void conmon_client_domain_on_domain_changing(conmon_client_domain *domain);
void conmon_client_domain_on_domain_changed(conmon_client_domain *domain);
void conmon_client_domain_on_ddm_connection(conmon_client_domain *domain, int connected);
// Requests sent to the Domain Manager wait for their answers in their slots; once the link to it
// is gone those never come, so each such slot is failed with AUD_ERR_NOTCONN and released (queued
// messages keep theirs: they wait for the link's return until their own deadlines).
void conmon_client_domain_fail_requests_in_flight(conmon_client_domain *domain);
// Every DDP message the client's component receives.
void conmon_client_domain_on_recv_msg(conmon_client_domain *domain,
                                      const dapi_ddp_component__on_recv_msg *received);

// ---- Delivery on the Domain Manager path ----
extern "C" {
// Like a MONITORING_MESSAGE event: the handler of the type and direction gets the head and body, with
// the sender's name (a terminated copy) available while it runs.
void conmon_client_fire_named_channel_message(conmon_client *client, uint16_t channel_type,
                                              uint16_t direction, const char *sender_name,
                                              const conmon_message_head *head);
// index counts from 1; 0 or beyond the receive list: AUD_ERR_INVALIDDATA. A record replaces the entry,
// null clears it (an empty entry is left alone); the changed entry goes to the subscriptions callback.
aud_error_t conmon_client_update_subscription(conmon_client *client, uint16_t index,
                                              const conmon_client_subscription *record);
}
