// The fake Domain Manager's own DDP codec, shared by its DDP handlers (device
// lookups, the ConMon side): big-endian fields, one message with its heap,
// packets addressed to a client's component, and the checked reading of a
// client's packet. Written from the byte layouts, independently of the
// client's codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace daved_hostsim::ddm_ddp {

using Bytes = std::vector<uint8_t>;

// Opcodes and directions.
constexpr uint16_t kOpConmonControl = 0x2002;
constexpr uint16_t kOpConmonMonitoring = 0x2003;
constexpr uint16_t kOpArcp = 0x2004;
constexpr uint16_t kOpConmonMessage = 0x2007;
constexpr uint16_t kOpLookupRegister = 0x2009;
constexpr uint16_t kOpLookupDeregister = 0x200A;
constexpr uint16_t kOpLookupUpdate = 0x200B;
constexpr uint16_t kOpConmonRegister = 0x2010;
constexpr uint16_t kOpConmonSubscribe = 0x2011;
constexpr uint16_t kOpConmonSetDomain = 0x2012;
constexpr uint16_t kOpConmonSubscriptionStatus = 0x2013;
constexpr uint8_t kDirectionRequest = 0x02;
constexpr uint8_t kDirectionResponse = 0x03;

inline uint16_t get16(const Bytes &b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t get32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}
inline void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
inline void set16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// One message: head, payload, then heap pieces at references handed out as they are added.
struct Message {
  uint16_t opcode = 0, request_id = 0, status = 0;
  Bytes payload, heap;

  uint16_t add(const Bytes &piece) {
    const uint16_t ref = static_cast<uint16_t>(12 + payload.size() + heap.size());
    heap.insert(heap.end(), piece.begin(), piece.end());
    heap.resize((heap.size() + 3) & ~size_t{3}, 0);
    return ref;
  }
  uint16_t add_text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return add(b);
  }
  Bytes bytes() const {
    Bytes out;
    put16(out, static_cast<uint16_t>(12 + payload.size() + heap.size()));
    put16(out, opcode);
    put16(out, 4);
    put16(out, static_cast<uint16_t>(payload.size()));
    put16(out, request_id);
    put16(out, status);
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), heap.begin(), heap.end());
    return out;
  }
};

// A packet from the Domain Manager (source device 0xFFFFFFFF, component 0) to a client's component:
// direction 2 request, 3 response.
inline Bytes packet_to(uint8_t direction, const uint8_t device[4], uint16_t component, const Message &m,
                       uint16_t version = 1) {
  Bytes p = {0x00, 0x18};
  put16(p, version);
  const Bytes rest = {0x10, 0x00, direction, 0x08, 0x08, 0x40, device[0], device[1], device[2], device[3]};
  p.insert(p.end(), rest.begin(), rest.end());
  put16(p, component);
  const Bytes source = {0x08, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  p.insert(p.end(), source.begin(), source.end());
  const Bytes body = m.bytes();
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The first message of a client's packet and its routing, every offset checked against the packet.
struct Received {
  uint16_t version = 0;
  uint8_t direction = 0;   // header byte 6 as sent
  uint8_t source[4] = {};  // the client's device; 0 as it sends it
  uint16_t component = 0;  // the client's component
  Bytes destination;       // 6 bytes: device id, component id (empty without a destination)
  size_t message_at = 0;   // offset of the first message
  size_t message_end = 0;  // its end, as its length gives it
  uint16_t opcode = 0, request_id = 0, status = 0;
  size_t payload_at = 0;
};

inline bool read_packet(const Bytes &p, Received *out) {
  if (p.size() < 8) {
    return false;
  }
  Received r;
  r.version = get16(p, 2);
  r.direction = p[6];
  r.message_at = (get16(p, 0) + 3u) & ~size_t{3};
  if (get16(p, 0) < 8 || r.message_at + 12 > p.size()) {
    return false;
  }
  for (size_t at = 8; at + 2 <= get16(p, 0);) {
    const size_t len = p[at] & ~size_t{3};
    if (len == 0) {
      break;  // free space ends the list
    }
    if (at + len > get16(p, 0)) {
      return false;
    }
    if (p[at + 1] == 0x41 && len >= 8) {
      std::copy(p.begin() + static_cast<long>(at + 2), p.begin() + static_cast<long>(at + 6), r.source);
      r.component = get16(p, at + 6);
    }
    if (p[at + 1] == 0x40 && len >= 8) {
      r.destination.assign(p.begin() + static_cast<long>(at + 2), p.begin() + static_cast<long>(at + 8));
    }
    at += len;
  }
  r.opcode = get16(p, r.message_at + 2);
  r.request_id = get16(p, r.message_at + 8);
  r.status = get16(p, r.message_at + 10);
  r.payload_at = r.message_at + 12;
  r.message_end = r.message_at + get16(p, r.message_at);
  if (r.message_end > p.size() || r.message_end < r.payload_at) {
    return false;
  }
  *out = r;
  return true;
}

// The NUL-terminated text at a message reference, within the message; empty when it is not there.
inline std::string text_at(const Bytes &p, size_t message_at, size_t message_end, uint16_t ref) {
  if (ref < 12) {
    return {};
  }
  for (size_t at = message_at + ref; at < message_end; ++at) {
    if (p[at] == 0) {
      return std::string(p.begin() + static_cast<long>(message_at + ref), p.begin() + static_cast<long>(at));
    }
  }
  return {};
}

}  // namespace daved_hostsim::ddm_ddp
