/* Small helpers the two flow tables share. */
#ifndef DR_FLOW_UTIL_H
#define DR_FLOW_UTIL_H

#include "arcp_channels.h"
#include "dr_device_private.h"
#include "dr_flows.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace dr_flow_util {

// The device goes to ERROR with the message; the result is code.
inline aud_error_t fail(dr_device *device, uint32_t code, const char *message) {
  dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, code, message);
  return static_cast<aud_error_t>(code);
}

// The all-media interface limit of the device.
inline uint16_t interface_limit(const dr_device *device) {
  const drm_device *model = dr_device_get_model(device);
  const drm_media_capabilities *all =
      model != nullptr ? drm_device_media_capabilities(model, DRM_MEDIA_TYPE_ALL) : nullptr;
  return all != nullptr ? all->interfaces : 0;
}

// An ARCP socket address of family 2 as an IPv4 address, anything else as null.
inline void set_address(aud_sockaddr *address, const uint8_t *arcp_address) {
  if (arcp_address != nullptr && arcp_sockaddr_family(arcp_address) == 2) {
    aud_sockaddr_init_inet(address, arcp_sockaddr_inaddr_raw(arcp_address),
                           ntohs(arcp_sockaddr_port_raw(arcp_address)));
  } else {
    aud_sockaddr_init_null(address);
  }
}

// An empty table of either kind; null when out of memory.
template <typename Table>
Table *new_table(dr_device *device, dr_handles *handles, uint16_t max_slots) {
  auto *table = static_cast<Table *>(std::calloc(1, sizeof(Table)));
  if (table != nullptr) {
    table->device = device;
    table->handles = handles;
    table->max_slots = max_slots;
  }
  return table;
}

inline void detach(dr_flow_handle *&handle) {
  if (handle != nullptr) {
    *handle = nullptr;
    handle = nullptr;
  }
}

}  // namespace dr_flow_util

#endif /* DR_FLOW_UTIL_H */
