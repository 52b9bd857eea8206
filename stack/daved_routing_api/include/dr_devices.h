/*
 * The routing device set: the object under which routing devices are opened.
 *
 * A set owns the ARCP transport that all its devices share: one UDP socket
 * (and, on request, a local datagram socket), sixteen request slots, the
 * sequence-number counter that matches responses to requests, and the path
 * through the Domain Manager for devices of a managed domain. It is a Daved
 * API component and runs on the thread that steps the runtime:
 *
 *   dr_devices *set = NULL;
 *   if (dr_devices_new_dapi(api, &set) == AUD_SUCCESS) {
 *     ... open devices on it, step the runtime, close the devices ...
 *     dr_devices_delete(set);  // refused (AUD_ERR_INVALIDSTATE) while a device is open
 *   }
 *
 * A closed device stays in memory until the next post-processing pass, so a
 * callback running inside the close can still read it.
 */
#ifndef DR_DEVICES_H
#define DR_DEVICES_H

#include "aud_env.h"
#include "aud_error.h"
#include "aud_event_loop.h"
#include "daved_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dapi dapi;
typedef struct dr_devices dr_devices;
typedef struct dr_device dr_device;
/* The handle of an outstanding request: the address of its slot. */
typedef struct dr_request_slot *dr_request_id;

/* Called when a request completes: result 0, an aud_error_t or a routing result code. */
typedef void (*dr_response_callback)(dr_device *device, dr_request_id request, aud_error_t result);

/* Protocols of dr_devices_enable_protocol. */
enum { DR_DEVICES_PROTOCOL_UNIX = 1, DR_DEVICES_PROTOCOL_INET = 2 };

enum { DR_DEVICES_NUM_REQUEST_SLOTS = 16 };

/* AUD_ERR_INVALIDPARAMETER for a null dapi; AUD_ERR_INVALIDDATA for a dapi without a
   working environment or of an environment kind other than 1 or 2. */
aud_error_t dr_devices_new_dapi(dapi *api, dr_devices **out);
/* AUD_ERR_INVALIDPARAMETER for null; AUD_ERR_INVALIDSTATE (nothing freed) while a device is open. */
aud_error_t dr_devices_delete(dr_devices *set);

void dr_devices_set_context(dr_devices *set, void *context);
void *dr_devices_get_context(const dr_devices *set);

/* Opens the protocol's socket (success when it is open already). path: the local socket's
   path, whose directory receives a unique socket; null for the default. */
aud_error_t dr_devices_enable_protocol(dr_devices *set, int protocol, const char *path);

aud_event_loop *dr_devices_events(const dr_devices *set);
aud_env *dr_devices_get_env(const dr_devices *set);
/* The component's domain; all ones without a component. */
daved_domain_uuid dr_devices_get_domain_uuid(const dr_devices *set);
/* 1 when the component's Domain Manager connection is up. */
int dr_devices_get_ddm_is_connected(const dr_devices *set);
int dr_devices_get_fire_callbacks_on_manual_events(const dr_devices *set);

#ifdef __cplusplus
}
#endif

#endif /* DR_DEVICES_H */
