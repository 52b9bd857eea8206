// Transmit channels of a routing device and the device's transmit labels.
#include "arcp.h"
#include "arcp_channels.h"
#include "arcp_media.h"
#include "aud_log.h"
#include "aud_string.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Joins two bytes with the high one first, so 0x12 followed by 0x34 gives 0x1234 whatever the byte
// order of the host.
uint16_t be16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Passes a null channel through as a null device, so callers such as dr_txchannel_set_name need
// only one check to cover both cases.
dr_device *device_of(const dr_txchannel *channel) {
  return channel != nullptr ? dr_txchannel_ext_of(channel)->device : nullptr;
}

// An empty first name matches nothing, not even another empty one, so channels and labels without
// a name are never found by a search for "".
bool names_equal_nocase(const char *a, const char *b) {
  return a != nullptr && b != nullptr && a[0] != '\0' && strcasecmp(a, b) == 0;
}

// Derives the legacy list from the formats currently stored on the channel, so it has to run after
// they are replaced. Null formats give a count of zero and a zeroed list, and a count above 8 is
// cut to 8.
void rebuild_legacy_encodings(dr_txchannel *channel) {
  dr_txchannel_ext *ext = dr_txchannel_ext_of(channel);
  const daved_formats *formats = drm_txchannel_get_audio_formats(channel);
  uint16_t encodings[DAVED_FORMATS_MAX_OTHER_ENCODINGS + 8] = {};
  const uint16_t n = formats != nullptr ? daved_formats_get_legacy_encodings(formats, encodings) : 0;
  ext->legacy_count = n < 8 ? n : 8;
  std::memcpy(ext->legacy_encodings, encodings, sizeof ext->legacy_encodings);
}

// Replaces the channel's audio formats when they differ; true when they did.
bool apply_audio_formats(dr_txchannel *channel, const daved_formats *formats) {
  const daved_formats *current = drm_txchannel_get_audio_formats(channel);
  if (current != nullptr && daved_formats_equals(current, formats)) {
    return false;
  }
  // Store first, then rebuild: the rebuild reads the formats back from the channel and would
  // otherwise work from the old ones.
  drm_txchannel_set_audio_formats(channel, formats);
  rebuild_legacy_encodings(channel);
  return true;
}

// Reports whether the value differed, which lets the update functions collect one "something
// changed" flag over many fields.
template <typename T>
bool set_field(T &field, T value) {
  if (field == value) {
    return false;
  }
  field = value;
  return true;
}

// Gives a label table entry to a channel (or none), keeping each channel's
// first label: the name of a legacy channel is read from it.
void set_entry_channel(dr_device *device, dr_txlabel_entry *entry, dr_txchannel *channel) {
  dr_txchannel *old = entry->channel;
  if (old == channel) {
    return;
  }
  // Label ids are the table index plus one, which leaves 0 free to mean "no label". The entry must
  // therefore point into device->txlabels; the fifth entry has id 5.
  const auto id = static_cast<uint16_t>(entry - device->txlabels + 1);
  entry->channel = channel;
  // Only losing its first label forces a search for the old channel's next one. If it held labels
  // 3 and 7 and loses 3, the scan starts at index 3, which is id 4, finds index 6 and stores 7. If
  // nothing follows, first_label becomes 0.
  if (old != nullptr && dr_txchannel_ext_of(old)->first_label == id) {
    uint16_t next = 0;
    for (unsigned i = id; i < device->txlabel_count && next == 0; i++) {
      if (device->txlabels[i].channel == old) {
        next = static_cast<uint16_t>(i + 1);
      }
    }
    dr_txchannel_ext_of(old)->first_label = next;
  }
  if (channel != nullptr) {
    dr_txchannel_ext *ext = dr_txchannel_ext_of(channel);
    // A newly assigned label replaces first_label only when its id is lower, so with 4 stored,
    // gaining 9 changes nothing and gaining 2 stores 2.
    if (ext->first_label == 0 || id < ext->first_label) {
      ext->first_label = id;
    }
  }
}

