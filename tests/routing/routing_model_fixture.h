// Building routing models of a given shape for the model's tests.
#ifndef ROUTING_MODEL_FIXTURE_H
#define ROUTING_MODEL_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "routing_model.h"
#include "routing_model_rx.h"
#include "routing_model_tx.h"

namespace routing_model_test {

struct ModelDeleter {
  void operator()(drm_device *d) const { drm_device_delete(d); }
};
using Model = std::unique_ptr<drm_device, ModelDeleter>;

inline drm_media_capabilities caps(uint16_t interfaces, uint16_t tx_channels, uint16_t tx_labels,
                                   uint16_t tx_flows, uint16_t tx_slots, uint16_t rx_slots,
                                   uint16_t rx_channels, uint16_t rx_flows, uint16_t rx_channel_formats = 0) {
  return {interfaces, tx_channels, tx_labels,   tx_flows, tx_slots,
          0,          rx_slots,    rx_channels, rx_flows, rx_channel_formats};
}

// Limits of audio, video and ancillary; a media type with all counts 0 is not added.
struct Shape {
  std::array<drm_media_capabilities, DRM_NUM_MEDIA_TYPES> limits{};
  uint16_t display_groups = 0;
};

inline drm_struct_sizes default_sizes() {
  drm_struct_sizes s;
  drm_struct_sizes_init_defaults(&s);
  return s;
}

// The sizes the routing device asks for.
inline drm_struct_sizes routing_sizes() {
  drm_struct_sizes s = default_sizes();
  s.txchannel = 192;
  s.rxchannel = 392;
  s.rxflow = 488;
  return s;
}

inline bool is_empty(const drm_media_capabilities &c) {
  const drm_media_capabilities zero{};
  return std::memcmp(&c, &zero, sizeof c) == 0;
}

// New model, limits, format lists, display groups and limits done, then the
// limits as current capabilities and the first rebuild, as the routing device does.
inline Model build(const Shape &shape, const drm_struct_sizes &sizes = routing_sizes()) {
  drm_device *raw = nullptr;
  EXPECT_EQ(AUD_SUCCESS, drm_device_new(&sizes, &raw));
  Model model(raw);
  if (!model) {
    return model;
  }
  for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
    const drm_media_capabilities &l = shape.limits[m];
    if (is_empty(l)) {
      continue;
    }
    EXPECT_EQ(AUD_SUCCESS, drm_device__add_limits_for_media(model.get(), 3 + m, &l));
    if (l.rx_channel_formats && l.rx_channels) {
      EXPECT_EQ(AUD_SUCCESS,
                drm_rxchannels_allocate_format_lists_for_media(model->rx, 3 + m, l.rx_channel_formats));
    }
  }
  EXPECT_EQ(AUD_SUCCESS, drm_device__add_limit_for_display_groups(model.get(), shape.display_groups));
  EXPECT_EQ(AUD_SUCCESS, drm_device__limits_done(model.get()));
  for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
    if (shape.limits[m].interfaces) {
      EXPECT_EQ(AUD_SUCCESS, drm_device_update_capabilities_for_media(model.get(), 3 + m, &shape.limits[m]));
    }
  }
  EXPECT_EQ(AUD_SUCCESS, drm_device_update_model(model.get()));
  return model;
}

template <class T>
T *record(drm_resource_media &set, drm_media_type media, uint16_t index) {
  return static_cast<T *>(set.media[media - 3].h.handles[index]);
}

}  // namespace routing_model_test

#endif  // ROUTING_MODEL_FIXTURE_H
