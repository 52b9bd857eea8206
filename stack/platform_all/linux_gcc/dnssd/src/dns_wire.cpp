/*
 * Turns multicast DNS packets into Message structs and builds outgoing packets, with helpers to
 * compare, split and print names. Parsing is one forward walk: parse_message moves a single offset
 * through header, questions and records, and read_name and read_rdata return uncompressed names,
 * so results hold no reference into the packet. MessageWriter goes the other way, appending
 * entries to one buffer and remembering where each name suffix was written so that later names can
 * point to it. An entry that is refused has its bytes and its suffixes rolled back together.
 */
#include "dns_wire.h"

#include <algorithm>

namespace daved::mdns {

namespace {

// Enough for any legitimate name (at most 127 labels) and small enough to
// bound the work a hostile packet can cause.
constexpr int kMaxPointerJumps = 127;

// Network byte order, high byte first. No bounds check here: callers make sure that the bytes
// exist.
uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const uint8_t *p) {
  // Widened before the shift, since a byte promotes to int and a set top bit shifted by 24 would
  // land in the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// On success pos stands just after the name as stored at its original place, not where the
// pointers led. On failure pos and out may be partly changed, so the caller has to give up on the
// message.
bool read_name(const uint8_t *pkt, size_t len, size_t &pos, WireName &out) {
  out.clear();
  size_t p = pos;
  size_t segment_start = pos;  // pointers must lead strictly before this
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (p >= len) {
      return false;
    }
    const uint8_t c = pkt[p];
    if ((c & 0xC0) == 0xC0) {
      if (p + 1 >= len) {
        return false;
      }
      // The low 14 bits are an offset from the packet's start: C0 0C leads to byte 12. Each target
      // must lie before the segment being read, so targets strictly decrease and a loop is
      // impossible.
      const size_t target = (static_cast<size_t>(c & 0x3F) << 8) | pkt[p + 1];
      if (target >= segment_start || ++jumps > kMaxPointerJumps) {
        return false;
      }
      // Only the first pointer sets pos, because a pointer ends the name in the record, and what
      // follows it begins two bytes on.
      if (!jumped) {
        pos = p + 2;
        jumped = true;
      }
      segment_start = target;
      p = target;
      continue;
    }
    if (c & 0xC0) {
      return false;  // 0x40 and 0x80 label types are not in use
    }
    if (c == 0) {
      out.push_back('\0');
      if (out.size() > kMaxNameOctets) {
        return false;
      }
      if (!jumped) {
        pos = p + 1;
      }
      return true;
    }
    // The last + 1 keeps room for the closing zero byte, so a name that has no space left to end
    // is refused here.
    if (p + 1 + c > len || out.size() + 1 + c + 1 > kMaxNameOctets) {
      return false;
    }
    out.append(reinterpret_cast<const char *>(pkt + p), 1 + c);
    p += 1 + c;
  }
}

// Copies record data, expanding the names of the types that carry them, so a
// record's data does not depend on the packet it came in.
bool read_rdata(const uint8_t *pkt, size_t start, size_t rdlen, uint16_t type, std::vector<uint8_t> &out) {
  // The caller has already checked that start + rdlen lies within the packet.
  const size_t end = start + rdlen;
  out.clear();
  size_t fixed = 0;
  switch (type) {
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      fixed = 0;
      break;
    case kTypeMX:
      fixed = 2;
      break;
    case kTypeSRV:
      fixed = 6;
      break;
    default:
      out.assign(pkt + start, pkt + end);
      return true;
  }
  // The fixed fields come before the name, and even the root name takes one byte: an SRV record
  // needs at least 7.
  if (rdlen < fixed + 1) {
    return false;
  }
  out.assign(pkt + start, pkt + start + fixed);
  size_t pos = start + fixed;
  WireName name;
  // The name may point anywhere before it but its own bytes end in the data.
  if (!read_name(pkt, end, pos, name) || pos != end) {
    return false;
  }
  out.insert(out.end(), name.begin(), name.end());
  return true;
}

}  // namespace