// Applies label data to a table entry.
aud_error_t apply_label(dr_device *device, dr_txlabel_entry *entry, dr_txchannel *channel, const char *name,
                        dr_txlabel_change *change) {
  bool changed = false;
  if (channel != nullptr) {
    if (name != nullptr && name[0] != '\0' && !daved_name_is_valid_channel_or_label_name(name)) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    // The old name tells whether the label was unused, so this test has to come before
    // daved_name_update overwrites it.
    if (entry->label->identity.name[0] == '\0') {
      device->labels_in_use++;
    }
    changed = daved_name_update(entry->label->identity.name, name) != 0;
    if (entry->channel != channel) {
      set_entry_channel(device, entry, channel);
      changed = true;
    }
  } else if (entry->channel != nullptr) {
    set_entry_channel(device, entry, nullptr);
    if (device->labels_in_use > 0) {
      device->labels_in_use--;
    }
    drm_txlabel_clear_name(entry->label);
    changed = true;
  }
  // Without a change record the entry's stale mark is left as it was. The changed field is only
  // ever raised here, so one record can gather the outcome of several calls.
  if (change != nullptr) {
    if (changed) {
      change->changed = 1;
    }
    // With keep_stale set, an entry stays stale if it already was and becomes stale if this call
    // altered it. With keep_stale zero, the entry ends up fresh in every case.
    entry->stale = change->keep_stale != 0 && (changed || entry->stale) ? 1 : 0;
  }
  return AUD_SUCCESS;
}

// Maps ids 1 to txlabel_count onto indexes 0 to txlabel_count - 1. Id 0, an id past the end and a
// table not yet created all give null.
dr_txlabel_entry *label_entry(dr_device *device, uint16_t label_id) {
  if (device == nullptr || device->txlabels == nullptr || label_id == 0 || label_id > device->txlabel_count) {
    return nullptr;
  }
  return &device->txlabels[label_id - 1];
}

}  // namespace

