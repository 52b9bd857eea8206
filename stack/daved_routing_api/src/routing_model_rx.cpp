// The receive side of the routing model: accessors of receive channels and
// flows, merging and clearing a flow's configuration and status, stand-alone
// flow storage, format lists and the receive model's queries.

#include <algorithm>
#include <cstring>

#include "aud_string.h"
#include "routing_model_internal.h"
#include "routing_model_rx.h"

using drm_internal::current_count;
using drm_internal::current_media_count;
using drm_internal::media_index;

namespace {

// The media type tells which part of the source is in use, so code touching the audio part of one
// flow asks this first.
bool is_audio(const drm_rxflow *flow) {
  return flow->media_format.media_type == DAVED_MEDIA_TYPE_AUDIO;
}

// Two null addresses are the same address.
bool same_address(const aud_sockaddr &a, const aud_sockaddr &b) {
  // Family 0 marks a null address. The other bytes are then ignored, and the library comparison
  // only sees two addresses that are set.
  if (a.any.family == 0 || b.any.family == 0) {
    return a.any.family == b.any.family;
  }
  return aud_sockaddr_equal(&a, &b) != 0;
}

void set_null_address(aud_sockaddr &address) {
  std::memset(&address, 0, sizeof address);
}

// How many entries of a per-slot or per-interface array both flows hold.
uint16_t common_slots(const drm_rxflow *a, const drm_rxflow *b) {
  return a->slots && b->slots ? std::min(a->slot_capacity, b->slot_capacity) : 0;
}

uint16_t common_interfaces(const drm_rxflow *a, const drm_rxflow *b) {
  return a->interfaces && b->interfaces ? std::min(a->interface_capacity, b->interface_capacity) : 0;
}

// A flow without an array counts as capacity 0, so loops bounded by this never follow a null
// pointer.
uint16_t stored_slots(const drm_rxflow *flow) {
  return flow->slots ? flow->slot_capacity : 0;
}

uint16_t stored_interfaces(const drm_rxflow *flow) {
  return flow->interfaces ? flow->interface_capacity : 0;
}

// The whole array is zeroed first, so nothing of a longer old name stays behind the new
// terminator.
void copy_name(daved_name_t dst, const char *src) {
  std::memset(dst, 0, sizeof(daved_name_t));
  aud_strlcpy(dst, src, sizeof(daved_name_t));
}

// Copies one bit of the flow flags when it is asked for and differs.
void merge_flag_bit(drm_rxflow *d, const drm_rxflow *s, uint32_t field_mask, uint32_t field, uint16_t bit,
                    uint32_t &changes) {
  // With flags 0x3 in the destination, 0x0 in the source and bit 0x2, the result is 0x1: the other
  // bit is untouched.
  if ((field_mask & field) && (d->flags & bit) != (s->flags & bit)) {
    d->flags = static_cast<uint16_t>((d->flags & ~bit) | (s->flags & bit));
    changes |= field;
  }
}

// The pattern of the whole merge: a field is written, and its bit set in changes, only when it is
// asked for and differs. Merging the same source twice therefore reports nothing the second time.
template <class T>
void merge_value(T &d, const T &s, uint32_t field_mask, uint32_t field, uint32_t &changes) {
  if ((field_mask & field) && d != s) {
    d = s;
    changes |= field;
  }
}

void merge_name(daved_name_t d, const daved_name_t s, uint32_t field_mask, uint32_t field,
                uint32_t &changes) {
  if ((field_mask & field) && !daved_name_equals(d, s)) {
    copy_name(d, s);
    changes |= field;
  }
}

// The source's media type picks the branch. Only the audio branch looks at field_mask and reports
// changes; ancillary and video formats are taken over whatever the mask says, and without a change
// bit.
void merge_media_format(drm_rxflow *d, const drm_rxflow *s, uint32_t field_mask, uint32_t &changes) {
  switch (s->media_format.media_type) {
    case DAVED_MEDIA_TYPE_ANCILLARY:
      drm_internal::set_ancillary_format(d->media_format, &s->media_format.format.ancillary);
      break;
    case DAVED_MEDIA_TYPE_VIDEO:
      // A source value of 0 leaves the destination's value in place.
      if (s->param) {
        d->param = s->param;
      }
      if (!same_address(d->source.video_transmitter, s->source.video_transmitter)) {
        d->source.video_transmitter = s->source.video_transmitter;
      }
      drm_internal::set_video_format(d->media_format, &s->media_format.format.video);
      break;
    case DAVED_MEDIA_TYPE_AUDIO: {
      const uint32_t asked = field_mask & (DRM_RXFLOW_CONFIG_SAMPLE_RATE | DRM_RXFLOW_CONFIG_ENCODING);
      if (!asked) {
        break;
      }
      // Field by field comparison only makes sense when the destination already holds a single
      // audio format. Otherwise its format bytes belong to a list or another media type, so the
      // whole format is replaced and every audio field asked for counts as changed.
      if (d->media_format.media_type == DAVED_MEDIA_TYPE_AUDIO && !d->media_format.is_list) {
        daved_audio_format &da = d->media_format.format.audio;
        const daved_audio_format &sa = s->media_format.format.audio;
        merge_value(da.sample_rate, sa.sample_rate, field_mask, DRM_RXFLOW_CONFIG_SAMPLE_RATE, changes);
        merge_value(da.encoding, sa.encoding, field_mask, DRM_RXFLOW_CONFIG_ENCODING, changes);
      } else {
        d->media_format = s->media_format;
        changes |= asked;
      }
      break;
    }
    default:
      break;
  }
}

// Frees what buffers hold and leaves the flow without slot or interface storage.
void free_buffers(drm_rxflow_buffers *buffers) {
  // The id sets need no release of their own: their bitmaps all lie in the one block freed here.
  // The flow only borrows these arrays, which is why its pointers, counts and capacities are reset
  // below.
  std::free(buffers->idsets);
  std::free(buffers->idset_ptrs);
  std::free(buffers->bitmaps);
  std::free(buffers->interfaces);
  std::free(buffers->interface_ptrs);
  // Kept aside because the reset on the next line wipes the link to the flow, which is still
  // needed and is put back afterwards.
  drm_rxflow *flow = buffers->flow;
  *buffers = drm_rxflow_buffers{};
  buffers->flow = flow;
  if (flow) {
    flow->slots = nullptr;
    flow->num_slots = 0;
    flow->slot_capacity = 0;
    flow->interfaces = nullptr;
    flow->num_interfaces = 0;
    flow->interface_capacity = 0;
  }
}

constexpr uint64_t k_format_entry_size = sizeof(daved_media_format);

}  // namespace

