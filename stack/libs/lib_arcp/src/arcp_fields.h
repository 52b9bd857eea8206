// Bounded field reads of received ARCP messages: a field that does not lie
// wholly inside the message (by its size field) reads as 0.
#ifndef LIB_ARCP_FIELDS_H
#define LIB_ARCP_FIELDS_H

#include "dgcp.h"

#include <cstddef>
#include <cstdint>

namespace lib_arcp {

inline const uint8_t *base(const dgcp_header *m) {
  return reinterpret_cast<const uint8_t *>(m);
}

// True when width bytes at offset at of p lie inside the message.
inline bool fits(const dgcp_header *m, const uint8_t *p, size_t at, size_t width) {
  const uint8_t *end = dgcp_message_end(m);
  return p >= base(m) && p <= end && at <= static_cast<size_t>(end - p) &&
         width <= static_cast<size_t>(end - p) - at;
}

inline uint8_t u8_in(const dgcp_header *m, const uint8_t *p, size_t at) {
  return fits(m, p, at, 1) ? p[at] : 0;
}
inline uint16_t u16_in(const dgcp_header *m, const uint8_t *p, size_t at) {
  return fits(m, p, at, 2) ? dgcp_be16(p + at) : 0;
}
inline uint32_t u32_in(const dgcp_header *m, const uint8_t *p, size_t at) {
  return fits(m, p, at, 4) ? dgcp_be32(p + at) : 0;
}
inline uint64_t u64_in(const dgcp_header *m, const uint8_t *p, size_t at) {
  return fits(m, p, at, 8) ? (uint64_t{dgcp_be32(p + at)} << 32) | dgcp_be32(p + at + 4) : 0;
}
// An offset field as stored (0 beyond the end).
inline dgcp_offset_t offset_in(const dgcp_header *m, const uint8_t *p, size_t at) {
  return fits(m, p, at, 2) ? dgcp_offset_at(p + at) : 0;
}

// Fields at message offsets.
inline uint16_t u16_at(const dgcp_header *m, size_t at) {
  return u16_in(m, base(m), at);
}
inline uint32_t u32_at(const dgcp_header *m, size_t at) {
  return u32_in(m, base(m), at);
}
inline dgcp_offset_t offset_at(const dgcp_header *m, size_t at) {
  return offset_in(m, base(m), at);
}

// Fields of an extensible-data segment, read only when the segment's own
// length (byte 0, in words) reaches past them.
inline size_t seg_bytes(const uint8_t *seg) {
  return size_t{seg[0]} * 2;
}
inline bool seg_has(const uint8_t *seg, size_t at, size_t width) {
  return at + width <= seg_bytes(seg);
}
inline uint8_t seg_u8(const uint8_t *seg, size_t at) {
  return seg_has(seg, at, 1) ? seg[at] : 0;
}
inline uint16_t seg_u16(const uint8_t *seg, size_t at) {
  return seg_has(seg, at, 2) ? dgcp_be16(seg + at) : 0;
}
inline uint32_t seg_u32(const uint8_t *seg, size_t at) {
  return seg_has(seg, at, 4) ? dgcp_be32(seg + at) : 0;
}
inline dgcp_offset_t seg_offset(const uint8_t *seg, size_t at) {
  return seg_has(seg, at, 2) ? dgcp_offset_at(seg + at) : 0;
}

// Copies a resolved text into a fixed field, cut to capacity - 1.
void copy_text(char *out, size_t capacity, const char *text);

}  // namespace lib_arcp

#endif