extern "C" {

// Returns the media id, not identity.id. The two are equal after dr_txchannel_update, but
// dr_txchannel_media_update reads them from separate parts of the entry, so they may differ there.
uint16_t dr_txchannel_get_id(const dr_txchannel *channel) {
  return channel != nullptr ? channel->identity.media_id : 0;
}

uint16_t dr_txchannel_get_global_id(const dr_txchannel *channel) {
  return channel != nullptr ? channel->identity.id : 0;
}

unsigned dr_txchannel_get_media_type(const dr_txchannel *channel) {
  return channel != nullptr ? channel->identity.media_type : 0;
}

int dr_txchannel_is_stale(const dr_txchannel *channel) {
  return channel != nullptr ? static_cast<int>(dr_txchannel_ext_of(channel)->stale) : 0;
}

// With media support the channel's own name wins, then the canonical one. Otherwise the name comes
// from the label that first_label points to, which is why set_entry_channel must keep that id
// exact. Returns null when no name is set; the returned text belongs to the channel or its label.
const char *dr_txchannel_get_name(const dr_txchannel *channel) {
  dr_device *device = device_of(channel);
  if (device == nullptr) {
    return nullptr;
  }
  const char *canonical =
      channel->identity.canonical_name[0] != '\0' ? channel->identity.canonical_name : nullptr;
  if (dr_device_is_media_supported(device)) {
    return channel->identity.name[0] != '\0' ? channel->identity.name : canonical;
  }
  const uint16_t first_label = dr_txchannel_ext_of(channel)->first_label;
  if (first_label != 0 && device->txlabels != nullptr && first_label <= device->txlabel_count) {
    return device->txlabels[first_label - 1].label->identity.name;
  }
  return canonical;
}

// A null name asks for a reset to the default. The steps run from checks that refuse the name,
// through checks that find nothing to do (AUD_ERR_DONE, no request sent), to dropping the local
// labels and sending the request.
aud_error_t dr_txchannel_set_name(dr_txchannel *channel, dr_response_callback callback, dr_request_id *out,
                                  const char *name) {
  dr_device *device = device_of(channel);
  if (device == nullptr || channel->identity.media_id == 0) {
    return AUD_ERR_INVALIDSTATE;
  }
  uint16_t label_id = 0;
  // Remembered separately because name can also turn null further down, when the caller passes the
  // channel's own canonical name. That case skips the "already default" checks, which apply only
  // to an explicit reset.
  const bool reset = name == nullptr;
  if (name != nullptr) {
    if (!arcp_is_valid_label(name)) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log(dr_device_log(device), AUD_LOGLEVEL_DEBUG, "%s: renaming %d to %s\n", "dr_txchannel_set_name",
            channel->identity.media_id, name);
    // Another channel's canonical name cannot be taken as a label, while the channel's own means
    // the same as having no label.
    dr_txchannel *owner = dr_device_txchannel_with_name(device, name, 1);
    if (owner == channel) {
      name = nullptr;
    } else if (owner != nullptr) {
      return DR_RESULT_LABEL_IS_OTHER_CANONICAL;
    }
  } else {
    aud_log(dr_device_log(device), AUD_LOGLEVEL_DEBUG, "%s: renaming %d to default value\n",
            "dr_txchannel_set_name", channel->identity.media_id);
  }
  if (name != nullptr) {
    dr_txchannel *labelled = dr_txlabels_channel_for_name(device, name, &label_id);
    if (labelled == channel) {
      return AUD_ERR_DONE;
    }
    // The name is already a label of another channel. Its label_id is kept so that the request
    // refers to that existing entry, and a fresh channel of the same media type is marked stale
    // because it is about to lose the name.
    if (labelled != nullptr) {
      if (labelled->identity.media_type == channel->identity.media_type && !dr_txchannel_is_stale(labelled)) {
        dr_txchannel_mark_stale(labelled);
        dr_device_mark_component_stale_inner(device, DR_DEVICE_COMPONENT_TXCHANNELS, 0);
      }
    } else {
      label_id = 0;
    }
  } else if (!reset) {
    // The channel's own canonical name: sent as a reset.
  } else if (!dr_device_is_media_supported(device)) {
    // Room for one result is enough, since the call returns the full number of labels in count
    // whatever the capacity. Zero means that the channel already goes by its default name.
    uint16_t count = 1;
    dr_txlabel_result result;
    dr_txlabels_get_for_channel(channel, &count, &result);
    if (count == 0) {
      return AUD_ERR_DONE;
    }
  } else if (channel->identity.name[0] == '\0') {
    return AUD_ERR_DONE;
  }
  dr_txlabels_clear_labels_for_channel(device, channel);
  return dr_txchannel_send_relabel_req(channel, callback, out, name, label_id);
}

}  // extern "C"

// Expects a channel that has a device, as dr_txchannel_set_name has checked. A null name is passed
// on to the packet as the reset, and label_id matters only for devices without media support.
aud_error_t dr_txchannel_send_relabel_req(dr_txchannel *channel, dr_response_callback callback,
                                          dr_request_id *out, const char *name, uint16_t label_id) {
  dr_device *device = device_of(channel);
  const bool media = dr_device_is_media_supported(device) != 0;
  // The older label request is limited to audio channels; other media types can be renamed only
  // through the media request.
  if (!media && channel->identity.media_type != DAVED_MEDIA_TYPE_AUDIO) {
    return AUD_ERR_INVALIDDATA;
  }
  const aud_error_t result =
      dr_device_send_request(device, callback, out, [&](dgcp_packet *packet, dr_request_id) {
        if (media) {
          dr_device_init_packet(device, packet, ARCP_OP_MEDIA_RESOURCE_LABEL);
          arcp_resource_label_init(packet);
          return arcp_resource_label_alloc_entry(packet, channel->identity.media_id,
                                                 static_cast<uint16_t>(channel->identity.media_type),
                                                 name) != nullptr
                     ? AUD_SUCCESS
                     : AUD_ERR_NOMEMORY;
        }
        dr_device_init_packet(device, packet, ARCP_OP_TX_LABEL_REPLACE);
        arcp_tx_aliases_init(packet, 1);
        return arcp_tx_aliases_alloc_with_label(packet, label_id, channel->identity.media_id, name) != nullptr
                   ? AUD_SUCCESS
                   : AUD_ERR_NOMEMORY;
      });
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The new name is not written locally. Marking the channel and the label table stale makes both
  // due to be read again, and this happens only once the request was accepted for sending.
  if (!dr_txchannel_is_stale(channel)) {
    dr_txchannel_mark_stale(channel);
    dr_device_mark_component_stale_inner(device, DR_DEVICE_COMPONENT_TXCHANNELS, 0);
  }
  dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_TXLABELS, 0);
  return AUD_SUCCESS;
}