// ---- Channels ----

extern "C" uint16_t drm_rxchannel_get_id(const drm_rxchannel *channel) {
  return channel->identity.id;
}

extern "C" uint16_t drm_rxchannel_get_media_id(const drm_rxchannel *channel) {
  return channel->identity.media_id;
}

extern "C" uint16_t drm_rxchannel_get_display_group_id(const drm_rxchannel *channel) {
  return channel->identity.display_group_id;
}

extern "C" daved_formats *drm_rxchannel_get_audio_formats(drm_rxchannel *channel) {
  return daved_audio_formats_from_media_format(&channel->media_format);
}

extern "C" daved_video_format *drm_rxchannel_get_video_format(drm_rxchannel *channel) {
  return daved_video_format_from_media_format(&channel->media_format);
}

extern "C" daved_ancillary_format *drm_rxchannel_get_ancillary_format(drm_rxchannel *channel) {
  return daved_ancillary_format_from_media_format(&channel->media_format);
}

// Video channels carry this value in the flags of their media status, the other media in a field
// of their own.
extern "C" uint32_t drm_rxchannel_get_encryption_scheme(const drm_rxchannel *channel) {
  return channel->media_format.media_type == DAVED_MEDIA_TYPE_VIDEO ? channel->media_status.flags
                                                                    : channel->encryption_scheme;
}

// A channel holds its audio formats as a list, while the audio setters of flows store one single
// format.
extern "C" void drm_rxchannel_set_audio_formats(drm_rxchannel *channel, const daved_formats *formats) {
  drm_internal::set_audio_formats(channel->media_format, formats);
}

