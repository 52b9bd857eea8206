// DNS message codec: queries against hand-written bytes, replies decoded
// from hand-written bytes, and the malformed names a reply may carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dt_dns_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Splits the name at its dots and writes a length byte before each label, then the zero byte that
// ends a name: "x.example" becomes 1 'x' 7 "example" 0, 11 bytes. A trailing dot adds no label.
// Lengths and characters are not checked, and a NUL in the string is copied like any other byte,
// which the malformed-name tests rely on.
void put_name(Bytes &b, const std::string &name) {
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('.', i);
    if (j == std::string::npos) {
      j = name.size();
    }
    b.push_back(static_cast<uint8_t>(j - i));
    b.insert(b.end(), name.begin() + static_cast<long>(i), name.begin() + static_cast<long>(j));
    i = j + 1;
  }
  b.push_back(0);
}

// Builds the 12-byte header of a successful reply (flags 0x8180). The question count is fixed at
// 1, so the caller must append exactly one question, then as many records as an and ar announce.
Bytes reply_header(uint16_t id, uint16_t an, uint16_t ar = 0) {
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          0x81,
          0x80,
          0,
          1,
          static_cast<uint8_t>(an >> 8),
          static_cast<uint8_t>(an),
          0,
          0,
          static_cast<uint8_t>(ar >> 8),
          static_cast<uint8_t>(ar)};
}

// Writes the name uncompressed. After a bare header it therefore starts at offset 12, which is why
// the records below can name it with the pointer C0 0C.
void put_question(Bytes &b, const std::string &name, uint8_t type = DT_DNS_RR_SRV) {
  put_name(b, name);
  b.insert(b.end(), {0x00, type, 0x00, 0x01});
}

