// Version 2.80 receive bundles and the chains of 2.80 channel maps.
#include "arcp_channels.h"
#include "arcp_fields.h"

using lib_arcp::base;
using lib_arcp::fits;
using lib_arcp::offset_in;
using lib_arcp::u16_in;
using lib_arcp::u32_in;
using lib_arcp::u8_in;

namespace {

constexpr unsigned kMaxAddresses = 2;
// A map begins with its first channel id, its slot count and the offset of the next map, 2 bytes
// each; slots of one byte follow from byte 6.
constexpr size_t kMapMin = 8;
constexpr size_t kMapSlots = 6;

}  // namespace

extern "C" {

// Caps the stored count at the two address offsets, at bytes 18 and 20.
unsigned arcp_280_rx_bundle_addr_count(const dgcp_header *m, const uint8_t *bundle) {
  const unsigned n = u16_in(m, bundle, 12);
  return n < kMaxAddresses ? n : kMaxAddresses;
}

const uint8_t *arcp_280_rx_bundle_addr(const dgcp_header *m, const uint8_t *bundle, unsigned index) {
  if (index >= arcp_280_rx_bundle_addr_count(m, bundle)) {
    return nullptr;
  }
  return arcp_sockaddr_resolve(m, offset_in(m, bundle, 18 + 2 * size_t{index}), dgcp_array_msg_size(m, 2));
}

uint16_t arcp_280_rx_bundle_media_type(const dgcp_header *m, const uint8_t *bundle) {
  return u16_in(m, bundle, 28);
}

// The offset at byte 30 is followed only if the type at byte 28 says AES67.
int arcp_280_rx_bundle_aes67(const dgcp_header *m, const uint8_t *bundle, arcp_aes67_flow_info *info) {
  if (arcp_280_rx_bundle_media_type(m, bundle) != ARCP_TRANSPORT_AES67) {
    return 0;
  }
  return arcp_aes67_flow_info_read(m, offset_in(m, bundle, 30), info);
}

uint32_t arcp_280_rx_bundle_status_value(const dgcp_header *m, const uint8_t *bundle) {
  return u32_in(m, bundle, 32);
}

uint16_t arcp_280_rx_bundle_slot_count(const dgcp_header *m, const uint8_t *bundle) {
  return u16_in(m, bundle, 36);
}

// Bytes 36 to 39 serve as the record for the shared reader: slot count at 36, offset of the first
// map at 38.
const uint8_t *arcp_280_rx_bundle_channel_map(const dgcp_header *m, const uint8_t *bundle) {
  return fits(m, bundle, 36, 4) ? arcp_280_rx_first_channel_map(m, bundle + 36) : nullptr;
}

uint8_t arcp_280_rx_bundle_status_byte(const dgcp_header *m, const uint8_t *bundle) {
  return u8_in(m, bundle, 45);
}

uint16_t arcp_280_rx_bundle_intf_bits(const dgcp_header *m, const uint8_t *bundle) {
  return u16_in(m, bundle, 46);
}

// Also used for receive media flows, so record can be any 4-byte pair of slot count and map offset
// inside the message.
const uint8_t *arcp_280_rx_first_channel_map(const dgcp_header *m, const uint8_t *record) {
  if (!record) {
    return nullptr;
  }
  return dgcp_offset_resolve(m, offset_in(m, record, 2), 0, 1, kMapMin);
}

// Fills out before it validates, so after AUD_ERR_INVALIDDATA the slots must not be read: count
// may reach past the message.
aud_error_t arcp_280_rx_channel_map_read(const dgcp_header *m, const uint8_t *map,
                                         arcp_280_channel_map *out) {
  if (!map || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  out->first_id = dgcp_be16(map);
  out->count = dgcp_be16(map + 2);
  out->slots = map + kMapSlots;
  // An id and count of zero mark the end of the chain, as does a zero next offset.
  out->end = out->first_id == 0 && out->count == 0;
  // The slot count must be even, and all slots must lie inside the message.
  if (out->count % 2 != 0 || !fits(m, map, kMapSlots, out->count)) {
    return AUD_ERR_INVALIDDATA;
  }
  return AUD_SUCCESS;
}

// Success with a null next is the normal end of the chain. A broken link also leaves next null, so
// only the result tells the two apart.
aud_error_t arcp_280_rx_next_channel_map(const dgcp_header *m, const uint8_t *map, const uint8_t **next) {
  *next = nullptr;
  const dgcp_offset_t offset = dgcp_offset_at(map + 4);
  if (offset == 0) {
    return AUD_SUCCESS;
  }
  const size_t here = static_cast<size_t>(map - base(m));
  // Links may only lead forward. For a map at byte 100, an offset of 100 or less is refused.
  // Without this rule a chain could loop and the walks would not end.
  if (dgcp_offset_value(offset) <= here) {
    return AUD_ERR_INVALIDDATA;
  }
  *next = dgcp_offset_resolve(m, offset, here + 1, 1, kMapMin);
  return *next ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

// Calls fn for each channel that has a usable slot. Maps are checked one at a time as they are
// reached, so fn may already have been called for earlier maps when an error is returned. A null
// fn just validates the chain, and a null first_map succeeds with no calls.
aud_error_t arcp_280_rx_channel_maps_walk(const dgcp_header *m, const uint8_t *first_map, uint16_t slot_count,
                                          arcp_280_channel_fn fn, void *context) {
  for (const uint8_t *map = first_map; map;) {
    arcp_280_channel_map cm;
    aud_error_t result = arcp_280_rx_channel_map_read(m, map, &cm);
    if (result != AUD_SUCCESS) {
      return result;
    }
    if (cm.end) {
      return AUD_SUCCESS;
    }
    // The id limit stops channel ids from wrapping to 0: with first_id 0xFFFE and 4 slots, only
    // the first two are looked at.
    for (unsigned j = 0; j < cm.count && cm.first_id + j <= 0xFFFFu; j++) {
      const uint8_t slot = cm.slots[j];
      // Slot 0 means that the channel has none. With first_id 5, slots 1, 0, 2, 3 and a slot_count
      // of 2, fn gets channel 5 with slot 1 and channel 7 with slot 2.
      if (slot != 0 && slot <= slot_count && fn) {
        fn(context, static_cast<uint16_t>(cm.first_id + j), slot);
      }
    }
    // The map argument is passed by value, so the same variable can safely receive the next
    // position.
    result = arcp_280_rx_next_channel_map(m, map, &map);
    if (result != AUD_SUCCESS) {
      return result;
    }
  }
  return AUD_SUCCESS;
}

}  // extern "C"
