// AES67 flow information segments.
#include "arcp_channels.h"
#include "arcp_fields.h"

#include <cstring>

using lib_arcp::seg_u16;
using lib_arcp::seg_u32;

extern "C" {

// Yields 1 as soon as the segment resolves, even when info is null, so a caller can use it as a
// plain presence test. With info given, the struct is cleared first and each value is accepted
// only if its flag is set and the segment is long enough; info->fields then tells a value of zero
// from an absent one.
int arcp_aes67_flow_info_read(const dgcp_header *m, dgcp_offset_t offset, arcp_aes67_flow_info *info) {
  if (!m || offset == 0) {
    return 0;
  }
  const uint8_t *seg = dgcp_extensible_data_resolve(m, offset, 0, 2, 4);
  if (!seg) {
    return 0;
  }
  if (!info) {
    return 1;
  }
  std::memset(info, 0, sizeof *info);
  const uint16_t present = seg_u16(seg, 2);
  const unsigned words = seg[0];
  // seg[0] counts 16-bit words, so 4 words are 8 bytes and just cover the address at 4 to 7.
  if ((present & ARCP_AES67_RTP_ADDRESS) && words >= 4) {
    // Copied as raw bytes, so the address stays in message byte order, unlike the integers below.
    std::memcpy(&info->rtp_address_raw, seg + 4, 4);
    info->fields |= ARCP_AES67_RTP_ADDRESS;
  }
  if ((present & ARCP_AES67_SDP_SESSION_ID) && words >= 8) {
    info->sdp_session_id = (uint64_t{seg_u32(seg, 8)} << 32) | seg_u32(seg, 12);
    info->fields |= ARCP_AES67_SDP_SESSION_ID;
  }
  if ((present & ARCP_AES67_VALUE64) && words >= 12) {
    info->value64 = (uint64_t{seg_u32(seg, 16)} << 32) | seg_u32(seg, 20);
    info->fields |= ARCP_AES67_VALUE64;
  }
  if ((present & ARCP_AES67_MEDIA_CLOCK_OFFSET) && words >= 14) {
    info->media_clock_offset = seg_u32(seg, 24);
    info->fields |= ARCP_AES67_MEDIA_CLOCK_OFFSET;
  }
  if ((present & ARCP_AES67_VALUE8) && words >= 15) {
    info->value8 = seg[28];
    info->fields |= ARCP_AES67_VALUE8;
  }
  return 1;
}

}  // extern "C"