extern "C" void drm_rxchannel_set_video_format(drm_rxchannel *channel, const daved_video_format *format) {
  drm_internal::set_video_format(channel->media_format, format);
}

extern "C" void drm_rxchannel_set_ancil_format(drm_rxchannel *channel, const daved_ancillary_format *format) {
  drm_internal::set_ancillary_format(channel->media_format, format);
}

// ---- Flows ----

extern "C" uint16_t drm_rxflow_get_id(const drm_rxflow *flow) {
  return flow->identity.id;
}

extern "C" uint16_t drm_rxflow_num_slots(const drm_rxflow *flow) {
  return flow->num_slots;
}

extern "C" uint16_t drm_rxflow_num_interfaces(const drm_rxflow *flow) {
  return flow->num_interfaces;
}

extern "C" uint32_t drm_rxflow_get_manual_flags(const drm_rxflow *flow) {
  return flow->manual_flags;
}

// Returns 0 for flows that are not audio, since their source bytes may hold a transmitter address
// instead.
extern "C" uint16_t drm_rxflow_get_flow_class(const drm_rxflow *flow) {
  return is_audio(flow) ? flow->source.audio.flow_class : 0;
}

// Also turns the flow's format into a single audio format. The sample rate bytes stay as they
// were, so a flow that held a list or another media type needs its sample rate set as well.
extern "C" void drm_rxflow_set_audio_format_encoding(drm_rxflow *flow, uint16_t encoding) {
  drm_internal::single_audio_format(flow->media_format).encoding = encoding;
}

extern "C" void drm_rxflow_set_audio_format_samplerate(drm_rxflow *flow, uint32_t sample_rate) {
  drm_internal::single_audio_format(flow->media_format).sample_rate = sample_rate;
}

extern "C" void drm_rxflow_set_video_format(drm_rxflow *flow, const daved_video_format *format) {
  drm_internal::set_video_format(flow->media_format, format);
}

extern "C" void drm_rxflow_set_ancil_format(drm_rxflow *flow, const daved_ancillary_format *format) {
  drm_internal::set_ancillary_format(flow->media_format, format);
}

// This setter and the next two do nothing on flows that are not audio: writing there would
// overwrite the video transmitter address that shares the same bytes.
extern "C" void drm_rxflow_set_media_clock_offset(drm_rxflow *flow, uint32_t offset) {
  if (is_audio(flow)) {
    flow->source.audio.aes67.media_clock_offset = offset;
  }
}

extern "C" void drm_rxflow_set_rtp_sdp_session_id(drm_rxflow *flow, uint64_t session_id) {
  if (is_audio(flow)) {
    flow->source.audio.aes67.rtp_sdp_session_id = session_id;
  }
}

extern "C" void drm_rxflow_set_rtp_transmitter_addr(drm_rxflow *flow, uint32_t address) {
  if (is_audio(flow)) {
    flow->source.audio.aes67.rtp_transmitter_addr = address;
  }
}

// ---- Configuration and status ----

