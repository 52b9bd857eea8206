// The routing device's transmit and receive channels, by index, id and name.
#include "dr_device_internal.h"

namespace {

// Answers channel lookups straight from the device's own arrays, so the returned pointers and
// arrays remain the device's and must not outlive its model. The getters built on this state test
// give nothing before the device is QUERIED, whereas the at_index, with_id and with_name lookups
// skip it and also work while channels are still being read.
bool queried_or_active(const dr_device *device) {
  return device->state == DR_DEVICE_INTERNAL_STATE_QUERIED ||
         device->state == DR_DEVICE_INTERNAL_STATE_ACTIVE;
}

}  // namespace

extern "C" {

// Ids count from 1, slots from 0: with four channels, id 4 reads slot 3, while 0 and 5 give null.
dr_txchannel *dr_device_get_txchannel_by_id(dr_device *device, uint16_t id) {
  if (device == nullptr || !queried_or_active(device) || id == 0 || id > device->txchannel_count) {
    return nullptr;
  }
  return device->txchannels[id - 1];
}

// Either output may be null if it is not wanted; on an error both are left untouched.
aud_error_t dr_device_get_txchannels__all(dr_device *device, uint16_t *count, dr_txchannel ***array) {
  if (device == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!queried_or_active(device)) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (count != nullptr) {
    *count = device->txchannel_count;
  }
  if (array != nullptr) {
    *array = device->txchannels;
  }
  return AUD_SUCCESS;
}

// Covers audio channels only; the variant with __all gives the whole array.
aud_error_t dr_device_get_txchannels(dr_device *device, uint16_t *count, dr_txchannel ***array) {
  return dr_device_get_media_txchannels(device, DAVED_MEDIA_TYPE_AUDIO, count, array);
}

dr_txchannel *dr_device_txchannel_at_index(dr_device *device, unsigned index) {
  if (device == nullptr || device->model == nullptr || index >= device->txchannel_count) {
    return nullptr;
  }
  return device->txchannels[index];
}

dr_txchannel *dr_device_txchannel_with_id(dr_device *device, uint16_t id) {
  if (device == nullptr || id == 0 || id > device->txchannel_count) {
    return nullptr;
  }
  return device->txchannels[id - 1];
}

// Scans in index order and returns the first match.
dr_txchannel *dr_device_txchannel_with_name(dr_device *device, const char *name, unsigned flags) {
  if (device == nullptr) {
    return nullptr;
  }
  for (unsigned i = 0; i < device->txchannel_count; i++) {
    if (dr_txchannel_has_name(device->txchannels[i], name, flags)) {
      return device->txchannels[i];
    }
  }
  return nullptr;
}

uint16_t dr_device_get_num_rxchannels(const dr_device *device) {
  return device != nullptr && queried_or_active(device) ? device->rxchannel_count : 0;
}

// Takes an index from 0, not an id from 1.
dr_rxchannel *dr_device_get_rxchannel(dr_device *device, uint16_t index) {
  if (device == nullptr || !queried_or_active(device) || index >= device->rxchannel_count) {
    return nullptr;
  }
  return device->rxchannels[index];
}

}  // extern "C"
