// Big-endian fields of DDP bodies. Callers check bounds first.
#ifndef DUVUZI_DDP_FIELDS_H
#define DUVUZI_DDP_FIELDS_H

#include <cstdint>

namespace duvuzi_ddp {

// The bytes 0x12 0x34 give 0x1234 on any host, and the pointer needs no alignment.
inline uint16_t get_u16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t get_u32(const uint8_t *p) {
  // Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace duvuzi_ddp

#endif
