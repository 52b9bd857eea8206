/*
 * Puts a C interface for domain device lookups on the registry template of lookup_registry.h.
 * DeviceTraits supplies the opcodes, payload functions and record type, and dapi_domain_lookup is
 * the registry built from them. The C functions check their handle for null and forward the call,
 * so the rules for sending, matching and callbacks are the template's. A handle starts at
 * dapi_domain_lookup_new and ends at dapi_domain_lookup_delete.
 */
#include "lookup/lookup_registry.h"

namespace {

struct DeviceTraits {
  using Query = ddp_domain_device_lookup_query;
  using Record = ddp_domain_lookup_device;
  using RecordFn = dapi_domain_lookup_record_fn;
  using ClosedFn = dapi_domain_lookup_closed_fn;
  static constexpr uint16_t kRegisterOpcode = DDP_OP_DEVICE_LOOKUP_REGISTER;
  static constexpr uint16_t kDeregisterOpcode = DDP_OP_DEVICE_LOOKUP_DEREGISTER;
  static constexpr uint16_t kUpdateOpcode = DDP_OP_DEVICE_LOOKUP_UPDATE;

  static aud_error_t write_register(ddp_message_write_info *message, const Query *query) {
    return ddp_domain_device_lookup_query_register_payload_write(message, query);
  }
  static aud_error_t read_update(const ddp_message_read_info *message, ddp_domain_lookup_update *update) {
    return ddp_domain_device_lookup_update_payload_read(message, update);
  }
  // ref is the record_ref that read_update filled in from the same message, so the update has to
  // be read first.
  static aud_error_t read_record(const ddp_message_read_info *message, uint16_t ref, Record *record) {
    return ddp_domain_lookup_device_read(message, ref, record);
  }
};

}  // namespace

struct dapi_domain_lookup : duvuzi_lookup::Registry<DeviceTraits> {
  using Registry::Registry;
};

extern "C" {

aud_error_t dapi_domain_lookup_new(aud_env *env, dapi_component *component, dapi_domain_lookup **out) {
  if (!out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = new (std::nothrow) dapi_domain_lookup(env, component);
  return *out ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

// Goes through destroy, not a plain delete, because the call may come from one of the registry's
// own callbacks, while a registry method is still running.
void dapi_domain_lookup_delete(dapi_domain_lookup *registry) {
  if (registry) {
    dapi_domain_lookup::destroy(registry);
  }
}

aud_error_t dapi_domain_lookup_deregister_all(dapi_domain_lookup *registry) {
  return registry ? registry->forget_all() : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t dapi_domain_lookup_register_lookup(dapi_domain_lookup *registry, void *context,
                                               dapi_domain_lookup_record_fn on_record,
                                               dapi_domain_lookup_closed_fn on_closed,
                                               ddp_domain_device_lookup_query *query) {
  return registry ? registry->register_lookup(context, on_record, on_closed, query)
                  : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t dapi_domain_lookup_deregister_lookup(dapi_domain_lookup *registry, uint32_t lookup_id) {
  return registry ? registry->deregister_lookup(lookup_id) : AUD_ERR_INVALIDPARAMETER;
}

// Sends the message only: the lookup stays registered here and its closed callback does not run,
// unlike with dapi_domain_lookup_deregister_lookup.
aud_error_t dapi_domain_lookup_send_deregister(dapi_domain_lookup *registry, uint32_t lookup_id) {
  return registry ? registry->send_deregister(lookup_id) : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t dapi_domain_lookup_process_message(dapi_domain_lookup *registry,
                                               const dapi_ddp_component__on_recv_msg *received) {
  return registry ? registry->process_message(received) : AUD_ERR_INVALIDPARAMETER;
}

}  // extern "C"
