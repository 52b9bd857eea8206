// Field access for ConMon wire formats. ConMon heads and Dizidaza bodies are
// big-endian; the IPC link to the local server carries host-order words.
// Callers check bounds first; every access goes through memcpy or single
// bytes, so no alignment is assumed.
#ifndef CONMON_BYTES_H
#define CONMON_BYTES_H

#include <cstdint>
#include <cstring>

namespace conmon_bytes {

inline uint16_t get_be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t get_be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint16_t load_host16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t load_host32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_host16(uint8_t *p, uint16_t v) {
  std::memcpy(p, &v, sizeof v);
}

inline void store_host32(uint8_t *p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace conmon_bytes

#endif