extern "C" void drm_rxflow_copy_config_masked(drm_rxflow *d, const drm_rxflow *s, uint32_t field_mask,
                                              uint32_t manual_mask, uint32_t *changes_out,
                                              uint32_t *manual_changes_out) {
  // Both results stay 0 when a flow is null or is merged with itself, and they are still written
  // out at the end.
  uint32_t changes = 0;
  uint32_t manual_changes = 0;
  if (d && s && d != s) {
    const uint32_t old_manual = d->manual_flags;
    // Manual flags outside the mask keep their old value. With old 0110, source 0011 and mask 0101
    // the new flags are 0011, and the reported changes are 0101.
    d->manual_flags = (old_manual & ~manual_mask) | (s->manual_flags & manual_mask);
    manual_changes = manual_mask & (old_manual ^ s->manual_flags);

    merge_flag_bit(d, s, field_mask, DRM_RXFLOW_CONFIG_FLAG0, 0x1, changes);
    merge_flag_bit(d, s, field_mask, DRM_RXFLOW_CONFIG_FLAG1, 0x2, changes);
    // The label counts as changed only when the call that applies it returns nonzero.
    if ((field_mask & DRM_RXFLOW_CONFIG_LABEL) &&
        drm_resource_identity_apply_name(&d->identity, s->identity.name[0] ? s->identity.name : nullptr)) {
      changes |= DRM_RXFLOW_CONFIG_LABEL;
    }
    merge_media_format(d, s, field_mask, changes);

    // Only the low 16 bits take part: 0x00010005 merged with 0x00020007 gives 0x00010007.
    if ((field_mask & DRM_RXFLOW_CONFIG_PARAM) &&
        static_cast<uint16_t>(d->param) != static_cast<uint16_t>(s->param)) {
      d->param = (d->param & 0xFFFF0000u) | (s->param & 0xFFFFu);
      changes |= DRM_RXFLOW_CONFIG_PARAM;
    }
    merge_value(d->status, s->status, field_mask, DRM_RXFLOW_CONFIG_STATUS, changes);
    // The flow class alone decides whether anything is copied, but then the whole audio source
    // comes over, AES67 details included.
    if ((field_mask & DRM_RXFLOW_CONFIG_FLOW_CLASS) && is_audio(s) &&
        d->source.audio.flow_class != s->source.audio.flow_class) {
      d->source.audio = s->source.audio;
      changes |= DRM_RXFLOW_CONFIG_FLOW_CLASS;
    }
    merge_value(d->param2, s->param2, field_mask, DRM_RXFLOW_CONFIG_PARAM2, changes);
    merge_name(d->names[0], s->names[0], field_mask, DRM_RXFLOW_CONFIG_FIRST_NAME, changes);
    merge_name(d->names[1], s->names[1], field_mask, DRM_RXFLOW_CONFIG_SECOND_NAME, changes);

    // A count never passes the destination's storage, so later readers of it stay in bounds.
    const uint16_t num_slots = std::min(s->num_slots, stored_slots(d));
    // The counts are merged before the entries because the loops below are bounded by the
    // destination's count. A source with 8 slots merged into storage for 4 gives a count of 4.
    merge_value(d->num_slots, num_slots, field_mask, DRM_RXFLOW_CONFIG_NUM_SLOTS, changes);
    const uint16_t num_interfaces = std::min(s->num_interfaces, stored_interfaces(d));
    merge_value(d->num_interfaces, num_interfaces, field_mask, DRM_RXFLOW_CONFIG_NUM_INTERFACES, changes);

    if (field_mask & DRM_RXFLOW_CONFIG_SLOTS) {
      // The bound covers the destination's count and the storage of both flows. When the slot
      // count was not asked for, the destination's earlier count applies, so slots beyond it are
      // left alone.
      const uint16_t n = std::min(d->num_slots, common_slots(d, s));
      for (uint16_t i = 0; i < n; i++) {
        // Sets with bitmaps of different length are unequal, but the copy refuses them too, so
        // such a slot keeps its members and is not reported.
        if (!drm_idset_equals(d->slots[i], s->slots[i]) && drm_idset_copy(d->slots[i], s->slots[i])) {
          changes |= DRM_RXFLOW_CONFIG_SLOTS;
        }
      }
    }
    if (field_mask & DRM_RXFLOW_CONFIG_ADDRESSES) {
      const uint16_t n = std::min(d->num_interfaces, common_interfaces(d, s));
      for (uint16_t i = 0; i < n; i++) {
        // Only the address is merged here; the status of an interface is left to
        // drm_rxflow_copy_status.
        if (!same_address(d->interfaces[i]->address, s->interfaces[i]->address)) {
          d->interfaces[i]->address = s->interfaces[i]->address;
          changes |= DRM_RXFLOW_CONFIG_ADDRESSES;
        }
      }
    }
  }
  if (changes_out) {
    *changes_out = changes;
  }
  if (manual_changes_out) {
    *manual_changes_out = manual_changes;
  }
}

