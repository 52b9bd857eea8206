/*
 * The component core of a dapi: the registry of components.
 *
 * The core hands out component ids, keeps every component in registration
 * order and, when the domain handler reports a new active domain, new rights
 * or a new Domain Manager connection state, updates each component and calls
 * its event callback. It reaches its dapi only through the dapi_core_callbacks
 * record; clients reach the core through their environment
 * (aud_env_get_dapi_core). The dapi embeds one core:
 *
 *   dapi_core_callbacks cb = {dapi, env_kind_cb, demux_cb, active_domain_cb, address_cb, ddm_state_cb};
 *   dapi_core_initialise(&dapi->core, env, &cb);
 *   dapi_core_set_component_id_bounds(&dapi->core, 1, 0);   // components get 2 .. 0x7fff
 *   ... dapi_core_on_active_domain_changed(&dapi->core) when the domain handler says so ...
 *   dapi_core_terminate(&dapi->core);                        // once every component is gone
 *
 * Event callbacks run inside the dispatches; a callback may delete any
 * component, whose freeing then waits for the end of the dispatch.
 */
#ifndef DAPI_CORE_H
#define DAPI_CORE_H

#include "aud_error.h"
#include "dapi_component.h"
#include "dapi_ddp_component.h"
#include "daved_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct aud_env;
union aud_sockaddr;

/* The active domain as the dapi reports it. */
typedef struct dapi_active_domain_info {
  daved_domain_uuid domain_uuid;
  uint32_t access_policy;
  uint32_t domain_policy;
} dapi_active_domain_info;

/* How the core reaches its dapi; each function may be null. */
typedef struct dapi_core_callbacks {
  void *context;
  int32_t (*get_dapi_environment)(void *context);
  dapi_ddp_demux *(*get_ddp_demux)(void *context);
  void (*get_active_domain_info)(void *context, dapi_active_domain_info *info);
  aud_error_t (*get_domain_address)(void *context, uint32_t which, union aud_sockaddr *address);
  uint32_t (*get_ddm_connection_state)(void *context);
} dapi_core_callbacks;

/* The ad-hoc domain (all-ones UUID), access bits 5, policy 3: the active domain without a callback. */
extern const dapi_active_domain_info k_default_domain_info;

struct dapi_core_registry;

struct dapi_core {
  struct aud_env *env; /* null after dapi_core_terminate */
  struct dapi_core_registry *registry;
  uint16_t base_id;
  uint16_t max_id;
  uint16_t next_id;
  dapi_core_callbacks callbacks;
  int dispatching; /* depth of event deliveries in progress */
};

/* The core whose environment this is (the environment's context). */
dapi_core *aud_env_get_dapi_core(struct aud_env *env);

/* Makes the core the environment's context. */
aud_error_t dapi_core_initialise(dapi_core *core, struct aud_env *env, const dapi_core_callbacks *callbacks);
/* AUD_ERR_INVALIDSTATE while any component is registered. */
aud_error_t dapi_core_terminate(dapi_core *core);

/* Returns how many ids above the base may be given (max - base, at least 0). */
int dapi_core_set_component_id_bounds(dapi_core *core, uint16_t base, uint16_t count);
void dapi_core_update_component_ids(dapi_core *core, uint16_t delta);
dapi_component *dapi_core_component_with_id(const dapi_core *core, uint16_t id);

aud_error_t dapi_core_register_component(dapi_core *core, dapi_component *component);
void dapi_core_deregister_component(dapi_core *core, dapi_component *component);
aud_error_t dapi_core_set_current_domain_for_component(dapi_component *component,
                                                       const daved_domain_uuid *domain);

void dapi_core_on_active_domain_changed(dapi_core *core);
void dapi_core_on_ddm_connection_state_changed(dapi_core *core);

#ifdef __cplusplus
}
#endif

#endif /* DAPI_CORE_H */