// A channel starts out stale and without a label; index must be its position in
// device->txchannels, because the stale cursor is compared with it.
void dr_txchannel_init(dr_device *device, dr_txchannel *channel, uint16_t index) {
  dr_txchannel_ext *ext = dr_txchannel_ext_of(channel);
  ext->device = device;
  ext->stale = 1;
  ext->index = index;
  ext->first_label = 0;
}

// Pulls the device's cursor back when this channel lies before it. Setting the flag directly would
// leave the channel behind the cursor, where dr_device_first_stale_txchannel does not look.
void dr_txchannel_mark_stale(dr_txchannel *channel) {
  dr_txchannel_ext *ext = dr_txchannel_ext_of(channel);
  ext->stale = 1;
  if (ext->device != nullptr && ext->index < ext->device->txchannel_stale_from) {
    ext->device->txchannel_stale_from = ext->index;
  }
}

// The cursor txchannel_stale_from promises that no channel before it is stale, so a search from an
// earlier point can jump ahead to it. With the cursor at 5 and from at 2, the scan begins at 5; if
// 7 is the first stale one, it is returned and the cursor moves to 7.
dr_txchannel *dr_device_first_stale_txchannel(dr_device *device, unsigned from) {
  const bool from_cursor = from <= device->txchannel_stale_from;
  unsigned i = from_cursor ? device->txchannel_stale_from : from;
  while (i < device->txchannel_count && !dr_txchannel_ext_of(device->txchannels[i])->stale) {
    i++;
  }
  // A search that began beyond the cursor has not looked at the channels in between, so moving the
  // cursor then could hide stale ones. When nothing is stale, the cursor comes to rest at
  // txchannel_count.
  if (from_cursor) {
    device->txchannel_stale_from = static_cast<uint16_t>(i);
  }
  return i < device->txchannel_count ? device->txchannels[i] : nullptr;
}

void dr_txchannel_set_flag_internal(dr_txchannel *channel, uint16_t mask, int on) {
  if (on) {
    channel->flags = static_cast<uint16_t>(channel->flags | mask);
  } else {
    channel->flags = static_cast<uint16_t>(channel->flags & ~mask);
  }
}

// Applies one entry of a channel reply to an audio channel and clears its stale mark. *changed is
// set to 1 on a difference and otherwise left alone, so the caller must initialise it and may
// share it between entries.
aud_error_t dr_txchannel_update(dr_txchannel *channel, const uint8_t *entry, const dgcp_header *message,
                                uint32_t *changed) {
  if (channel->identity.media_type != DAVED_MEDIA_TYPE_AUDIO) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dr_txchannel_ext_of(channel)->stale = 0;
  bool any = false;
  const uint16_t id = arcp_204_tx_channel_id(entry);
  if (id != channel->identity.media_id) {
    channel->identity.id = id;
    channel->identity.media_id = id;
    any = true;
  }
  const uint16_t entry_flags = arcp_204_tx_channel_flags(entry);
  // Bits 1 to 3 of the entry become bits 0 to 2 of the channel flags, so 0x0A is stored as 5. The
  // set_field call stands left of || on purpose: the other way round, an earlier change would skip
  // the assignment.
  any = set_field(channel->flags, static_cast<uint16_t>((entry_flags >> 1) & 0x7)) || any;
  uint32_t names = 0;
  dr_ident_set_labels(&channel->identity, nullptr, arcp_204_tx_channel_label(message, entry), &names);
  daved_formats formats;
  dr_read_arcp_channel_formats(message, arcp_204_tx_channel_format(message, entry), &formats);
  any = apply_audio_formats(channel, &formats) || any;
  // A clear 0x100 bit puts parameter back to 0x7FFF; when the bit is set, the present value is
  // kept.
  if (!(entry_flags & 0x100) && channel->parameter != 0x7FFF) {
    channel->parameter = 0x7FFF;
    any = true;
  }
  if ((any || names) && changed != nullptr) {
    *changed = 1;
  }
  return AUD_SUCCESS;
}

