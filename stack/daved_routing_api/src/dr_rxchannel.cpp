#include "dr_rxchannel.h"

#include "arcp.h"
#include "arcp_channels.h"
#include "aud_string.h"
#include "daved_types.h"

#include <cstdio>
#include <cstring>

namespace {

template <typename T, typename V>
bool set_field(T &field, V value) {
  if (field == static_cast<T>(value)) {
    return false;
  }
  field = static_cast<T>(value);
  return true;
}

void read_formats(const dgcp_header *message, const uint8_t *format, daved_formats *formats) {
  std::memset(formats, 0, sizeof *formats);
  formats->max_other_encodings = DAVED_FORMATS_MAX_OTHER_ENCODINGS;
  if (format == nullptr) {
    return;
  }
  formats->sample_rate = arcp_channel_format_rate(message, format);
  const unsigned count = arcp_channel_format_encoding_count(message, format);
  for (unsigned i = 0; i < count; i++) {
    daved_formats_add_encoding(formats, arcp_channel_format_encoding_at_index(message, format, i));
  }
}

bool apply_audio_formats(dr_rxchannel *channel, const daved_formats *formats) {
  daved_formats *current = drm_rxchannel_get_audio_formats(channel);
  if (current != nullptr && daved_formats_equals(current, formats)) {
    return false;
  }
  drm_rxchannel_set_audio_formats(channel, formats);
  dr_rxchannel_ext *ext = dr_rxchannel_ext_of(channel);
  uint16_t list[DAVED_FORMATS_LEGACY_LIST_SIZE];
  daved_formats_get_legacy_encodings(formats, list);
  ext->legacy_count = list[0];
  std::memcpy(ext->legacy_encodings, list + 1, sizeof ext->legacy_encodings);
  return true;
}

// The channel keeps a bit per interface for at most two interfaces, and never
// more than the device has.
unsigned interface_limit(const dr_rxchannel *channel) {
  unsigned count = DR_RXCHANNEL_INTERFACES;
  if (channel->rx != nullptr && channel->rx->device != nullptr) {
    const drm_media_capabilities *all =
        drm_device_media_capabilities(channel->rx->device, DRM_MEDIA_TYPE_ALL);
    if (all != nullptr && all->interfaces < count) {
      count = all->interfaces;
    }
  }
  return count;
}

bool apply_interface_bits(dr_rxchannel *channel, uint8_t mask, uint8_t bits) {
  bool any = false;
  if ((mask & 1) != 0 && channel->interfaces != nullptr) {
    const unsigned limit = interface_limit(channel);
    for (unsigned i = 0; i < limit && (mask & (1u << i)) != 0; i++) {
      uint8_t *byte = channel->interfaces[i];
      if (byte != nullptr) {
        any = set_field(*byte, (bits >> i) & 1) || any;
      }
    }
  }
  dr_rxchannel_ext *ext = dr_rxchannel_ext_of(channel);
  ext->interface_mask = mask;
  ext->interface_status = bits;
  return any;
}

bool valid_device_name(const char *name) {
  return std::strcmp(name, ".") == 0 || arcp_is_valid_label(name);
}

}  // namespace

