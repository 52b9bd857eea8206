/* Small helpers the two flow tables share. */
#ifndef DR_FLOW_UTIL_H
#define DR_FLOW_UTIL_H

#include "arcp_channels.h"
#include "dr_device_private.h"
#include "dr_flows.h"

#include <arpa/inet.h>

#include <algorithm>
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

// The position of the flow with the media type and id in its table, or -1.
inline int index_get(const dr_flow_index &index, unsigned media_type, uint16_t media_id) {
  const unsigned t = media_type - DAVED_MEDIA_TYPE_AUDIO;
  if (t >= 3 || media_id >= index.sizes[t]) {
    return -1;
  }
  return static_cast<int>(index.positions[t][media_id]) - 1;
}

inline aud_error_t index_set(dr_flow_index &index, unsigned media_type, uint16_t media_id,
                             uint16_t position) {
  const unsigned t = media_type - DAVED_MEDIA_TYPE_AUDIO;
  if (t >= 3) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (media_id >= index.sizes[t]) {
    uint32_t size = index.sizes[t] != 0 ? index.sizes[t] : 16;
    while (size <= media_id) {
      size *= 2;
    }
    auto *grown = static_cast<uint16_t *>(std::realloc(index.positions[t], size * sizeof(uint16_t)));
    if (grown == nullptr) {
      return AUD_ERR_NOMEMORY;
    }
    std::fill(grown + index.sizes[t], grown + size, uint16_t{0});
    index.positions[t] = grown;
    index.sizes[t] = size;
  }
  index.positions[t][media_id] = static_cast<uint16_t>(position + 1);
  return AUD_SUCCESS;
}

// Forgets every position; the storage is kept for the next fill.
inline void index_reset(dr_flow_index &index) {
  for (unsigned t = 0; t < 3; t++) {
    std::fill(index.positions[t], index.positions[t] + index.sizes[t], uint16_t{0});
  }
}

inline void index_free(dr_flow_index &index) {
  for (unsigned t = 0; t < 3; t++) {
    std::free(index.positions[t]);
    index.positions[t] = nullptr;
    index.sizes[t] = 0;
  }
}

inline void detach(dr_flow_handle *&handle) {
  if (handle != nullptr) {
    *handle = nullptr;
    handle = nullptr;
  }
}

}  // namespace dr_flow_util

#endif /* DR_FLOW_UTIL_H */