// Counterpart of dr_txchannel_update for media entries. The media type is taken from the entry
// itself and decides which format is read and compared; the stale mark and *changed are handled in
// the same way.
aud_error_t dr_txchannel_media_update(dr_txchannel *channel, const uint8_t *entry, const dgcp_header *message,
                                      uint32_t *changed) {
  const uint8_t words = entry[0];
  daved_media_status status{};
  status.status1 = arcp_media_channel_status1(entry);
  status.status2 = arcp_media_channel_status2(entry);
  // The first byte of the entry gives its size, and shorter entries do not reach the encryption
  // field. Below 18 the field is not read and the state counts as 0.
  const uint8_t encryption =
      words >= 18 ? arcp_media_encryption_state(arcp_media_channel_encryption(entry)) : 0;
  status.flags = encryption == 1 ? 1 : 0;
  dr_txchannel_ext_of(channel)->stale = 0;
  bool any = set_field(channel->identity.id, be16(entry + 2));
  const uint32_t flags = arcp_media_channel_flags(entry);
  // Bits 1 to 3 move down to 0 to 2 and bit 4 moves up to 5. For example, 0x12 gives 1 from the
  // low group and 0x20 from bit 4, so 0x21 is stored.
  any =
      set_field(channel->flags, static_cast<uint16_t>(((flags >> 1) & 0x7) | ((flags >> 4) & 1) << 5)) || any;
  // Bit 6 of the entry lands in bit 1, so flags2 ends up as either 0 or 2.
  any = set_field(channel->flags2, static_cast<uint16_t>(((flags >> 6) & 1) << 1)) || any;
  uint32_t names = 0;
  dr_ident_set_labels(&channel->identity, arcp_media_channel_label(message, entry),
                      arcp_media_channel_name(message, entry), &names);
  const uint16_t type = arcp_media_channel_media_type(entry);
  any = set_field(channel->identity.media_type, static_cast<drm_media_type>(type)) || any;
  any = set_field(channel->identity.media_id, arcp_media_channel_media_id(entry)) || any;
  if (std::memcmp(&channel->media_status, &status, sizeof status) != 0) {
    channel->media_status = status;
    any = true;
  }
  any = set_field(channel->identity.display_group_id, arcp_media_channel_display_group(entry)) || any;
  if (type == DAVED_MEDIA_TYPE_AUDIO) {
    daved_formats formats;
    dr_read_arcp_channel_formats(
        message, arcp_media_audio_format(message, arcp_media_channel_format_offset(entry)), &formats);
    any = apply_audio_formats(channel, &formats) || any;
  } else if (type == DAVED_MEDIA_TYPE_VIDEO) {
    daved_video_format format;
    // A format that cannot be read is replaced by the invalid one, so the comparison below works
    // on defined data and the channel does not keep its previous format.
    if (arcp_get_video_format(message, arcp_media_channel_format_offset(entry), &format) != AUD_SUCCESS) {
      daved_video_format_init_invalid(&format);
    }
    const daved_video_format *current = drm_txchannel_get_video_formats(channel);
    if (current == nullptr || !daved_video_format_equals(current, &format)) {
      drm_txchannel_set_video_format(channel, &format);
      any = true;
    }
  } else if (type == DAVED_MEDIA_TYPE_ANCILLARY) {
    daved_ancillary_format format{};
    arcp_get_ancil_format(message, arcp_media_channel_format_offset(entry), &format);
    const daved_ancillary_format *current = drm_txchannel_get_ancillary_format(channel);
    if (current == nullptr || !daved_ancillary_format_equals(current, &format)) {
      drm_txchannel_set_ancil_format(channel, &format);
      any = true;
    }
  }
  if (drm_txchannel_get_encryption_scheme(channel) != encryption) {
    channel->encryption_scheme = encryption;
    any = true;
  }
  if (type == DAVED_MEDIA_TYPE_AUDIO && !(flags & 0x100) && channel->parameter != 0x7FFF) {
    channel->parameter = 0x7FFF;
    any = true;
  }
  if ((any || names) && changed != nullptr) {
    *changed = 1;
  }
  return AUD_SUCCESS;
}

