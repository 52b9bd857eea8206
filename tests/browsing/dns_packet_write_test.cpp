// The DNS query writer against hand-written question bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dt_dns_packet_write.h"

namespace {

// Writes DNS questions into a buffer and compares them byte by byte with names spelled out by
// hand. The helper places one question behind the 12-byte header and returns only the bytes up to
// the writer's position, so tests find the question count at the front and the type and class at
// the back. A refused name adds nothing, and then just the header comes back.
std::vector<uint8_t> question(const char *const *pieces, size_t count, size_t capacity = 256,
                              size_t *added = nullptr) {
  std::vector<uint8_t> buf(capacity, 0xEE);
  dt_dns_packet_write w;
  EXPECT_EQ(dt_dns_packet_write_init(&w, buf.data(), buf.size()), AUD_SUCCESS);
  const size_t n = dt_dns_packet_write_query_namelist_n(&w, 12, pieces, count);
  if (added != nullptr) {
    *added = n;
  }
  // The position must move by exactly the reported size; after a refusal it stays at 12.
  EXPECT_EQ(w.position, 12 + n);
  return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(w.position));
}

std::vector<uint8_t> bytes(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(DnsPacketWrite, NamesEscapesAndLimits) {
  struct Case {
    std::vector<const char *> pieces;
    std::string name;  // expected wire name, empty when refused
  };
  // A DNS label holds at most 63 bytes, so these two lie on either side of the limit. They must
  // outlive the table, which keeps their c_str() pointers.
  const std::string label63(63, 'a'), label64(64, 'a');
  // Expected names carry an explicit length because they end in a zero byte: 1+13+1+4+1+5+1 = 26
  // for the first. Some literals are split because a hex escape would otherwise swallow a
  // following letter such as "a".
  const std::vector<Case> cases = {
      {{"_netaudio-cmc._udp", "local"}, std::string("\x0d_netaudio-cmc\x04_udp\x05local\0", 26)},
      {{"_netaudio-cmc._udp.local."}, std::string("\x0d_netaudio-cmc\x04_udp\x05local\0", 26)},
      {{"a\\.b", "c"},
       std::string("\x03"
                   "a.b\x01"
                   "c\0",
                   7)},
      {{"a\\\\b"},
       std::string("\x03"
                   "a\\b\0",
                   5)},
      {{"a\\065"},
       std::string("\x02"
                   "aA\0",
                   4)},
      {{"a\\256"}, ""},
      {{"a\\x"}, ""},
      {{"a..b"}, ""},
      {{label63.c_str()}, std::string(1, 63) + label63 + std::string(1, '\0')},
      {{label64.c_str()}, ""},
      {{"a", ".b", "c"},
       std::string("\x01"
                   "a\0",
                   3)},  // a piece starting with "." ends the list
      {{"a", "", "c"},
       std::string("\x01"
                   "a\0",
                   3)},
  };
  for (const auto &c : cases) {
    size_t added = 0;
    const auto out = question(c.pieces.data(), c.pieces.size(), 256, &added);
    if (c.name.empty()) {
      EXPECT_EQ(added, 0u) << c.pieces[0];
      // Byte 5 is the low byte of the question count, which a refused name must not raise.
      EXPECT_EQ(out[5], 0) << c.pieces[0];
      continue;
    }
    // The four extra bytes are the type and the class: 12 is PTR, as passed by the helper, and 1
    // is the Internet class.
    ASSERT_EQ(added, c.name.size() + 4) << c.pieces[0];
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end() - 4), bytes(c.name)) << c.pieces[0];
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), (std::vector<uint8_t>{0, 12, 0, 1}));
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 1);
  }
}

TEST(DnsPacketWrite, RoomAndArguments) {
  const char *pieces[] = {"_netaudio-cmc._udp", "local"};
  // Starts at 1 so that the 0 expected below must have been written by the call.
  size_t added = 1;
  // The question needs 26 bytes of name and 4 of type and class, so 30 behind the header fit
  // exactly and 29 are refused.
  question(pieces, 2, 12 + 29, &added);  // one byte short
  EXPECT_EQ(added, 0u);
  question(pieces, 2, 12 + 30, &added);
  EXPECT_EQ(added, 30u);
  dt_dns_packet_write w;
  EXPECT_EQ(dt_dns_packet_write_init(&w, nullptr, 10), AUD_ERR_INVALIDPARAMETER);
  // Room for the 12-byte header and a single 16-bit value; the second write finds no space and
  // reports 0 bytes added.
  uint8_t b[14];
  ASSERT_EQ(dt_dns_packet_write_init(&w, b, sizeof b), AUD_SUCCESS);
  EXPECT_EQ(dns_packet_write_add_uint16(&w, 0x1234), 2u);
  EXPECT_EQ(dns_packet_write_add_uint16(&w, 1), 0u);
  EXPECT_EQ(b[12], 0x12);
  EXPECT_EQ(dt_dns_packet_write_query_names(&w, 12, "x", nullptr), 0u);
}

}  // namespace
