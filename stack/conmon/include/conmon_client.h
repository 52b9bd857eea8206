/*
 * The ConMon client: the application's handle on control and monitoring.
 *
 * A client is configured with a conmon_client_config, created on a dapi as
 * one of its components, and connected to the local ConMon server
 * (127.0.0.1:8900 by default) over a connected UDP socket. In the ad-hoc
 * domain every registration, subscription and control message is an IPC
 * request to that server; in a managed domain they go through the Domain
 * Manager. Everything runs on the thread that steps the runtime:
 *
 *   conmon_client_config *config = conmon_client_config_new("app");
 *   conmon_client_config_set_metering_channel_enabled(config, 1);
 *   conmon_client *client = NULL;
 *   conmon_client_new_dapi(dapi, config, &client);
 *   conmon_client_config_delete(config);
 *   conmon_client_set_event_callback(client, on_event);
 *   conmon_client_auto_connect(client);
 *   ... dapi_utils_step() ...
 *   conmon_client_register_control_messages(client, on_done, &id, on_control);
 *   conmon_client_send_control_message(client, on_done, &id, "mic-1", 0xFFFF,
 *                                      &CONMON_VENDOR_ID_DIZIDAZA, body, size, NULL);
 *   conmon_client_delete(client);
 *
 * A request id is the request slot the request holds until its response,
 * the loss of the link, or its time-out plus the connection time-out
 * (AUD_ERR_TIMEDOUT; a response arriving later is only logged).
 */
#ifndef CONMON_CLIENT_H
#define CONMON_CLIENT_H

#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "aud_time.h"
#include "conmon_client_subscriptions.h"
#include "conmon_common.h"
#include "conmon_ipc.h"
#include "conmon_message.h"
#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_env aud_env;
typedef struct dapi dapi;
typedef struct dapi_component dapi_component;

enum {
  CONMON_DEFAULT_SERVER_PORT = 8900,
  CONMON_CLIENT_DEFAULT_CHANNEL_MASK = 0x15D,
  CONMON_CLIENT_DEFAULT_KEEPALIVE_S = 3,
  CONMON_CLIENT_DEFAULT_CONNECTION_TIMEOUT_S = 10,
  CONMON_CLIENT_NUM_REQUEST_SLOTS = 10,
  CONMON_CLIENT_NUM_SUBSCRIPTIONS = 96,
  CONMON_CLIENT_MAX_BODY_ADHOC = 1448,
  CONMON_CLIENT_MAX_BODY_MANAGED = 1320
};

#define CONMON_DEFAULT_SERVER_ADDRESS "127.0.0.1"

/* ---- Configuration ---- */

typedef struct conmon_client_config conmon_client_config;

/* Null when it cannot allocate; name cut to 31 characters, empty for null. */
conmon_client_config *conmon_client_config_new(const char *client_name);
void conmon_client_config_delete(conmon_client_config *config);

void conmon_client_config_set_metering_channel_enabled(conmon_client_config *config, int enabled);
void conmon_client_config_set_client_name(conmon_client_config *config, const char *name);
const char *conmon_client_config_get_client_name(const conmon_client_config *config);
void conmon_client_config_set_server_address(conmon_client_config *config, const aud_sockaddr *address);
const aud_sockaddr *conmon_client_config_get_server_address(const conmon_client_config *config);
void conmon_client_config_set_ipc_version(conmon_client_config *config, uint16_t version);
uint16_t conmon_client_config_get_ipc_version(const conmon_client_config *config);
void conmon_client_config_set_channel_mask(conmon_client_config *config, uint32_t mask);
uint32_t conmon_client_config_get_channel_mask(const conmon_client_config *config);
void conmon_client_config_set_metering_port(conmon_client_config *config, uint16_t port);
uint16_t conmon_client_config_get_metering_port(const conmon_client_config *config);
/* group in network order; only an IPv4 multicast group enables the vendor-broadcast channel. */
void conmon_client_config_set_vendor_broadcast_group(conmon_client_config *config, uint32_t group);
uint32_t conmon_client_config_get_vendor_broadcast_group(const conmon_client_config *config);
void conmon_client_config_set_metering_optional(conmon_client_config *config, int optional);
int conmon_client_config_get_metering_optional(const conmon_client_config *config);
/* 0 means 32; types 0-8. */
void conmon_client_config_set_packets_per_pass(conmon_client_config *config, uint16_t type, uint32_t n);
uint32_t conmon_client_config_get_packets_per_pass(const conmon_client_config *config, uint16_t type);
/*
 * Off by default: each read callback of the event loop takes one datagram.
 * On: a channel's read callback takes up to the channel's packets per pass,
 * and the server link's up to 32, stopping when the socket has no more, so
 * a worker that steps seldom keeps up with a fast sender.
 */
