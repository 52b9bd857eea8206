/*
 * Components: how a protocol client belongs to a dapi.
 *
 * Every protocol client (ConMon client, browse, routing device set, ConMon
 * manager client) makes one component on the dapi's core. The component gives
 * it a 16-bit id (2 to 0x7fff in a dapi; id 1 is the DDP demultiplexer), a DDP
 * endpoint for traffic through the Domain Manager, and a cached view of its
 * domain: UUID, access permission bits, domain policy flags and the Domain
 * Manager connection state. When these change the core calls the
 * component's event callback, once events are enabled:
 *
 *   dapi_core *core = aud_env_get_dapi_core(dapi_get_env(dapi));
 *   dapi_component *c = dapi_component_new(core, client, on_event, on_ddp_message);
 *   dapi_component_set_events_enable(c, 1);
 *   ...
 *   dapi_component_delete(c);  // may be called from inside on_event
 *
 * A component follows the dapi's active domain unless it is pinned to one
 * with dapi_component_set_domain.
 */
#ifndef DAPI_COMPONENT_H
#define DAPI_COMPONENT_H

#include "aud_error.h"
#include "dapi_ddp_component.h"
#include "daved_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

union aud_sockaddr;
typedef struct dapi_core dapi_core;
typedef struct dapi_component dapi_component;

enum {
  DAPI_COMPONENT_EVENT_DOMAIN_CHANGING = 0,
  DAPI_COMPONENT_EVENT_DOMAIN_CHANGED = 1,
  DAPI_COMPONENT_EVENT_DDM_CONNECTION = 2,
  DAPI_COMPONENT_EVENT_DOMAIN_POLICY = 3,
  DAPI_COMPONENT_EVENT_ACCESS_POLICY = 4
};

enum {
  DAPI_DDM_CONNECTION_STATE_UNKNOWN = 0,
  DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED = 1,
  DAPI_DDM_CONNECTION_STATE_CONNECTED = 2
};

/* Environment kinds a component can report. */
enum { DAPI_ENVIRONMENT_STANDALONE_DOMAIN_HANDLER = 2, DAPI_ENVIRONMENT_NONE = 3 };

/* Access permission bits a pinned domain gets. */
enum { DAPI_COMPONENT_PINNED_ACCESS = 3 };

typedef struct dapi_component_event {
  uint32_t type;
  daved_domain_uuid domain_uuid;
  uint32_t access_policy;
  uint32_t domain_policy;
  uint32_t ddm_connection_state;
} dapi_component_event;

typedef void (*dapi_component_event_fn)(dapi_component *component, const dapi_component_event *event);

/* Registered and with its DDP endpoint, or null when no id is free or the endpoint cannot be made. */
dapi_component *dapi_component_new(dapi_core *core, void *context, dapi_component_event_fn on_event,
                                   dapi_ddp_component__on_recv_msg_fn on_ddp_message);
/* Deregisters and frees; while the core delivers events, only once that delivery is over. */
void dapi_component_delete(dapi_component *component);

void *dapi_component_get_context(const dapi_component *component);
dapi_ddp_component *dapi_component_get_ddp_component(const dapi_component *component);
daved_domain_uuid dapi_component_get_domain_uuid(const dapi_component *component);
uint32_t dapi_component_get_domain_policy(const dapi_component *component);
uint32_t dapi_component_get_domain_access_policy(const dapi_component *component);
uint32_t dapi_component_get_ddm_connection_state(const dapi_component *component);
int dapi_component_is_domain_changing(const dapi_component *component);
int32_t dapi_component_get_dapi_environment(const dapi_component *component);
uint16_t dapi_component_get_id(const dapi_component *component);
/* For the core only. */
void dapi_component_set_id(dapi_component *component, uint16_t id);
void dapi_component_set_events_enable(dapi_component *component, uint32_t enable);
/* The Domain Manager connection's address; AUD_ERR_NOTCONN when the dapi has none. */
aud_error_t dapi_component_get_domain_address(const dapi_component *component, uint32_t which,
                                              union aud_sockaddr *address);
/* Pins the component to a domain, or with null makes it follow the active domain again. */
aud_error_t dapi_component_set_domain(dapi_component *component, const daved_domain_uuid *domain);

uint32_t dapi_component_event_get_type(const dapi_component_event *event);
daved_domain_uuid dapi_component_event_get_active_domain_uuid(const dapi_component_event *event);
uint32_t dapi_component_event_get_active_access_policy(const dapi_component_event *event);
uint32_t dapi_component_event_get_active_domain_policy(const dapi_component_event *event);
uint32_t dapi_component_event_get_ddm_connection_state(const dapi_component_event *event);

#ifdef __cplusplus
}
#endif

#endif /* DAPI_COMPONENT_H */