bool parse_message(const uint8_t *data, size_t len, Message &out) {
  out = Message{};
  if (data == nullptr || len < 12) {
    return false;
  }
  out.id = get16(data);
  out.flags = get16(data + 2);
  const size_t qd = get16(data + 4);
  const size_t counts[3] = {get16(data + 6), get16(data + 8), get16(data + 10)};
  // Every question needs at least 5 bytes and every record 11: counts the
  // packet cannot hold are refused before anything is reserved.
  if (qd * 5 + (counts[0] + counts[1] + counts[2]) * 11 > len - 12) {
    return false;
  }
  size_t pos = 12;
  out.questions.reserve(qd);
  for (size_t i = 0; i < qd; ++i) {
    Question q;
    if (!read_name(data, len, pos, q.name) || pos + 4 > len) {
      return false;
    }
    q.type = get16(data + pos);
    const uint16_t klass = get16(data + pos + 2);
    // The class field's top bit is a flag, not part of the class: 0x8001 gives class 1 with the
    // flag set. In records the same bit means cache flush.
    q.unicast_response = (klass & 0x8000) != 0;
    q.klass = klass & 0x7FFF;
    pos += 4;
    out.questions.push_back(std::move(q));
  }
  out.records.reserve(counts[0] + counts[1] + counts[2]);
  const Section sections[3] = {Section::answer, Section::authority, Section::additional};
  for (int s = 0; s < 3; ++s) {
    for (size_t i = 0; i < counts[s]; ++i) {
      Record r;
      r.section = sections[s];
      if (!read_name(data, len, pos, r.name) || pos + 10 > len) {
        return false;
      }
      r.type = get16(data + pos);
      const uint16_t klass = get16(data + pos + 2);
      r.cache_flush = (klass & 0x8000) != 0;
      r.klass = klass & 0x7FFF;
      r.ttl = get32(data + pos + 4);
      const size_t rdlen = get16(data + pos + 8);
      pos += 10;
      // The length is tested by subtraction, which cannot wrap since pos is at most len here, and
      // before read_rdata, which relies on it.
      if (rdlen > len - pos || !read_rdata(data, pos, rdlen, r.type, r.rdata)) {
        return false;
      }
      pos += rdlen;
      out.records.push_back(std::move(r));
    }
  }
  return true;
}

// The 12 header bytes start as zero and only the flags are filled in, so the message id stays 0.
// The limit counts the header too.
MessageWriter::MessageWriter(size_t limit, uint16_t flags) : limit_(limit) {
  buf_.assign(12, 0);
  buf_[2] = static_cast<uint8_t>(flags >> 8);
  buf_[3] = static_cast<uint8_t>(flags);
}

void MessageWriter::put16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void MessageWriter::put32(uint32_t v) {
  put16(static_cast<uint16_t>(v >> 16));
  put16(static_cast<uint16_t>(v));
}

// Looks for the longest known suffix first, dropping one label at a time. With "a.local." written
// at offset 12, "b.local." becomes the label b and the pointer 0xC00E, since "local." starts at
// 14. Lookup ignores case, but labels are written in the caller's spelling.
void MessageWriter::write_name(const WireName &name) {
  const WireName low = lower(name);
  size_t p = 0;
  while (p < low.size() && low[p] != '\0') {
    WireName suffix = low.substr(p);
    if (const auto it = written_.find(suffix); it != written_.end()) {
      // A pointer ends the name, so no zero byte follows.
      put16(static_cast<uint16_t>(0xC000 | it->second));
      return;
    }
    // A pointer holds only 14 bits of offset. Suffixes beyond that reach are still written, just
    // not remembered.
    if (buf_.size() < 0x3FFF) {
      written_.emplace(suffix, static_cast<uint16_t>(buf_.size()));
      written_order_.push_back(std::move(suffix));
    }
    const size_t n = static_cast<uint8_t>(name[p]);
    buf_.insert(buf_.end(), name.begin() + static_cast<long>(p), name.begin() + static_cast<long>(p + 1 + n));
    p += 1 + n;
  }
  buf_.push_back(0);
}

// The map and the order list shrink together. A suffix left behind after its bytes were cut off
// would make later names point at unrelated data.
void MessageWriter::forget_written(size_t count) {
  while (written_order_.size() > count) {
    written_.erase(written_order_.back());
    written_order_.pop_back();
  }
}

// Called after each accepted entry, so bytes() always has a header that matches its content. The
// authority and additional counts stay 0.
void MessageWriter::patch_counts() {
  buf_[4] = static_cast<uint8_t>(qd_ >> 8);
  buf_[5] = static_cast<uint8_t>(qd_);
  buf_[6] = static_cast<uint8_t>(an_ >> 8);
  buf_[7] = static_cast<uint8_t>(an_);
}

// The entry is written first and measured afterwards, since compression decides its size.
// Questions precede answers in a message, so one is refused once an answer is in.
bool MessageWriter::add_question(const WireName &name, uint16_t type, uint16_t klass) {
  const size_t saved_size = buf_.size();
  const size_t saved_written = written_order_.size();
  write_name(name);
  put16(type);
  put16(klass);
  if (buf_.size() > limit_ || an_ != 0) {
    buf_.resize(saved_size);
    forget_written(saved_written);
    return false;
  }
  ++qd_;
  patch_counts();
  return true;
}

