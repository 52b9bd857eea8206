// The Daved API instance: building, wiring and tearing down the stack.
#include <cstring>
#include <new>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "dapi.h"
#include "dapi_core.h"
#include "dapi_component.h"
#include "dapi_ddp_component.h"
#include "daved_runtime.h"
#include "ddp_packet.h"

// Ties one API instance together: the domain handler carries packets and domain state, the demux
// routes packets to components, and the core holds the components. Inbound bytes go from the
// handler through a packet read to the demux, which finds the component by id in the core;
// outbound packets go from the demux back to the handler. The core asks for domain details through
// callbacks that take this struct as their context. The struct owns what its pointers name. They
// start null and are filled one after another, so that dapi_delete can tell how far a build got
// and take it down in a fixed order.
struct dapi {
  aud_env *static_env = nullptr;
  aud_env *env = nullptr;
  dapi_core core{};
  daved_runtime *runtime = nullptr;
  daved_domain_handler *domain_handler = nullptr;
  dapi_ddp_demux *demux = nullptr;
  alignas(8) uint8_t send_buffer[DAPI_DDP_SEND_BUFFER_SIZE] = {};
};

namespace {

constexpr uint16_t k_demux_component_id = 1;
constexpr uint32_t k_adhoc_access = 0x1fffffff;
// In the policy bits of db_browse.h, 5 is 0x1 | 0x4: ad-hoc browsing and SAP, without the two
// lookups through a Domain Manager.
constexpr uint32_t k_adhoc_policy = 5;

dapi *as_dapi(void *context) {
  return static_cast<dapi *>(context);
}

int32_t dapi_get_dapi_environment_cb(void *context) {
  return daved_domain_handler_get_dapi_environment(context != nullptr ? as_dapi(context)->domain_handler
                                                                      : nullptr);
}

dapi_ddp_demux *dapi_get_ddp_demux_cb(void *context) {
  return context != nullptr ? as_dapi(context)->demux : nullptr;
}

// A null out is ignored. Otherwise out is always filled, with the defaults when there is no
// handler, so the core needs no error path.
void dapi_get_active_domain_info_cb(void *context, dapi_active_domain_info *out) {
  if (out == nullptr) {
    return;
  }
  dapi *api = as_dapi(context);
  if (api == nullptr || api->domain_handler == nullptr) {
    *out = k_default_domain_info;
    return;
  }
  daved_domain_info current = daved_domain_handler_get_current_domain(api->domain_handler);
  out->domain_uuid = current.uuid;
  // The ad-hoc domain is told by its UUID and gets fixed policies; the handler's own policy values
  // are used for other domains only.
  if (daved_domain_uuid_is_adhoc(&current.uuid)) {
    out->access_policy = k_adhoc_access;
    out->domain_policy = k_adhoc_policy;
  } else {
    out->access_policy = daved_domain_handler_get_access_policy(api->domain_handler);
    // Keeps the low four bits, which cover the policy bits 0x1, 0x2, 0x4 and 0x8 of db_browse.h;
    // 0x35, for example, becomes 0x5.
    out->domain_policy = daved_domain_handler_get_domain_policy(api->domain_handler) & 0xf;
  }
}

// Without a handler the answer is AUD_ERR_NOTCONN and out is left untouched.
aud_error_t dapi_get_domain_address_cb(void *context, uint32_t which, aud_sockaddr *out) {
  dapi *api = as_dapi(context);
  if (api == nullptr || api->domain_handler == nullptr) {
    return AUD_ERR_NOTCONN;
  }
  return daved_domain_handler_get_domain_address(api->domain_handler, which, out);
}

// Folds the handler's states into two: DDH_STATE_CONNECTED counts as connected, and any other
// state, such as discovering or identified, does not.
uint32_t dapi_get_ddm_connection_state_cb(void *context) {
  dapi *api = as_dapi(context);
  if (api == nullptr || api->domain_handler == nullptr) {
    return DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED;
  }
  return daved_domain_handler_get_state(api->domain_handler) == DDH_STATE_CONNECTED
             ? DAPI_DDM_CONNECTION_STATE_CONNECTED
             : DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED;
}

// Carries the handler's component id range into the core and the demux. Handler and demux must
// both exist, which the two callers see to.
void apply_component_id_bounds(dapi *api) {
  const uint16_t base = daved_domain_handler_get_base_component_id(api->domain_handler);
  const uint16_t count = daved_domain_handler_get_max_num_component_ids(api->domain_handler);
  // Read before the new bounds go in, so that the shift below is measured from the old base.
  const uint16_t base_before = api->core.base_id;
  dapi_core_set_component_id_bounds(&api->core, base, count);
  if (base != base_before) {
    // The shift is taken modulo 65536, so a base can also move down: from 100 to 40 it is 65476,
    // which stands for -60 in 16 bits.
    dapi_core_update_component_ids(&api->core, static_cast<uint16_t>(base - base_before));
  }
  dapi_ddp_demux__config_set_component_id(api->demux, k_demux_component_id);
}

// Bytes that do not parse as a packet end here with the parser's error and never reach the demux.
aud_error_t dapi_process_inbound_packet(dapi *api, const uint8_t *bytes, size_t len) {
  ddp_packet_read_info packet;
  aud_error_t result = ddp_packet_init_read(&packet, bytes, len);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return dapi_ddp_demux__process_inbound_packet(api->demux, &packet);
}

void dapi_on_active_domain_changed(dapi *api, daved_domain_handler *) {
  dapi_core_on_active_domain_changed(&api->core);
}

void dapi_on_ddm_connection_changed(dapi *api, daved_domain_handler *) {
  // The handler is built before the demux and deleted after it, so a report can come while there
  // is no demux. During the build, dapi_new_config then applies the bounds itself.
  if (api->demux != nullptr) {
    apply_component_id_bounds(api);
  }
  // Comes after the bounds, so that the core hears of the new connection state with its component
  // ids already shifted.
  dapi_core_on_ddm_connection_state_changed(&api->core);
}

// The demux's look-up from id to component. An id the core does not know gives null.
dapi_ddp_component *dapi_get_component_by_id(void *context, uint16_t id) {
  dapi *api = as_dapi(context);
  dapi_component *component = api != nullptr ? dapi_core_component_with_id(&api->core, id) : nullptr;
  return component != nullptr ? dapi_component_get_ddp_component(component) : nullptr;
}

aud_error_t dapi_on_send_packet(void *context, const uint8_t *bytes, size_t len) {
  dapi *api = as_dapi(context);
  if (api == nullptr || api->domain_handler == nullptr) {
    return AUD_ERR_NOTSUPPORTED;
  }
  return daved_domain_handler_send_message(api->domain_handler, bytes, len);
}

}  // namespace

