// Transmit bundles of version 2.04 (0x2200 responses, 0x2201 requests) and
// their status records.
#include "arcp_channels.h"
#include "arcp_fields.h"
#include "arcp_lists.h"

#include <cstring>

using lib_arcp::bundle_first_list;
using lib_arcp::bundle_second_list;
using lib_arcp::fits;
using lib_arcp::offset_in;

namespace {

constexpr size_t kBundleMin = 16;
// The lists start here: address offsets, then slots, then the offset of the status record.
constexpr size_t kLists = 16;

// Status fields are read when the length (byte 0, words) reaches them and
// they lie inside the message.
bool status_has(const dgcp_header *m, const uint8_t *status, size_t at, size_t width, unsigned min_words) {
  return status && status[0] >= min_words && fits(m, status, at, width);
}

const char *status_text(const dgcp_header *m, const uint8_t *status, size_t at, unsigned min_words) {
  if (!status_has(m, status, at, 2, min_words)) {
    return nullptr;
  }
  return dgcp_offset_resolve_str_len(m, dgcp_offset_at(status + at), 0, nullptr);
}

}  // namespace

extern "C" {

// The layout mirrors bytes 4 onward of a bundle. Once copied there, the rate is at byte 4 and the
// encoding at 4 + 6 = 10, where the bundle readers look for them.
void arcp_audio_format_set(arcp_audio_format *format, uint32_t rate, uint16_t encoding) {
  std::memset(format->bytes, 0, sizeof format->bytes);
  dgcp_put_be32(format->bytes, rate);
  dgcp_put_be16(format->bytes + 6, encoding);
}

unsigned arcp_204_tx_bundles_count(const dgcp_header *m) {
  return dgcp_array_msg_count_fitting(m, 2);
}

const uint8_t *arcp_204_tx_bundles_at_index(const dgcp_header *m, unsigned index) {
  return dgcp_array_msg_offset_at_index(m, index, kBundleMin);
}

// This and the next three readers also serve receive bundles, so a change here affects both
// directions.
uint16_t arcp_204_tx_bundle_flow_id(const uint8_t *bundle) {
  return dgcp_be16(bundle);
}
uint16_t arcp_204_tx_bundle_flags(const uint8_t *bundle) {
  return dgcp_be16(bundle + 2);
}
uint32_t arcp_204_tx_bundle_rate(const uint8_t *bundle) {
  return dgcp_be32(bundle + 4);
}
uint16_t arcp_204_tx_bundle_encoding(const uint8_t *bundle) {
  return dgcp_be16(bundle + 10);
}

unsigned arcp_204_tx_bundle_addr_count(const dgcp_header *m, const uint8_t *bundle) {
  return bundle_first_list(m, bundle, kLists);
}

unsigned arcp_204_tx_bundle_slot_count(const dgcp_header *m, const uint8_t *bundle) {
  return bundle_second_list(m, bundle, kLists);
}

const uint8_t *arcp_204_tx_bundle_addr(const dgcp_header *m, const uint8_t *bundle, unsigned index) {
  if (index >= arcp_204_tx_bundle_addr_count(m, bundle)) {
    return nullptr;
  }
  return arcp_sockaddr_resolve(m, dgcp_offset_at(bundle + kLists + 2 * size_t{index}),
                               dgcp_array_msg_size(m, 2));
}

// Slots start behind the address offsets, so with 1 address slot 0 is at 16 + 2 * 1 = 18. An index
// past the fitted count gives 0.
uint16_t arcp_204_tx_bundle_slot(const dgcp_header *m, const uint8_t *bundle, unsigned index) {
  if (index >= arcp_204_tx_bundle_slot_count(m, bundle)) {
    return 0;
  }
  return dgcp_be16(bundle + kLists + 2 * (size_t{dgcp_be16(bundle + 12)} + index));
}

// Counts the fixed fields and the two lists: 1 address and 4 slots give 16 + 2 * 5 = 26. The
// status offset behind the lists is not included.
size_t arcp_204_tx_bundle_extent(const dgcp_header *m, const uint8_t *bundle) {
  if (bundle == nullptr) {
    return 0;
  }
  return kLists +
         2 * (size_t{arcp_204_tx_bundle_addr_count(m, bundle)} + arcp_204_tx_bundle_slot_count(m, bundle));
}

// Messages before ARCP_VERSION_2_601 give no status record. Only 2 bytes of the record are sure to
// be present, so its fields are read through status_has.
const uint8_t *arcp_tx_bundle_status(const dgcp_header *m, const uint8_t *bundle) {
  if (dgcp_version(m) < ARCP_VERSION_2_601) {
    return nullptr;
  }
  // With 1 address and 4 slots the status offset is at 16 + 2 * (1 + 4) = 26, straight after the
  // last slot.
  const size_t at = kLists + 2 * (size_t{dgcp_be16(bundle + 12)} + dgcp_be16(bundle + 14));
  return dgcp_offset_resolve(m, offset_in(m, bundle, at), dgcp_array_msg_size(m, 2), 2, 2);
}

// Adds a bundle and its array entry to a message whose array already has room for it. It writes
// the flow id, the format and the list counts; filling in the addresses and slots is left to the
// caller. Null means a full array or no room for the bundle.
uint8_t *arcp_204_tx_bundles_alloc(dgcp_packet *context, uint16_t flow_id, const arcp_audio_format *format,
                                   uint16_t addresses, uint16_t slots) {
  uint8_t *m = context->message.bytes;
  const unsigned count = m[11];
  const size_t entries_end = 12 + (count + 1) * size_t{2};
  // Byte 10 is the array's capacity and byte 11 the entries in use. The new entry must also lie
  // inside the current message size: with 3 in use, the array must reach byte 12 + 4 * 2 = 20.
  if (count >= m[10] || entries_end > dgcp_size(&context->message.header)) {
    return nullptr;
  }
  uint8_t *bundle = nullptr;
  const dgcp_offset_t offset =
      dgcp_offset_allocate(context, (size_t{addresses} + slots) * 2 + 18, 2, &bundle);
  if (offset == 0) {
    return nullptr;
  }
  // Taken only after the bundle was allocated, so a failure above does not leave an entry that
  // points nowhere.
  uint8_t *entry = dgcp_array_msg_buffer_alloc_entry(context, 2);
  std::memcpy(entry, &offset, 2);
  dgcp_put_be16(bundle, flow_id);
  if (format) {
    std::memcpy(bundle + 4, format->bytes, sizeof format->bytes);
  }
  if (addresses != 0 || slots != 0) {
    dgcp_put_be16(bundle + 12, addresses);
    dgcp_put_be16(bundle + 14, slots);
  }
  return bundle;
}

const char *arcp_tx_bundle_status_name1(const dgcp_header *m, const uint8_t *status) {
  return status_text(m, status, 4, 3);
}
const char *arcp_tx_bundle_status_name2(const dgcp_header *m, const uint8_t *status) {
  return status_text(m, status, 6, 4);
}
// Returns 0 if the record is too short to hold the field.
uint16_t arcp_tx_bundle_status_fpp(const dgcp_header *m, const uint8_t *status) {
  return status_has(m, status, 8, 2, 5) ? dgcp_be16(status + 8) : 0;
}
const char *arcp_tx_bundle_status_flow_name(const dgcp_header *m, const uint8_t *status) {
  return status_text(m, status, 10, 6);
}
uint32_t arcp_tx_bundle_status_value(const dgcp_header *m, const uint8_t *status) {
  return status_has(m, status, 12, 4, 8) ? dgcp_be32(status + 12) : 0;
}
// Returns 0 when the field is absent, unlike the receive status, which falls back to
// ARCP_TRANSPORT_DAVED.
uint16_t arcp_tx_bundle_status_media_type(const dgcp_header *m, const uint8_t *status) {
  return status_has(m, status, 16, 2, 9) ? dgcp_be16(status + 16) : 0;
}
int arcp_tx_bundle_status_aes67(const dgcp_header *m, const uint8_t *status, arcp_aes67_flow_info *info) {
  if (!status_has(m, status, 18, 2, 9) ||
      arcp_tx_bundle_status_media_type(m, status) != ARCP_TRANSPORT_AES67) {
    return 0;
  }
  return arcp_aes67_flow_info_read(m, dgcp_offset_at(status + 18), info);
}

}  // extern "C"