bool MessageWriter::add_answer(const WireName &name, uint16_t type, uint16_t klass, uint32_t ttl,
                               const std::vector<uint8_t> &rdata) {
  // The length field has 16 bits; larger data would be cut short in it.
  if (rdata.size() > 0xFFFF) {
    return false;
  }
  const size_t saved_size = buf_.size();
  const size_t saved_written = written_order_.size();
  write_name(name);
  put16(type);
  put16(klass);
  put32(ttl);
  put16(static_cast<uint16_t>(rdata.size()));
  // Data is copied as given: names inside it are neither compressed nor remembered as targets.
  buf_.insert(buf_.end(), rdata.begin(), rdata.end());
  if (buf_.size() > limit_) {
    buf_.resize(saved_size);
    forget_written(saved_written);
    return false;
  }
  ++an_;
  patch_counts();
  return true;
}

// Steps label by label so that length bytes are never taken for letters. Bytes outside A to Z,
// such as UTF-8, stay as they are.
WireName lower(const WireName &name) {
  WireName out = name;
  size_t p = 0;
  while (p < out.size() && out[p] != '\0') {
    const size_t n = static_cast<uint8_t>(out[p]);
    for (size_t i = p + 1; i <= p + n && i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') {
        out[i] = static_cast<char>(out[i] - 'A' + 'a');
      }
    }
    p += 1 + n;
  }
  return out;
}

bool names_equal(const WireName &a, const WireName &b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// Collects a label until an unescaped dot, then writes its length and bytes: "a\.b.c" gives 3
// "a.b" 1 "c" 0. The final dot is optional, and empty text gives the root name. After a failure
// out may hold part of the name.
bool name_from_text(std::string_view text, WireName &out) {
  out.clear();
  std::string label;
  bool any = false;
  auto flush = [&]() {
    // An empty label, as in "a..b", is refused: its zero length would read as the end of the name.
    if (label.empty() || label.size() > kMaxLabelOctets) {
      return false;
    }
    out.push_back(static_cast<char>(label.size()));
    out += label;
    label.clear();
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        return false;
      }
      const char n = text[i + 1];
      // A digit starts a three-digit decimal byte value, so "\032" is a space and "\256" fails.
      // Other escaped characters stand for themselves.
      if (n >= '0' && n <= '9') {
        if (i + 3 >= text.size()) {
          return false;
        }
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          const char d = text[i + k];
          if (d < '0' || d > '9') {
            return false;
          }
          v = v * 10 + (d - '0');
        }
        if (v > 255) {
          return false;
        }
        label.push_back(static_cast<char>(v));
        // The loop's own increment skips the backslash, and this skips the digits.
        i += 3;
      } else {
        label.push_back(n);
        i += 1;
      }
      any = true;
    } else if (c == '.') {
      if (!flush()) {
        return false;
      }
      any = false;
    } else {
      label.push_back(c);
      any = true;
    }
  }
  // Writes a last label that had no dot after it.
  if (any && !flush()) {
    return false;
  }
  out.push_back('\0');
  return out.size() <= kMaxNameOctets;
}

std::string escape_label(std::string_view label) {
  std::string out;
  for (const char ch : label) {
    // Unsigned, because with a signed char bytes from 0x80 up would be negative and be escaped as
    // control characters; this way UTF-8 passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c <= ' ' || c == 0x7F) {
      // Three digits with leading zeros, as name_from_text expects: a tab (9) becomes "\009".
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + (c / 10) % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::vector<std::string> labels_of(const WireName &name) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < name.size() && name[p] != '\0') {
    const size_t n = static_cast<uint8_t>(name[p]);
    // A label running past the end stops the walk; the labels before it are still returned.
    if (p + 1 + n > name.size()) {
      break;
    }
    out.emplace_back(name.substr(p + 1, n));
    p += 1 + n;
  }
  return out;
}

// Nothing is checked here: each label must have 1 to 63 octets and the whole name must fit in 255.
WireName name_from_labels(const std::vector<std::string> &labels) {
  WireName out;
  for (const auto &l : labels) {
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back('\0');
  return out;
}

std::string name_to_text(const WireName &name) {
  const auto labels = labels_of(name);
  // The root name has no labels, and the loop below would turn it into empty text.
  if (labels.empty()) {
    return std::string(1, '.');
  }
  std::string out;
  for (const auto &l : labels) {
    out += escape_label(l);
    out.push_back('.');
  }
  return out;
}

}  // namespace daved::mdns
