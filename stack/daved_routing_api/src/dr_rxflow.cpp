/*
 * Keeps a device's receive flows in a growing table and fills them from receive bundles, media
 * flow elements and templates. The adders share one path: take_item finds the flow or prepares the
 * item just past the count, check_counts guards the storage, the fields are filled in, and a new
 * item is counted last, so a new flow that fails halfway is not found. release_new returns the
 * buffers of such an item. Lookup goes through an index from media type and media id to a
 * position, and items keep their address while the table grows.
 */
#include "arcp.h"
#include "arcp_channels.h"
#include "arcp_media.h"
#include "aud_string.h"
#include "dr_flow_util.h"
#include "dr_rxchannel.h"

#include <cstdlib>
#include <cstring>

using namespace dr_flow_util;

namespace {

constexpr const char *k_slots_message = "AddRxFlow: NumSlots > MaxSlots";
constexpr const char *k_interfaces_message = "AddRxFlow: NumInterfaces > MaxInterfaces";

// Null as long as the device has no model.
drm_rx *model_rx(const dr_device *device) {
  drm_device *model = dr_device_get_model(device);
  return model != nullptr ? model->rx : nullptr;
}

// Frees the buffers, then the items, and leaves an empty table that dr_rxflow_ensure_space can
// fill again. It walks the capacity rather than the count, because an item can hold buffers before
// it is counted.
void delete_items(dr_rxflows *table) {
  for (uint16_t i = 0; i < table->capacity; i++) {
    dr_rxflow *item = table->items[i];
    if (item->buffers_allocated) {
      drm_rxflow_buffers_delete(&item->buffers);
      item->buffers_allocated = 0;
    }
  }
  // Items were allocated in blocks whose first item records the block's size.
  for (uint16_t i = 0; i < table->capacity;) {
    dr_rxflow *first = table->items[i];
    // Read before the free, since the size lies in the block itself. A table grown from 4 to 8 has
    // two blocks of 4, so i goes 0, 4, 8. This works because items stay in the order in which they
    // were added.
    const uint16_t size = first->block_size;
    std::free(first);
    i = static_cast<uint16_t>(i + (size != 0 ? size : 1));
  }
  std::free(table->items);
  table->items = nullptr;
  table->count = 0;
  table->capacity = 0;
  // The recorded positions refer to items that no longer exist.
  index_reset(table->index);
}

// Counts a new item and records its position.
aud_error_t count_new(dr_rxflows *table, dr_rxflow *item) {
  // The item must be items[count], as take_item hands it out, because the count is recorded as its
  // position. If the index refuses, the count stays and the same item can be taken again.
  const aud_error_t result =
      index_set(table->index, item->flow.identity.media_type, item->flow.identity.media_id, table->count);
  if (result == AUD_SUCCESS) {
    table->count++;
  }
  return result;
}

// Texts for the ways take_item can fail: table when the table cannot grow, flow when the item's
// buffers cannot be had.
struct item_messages {
  const char *table;
  const char *flow;
};
constexpr item_messages k_flow_messages{"AddRxFlow: Allocating Memory For Flows",
                                        "AddRxFlow: Allocating Memory For Flow"};

// Finds the item in use with the id or sets up the next one with buffers for
// the media's slots and channels.
// A media flow is known by its media id and type, the others by their id.
aud_error_t take_item(dr_rxflows *table, uint16_t id, uint16_t media_id, drm_media_type media,
                      bool by_media_id, const item_messages &messages, dr_rxflow **out, bool *is_new) {
  *is_new = false;
  // dr_rxflows_find looks among audio flows alone, so the media type is compared again before a
  // found item is reused.
  dr_rxflow *found = by_media_id ? dr_rxflows_find_media(table, media, media_id) : dr_rxflows_find(table, id);
  if (found != nullptr && found->flow.identity.media_type == media) {
    // A known flow keeps its buffers and its position and has its config and status cleared before
    // the new values are read.
    drm_rxflow_clear_config(&found->flow);
    drm_rxflow_clear_status(&found->flow);
    *out = found;
    return AUD_SUCCESS;
  }
  aud_error_t result = dr_rxflow_ensure_space(table);
  if (result != AUD_SUCCESS) {
    fail(table->device, DR_FLOW_LIMIT_ERROR, messages.table);
    return result;
  }
  dr_rxflow *item = table->items[table->count];
  // Buffers on an item past the count mean that an earlier flow took it and was neither counted
  // nor released.
  if (item->buffers_allocated) {
    fail(table->device, DR_FLOW_LIMIT_ERROR, messages.flow);
    return AUD_ERR_ALREADY;
  }
  drm_rx *rx = model_rx(table->device);
  item->device = table->device;
  item->handle = nullptr;
  // Just the flow is cleared, not the whole item: delete_items still needs block_size in the first
  // item of a block.
  std::memset(&item->flow, 0, sizeof item->flow);
  item->flow.identity.id = id;
  item->flow.identity.media_id = media_id;
  item->flow.identity.media_type = media;
  item->flow.rx = rx;
  // Sized for the most the media type and device allow, not for this one flow, so a later update
  // with more slots can use the same buffers.
  result = drm_rxflow_buffers_alloc(&item->flow, &item->buffers, drm_rx_max_flow_slots(rx, media),
                                    interface_limit(table->device), drm_rx_num_media_channels(rx, media));
  if (result != AUD_SUCCESS) {
    fail(table->device, DR_FLOW_LIMIT_ERROR, messages.flow);
    return result;
  }
  item->buffers_allocated = 1;
  drm_rxflow_clear_config(&item->flow);
  drm_rxflow_clear_status(&item->flow);
  *out = item;
  *is_new = true;
  return AUD_SUCCESS;
}

// A new item that could not take the flow gives its buffers back, so the next
// flow can use it.
void release_new(dr_rxflow *item, bool is_new) {
  // A flow that was already in the table keeps its buffers, since it is still counted and
  // reachable through the index.
  if (is_new && item->buffers_allocated) {
    drm_rxflow_buffers_delete(&item->buffers);
    item->buffers_allocated = 0;
  }
}

// Counts a new flow; manual flags raise the receive channel change.
aud_error_t finish_flow(dr_rxflows *table, dr_rxflow *item, bool is_new) {
  // A known flow already has its position in the index and must not be counted twice.
  if (is_new) {
    const aud_error_t result = count_new(table, item);
    if (result != AUD_SUCCESS) {
      release_new(item, is_new);
      return result;
    }
  }
  if (item->flow.manual_flags != 0) {
    dr_device_fire_changes(table->device, 2);
  }
  return AUD_SUCCESS;
}

// The counts must fit the table's limits and the flow's own storage.
aud_error_t check_counts(dr_rxflows *table, const drm_rxflow *flow, uint16_t slots, uint16_t interfaces,
                         const char *slots_message, const char *interfaces_message) {
  // Later loops index slots and interfaces by these counts, so this has to pass before the counts
  // are stored in the flow. With a slot_capacity of 4, a flow with 5 slots is refused even if
  // max_slots is 8.
  if (slots > table->max_slots || slots > flow->slot_capacity) {
    return fail(table->device, DR_FLOW_LIMIT_ERROR, slots_message);
  }
  if (interfaces > interface_limit(table->device) || interfaces > flow->interface_capacity) {
    return fail(table->device, DR_FLOW_LIMIT_ERROR, interfaces_message);
  }
  return AUD_SUCCESS;
}

// Flow class from a transport; AES67 only with readable details.
void set_flow_class(drm_rxflow *flow, uint16_t transport, bool has_aes67, const arcp_aes67_flow_info &info) {
  // Transports 0 and 1 share one class. AES67 whose details did not read stays in the other class,
  // and the clock offset and session id are then zeroed.
  uint16_t flow_class = DRM_FLOW_CLASS_OTHER;
  if (transport < 2) {
    flow_class = DRM_FLOW_CLASS_DAVED;
  } else if (transport == ARCP_TRANSPORT_VIDEO) {
    flow_class = DRM_FLOW_CLASS_VIDEO;
  } else if (transport == ARCP_TRANSPORT_AES67 && has_aes67) {
    flow_class = DRM_FLOW_CLASS_AES67;
    drm_rxflow_set_media_clock_offset(flow, info.media_clock_offset);
    drm_rxflow_set_rtp_sdp_session_id(flow, info.sdp_session_id);
    drm_rxflow_set_rtp_transmitter_addr(flow, info.rtp_address_raw);
  }
  if (flow_class == DRM_FLOW_CLASS_OTHER) {
    drm_rxflow_set_media_clock_offset(flow, 0);
    drm_rxflow_set_rtp_sdp_session_id(flow, 0);
  }
  flow->source.audio.flow_class = flow_class;
}

// Flow flags bit 0 from the device's bit 1, bit 1 from its bit 9; manual
// flags unless the device's bit 0 is set.
void set_flow_flags(drm_rxflow *flow, uint16_t device_flags) {
  // Device flags 0x0202 have bits 1 and 9 set, which sets bits 0 and 1 here. Their bit 0 is clear,
  // so the manual flags become 0xF00 and finish_flow will raise a change.
  flow->flags = static_cast<uint16_t>((flow->flags & ~0x3u) | ((device_flags >> 1) & 1) |
                                      (((device_flags >> 9) & 1) << 1));
  flow->manual_flags = (device_flags & 1) != 0 ? 0 : 0xF00;
}

// A media flow's format: audio takes the rate and first encoding; the others
// must read.
aud_error_t read_media_format(drm_rxflow *flow, drm_media_type media, const dgcp_header *message,
                              dgcp_offset_t offset) {
  // A missing format is not an error; the flow's format is then not touched here.
  if (offset == 0) {
    return AUD_SUCCESS;
  }
  if (media == DAVED_MEDIA_TYPE_AUDIO) {
    const uint8_t *format = arcp_media_audio_format(message, offset);
    // Audio tolerates a format that cannot be found, unlike the cases below, where an unreadable
    // format rejects the whole flow.
    if (format != nullptr) {
      drm_rxflow_set_audio_format_samplerate(flow, arcp_channel_format_rate(message, format));
      drm_rxflow_set_audio_format_encoding(flow, arcp_channel_format_encoding(message, format));
    }
    return AUD_SUCCESS;
  }
  const uint8_t *segments[8] = {};
  const size_t count = arcp_get_media_format(message, offset, segments, 8);
  if (count == 0) {
    return AUD_ERR_INVALIDDATA;
  }
  if (media == DAVED_MEDIA_TYPE_VIDEO && count >= 2) {
    daved_video_format format;
    if (arcp_extract_video_format(segments, count, &format) != AUD_SUCCESS) {
      return AUD_ERR_INVALIDDATA;
    }
    drm_rxflow_set_video_format(flow, &format);
    return AUD_SUCCESS;
  }
  daved_ancillary_format format{};
  if (arcp_get_ancil_format(message, offset, &format) != AUD_SUCCESS) {
    return AUD_ERR_INVALIDDATA;
  }
  drm_rxflow_set_ancil_format(flow, &format);
  return AUD_SUCCESS;
}

// Needs num_interfaces to be set beforehand. Bits 2 with two interfaces gives interface 0 a 0 and
// interface 1 a 1; the stop at 16 is the width of bits.
void set_interface_bits(drm_rxflow *flow, uint16_t bits) {
  for (uint16_t i = 0; i < flow->num_interfaces && i < flow->interface_capacity && i < 16; i++) {
    flow->interfaces[i]->status = static_cast<uint8_t>((bits >> i) & 1);
  }
}

// The slot counts from 1, and callers keep it within num_slots. For AES67 audio the channel also
// records its slot, so the flow class must be set before channels are added. A channel placed in
// several slots keeps the last one.
void add_channel_to_slot(drm_rxflow *flow, uint16_t channel_id, uint16_t slot) {
  drm_idset_add(flow->slots[slot - 1], channel_id);
  if (flow->identity.media_type == DAVED_MEDIA_TYPE_AUDIO &&
      flow->source.audio.flow_class == DRM_FLOW_CLASS_AES67) {
    drm_rxchannel *channel = drm_rx_media_channel_with_id(flow->rx, DAVED_MEDIA_TYPE_AUDIO, channel_id);
    if (channel != nullptr) {
      dr_rxchannel_set_flow_slot_id(channel, slot);
    }
  }
}

// Walks num_slots, so the new count has to be checked and stored before this call.
void clear_slots(drm_rxflow *flow) {
  for (uint16_t s = 0; s < flow->num_slots; s++) {
    drm_idset_clear(flow->slots[s]);
  }
}

aud_error_t read_204(dr_device *device, drm_rxflow *flow, const uint8_t *bundle, const dgcp_header *message) {
  // From request version 2.60 on the status segment is required, and a bundle without one is
  // invalid. For older versions the status is zeroed and the manual flags that set_flow_flags
  // derived are dropped, so this function has to run after that one.
  if (dr_device_get_request_version(device) >= ARCP_VERSION_2_60) {
    const uint8_t *status = arcp_rx_bundle_status(message, bundle);
    if (status == nullptr) {
      return AUD_ERR_INVALIDDATA;
    }
    flow->status = arcp_rx_bundle_status_value(status);
    flow->flow_status = arcp_rx_bundle_status_byte(status);
    set_interface_bits(flow, arcp_rx_bundle_status_intf_bits(status));
    arcp_aes67_flow_info info{};
    const bool has_aes67 = arcp_rx_bundle_status_aes67(message, status, &info) != 0;
    set_flow_class(flow, arcp_rx_bundle_status_media_type(message, status), has_aes67, info);
  } else {
    flow->manual_flags = 0;
    flow->status = 0;
    flow->flow_status = 0;
  }
  clear_slots(flow);
  const uint16_t channels = drm_rx_num_media_channels(flow->rx, DAVED_MEDIA_TYPE_AUDIO);
  const uint16_t map_size = arcp_204_rx_bundle_chan_map_size(bundle);
  const unsigned maps = arcp_204_rx_bundle_slot_count(message, bundle);
  // The smaller of the slot and map counts ends the loop, so slots without a map stay empty.
  for (uint16_t s = 0; s < flow->num_slots && s < maps; s++) {
    const uint8_t *map = arcp_204_rx_bundle_chan_map(message, bundle, s);
    if (map == nullptr) {
      continue;
    }
    // The test for 0 ends the loop when channels is 65535, because id++ then wraps to 0 and would
    // never exceed it.
    for (uint16_t id = 1; id <= channels && id != 0; id++) {
      if (arcp_rx_channel_map_has_chan(map, map_size, id)) {
        add_channel_to_slot(flow, id, static_cast<uint16_t>(s + 1));
      }
    }
  }
  return AUD_SUCCESS;
}

// The channel map chain of a 2.80 record; base is added to the first id for
// the channel (0 for the legacy list, whose ids are the channels' own).
aud_error_t read_channel_maps(drm_rxflow *flow, const dgcp_header *message, const uint8_t *map) {
  // The chain ends at an end entry or at a null next map. A null first map is valid too and leaves
  // the slots empty.
  while (map != nullptr) {
    arcp_280_channel_map entry{};
    if (arcp_280_rx_channel_map_read(message, map, &entry) != AUD_SUCCESS) {
      return AUD_ERR_INVALIDDATA;
    }
    if (entry.end) {
      break;
    }
    if ((entry.count & 0x100) != 0) {
      return AUD_ERR_INVALIDDATA;
    }
    for (uint16_t j = 0; j < entry.count; j++) {
      const uint8_t slot = entry.slots[j];
      // With first_id 5 and slots 1, 0, 2, channel 5 goes to slot 1, channel 7 to slot 2 and
      // channel 6 nowhere. The sum is kept wider than 16 bits, so an id past 0xFFFF is skipped
      // instead of wrapping to a low channel.
      const unsigned channel = entry.first_id + j;
      if (slot >= 1 && slot <= flow->num_slots && channel <= 0xFFFF) {
        add_channel_to_slot(flow, static_cast<uint16_t>(channel), slot);
      }
    }
    const uint8_t *next = nullptr;
    if (arcp_280_rx_next_channel_map(message, map, &next) != AUD_SUCCESS) {
      return AUD_ERR_INVALIDDATA;
    }
    map = next;
  }
  return AUD_SUCCESS;
}

aud_error_t read_280(drm_rxflow *flow, const uint8_t *bundle, const dgcp_header *message) {
  flow->status = arcp_280_rx_bundle_status_value(message, bundle);
  flow->flow_status = arcp_280_rx_bundle_status_byte(message, bundle);
  set_interface_bits(flow, arcp_280_rx_bundle_intf_bits(message, bundle));
  arcp_aes67_flow_info info{};
  const bool has_aes67 = arcp_280_rx_bundle_aes67(message, bundle, &info) != 0;
  // The class has to be known before the maps are read, because add_channel_to_slot looks at it.
  // The slots are emptied before that too, so a known flow does not keep channels from its last
  // record.
  set_flow_class(flow, arcp_280_rx_bundle_media_type(message, bundle), has_aes67, info);
  clear_slots(flow);
  return read_channel_maps(flow, message, arcp_280_rx_bundle_channel_map(message, bundle));
}

}  // namespace