extern "C" {

aud_error_t dapi_new(dapi **out) {
  return dapi_new_config(nullptr, out);
}

// Builds the stack bottom up. Each step runs only while result is still success, so the first
// error skips the rest and is the one returned. On failure *out stays null.
aud_error_t dapi_new_config(const dapi_config *config, dapi **out) {
  if (out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  auto *api = new (std::nothrow) dapi;
  if (api == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  aud_error_t result = aud_env_setup_dapi(&api->static_env);
  if (result == AUD_SUCCESS) {
    result = aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &api->env);
  }
  if (result == AUD_SUCCESS) {
    result = aud_event_loop_sockets__use_poll(static_cast<aud_event_loop *>(api->env->loop));
  }
  if (result == AUD_SUCCESS) {
    const dapi_core_callbacks callbacks = {api,
                                           dapi_get_dapi_environment_cb,
                                           dapi_get_ddp_demux_cb,
                                           dapi_get_active_domain_info_cb,
                                           dapi_get_domain_address_cb,
                                           dapi_get_ddm_connection_state_cb};
    // The core receives its callbacks before the handler and the demux exist. That is why they
    // check for a null handler, or hand a null pointer on.
    result = dapi_core_initialise(&api->core, api->env, &callbacks);
  }
  if (result == AUD_SUCCESS) {
    result = daved_runtime_new(api->env, &api->runtime);
  }
  if (result == AUD_SUCCESS) {
    const ddh_callbacks callbacks = {dapi_process_inbound_packet, dapi_on_active_domain_changed,
                                     dapi_on_ddm_connection_changed};
    // The handler is given api itself, so env and runtime must already be in place for anything it
    // reads through that pointer.
    result = daved_domain_handler_new(api, &callbacks, config != nullptr ? config->ddh : nullptr,
                                      &api->domain_handler);
  }
  if (result == AUD_SUCCESS) {
    // Stored in api before it is initialised, so that dapi_delete also frees a demux whose
    // initialisation failed.
    api->demux = dapi_ddp_demux__alloc();
    result = api->demux != nullptr
                 ? dapi_ddp_demux__init(api->demux, api->send_buffer, sizeof api->send_buffer)
                 : AUD_ERR_NOMEMORY;
  }
  if (result == AUD_SUCCESS) {
    // The first setting of the bounds, needed even if the connection never changes. The demux is
    // connected to the core and the handler only after it.
    apply_component_id_bounds(api);
    dapi_ddp_demux__set_get_component(api->demux, dapi_get_component_by_id, nullptr, api);
    dapi_ddp_demux__set_on_send_packet(api->demux, dapi_on_send_packet, api);
  }
  if (result != AUD_SUCCESS) {
    // Handles a half-built instance, because members not yet reached are still null.
    dapi_delete(api);
    return result;
  }
  *out = api;
  return AUD_SUCCESS;
}

// Takes the stack down from the top. The demux goes first, as it uses send_buffer and callbacks
// into this struct; the runtime and the core go before the environment they were built on.
// Pointers are cleared on the way, so that a callback arriving during the teardown finds null for
// parts already gone.
void dapi_delete(dapi *api) {
  if (api == nullptr) {
    return;
  }
  if (api->demux != nullptr) {
    dapi_ddp_demux__free(api->demux);
    api->demux = nullptr;
  }
  if (api->domain_handler != nullptr) {
    daved_domain_handler_delete(api->domain_handler);
    api->domain_handler = nullptr;
  }
  if (api->runtime != nullptr) {
    daved_runtime_delete(api->runtime);
    api->runtime = nullptr;
  }
  if (api->env != nullptr) {
    // Refused while components are registered; the teardown goes on regardless.
    dapi_core_terminate(&api->core);
    aud_env_delete(api->env);
    api->env = nullptr;
  }
  if (api->static_env != nullptr) {
    // Released, not deleted like env: this one came from aud_env_setup_dapi, not from aud_env_new.
    aud_env_release(api->static_env);
    api->static_env = nullptr;
  }
  delete api;
}

// The instance keeps ownership here and in the two getters below; the pointers are good until
// dapi_delete.
aud_env *dapi_get_env(const dapi *api) {
  return api != nullptr ? api->env : nullptr;
}

daved_runtime *dapi_get_runtime(const dapi *api) {
  return api != nullptr ? api->runtime : nullptr;
}

daved_domain_handler *dapi_get_domain_handler(const dapi *api) {
  return api != nullptr ? api->domain_handler : nullptr;
}

}  // extern "C"