void conmon_client_config_set_read_pass_per_callback(conmon_client_config *config, int enabled);
int conmon_client_config_get_read_pass_per_callback(const conmon_client_config *config);
/* Null: the component keeps its domain. */
void conmon_client_config_set_join_domain(conmon_client_config *config, const daved_domain_uuid *domain);
void conmon_client_config_set_keepalive_interval(conmon_client_config *config, uint16_t seconds);
uint16_t conmon_client_config_get_keepalive_interval(const conmon_client_config *config);
void conmon_client_config_set_connection_timeout(conmon_client_config *config, uint16_t seconds);
uint16_t conmon_client_config_get_connection_timeout(const conmon_client_config *config);

/* ---- Client ---- */

typedef struct conmon_client conmon_client;
typedef struct conmon_client_request_slot conmon_client_request_slot;
typedef conmon_client_request_slot *conmon_client_request_id;

typedef enum conmon_client_connection_state {
  CONMON_CLIENT_NO_CONNECTION = 0,
  CONMON_CLIENT_CONNECTING = 1,
  CONMON_CLIENT_CONNECTED = 2,
  CONMON_CLIENT_RECONNECT_PENDING = 3
} conmon_client_connection_state;

const char *conmon_client_state_to_string(conmon_client_connection_state state);

enum {
  CONMON_CLIENT_EVENT_FLAG_DOMAIN_CHANGING = 0x01,
  CONMON_CLIENT_EVENT_FLAG_DOMAIN_CHANGED = 0x02,
  CONMON_CLIENT_EVENT_FLAG_DDM_CONNECTION = 0x04,
  CONMON_CLIENT_EVENT_FLAG_LOCAL_CONNECTION = 0x08,
  CONMON_CLIENT_EVENT_FLAG_LOCAL_READY = 0x10,
  CONMON_CLIENT_EVENT_FLAG_REMOTE_READY = 0x20,
  CONMON_CLIENT_EVENT_FLAG_MAX_BODY_SIZE = 0x40
};

typedef struct conmon_client_event {
  conmon_client *client;
  uint32_t flags;
} conmon_client_event;

conmon_client *conmon_client_event_get_client(const conmon_client_event *event);
uint32_t conmon_client_event_get_flags(const conmon_client_event *event);

typedef void (*conmon_client_event_fn)(const conmon_client_event *event);
typedef void (*conmon_client_changed_fn)(conmon_client *client);
typedef void (*conmon_client_subscriptions_changed_fn)(conmon_client *client, unsigned count,
                                                       const conmon_client_subscription *const *changed);
typedef void (*conmon_client_response_fn)(conmon_client *client, conmon_client_request_id request,
                                          aud_error_t result);
typedef void (*conmon_client_control_message_fn)(conmon_client *client, const conmon_message_head *head,
                                                 const conmon_message_body_t *body);
typedef void (*conmon_client_monitoring_message_fn)(conmon_client *client, uint16_t channel_type,
                                                    uint16_t direction, const conmon_message_head *head,
                                                    const conmon_message_body_t *body);

aud_error_t conmon_client_new_dapi(dapi *api, const conmon_client_config *config, conmon_client **out);
/* The same on an environment whose context is a component core (as dapi_get_env gives). */
aud_error_t conmon_client_new_env(struct aud_env *env, const conmon_client_config *config,
                                  conmon_client **out);
aud_error_t conmon_client_delete(conmon_client *client);

aud_error_t conmon_client_auto_connect(conmon_client *client);
aud_error_t conmon_client_disconnect(conmon_client *client);
conmon_client_connection_state conmon_client_state(const conmon_client *client);
int conmon_client_is_local_ready(const conmon_client *client);
int conmon_client_is_remote_ready(const conmon_client *client);

/* Null unless CONNECTED. */
const conmon_networks *conmon_client_get_networks(const conmon_client *client);
const char *conmon_client_get_daved_device_name(const conmon_client *client);
const daved_instance_id *conmon_client_get_instance_id(const conmon_client *client);

