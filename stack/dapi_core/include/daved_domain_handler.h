/*
 * Domain handler: the Domain Manager client of a dapi.
 *
 * It finds a Daved Domain Manager (by discovery or from a given address),
 * identifies it and logs in over HTTPS, opens the TLS channel to it, keeps
 * the list of available domains and the current domain up to date from the
 * channel's messages, and relays DDP packets between the components and the
 * Domain Manager while keeping the channel alive. Until it is connected the
 * current domain is the ad-hoc domain.
 *
 * A host normally drives it with the blocking utilities of dapi_utils.h;
 * otherwise: daved_domain_handler_start_discovery() or
 * daved_domain_handler_set_manual_ddm(), then daved_domain_handler_identify()
 * and daved_domain_handler_connect(), stepping the runtime and watching the
 * public state (daved_domain_handler_get_state) or the change callback
 * (daved_domain_handler_set_event_fn). Everything runs on the thread that
 * steps the runtime.
 */
#ifndef DAVED_DOMAIN_HANDLER_H
#define DAVED_DOMAIN_HANDLER_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "daved_domain_info.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dapi dapi;
typedef struct daved_domain_handler daved_domain_handler;

/* Default keepalive interval of the Domain Manager channel, in seconds. */
#define DDH_DEFAULT_KEEPALIVE_INTERVAL_S 120
/* A channel that has not reached the connected state after this long is given up. */
#define DDH_CHANNEL_OPEN_TIMEOUT_S 30
/* Port of a manually given Domain Manager when none is given. */
#define DDH_DEFAULT_DDM_PORT 8999

/* Public states (daved_domain_handler_get_state). */
enum {
  DDH_STATE_NO_DDM = 0,
  DDH_STATE_DISCOVERING = 1,
  DDH_STATE_DISCOVERED = 2,
  DDH_STATE_IDENTIFYING = 3,
  DDH_STATE_IDENTIFIED = 4,
  DDH_STATE_CONNECTING = 5,
  DDH_STATE_CONNECTED = 6,
  DDH_STATE_UNKNOWN = 7
};

/* Change flags of a ddh_changes notification. */
#define DDH_CHANGE_ERROR 0x1u
#define DDH_CHANGE_STATE 0x2u
#define DDH_CHANGE_CURRENT_DOMAIN 0x4u
#define DDH_CHANGE_DOMAIN_LIST 0x8u

typedef struct ddh_config {
  /* Keepalive interval in seconds; 0 or less means the default of 120. */
  int32_t keepalive_interval;
} ddh_config;

/* What the handler tells its dapi; each gets the dapi first. */
typedef struct ddh_callbacks {
  /* One DDP packet received from the Domain Manager. */
  aud_error_t (*process_inbound_packet)(dapi *owner, const uint8_t *bytes, size_t len);
  /* The current domain, or its policy or rights, changed. */
  void (*active_domain_changed)(dapi *owner, daved_domain_handler *handler);
  /* The handler entered or left the connected state. */
  void (*ddm_connection_changed)(dapi *owner, daved_domain_handler *handler);
} ddh_callbacks;

typedef struct ddh_changes ddh_changes;
typedef void (*ddh_changes_fn)(const ddh_changes *changes);

aud_error_t daved_domain_handler_new(dapi *owner, const ddh_callbacks *callbacks, const ddh_config *config,
                                     daved_domain_handler **out);
void daved_domain_handler_delete(daved_domain_handler *handler);

/* Public state 0 to 7 (see the DDH_STATE_ values). */
unsigned daved_domain_handler_get_state(const daved_domain_handler *handler);

aud_error_t daved_domain_handler_start_discovery(daved_domain_handler *handler);
/* port 0 means 8999. */
aud_error_t daved_domain_handler_set_manual_ddm(daved_domain_handler *handler, const char *host,
                                                uint16_t port);
aud_error_t daved_domain_handler_identify(daved_domain_handler *handler);
aud_error_t daved_domain_handler_connect(daved_domain_handler *handler, const char *username,
                                         const char *password);
/* The Domain Manager's key fingerprint; owned by the handler. */
aud_error_t daved_domain_handler_get_identity(daved_domain_handler *handler, const char **identity);

daved_domain_info daved_domain_handler_get_current_domain(const daved_domain_handler *handler);
daved_domain_info daved_domain_handler_available_domain_with_name(const daved_domain_handler *handler,
                                                                  const char *name);
/* The available domains, the ad-hoc domain included. */
unsigned daved_domain_handler_num_available_domains(const daved_domain_handler *handler);
const daved_domain_info_extended *daved_domain_handler_available_domain_at(
    const daved_domain_handler *handler, unsigned index);
aud_error_t daved_domain_handler_set_current_domain_by_uuid(daved_domain_handler *handler,
                                                            daved_domain_uuid uuid);

int daved_domain_handler_has_write_permission(const daved_domain_handler *handler, unsigned kind);
uint32_t daved_domain_handler_get_domain_policy(const daved_domain_handler *handler);
uint32_t daved_domain_handler_get_access_policy(const daved_domain_handler *handler);

/* which 0: this end of the channel; otherwise the Domain Manager's end. */
aud_error_t daved_domain_handler_get_domain_address(daved_domain_handler *handler, unsigned which,
                                                    aud_sockaddr *out);
/* Sends one DDP packet to the Domain Manager; only while connected. */
aud_error_t daved_domain_handler_send_message(daved_domain_handler *handler, const uint8_t *bytes,
                                              size_t len);

int daved_domain_handler_get_dapi_environment(const daved_domain_handler *handler);
uint16_t daved_domain_handler_get_base_component_id(const daved_domain_handler *handler);
uint16_t daved_domain_handler_get_max_num_component_ids(const daved_domain_handler *handler);

void *daved_domain_handler_get_context(const daved_domain_handler *handler);
void daved_domain_handler_set_context(daved_domain_handler *handler, void *context);
void daved_domain_handler_set_event_fn(daved_domain_handler *handler, ddh_changes_fn fn);

/*
 * For tests and fuzzing only: puts the handler in an internal state (0 to 12)
 * without the steps that lead there, then handles one channel frame as if the
 * Domain Manager had sent it.
 */
void daved_domain_handler_receive_frame_for_testing(daved_domain_handler *handler, unsigned internal_state,
                                                    unsigned type, const uint8_t *payload, size_t len);
/* The internal state, for tests. */
unsigned daved_domain_handler_get_internal_state_for_testing(const daved_domain_handler *handler);

daved_domain_handler *ddh_changes_get_domain_handler(const ddh_changes *changes);
uint32_t ddh_changes_get_change_flags(const ddh_changes *changes);
/* The error of a change with flag 0x1; AUD_SUCCESS otherwise. */
aud_error_t ddh_changes_get_error(const ddh_changes *changes);

#ifdef __cplusplus
}
#endif

#endif /* DAVED_DOMAIN_HANDLER_H */
