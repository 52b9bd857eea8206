// The per-media views of a routing device.
#include "arcp_media.h"
#include "dr_device_internal.h"

// A null device or a type outside audio to ancillary gives null. The views lie in type order, so
// the type's distance from audio is the index.
dr_media_device *dr_media_device_for_media_type(dr_device *device, unsigned media_type) {
  if (device == nullptr || media_type < DAVED_MEDIA_TYPE_AUDIO || media_type > DAVED_MEDIA_TYPE_ANCILLARY) {
    return nullptr;
  }
  return &device->media[media_type - DAVED_MEDIA_TYPE_AUDIO];
}

namespace {

// The transmit and the receive side of a view: the model's channels of a
// media type and the device's array that holds them in global id order.
struct TxSide {
  using Channel = dr_txchannel;
  // Needs device->model; get_channels and dr_media_device_num_rxchannels test it before they call
  // the count of a side.
  static uint16_t count(const dr_device *device, unsigned media_type) {
    return drm_tx_num_media_channels(device->model->tx, media_type);
  }
  static Channel *with_id(dr_device *device, unsigned media_type, uint16_t id) {
    return drm_tx_media_channel_with_id(device->model->tx, media_type, id);
  }
  static Channel **array(dr_device *device) { return device->txchannels; }
  static uint16_t global_id(const Channel *channel) { return dr_txchannel_get_global_id(channel); }
};

struct RxSide {
  using Channel = dr_rxchannel;
  static uint16_t count(const dr_device *device, unsigned media_type) {
    return drm_rx_num_media_channels(device->model->rx, media_type);
  }
  static Channel *with_id(dr_device *device, unsigned media_type, uint16_t id) {
    return drm_rx_media_channel_with_id(device->model->rx, media_type, id);
  }
  static Channel **array(dr_device *device) { return device->rxchannels; }
  static uint16_t global_id(const Channel *channel) { return dr_rxchannel_get_global_id(channel); }
};

// Looks up a channel by its 1-based id within the view's media type. The device must be active. An
// id of 0 or past the model's count is a bad parameter, while an unsupported type or a missing
// record is reported as not found. A null out just tests for the channel.
template <class Side>
aud_error_t channel_by_id(dr_media_device *view, uint16_t id, typename Side::Channel **out) {
  if (view == nullptr || view->device == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dr_device *device = view->device;
  if (device->state != DR_DEVICE_INTERNAL_STATE_ACTIVE) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (id == 0 || id > Side::count(device, view->media_type)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!dr_device_is_media_type_supported(device, view->media_type)) {
    return AUD_ERR_NOTFOUND;
  }
  typename Side::Channel *channel = Side::with_id(device, view->media_type, id);
  if (channel == nullptr) {
    return AUD_ERR_NOTFOUND;
  }
  if (out != nullptr) {
    *out = channel;
  }
  return AUD_SUCCESS;
}

// Gives the view's channels as a slice of the device's array, without copying them. The count is
// available from the querying state on, but a non-empty array needs the active state because
// channel_by_id finds its start.
template <class Side>
aud_error_t get_channels(dr_media_device *view, uint16_t *count, typename Side::Channel ***array) {
  if (view == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dr_device *device = view->device;
  if (device == nullptr || device->state < DR_DEVICE_INTERNAL_STATE_QUERYING) {
    return AUD_ERR_INVALIDSTATE;
  }
  const uint16_t n = device->model != nullptr ? Side::count(device, view->media_type) : 0;
  // Written before the array is looked up, so the count is set even when that lookup fails.
  if (count != nullptr) {
    *count = n;
  }
  if (array != nullptr) {
    if (n == 0) {
      *array = nullptr;
    } else {
      // Channel 1 of the type marks the start of the run: with a global id of 65 the slice begins
      // at element 64. This holds as long as the channels of one type have consecutive global ids.
      typename Side::Channel *first = nullptr;
      const aud_error_t result = channel_by_id<Side>(view, 1, &first);
      if (result != AUD_SUCCESS) {
        return result;
      }
      *array = Side::array(device) + (Side::global_id(first) - 1);
    }
  }
  return AUD_SUCCESS;
}

}  // namespace

aud_error_t dr_media_device_txchannel_by_id(dr_media_device *view, uint16_t id, dr_txchannel **out) {
  return channel_by_id<TxSide>(view, id, out);
}

aud_error_t dr_media_device_get_txchannels(dr_media_device *view, uint16_t *count, dr_txchannel ***array) {
  return get_channels<TxSide>(view, count, array);
}

aud_error_t dr_media_device_rxchannel_by_id(dr_media_device *view, uint16_t id, dr_rxchannel **out) {
  return channel_by_id<RxSide>(view, id, out);
}

aud_error_t dr_media_device_get_rxchannels(dr_media_device *view, uint16_t *count, dr_rxchannel ***array) {
  return get_channels<RxSide>(view, count, array);
}

// Returns 0 before the querying state or without a model as well, so 0 alone does not prove that
// the device has no receive channels.
uint16_t dr_media_device_num_rxchannels(const dr_media_device *view) {
  if (view == nullptr || view->device == nullptr || view->device->model == nullptr ||
      view->device->state < DR_DEVICE_INTERNAL_STATE_QUERYING) {
    return 0;
  }
  return RxSide::count(view->device, view->media_type);
}

// Returns the 1-based id or position of the first stale item. Because these start at 1, 0 can
// stand for nothing stale.
int dr_media_device_first_stale_component(dr_media_device *view, dr_device_component component) {
  if (view == nullptr || view->device == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dr_device *device = view->device;
  if (component == DR_DEVICE_COMPONENT_TXCHANNELS) {
    uint16_t count = 0;
    dr_txchannel **channels = nullptr;
    if (dr_media_device_get_txchannels(view, &count, &channels) != AUD_SUCCESS || channels == nullptr) {
      return 0;
    }
    // The view's channels are a run of the device's array: the scan starts at the run's start.
    const unsigned start = static_cast<unsigned>(channels - device->txchannels);
    // The device's scan may run on past this view, so a hit at or beyond start + count belongs to
    // another type and counts as none. With start 64 and count 8, index 71 is reported and 72 is
    // not.
    dr_txchannel *stale = dr_device_first_stale_txchannel(device, start);
    return stale != nullptr && dr_txchannel_ext_of(stale)->index < start + count ? dr_txchannel_get_id(stale)
                                                                                 : 0;
  }
  if (component == DR_DEVICE_COMPONENT_RXCHANNELS) {
    // The whole receive array is walked and filtered by type, so unlike the transmit case this
    // does not depend on the active state.
    for (unsigned i = 0; i < device->rxchannel_count; i++) {
      const dr_rxchannel *channel = device->rxchannels[i];
      if (channel->identity.media_type == view->media_type && dr_rxchannel_is_stale(channel)) {
        return dr_rxchannel_get_id(channel);
      }
    }
    return 0;
  }
  if (component == DR_DEVICE_COMPONENT_TXLABELS) {
    // Labels are not split by media type here: the result is the position in the device's label
    // array plus one, so element 0 gives 1.
    for (unsigned i = 0; device->txlabels != nullptr && i < device->txlabel_count; i++) {
      if (device->txlabels[i].stale) {
        return static_cast<int>(i + 1);
      }
    }
  }
  return 0;
}

extern "C" aud_error_t dr_device_get_media_txchannels(dr_device *device, unsigned media_type, uint16_t *count,
                                                      dr_txchannel ***array) {
  if (device == nullptr) {
    return AUD_ERR_NOTSUPPORTED;
  }
  // Type 1 goes to the device-wide call and does not pass through the state checks of a view.
  if (media_type == 1) {
    return dr_device_get_txchannels__all(device, count, array);
  }
  dr_media_device *view = dr_media_device_for_media_type(device, media_type);
  if (view == nullptr) {
    return AUD_ERR_NOTSUPPORTED;
  }
  return dr_media_device_get_txchannels(view, count, array);
}

// Adds at most one range per supported media type, starting at that type's first stale item, and
// returns how many were added. A result of 0 tells the caller that the packet gained no range.
unsigned dr_media_device_add_stale_ranges(dr_device *device, dgcp_packet *packet,
                                          dr_device_component component) {
  unsigned ranges = 0;
  for (unsigned type = DAVED_MEDIA_TYPE_AUDIO; type <= DAVED_MEDIA_TYPE_ANCILLARY; type++) {
    if (!dr_device_is_media_type_supported(device, type)) {
      continue;
    }
    const int first =
        dr_media_device_first_stale_component(dr_media_device_for_media_type(device, type), component);
    if (first > 0 && arcp_media_query_range_add_range(packet, static_cast<uint16_t>(type),
                                                      static_cast<uint16_t>(first), 0) != 0) {
      ranges++;
    }
  }
  return ranges;
}
