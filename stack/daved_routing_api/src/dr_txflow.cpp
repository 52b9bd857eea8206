/*
 * Keeps a table of transmit flows that point at the routing model's own flow records, and updates
 * those records from ARCP message entries. Two entry layouts are read, the 204 bundle and the
 * media flow, and both add functions take the same path: find the known entry or the model's flow,
 * check the counts against the limits, make room, write the flow, then count a new entry. Lookups
 * go through an index from media type and media id to a position in the entry array. Flow records
 * are written only after the last check that can fail, so a refused message leaves them as they
 * were.
 */
#include "arcp.h"
#include "arcp_channels.h"
#include "arcp_media.h"
#include "aud_string.h"
#include "daved_types.h"
#include "dr_flow_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace dr_flow_util;

namespace {

constexpr const char *k_slots_message = "AddTxFlow: NumSlots > MaxSlots";
constexpr const char *k_interfaces_message = "AddTxFlow: NumInterfaces > MaxInterfaces";

// The model's transmit flow of the media with the id, or null.
drm_txflow *model_flow(dr_device *device, drm_media_type media, uint16_t id) {
  drm_device *model = dr_device_get_model(device);
  if (model == nullptr || model->tx == nullptr || id == 0) {
    return nullptr;
  }
  drm_resource_handles *handles = drm_resource_media__all_handles_for_media(&model->tx->flow_set, media);
  if (handles == nullptr || handles->handles == nullptr) {
    return nullptr;
  }
  // The model numbers a media type's flows in use in one run of global ids.
  if (handles->curr > 0) {
    // The fast path turns the id into an offset from the first flow's id. With a first id of 33
    // and 4 flows in use, id 35 gives offset 2, and the record there must still carry id 35 to be
    // accepted. An id below the first wraps to a huge offset, which is why it is also compared
    // directly.
    const uint16_t first = static_cast<drm_txflow *>(handles->handles[0])->identity.id;
    const unsigned at = static_cast<unsigned>(id - first);
    if (id >= first && at < handles->curr) {
      auto *flow = static_cast<drm_txflow *>(handles->handles[at]);
      if (flow->identity.id == id) {
        return flow;
      }
    }
  }
  // The scan runs to max and not to curr, so it also finds a flow that exists in the model but
  // lies outside the range in use.
  for (uint16_t i = 0; i < handles->max; i++) {
    auto *flow = static_cast<drm_txflow *>(handles->handles[i]);
    if (flow != nullptr && flow->identity.id == id) {
      return flow;
    }
  }
  return nullptr;
}

// Makes sure there is room for one more entry. A full table moves to a new zeroed block, so
// pointers into the old entry array are invalid afterwards; both add functions take the entry's
// address only after this call.
aud_error_t grow(dr_txflows *table) {
  if (table->count < table->capacity) {
    return AUD_SUCCESS;
  }
  // A full table of 8 grows to 16 and one of 16 to 32. At 32768 entries the doubled size would be
  // 65536, which the 16-bit capacity cannot hold, so growth is refused there.
  const unsigned capacity = table->count < 4 ? 8u : 2u * table->count;
  if (capacity > 0xFFFF) {
    return AUD_ERR_NOMEMORY;
  }
  auto *entries = static_cast<dr_txflow *>(std::calloc(capacity, sizeof(dr_txflow)));
  if (entries == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  if (table->count != 0) {
    std::memcpy(entries, table->entries, table->count * sizeof(dr_txflow));
  }
  std::free(table->entries);
  table->entries = entries;
  table->capacity = static_cast<uint16_t>(capacity);
  return AUD_SUCCESS;
}

void set_aes67(drm_txflow *flow, const arcp_aes67_flow_info &info) {
  flow->aes67.rtp_sdp_session_id = info.sdp_session_id;
  flow->aes67.rtp_transmitter_addr = info.rtp_address_raw;
  flow->aes67.media_clock_offset = info.media_clock_offset;
}

// Counts a new entry and records its position (the entry was made by grow).
void count_new(dr_txflows *table, const drm_txflow *flow) {
  // The count rises only if the index took the position. Otherwise the entry stays beyond the
  // count, lookups cannot reach it, and the next new flow is written over the same place.
  if (index_set(table->index, flow->identity.media_type, flow->identity.media_id, table->count) ==
      AUD_SUCCESS) {
    table->count++;
  }
}

}  // namespace

extern "C" {

dr_txflows *dr_txflows_new(dr_device *device, dr_handles *handles, uint16_t max_slots) {
  return new_table<dr_txflows>(device, handles, max_slots);
}

void dr_txflows_delete(dr_txflows *table) {
  if (table == nullptr) {
    return;
  }
  // Only the entry array, the index and the table are released; the flows that the entries point
  // to belong to the model.
  std::free(table->entries);
  index_free(table->index);
  std::free(table);
}

// Empties the table but keeps its entry array and capacity for reuse. The handles are detached
// first, while the count still tells which entries are live.
void dr_txflows_clear(dr_txflows *table) {
  for (uint16_t i = 0; i < table->count; i++) {
    detach(table->entries[i].handle);
  }
  table->count = 0;
  index_reset(table->index);
}

// Looks the number up as an audio media id and then requires the flow's global id to be the same
// number. A flow whose two ids differ is therefore not found here; dr_txflows_find_media can find
// it by its media id.
dr_txflow *dr_txflows_find(const dr_txflows *table, uint16_t id) {
  dr_txflow *entry = dr_txflows_find_media(table, DAVED_MEDIA_TYPE_AUDIO, id);
  return entry != nullptr && entry->flow->identity.id == id ? entry : nullptr;
}

dr_txflow *dr_txflows_find_media(const dr_txflows *table, unsigned media_type, uint16_t media_id) {
  const int position = index_get(table->index, media_type, media_id);
  if (position < 0 || position >= table->count) {
    return nullptr;
  }
  dr_txflow *entry = &table->entries[position];
  const drm_txflow *flow = entry->flow;
  // The index hit is checked against the ids the flow carries now. The record is the model's and
  // shared by pointer, so a position whose flow has other ids by this time counts as not found.
  return flow != nullptr && flow->identity.media_type == media_type && flow->identity.media_id == media_id
             ? entry
             : nullptr;
}

// Adds or refreshes the audio flow described by one 204 bundle entry. The message is needed
// besides the entry because slots, addresses and status are read through it. An unknown flow,
// which includes id 0, gives AUD_ERR_INVALIDDATA.
aud_error_t dr_txflows_add_flow_internal(dr_txflows *table, const uint8_t *entry,
                                         const dgcp_header *message) {
  dr_device *device = table->device;
  const uint16_t interfaces = dgcp_be16(entry + 12);
  const uint16_t slots = dgcp_be16(entry + 14);
  if (slots > table->max_slots) {
    return fail(device, DR_FLOW_LIMIT_ERROR, k_slots_message);
  }
  if (interfaces > interface_limit(device)) {
    return fail(device, DR_FLOW_LIMIT_ERROR, k_interfaces_message);
  }
  const uint16_t id = arcp_204_tx_bundle_flow_id(entry);
  dr_txflow *item = dr_txflows_find(table, id);
  const bool is_new = item == nullptr;
  // A known entry already points at its flow, so the model is searched only for a new one.
  drm_txflow *flow = is_new ? model_flow(device, DAVED_MEDIA_TYPE_AUDIO, id) : item->flow;
  if (flow == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  // The flow's own storage bounds what it can hold, whatever the device's limits say.
  if (slots > flow->slot_capacity) {
    return fail(device, DR_FLOW_LIMIT_ERROR, k_slots_message);
  }
  if (interfaces > flow->interface_capacity) {
    return fail(device, DR_FLOW_LIMIT_ERROR, k_interfaces_message);
  }
  if (is_new) {
    if (grow(table) != AUD_SUCCESS) {
      fail(device, AUD_ERR_NOMEMORY, "AddTxFlow: No Memory");
      return AUD_ERR_NOMEMORY;
    }
    // The position just past the count is filled now but not counted until the flow is fully
    // written. The handle is cleared because after dr_txflows_clear this place can still hold an
    // old entry.
    item = &table->entries[table->count];
    item->handle = nullptr;
    item->device = device;
    item->flow = flow;
  }

  flow->flags = arcp_204_tx_bundle_flags(entry);
  drm_txflow_set_audio_format_samplerate(flow, arcp_204_tx_bundle_rate(entry));
  drm_txflow_set_audio_format_encoding(flow, arcp_204_tx_bundle_encoding(entry));

  // Status is read only for request versions from 2.60 on. With an older version, or when the
  // message holds no status for the entry, the else branch below names the flow by its number, so
  // id 5 becomes "5", and leaves status, transport and AES67 data unchanged.
  const uint8_t *status = dr_device_get_request_version(device) >= ARCP_VERSION_2_60
                              ? arcp_tx_bundle_status(message, entry)
                              : nullptr;
  if (status != nullptr) {
    const char *label = arcp_tx_bundle_status_flow_name(message, status);
    aud_strlcpy(flow->identity.name, label != nullptr ? label : "", sizeof flow->identity.name);
    const char *first = arcp_tx_bundle_status_name1(message, status);
    const char *second = arcp_tx_bundle_status_name2(message, status);
    aud_strlcpy(flow->status_names[0], first != nullptr ? first : "", sizeof flow->status_names[0]);
    aud_strlcpy(flow->status_names[1], second != nullptr ? second : "", sizeof flow->status_names[1]);
    flow->status = arcp_tx_bundle_status_value(message, status);
    flow->frames_per_packet = arcp_tx_bundle_status_fpp(message, status);
    const uint16_t transport = arcp_tx_bundle_status_media_type(message, status);
    // Cleared before the transport is chosen, so a flow that stops being AES67 does not keep its
    // old session id, address and clock offset.
    std::memset(&flow->aes67, 0, sizeof flow->aes67);
    // The transport type counts only if the status's first byte is at least 9; below that the flow
    // is taken as DAVED whatever the type field reads.
    if (status[0] < 9 || transport < 2) {
      flow->transport = DRM_FLOW_TRANSPORT_DAVED;
    } else if (transport == ARCP_TRANSPORT_AES67) {
      flow->transport = DRM_FLOW_TRANSPORT_AES67;
      arcp_aes67_flow_info info{};
      if (arcp_tx_bundle_status_aes67(message, status, &info)) {
        set_aes67(flow, info);
      }
    } else if (transport == ARCP_TRANSPORT_VIDEO) {
      flow->transport = DRM_FLOW_TRANSPORT_VIDEO;
    } else {
      flow->transport = DRM_FLOW_TRANSPORT_OTHER;
    }
  } else {
    std::snprintf(flow->identity.name, sizeof flow->identity.name, "%d", id);
    flow->frames_per_packet = 0;
    flow->status_names[0][0] = '\0';
    flow->status_names[1][0] = '\0';
  }

  // The codec clamps the lists to what the message holds; slots or addresses it
  // cannot read count as empty.
  const unsigned slots_read = arcp_204_tx_bundle_slot_count(message, entry);
  flow->num_slots = slots;
  // The count from the entry decides how many slots are written. If it says 4 and only 3 can be
  // read, the fourth is looked up with channel id 0, so no channel from an earlier message stays
  // in it.
  for (uint16_t i = 0; i < slots && flow->slots != nullptr; i++) {
    const uint16_t channel = i < slots_read ? arcp_204_tx_bundle_slot(message, entry, i) : 0;
    flow->slots[i]->channel = drm_tx_media_channel_with_id(flow->tx, DAVED_MEDIA_TYPE_AUDIO, channel);
  }
  const unsigned addresses_read = arcp_204_tx_bundle_addr_count(message, entry);
  flow->num_interfaces = interfaces;
  for (uint16_t i = 0; i < interfaces && flow->interfaces != nullptr; i++) {
    set_address(&flow->interfaces[i]->address,
                i < addresses_read ? arcp_204_tx_bundle_addr(message, entry, i) : nullptr);
  }
  if (is_new) {
    count_new(table, flow);
  }
  return AUD_SUCCESS;
}

// Adds or refreshes a flow of any media type from one media flow entry. The table is searched by
// media type and media id, while the model is searched by the global id, so both ids in the entry
// matter for a new flow.
aud_error_t dr_txflows_add_media_flow_internal(dr_txflows *table, const uint8_t *entry,
                                               const dgcp_header *message) {
  dr_device *device = table->device;
  const uint16_t id = arcp_media_flow_id(entry);
  const drm_media_type media = arcp_media_flow_media_type(entry);
  const uint16_t media_id = arcp_media_flow_media_id(entry);
  dr_txflow *item = dr_txflows_find_media(table, media, media_id);
  const bool is_new = item == nullptr;
  drm_txflow *flow = is_new ? model_flow(device, media, id) : item->flow;
  if (flow == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  arcp_tx_media_flow_segments segments{};
  // An entry whose segments cannot be read ends here with AUD_ERR_DONE, before the table or the
  // flow is touched.
  if (arcp_util_get_tx_media_flow_segments(entry, &segments) != AUD_SUCCESS) {
    return AUD_ERR_DONE;
  }
  uint16_t slots = 0;
  if (segments.slots != nullptr) {
    slots = static_cast<uint16_t>(arcp_util_tx_media_flow__slot_count(segments.slots));
    if (slots > table->max_slots || slots > flow->slot_capacity) {
      return fail(device, DR_FLOW_LIMIT_ERROR, k_slots_message);
    }
  }
  const uint16_t interfaces = segments.interfaces != nullptr ? arcp_addr_data_count(segments.interfaces) : 0;
  if (interfaces > interface_limit(device) || interfaces > flow->interface_capacity) {
    return fail(device, DR_FLOW_LIMIT_ERROR, k_interfaces_message);
  }
  if (is_new) {
    if (grow(table) != AUD_SUCCESS) {
      fail(device, AUD_ERR_NOMEMORY, "AddTxFlow: No Memory");
      return AUD_ERR_NOMEMORY;
    }
    item = &table->entries[table->count];
    item->handle = nullptr;
    item->device = device;
    item->flow = flow;
  }
  const uint8_t encryption = arcp_media_flow_encryption(entry);
  std::memset(&flow->media_status, 0, sizeof flow->media_status);
  // The flag is set for encryption value 1 alone, while the value itself is kept as received. A
  // value of 2 gives flag 0 and encryption 2.
  flow->media_status.flags = encryption == 1 ? 1 : 0;
  flow->encryption = encryption;
  // Without a slot segment the flow keeps its earlier slot count and channels; a segment with zero
  // slots sets the count to 0. The loop stays in bounds because the count was checked against the
  // flow's slot capacity.
  if (segments.slots != nullptr) {
    flow->num_slots = slots;
    for (uint16_t i = 0; i < slots; i++) {
      flow->slots[i]->channel =
          drm_tx_media_channel_with_id(flow->tx, media, arcp_util_tx_media_flow__slot(segments.slots, i));
    }
  }
  const uint8_t *addresses[2] = {nullptr, nullptr};
  if (segments.interfaces != nullptr) {
    arcp_addr_data_get_addr(message, segments.interfaces, addresses);
  }
  const uint8_t bits = segments.interfaces != nullptr ? arcp_addr_data_bits(segments.interfaces) : 0;
  uint32_t summary[16] = {};
  const uint8_t *raw = arcp_raw_data_status_get(message, arcp_media_flow_raw_status_offset(entry));
  const unsigned summaries = raw != nullptr ? arcp_raw_data_status__summary(message, raw, summary, 16) : 0;
  flow->num_interfaces = interfaces;
  for (uint16_t i = 0; i < interfaces; i++) {
    const uint8_t *address = i < 2 ? addresses[i] : nullptr;
    // An absent or all-zero address leaves the stored one in place. Only two addresses are
    // fetched, so interfaces from the third on take this path too.
    if (address != nullptr && !arcp_sockaddr_is_zero_addr(address)) {
      set_address(&flow->interfaces[i]->address, address);
    }
    // Bit i of the segment's byte is the status of interface i. With bits equal to 2, interface 0
    // gets 0 and interface 1 gets 1; from the ninth interface on there is no bit and the status is
    // 0.
    flow->interfaces[i]->status = static_cast<uint8_t>(i < 8 ? (bits >> i) & 1 : 0);
    if (i < summaries) {
      flow->interfaces[i]->error_summary = static_cast<uint16_t>(summary[i]);
    }
  }
  flow->status = arcp_media_flow_status(entry);
  const char *label = arcp_media_flow_name(message, entry);
  aud_strlcpy(flow->identity.name, label != nullptr ? label : "", sizeof flow->identity.name);
  // Format, transport, packet size and group name are updated for audio only; flows of other media
  // types keep what these fields held.
  if (media == DAVED_MEDIA_TYPE_AUDIO) {
    const uint8_t *format = arcp_media_audio_format(message, arcp_media_flow_format_offset(entry));
    if (format != nullptr) {
      drm_txflow_set_audio_format_samplerate(flow, arcp_channel_format_rate(message, format));
      drm_txflow_set_audio_format_encoding(flow, arcp_channel_format_encoding(message, format));
    }
    const uint16_t transport =
        segments.transport != nullptr ? arcp_util_tx_media_flow__transport_type(segments.transport) : 0;
    std::memset(&flow->aes67, 0, sizeof flow->aes67);
    if (segments.transport == nullptr || segments.transport[0] < 5 || transport < 2) {
      flow->transport = DRM_FLOW_TRANSPORT_DAVED;
    } else if (transport == ARCP_TRANSPORT_AES67) {
      flow->transport = DRM_FLOW_TRANSPORT_AES67;
      arcp_aes67_flow_info info{};
      if (arcp_util_tx_media_flow__aes67(message, segments.transport, &info)) {
        set_aes67(flow, info);
      }
    } else if (transport == ARCP_TRANSPORT_VIDEO) {
      flow->transport = DRM_FLOW_TRANSPORT_VIDEO;
    } else {
      flow->transport = DRM_FLOW_TRANSPORT_OTHER;
    }
    flow->frames_per_packet = segments.audio != nullptr ? arcp_util_tx_media_flow__fpp(segments.audio) : 0;
    if (segments.transport == nullptr ||
        !arcp_util_tx_media_flow__group_name(message, segments.transport, flow->group_name)) {
      flow->group_name[0] = '\0';
    }
  }
  const uint32_t flags = arcp_media_flow_flags(entry);
  flow->flags = flags;
  // Copies bit 6 of the received flags to bit 1 of flags2 and keeps the other bits of flags2.
  // Flags of 0x40 set that bit, flags of 0 clear it.
  flow->flags2 = (flow->flags2 & ~0x2u) | (((flags >> 6) & 1) << 1);
  const char *first = segments.transport != nullptr
                          ? arcp_util_tx_media_flow__status_name1(message, segments.transport)
                          : nullptr;
  const char *second = segments.transport != nullptr
                           ? arcp_util_tx_media_flow__status_name2(message, segments.transport)
                           : nullptr;
  aud_strlcpy(flow->status_names[0], first != nullptr ? first : "", sizeof flow->status_names[0]);
  aud_strlcpy(flow->status_names[1], second != nullptr ? second : "", sizeof flow->status_names[1]);
  if (is_new) {
    count_new(table, flow);
  }
  return AUD_SUCCESS;
}

}  // extern "C"
