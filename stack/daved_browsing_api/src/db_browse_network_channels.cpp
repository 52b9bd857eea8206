// Channels and labels of the browse result tree.
#include "db_browse_network_internal.h"

using namespace db_tree;

namespace {

// The channel of that id, created when absent; null when out of memory.
db_browse_channel *get_channel(db_browse_device *device, uint16_t id, const daved_formats *formats,
                               bool *created) {
  *created = false;
  uint32_t at = 0;
  // Stops at the first id not below the wanted one, which is both the match to test and the insert
  // position. With ids 1, 4 and 7, a search for 5 stops at index 2, and inserting there moves 7 to
  // index 3.
  while (at < device->num_channels && device->channels[at]->id < id) {
    ++at;
  }
  if (at < device->num_channels && device->channels[at]->id == id) {
    return device->channels[at];
  }
  // Room comes first because insert_at shifts entries without checking the capacity. If a later
  // allocation fails, the array may have grown but its entries and count are the same as before.
  if (!make_room(device->channels, device->num_channels, device->max_channels, kInitialChannels)) {
    return nullptr;
  }
  db_browse_channel *channel = alloc_ok() ? new (std::nothrow) db_browse_channel{} : nullptr;
  if (channel == nullptr) {
    return nullptr;
  }
  channel->labels = alloc_array<db_browse_label>(kInitialLabels);
  // The channel is not yet linked into the device, so deleting it here leaves nothing behind in
  // the tree.
  if (channel->labels == nullptr) {
    delete channel;
    return nullptr;
  }
  channel->max_labels = kInitialLabels;
  channel->device = device;
  channel->id = id;
  // Without formats the channel keeps its default-constructed ones, and the legacy encodings below
  // are derived from those. That is why this step must come before the conversion.
  if (formats != nullptr) {
    channel->formats = *formats;
  }
  daved_formats_get_legacy_encodings(&channel->formats, channel->legacy_encodings);
  // Linking is the last step, so a channel in the array always has its label array, device and id
  // set.
  insert_at(device->channels, device->num_channels, at, channel);
  *created = true;
  return channel;
}

// Unlinks the channel, reports it, then frees it. In this order the node is already out of the
// device's array when the removal is reported, yet its memory is still valid for the report.
void drop_channel(db_browse_network *network, db_browse_channel *channel) {
  db_browse_device *device = channel->device;
  for (uint32_t i = 0; i < device->num_channels; ++i) {
    if (device->channels[i] == channel) {
      erase_at(device->channels, device->num_channels, i);
      break;
    }
  }
  report(network, DB_NODE_TYPE_CHANNEL, channel, DB_NODE_CHANGE_REMOVED);
  free_channel(channel);
}

// A channel left without bits and labels goes, then a device left without bits and channels.
void cascade_from_channel(db_browse_network *network, db_browse_channel *channel, int *changed) {
  // The device is read first because the channel may be freed below. After this function returns,
  // callers must not touch the channel again, nor the device.
  db_browse_device *device = channel->device;
  if (channel->advert_flags == 0 && channel->num_labels == 0) {
    drop_channel(network, channel);
    set_changed(changed);
  }
  drop_device_if_empty(network, device, changed);
}

// Steps 1 and 2 of channel and label adverts: the device and the channel.
aud_error_t device_and_channel(db_browse_network *network, const char *device_name, uint16_t channel_id,
                               const daved_formats *formats, int *changed, db_browse_channel **out,
                               bool *channel_created) {
  db_browse_device *device = nullptr;
  bool created = false;
  aud_error_t err = get_device(network, device_name, &device, &created);
  if (err != AUD_SUCCESS) {
    return err;
  }
  // The device is reported before its channel exists, so listeners hear of the parent first. A new
  // channel is not reported here: the caller does that once it has filled in what it wants
  // listeners to see.
  if (created) {
    report(network, DB_NODE_TYPE_DEVICE, device, DB_NODE_CHANGE_ADDED);
    set_changed(changed);
  }
  *out = get_channel(device, channel_id, formats, channel_created);
  if (*out == nullptr) {
    // Takes back a device that was made just for this channel. A device that has advert bits or
    // other channels stays.
    drop_device_if_empty(network, device, changed);
    return AUD_ERR_NOMEMORY;
  }
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

// Records that a network advertises the channel, creating device and channel as needed. The device
// name is refused when it does not fit, before the tree is touched, while the channel name goes
// through copy_name_cut instead of being refused.
aud_error_t db_browse_network_add_media_channel_on_network(db_browse_network *network, uint32_t net,
                                                           const char *device_name, const char *channel_name,
                                                           uint16_t channel_id, const daved_formats *formats,
                                                           int *changed) {
  if (network == nullptr || device_name == nullptr || channel_name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!name_fits(device_name)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  db_browse_channel *channel = nullptr;
  bool created = false;
  aud_error_t err =
      device_and_channel(network, device_name, channel_id, formats, changed, &channel, &created);
  if (err != AUD_SUCCESS) {
    return err;
  }
  // Indexes beyond the configured networks all share slot 2, so adverts from two such networks
  // count as one and a single removal clears both.
  const uint32_t slot = slot_of(network, net);
  // A repeated advert on the same slot changes nothing: the name is not copied again, nothing is
  // reported for the channel and changed is not set for it.
  if (channel->advert_flags_by_slot[slot] & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
    return AUD_SUCCESS;
  }
  channel->advert_flags_by_slot[slot] |= DB_BROWSE_TYPE_MEDIA_CHANNEL;
  // advert_flags is the union of the three slots and must be recomputed after each slot change. If
  // slots 0 and 1 both hold the bit, clearing slot 0 still leaves it set in the union.
  channel->advert_flags = combine(channel->advert_flags_by_slot);
  copy_name_cut(channel->canonical_name, channel_name);
  set_changed(changed);
  // Reported after flags and name are stored, so a listener sees the finished channel. An existing
  // channel, such as one made earlier by a label advert, is reported as modified.
  report(network, DB_NODE_TYPE_CHANNEL, channel, created ? DB_NODE_CHANGE_ADDED : DB_NODE_CHANGE_MODIFIED);
  return AUD_SUCCESS;
}

// Adds a label below the channel of that id. The channel may be created here just to hold the
// label; it then has no advert bits and no canonical name of its own, and lives as long as it has
// labels.
aud_error_t db_browse_network_add_media_label_on_network(db_browse_network *network, uint32_t net,
                                                         const char *device_name, const char *label_name,
                                                         uint16_t channel_id, const daved_formats *formats,
                                                         int *changed) {
  if (network == nullptr || device_name == nullptr || label_name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Both names are checked before anything is made, so a refused label leaves no trace.
  if (!name_fits(device_name) || !name_fits(label_name)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  db_browse_channel *channel = nullptr;
  bool channel_created = false;
  aud_error_t err =
      device_and_channel(network, device_name, channel_id, formats, changed, &channel, &channel_created);
  if (err != AUD_SUCCESS) {
    return err;
  }
  // Reported before the label is made, so listeners get device, channel and label in that order.
  if (channel_created) {
    report(network, DB_NODE_TYPE_CHANNEL, channel, DB_NODE_CHANGE_ADDED);
    set_changed(changed);
  }
  uint32_t at = 0;
  // Labels are kept in strcmp order, which is case sensitive. With "a" and "c" present, "b" stops
  // at index 1 and is inserted between them.
  while (at < channel->num_labels && std::strcmp(channel->labels[at]->name, label_name) < 0) {
    ++at;
  }
  db_browse_label *label = nullptr;
  bool created = false;
  if (at < channel->num_labels && std::strcmp(channel->labels[at]->name, label_name) == 0) {
    label = channel->labels[at];
  } else {
    // The array starts with room for one label, so the second label grows it to two and the third
    // to four. If growing fails, label stays null and takes the same path as a failed node
    // allocation.
    if (make_room(channel->labels, channel->num_labels, channel->max_labels, kInitialLabels)) {
      label = alloc_ok() ? new (std::nothrow) db_browse_label{} : nullptr;
    }
    if (label == nullptr) {
      // Undoes a channel, and possibly a device, that was created just for this label. Nodes
      // already reported as added are reported as removed again. The channel pointer may be
      // dangling afterwards, hence the immediate return.
      cascade_from_channel(network, channel, changed);
      return AUD_ERR_NOMEMORY;
    }
    label->channel = channel;
    copy_name_cut(label->name, label_name);
    insert_at(channel->labels, channel->num_labels, at, label);
    created = true;
  }
  const uint32_t slot = slot_of(network, net);
  // The label is already known on this slot, so there is nothing to report or to mark as changed.
  if (label->advert_flags_by_slot[slot] & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
    return AUD_SUCCESS;
  }
  label->advert_flags_by_slot[slot] |= DB_BROWSE_TYPE_MEDIA_CHANNEL;
  label->advert_flags = combine(label->advert_flags_by_slot);
  set_changed(changed);
  report(network, DB_NODE_TYPE_LABEL, label, created ? DB_NODE_CHANGE_ADDED : DB_NODE_CHANGE_MODIFIED);
  return AUD_SUCCESS;
}

// Withdraws one slot's advert by name alone, because the caller does not say whether the name is a
// channel or a label. Channels are visited by ascending id, each one's canonical name before its
// labels, and the first match ends the search.
aud_error_t db_browse_network_remove_media_channel_or_label_on_network(db_browse_network *network,
                                                                       uint32_t net, const char *device_name,
                                                                       const char *name, int *changed) {
  if (network == nullptr || device_name == nullptr || name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const int32_t at = exact_device_index(network, device_name);
  if (at < 0) {
    return DB_BROWSE_ERR_NO_DEVICE;
  }
  db_browse_device *device = network->devices[at];
  const uint32_t slot = slot_of(network, net);
  for (uint32_t c = 0; c < device->num_channels; ++c) {
    db_browse_channel *channel = device->channels[c];
    if (std::strcmp(channel->canonical_name, name) == 0) {
      // The bit is cleared without testing whether it was set, so a matching name sets changed
      // even when this slot had no advert.
      channel->advert_flags_by_slot[slot] &= ~DB_BROWSE_TYPE_MEDIA_CHANNEL;
      channel->advert_flags = combine(channel->advert_flags_by_slot);
      set_changed(changed);
      // A channel that is still advertised on another slot, or still carries labels, stays in the
      // tree and is reported as modified. Otherwise it is dropped, and the device with it if
      // nothing else is left there.
      if (channel->advert_flags != 0 || channel->num_labels != 0) {
        report(network, DB_NODE_TYPE_CHANNEL, channel, DB_NODE_CHANGE_MODIFIED);
      } else {
        cascade_from_channel(network, channel, changed);
      }
      return AUD_SUCCESS;
    }
    for (uint32_t l = 0; l < channel->num_labels; ++l) {
      db_browse_label *label = channel->labels[l];
      if (std::strcmp(label->name, name) != 0) {
        continue;
      }
      label->advert_flags_by_slot[slot] &= ~DB_BROWSE_TYPE_MEDIA_CHANNEL;
      label->advert_flags = combine(label->advert_flags_by_slot);
      set_changed(changed);
      // Still advertised through another slot: the label stays and no node report is made, though
      // changed is already set.
      if (label->advert_flags != 0) {
        return AUD_SUCCESS;
      }
      // Erasing shifts the entries the loop is walking over, which does no harm because this
      // branch returns. The label is freed after its report, which still needs the node.
      erase_at(channel->labels, channel->num_labels, l);
      report(network, DB_NODE_TYPE_LABEL, label, DB_NODE_CHANGE_REMOVED);
      free_label(label);
      // Losing its last label can remove a channel without advert bits, and then an empty device.
      // The removals are reported from the label upwards.
      cascade_from_channel(network, channel, changed);
      return AUD_SUCCESS;
    }
  }
  return DB_BROWSE_ERR_NO_CHANNEL_OR_LABEL;
}

}  // extern "C"