extern "C" {

void dr_rxchannel_init(dr_device *device, dr_rxchannel *channel) {
  dr_rxchannel_ext *ext = dr_rxchannel_ext_of(channel);
  ext->device = device;
  ext->stale = 1;
  for (unsigned i = 0; i < DR_RXCHANNEL_INTERFACES; i++) {
    ext->interface_bytes[i] = 0;
    ext->interface_ptrs[i] = &ext->interface_bytes[i];
  }
  channel->interfaces = ext->interface_ptrs;
}

aud_error_t dr_rxchannel_update(dr_rxchannel *channel, const uint8_t *entry, const dgcp_header *message,
                                uint32_t *changed) {
  if (channel->identity.media_type != DAVED_MEDIA_TYPE_AUDIO) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dr_rxchannel_ext *ext = dr_rxchannel_ext_of(channel);
  ext->stale = 0;
  bool any = false;
  const uint16_t id = arcp_204_rx_channel_id(entry);
  if (id != channel->identity.media_id) {
    channel->identity.id = id;
    channel->identity.media_id = id;
    channel->identity.media_type = DAVED_MEDIA_TYPE_AUDIO;
    any = true;
  }
  const char *canonical = arcp_204_rx_channel_name(message, entry);
  any = daved_name_update(channel->identity.canonical_name, canonical) != 0 || any;
  any = daved_name_update(channel->identity.name, nullptr) != 0 || any;

  const uint16_t flags = arcp_204_rx_channel_flags(entry);
  any = set_field(channel->subscription_state, (flags >> 4) & 0x3) || any;
  daved_formats formats;
  read_formats(message, arcp_204_rx_channel_format(message, entry), &formats);
  any = apply_audio_formats(channel, &formats) || any;
  const uint16_t channel_flags =
      static_cast<uint16_t>((channel->flags & ~0x5u) | ((flags >> 3) & 1) | (((flags >> 10) & 1) << 2));
  any = set_field(channel->flags, channel_flags) || any;
  any = apply_interface_bits(channel, arcp_204_rx_channel_flow_mask(entry),
                             arcp_204_rx_channel_flow_bits(entry)) ||
        any;
  channel->parameter = arcp_204_rx_channel_value(message, entry);

  uint32_t subscription = 0;
  dr_rxchannel_update_subscription(channel, 0, arcp_204_rx_channel_sub_channel(message, entry),
                                   arcp_204_rx_channel_sub_device(message, entry),
                                   arcp_204_rx_channel_sub_status(entry), &subscription);
  if ((any || subscription) && changed != nullptr) {
    *changed = 1;
  }
  return AUD_SUCCESS;
}

aud_error_t dr_rxchannel_update_subscription(dr_rxchannel *channel, uint16_t value, const char *channel_name,
                                             const char *device_name, uint8_t status, uint32_t *changed) {
  dr_rxchannel_ext *ext = dr_rxchannel_ext_of(channel);
  bool any = set_field(ext->subscription_value, value);
  if (channel_name != nullptr && device_name != nullptr) {
    if (!arcp_is_valid_label(channel_name) || !valid_device_name(device_name)) {
      if (any && changed != nullptr) {
        *changed = 1;
      }
      return AUD_ERR_INVALIDPARAMETER;
    }
    if (std::strcmp(channel->subscribed_channel, channel_name) != 0 ||
        std::strcmp(channel->subscribed_device, device_name) != 0) {
      aud_strlcpy(channel->subscribed_channel, channel_name, sizeof channel->subscribed_channel);
      aud_strlcpy(channel->subscribed_device, device_name, sizeof channel->subscribed_device);
      std::snprintf(ext->subscription, sizeof ext->subscription, "%s@%s", channel->subscribed_channel,
                    channel->subscribed_device);
      any = true;
    }
  } else if (channel->subscribed_channel[0] != '\0' || channel->subscribed_device[0] != '\0' ||
             ext->subscription[0] != '\0') {
    channel->subscribed_channel[0] = '\0';
    channel->subscribed_device[0] = '\0';
    ext->subscription[0] = '\0';
    any = true;
  }
  any = set_field(channel->subscription_status, status) || any;
  if (any && changed != nullptr) {
    *changed = 1;
  }
  return AUD_SUCCESS;
}

uint16_t dr_rxchannel_get_id(const dr_rxchannel *channel) {
  return channel->identity.media_id;
}
uint16_t dr_rxchannel_get_global_id(const dr_rxchannel *channel) {
  return channel->identity.id;
}
int dr_rxchannel_is_stale(const dr_rxchannel *channel) {
  return dr_rxchannel_ext_of(channel)->stale != 0;
}
void dr_rxchannel_set_stale(dr_rxchannel *channel) {
  dr_rxchannel_ext_of(channel)->stale = 1;
}
const char *dr_rxchannel_get_subscription(const dr_rxchannel *channel) {
  return dr_rxchannel_ext_of(channel)->subscription;
}
void dr_rxchannel_set_flow_slot_id(dr_rxchannel *channel, uint16_t slot) {
  channel->flow_slot_id = slot;
}
void dr_rxchannel_set_flowsub_schedule_remove(dr_rxchannel *channel, uint32_t flag) {
  channel->flowsub_remove = flag;
}
uint32_t dr_rxchannel_get_flowsub_schedule_remove(const dr_rxchannel *channel) {
  return channel->flowsub_remove;
}

}  // extern "C"