// Passes the full mask for both the fields and the manual flags, so the destination's manual flags
// are taken from the source as far as that mask reaches.
extern "C" void drm_rxflow_copy_config(drm_rxflow *destination, const drm_rxflow *source, uint32_t *changes,
                                       uint32_t *manual_changes) {
  drm_rxflow_copy_config_masked(destination, source, DRM_RXFLOW_CONFIG_ALL, DRM_RXFLOW_CONFIG_ALL, changes,
                                manual_changes);
}

// Carries over the status of each interface both flows have and the flow status. A change in
// either is reported through the one addresses bit, so the caller cannot tell them apart.
extern "C" void drm_rxflow_copy_status(drm_rxflow *d, const drm_rxflow *s, uint32_t *changes_out) {
  bool changed = false;
  if (d && s && d != s) {
    const uint16_t n = std::min({d->num_interfaces, s->num_interfaces, common_interfaces(d, s)});
    for (uint16_t i = 0; i < n; i++) {
      if (d->interfaces[i]->status != s->interfaces[i]->status) {
        d->interfaces[i]->status = s->interfaces[i]->status;
        changed = true;
      }
    }
    if (d->flow_status != s->flow_status) {
      d->flow_status = s->flow_status;
      changed = true;
    }
  }
  if (changes_out) {
    *changes_out = changed ? DRM_RXFLOW_CONFIG_ADDRESSES : 0;
  }
}

// Returns the configuration to an empty state but keeps the flow's id, media type and storage, so
// that the flow can be filled again without allocating.
extern "C" void drm_rxflow_clear_config(drm_rxflow *flow) {
  if (!flow) {
    return;
  }
  flow->flags = 0;
  flow->manual_flags = 0;
  flow->config_words[0] = 0;
  flow->config_words[1] = 0;
  std::memset(flow->identity.name, 0, sizeof flow->identity.name);
  // The media type itself is not reset: it selects the format to invalidate here and is asked for
  // again at the end of the function.
  switch (flow->media_format.media_type) {
    case DAVED_MEDIA_TYPE_ANCILLARY:
      daved_ancillary_format_init_invalid(&flow->media_format.format.ancillary);
      break;
    case DAVED_MEDIA_TYPE_VIDEO:
      daved_video_format_init_invalid(&flow->media_format.format.video);
      flow->param = 0;
      set_null_address(flow->source.video_transmitter);
      break;
    case DAVED_MEDIA_TYPE_AUDIO:
      flow->param = 0;
      flow->media_format.format.audio.encoding = 0;
      flow->media_format.format.audio.sample_rate = 0;
      break;
    default:
      break;
  }
  flow->status = 0;
  std::memset(flow->names, 0, sizeof flow->names);
  // The flow class and AES67 details share their place with a video flow's
  // transmitter address, which is null by now.
  std::memset(&flow->source, 0, sizeof flow->source);
  // Runs over the full capacity rather than the current count, so sets beyond the count are
  // emptied as well and cannot bring old members back when the count grows.
  for (uint16_t i = 0; i < stored_slots(flow); i++) {
    drm_idset_clear(flow->slots[i]);
  }
  flow->num_slots = 0;
  for (uint16_t i = 0; i < stored_interfaces(flow); i++) {
    // The interface's status stays; drm_rxflow_clear_status resets it.
    set_null_address(flow->interfaces[i]->address);
  }
  flow->num_interfaces = 0;
  flow->identity.display_group_id = 0;
  if (is_audio(flow)) {
    flow->encryption_scheme = 0;
    std::memset(flow->group_name, 0, sizeof flow->group_name);
    flow->param3 = 0;
  }
}

extern "C" void drm_rxflow_clear_status(drm_rxflow *flow) {
  if (!flow) {
    return;
  }
  flow->param_status = 0;
  // Covers the full capacity, so it works the same after drm_rxflow_clear_config has set the
  // interface count to 0.
  for (uint16_t i = 0; i < stored_interfaces(flow); i++) {
    flow->interfaces[i]->status = 0;
  }
  flow->flow_status = 0;
  flow->media_status = daved_media_status{};
}

// ---- Stand-alone flow storage ----

