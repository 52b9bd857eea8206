// The device's side of Domain Manager lookups: a device of a managed domain
// is found by its advertised name and resolved from the record that comes back.
#include "aud_log.h"
#include "dr_device_private.h"
#include "dr_devices_internal.h"
#include "dr_domain.h"

#include <cstring>

namespace {

// Device id 0 names no device, whatever the component.
bool routing_address_is_zero(const ddp_domain_routing_address &address) {
  return address.device_id == 0;
}

}  // namespace

extern "C" {

aud_error_t dr_device_create_lookup(dr_device *device) {
  if (device == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  uint32_t lookup_id = 0;
  aud_error_t result = routing_domain_lookup_device_with_name(
      dr_devices_get_routing_domain(dr_device_get_devices(device)), device, dr_device_on_handle_lookup,
      dr_device_on_lookup_closed, dr_device_get_opened_name(device), &lookup_id);
  if (result == AUD_SUCCESS) {
    dr_device_set_lookup_id(device, lookup_id);
  }
  return result;
}

void dr_device_on_handle_lookup(void *context, const ddp_domain_lookup_device *record) {
  auto *device = static_cast<dr_device *>(context);
  if (device == nullptr || record == nullptr || !record->details_present) {
    return;
  }
  const bool resolving = dr_device_get_internal_state(device) == DR_DEVICE_INTERNAL_STATE_RESOLVING;
  if (routing_address_is_zero(record->routing_address)) {
    if (resolving) {
      dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, AUD_ERR_INVALIDDATA, nullptr);
    }
    return;
  }
  if (!(record->services_mask & DDP_LOOKUP_SERVICES_ARCP)) {
    return;
  }
  const ddp_domain_lookup_service &arcp = record->services[DDP_LOOKUP_SERVICE_ARCP];
  if (arcp.type == nullptr || std::strcmp(arcp.type, k_arcp_service_type) != 0) {
    return;
  }
  if (resolving) {
    if (dr_device_extract_arcp_info(device, arcp.txt, arcp.txt_length) != AUD_SUCCESS) {
      return;
    }
    dr_device_set_routing_address(device, record->routing_address);
    dr_device_set_via_ddm(device, 1);
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_RESOLVED, 0, nullptr);
  }
  const uint32_t lookup_id = dr_device_get_lookup_id(device);
  if (lookup_id != 0 &&
      routing_domain_cancel_lookup(dr_devices_get_routing_domain(dr_device_get_devices(device)), lookup_id) ==
          AUD_SUCCESS) {
    dr_device_set_lookup_id(device, 0);
  }
}

void dr_device_on_lookup_closed(void *context, uint32_t reason, uint16_t ddp_status) {
  auto *device = static_cast<dr_device *>(context);
  if (device == nullptr) {
    return;
  }
  // A closed lookup is gone, whatever the reason: forget its id so that a new
  // Domain Manager connection can start another.
  dr_device_set_lookup_id(device, 0);
  if (reason == DAPI_DOMAIN_LOOKUP_CLOSED_FAILED) {
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR,
                        routing_domain_ddp_status_to_error(ddp_status), "Lookup Failure");
  }
}

}  // extern "C"
