// Big-endian field access for the DDP codec. Callers check bounds first.
#ifndef LIB_DDP_BYTES_H
#define LIB_DDP_BYTES_H

#include <cstddef>
#include <cstdint>

namespace lib_ddp {

inline uint16_t get_u16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline constexpr size_t round_up4(size_t n) {
  return (n + 3) & ~static_cast<size_t>(3);
}

}  // namespace lib_ddp

#endif
