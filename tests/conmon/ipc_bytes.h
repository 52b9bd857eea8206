// A small writer of IPC datagrams for the tests, independent of the codec:
// host-order words, big-endian head fields, names at fixed offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace conmon_test {

class IpcBytes {
 public:
  // A header of `size` bytes whose length word says `size`.
  IpcBytes(uint16_t version, uint16_t opcode, uint16_t status, size_t size) : bytes_(size, 0) {
    h16(0, version).h16(2, static_cast<uint16_t>(size)).h16(4, 1).h16(6, opcode).h16(8, status);
  }
  IpcBytes &h16(size_t at, uint16_t v) {
    if (at + 2 <= bytes_.size())
      std::memcpy(&bytes_[at], &v, 2);
    return *this;
  }
  IpcBytes &h32(size_t at, uint32_t v) {
    if (at + 4 <= bytes_.size())
      std::memcpy(&bytes_[at], &v, 4);
    return *this;
  }
  IpcBytes &be16(size_t at, uint16_t v) {
    bytes_.at(at) = static_cast<uint8_t>(v >> 8);
    bytes_.at(at + 1) = static_cast<uint8_t>(v);
    return *this;
  }
  IpcBytes &text(size_t at, const std::string &s) {
    for (size_t i = 0; i < s.size(); ++i)
      bytes_.at(at + i) = static_cast<uint8_t>(s[i]);
    return *this;
  }
  IpcBytes &fill(size_t at, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i)
      bytes_.at(at + i) = v;
    return *this;
  }
  IpcBytes &length(uint16_t v) { return h16(2, v); }
  const uint8_t *data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace conmon_test
