// The simulated device's ARCP body builder: what it writes, checked against
// bytes written by hand, what it reads, and how it pages.
#include "arcp_bodies.h"

#include <gtest/gtest.h>

namespace {

using arcp_bodies::Bytes;
using arcp_bodies::Device;
using arcp_bodies::Request;

// Requests from this helper carry version 0x2809 and sequence 7, so the replies written by hand
// below hold 0x00, 0x07 at bytes 4 and 5. The empty default for ranges suits opcodes that take no
// id list.
Request request(uint16_t opcode, std::vector<arcp_bodies::Range> ranges = {}) {
  Request r;
  r.version = 0x2809;
  r.seq = 0x0007;
  r.opcode = opcode;
  r.ranges = std::move(ranges);
  return r;
}

TEST(ArcpBodies, LegacyCapabilities) {
  Device d;
  // The reply is headed by the device's version, not the request's 0x2809, so bytes 0 and 1 must
  // be 0x26, 0x00.
  d.arcp_version = 0x2600;
  d.tx_channel_count = 8;
  d.rx_channel_count = 2;
  d.tx_slots = 4;
  d.rx_slots = 1;
  d.tx_flows = 3;
  d.rx_flows = 5;
  d.tx_labels = 16;
  d.interfaces = 2;
  // Size 0x0030 is 48 bytes. The counts are big-endian words: channels at 12 and 14, slots at 18
  // and 20, flows at 22 and 24, labels at 26, interfaces at 30. The zero words at 16 and 28 are
  // part of the layout, so dropping one would shift what follows.
  const Bytes expected{0x26, 0x00, 0x00, 0x30, 0x00, 0x07, 0x10, 0x00, 0x00, 0x01,  // header
                       0x00, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00,
                       0x03, 0x00, 0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(expected, arcp_bodies::respond(d, request(0x1000)));
}

TEST(ArcpBodies, TxChannelPageWithFormatAndName) {
  Device d;
  // The format is left at its defaults, which the expected bytes show as 0xBB80 (48000) and 0x18
  // (24).
  d.tx_channels = {{1, 0x0106, {}, "Ch1"}};
  const Bytes expected{0x28, 0x09, 0x00, 0x20, 0x00, 0x07, 0x20, 0x00, 0x00, 0x01,
                       0x00, 0x01, 0x00, 0x01, 0x01, 0x06, 0x00, 0x14, 0x00, 0x1C,  // entry
                       0x00, 0x00, 0xBB, 0x80, 0x00, 0x01, 0x00, 0x18,              // format at 20
                       'C',  'h',  '1',  0};                                        // name at 28
  EXPECT_EQ(expected, arcp_bodies::respond(d, request(0x2000, {{1, 0}})));
}

TEST(ArcpBodies, PagesEndWithSuccess) {
  Device d;
  d.page_entries = 2;
  for (uint16_t id = 1; id <= 3; id++) {
    arcp_bodies::add_tx_channel(d, id, 0, "c" + std::to_string(id));
  }
  // A last id of 0 leaves the range open, so {1, 0} asks for channel 1 and up. Two of the three
  // fit the limit, and status 0x8112 tells the caller to ask again, starting at id 3.
  const Bytes first = arcp_bodies::respond(d, request(0x2000, {{1, 0}}));
  EXPECT_EQ(0x81, first[8]);
  EXPECT_EQ(0x12, first[9]);
  EXPECT_EQ(2, first[11]);
  const Bytes last = arcp_bodies::respond(d, request(0x2000, {{3, 0}}));
  EXPECT_EQ(0x00, last[8]);
  EXPECT_EQ(0x01, last[9]);
  EXPECT_EQ(1, last[11]);
  EXPECT_EQ(3, last[13]);
  // Without a page limit, as many as fit in 1400 bytes.
  Device big;
  // At 8 bytes an entry, 200 entries alone take 1600 bytes, so the page must be cut even before
  // its names are counted.
  for (uint16_t id = 1; id <= 200; id++) {
    arcp_bodies::add_tx_channel(big, id, 0, "a-rather-long-channel-name");
  }
  const Bytes page = arcp_bodies::respond(big, request(0x2000, {{1, 0}}));
  EXPECT_LE(page.size(), 1400u);
  EXPECT_EQ(0x81, page[8]);
  EXPECT_LT(page[11], 200);
}

TEST(ArcpBodies, UnknownOpcodeIsNotSupported) {
  // The refusal is a bare 10-byte header that echoes sequence and opcode, with status 0x0031.
  const Bytes m = arcp_bodies::respond(Device{}, request(0x7777));
  EXPECT_EQ((Bytes{0x28, 0x09, 0x00, 0x0A, 0x00, 0x07, 0x77, 0x77, 0x00, 0x31}), m);
}

TEST(ArcpBodies, ReadsRequests) {
  // An id list {3, 5}, {0, 9}.
  auto r = arcp_bodies::read_request(
      {0x28, 0x0D, 0x00, 0x14, 0x00, 0x01, 0x20, 0x10, 0x00, 0x00, 0x00, 0x02, 0, 3, 0, 5, 0, 0, 0, 9});
  ASSERT_TRUE(r);
  ASSERT_EQ(2u, r->ranges.size());
  // Id 4 falls inside {3, 5}. A first id of 0 makes {0, 9} name 9 alone, which is why 6 is not
  // matched.
  EXPECT_TRUE(arcp_bodies::ranges_name(r->ranges, 4));
  EXPECT_TRUE(arcp_bodies::ranges_name(r->ranges, 9));
  EXPECT_FALSE(arcp_bodies::ranges_name(r->ranges, 6));
  EXPECT_FALSE(arcp_bodies::ranges_name(r->ranges, 10));
  // A media range query of one entry.
  Bytes media{0x28, 0x09, 0x00, 0x22, 0x00, 0x01, 0x24, 0x00, 0x00, 0x00, 0, 0,
              0,    0,    0,    0,    0,    1,    0,    4,    0,    2,    0, 0};
  // The zero padding brings the message to 34 bytes, the 0x22 in its size field; a mismatch would
  // get it refused.
  media.resize(34, 0);
  r = arcp_bodies::read_request(media);
  ASSERT_TRUE(r);
  ASSERT_EQ(1u, r->media_ranges.size());
  EXPECT_TRUE(arcp_bodies::media_ranges_name(r->media_ranges, 4, 7));
  EXPECT_FALSE(arcp_bodies::media_ranges_name(r->media_ranges, 3, 7));
  EXPECT_FALSE(arcp_bodies::media_ranges_name(r->media_ranges, 4, 1));
  // A label change with its text after the entry.
  r = arcp_bodies::read_request({0x28, 0x09, 0x00, 0x16, 0x00, 0x09, 0x20, 0x11, 0x00, 0x00, 0x01,
                                 0x01, 0x00, 0x05, 0x00, 0x02, 0x00, 0x12, 'V',  'o',  'x',  0});
  ASSERT_TRUE(r);
  ASSERT_EQ(1u, r->labels.size());
  EXPECT_EQ(5, r->labels[0].label_id);
  // The entry fills bytes 12 to 17 and its last word, 0x0012, points at the text at 18. The "?"
  // fallback keeps a missing text from passing as an empty one.
  EXPECT_EQ("Vox", r->labels[0].text.value_or("?"));

  struct Case {
    const char *what;
    Bytes m;
  } refused[] = {
      {"size field not the length", {0x28, 0x09, 0x00, 0x0B, 0, 1, 0x10, 0x00, 0, 0}},
      {"status not 0", {0x28, 0x09, 0x00, 0x0A, 0, 1, 0x10, 0x00, 0, 1}},
      {"short", {0x28, 0x09, 0x00, 0x08, 0, 1, 0x10, 0x00}},
      {"range count lies", {0x28, 0x09, 0x00, 0x10, 0, 1, 0x20, 0x00, 0, 0, 0, 2, 0, 1, 0, 0}},
      {"body on an empty request", {0x28, 0x09, 0x00, 0x0C, 0, 1, 0x10, 0x00, 0, 0, 0, 0}},
      {"label text without NUL",
       {0x28, 0x09, 0x00, 0x15, 0, 9, 0x20, 0x11, 0, 0, 1, 1, 0, 5, 0, 2, 0, 0x12, 'V', 'o', 'x'}},
      {"label text inside the entries",
       {0x28, 0x09, 0x00, 0x12, 0, 9, 0x20, 0x11, 0, 0, 1, 1, 0, 5, 0, 2, 0, 0x0C}},
  };
  // Apart from the first case, each size field matches the real length, so the refusal must come
  // from the fault named. In the last case offset 0x0C is 12, the start of the entry itself.
  for (const Case &c : refused) {
    EXPECT_FALSE(arcp_bodies::read_request(c.m)) << c.what;
  }
}

TEST(ArcpBodies, HostilePatches) {
  Device d;
  d.name = "dev";
  Bytes m = arcp_bodies::respond(d, request(0x1003));
  // This patch rewrites the size field to the new length, while cut_keep_size leaves the old one,
  // as if the datagram had been cut on its way.
  const Bytes cut = arcp_bodies::hostile::truncated(m, 21);
  EXPECT_EQ(21u, cut.size());
  EXPECT_EQ(21, cut[3]);
  const Bytes short_datagram = arcp_bodies::hostile::cut_keep_size(m, 21);
  EXPECT_EQ(m[3], short_datagram[3]);
  // The offset becomes the message's own length, the first position past its last byte, so it
  // tests the bound exactly.
  arcp_bodies::hostile::offset_out_of_range(m, 12);
  EXPECT_EQ(m.size(), size_t(m[12] << 8 | m[13]));
  arcp_bodies::hostile::offset_misaligned(m, 14);
  EXPECT_EQ(1, m[15] & 1);
}

}  // namespace