// Owner given as raw bytes; type SRV, class IN, TTL 120.
void put_srv(Bytes &b, const Bytes &owner, uint16_t port, const std::string &target) {
  b.insert(b.end(), owner.begin(), owner.end());
  b.insert(b.end(), {0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78});
  // Collected apart from b because the length has to precede the data. Priority 1, weight 2, the
  // port and the target "t" (three bytes on the wire) make a length of 9.
  Bytes data = {0, 1, 0, 2, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  put_name(data, target);
  b.push_back(static_cast<uint8_t>(data.size() >> 8));
  b.push_back(static_cast<uint8_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

class DnsMessage : public ::testing::Test {
 protected:
  DnsMessage() {
    dt_nssupport_set_scratch(&m_, scratch_, sizeof scratch_);
    dt_nssupport_init_message(&m_);
  }
  // Every item of a reply in order; stops at the end or at malformed data.
  int parse_all(const Bytes &b, int answers_only = 0) {
    // A rejected header gives a null position and a count of 0. The question counts as an item
    // too, so a sound reply with one answer gives 2, and 1 means that reading stopped at the
    // answer.
    const uint8_t *pos = message_parse_head(&m_, b.data(), b.size());
    int items = 0;
    while (pos != nullptr && (pos = message_parse_next(&m_, pos, answers_only)) != nullptr) {
      ++items;
      if (m_.resource != nullptr && m_.resource->type == DT_DNS_RR_SRV) {
        // Copied into strings, so the values outlast the reading. They are not reset between
        // calls: after several parses they still describe the last SRV record that was decoded.
        last_target_ = m_.resource->rr.srv.target;
        last_port_ = m_.resource->rr.srv.port;
        last_owner_ = m_.resource->name;
      }
    }
    return items;
  }

  dt_dns_message m_;
  alignas(8) uint8_t scratch_[2048];
  std::string last_target_, last_owner_;
  uint16_t last_port_ = 0;
};

TEST_F(DnsMessage, QueryMatchesHandWrittenBytes) {
  m_.id = 0x1234;
  m_.flags = DT_DNS_FLAG_RD;
  // The name is passed with a trailing dot, while the expected bytes are built without one; both
  // must give the same wire form.
  ASSERT_EQ(message_qd(&m_, "default._daved-ddm-c._tcp.example.com.", DT_DNS_RR_SRV, DT_DNS_CLASS_IN),
            AUD_SUCCESS);
  Bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  put_question(expected, "default._daved-ddm-c._tcp.example.com");
  const uint8_t *p = message_packet(&m_);
  // Must be an assertion: the next line reads expected.size() bytes from p, so a shorter packet
  // has to end the test first.
  ASSERT_EQ(message_packet_len(&m_), expected.size());
  EXPECT_EQ(Bytes(p, p + expected.size()), expected);
}

TEST_F(DnsMessage, EmptyMessageIsTheHeaderAlone) {
  message_packet(&m_);
  EXPECT_EQ(message_packet_len(&m_), 12u);
}

TEST_F(DnsMessage, RepeatedNamesAreCompressed) {
  ASSERT_EQ(message_qd(&m_, "a.example.com", DT_DNS_RR_A, 1), AUD_SUCCESS);
  // The capital E shows that a suffix is matched without regard to case. The name shrinks to 4
  // bytes, and the three questions end at offsets 31, 39 and 45.
  ASSERT_EQ(message_qd(&m_, "b.Example.com", DT_DNS_RR_A, 1), AUD_SUCCESS);
  ASSERT_EQ(message_qd(&m_, "a.example.com", DT_DNS_RR_A, 1), AUD_SUCCESS);
  const uint8_t *p = message_packet(&m_);
  Bytes expected = {0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0};
  put_question(expected, "a.example.com", DT_DNS_RR_A);
  // "b" then a pointer to "example.com" at offset 14; the third a pointer to offset 12.
  expected.insert(expected.end(), {0x01, 'b', 0xC0, 0x0E, 0x00, 0x01, 0x00, 0x01});
  expected.insert(expected.end(), {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01});
  ASSERT_EQ(message_packet_len(&m_), expected.size());
  EXPECT_EQ(Bytes(p, p + expected.size()), expected);
}

TEST_F(DnsMessage, InvalidNamesAreRefused) {
  // One character over the 63 that a label may hold.
  EXPECT_EQ(message_qd(&m_, std::string(64, 'a').c_str(), DT_DNS_RR_A, 1), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(message_qd(&m_, "a..b", DT_DNS_RR_A, 1), AUD_ERR_INVALIDPARAMETER);
  std::string long_name;
  for (int i = 0; i < 5; ++i) {
    // Each label of 60 is legal by itself; the total of 5 * 61 = 305 characters is what must be
    // refused.
    long_name += std::string(60, 'x') + ".";
  }
  EXPECT_EQ(message_qd(&m_, long_name.c_str(), DT_DNS_RR_A, 1), AUD_ERR_INVALIDPARAMETER);
  // A refused question must leave the count untouched, or the header would announce questions that
  // are not there.
  EXPECT_EQ(m_.qdcount, 0);
}

TEST_F(DnsMessage, SrvAnswerIsDecoded) {
  // Both bytes of the id have their top bit set, so a swap of bytes or a sign extension would
  // show.
  Bytes b = reply_header(0xAB80, 1);
  put_question(b, "default._daved-ddm-c._tcp.example.com");
  put_srv(b, {0xC0, 0x0C}, 8000, "ddm.example.com");
  EXPECT_EQ(parse_all(b), 2);
  EXPECT_EQ(m_.id, 0xAB80);
  EXPECT_EQ(DT_DNS_FLAGS_RCODE(m_.flags), 0u);
  EXPECT_TRUE(m_.flags & DT_DNS_FLAG_QR);
  EXPECT_EQ(last_owner_, "default._daved-ddm-c._tcp.example.com");
  EXPECT_EQ(last_target_, "ddm.example.com");
  EXPECT_EQ(last_port_, 8000);
}

TEST_F(DnsMessage, RcodeIsDecoded) {
  Bytes b = reply_header(1, 0);
  // Overwrites the low flags byte: the last four bits become 3, the code for a name that does not
  // exist. Reading the header is enough to fill m_.flags.
  b[3] = 0x83;
  put_question(b, "x.example");
  message_parse_head(&m_, b.data(), b.size());
  EXPECT_EQ(DT_DNS_FLAGS_RCODE(m_.flags), 3u);
}

TEST_F(DnsMessage, MalformedNamesEndTheReading) {
  struct Case {
    const char *what;
    Bytes owner;
  };
  // The answer's owner starts at offset 12 + 43 = 55 (after the question).
  const Case cases[] = {
      {"pointer to itself", {0xC0, 55}},
      {"pointer forward", {0xC0, 0x70}},
      {"pointer into its own label run", {0x01, 'a', 0xC0, 55}},
      {"label type 0x40", {0x41, 'a', 0x00}},
      {"label past the end", {0x3F, 'a'}},
      {"pointer cut short", {0xC0}},
  };
  // The third owner, if followed, would read "a", jump back to 55 and read "a" again without end.
  // The forward pointer aims at 112, beyond the message. In every case the question must still be
  // delivered before reading stops.
  for (const Case &c : cases) {
    Bytes b = reply_header(1, 1);
    put_question(b, "default._daved-ddm-c._tcp.example.com");
    // Guards the offsets written into the cases: if the question changed its length, 55 would no
    // longer be where the owner starts.
    ASSERT_EQ(b.size(), 55u);
    b.insert(b.end(), c.owner.begin(), c.owner.end());
    // The two cut-off owners must stay the last bytes of the message. With more bytes behind it,
    // the lone 0xC0 would turn into a complete pointer.
    if (c.owner.size() > 1 && c.owner[0] != 0x3F) {
      b.insert(b.end(), {0x00, 0x21, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    }
    EXPECT_EQ(parse_all(b), 1) << c.what;  // the question only
  }
}

TEST_F(DnsMessage, PointerChainsMustRunBackwards) {
  Bytes b = reply_header(1, 2);
  put_question(b, "x.example");
  // First answer: owner "a" + pointer to the question (fine).
  size_t first = b.size();
  put_srv(b, {0x01, 'a', 0xC0, 0x0C}, 1, "t");
  // Second answer: a pointer back to the first owner, which points further back.
  put_srv(b, {0xC0, static_cast<uint8_t>(first)}, 2, "t");
  EXPECT_EQ(parse_all(b), 3);
  EXPECT_EQ(last_owner_, "a.x.example");
  // A pointer to a later position is refused even when it would resolve.
  Bytes c = reply_header(1, 1);
  put_question(c, "x.example");
  size_t here = c.size();
  // The pointer at 27 aims at 29, where a well-formed name "z" stands; its direction is the reason
  // for refusal.
  c.insert(c.end(), {0xC0, static_cast<uint8_t>(here + 2), 0x01, 'z', 0x00});
  c.insert(c.end(), {0x00, 0x21, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(parse_all(c), 1);
}

TEST_F(DnsMessage, NulInsideALabelIsMalformed) {
  // As text, "x.example\0evil" would read as the queried name itself.
  Bytes owner = {1, 'x', 12, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 'e', 'v', 'i', 'l', 0};
  Bytes b = reply_header(1, 1);
  put_question(b, "x.example");
  put_srv(b, owner, 9, "t");
  EXPECT_EQ(parse_all(b), 1);
  // The same in the target of an SRV record.
  Bytes c = reply_header(1, 1);
  put_question(c, "x.example");
  // The explicit length 13 keeps the NUL and what follows it; a plain literal would end at "ddm".
  // The first label becomes the five bytes "ddm", NUL, "x".
  put_srv(c, {0xC0, 0x0C}, 9, std::string("ddm\0x.example", 13));
  EXPECT_EQ(parse_all(c), 1);
  EXPECT_TRUE(last_target_.empty());
}

TEST_F(DnsMessage, DotsAndBackslashesInsideALabelAreEscaped) {
  // One label "_ddm._tcp.test" is not the three labels the question names.
  const std::string dotted = "_ddm._tcp.test";
  Bytes owner = {static_cast<uint8_t>(dotted.size())};
  owner.insert(owner.end(), dotted.begin(), dotted.end());
  owner.push_back(0);
  Bytes b = reply_header(1, 1);
  // put_name splits the same text at its dots, so the question holds three labels while the owner
  // above is a single label of 14 bytes.
  put_question(b, dotted);
  put_srv(b, owner, 9, "t");
  ASSERT_EQ(parse_all(b), 2);
  EXPECT_EQ(last_owner_, "_ddm\\._tcp\\.test");
  EXPECT_FALSE(dt_dns_name_equal(last_owner_.c_str(), dotted.c_str()));
  // A backslash is escaped too, so that no label can forge an escaped dot.
  Bytes c = reply_header(1, 1);
  put_question(c, "x.example");
  // The second label is the four bytes a\.b and must read a\\\.b. With the dot alone escaped it
  // would read a\\.b, an escaped backslash followed by a real separator.
  put_srv(c, {1, 'a', 4, 'a', '\\', '.', 'b', 0}, 9, "t");
  ASSERT_EQ(parse_all(c), 2);
  EXPECT_EQ(last_owner_, "a.a\\\\\\.b");
}

TEST_F(DnsMessage, NameLengthLimit) {
  for (int extra : {0, 1}) {
    Bytes b = reply_header(1, 1);
    put_question(b, "x.example");
    // Four labels of 63 give 255 characters; one more label goes past the limit.
    std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                       std::string(63, 'd');
    if (extra) {
      name += ".e";
    }
    Bytes owner;
    put_name(owner, name);
    put_srv(b, owner, 9, "t");
    EXPECT_EQ(parse_all(b), extra ? 1 : 2) << name.size();
  }
}

TEST_F(DnsMessage, TruncatedRecordDataIsMalformed) {
  Bytes b = reply_header(1, 1);
  put_question(b, "x.example");
  put_srv(b, {0xC0, 0x0C}, 9, "target.example");
  // The record still announces 22 bytes of data (6 fixed, 16 for the target), but 18 remain.
  b.resize(b.size() - 4);
  EXPECT_EQ(parse_all(b), 1);
}

TEST_F(DnsMessage, SectionsAndAnswersOnly) {
  Bytes b = reply_header(1, 1, 1);
  put_question(b, "x.example");
  put_srv(b, {0xC0, 0x0C}, 1, "first");
  put_srv(b, {0xC0, 0x0C}, 2, "additional");
  // The same bytes are read twice with one message object; parse_head starts over each time. With
  // answers_only set, the question and "first" are counted and the additional record is left out.
  EXPECT_EQ(parse_all(b, 1), 2);
  EXPECT_EQ(last_target_, "first");
  EXPECT_EQ(parse_all(b, 0), 3);
  EXPECT_EQ(last_target_, "additional");
  EXPECT_EQ(m_.last_section, DT_DNS_SECTION_ADDITIONAL);
}

TEST_F(DnsMessage, ScratchTooSmallIsMalformed) {
  // The target alone is 37 characters, so the decoded record does not fit in 40 bytes. It must end
  // the reading instead of yielding a shortened name.
  uint8_t tiny[40];
  dt_nssupport_set_scratch(&m_, tiny, sizeof tiny);
  Bytes b = reply_header(1, 1);
  put_question(b, "x.example");
  put_srv(b, {0xC0, 0x0C}, 1, "a-rather-long-target-name.example.com");
  EXPECT_EQ(parse_all(b), 1);
}

TEST(DnsNames, EqualityIgnoresCaseAndTrailingDot) {
  EXPECT_TRUE(dt_dns_name_equal("Default._Tcp.Example.", "default._tcp.example"));
  EXPECT_FALSE(dt_dns_name_equal("default._tcp.example", "default._tcp.example.com"));
  EXPECT_FALSE(dt_dns_name_equal(nullptr, "a"));
  EXPECT_STREQ(dt_dns_rr_type_name(DT_DNS_RR_SRV), "SRV");
  // An unknown type gives null, not a placeholder text, so callers must check before printing it.
  EXPECT_EQ(dt_dns_rr_type_name(99), nullptr);
}

}  // namespace
