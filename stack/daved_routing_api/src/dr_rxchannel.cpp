/*
 * Applies what a device reports about a receive channel to its record and tells the caller whether
 * something changed. The two updates, for a plain list entry and for a media element, clear the
 * stale mark, compare and store field by field, and finish with dr_rxchannel_update_subscription.
 * The routing fields lie behind the model's record in the same memory and are reached through
 * dr_rxchannel_ext_of. dr_rxchannel_init has to run first, since it sets up the interface
 * pointers. The changed flag is raised and not cleared, so one variable can serve a run of
 * channels.
 */
#include "dr_rxchannel.h"

#include "arcp.h"
#include "arcp_channels.h"
#include "aud_string.h"
#include "arcp_media.h"
#include "daved_types.h"
#include "dr_ident.h"

#include <cstdio>
#include <cstring>

namespace {

// Stores a value and reports whether it differed, comparing after the cast so that a wider value
// is judged by what the field can hold. Callers write it left of || any; the other way round, a
// change already seen would skip the store.
template <typename T, typename V>
bool set_field(T &field, V value) {
  if (field == static_cast<T>(value)) {
    return false;
  }
  field = static_cast<T>(value);
  return true;
}

// Stores new audio formats and rebuilds the legacy list from them, or leaves both alone when the
// formats are equal.
bool apply_audio_formats(dr_rxchannel *channel, const daved_formats *formats) {
  daved_formats *current = drm_rxchannel_get_audio_formats(channel);
  if (current != nullptr && daved_formats_equals(current, formats)) {
    return false;
  }
  drm_rxchannel_set_audio_formats(channel, formats);
  dr_rxchannel_ext *ext = dr_rxchannel_ext_of(channel);
  uint16_t list[DAVED_FORMATS_LEGACY_LIST_SIZE];
  daved_formats_get_legacy_encodings(formats, list);
  // Element 0 of the list is the count and the encodings follow it, so the copy starts at list +
  // 1.
  ext->legacy_count = list[0];
  std::memcpy(ext->legacy_encodings, list + 1, sizeof ext->legacy_encodings);
  return true;
}

// The channel keeps a bit per interface for at most two interfaces, and never
// more than the device has.
unsigned interface_limit(const dr_rxchannel *channel) {
  // Starts from 2 and is lowered by the device's capabilities; a channel without model links or
  // capabilities keeps 2.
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

// Writes one byte per interface for as long as mask has consecutive ones from bit 0. Mask 3 with
// bits 2 gives interface 0 a 0 and interface 1 a 1; mask 2 writes neither. The return value speaks
// of these bytes, while mask and bits go into the routing fields either way.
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

// Bit 3 of the device's flags in bit 0, bit 10 in bit 2.
uint16_t channel_flags(const dr_rxchannel *channel, uint16_t flags) {
  // The record's bits other than 0 and 2 survive. Device flags 0x0408 have bits 3 and 10 set,
  // which gives 1 + 4 = 5.
  return static_cast<uint16_t>((channel->flags & ~0x5u) | ((flags >> 3) & 1) | (((flags >> 10) & 1) << 2));
}

// The video formats a receive channel accepts, from the element's list, up to
// the channel's capacity; a format that does not read empties the list.
bool apply_video_format_list(dr_rxchannel *channel, const dgcp_header *message, const uint8_t *list) {
  daved_media_format_list &formats = channel->format_list;
  bool any = false;
  uint16_t read = 0;
  const unsigned count = dgcp_offset_array_count(list);
  for (unsigned i = 0; i < count && read < formats.max_length && formats.formats != nullptr; i++) {
    daved_video_format format;
    if (arcp_get_video_format(message, dgcp_offset_array_entry(list, i), &format) != AUD_SUCCESS) {
      // Emptying counts as a change if the list had entries or if an earlier entry was already
      // rewritten in this pass.
      any = formats.count != 0 || any;
      formats.count = 0;
      return any;
    }
    daved_media_format &entry = formats.formats[read];
    if (entry.media_type != DAVED_MEDIA_TYPE_VIDEO ||
        !daved_video_format_equals(&entry.format.video, &format)) {
      // The whole entry is cleared before the copy, so nothing of a format of another media type
      // is left in it.
      std::memset(&entry, 0, sizeof entry);
      entry.media_type = DAVED_MEDIA_TYPE_VIDEO;
      daved_video_format_copy(&entry.format.video, &format);
      any = true;
    }
    read++;
  }
  // A shorter list just lowers the count: going from 3 formats to 2 leaves the third in storage,
  // past the end.
  any = set_field(formats.count, read) || any;
  return any;
}

// Reads the format according to the element's media type and stores it when it differs. A type
// other than audio, video and ancillary changes nothing.
bool apply_media_format(dr_rxchannel *channel, uint16_t type, const dgcp_header *message,
                        const uint8_t *entry) {
  const dgcp_offset_t offset = arcp_media_channel_format_offset(entry);
  if (type == DAVED_MEDIA_TYPE_AUDIO) {
    daved_formats formats;
    dr_read_arcp_channel_formats(message, arcp_media_audio_format(message, offset), &formats);
    return apply_audio_formats(channel, &formats);
  }
  if (type == DAVED_MEDIA_TYPE_VIDEO) {
    bool any = false;
    daved_video_format format;
    if (arcp_get_video_format(message, offset, &format) != AUD_SUCCESS) {
      // An unreadable format is stored as the invalid one, so the channel does not go on showing
      // its previous format.
      daved_video_format_init_invalid(&format);
    }
    const daved_video_format *current = drm_rxchannel_get_video_format(channel);
    if (current == nullptr || !daved_video_format_equals(current, &format)) {
      drm_rxchannel_set_video_format(channel, &format);
      any = true;
    }
    const uint8_t *list = arcp_media_channel_video_formats(message, entry);
    // An element without a list leaves the stored list as it is, whereas an empty list sets its
    // count to 0.
    if (list != nullptr) {
      any = apply_video_format_list(channel, message, list) || any;
    }
    return any;
  }
  if (type == DAVED_MEDIA_TYPE_ANCILLARY) {
    daved_ancillary_format format{};
    arcp_get_ancil_format(message, offset, &format);
    const daved_ancillary_format *current = drm_rxchannel_get_ancillary_format(channel);
    if (current == nullptr || !daved_ancillary_format_equals(current, &format)) {
      drm_rxchannel_set_ancil_format(channel, &format);
      return true;
    }
  }
  return false;
}

// A lone dot is accepted as a device name beside the valid labels.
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
    // The pointers lead into the record itself, so a record that is copied to another place would
    // still point at the old one's bytes.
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
    // One id serves as both the global id and the id among audio channels here; the media update
    // stores two separate ones.
    channel->identity.id = id;
    channel->identity.media_id = id;
    channel->identity.media_type = DAVED_MEDIA_TYPE_AUDIO;
    any = true;
  }
  uint32_t names = 0;
  // This entry supplies the canonical name alone, and the null label removes a label stored
  // earlier.
  dr_ident_set_labels(&channel->identity, nullptr, arcp_204_rx_channel_name(message, entry), &names);
  any = names != 0 || any;

