// The simulated devices' profiles and what their requests change.
#include "arcp_bodies.h"

#include <algorithm>

namespace arcp_bodies {

namespace {

constexpr uint16_t kFlagNames1003 = 0x0100;
constexpr uint16_t kFlagChannelValues = 0x0200;
constexpr uint16_t kFlagMediaResources = 0x1000;
constexpr uint32_t kStatusNamesStep = 0x20000;
constexpr uint16_t kChannelFlags = 0x0100;
constexpr uint16_t kAudio = 3;
constexpr uint16_t kVideo = 4;

// Flags are added to those already set, so a profile must assign its own flags before calling
// this.
void apply_options(Device &d, const ProfileOptions &options, uint16_t channels) {
  if (options.names_by_1003) {
    d.capability_flags |= kFlagNames1003;
  }
  if (options.channel_values) {
    d.capability_flags |= kFlagChannelValues;
    d.tx_values.push_back({1, channels, 1});
  }
  d.status = options.names_step ? kStatusNamesStep : 0;
  d.describes_nothing = options.describes_nothing;
}

MediaChannel media_channel(uint16_t type, uint16_t id, uint16_t position, const std::string &name) {
  MediaChannel c;
  c.media_type = type;
  c.media_id = id;
  c.position = position;
  c.flags = type == kAudio ? kChannelFlags : 0;
  c.name = name;
  return c;
}

// Labels of one channel in a legacy label table.
void take_labels_off(Device &d, uint16_t channel, uint16_t keep) {
  // Ids from free_label_id() start at 1, so keep 0 spares none of the channel's labels.
  d.labels.erase(std::remove_if(d.labels.begin(), d.labels.end(),
                                [&](const TxLabel &l) { return l.channel == channel && l.id != keep; }),
                 d.labels.end());
}

void add_label(Device &d, uint16_t channel, const std::string &text) {
  // Starts from the next free id and leaves next_label_id one past the id used. With ids 1 and 3
  // taken and next_label_id 2, the label gets 2 and next_label_id becomes 3.
  d.next_label_id = free_label_id(d);
  d.labels.push_back({d.next_label_id++, channel, text});
  // The new id can be lower than existing ones, so the list is sorted again to stay in id order.
  std::sort(d.labels.begin(), d.labels.end(), [](const TxLabel &a, const TxLabel &b) { return a.id < b.id; });
}

// Leaves the channel with at most one label. A label found by id or by text is moved to the
// channel and renamed, and with none found a new one is made. If channel 1 has "A" and channel 2
// has "B", giving "B" to channel 1 moves that label over, removes "A" and leaves channel 2 without
// it.
void replace_label(Device &d, const LabelChange &change) {
  auto label = std::find_if(d.labels.begin(), d.labels.end(), [&](const TxLabel &l) {
    // Without a text nothing matches, so keep is 0 and the change only clears the channel. The
    // first label in id order that fits by id or by text wins.
    return change.text && ((change.label_id != 0 && l.id == change.label_id) || l.text == *change.text);
  });
  const uint16_t keep = label != d.labels.end() ? label->id : 0;
  if (label != d.labels.end()) {
    label->channel = change.channel_id;
    label->text = *change.text;
  }
  // Must come before add_label(), or the new label would be erased along with the old ones.
  take_labels_off(d, change.channel_id, keep);
  if (change.text && keep == 0) {
    add_label(d, change.channel_id, *change.text);
  }
}

void set_resource_label(Device &d, const ResourceLabel &change) {
  // The loop goes on after the target is found, because another channel of the same media type may
  // hold the same text and must lose it. Audio and video may share a text. A change without a text
  // clears just the target.
  for (MediaChannel &c : d.media_tx_channels) {
    if (c.media_type != change.media_type) {
      continue;
    }
    if (c.media_id == change.media_id) {
      c.label = change.text.value_or("");
    } else if (change.text && c.label == *change.text) {
      c.label.clear();
    }
  }
}

}  // namespace

uint16_t free_label_id(const Device &d) {
  // Id 0 means "no label" in replace_label(), so the search starts at 1 or above. The device
  // itself is not changed here.
  uint16_t id = std::max<uint16_t>(d.next_label_id, 1);
  while (std::any_of(d.labels.begin(), d.labels.end(), [&](const TxLabel &l) { return l.id == id; })) {
    id++;
  }
  return id;
}

// Made in place: GCC 12 at -O3 takes the format of a braced temporary
// TxChannel, moved into the vector, for uninitialised.
TxChannel &add_tx_channel(Device &d, uint16_t id, uint16_t flags, std::string name) {
  // The returned reference holds only until tx_channels grows again.
  TxChannel &channel = d.tx_channels.emplace_back();
  channel.id = id;
  channel.flags = flags;
  channel.name = std::move(name);
  return channel;
}

Device legacy_profile(const std::string &name, uint16_t channels, ProfileOptions options) {
  Device d;
  d.arcp_version = 0x2809;
  d.name = name;
  d.tx_channel_count = channels;
  // Two labels for each channel: 8 channels give 16.
  d.tx_labels = uint16_t(2 * channels);
  d.tx_flows = 2;
  d.tx_slots = channels;
  d.interfaces = 1;
  for (uint16_t i = 1; i <= channels; i++) {
    add_tx_channel(d, i, kChannelFlags, "CH" + std::to_string(i));
  }
  apply_options(d, options, channels);
  return d;
}

Device media_profile(const std::string &name, uint16_t audio, uint16_t video, ProfileOptions options) {
  Device d;
  d.arcp_version = 0x2809;
  d.capability_flags = kFlagMediaResources;
  d.name = name;
  d.advertised_name = name;
  d.tx_labels = audio;
  MediaCounts a;
  a.media_type = kAudio;
  a.intfs = 1;
  a.tx_channels = audio;
  a.tx_flows = 1;
  a.tx_slots = 4;
  d.media.push_back(a);
  if (video > 0) {
    MediaCounts v;
    v.media_type = kVideo;
    v.intfs = 1;
    v.tx_channels = video;
    d.media.push_back(v);
  }
  // Positions run on across both media types while ids restart at 1: with 2 audio and 1 video
  // channels, Video1 has id 1 and position 3.
  uint16_t position = 1;
  for (uint16_t i = 1; i <= audio; i++) {
    d.media_tx_channels.push_back(media_channel(kAudio, i, position++, "Mic" + std::to_string(i)));
  }
  for (uint16_t i = 1; i <= video; i++) {
    d.media_tx_channels.push_back(media_channel(kVideo, i, position++, "Video" + std::to_string(i)));
  }
  // Runs after capability_flags was assigned above, which would otherwise wipe the option flags.
  // The channel values cover the audio channels only.
  apply_options(d, options, audio);
  return d;
}

// Changes are taken in request order, so a later one sees the result of an earlier one. Opcodes
// without a case leave the device as it is.
void apply(Device &d, const Request &r) {
  switch (r.opcode) {
    case 0x2011:
      for (const LabelChange &change : r.labels) {
        // An entry without a text adds nothing here, whereas under 0x2013 it clears the channel's
        // labels.
        if (change.text) {
          add_label(d, change.channel_id, *change.text);
        }
      }
      break;
    case 0x2013:
      for (const LabelChange &change : r.labels) {
        replace_label(d, change);
      }
      break;
    case 0x2438:
      for (const ResourceLabel &change : r.resource_labels) {
        set_resource_label(d, change);
      }
      break;
    default:
      break;
  }
}

}  // namespace arcp_bodies
