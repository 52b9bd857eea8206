/*
 * Creates and deletes components and carries a domain change through one of them.
 * dapi_component_new fills in the current state, registers the component to get an id, builds the
 * endpoint with that id and sets the callbacks last. Deletion goes through destroy, at once or,
 * while the core is dispatching, when end_dispatch sweeps up the marked components.
 */
#include "core/dapi_core_internal.h"

#include <cstring>
#include <new>

bool dapi_core_component::make_endpoint(dapi_ddp_demux *demux) {
  dapi_ddp_component *endpoint = dapi_ddp_component__new(demux, id_);
  if (!endpoint) {
    return false;
  }
  try {
    endpoint_ = std::shared_ptr<dapi_ddp_component>(endpoint, dapi_ddp_component__delete);
  } catch (const std::bad_alloc &) {
    // The shared_ptr constructor has already deleted the endpoint.
    return false;
  }
  return true;
}

// events_enable_ starts at 0, so a new component gets no events until set_events_enable turns them
// on.
void dapi_core_component::deliver(const dapi_component_event &event) {
  if (events_enable_ && on_event_ && !deletion_pending) {
    on_event_(this, &event);
  }
}

void dapi_core_component::set_domain_fields(const dapi_active_domain_info &info) {
  domain_uuid_ = info.domain_uuid;
  domain_policy_ = info.domain_policy;
  access_policy_ = info.access_policy;
}

// During the CHANGING event the getters still return the old domain and is_domain_changing is 1;
// by the CHANGED event both have moved on. Callers hold a dispatch bracket, so a callback that
// deletes the component does not free it under this method, and the second event is then dropped.
bool dapi_core_component::change_domain(const dapi_active_domain_info &info) {
  if (std::memcmp(&domain_uuid_, &info.domain_uuid, sizeof domain_uuid_) == 0) {
    return false;
  }
  dapi_component_event event{};
  event.domain_uuid = info.domain_uuid;
  event.access_policy = info.access_policy;
  event.domain_policy = info.domain_policy;
  domain_changing_ = 1;
  event.type = DAPI_COMPONENT_EVENT_DOMAIN_CHANGING;
  deliver(event);
  set_domain_fields(info);
  domain_changing_ = 0;
  event.type = DAPI_COMPONENT_EVENT_DOMAIN_CHANGED;
  deliver(event);
  return true;
}

aud_error_t dapi_core_component::get_domain_address(uint32_t which, union aud_sockaddr *address) const {
  if (!core_ || !core_->callbacks.get_domain_address) {
    return AUD_ERR_NOTCONN;
  }
  return core_->callbacks.get_domain_address(core_->callbacks.context, which, address);
}

void dapi_core_internal::destroy(dapi_core_component *component) {
  dapi_core_deregister_component(component->core(), component);
  delete component;
}

extern "C" {

dapi_component *dapi_component_new(dapi_core *core, void *context, dapi_component_event_fn on_event,
                                   dapi_ddp_component__on_recv_msg_fn on_ddp_message) {
  if (!core) {
    return nullptr;
  }
  auto *component = new (std::nothrow) dapi_core_component(core);
  if (!component) {
    return nullptr;
  }
  const dapi_core_callbacks &cb = core->callbacks;
  component->set_environment_kind(cb.get_dapi_environment ? cb.get_dapi_environment(cb.context)
                                                          : int32_t{DAPI_ENVIRONMENT_NONE});
  component->set_domain_fields(dapi_core_internal::active_domain(core));
  component->set_ddm_connection_state(cb.get_ddm_connection_state
                                          ? cb.get_ddm_connection_state(cb.context)
                                          : uint32_t{DAPI_DDM_CONNECTION_STATE_UNKNOWN});
  if (dapi_core_register_component(core, component) != AUD_SUCCESS) {
    // Not in the registry yet, so a plain delete is enough; the later failure needs destroy to
    // undo the registration.
    delete component;
    return nullptr;
  }
  dapi_ddp_demux *demux = cb.get_ddp_demux ? cb.get_ddp_demux(cb.context) : nullptr;
  if (!component->make_endpoint(demux)) {
    dapi_core_internal::destroy(component);
    return nullptr;
  }
  component->set_callbacks(context, on_event, on_ddp_message);
  return component;
}

void dapi_component_delete(dapi_component *component) {
  auto *concrete = dynamic_cast<dapi_core_component *>(component);
  if (!concrete) {
    // A null handle also lands here, where delete does nothing.
    delete component;
    return;
  }
  // The core's loops may be standing on this node, so it is only marked; the handle remains
  // allocated until the outermost bracket ends.
  if (concrete->registered && concrete->core()->dispatching > 0) {
    concrete->deletion_pending = true;
    return;
  }
  dapi_core_internal::destroy(concrete);
}

}  // extern "C"
