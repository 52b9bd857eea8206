// The builder's own big-endian message writer and the hostile patches.
#include "arcp_bodies.h"

#include <algorithm>

namespace arcp_bodies {

MessageWriter::MessageWriter(uint16_t version, uint16_t seq, uint16_t opcode, uint16_t status)
    : bytes_(10, 0) {
  u16(0, version);
  u16(4, seq);
  u16(6, opcode);
  u16(8, status);
}

// Writing past the end grows the buffer with zeros, so fields can be set in any order and gaps
// read as zero.
void MessageWriter::u8(size_t at, uint8_t v) {
  reserve_to(at + 1);
  bytes_[at] = v;
}

void MessageWriter::u16(size_t at, uint16_t v) {
  reserve_to(at + 2);
  bytes_[at] = uint8_t(v >> 8);
  bytes_[at + 1] = uint8_t(v);
}

void MessageWriter::u32(size_t at, uint32_t v) {
  u16(at, uint16_t(v >> 16));
  u16(at + 2, uint16_t(v));
}

void MessageWriter::reserve_to(size_t size) {
  if (bytes_.size() < size) {
    bytes_.resize(size, 0);
  }
}

// Rounds the end up to a multiple of align, which must not be 0, and adds n zeroed bytes there: 13
// bytes with align 4 give offset 16.
size_t MessageWriter::append(size_t n, size_t align) {
  const size_t at = (bytes_.size() + align - 1) / align * align;
  bytes_.resize(at + n, 0);
  return at;
}

size_t MessageWriter::text(const std::string &s) {
  // The extra byte stays zero and is the NUL that ends the text.
  const size_t at = append(s.size() + 1);
  std::copy(s.begin(), s.end(), bytes_.begin() + at);
  return at;
}

std::vector<size_t> MessageWriter::chain(const std::vector<Bytes> &segments, size_t align) {
  std::vector<size_t> lengths;  // in words
  for (const Bytes &s : segments) {
    // Two bytes for the segment's own header plus one to round up: 5 bytes of data make 4 words.
    lengths.push_back((s.size() + 2 + 1) / 2);
  }
  std::vector<size_t> at;
  size_t pos = append(0, align);
  for (size_t i = 0; i < segments.size(); i++) {
    // Words from this segment to the end of the chain, itself included, but 0 in the last one:
    // lengths 4, 3, 2 give 9, 5, 0.
    size_t rest = 0;
    if (i + 1 < segments.size()) {
      for (size_t j = i; j < segments.size(); j++) {
        rest += lengths[j];
      }
    }
    reserve_to(pos + lengths[i] * 2);
    bytes_[pos] = uint8_t(lengths[i]);
    bytes_[pos + 1] = uint8_t(rest);
    std::copy(segments[i].begin(), segments[i].end(), bytes_.begin() + pos + 2);
    at.push_back(pos);
    pos += lengths[i] * 2;
  }
  return at;
}

Bytes MessageWriter::finish() {
  // The size is known only now, so bytes 2 and 3 stay zero until this call.
  u16(2, uint16_t(bytes_.size()));
  return bytes_;
}

Bytes words(std::initializer_list<uint16_t> w) {
  Bytes out;
  for (uint16_t v : w) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

namespace hostile {

// A patch outside the message is ignored, so patching never changes its length.
void set_u8(Bytes &m, size_t at, uint8_t v) {
  if (at < m.size()) {
    m[at] = v;
  }
}

void set_u16(Bytes &m, size_t at, uint16_t v) {
  set_u8(m, at, uint8_t(v >> 8));
  set_u8(m, at + 1, uint8_t(v));
}

void offset_out_of_range(Bytes &m, size_t at) {
  // The message's own size is the first offset past its end, which read_text() refuses.
  set_u16(m, at, uint16_t(m.size()));
}

void offset_misaligned(Bytes &m, size_t at) {
  if (at + 1 < m.size()) {
    // Big-endian puts the low bit in the second byte: 0x0024 becomes 0x0025, while an odd offset
    // stays as it is.
    m[at + 1] |= 1;
  }
}

void segment_lengths(Bytes &m, size_t at, uint8_t own, uint8_t rest) {
  set_u8(m, at, own);
  set_u8(m, at + 1, rest);
}

Bytes truncated(const Bytes &m, size_t n) {
  Bytes out(m.begin(), m.begin() + std::min(n, m.size()));
  // The size field follows the cut, so read_request() gets past its size check and the body
  // readers meet the short message.
  set_u16(out, 2, uint16_t(out.size()));
  return out;
}

Bytes cut_keep_size(const Bytes &m, size_t n) {
  // The old size field stays, so a real cut fails the size check at once.
  return Bytes(m.begin(), m.begin() + std::min(n, m.size()));
}

}  // namespace hostile

}  // namespace arcp_bodies