extern "C" aud_error_t drm_rxflow_buffers_alloc(drm_rxflow *flow, drm_rxflow_buffers *buffers, uint16_t slots,
                                                uint16_t interfaces, uint16_t channels) {
  // Expects buffers that hold nothing: they are emptied without freeing, so earlier storage must
  // go through drm_rxflow_buffers_delete first. Storage pointers the flow already has are dropped
  // in the same way.
  if (!flow || !buffers) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *buffers = drm_rxflow_buffers{};
  buffers->flow = flow;
  free_buffers(buffers);  // holds nothing yet: only empties the flow's storage fields
  aud_error_t e = AUD_SUCCESS;
  // A count of 0 skips that kind of storage. Slots without channels fail, because
  // drm_rxflow_buffers_update_slots rejects a channel count of 0.
  if (slots > 0) {
    e = drm_rxflow_buffers_update_slots(buffers, slots, channels);
  }
  if (e == AUD_SUCCESS && interfaces > 0) {
    e = drm_rxflow_buffers_update_interfaces(buffers, interfaces);
  }
  // When the interfaces cannot be allocated the slots go too, so the flow ends up with all it
  // asked for or with nothing.
  if (e != AUD_SUCCESS) {
    free_buffers(buffers);
  }
  return e;
}

// Slot storage is allocated once and never resized: a repeated call succeeds for the same slot
// count, without looking at the channels, and fails for another. The flow's current slot count is
// not raised, only its capacity.
extern "C" aud_error_t drm_rxflow_buffers_update_slots(drm_rxflow_buffers *buffers, uint16_t slots,
                                                       uint16_t channels) {
  if (!buffers || !buffers->flow || slots == 0 || channels == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  drm_rxflow *flow = buffers->flow;
  if (flow->slots) {
    return flow->slot_capacity == slots ? AUD_SUCCESS : AUD_ERR_INVALIDSTATE;
  }
  // Rounds up to whole bytes: 8 channels take 1 byte, 9 take 2. The sum is made in 32 bits, so
  // even 65535 channels give 8192 instead of wrapping.
  const auto length = static_cast<uint16_t>((uint32_t{channels} + 7) / 8);
  drm_idset **ptrs = drm_internal::shared_alloc<drm_idset>(slots, sizeof(drm_idset));
  auto *bitmaps = static_cast<uint8_t *>(drm_internal::zeroed(uint64_t{slots} * length, 1));
  // Either allocation may have failed alone, so both are given back; both ways of freeing accept
  // null.
  if (!ptrs || !bitmaps) {
    drm_internal::shared_free(ptrs);
    std::free(bitmaps);
    return AUD_ERR_NOMEMORY;
  }
  for (uint16_t i = 0; i < slots; i++) {
    // Each set gets its own piece of the shared block and so does not own it. With a set and
    // storage present this call cannot fail, hence no check.
    drm_idset_initialise(ptrs[i], length, bitmaps + size_t{i} * length);
  }
  // The first pointer is also the start of the block of records, which is the address that has to
  // be freed later.
  buffers->idsets = ptrs[0];
  buffers->idset_ptrs = ptrs;
  buffers->bitmaps = bitmaps;
  flow->slots = ptrs;
  flow->slot_capacity = slots;
  return AUD_SUCCESS;
}

extern "C" aud_error_t drm_rxflow_buffers_update_interfaces(drm_rxflow_buffers *buffers,
                                                            uint16_t interfaces) {
  if (!buffers || !buffers->flow || interfaces == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  drm_rxflow *flow = buffers->flow;
  // As with the slots, a second call never resizes: the same count succeeds and another is
  // refused.
  if (flow->interfaces) {
    return flow->interface_capacity == interfaces ? AUD_SUCCESS : AUD_ERR_INVALIDSTATE;
  }
  drm_flow_interface **ptrs =
      drm_internal::shared_alloc<drm_flow_interface>(interfaces, sizeof(drm_flow_interface));
  if (!ptrs) {
    return AUD_ERR_NOMEMORY;
  }
  buffers->interfaces = ptrs[0];
  buffers->interface_ptrs = ptrs;
  flow->interfaces = ptrs;
  // Unlike slots, the interfaces count as present at once, all with null addresses because the
  // memory is zeroed.
  flow->num_interfaces = interfaces;
  flow->interface_capacity = interfaces;
  return AUD_SUCCESS;
}

extern "C" void drm_rxflow_buffers_delete(drm_rxflow_buffers *buffers) {
  if (!buffers) {
    return;
  }
  // Read before the buffers are wiped. The flow must still exist at this point, since all of it is
  // zeroed, its id and media type included.
  drm_rxflow *flow = buffers->flow;
  free_buffers(buffers);
  if (flow) {
    std::memset(flow, 0, sizeof *flow);
  }
  *buffers = drm_rxflow_buffers{};
}

// ---- The receive model ----

extern "C" uint16_t drm_rx_num_channels(const drm_rx *rx) {
  return rx ? rx->channel_set.all.curr : 0;
}

extern "C" uint16_t drm_rx_num_flows(const drm_rx *rx) {
  return rx ? rx->flow_set.all.curr : 0;
}

extern "C" uint16_t drm_rx_num_media_channels(const drm_rx *rx, drm_media_type media) {
  // A null model is passed on as a null device, for which the count is 0. The value for all media
  // is accepted here.
  return current_count(rx ? rx->device : nullptr, media, &drm_media_capabilities::rx_channels);
}

extern "C" uint16_t drm_rx_num_media_flows(const drm_rx *rx, drm_media_type media) {
  return current_count(rx ? rx->device : nullptr, media, &drm_media_capabilities::rx_flows);
}

extern "C" uint16_t drm_rx_max_flow_slots(const drm_rx *rx, drm_media_type media) {
  // Unlike the two counts above, this gives 0 for the all-media value, because only single media
  // types are looked up.
  return current_media_count(rx ? rx->device : nullptr, media, &drm_media_capabilities::rx_slots);
}

extern "C" drm_rxchannel *drm_rx_media_channel_with_id(drm_rx *rx, drm_media_type media, uint16_t id) {
  if (!rx) {
    return nullptr;
  }
  // Ids start at 1. For all media the id is a position in the combined array; for one media type
  // it is the media id, limited by the current channel count.
  return static_cast<drm_rxchannel *>(drm_internal::channel_with_id(rx->channel_set, rx->device, media, id,
                                                                    &drm_media_capabilities::rx_channels));
}

extern "C" drm_rxflow *drm_rx__temp_rxflow_for_media(drm_rx *rx, drm_media_type media) {
  auto m = media_index(media);
  if (!rx || !m) {
    return nullptr;
  }
  const drm_resource_handles &flows = rx->flow_set.media[*m].h;
  // The scratch flow is the first extra record, right behind the regular ones, so a media type
  // without flows or extras has none.
  if (flows.max == 0 || flows.extra == 0) {
    return nullptr;
  }
  // Each call for a media type hands out the same record. Apart from the media id and slot
  // capacity set below, it keeps what its last user left, so two uses must not overlap.
  auto *scratch = static_cast<drm_rxflow *>(flows.handles[flows.max]);
  scratch->identity.media_id = 0;
  // Its storage holds the slots of the media's limit; the current count is never more.
  const uint16_t slots = rx->device->media_capabilities[*m].rx_slots;
  scratch->slot_capacity = scratch->slots ? std::min(slots, rx->device->media_limits[*m].rx_slots) : 0;
  return scratch;
}

// One block serves all channels of the media type, extra records included, with n entries each.
// Its size is added to the device's storage total, and drm_rxchannels_free_format_lists takes it
// off again.
extern "C" aud_error_t drm_rxchannels_allocate_format_lists_for_media(drm_rx *rx, drm_media_type media,
                                                                      uint16_t n) {
  auto m = media_index(media);
  if (!rx || !m) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const drm_resource_handles &channels = rx->channel_set.media[*m].h;
  if (channels.max == 0) {
    return AUD_ERR_NOTFOUND;
  }
  if (n == 0) {
    return AUD_SUCCESS;
  }
  auto *first = static_cast<drm_rxchannel *>(channels.handles[0]);
  // The first channel's flag stands for the whole media type: while it is set, a second allocation
  // is refused, which keeps the existing block from being lost.
  if (first->format_list.flags & DAVED_MEDIA_FORMAT_LIST_FLAG_OWNS_STORAGE) {
    return AUD_ERR_ALREADY;
  }
  const uint64_t records = uint64_t{channels.max} + channels.extra;
  const uint64_t entries = records * n;
  const auto bytes = drm_internal::mul(entries, k_format_entry_size);
  // An overflowed size fails this test as well, so the size is known to be present when it is
  // added below.
  if (!drm_internal::storage_fits(rx->device, bytes)) {
    return AUD_ERR_NOMEMORY;
  }
  auto *block = static_cast<daved_media_format *>(drm_internal::zeroed(entries, k_format_entry_size));
  if (!block) {
    return AUD_ERR_NOMEMORY;
  }
  // Added only once the memory is there, so a failed call leaves the total unchanged.
  rx->device->storage_size += *bytes;
  for (uint64_t i = 0; i < records; i++) {
    auto *channel = static_cast<drm_rxchannel *>(channels.handles[i]);
    channel->format_list.count = 0;
    channel->format_list.max_length = n;
    channel->format_list.flags = 0;
    // With n = 4, the list of record 2 starts at entry 8 of the block.
    channel->format_list.formats = block + i * n;
  }
  // Has to follow the loop, which zeroes all flags. Only the first record's list points at the
  // start of the block, so it alone may own and free it.
  first->format_list.flags = DAVED_MEDIA_FORMAT_LIST_FLAG_OWNS_STORAGE;
  return AUD_SUCCESS;
}

extern "C" void drm_rxchannels_free_format_lists(drm_rx *rx) {
  if (!rx) {
    return;
  }
  for (const drm_resource_media_part &part : rx->channel_set.media) {
    // Without regular channels no lists were ever allocated, so the extra records are skipped too.
    const uint64_t records = part.h.max ? uint64_t{part.h.max} + part.h.extra : 0;
    for (uint64_t i = 0; i < records; i++) {
      daved_media_format_list &list = static_cast<drm_rxchannel *>(part.h.handles[i])->format_list;
      if (list.flags & DAVED_MEDIA_FORMAT_LIST_FLAG_OWNS_STORAGE) {
        std::free(list.formats);
        // Takes off the same product that was added on allocation. It needs max_length, so it must
        // come before the reset below.
        rx->device->storage_size -= records * list.max_length * k_format_entry_size;
      }
      // Every record is reset, not just the owner, because the other lists point into the block
      // that was just freed.
      list.count = 0;
      list.max_length = 0;
      list.formats = nullptr;
      list.flags = static_cast<uint8_t>(list.flags & ~DAVED_MEDIA_FORMAT_LIST_FLAG_OWNS_STORAGE);
    }
  }
}

extern "C" void drm_rx__limits_done(drm_rx *rx) {
  // Needs the record arrays in place and a model that is not null. It links every record, extras
  // included, to the model and gives it its media type, on which the accessors above depend.
  for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
    const drm_media_type media = drm_internal::media_type_of_index(m);
    const drm_resource_handles &channels = rx->channel_set.media[m].h;
    for (uint32_t i = 0; i < uint32_t{channels.max} + channels.extra; i++) {
      auto *channel = static_cast<drm_rxchannel *>(channels.handles[i]);
      channel->rx = rx;
      channel->media_format.media_type = media;
      // Audio channels start out with a list of formats; flows of every media type start with a
      // single one.
      channel->media_format.is_list = media == DAVED_MEDIA_TYPE_AUDIO ? 1 : 0;
    }
    const drm_resource_handles &flows = rx->flow_set.media[m].h;
    for (uint32_t i = 0; i < uint32_t{flows.max} + flows.extra; i++) {
      auto *flow = static_cast<drm_rxflow *>(flows.handles[i]);
      flow->rx = rx;
      flow->media_format.media_type = media;
      flow->media_format.is_list = 0;
    }
  }
}
