// DNS message codec of the multicast DNS engine. Names are kept in wire form
// (length-prefixed labels ending with a zero byte), uncompressed. Parsing is
// hardened along RFC 9267: compression pointers only point backwards and are
// bounded in number, labels are at most 63 and names at most 255 octets, and
// every count and length is checked against the packet; one malformed part
// rejects the whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace daved::mdns {

using WireName = std::string;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
inline constexpr size_t kMaxNameOctets = 255;
inline constexpr size_t kMaxLabelOctets = 63;

struct Question {
  WireName name;
  uint16_t type = 0;
  uint16_t klass = 0;
  bool unicast_response = false;
};

enum class Section { answer, authority, additional };

struct Record {
  WireName name;
  uint16_t type = 0;
  uint16_t klass = 0;
  bool cache_flush = false;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;  // names inside decompressed
  Section section = Section::answer;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> records;

  bool is_response() const { return (flags & 0x8000) != 0; }
  unsigned opcode() const { return (flags >> 11) & 0xF; }
  unsigned rcode() const { return flags & 0xF; }
};

bool parse_message(const uint8_t *data, size_t len, Message &out);

// Writes messages with name compression; refuses (returns false) what would
// not fit in the size limit, leaving the message as it was.
class MessageWriter {
 public:
  explicit MessageWriter(size_t limit, uint16_t flags = 0);
  bool add_question(const WireName &name, uint16_t type, uint16_t klass);
  bool add_answer(const WireName &name, uint16_t type, uint16_t klass, uint32_t ttl,
                  const std::vector<uint8_t> &rdata);
  size_t question_count() const { return qd_; }
  size_t answer_count() const { return an_; }
  const std::vector<uint8_t> &bytes() const { return buf_; }

 private:
  void write_name(const WireName &name);
  void put16(uint16_t v);
  void put32(uint32_t v);
  void patch_counts();
  // Forgets the compression targets written after the first count.
  void forget_written(size_t count);

  size_t limit_;
  std::vector<uint8_t> buf_;
  // Compression targets: lower-cased name suffixes and their offsets, found
  // by hash so a message of many names costs no search per label; the order
  // they were written in, so a refused record's targets can be taken back.
  std::unordered_map<WireName, uint16_t> written_;
  std::vector<WireName> written_order_;
  size_t qd_ = 0;
  size_t an_ = 0;
};

// Lower-cased copy for comparisons (DNS names compare ASCII case-insensitively).
WireName lower(const WireName &name);
bool names_equal(const WireName &a, const WireName &b);

// Presentation text ("a\.b.c.local.", RFC 6763 escapes) to wire form; false
// on bad escapes or length.
bool name_from_text(std::string_view text, WireName &out);
// Wire form to presentation text with escapes and a trailing dot.
std::string name_to_text(const WireName &name);
// One label's text, escaped as in a full name.
std::string escape_label(std::string_view label);
// Splits a wire name into its labels (raw bytes).
std::vector<std::string> labels_of(const WireName &name);
WireName name_from_labels(const std::vector<std::string> &labels);

}  // namespace daved::mdns
