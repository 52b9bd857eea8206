/*
 * Domain Manager lookups of devices and SDP sessions, one registry per component.
 *
 * In a managed domain a client finds devices (by name, by id64 or all of
 * them) and stream descriptions by registering lookups with the Domain
 * Manager. The Domain Manager answers with matching records and keeps
 * pushing updates until the lookup is deregistered or it marks the last
 * update. A client owns one registry on its component, hands every inbound
 * DDP message with a lookup opcode to dapi_domain_lookup_process_message (or
 * the SDP twin), and hears of records and closures through its callbacks:
 *
 *   dapi_domain_lookup *lookups;
 *   dapi_domain_lookup_new(env, component, &lookups);
 *   ddp_domain_device_lookup_query q = {domain, 0, DDP_DEVICE_LOOKUP_FLAG_NAME};
 *   strcpy(q.name, "mic-1");
 *   dapi_domain_lookup_register_lookup(lookups, client, on_record, on_closed, &q);
 *   ... q.lookup_id names the lookup; on_closed is its last call ...
 *   dapi_domain_lookup_delete(lookups);  // deregisters what is left, without callbacks
 *
 * Records point into the received packet and are valid only during the
 * record callback. Callbacks may register and deregister lookups and delete
 * the registry itself.
 */
#ifndef DAPI_DOMAIN_LOOKUP_H
#define DAPI_DOMAIN_LOOKUP_H

#include "aud_error.h"
#include "dapi_component.h"
#include "dapi_ddp_component.h"
#include "ddp_lookup.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct aud_env;

typedef struct dapi_domain_lookup dapi_domain_lookup;
typedef struct dapi_domain_sdp_lookup dapi_domain_sdp_lookup;

/* Why a lookup closed. */
enum {
  DAPI_DOMAIN_LOOKUP_CLOSED_FINISHED = 1,     /* the Domain Manager marked the last update */
  DAPI_DOMAIN_LOOKUP_CLOSED_DEREGISTERED = 3, /* deregistered by the client */
  DAPI_DOMAIN_LOOKUP_CLOSED_FAILED = 4        /* the register request failed with the given status */
};

typedef void (*dapi_domain_lookup_record_fn)(void *context, const ddp_domain_lookup_device *record);
typedef void (*dapi_domain_lookup_closed_fn)(void *context, uint32_t reason, uint16_t ddp_status);
typedef void (*dapi_domain_sdp_lookup_record_fn)(void *context, const ddp_domain_lookup_sdp *record);
typedef void (*dapi_domain_sdp_lookup_closed_fn)(void *context, uint32_t reason, uint16_t ddp_status);

aud_error_t dapi_domain_lookup_new(struct aud_env *env, dapi_component *component, dapi_domain_lookup **out);
void dapi_domain_lookup_delete(dapi_domain_lookup *registry);
/* Sends every lookup's deregister request and forgets it without calling back; the last send error. */
aud_error_t dapi_domain_lookup_deregister_all(dapi_domain_lookup *registry);
/* On success query->lookup_id holds the new lookup's id. */
aud_error_t dapi_domain_lookup_register_lookup(dapi_domain_lookup *registry, void *context,
                                               dapi_domain_lookup_record_fn on_record,
                                               dapi_domain_lookup_closed_fn on_closed,
                                               ddp_domain_device_lookup_query *query);
/* Sends the deregister request and closes the lookup (reason 3); returns the send result. */
aud_error_t dapi_domain_lookup_deregister_lookup(dapi_domain_lookup *registry, uint32_t lookup_id);
aud_error_t dapi_domain_lookup_send_deregister(dapi_domain_lookup *registry, uint32_t lookup_id);
aud_error_t dapi_domain_lookup_process_message(dapi_domain_lookup *registry,
                                               const dapi_ddp_component__on_recv_msg *received);

aud_error_t dapi_domain_sdp_lookup_new(struct aud_env *env, dapi_component *component,
                                       dapi_domain_sdp_lookup **out);
void dapi_domain_sdp_lookup_delete(dapi_domain_sdp_lookup *registry);
aud_error_t dapi_domain_sdp_lookup_deregister_all(dapi_domain_sdp_lookup *registry);
aud_error_t dapi_domain_sdp_lookup_register_lookup(dapi_domain_sdp_lookup *registry, void *context,
                                                   dapi_domain_sdp_lookup_record_fn on_record,
                                                   dapi_domain_sdp_lookup_closed_fn on_closed,
                                                   ddp_domain_sdp_lookup_query *query);
aud_error_t dapi_domain_sdp_lookup_deregister_lookup(dapi_domain_sdp_lookup *registry, uint32_t lookup_id);
aud_error_t dapi_domain_sdp_lookup_send_deregister(dapi_domain_sdp_lookup *registry, uint32_t lookup_id);
aud_error_t dapi_domain_sdp_lookup_process_message(dapi_domain_sdp_lookup *registry,
                                                   const dapi_ddp_component__on_recv_msg *received);

#ifdef __cplusplus
}
#endif

#endif /* DAPI_DOMAIN_LOOKUP_H */
