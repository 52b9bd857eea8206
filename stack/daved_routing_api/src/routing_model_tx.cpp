// The transmit side of the routing model: accessors of transmit channels,
// labels and flows, and the transmit model's queries.

#include <cstring>

#include "routing_model_internal.h"
#include "routing_model_tx.h"

using drm_internal::current_count;
using drm_internal::current_media_count;
using drm_internal::set_ancillary_format;
using drm_internal::set_audio_formats;
using drm_internal::set_video_format;
using drm_internal::single_audio_format;

// Gives C callers access to the transmit records (channels, labels and flows) and answers counting
// and lookup queries on the transmit model. Record accessors use their pointer unchecked, while
// the drm_tx queries treat a null model as empty. The plain counts come from the resource sets;
// the per-media ones come from the device's capabilities. drm_tx__limits_done must run once the
// sets are allocated, as it ties each channel and flow to its model and fixes its media format
// type, which later calls such as the encryption query read.
extern "C" uint16_t drm_txchannel_get_id(const drm_txchannel *channel) {
  return channel->identity.id;
}

extern "C" uint16_t drm_txchannel_get_media_id(const drm_txchannel *channel) {
  return channel->identity.media_id;
}

extern "C" drm_media_type drm_txchannel_get_media_type(const drm_txchannel *channel) {
  return channel->identity.media_type;
}

extern "C" uint16_t drm_txchannel_get_display_group_id(const drm_txchannel *channel) {
  return channel->identity.display_group_id;
}

// Prefers the assigned name, then the canonical one. An empty name field means none was assigned,
// so the result is null only when both are empty, and callers must allow for that.
extern "C" const char *drm_txchannel_get_name(const drm_txchannel *channel) {
  if (channel->identity.name[0]) {
    return channel->identity.name;
  }
  return channel->identity.canonical_name[0] ? channel->identity.canonical_name : nullptr;
}

extern "C" daved_formats *drm_txchannel_get_audio_formats(drm_txchannel *channel) {
  return daved_audio_formats_from_media_format(&channel->media_format);
}

extern "C" daved_video_format *drm_txchannel_get_video_formats(drm_txchannel *channel) {
  return daved_video_format_from_media_format(&channel->media_format);
}

extern "C" daved_ancillary_format *drm_txchannel_get_ancillary_format(drm_txchannel *channel) {
  return daved_ancillary_format_from_media_format(&channel->media_format);
}

// The source depends on the media type stored in the channel's format: video channels report their
// media status flags, all others the encryption_scheme field.
extern "C" uint32_t drm_txchannel_get_encryption_scheme(const drm_txchannel *channel) {
  return channel->media_format.media_type == DAVED_MEDIA_TYPE_VIDEO ? channel->media_status.flags
                                                                    : channel->encryption_scheme;
}

extern "C" void drm_txchannel_set_audio_formats(drm_txchannel *channel, const daved_formats *formats) {
  set_audio_formats(channel->media_format, formats);
}

extern "C" void drm_txchannel_set_video_format(drm_txchannel *channel, const daved_video_format *format) {
  set_video_format(channel->media_format, format);
}

extern "C" void drm_txchannel_set_ancil_format(drm_txchannel *channel, const daved_ancillary_format *format) {
  set_ancillary_format(channel->media_format, format);
}

extern "C" const char *drm_txlabel_get_name(const drm_txlabel *label) {
  return label->identity.name;
}

extern "C" uint16_t drm_txlabel_get_media_id(const drm_txlabel *label) {
  return label->identity.media_id;
}

extern "C" void drm_txlabel_clear_name(drm_txlabel *label) {
  std::memset(label->identity.name, 0, sizeof label->identity.name);
}

extern "C" uint16_t drm_txflow_get_id(const drm_txflow *flow) {
  return flow->identity.id;
}

// Writes through the reference that single_audio_format returns, so only the encoding changes and
// the sample rate can be set separately, in either order.
extern "C" void drm_txflow_set_audio_format_encoding(drm_txflow *flow, uint16_t encoding) {
  single_audio_format(flow->media_format).encoding = encoding;
}

extern "C" void drm_txflow_set_audio_format_samplerate(drm_txflow *flow, uint32_t sample_rate) {
  single_audio_format(flow->media_format).sample_rate = sample_rate;
}

// Counts channels in use, not allocated ones. The total is refreshed by
// drm_resource_media__update, so a new count set for one media type shows here only after that
// call.
extern "C" uint16_t drm_tx_num_channels(const drm_tx *tx) {
  return tx ? tx->channel_set.all.curr : 0;
}

extern "C" uint16_t drm_tx_num_labels(const drm_tx *tx) {
  return tx ? tx->label_set.all.curr : 0;
}

extern "C" uint16_t drm_tx_num_flows(const drm_tx *tx) {
  return tx ? tx->flow_set.all.curr : 0;
}

// The member pointer picks which capability field is read. A null model is passed on as a null
// device instead of being dereferenced.
extern "C" uint16_t drm_tx_num_media_channels(const drm_tx *tx, drm_media_type media) {
  return current_count(tx ? tx->device : nullptr, media, &drm_media_capabilities::tx_channels);
}

extern "C" uint16_t drm_tx_num_media_flows(const drm_tx *tx, drm_media_type media) {
  return current_count(tx ? tx->device : nullptr, media, &drm_media_capabilities::tx_flows);
}

extern "C" uint16_t drm_tx_max_flow_slots(const drm_tx *tx, drm_media_type media) {
  return current_media_count(tx ? tx->device : nullptr, media, &drm_media_capabilities::tx_slots);
}

// The null check comes first because the channel set is passed from inside the model, which the
// counting queries above do not do.
extern "C" drm_txchannel *drm_tx_media_channel_with_id(drm_tx *tx, drm_media_type media, uint16_t id) {
  if (!tx) {
    return nullptr;
  }
  return static_cast<drm_txchannel *>(drm_internal::channel_with_id(tx->channel_set, tx->device, media, id,
                                                                    &drm_media_capabilities::tx_channels));
}

extern "C" void drm_tx__limits_done(drm_tx *tx) {
  for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
    const drm_media_type media = drm_internal::media_type_of_index(m);
    const drm_resource_handles &channels = tx->channel_set.media[m].h;
    // Extra records are prepared along with the regular ones: with max 4 and extra 2, indexes 0 to
    // 5 are visited. The 32-bit counter matters because two 16-bit limits can add up to more than
    // 65535. A media type without records has both at 0 and a null handle array, which is then
    // never read.
    for (uint32_t i = 0; i < uint32_t{channels.max} + channels.extra; i++) {
      auto *channel = static_cast<drm_txchannel *>(channels.handles[i]);
      channel->tx = tx;
      channel->media_format.media_type = media;
      // Audio channels hold a list of formats; channels of other media hold a single one.
      channel->media_format.is_list = media == DAVED_MEDIA_TYPE_AUDIO ? 1 : 0;
    }
    const drm_resource_handles &flows = tx->flow_set.media[m].h;
    for (uint32_t i = 0; i < uint32_t{flows.max} + flows.extra; i++) {
      auto *flow = static_cast<drm_txflow *>(flows.handles[i]);
      flow->tx = tx;
      flow->media_format.media_type = media;
      // Flows carry one format whatever their media, audio included.
      flow->media_format.is_list = 0;
    }
    const drm_resource_handles &labels = tx->label_set.media[m].h;
    for (uint16_t i = 0; i < labels.max; i++) {
      static_cast<drm_txlabel *>(labels.handles[i])->tx = tx;
    }
  }
}
