/*
 * The ConMon manager client: how a process reads the host's Daved network
 * interfaces and sets a new primary and secondary.
 *
 * The client talks DGCP version 2 to the host's ConMon manager service on
 * UDP 127.0.0.1:8850. It registers under a process name, learns the
 * manager's version (info), the interfaces it may use (options) and the
 * system state, and sends one configuration request at a time. It is a
 * Daved API component, runs on the thread that steps the runtime, and
 * reports everything through one callback:
 *
 *   cmm_client *c = cmm_client_new_dapi(dapi);
 *   cmm_client_init(c, "my-app");
 *   cmm_client_set_event_cb(c, on_event);   // flags: CMM_CLIENT_EVENT_FLAG_*
 *   cmm_client_connect(c);                  // state 1, then 2 with the info
 *   ... options and state arrive as events; cmm_client_set_system_config ...
 *   cmm_client_disconnect(c);
 *   cmm_client_terminate(c);
 *   cmm_client_delete(c);
 *
 * When the manager is lost (31 s without a message, or a connection reset)
 * the client goes back to state 0 with everything cleared; reconnecting is
 * the caller's choice (cmm_client_connect again).
 */
#ifndef CMM_CLIENT_H
#define CMM_CLIENT_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "cmm_base.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dapi;
typedef struct cmm_client cmm_client;

#define CMM_CLIENT_DEFAULT_SERVER_PORT 8850

typedef enum cmm_client_connection_state {
  CMM_CLIENT_CONNECTION_STATE_DISCONNECTED = 0,
  CMM_CLIENT_CONNECTION_STATE_CONNECTING = 1,
  CMM_CLIENT_CONNECTION_STATE_CONNECTED = 2
} cmm_client_connection_state;

enum {
  CMM_CLIENT_EVENT_FLAG_REQUEST_DONE = 0x01, /* the active request finished; the result is meaningful */
  CMM_CLIENT_EVENT_FLAG_CONNECTION = 0x02,   /* the connection state changed */
  CMM_CLIENT_EVENT_FLAG_PROCESS_LOCK = 0x04, /* the own process record's lock flag changed */
  CMM_CLIENT_EVENT_FLAG_OPTIONS = 0x08,      /* the options changed (or were cleared) */
  CMM_CLIENT_EVENT_FLAG_STATE = 0x10         /* the state changed (or was cleared) */
};

typedef struct cmm_client_event_info_t {
  uint32_t flags;
  aud_error_t result;
} cmm_client_event_info_t;

typedef void (*cmm_client_event_fn)(cmm_client *client, const cmm_client_event_info_t *info);

/* Null for a null dapi, one without a working environment, or of another environment kind. */
cmm_client *cmm_client_new_dapi(struct dapi *dapi);
cmm_client *cmm_client_new(aud_env *env);
/* Does not close the socket (cmm_client_terminate does). */
void cmm_client_delete(cmm_client *client);

/* 0 selects 8850. */
aud_error_t cmm_client_set_server_port(cmm_client *client, uint16_t port);
aud_error_t cmm_client_init(cmm_client *client, const char *process_name);
aud_error_t cmm_client_connect(cmm_client *client);
aud_error_t cmm_client_disconnect(cmm_client *client);
void cmm_client_terminate(cmm_client *client);
/* One request at a time: AUD_ERR_INVALIDSTATE while another is awaited or when not connected. */
aud_error_t cmm_client_set_system_config(cmm_client *client, const cmm_system_config *config);

int cmm_client_get_connection_state(const cmm_client *client);
int cmm_client_has_active_request(const cmm_client *client);
void *cmm_client_get_context(const cmm_client *client);
void cmm_client_set_context(cmm_client *client, void *context);
void cmm_client_set_event_cb(cmm_client *client, cmm_client_event_fn callback);

const cmm_process *cmm_client_get_process(const cmm_client *client);
/* Null until received (and again after the link is lost). */
const cmm_info *cmm_client_get_system_info(const cmm_client *client);
const cmm_options *cmm_client_get_system_options(const cmm_client *client);
const cmm_state *cmm_client_get_system_state(const cmm_client *client);
/* The scratch configuration a caller fills for cmm_client_set_system_config. */
cmm_config *cmm_client_get_temp_config(cmm_client *client);

#ifdef __cplusplus
}
#endif

#endif /* CMM_CLIENT_H */
