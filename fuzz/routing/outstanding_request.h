// A request that a fuzz target keeps outstanding on a routing device, so
// that the answers it hands in have something to match: the capability
// exchange until the device is ACTIVE, then a ping or an update of its
// transmit channels.
#pragma once

#include "arcp_bodies.h"
#include "dr_device.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"

namespace routing_fuzz {

inline void ignore_result(dr_device *, dr_request_id, aud_error_t) {}

struct OutstandingRequest {
  dr_devices *set = nullptr;
  dr_request_id request = nullptr;

  bool on(const dr_device *device) const {
    return request != nullptr && request->in_use && request->device == device;
  }

  // Starts the device's next request unless one is outstanding; a device that
  // is neither ACTIVE nor ready for its capabilities gets none.
  void keep(dr_device *device, bool update) {
    if (on(device)) {
      return;
    }
    request = nullptr;
    const int state = dr_device_get_state(device);
    if (state == DR_DEVICE_STATE_ACTIVE && update) {
      dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
      dr_device_update_component(device, ignore_result, &request, DR_DEVICE_COMPONENT_TXCHANNELS);
    } else if (state == DR_DEVICE_STATE_ACTIVE) {
      dr_device_ping(device, ignore_result, &request);
    } else if (state == DR_DEVICE_STATE_RESOLVED) {
      dr_device_query_capabilities(device, ignore_result, &request);
    }
  }

  // The request's message as it was sent.
  arcp_bodies::Bytes asked() const {
    const dgcp_packet *packet = dr_devices_get_request_packet(set, request);
    return arcp_bodies::Bytes(packet->message.bytes,
                              packet->message.bytes + dgcp_size(&packet->message.header));
  }
};

}  // namespace routing_fuzz