extern "C" {

dr_rxflows *dr_rxflows_new(dr_device *device, dr_handles *handles, uint16_t max_slots) {
  return new_table<dr_rxflows>(device, handles, max_slots);
}

// Accepts null. Unlike dr_rxflows_clear it neither detaches handles nor flags channels.
void dr_rxflows_delete(dr_rxflows *table) {
  if (table == nullptr) {
    return;
  }
  delete_items(table);
  index_free(table->index);
  std::free(table);
}

// Empties the table but keeps it usable. Channels and handles are dealt with first, since both are
// reached through the items that delete_items frees. The walk stops at the count, as items past it
// are not flows yet.
void dr_rxflows_clear(dr_rxflows *table) {
  for (uint16_t i = 0; i < table->count; i++) {
    dr_rxflow *item = table->items[i];
    drm_rxflow *flow = &item->flow;
    if (flow->identity.media_type == DAVED_MEDIA_TYPE_AUDIO &&
        flow->source.audio.flow_class == DRM_FLOW_CLASS_AES67) {
      // Channels found in the slots of an AES67 audio flow get their flowsub_remove flag set;
      // channels of other flows are left as they are.
      for (uint16_t s = 0; s < flow->num_slots && s < flow->slot_capacity; s++) {
        const drm_idset *set = flow->slots[s];
        for (uint16_t n = 0; n < set->count; n++) {
          drm_rxchannel *channel = drm_rx_media_channel_with_id(flow->rx, DAVED_MEDIA_TYPE_AUDIO,
                                                                drm_idset_get_nth_element(set, n));
          if (channel != nullptr) {
            dr_rxchannel_set_flowsub_schedule_remove(channel, 1);
          }
        }
      }
    }
    detach(item->handle);
  }
  delete_items(table);
}

// Makes sure that items[count] exists. Growing adds one zeroed block and replaces just the array
// of pointers, so existing items do not move and pointers to them stay valid. On failure the table
// is unchanged.
aud_error_t dr_rxflow_ensure_space(dr_rxflows *table) {
  if (table->count < table->capacity) {
    return AUD_SUCCESS;
  }
  // Starts at 4 and doubles from there: 8, 16 and so on up to 32768. The next step, 65536, does
  // not fit the 16-bit capacity and is refused.
  const unsigned capacity = table->count < 2 ? 4u : 2u * table->count;
  if (capacity > 0xFFFF) {
    return AUD_ERR_NOMEMORY;
  }
  const unsigned added = capacity - table->count;
  auto **items = static_cast<dr_rxflow **>(std::calloc(capacity, sizeof(dr_rxflow *)));
  auto *block = static_cast<dr_rxflow *>(std::calloc(added, sizeof(dr_rxflow)));
  if (items == nullptr || block == nullptr) {
    // One of the two allocations may have succeeded; free accepts null for the other.
    std::free(items);
    std::free(block);
    return AUD_ERR_NOMEMORY;
  }
  // Kept in the first item so that delete_items knows how many items a single free covers.
  block[0].block_size = static_cast<uint16_t>(added);
  if (table->count != 0) {
    std::memcpy(items, table->items, table->count * sizeof(dr_rxflow *));
  }
  for (unsigned i = 0; i < added; i++) {
    items[table->count + i] = &block[i];
  }
  std::free(table->items);
  table->items = items;
  table->capacity = static_cast<uint16_t>(capacity);
  return AUD_SUCCESS;
}

// Finds an audio flow whose id equals its media id, which is how dr_rxflows_add_flow_internal
// stores them.
dr_rxflow *dr_rxflows_find(const dr_rxflows *table, uint16_t id) {
  dr_rxflow *item = dr_rxflows_find_media(table, DAVED_MEDIA_TYPE_AUDIO, id);
  return item != nullptr && item->flow.identity.id == id ? item : nullptr;
}

dr_rxflow *dr_rxflows_find_media(const dr_rxflows *table, unsigned media_type, uint16_t media_id) {
  // The index gives a candidate, or a negative position for none. The count and the item's own
  // identity then decide, so an outdated position gives null instead of a different flow.
  const int position = index_get(table->index, media_type, media_id);
  if (position < 0 || position >= table->count) {
    return nullptr;
  }
  dr_rxflow *item = table->items[position];
  return item->flow.identity.media_type == media_type && item->flow.identity.media_id == media_id ? item
                                                                                                  : nullptr;
}

aud_error_t dr_rxflows_add_flow_internal(dr_rxflows *table, const arcp_rx_bundle_view *entry,
                                         const dgcp_header *message) {
  const uint8_t *bundle = entry->bundle;
  const uint16_t id = arcp_rx_bundle_flow_id(bundle);
  if (id == 0) {
    return AUD_ERR_INVALIDDATA;
  }
  dr_rxflow *item = nullptr;
  bool is_new = false;
  // The bundle's one id is used as flow id and media id alike, so dr_rxflows_find can find the
  // flow again.
  aud_error_t result =
      take_item(table, id, id, DAVED_MEDIA_TYPE_AUDIO, false, k_flow_messages, &item, &is_new);
  if (result != AUD_SUCCESS) {
    return result;
  }
  drm_rxflow *flow = &item->flow;
  const bool is_280 = entry->form == ARCP_RX_BUNDLE_280;
  // The older form holds its slot count in bytes 14 and 15, right after the interface count in
  // bytes 12 and 13, both big-endian.
  const uint16_t slots = is_280 ? arcp_280_rx_bundle_slot_count(message, bundle) : dgcp_be16(bundle + 14);
  const uint16_t interfaces = dgcp_be16(bundle + 12);
  result = check_counts(table, flow, slots, interfaces, k_slots_message, k_interfaces_message);
  if (result != AUD_SUCCESS) {
    release_new(item, is_new);
    return result;
  }
  // Stored before the rest of the bundle is read, because set_interface_bits and clear_slots loop
  // over these counts.
  flow->num_slots = slots;
  flow->num_interfaces = interfaces;
  drm_rxflow_set_audio_format_samplerate(flow, arcp_rx_bundle_rate(bundle));
  drm_rxflow_set_audio_format_encoding(flow, arcp_rx_bundle_encoding(bundle));
  set_flow_flags(flow, arcp_rx_bundle_flags(bundle));

  result = is_280 ? read_280(flow, bundle, message) : read_204(table->device, flow, bundle, message);
  if (result != AUD_SUCCESS) {
    release_new(item, is_new);
    return result;
  }
  const unsigned addresses = is_280 ? arcp_280_rx_bundle_addr_count(message, bundle)
                                    : arcp_204_rx_bundle_addr_count(message, bundle);
  // Interfaces past the end of the bundle's address list are still visited, with a null address.
  // The index stays within the flow's storage because check_counts has passed.
  for (uint16_t i = 0; i < interfaces; i++) {
    const uint8_t *address = nullptr;
    if (i < addresses) {
      address =
          is_280 ? arcp_280_rx_bundle_addr(message, bundle, i) : arcp_204_rx_bundle_addr(message, bundle, i);
    }
    set_address(&flow->interfaces[i]->address, address);
  }
  return finish_flow(table, item, is_new);
}

aud_error_t dr_rxflows_add_media_flow_internal(dr_rxflows *table, const uint8_t *entry,
                                               const dgcp_header *message) {
  const uint16_t id = arcp_media_flow_id(entry);
  const uint16_t type = arcp_media_flow_media_type(entry);
  // The type is checked before the cast and before take_item uses it to choose buffer sizes.
  if (id == 0 || type < DAVED_MEDIA_TYPE_AUDIO || type > DAVED_MEDIA_TYPE_ANCILLARY) {
    return AUD_ERR_INVALIDDATA;
  }
  const drm_media_type media = static_cast<drm_media_type>(type);
  dr_rxflow *item = nullptr;
  bool is_new = false;
  aud_error_t result =
      take_item(table, id, arcp_media_flow_media_id(entry), media, true, k_flow_messages, &item, &is_new);
  if (result != AUD_SUCCESS) {
    return result;
  }
  drm_rxflow *flow = &item->flow;
  // The first byte decides whether later fields are read: the encryption from 18 on, and the raw
  // status offset further down from 22 on.
  const uint8_t encryption =
      entry[0] >= 18 ? arcp_media_encryption_state(arcp_media_flow_encryption(entry)) : 0;
  std::memset(&flow->media_status, 0, sizeof flow->media_status);
  flow->media_status.flags = encryption == 1 ? 1 : 0;
  flow->encryption_scheme = encryption;

  result = read_media_format(flow, media, message, arcp_media_flow_format_offset(entry));
  if (result != AUD_SUCCESS) {
    release_new(item, is_new);
    return result;
  }
  const char *label = arcp_media_flow_name(message, entry);
  aud_strlcpy(flow->identity.name, label != nullptr ? label : "", sizeof flow->identity.name);

  arcp_rx_media_flow_segments segments{};
  arcp_util_get_rx_media_flow_segments(entry, &segments);
  const uint8_t *details = segments.transport;
  // This comes before the channel maps because add_channel_to_slot looks at the class of audio
  // flows.
  if (media == DAVED_MEDIA_TYPE_AUDIO) {
    arcp_aes67_flow_info info{};
    const bool has_aes67 = arcp_util_rx_media_flow__aes67(message, details, &info) != 0;
    set_flow_class(flow, arcp_util_rx_media_flow__transport_type(details), has_aes67, info);
    char group[ARCP_GROUP_NAME_SIZE];
    arcp_util_rx_media_flow__group_name(message, details, group);
    aud_strlcpy(flow->group_name, group, sizeof flow->group_name);
  }
  const uint16_t slots = arcp_util_rx_media_flow__slot_count(details);
  const uint8_t *addresses = segments.interfaces;
  // An entry without an interface segment is a flow with 0 interfaces, which passes the check
  // below.
  const uint16_t interfaces = addresses != nullptr ? arcp_addr_data_count(addresses) : 0;
  result = check_counts(table, flow, slots, interfaces, k_slots_message, k_interfaces_message);
  if (result != AUD_SUCCESS) {
    release_new(item, is_new);
    return result;
  }
  flow->num_slots = slots;
  clear_slots(flow);
  result = read_channel_maps(flow, message, arcp_util_rx_media_flow__channel_map(message, details));
  if (result != AUD_SUCCESS) {
    release_new(item, is_new);
    return result;
  }
  set_flow_flags(flow, static_cast<uint16_t>(arcp_media_flow_flags(entry)));
  flow->status = arcp_media_flow_status(entry);
  // The status byte is taken when there is a details segment whose first byte is at least 3;
  // otherwise it is 0.
  flow->flow_status = details != nullptr && details[0] >= 3 ? details[4] : 0;

  flow->num_interfaces = interfaces;
  const uint8_t bits = addresses != nullptr ? arcp_addr_data_bits(addresses) : 0;
  // Room for two addresses, so interfaces from the third on are given null below.
  const uint8_t *address[2] = {nullptr, nullptr};
  if (addresses != nullptr) {
    arcp_addr_data_get_addr(message, addresses, address);
  }
  uint32_t summary[16] = {};
  const uint8_t *raw =
      entry[0] > 21 ? arcp_raw_data_status_get(message, arcp_media_flow_raw_status_offset(entry)) : nullptr;
  const unsigned summaries = raw != nullptr ? arcp_raw_data_status__summary(message, raw, summary, 16) : 0;
  for (uint16_t i = 0; i < interfaces; i++) {
    drm_flow_interface *interface = flow->interfaces[i];
    // With bits 1, interface 0 gets 1 and interface 1 gets 0. bits is 8 wide, so interfaces from
    // the ninth on get 0.
    interface->status = static_cast<uint8_t>(i < 8 ? (bits >> i) & 1 : 0);
    set_address(&interface->address, i < 2 ? address[i] : nullptr);
    // An interface without a summary has its error_summary left untouched here.
    if (i < summaries) {
      interface->error_summary = static_cast<uint16_t>(summary[i]);
    }
  }
  return finish_flow(table, item, is_new);
}

// Adds a flow from another flow record instead of a message. The source's counts are checked
// before anything is copied into the item. Unlike the other two adders it does not go through
// finish_flow, so manual flags raise no device change here.
aud_error_t dr_rxflows_add_template_internal(dr_rxflows *table, const drm_rxflow *source, dr_rxflow **out) {
  dr_rxflow *item = nullptr;
  bool is_new = false;
  aud_error_t result =
      take_item(table, source->identity.id, source->identity.media_id, source->identity.media_type, false,
                {"AddRxTemplate: Allocating Memory for flows", "AddRxTemplate: Allocating Memory for flow"},
                &item, &is_new);
  if (result != AUD_SUCCESS) {
    return result;
  }
  result = check_counts(table, &item->flow, source->num_slots, source->num_interfaces,
                        "AddRxTemplate: NumSlots > MaxSlots", "AddRxTemplate: NumInterfaces > MaxInterfaces");
  if (result != AUD_SUCCESS) {
    release_new(item, is_new);
    return result;
  }
  uint32_t changes = 0;
  uint32_t manual_changes = 0;
  drm_rxflow_copy_config(&item->flow, source, &changes, &manual_changes);
  drm_rxflow_copy_status(&item->flow, source, &changes);
  // A new item is counted after both copies, once its identity is settled, because count_new files
  // it under the media type and media id found there.
  if (is_new && (result = count_new(table, item)) != AUD_SUCCESS) {
    release_new(item, is_new);
    return result;
  }
  // Set once the flow is counted, so on failure the caller's pointer is not written.
  if (out != nullptr) {
    *out = item;
  }
  return AUD_SUCCESS;
}

}  // extern "C"
