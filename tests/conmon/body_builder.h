// The tests' own writer of DGCP version 2 bodies (independent of the
// stack's heap writers), for messages that the stack's writers would never
// produce: long lists, odd offsets, missing pieces.
#pragma once

#include "dgcp2_message.h"

#include <cstring>
#include <string>
#include <vector>

namespace conmon_test {

struct BodyBuilder {
  std::vector<uint8_t> b;

  void put16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  void put32(uint32_t v) {
    put16(static_cast<uint16_t>(v >> 16));
    put16(static_cast<uint16_t>(v));
  }
  void align4() {
    while (b.size() % 4 != 0) {
      b.push_back(0);
    }
  }
  uint16_t array(size_t n) {
    const auto at = static_cast<uint16_t>(b.size());
    put16(static_cast<uint16_t>(n));
    b.resize(b.size() + 2 * n, 0);
    return at;
  }
  void set(uint16_t array_at, size_t i, uint16_t v) {
    b[array_at + 2 + 2 * i] = static_cast<uint8_t>(v >> 8);
    b[array_at + 3 + 2 * i] = static_cast<uint8_t>(v);
  }
  uint16_t str(const std::string &s) {
    const auto at = static_cast<uint16_t>(b.size());
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    if (b.size() % 2 != 0) {
      b.push_back(0);
    }
    return at;
  }
  uint16_t wcs(const std::u32string &s) {
    align4();
    const auto at = static_cast<uint16_t>(b.size());
    for (char32_t c : s) {
      put32(static_cast<uint32_t>(c));
    }
    put32(0);
    return at;
  }
  uint16_t u32(uint32_t v) {
    align4();
    const auto at = static_cast<uint16_t>(b.size());
    put32(v);
    return at;
  }
  uint16_t raw(const std::vector<uint8_t> &bytes) {
    const auto at = static_cast<uint16_t>(b.size());
    b.insert(b.end(), bytes.begin(), bytes.end());
    if (b.size() % 2 != 0) {
      b.push_back(0);
    }
    return at;
  }
  // An interface record: [name, MAC].
  uint16_t interface(const std::u32string &name, const std::vector<uint8_t> &mac) {
    const uint16_t rec = array(2);
    set(rec, 0, wcs(name));
    set(rec, 1, raw(mac));
    return rec;
  }
  // A list of n interfaces "if<i>" with MACs 02:00:00:00:00:<i>.
  uint16_t interface_list(size_t n) {
    const uint16_t list = array(n);
    for (size_t i = 0; i < n; ++i) {
      std::u32string name = U"if";
      name.push_back(static_cast<char32_t>(U'0' + i % 10));
      set(list, i, interface(name, {2, 0, 0, 0, 0, static_cast<uint8_t>(i)}));
    }
    return list;
  }
  // A config record: [list].
  uint16_t config(size_t n) {
    const uint16_t cfg = array(1);
    set(cfg, 0, interface_list(n));
    return cfg;
  }

  // A format-2 message (opcode given) whose body is b.
  dgcp2_message message(uint16_t opcode = 0x0101, uint16_t status = 2) const {
    dgcp2_message m;
    dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
    dgcp2_message_init_request(&m, 0x1001, opcode);
    std::memcpy(m.body, b.data(), b.size());
    dgcp2_head_inc_size(dgcp2_message_get_head(&m), static_cast<uint16_t>(b.size()));
    dgcp2_message_get_head(&m)->status = static_cast<uint16_t>((status >> 8) | (status << 8));
    return m;
  }
  // The whole packet of message().
  std::vector<uint8_t> packet(uint16_t seq, uint16_t opcode, uint16_t status) const {
    dgcp2_message m = message(opcode, status);
    dgcp2_head_set_seqnum(dgcp2_message_get_head(&m), seq);
    const uint8_t *p = dgcp2_message_get_const_packet(&m);
    return std::vector<uint8_t>(p, p + 20 + b.size());
  }
};

}  // namespace conmon_test
