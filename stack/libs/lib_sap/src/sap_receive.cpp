// The SAP header check.
#include <cstdio>
#include <cstring>

#include "sap_sdp.h"

namespace {

constexpr size_t kFixedHeader = 8;
constexpr char kPayloadType[] = "application/sdp";  // with its terminator: 16 bytes

uint16_t read_u16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t read_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// The outputs are written only after every check has passed, so a rejected packet leaves them
// untouched. *sdp points into packet and has no terminator, so it must be used with *sdp_length
// and only while the packet's storage lives.
extern "C" aud_error_t parse_sap_header(const uint8_t *packet, size_t length, sap_header *header,
                                        const char **sdp, size_t *sdp_length) {
  if (packet == nullptr || header == nullptr || sdp == nullptr || sdp_length == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const auto fail = [] {
    std::printf("%s : sanity check error\n", "parse_sap_header");
    return AUD_ERR_INVALIDDATA;
  };
  if (length <= kFixedHeader) {
    return fail();
  }
  // Version 1, neither encrypted nor compressed.
  if ((packet[0] & 0xE3) != 0x20) {
    return fail();
  }
  // packet[1] counts 32-bit words of authentication data behind the fixed header. With 0 the
  // payload type starts at 8 and the SDP at 24; with 2 they start at 16 and 32.
  const size_t payload_type_at = kFixedHeader + 4u * packet[1];
  const size_t sdp_at = payload_type_at + sizeof kPayloadType;
  const uint16_t hash = read_u16(packet + 2);
  const uint32_t origin = read_u32(packet + 4);
  // The length test has to precede memcmp: it keeps the 16 compared bytes inside the packet and
  // leaves at least one byte of SDP.
  if (hash == 0 || origin == 0 || sdp_at >= length ||
      std::memcmp(packet + payload_type_at, kPayloadType, sizeof kPayloadType) != 0) {
    return fail();
  }
  header->deletion = (packet[0] & 0x04) != 0;
  header->msg_id_hash = hash;
  header->origin = origin;
  *sdp = reinterpret_cast<const char *>(packet + sdp_at);
  *sdp_length = length - sdp_at;
  return AUD_SUCCESS;
}