  const uint16_t flags = arcp_204_rx_channel_flags(entry);
  // Bits 4 and 5 hold the state, so flags 0x20 give 2.
  any = set_field(channel->subscription_state, (flags >> 4) & 0x3) || any;
  daved_formats formats;
  dr_read_arcp_channel_formats(message, arcp_204_rx_channel_format(message, entry), &formats);
  any = apply_audio_formats(channel, &formats) || any;
  any = set_field(channel->flags, channel_flags(channel, flags)) || any;
  any = apply_interface_bits(channel, arcp_204_rx_channel_flow_mask(entry),
                             arcp_204_rx_channel_flow_bits(entry)) ||
        any;
  channel->parameter = arcp_204_rx_channel_value(message, entry);

  uint32_t subscription = 0;
  // The result is ignored: with invalid names the old subscription stays and the rest of the entry
  // still counts as applied.
  dr_rxchannel_update_subscription(channel, 0, arcp_204_rx_channel_sub_channel(message, entry),
                                   arcp_204_rx_channel_sub_device(message, entry),
                                   arcp_204_rx_channel_sub_status(entry), &subscription);
  if ((any || subscription) && changed != nullptr) {
    *changed = 1;
  }
  return AUD_SUCCESS;
}

aud_error_t dr_rxchannel_media_update(dr_rxchannel *channel, const uint8_t *entry, const dgcp_header *message,
                                      uint32_t *changed) {
  dr_rxchannel_ext *ext = dr_rxchannel_ext_of(channel);
  ext->stale = 0;
  const uint8_t words = entry[0];
  const uint16_t type = arcp_media_channel_media_type(entry);
  const uint32_t flags = arcp_media_channel_flags(entry);
  // The position becomes the global id; the id within the media type is stored separately further
  // down.
  bool any = set_field(channel->identity.id, arcp_media_channel_position(entry));
  uint32_t names = 0;
  dr_ident_set_labels(&channel->identity, arcp_media_channel_label(message, entry),
                      arcp_media_channel_name(message, entry), &names);
  any = names != 0 || any;
  // The encryption field is read when the element's first byte is at least 18; otherwise the state
  // is taken as 0.
  const uint8_t encryption =
      words >= 18 ? arcp_media_encryption_state(arcp_media_channel_encryption(entry)) : 0;
  // Starts from zero so that the memcmp compares fixed values in fields that are not set here.
  daved_media_status status{};
  status.status1 = arcp_media_channel_status1(entry);
  status.status2 = arcp_media_channel_status2(entry);
  status.flags = encryption == 1 ? 1 : 0;
  if (std::memcmp(&channel->media_status, &status, sizeof status) != 0) {
    channel->media_status = status;
    any = true;
  }
  any = set_field(channel->subscription_state, (flags >> 4) & 0x3) || any;
  any = set_field(channel->flags3, (flags >> 6) & 1) || any;
  any = set_field(channel->identity.media_type, static_cast<drm_media_type>(type)) || any;
  any = set_field(channel->identity.media_id, arcp_media_channel_media_id(entry)) || any;
  any = set_field(channel->identity.display_group_id, arcp_media_channel_display_group(entry)) || any;
  any = apply_media_format(channel, type, message, entry) || any;
  any = set_field(channel->encryption_scheme, encryption) || any;
  // Channels other than audio get ARCP_MEDIA_NO_VALUE, so a value left from before does not stay
  // behind.
  const uint16_t value = type == DAVED_MEDIA_TYPE_AUDIO ? arcp_media_rx_channel_value(entry)
                                                        : static_cast<uint16_t>(ARCP_MEDIA_NO_VALUE);
  any = set_field(channel->parameter, value) || any;
  any = set_field(channel->flags, channel_flags(channel, static_cast<uint16_t>(flags))) || any;
  arcp_media_subscription subscription{};
  arcp_media_rx_channel_subscription(message, entry, &subscription);
  any = apply_interface_bits(channel, subscription.flow_mask, subscription.flow_bits) || any;
  uint32_t subscribed = 0;
  dr_rxchannel_update_subscription(channel, 0, subscription.channel, subscription.device, subscription.status,
                                   &subscribed);
  if ((any || subscribed) && changed != nullptr) {
    *changed = 1;
  }
  return AUD_SUCCESS;
}

// The order matters: value is stored before the names are checked. On AUD_ERR_INVALIDPARAMETER it
// may therefore have changed, and changed is raised for it, while names and status stay as they
// were.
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
      // Built from the stored copies, so the text follows the two fields: channel 01 on device
      // stage gives 01@stage. Text past 63 characters is cut.
      std::snprintf(ext->subscription, sizeof ext->subscription, "%s@%s", channel->subscribed_channel,
                    channel->subscribed_device);
      any = true;
    }
  } else if (channel->subscribed_channel[0] != '\0' || channel->subscribed_device[0] != '\0' ||
             ext->subscription[0] != '\0') {
    // One null name is enough to end the subscription. Both names and the joined text are emptied
    // together so that they keep agreeing.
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

// The id within the channel's media type, starting at 1; the global id below runs across the media
// types.
uint16_t dr_rxchannel_get_id(const dr_rxchannel *channel) {
  return channel->identity.media_id;
}
// The media views use the global id of a type's first channel, less one, as its index in the
// device's receive array.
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
