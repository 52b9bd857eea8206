// Shared by the ARCP fuzz targets: the input as a received message, and
// checks that whatever a reader hands out lies inside it.
#ifndef FUZZ_ARCP_FUZZ_INPUT_H
#define FUZZ_ARCP_FUZZ_INPUT_H

#include "dgcp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace arcp_fuzz {

// The first byte picks the body kind; the rest is the message, whose size
// field is set to its length (the transport refuses datagrams shorter than
// their size field before any reader sees them).
struct Input {
  uint8_t kind = 0;
  std::vector<uint8_t> bytes;
  const dgcp_header *h = nullptr;
  bool ok = false;

  Input(const uint8_t *data, size_t size) {
    if (size < 1 + DGCP_HEADER_SIZE || size > 1 + 0xFFFF) {
      return;
    }
    kind = data[0];
    bytes.assign(data + 1, data + size);
    bytes[2] = uint8_t(bytes.size() >> 8);
    bytes[3] = uint8_t(bytes.size());
    h = reinterpret_cast<const dgcp_header *>(bytes.data());
    ok = true;
  }
  void set_opcode(uint16_t opcode) { dgcp_put_be16(bytes.data() + 6, opcode); }
};

inline void check_inside(const dgcp_header *h, const void *p, size_t n) {
  if (p && !dgcp_packet_object_is_valid(h, p, n)) {
    __builtin_trap();
  }
}

inline void check_text(const dgcp_header *h, const char *s) {
  if (s) {
    check_inside(h, s, std::strlen(s) + 1);
  }
}

inline void check_segment(const dgcp_header *h, const uint8_t *seg) {
  if (seg) {
    check_inside(h, seg, dgcp_extensible_data_seg_length(seg) < 2 ? 2 : dgcp_extensible_data_seg_length(seg));
  }
}

}  // namespace arcp_fuzz

#endif