// Bit 1 of flags checks the canonical name and bit 2 the label table; either match is enough, and
// flags of 0 match nothing. Case is ignored.
int dr_txchannel_has_name(const dr_txchannel *channel, const char *name, unsigned flags) {
  if (channel == nullptr || name == nullptr) {
    return 0;
  }
  if ((flags & 1) && names_equal_nocase(channel->identity.canonical_name, name)) {
    return 1;
  }
  if (flags & 2) {
    uint16_t label_id = 0;
    if (dr_txlabels_channel_for_name(device_of(channel), name, &label_id) == channel) {
      return 1;
    }
  }
  return 0;
}

// Builds the label table from the audio label handles in the device's model, and only in the
// querying state. The entries borrow the model's labels; the array itself is owned by the device
// until dr_txlabels_delete.
aud_error_t dr_txlabels_new(dr_device *device) {
  const aud_error_t state = dr_device_check_state_equals(device, DR_DEVICE_INTERNAL_STATE_QUERYING);
  if (state != AUD_SUCCESS) {
    return state;
  }
  drm_resource_handles *labels =
      drm_resource_media__all_handles_for_media(&device->model->tx->label_set, DAVED_MEDIA_TYPE_AUDIO);
  if (labels == nullptr || labels->curr == 0) {
    return AUD_ERR_INVALIDDATA;
  }
  if (device->txlabels != nullptr) {
    return AUD_ERR_ALREADY;
  }
  // calloc leaves every entry without a channel, which is what marks a label as unassigned
  // throughout this code.
  device->txlabels = static_cast<dr_txlabel_entry *>(std::calloc(labels->curr, sizeof(dr_txlabel_entry)));
  if (device->txlabels == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  device->txlabel_count = labels->curr;
  for (unsigned i = 0; i < labels->curr; i++) {
    device->txlabels[i].label = static_cast<drm_txlabel *>(labels->handles[i]);
    device->txlabels[i].stale = 1;
  }
  return AUD_SUCCESS;
}

// Channels outlive the table, so their first_label is reset before the array goes; otherwise they
// would keep ids into a later table. The labels themselves are not freed, and a second call finds
// a null table and does no harm.
void dr_txlabels_delete(dr_device *device) {
  for (unsigned i = 0; device->txlabels != nullptr && i < device->txlabel_count; i++) {
    if (device->txlabels[i].channel != nullptr) {
      dr_txchannel_ext_of(device->txlabels[i].channel)->first_label = 0;
    }
  }
  std::free(device->txlabels);
  device->txlabels = nullptr;
  device->txlabel_count = 0;
}

// An id that matches no channel yields a null channel, which apply_label treats as releasing the
// label. A missing device is reported differently from a label id outside the table.
aud_error_t dr_txlabel_set(dr_device *device, uint16_t label_id, uint16_t channel_id, const char *name,
                           dr_txlabel_change *change) {
  dr_txlabel_entry *entry = label_entry(device, label_id);
  if (entry == nullptr) {
    return device == nullptr ? AUD_ERR_INVALIDPARAMETER : AUD_ERR_RANGE;
  }
  return apply_label(device, entry, dr_device_get_txchannel_by_id(device, channel_id), name, change);
}

// Unlike dr_txlabel_set without a channel, this reports AUD_ERR_NOTFOUND for a label that is
// already free.
aud_error_t dr_txlabel_delete(dr_device *device, uint16_t label_id, dr_txlabel_change *change) {
  dr_txlabel_entry *entry = label_entry(device, label_id);
  if (entry == nullptr) {
    return AUD_ERR_RANGE;
  }
  if (entry->channel == nullptr) {
    return AUD_ERR_NOTFOUND;
  }
  set_entry_channel(device, entry, nullptr);
  if (device->labels_in_use > 0) {
    device->labels_in_use--;
  }
  drm_txlabel_clear_name(entry->label);
  if (change != nullptr) {
    change->changed = 1;
    entry->stale = change->keep_stale != 0 ? 1 : 0;
  }
  return AUD_SUCCESS;
}

// On entry *count is the capacity of results, on return the number of labels the channel has,
// which can be larger. With capacity 1 and three labels, one result is written and *count becomes
// 3. Null results simply count.
aud_error_t dr_txlabels_get_for_channel(const dr_txchannel *channel, uint16_t *count,
                                        dr_txlabel_result *results) {
  if (channel == nullptr || count == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const dr_device *device = device_of(channel);
  const unsigned capacity = results != nullptr ? *count : 0;
  unsigned found = 0;
  // No label of the channel comes before its first one.
  const unsigned first = dr_txchannel_ext_of(channel)->first_label;
  // Without a first label the index starts at the largest unsigned value, so the loop ends before
  // its first pass.
  for (unsigned i = first != 0 ? first - 1 : ~0u;
       device != nullptr && device->txlabels != nullptr && i < device->txlabel_count; i++) {
    const dr_txlabel_entry &entry = device->txlabels[i];
    if (entry.channel != channel) {
      continue;
    }
    if (found < capacity) {
      results[found].channel = entry.channel;
      results[found].label_id = static_cast<uint16_t>(i + 1);
      aud_strlcpy(results[found].name, entry.label->identity.name, sizeof results[found].name);
    }
    found++;
  }
  *count = static_cast<uint16_t>(found);
  return AUD_SUCCESS;
}

// Releases the channel's labels one by one, with first_label stepping to the next remaining id and
// ending at 0. The null test matters because free entries also hold a null channel and would all
// match.
void dr_txlabels_clear_labels_for_channel(dr_device *device, const dr_txchannel *channel) {
  for (unsigned i = 0; channel != nullptr && device->txlabels != nullptr && i < device->txlabel_count; i++) {
    dr_txlabel_entry &entry = device->txlabels[i];
    if (entry.channel == channel) {
      set_entry_channel(device, &entry, nullptr);
      if (device->labels_in_use > 0) {
        device->labels_in_use--;
      }
      drm_txlabel_clear_name(entry.label);
    }
  }
}

uint16_t dr_txlabels_id_for_name(const dr_device *device, const char *name) {
  uint16_t id = 0;
  dr_txlabels_channel_for_name(device, name, &id);
  return id;
}

// Returns the channel of the lowest matching label and stores its id, or null and id 0 when there
// is none. Free entries are skipped, and label_id may be null.
dr_txchannel *dr_txlabels_channel_for_name(const dr_device *device, const char *name, uint16_t *label_id) {
  for (unsigned i = 0;
       device != nullptr && name != nullptr && device->txlabels != nullptr && i < device->txlabel_count;
       i++) {
    const dr_txlabel_entry &entry = device->txlabels[i];
    if (entry.channel != nullptr && names_equal_nocase(entry.label->identity.name, name)) {
      if (label_id != nullptr) {
        *label_id = static_cast<uint16_t>(i + 1);
      }
      return entry.channel;
    }
  }
  if (label_id != nullptr) {
    *label_id = 0;
  }
  return nullptr;
}

// Marks every entry stale and returns 1 only if at least one was fresh, so a caller can tell a
// real change from a repeat.
int dr_txlabels_mark_stale_inner(dr_device *device) {
  int changed = 0;
  for (unsigned i = 0; device->txlabels != nullptr && i < device->txlabel_count; i++) {
    changed = changed || device->txlabels[i].stale == 0;
    device->txlabels[i].stale = 1;
  }
  return changed;
}
