// Hand-written wire bytes for the routing tests: messages are spelled out
// byte by byte from the layouts, with a helper for the header only.
#ifndef TESTS_ROUTING_WIRE_H
#define TESTS_ROUTING_WIRE_H

#include "dgcp.h"

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

// A message: the 10-byte header (size = 10 + body) followed by the body.
inline Bytes message(uint16_t version, uint16_t opcode, uint16_t status, const Bytes &body,
                     uint16_t seq = 0x0102) {
  const size_t size = 10 + body.size();
  Bytes m{uint8_t(version >> 8), uint8_t(version), uint8_t(size >> 8),   uint8_t(size),
          uint8_t(seq >> 8),     uint8_t(seq),     uint8_t(opcode >> 8), uint8_t(opcode),
          uint8_t(status >> 8),  uint8_t(status)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

inline const dgcp_header *hdr(const Bytes &m) {
  return reinterpret_cast<const dgcp_header *>(m.data());
}

// Big-endian 16-bit words.
inline Bytes be16(std::initializer_list<uint16_t> words) {
  Bytes out;
  for (uint16_t w : words) {
    out.push_back(uint8_t(w >> 8));
    out.push_back(uint8_t(w));
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline Bytes text(const char *s) {
  Bytes out;
  while (*s) {
    out.push_back(uint8_t(*s++));
  }
  out.push_back(0);
  return out;
}

inline Bytes written(const dgcp_packet &p) {
  return Bytes(p.message.bytes, p.message.bytes + dgcp_size(&p.message.header));
}

// The message with its size field set to n and its buffer cut to n bytes, so
// the sanitizers see any read past the claimed end.
inline Bytes truncated(const Bytes &full, size_t n) {
  Bytes m(full.begin(), full.begin() + n);
  m[2] = uint8_t(n >> 8);
  m[3] = uint8_t(n);
  return m;
}

// A message of a fixed size whose body is placed field by field at message
// offsets, for bodies whose layout is easier to read by position.
struct Layout {
  Bytes m;
  Layout(uint16_t version, uint16_t opcode, size_t size, uint16_t status = 1) {
    m = message(version, opcode, status, Bytes(size - 10, 0));
  }
  Layout &put(size_t at, const Bytes &b) {
    std::copy(b.begin(), b.end(), m.begin() + at);
    return *this;
  }
  Layout &w16(size_t at, std::initializer_list<uint16_t> words) { return put(at, be16(words)); }
  Layout &w32(size_t at, uint32_t v) {
    return put(at, Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
  Layout &str(size_t at, const char *s) { return put(at, text(s)); }
  const dgcp_header *h() const { return hdr(m); }
  const uint8_t *at(size_t offset) const { return m.data() + offset; }
};

// A 0x3200 page with one 2.80 bundle at 16: an AES67 transport (status
// 0xA5A5A5A5, flow status 7, interface bits 2), interfaces claimed (two
// addresses held, at 64 and 72), slots, and a chain of three channel maps
// from 84: channel 1 in slot 1, channel 4 in slot 2 (slot 3 named too), a
// count-0 map, then the end.
inline Layout rx_280_page(uint16_t flow_id = 2, uint16_t interfaces = 3, uint16_t slots = 2) {
  Layout l(0x2809, 0x3200, 112);
  l.put(11, {1})
      .w16(12, {16})
      .w16(16, {flow_id, 0x4000})
      .w32(20, 48000)
      .w16(26, {24})
      .w16(28, {interfaces})
      .w16(34, {64, 72, 64})
      .w16(44, {3, 80})
      .w32(48, 0xA5A5A5A5)
      .w16(52, {slots, 84})
      .put(61, {0x07})
      .w16(62, {0x0002})
      .put(64, {0, 2, 0x13, 0x88, 10, 0, 0, 1})
      .put(72, {0, 2, 0x13, 0x88, 10, 1, 0, 1})
      .put(80, {2, 0, 0, 0})
      .w16(84, {1, 4, 96})
      .put(90, {1, 0, 3, 2})
      .w16(96, {9, 0, 104});
  return l;
}

}  // namespace wire

#endif
