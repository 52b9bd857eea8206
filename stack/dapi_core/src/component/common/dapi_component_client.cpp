/*
 * Gives C callers access to a component and its events: most functions check for null and then
 * forward to the component's own method or read the event's field. Null yields zero or null from
 * the getters, an error from the address query and nothing from the setters. Changing the id or
 * the domain can instead go through the core, which keeps state about its components.
 */
#include "core/dapi_core_internal.h"

extern "C" {

void *dapi_component_get_context(const dapi_component *component) {
  return component ? component->get_context() : nullptr;
}

dapi_ddp_component *dapi_component_get_ddp_component(const dapi_component *component) {
  return component ? component->get_ddp_component() : nullptr;
}

daved_domain_uuid dapi_component_get_domain_uuid(const dapi_component *component) {
  // Null gives the all-zero UUID, which means no domain; the ad-hoc domain is all ones.
  return component ? component->get_domain_uuid() : daved_domain_uuid{};
}

uint32_t dapi_component_get_domain_policy(const dapi_component *component) {
  return component ? component->get_domain_policy() : 0;
}

uint32_t dapi_component_get_domain_access_policy(const dapi_component *component) {
  return component ? component->get_domain_access_policy() : 0;
}

uint32_t dapi_component_get_ddm_connection_state(const dapi_component *component) {
  // 0 is DAPI_DDM_CONNECTION_STATE_UNKNOWN, so null does not read as "not connected".
  return component ? component->get_ddm_connection_state() : 0;
}

int dapi_component_is_domain_changing(const dapi_component *component) {
  return component ? component->is_domain_changing() : 0;
}

int32_t dapi_component_get_dapi_environment(const dapi_component *component) {
  // 0 matches neither declared environment kind (2 and 3).
  return component ? component->get_dapi_environment() : 0;
}

uint16_t dapi_component_get_id(const dapi_component *component) {
  return component ? component->get_id() : 0;
}

void dapi_component_set_id(dapi_component *component, uint16_t id) {
  // The cast gives null for a null component and for one that is not a dapi_core_component; the
  // latter, like an unregistered one, just has its id set below.
  auto *concrete = dynamic_cast<dapi_core_component *>(component);
  if (concrete && concrete->registered) {
    // The core's id bitmap must keep matching the registered ids.
    dapi_core_internal::change_id(concrete, id);
  } else if (component) {
    component->set_id(id);
  }
}

void dapi_component_set_events_enable(dapi_component *component, uint32_t enable) {
  if (component) {
    component->set_events_enable(enable);
  }
}

aud_error_t dapi_component_get_domain_address(const dapi_component *component, uint32_t which,
                                              union aud_sockaddr *address) {
  return component ? component->get_domain_address(which, address) : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t dapi_component_set_domain(dapi_component *component, const daved_domain_uuid *domain) {
  // Null arguments go on to the core unchecked, since a null domain is a valid request to follow
  // the active domain again.
  return dapi_core_set_current_domain_for_component(component, domain);
}

uint32_t dapi_component_event_get_type(const dapi_component_event *event) {
  // 0 is also DAPI_COMPONENT_EVENT_DOMAIN_CHANGING, so the result alone does not reveal a null
  // event.
  return event ? event->type : 0;
}

daved_domain_uuid dapi_component_event_get_active_domain_uuid(const dapi_component_event *event) {
  return event ? event->domain_uuid : daved_domain_uuid{};
}

uint32_t dapi_component_event_get_active_access_policy(const dapi_component_event *event) {
  return event ? event->access_policy : 0;
}

uint32_t dapi_component_event_get_active_domain_policy(const dapi_component_event *event) {
  return event ? event->domain_policy : 0;
}

uint32_t dapi_component_event_get_ddm_connection_state(const dapi_component_event *event) {
  return event ? event->ddm_connection_state : 0;
}

}  // extern "C"
