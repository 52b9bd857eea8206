// Segments of media flow elements: transmit flows, the interface segment of
// both directions, and group-name records.
#include "arcp_fields.h"
#include "arcp_media.h"

#include <cstring>

using lib_arcp::seg_has;
using lib_arcp::seg_offset;
using lib_arcp::seg_u16;
using lib_arcp::seg_u8;

namespace {

// Longest group name that is kept. One byte of ARCP_GROUP_NAME_SIZE stays reserved for the
// terminator.
constexpr size_t kGroupNameMax = ARCP_GROUP_NAME_SIZE - 1;
constexpr unsigned kMaxInterfaceAddresses = 2;

// Reads a string through an offset stored in a segment. Byte 0 of a segment is its length in
// 16-bit words, and the words argument is the least length that covers the field: an offset at
// byte 4 ends at byte 6, so it needs 3. A null result covers a missing or short segment, a zero
// offset and text that does not resolve.
const char *segment_text(const dgcp_header *m, const uint8_t *seg, size_t at, unsigned words) {
  if (!seg || seg[0] < words) {
    return nullptr;
  }
  const dgcp_offset_t offset = seg_offset(seg, at);
  return offset ? dgcp_offset_resolve_str_len(m, offset, 0, nullptr) : nullptr;
}

}  // namespace

extern "C" {

// Assigns roles to the segments by their position in the chain. Element and transport are
// required; the other pointers may be null on success, so callers must test them. When the chain
// is too short, count and the segments array are already filled but the role pointers are still
// null.
aud_error_t arcp_util_get_tx_media_flow_segments(const uint8_t *element, arcp_tx_media_flow_segments *out) {
  if (!element || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(out, 0, sizeof *out);
  out->count = static_cast<unsigned>(
      dgcp_extensible_data_get_segments(element, out->segments, ARCP_TX_MEDIA_FLOW_MAX_SEGMENTS));
  if (out->count < 2) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint8_t *const *s = out->segments;
  out->element = s[0];
  out->transport = s[1];
  out->interfaces = out->count > 2 ? s[2] : nullptr;
  out->slots = out->count > 3 ? s[3] : nullptr;
  unsigned later = 4;
  // Only audio elements give the fifth segment a role of its own. For other media types that
  // segment is already a candidate for extra.
  if (seg_u16(element, 6) == ARCP_MEDIA_TYPE_AUDIO) {
    out->audio = out->count > 4 ? s[4] : nullptr;
    later = 5;
  }
  // The length test comes before the read of bytes 2 to 3, which needs 2 words. If several
  // segments match, the last one is kept.
  for (unsigned i = later; i < out->count; i++) {
    // The element is 4-byte aligned in its message, so a segment's offset
    // from it tells its alignment.
    if ((s[i] - element) % 4 == 0 && s[i][0] >= 2 && dgcp_be16(s[i] + 2) == ARCP_SEGMENT_TYPE_EXTRA) {
      out->extra = s[i];
    }
  }
  return AUD_SUCCESS;
}

const char *arcp_util_tx_media_flow__status_name1(const dgcp_header *m, const uint8_t *transport) {
  return segment_text(m, transport, 4, 3);
}

const char *arcp_util_tx_media_flow__status_name2(const dgcp_header *m, const uint8_t *transport) {
  return segment_text(m, transport, 6, 4);
}

// A missing segment, or one that ends before byte 10, counts as ARCP_TRANSPORT_DAVED, so callers
// get a usable type without an error path.
uint16_t arcp_util_tx_media_flow__transport_type(const uint8_t *transport) {
  return transport && transport[0] >= 5 ? seg_u16(transport, 8) : uint16_t{ARCP_TRANSPORT_DAVED};
}

int arcp_util_tx_media_flow__aes67(const dgcp_header *m, const uint8_t *transport,
                                   arcp_aes67_flow_info *info) {
  if (arcp_util_tx_media_flow__transport_type(transport) != ARCP_TRANSPORT_AES67 ||
      !seg_has(transport, 10, 2)) {
    return 0;
  }
  return arcp_aes67_flow_info_read(m, seg_offset(transport, 10), info);
}

int arcp_util_tx_media_flow__group_name(const dgcp_header *m, const uint8_t *transport,
                                        char name[ARCP_GROUP_NAME_SIZE]) {
  name[0] = '\0';
  if (!transport || transport[0] < 9) {
    return 0;
  }
  return arcp_flow_group_name_read(m, seg_offset(transport, 16), name);
}

unsigned arcp_util_tx_media_flow__slot_count(const uint8_t *slots) {
  if (!slots) {
    return 0;
  }
  const unsigned n = seg_u16(slots, 2);
  // The count field is capped by the room in the segment: 12 bytes hold (12 - 4) / 2 = 4 slots, so
  // a count of 10 becomes 4. The test for more than 4 bytes keeps the unsigned subtraction from
  // wrapping.
  const size_t fit = lib_arcp::seg_bytes(slots) > 4 ? (lib_arcp::seg_bytes(slots) - 4) / 2 : 0;
  return n < fit ? n : static_cast<unsigned>(fit);
}

// Returns 0 for an index past the capped count, which a caller can't tell from a stored 0; bound
// loops by the slot count instead.
uint16_t arcp_util_tx_media_flow__slot(const uint8_t *slots, unsigned index) {
  if (index >= arcp_util_tx_media_flow__slot_count(slots)) {
    return 0;
  }
  return dgcp_be16(slots + 4 + 2 * index);
}

uint8_t arcp_addr_data_count(const uint8_t *interfaces) {
  return interfaces ? seg_u8(interfaces, 2) : 0;
}

uint8_t arcp_addr_data_bits(const uint8_t *interfaces) {
  return interfaces ? seg_u8(interfaces, 3) : 0;
}

// The result counts the offsets read, not the addresses found: an entry below it is null if its
// address did not resolve.
unsigned arcp_addr_data_get_addr(const dgcp_header *m, const uint8_t *interfaces, const uint8_t *out[2]) {
  out[0] = out[1] = nullptr;
  unsigned n = arcp_addr_data_count(interfaces);
  if (n > kMaxInterfaceAddresses) {
    n = kMaxInterfaceAddresses;
  }
  unsigned read = 0;
  for (; read < n && seg_has(interfaces, 4 + 2 * size_t{read}, 2); read++) {
    out[read] = arcp_sockaddr_resolve(m, seg_offset(interfaces, 4 + 2 * size_t{read}), 0);
  }
  return read;
}

// The name is emptied first, so it is a valid string even when 0 is returned. The offset leads to
// a record of at least 4 bytes, whose bytes 2 to 3 hold the offset of the text itself.
int arcp_flow_group_name_read(const dgcp_header *m, dgcp_offset_t offset, char name[ARCP_GROUP_NAME_SIZE]) {
  name[0] = '\0';
  const uint8_t *record = dgcp_extensible_data_resolve(m, offset, 0, 1, 4);
  if (!record) {
    return 0;
  }
  const dgcp_offset_t text_offset = seg_offset(record, 2);
  const char *text = text_offset ? dgcp_offset_resolve_str_len(m, text_offset, 0, nullptr) : nullptr;
  if (!text) {
    return 0;
  }
  lib_arcp::copy_text(name, kGroupNameMax + 1, text);
  return 1;
}

}  // extern "C"