int conmon_client_is_metering_channel_active(const conmon_client *client);
daved_domain_uuid conmon_client_get_domain_uuid(const conmon_client *client);
uint16_t conmon_client_get_max_body_size(const conmon_client *client);
aud_env *conmon_client_get_env(const conmon_client *client);
char *conmon_client_get_errbuf(conmon_client *client);
dapi_component *conmon_client_get_component(const conmon_client *client);
const conmon_client_config *conmon_client_get_config(const conmon_client *client);
uint8_t *conmon_client_get_request_buffer(conmon_client *client);
uint16_t conmon_client_get_server_flags(const conmon_client *client);

void conmon_client_set_context(conmon_client *client, void *context);
void *conmon_client_context(const conmon_client *client);
void conmon_client_set_event_callback(conmon_client *client, conmon_client_event_fn fn);
void conmon_client_set_connection_state_changed_callback(conmon_client *client, conmon_client_changed_fn fn);
void conmon_client_set_networks_changed_callback(conmon_client *client, conmon_client_changed_fn fn);
void conmon_client_set_daved_device_name_changed_callback(conmon_client *client, conmon_client_changed_fn fn);
void conmon_client_set_subscriptions_changed_callback(conmon_client *client,
                                                      conmon_client_subscriptions_changed_fn fn);

/* Request slots, shared by the IPC and Domain Manager paths. */
conmon_client_request_slot *conmon_client_acquire_local_handle(conmon_client *client);
conmon_client_request_slot *conmon_client_acquire_domain_handle(conmon_client *client);
void conmon_client_release_handle(conmon_client *client, conmon_client_request_slot *slot);
conmon_client_request_id conmon_client_get_handle_id(conmon_client *client, conmon_client_request_slot *slot);
conmon_client_request_slot *conmon_client_handle_for_ddp_request_id(conmon_client *client, uint16_t id);
unsigned conmon_client_num_handles_in_use(const conmon_client *client);

/* ---- Messaging ---- */

aud_error_t conmon_client_register_control_messages(conmon_client *client,
                                                    conmon_client_response_fn response_fn,
                                                    conmon_client_request_id *request_id,
                                                    conmon_client_control_message_fn handler);
/* target null or "" for the local device; timeout may be null. */
aud_error_t conmon_client_send_control_message(conmon_client *client, conmon_client_response_fn response_fn,
                                               conmon_client_request_id *request_id, const char *target,
                                               uint16_t message_class, const conmon_vendor_id_t *vendor_id,
                                               const conmon_message_body_t *body, uint16_t body_size,
                                               const aud_utime_t *timeout);
aud_error_t conmon_client_register_monitoring_messages(conmon_client *client,
                                                       conmon_client_response_fn response_fn,
                                                       conmon_client_request_id *request_id,
                                                       uint16_t channel_type, uint16_t direction,
                                                       conmon_client_monitoring_message_fn handler);
aud_error_t conmon_client_subscribe(conmon_client *client, conmon_client_response_fn response_fn,
                                    conmon_client_request_id *request_id, uint16_t channel_type,
                                    const char *device_name);
aud_error_t conmon_client_unsubscribe(conmon_client *client, conmon_client_response_fn response_fn,
                                      conmon_client_request_id *request_id, uint16_t channel_type,
                                      const char *device_name);
aud_error_t conmon_client_subscribe_global(conmon_client *client, conmon_client_response_fn response_fn,
                                           conmon_client_request_id *request_id, uint16_t channel_type);
int conmon_client_is_subscribed_global(const conmon_client *client, uint16_t channel_type);

/*
 * The Daved name of the device with that instance id, or null. The text is
 * a terminated copy owned by the client, valid until its state changes (for
 * the sender of a message being delivered: until the handler returns).
 */
const char *conmon_client_device_name_for_instance_id(conmon_client *client,
                                                      const daved_instance_id *instance_id);

const conmon_client_subscriptions *conmon_client_get_rx_subscriptions(const conmon_client *client);
const conmon_client_subscriptions *conmon_client_get_tx_subscriptions(const conmon_client *client);

/*
 * Reads one datagram of the server link and, without an event loop, the
 * channels and the link's due actions; next_action_time (may be null) gets
 * the time of the next due action, zero when none.
 */
aud_error_t conmon_client_process_sockets(conmon_client *client, aud_utime_t *next_action_time);
/* The server link's socket, AUD_SOCKET_INVALID while closed (for callers managing sockets). */
aud_socket_t conmon_client_get_socket(const conmon_client *client);

#ifdef __cplusplus
}
#endif

#endif /* CONMON_CLIENT_H */
