// Receive bundle lists (0x3200), version 2.04 receive bundles, their channel
// maps and status records.
#include "arcp_channels.h"
#include "arcp_fields.h"
#include "arcp_lists.h"

using lib_arcp::bundle_first_list;
using lib_arcp::bundle_second_list;
using lib_arcp::fits;
using lib_arcp::offset_in;

namespace {

constexpr size_t kBundleMin = 20;
// Start of the two lists in a 2.04 bundle: address offsets first, then channel map offsets. This
// is 2 bytes later than in a transmit bundle, because the map size takes bytes 16 to 17.
constexpr size_t kLists = 18;
constexpr size_t kStatusMin = 12;
// Tested against byte 2, the high byte of the flags, so it is bit 0x4000 of arcp_rx_bundle_flags.
constexpr uint8_t kForm280 = 0x40;
// A 2.80 bundle's fields end at byte 48; a 2.80 channel map's slots begin at byte 6.
constexpr size_t k280Fixed = 48;
// Must agree with kMapSlots in rx_bundle_280.cpp.
constexpr size_t k280MapHead = 6;

}  // namespace

extern "C" {

unsigned arcp_rx_bundles_count(const dgcp_header *m) {
  return dgcp_array_msg_count_fitting(m, 2);
}

// Returns the form, or 0 if there is no bundle at that index. The form decides which family of
// readers, arcp_204_rx_ or arcp_280_rx_, fits the bundle; beyond the shared leading fields the
// layouts differ.
int arcp_rx_bundles_get_at_index(const dgcp_header *m, unsigned index, arcp_rx_bundle_view *view) {
  const uint8_t *b = dgcp_array_msg_offset_at_index(m, index, kBundleMin);
  const int form = !b ? 0 : (b[2] & kForm280) ? ARCP_RX_BUNDLE_280 : ARCP_RX_BUNDLE_204;
  if (view) {
    view->bundle = b;
    view->form = form;
  }
  return form;
}

// Both forms begin like a transmit bundle.
uint16_t arcp_rx_bundle_flow_id(const uint8_t *bundle) {
  return arcp_204_tx_bundle_flow_id(bundle);
}
uint16_t arcp_rx_bundle_flags(const uint8_t *bundle) {
  return arcp_204_tx_bundle_flags(bundle);
}
uint32_t arcp_rx_bundle_rate(const uint8_t *bundle) {
  return arcp_204_tx_bundle_rate(bundle);
}
uint16_t arcp_rx_bundle_encoding(const uint8_t *bundle) {
  return arcp_204_tx_bundle_encoding(bundle);
}

unsigned arcp_204_rx_bundle_addr_count(const dgcp_header *m, const uint8_t *bundle) {
  return bundle_first_list(m, bundle, kLists);
}

unsigned arcp_204_rx_bundle_slot_count(const dgcp_header *m, const uint8_t *bundle) {
  return bundle_second_list(m, bundle, kLists);
}

uint16_t arcp_204_rx_bundle_chan_map_size(const uint8_t *bundle) {
  return dgcp_be16(bundle + 16);
}

const uint8_t *arcp_204_rx_bundle_addr(const dgcp_header *m, const uint8_t *bundle, unsigned index) {
  if (index >= arcp_204_rx_bundle_addr_count(m, bundle)) {
    return nullptr;
  }
  return arcp_sockaddr_resolve(m, dgcp_offset_at(bundle + kLists + 2 * size_t{index}),
                               dgcp_array_msg_size(m, 2));
}

// The result is a bitmap of arcp_204_rx_bundle_chan_map_size bytes, to be tested with
// arcp_rx_channel_map_has_chan.
const uint8_t *arcp_204_rx_bundle_chan_map(const dgcp_header *m, const uint8_t *bundle, unsigned index) {
  if (index >= arcp_204_rx_bundle_slot_count(m, bundle)) {
    return nullptr;
  }
  // Map offsets follow the address offsets, so the raw address count gives their start. With 2
  // addresses, index 1 is at 18 + 2 * (2 + 1) = 24.
  const size_t at = kLists + 2 * (size_t{dgcp_be16(bundle + 12)} + index);
  const size_t size = arcp_204_rx_bundle_chan_map_size(bundle);
  return dgcp_offset_resolve(m, dgcp_offset_at(bundle + at), dgcp_array_msg_size(m, 2), 0, size);
}

// Measures the bytes a bundle takes up. The limit matters only for the 2.80 form, where it stops
// the walk along the map chain; the result may pass it by the last map added.
size_t arcp_rx_bundle_extent(const dgcp_header *m, const arcp_rx_bundle_view *view, size_t limit) {
  if (view == nullptr || view->bundle == nullptr) {
    return 0;
  }
  const uint8_t *bundle = view->bundle;
  if (view->form != ARCP_RX_BUNDLE_280) {
    // The maps' own bytes are not counted: slots may share a map.
    return kLists +
           2 * (size_t{arcp_204_rx_bundle_addr_count(m, bundle)} + arcp_204_rx_bundle_slot_count(m, bundle));
  }
  const size_t to_end = static_cast<size_t>(dgcp_message_end(m) - bundle);
  // A 2.80 bundle may end early, so its fixed part is cut at the message end.
  size_t extent = to_end < k280Fixed ? to_end : k280Fixed;
  for (const uint8_t *map = arcp_280_rx_bundle_channel_map(m, bundle); map != nullptr && extent <= limit;) {
    arcp_280_channel_map entry{};
    // The end marker is not counted, nor is a map whose contents or link are bad. Each link must
    // lead further into the message, so the loop can't run in circles.
    if (arcp_280_rx_channel_map_read(m, map, &entry) != AUD_SUCCESS || entry.end ||
        arcp_280_rx_next_channel_map(m, map, &map) != AUD_SUCCESS) {
      break;
    }
    // A first map with 8 slots takes a full 48-byte bundle to 48 + 6 + 8 = 62.
    extent += k280MapHead + entry.count;
  }
  return extent;
}

int arcp_rx_channel_map_has_chan(const uint8_t *map, size_t map_size, uint16_t id) {
  if (!map || id == 0) {
    return 0;
  }
  // Channel ids start at 1 and each big-endian 16-bit word holds 16 of them, lowest bit first. Id
  // 18 gives word 1, bit 1: mask 0x0002 in bytes 2 to 3, so the map must have at least 4 bytes.
  const size_t word = (id - 1u) / 16;
  if (2 * word + 2 > map_size) {
    return 0;
  }
  return (dgcp_be16(map + 2 * word) >> ((id - 1u) % 16)) & 1;
}

const uint8_t *arcp_rx_bundle_status(const dgcp_header *m, const uint8_t *bundle) {
  if (dgcp_version(m) < ARCP_VERSION_2_60) {
    return nullptr;
  }
  // The status offset sits right behind both lists. With 1 address and 2 slots it is at 18 + 2 *
  // (1 + 2) = 24. The counts are the raw fields, not the fitted list counts.
  const size_t at = kLists + 2 * (size_t{dgcp_be16(bundle + 12)} + dgcp_be16(bundle + 14));
  return dgcp_offset_resolve(m, offset_in(m, bundle, at), dgcp_array_msg_size(m, 2), 2, kStatusMin);
}

// This reader and the next two do not test for null. They need a record from
// arcp_rx_bundle_status, whose 12-byte minimum covers every byte they read.
uint8_t arcp_rx_bundle_status_byte(const uint8_t *status) {
  return status[1];
}
uint16_t arcp_rx_bundle_status_intf_bits(const uint8_t *status) {
  return dgcp_be16(status + 2);
}
uint32_t arcp_rx_bundle_status_value(const uint8_t *status) {
  return dgcp_be32(status + 8);
}
uint16_t arcp_rx_bundle_status_media_type(const dgcp_header *m, const uint8_t *status) {
  // The record is only sure to hold 12 bytes; the type at 12 must be inside
  // the message as well.
  return status && status[4] >= 8 ? lib_arcp::u16_in(m, status, 12) : uint16_t{ARCP_TRANSPORT_DAVED};
}

// The offset at bytes 14 to 15 lies past the 12 bytes the record is sure to have, hence the
// separate fits check.
int arcp_rx_bundle_status_aes67(const dgcp_header *m, const uint8_t *status, arcp_aes67_flow_info *info) {
  if (!status || arcp_rx_bundle_status_media_type(m, status) != ARCP_TRANSPORT_AES67 ||
      !fits(m, status, 14, 2)) {
    return 0;
  }
  return arcp_aes67_flow_info_read(m, dgcp_offset_at(status + 14), info);
}

}  // extern "C"
