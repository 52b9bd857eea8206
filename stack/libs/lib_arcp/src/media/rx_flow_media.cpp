// Segments of receive media flow elements (0x3600).
#include "arcp_fields.h"
#include "arcp_media.h"

#include <cstring>

using lib_arcp::seg_has;
using lib_arcp::seg_offset;
using lib_arcp::seg_u16;

namespace {

// Element, transport and interfaces, in chain order.
constexpr size_t kRxSegments = 3;

// Shared by both getters below. The local array starts out null, so a segment missing from the
// chain gives a null pointer in out. Unlike the transmit version, it fills the named pointers
// before judging the count, so out holds the element and its media type even with
// AUD_ERR_INVALIDDATA.
aud_error_t rx_flow_segments(const uint8_t *element, arcp_rx_media_flow_segments *out) {
  if (!element || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(out, 0, sizeof *out);
  const uint8_t *s[kRxSegments] = {};
  out->count = static_cast<unsigned>(dgcp_extensible_data_get_segments(element, s, kRxSegments));
  out->media_type = seg_u16(element, 6);
  out->element = s[0];
  out->transport = s[1];
  out->interfaces = s[2];
  return out->count < 2 ? AUD_ERR_INVALIDDATA : AUD_SUCCESS;
}

}  // namespace

extern "C" {

aud_error_t arcp_rx_flow_audio_get_data(const uint8_t *element, arcp_rx_media_flow_segments *out) {
  return rx_flow_segments(element, out);
}

aud_error_t arcp_rx_media_flow_get_data(const uint8_t *element, arcp_rx_media_flow_segments *out) {
  return rx_flow_segments(element, out);
}

// A null element skips the media type read and falls through to the general getter, which reports
// AUD_ERR_INVALIDPARAMETER.
aud_error_t arcp_util_get_rx_media_flow_segments(const uint8_t *element, arcp_rx_media_flow_segments *out) {
  if (element && seg_u16(element, 6) == ARCP_MEDIA_TYPE_AUDIO) {
    return arcp_rx_flow_audio_get_data(element, out);
  }
  return arcp_rx_media_flow_get_data(element, out);
}

// Segments shorter than 6 words, or missing, count as ARCP_TRANSPORT_DAVED.
uint16_t arcp_util_rx_media_flow__transport_type(const uint8_t *transport) {
  return transport && transport[0] >= 6 ? seg_u16(transport, 8) : uint16_t{ARCP_TRANSPORT_DAVED};
}

int arcp_util_rx_media_flow__aes67(const dgcp_header *m, const uint8_t *transport,
                                   arcp_aes67_flow_info *info) {
  if (arcp_util_rx_media_flow__transport_type(transport) != ARCP_TRANSPORT_AES67 ||
      !seg_has(transport, 10, 2)) {
    return 0;
  }
  return arcp_aes67_flow_info_read(m, seg_offset(transport, 10), info);
}

uint16_t arcp_util_rx_media_flow__slot_count(const uint8_t *transport) {
  return transport ? seg_u16(transport, 12) : 0;
}

// Bytes 12 to 15 of the transport segment have the layout of a 2.80 bundle's bytes 36 to 39: a
// slot count, then the offset of the first map. The shared reader takes the offset from byte 2 of
// the record it is given, so passing transport + 12 makes it read byte 14.
const uint8_t *arcp_util_rx_media_flow__channel_map(const dgcp_header *m, const uint8_t *transport) {
  if (!transport || !seg_has(transport, 14, 2)) {
    return nullptr;
  }
  return arcp_280_rx_first_channel_map(m, transport + 12);
}

// The offset at bytes 20 to 21 needs a segment of 11 words. The name is emptied first, so it is a
// valid string on failure too.
int arcp_util_rx_media_flow__group_name(const dgcp_header *m, const uint8_t *transport,
                                        char name[ARCP_GROUP_NAME_SIZE]) {
  name[0] = '\0';
  if (!transport || transport[0] < 11) {
    return 0;
  }
  return arcp_flow_group_name_read(m, seg_offset(transport, 20), name);
}

}  // extern "C"
