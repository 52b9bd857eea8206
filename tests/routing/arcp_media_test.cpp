// Media resource bodies and the media range query, against bodies laid out
// by hand at their message offsets.
#include "arcp_media.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

using wire::Bytes;
using wire::Layout;

// Wraps a plain byte position, counted from the start of the message, in the stored offset type
// the format readers take. off(12) therefore names byte 12, two bytes behind the 10-byte header.
dgcp_offset_t off(uint16_t position) {
  return dgcp_offset_store(position);
}

TEST(ArcpMediaQuery, OneEntryIs34Bytes) {
  dgcp_packet p{};
  // The 0xee fill has to come before the header is written. It makes a byte the builder leaves
  // untouched differ from the zeros expected below, the ten trailing ones included.
  std::memset(p.message.bytes, 0xee, sizeof p.message.bytes);
  arcp_msg_head_init_vers(&p.message.header, 0x2809, 0x0011, ARCP_OP_MEDIA_TX_CHANNELS);
  ASSERT_EQ(1, arcp_media_query_range_init(&p));
  ASSERT_EQ(1, arcp_media_query_range_add_range(&p, ARCP_MEDIA_TYPE_VIDEO, 3, 0));
  // The count byte is at 17 and the entry at 18 to 23: type 4, first 3, last 0. Ten zero bytes
  // close the message, so the length is 18 + 6 + 10 = 34, the 0x22 in the header.
  Bytes expected{0x28, 0x09, 0x00, 0x22, 0x00, 0x11, 0x24, 0x00, 0x00, 0x00, 0,    0,
                 0,    0,    0,    0,    0,    1,    0x00, 0x04, 0x00, 0x03, 0x00, 0x00};
  expected.resize(34, 0);
  EXPECT_EQ(expected, wire::written(p));
  // Bounds 0 and 0 are refused and must add nothing: the count is 2, not 3, after the next
  // accepted call.
  EXPECT_EQ(0, arcp_media_query_range_add_range(&p, ARCP_MEDIA_TYPE_AUDIO, 0, 0));
  ASSERT_EQ(1, arcp_media_query_range_add_range(&p, ARCP_MEDIA_TYPE_AUDIO, 0, 9));
  const Bytes two = wire::written(p);
  ASSERT_EQ(40u, two.size());
  EXPECT_EQ(2, two[17]);
  // The second entry is written at 24, where the zero tail began, and the tail moves on to 30 to
  // 39, giving 18 + 2 * 6 + 10 = 40 bytes.
  EXPECT_EQ((Bytes{0, 3, 0, 0, 0, 9}), Bytes(two.begin() + 24, two.begin() + 30));
  EXPECT_EQ(Bytes(10, 0), Bytes(two.begin() + 30, two.end()));

  uint16_t type, first, last;
  ASSERT_EQ(2u, arcp_media_query_range_count(&p.message.header));
  ASSERT_EQ(1, arcp_media_query_range_at_index(&p.message.header, 1, &type, &first, &last));
  EXPECT_EQ(3, type);
  EXPECT_EQ(9, last);
  // A count claiming more entries than the message holds is clamped.
  Layout lying(0x2809, ARCP_OP_MEDIA_TX_CHANNELS, 30);
  // Entries start at 18 and take 6 bytes each, so 30 bytes have room for (30 - 18) / 6 = 2 of the
  // 5 claimed, and index 2 is refused.
  lying.put(17, {5}).w16(18, {1, 1, 0});
  EXPECT_EQ(2u, arcp_media_query_range_count(lying.h()));
  EXPECT_EQ(0, arcp_media_query_range_at_index(lying.h(), 2, &type, &first, &last));
}

// A 0x2400 page: a 20-word element at 24 and a 14-word one at 64, then texts
// and an audio format.
Layout tx_media_channels() {
  // Lengths count two-byte words: 20 words from 24 end at 64, and 14 words from 64 end at 92. The
  // values from 92 on sit where the longer element keeps its statuses, name, encryption state and
  // display group. They are nonzero so that a reader ignoring the length would return them instead
  // of 0 or null.
  Layout l(0x2809, ARCP_OP_MEDIA_TX_CHANNELS, 128);
  l.put(17, {2})
      .w16(18, {24, 64})
      .put(24, {20, 0})
      .w16(26, {1, 0, 3, 1, 0})
      .w32(36, 0x00000100)
      .w16(44, {104, 116, 0, 0, 0x0101, 108, 0x0202})
      .put(58, {2, 0})
      .w16(60, {3, 0})
      .put(64, {14, 0})
      .w16(66, {2, 0, 3, 2})
      .w16(84, {124, 116, 0, 0})
      .w16(92, {0x0909, 108, 0x0909, 0x0201, 9})  // beyond the 14 words
      .str(104, "Lbl")
      .str(108, "chan1")
      .w32(116, 48000)
      .put(120, {0, 1})
      .w16(122, {24})
      .str(124, "L2");
  return l;
}

TEST(ArcpMediaChannels, ElementFieldsByLength) {
  const Layout l = tx_media_channels();
  ASSERT_EQ(2u, arcp_resource_count(l.h()));
  const uint8_t *el = arcp_resource_at_index(l.h(), 0);
  ASSERT_EQ(l.at(24), el);
  // Offsets within the element: position +2, type +6, id +8, flags +12, label +20, format +22,
  // first status +28, name +30, second status +32, encryption +34, display group +36. Texts and
  // formats are reached through message offsets, so those readers need the header as well.
  EXPECT_EQ(1, arcp_media_channel_position(el));
  EXPECT_EQ(ARCP_MEDIA_TYPE_AUDIO, arcp_media_channel_media_type(el));
  EXPECT_EQ(1, arcp_media_channel_media_id(el));
  EXPECT_EQ(0x100u, arcp_media_channel_flags(el));
  EXPECT_STREQ("Lbl", arcp_media_channel_label(l.h(), el));
  EXPECT_STREQ("chan1", arcp_media_channel_name(l.h(), el));
  EXPECT_EQ(0x0101, arcp_media_channel_status1(el));
  EXPECT_EQ(0x0202, arcp_media_channel_status2(el));
  EXPECT_EQ(2, arcp_media_channel_encryption(el));
  EXPECT_EQ(3, arcp_media_channel_display_group(el));
  EXPECT_EQ(nullptr, arcp_media_channel_video_formats(l.h(), el));
  const uint8_t *fmt = arcp_media_audio_format(l.h(), arcp_media_channel_format_offset(el));
  ASSERT_EQ(l.at(116), fmt);
  EXPECT_EQ(24, arcp_channel_format_encoding(l.h(), fmt));

  // 14 words: no media status, name, encryption state or display group.
  const uint8_t *el2 = arcp_resource_at_index(l.h(), 1);
  ASSERT_EQ(l.at(64), el2);
  EXPECT_STREQ("L2", arcp_media_channel_label(l.h(), el2));
  EXPECT_EQ(nullptr, arcp_media_channel_name(l.h(), el2));
  EXPECT_EQ(0, arcp_media_channel_status1(el2));
  EXPECT_EQ(0, arcp_media_channel_status2(el2));
  EXPECT_EQ(0, arcp_media_channel_encryption(el2));
  EXPECT_EQ(0, arcp_media_channel_display_group(el2));
  EXPECT_EQ(nullptr, arcp_resource_at_index(l.h(), 2));

  Layout odd = l;
  // Encryption state 2 is passed through above, but 3 is not an accepted value and reads as 0.
  odd.put(58, {3});
  EXPECT_EQ(0, arcp_media_channel_encryption(odd.at(24)));
}

// Each row changes one field of a freshly built valid page, so a null result has a single cause.
// 11 words are only 22 bytes; 60 words from 24 end at 144, past the 128 bytes. In the last row the
// element itself fits, but its second byte claims a chain of 60 words.
TEST(ArcpMediaChannels, ElementsThatDoNotResolve) {
  struct Case {
    const char *what;
    size_t at;
    Bytes bytes;
  } cases[] = {
      {"misaligned offset", 18, wire::be16({26})},
      {"shorter than 24 bytes", 24, {11, 0}},
      {"longer than the message", 24, {60, 0}},
      {"chain longer than the message", 24, {20, 60}},
  };
  for (const Case &c : cases) {
    Layout l = tx_media_channels();
    l.put(c.at, c.bytes);
    EXPECT_EQ(nullptr, arcp_resource_at_index(l.h(), 0)) << c.what;
  }
  // A lying count is clamped to the offsets before the end.
  const Layout l = tx_media_channels();
  // Offsets start at 18 and take two bytes, so a cut at 21 halves the second one and leaves 1. A
  // cut at 17 removes the count byte itself.
  EXPECT_EQ(1u, arcp_resource_count(wire::hdr(wire::truncated(l.m, 21))));
  EXPECT_EQ(0u, arcp_resource_count(wire::hdr(wire::truncated(l.m, 17))));
}

// A 0x3400 page: an audio receive element (16 words) with its subscription
// and value segments.
Layout rx_media_channel() {
  // The second byte of a segment counts the words from its own start to the end of the chain: 16 +
  // 6 + 2 = 24 for the element, 6 + 2 = 8 for the subscription at 56 and 2 for the value at 68.
  // The chain ends at 72, before the texts.
  Layout l(0x2809, ARCP_OP_MEDIA_RX_CHANNELS, 92);
  l.put(17, {1})
      .w16(18, {24})
      .put(24, {16, 24})
      .w16(26, {1, 0, 3, 4, 0})
      .w32(36, 0x100)
      .put(56, {6, 8})
      .w16(60, {80, 84})
      .put(65, {7, 3, 1})
      .put(68, {2, 2, 0x01, 0x23})
      .str(80, "ch1")
      .str(84, "dev1");
  return l;
}

TEST(ArcpMediaChannels, ReceiveSubscriptionAndValue) {
  const Layout l = rx_media_channel();
  const uint8_t *el = arcp_resource_at_index(l.h(), 0);
  ASSERT_NE(nullptr, el);
  arcp_media_subscription sub;
  ASSERT_EQ(1, arcp_media_rx_channel_subscription(l.h(), el, &sub));
  EXPECT_STREQ("ch1", sub.channel);
  EXPECT_STREQ("dev1", sub.device);
  EXPECT_EQ(7, sub.status);
  EXPECT_EQ(3, sub.flow_mask);
  EXPECT_EQ(1, sub.flow_bits);
  EXPECT_EQ(0x0123, arcp_media_rx_channel_value(el));

  Layout no_device = l;
  // With a device offset of 0 the call still succeeds, but the channel name is dropped too,
  // although its offset still leads to "ch1". Callers get both names or neither.
  no_device.w16(62, {0});
  ASSERT_EQ(1, arcp_media_rx_channel_subscription(no_device.h(), no_device.at(24), &sub));
  EXPECT_EQ(nullptr, sub.channel);
  EXPECT_EQ(nullptr, sub.device);
  Layout no_flag = l;
  // The value segment is still in the chain here. Clearing flag 0x100, or changing the media type
  // to video below, is enough to make the value unavailable.
  no_flag.w32(36, 0);
  EXPECT_EQ(ARCP_MEDIA_NO_VALUE, arcp_media_rx_channel_value(no_flag.at(24)));
  Layout video = l;
  video.w16(30, {4});
  EXPECT_EQ(ARCP_MEDIA_NO_VALUE, arcp_media_rx_channel_value(video.at(24)));
  Layout alone = l;
  alone.put(25, {0});
  EXPECT_EQ(0, arcp_media_rx_channel_subscription(alone.h(), alone.at(24), &sub));
  EXPECT_EQ(ARCP_MEDIA_NO_VALUE, arcp_media_rx_channel_value(alone.at(24)));
}

// A 0x2600 page: an audio transmit flow element (22 words) with transport,
// interface, slot and audio segments and two 0x0101 segments, the second
// misaligned; its data after the chain.
Layout tx_media_flow() {
  // The chain is 22 + 9 + 4 + 4 + 3 + 3 + 2 = 47 words and ends at 24 + 94 = 118, just before the
  // data at 120. Changing one segment's length also changes the chain byte of that segment and of
  // those before it, and shifts the segments behind it.
  Layout l(0x2809, ARCP_OP_MEDIA_TX_FLOWS, 184);
  l.put(17, {1})
      .w16(18, {24})
      .put(24, {22, 47})
      .w16(26, {5, 0, 3, 2, 0})
      .w32(36, 0x0000000F)
      .w16(44, {152, 0})
      .w32(48, 0xCAFE0001)
      .put(58, {1})
      .w16(66, {160})
      .put(68, {9, 25})
      .w16(70, {0, 132, 0, 3, 120, 0, 0, 124})  // transport
      .put(86, {4, 16, 3, 0x05})
      .w16(90, {136, 144})  // interfaces
      .put(94, {4, 12})
      .w16(96, {5, 7, 0})  // slots
      .put(102, {3, 8})
      .w16(104, {16, 0})  // audio
      .put(108, {3, 5})
      .w16(110, {0x0101, 0})
      .put(114, {2, 2})
      .w16(116, {0x0101})
      .put(120, {2, 0, 0, 0})
      .put(124, {2, 0})
      .w16(126, {128})
      .str(128, "grp")
      .str(132, "st")
      .put(136, {0, 2, 0x13, 0x88, 10, 0, 0, 1})
      .put(144, {0, 2, 0x13, 0x88, 10, 1, 0, 1})
      .str(152, "flow1")
      .put(160, {3, 0, 8, 0})
      .w16(164, {168})
      .w16(168, {1, 2, 3, 4, 5, 6, 7, 8});
  return l;
}

TEST(ArcpMediaFlows, TransmitFlowSegments) {
  const Layout l = tx_media_flow();
  const uint8_t *el = arcp_resource_at_index(l.h(), 0);
  ASSERT_NE(nullptr, el);
  EXPECT_EQ(5, arcp_media_flow_id(el));
  EXPECT_EQ(3, arcp_media_flow_media_type(el));
  EXPECT_EQ(2, arcp_media_flow_media_id(el));
  EXPECT_EQ(0xFu, arcp_media_flow_flags(el));
  EXPECT_STREQ("flow1", arcp_media_flow_name(l.h(), el));
  EXPECT_EQ(0xCAFE0001u, arcp_media_flow_status(el));
  EXPECT_EQ(1, arcp_media_flow_encryption(el));

  arcp_tx_media_flow_segments s;
  ASSERT_EQ(AUD_SUCCESS, arcp_util_get_tx_media_flow_segments(el, &s));
  // The count includes the element itself and the 0x0101 segment that is not kept: 1 + 4 + 2 = 7.
  EXPECT_EQ(7u, s.count);
  EXPECT_EQ(l.at(68), s.transport);
  // The starts 86, 94 and 102 are not multiples of 4 either, yet these segments are found.
  // Alignment decides only over the extra segment.
  EXPECT_EQ(l.at(86), s.interfaces);
  EXPECT_EQ(l.at(94), s.slots);
  EXPECT_EQ(l.at(102), s.audio);
  EXPECT_EQ(l.at(108), s.extra);  // the one at 114 is not 4-byte aligned
  EXPECT_STREQ("st", arcp_util_tx_media_flow__status_name1(l.h(), s.transport));
  EXPECT_EQ(nullptr, arcp_util_tx_media_flow__status_name2(l.h(), s.transport));
  EXPECT_EQ(ARCP_TRANSPORT_AES67, arcp_util_tx_media_flow__transport_type(s.transport));
  EXPECT_EQ(1, arcp_util_tx_media_flow__aes67(l.h(), s.transport, nullptr));
  char group[ARCP_GROUP_NAME_SIZE];
  // The name is two steps away: the word at 84 leads to the block at 124, whose word at 126 leads
  // to the text at 128.
  ASSERT_EQ(1, arcp_util_tx_media_flow__group_name(l.h(), s.transport, group));
  EXPECT_STREQ("grp", group);
  // The count and bits come back as stored. The address call returns 2, matching the two bits set
  // in 5 and the two offsets at 90, not the count of 3.
  EXPECT_EQ(3, arcp_addr_data_count(s.interfaces));
  EXPECT_EQ(5, arcp_addr_data_bits(s.interfaces));
  const uint8_t *addrs[2];
  ASSERT_EQ(2u, arcp_addr_data_get_addr(l.h(), s.interfaces, addrs));
  EXPECT_EQ(htonl(0x0A010001), arcp_sockaddr_inaddr_raw(addrs[1]));
  EXPECT_EQ(2u, arcp_util_tx_media_flow__slot_count(s.slots));  // 5 claimed, 2 in the segment
  EXPECT_EQ(7, arcp_util_tx_media_flow__slot(s.slots, 0));
  EXPECT_EQ(0, arcp_util_tx_media_flow__slot(s.slots, 2));
  EXPECT_EQ(16, arcp_util_tx_media_flow__fpp(s.audio));

  const uint8_t *raw = arcp_raw_data_status_get(l.h(), arcp_media_flow_raw_status_offset(el));
  ASSERT_EQ(l.at(160), raw);
  uint32_t values[8];
  // The capacity passed in limits the result, so 2 of the 8 values are written and counted.
  EXPECT_EQ(2u, arcp_raw_data_status__summary(l.h(), raw, values, 2));
  EXPECT_EQ(1u, values[0]);
  EXPECT_EQ(2u, values[1]);
  EXPECT_EQ(8u, arcp_raw_data_status__summary(l.h(), raw, values, 8));
  EXPECT_EQ(8u, values[7]);
  // A count of 8 with three values before the end gives 3.
  const Bytes cut = wire::truncated(l.m, 174);
  EXPECT_EQ(3u, arcp_raw_data_status__summary(wire::hdr(cut), cut.data() + 160, values, 8));
  Layout short_status = l;
  // The first byte is the length in words. At 2 the block ends at 164, in front of the word that
  // holds the offset of the values.
  short_status.put(160, {2});
  EXPECT_EQ(0u, arcp_raw_data_status__summary(short_status.h(), short_status.at(160), values, 8));
  Layout none = l;
  none.put(162, {0});
  EXPECT_EQ(0u, arcp_raw_data_status__summary(none.h(), none.at(160), values, 8));
}

TEST(ArcpMediaFlows, FourWordTransportIsADavedFlow) {
  // A 12-word element followed by a 4-word transport segment whose word at
  // 8 (outside it) holds 3.
  Layout l(0x2809, ARCP_OP_MEDIA_TX_FLOWS, 64);
  l.put(17, {1}).w16(18, {24}).put(24, {12, 16}).w16(30, {4}).put(48, {4, 4}).w16(56, {3, 0});
  const uint8_t *el = arcp_resource_at_index(l.h(), 0);
  ASSERT_NE(nullptr, el);
  arcp_tx_media_flow_segments s;
  ASSERT_EQ(AUD_SUCCESS, arcp_util_get_tx_media_flow_segments(el, &s));
  // The element ends at 48 and the transport segment at 56, so the chain is 12 + 4 = 16 words and
  // the count is 2 with the element included.
  EXPECT_EQ(2u, s.count);
  EXPECT_EQ(ARCP_TRANSPORT_DAVED, arcp_util_tx_media_flow__transport_type(s.transport));
  EXPECT_EQ(nullptr, s.interfaces);
  EXPECT_EQ(nullptr, s.audio);
  EXPECT_EQ(0, arcp_media_flow_raw_status_offset(el));
  EXPECT_EQ(0, arcp_media_flow_encryption(el));
  // An element alone has no segments.
  l.put(25, {0});
  // The element pointer is used again after the layout was edited, which relies on put changing
  // the buffer in place. A lone element is invalid data, a null one an invalid parameter.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_util_get_tx_media_flow_segments(el, &s));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, arcp_util_get_tx_media_flow_segments(nullptr, &s));
}

// Callback for the channel map walk: the context is the caller's vector, and pairs are appended in
// the order they are reported, so the test checks order as well as content.
void collect(void *context, uint16_t id, uint8_t slot) {
  static_cast<std::vector<std::pair<int, int>> *>(context)->emplace_back(id, slot);
}

TEST(ArcpMediaFlows, ReceiveFlowSegments) {
  Layout l(0x2809, ARCP_OP_MEDIA_RX_FLOWS, 104);
  l.put(17, {1})
      .w16(18, {24})
      .put(24, {12, 26})
      .w16(26, {9, 0, 3, 1})
      .put(48, {11, 14})
      .w16(56, {3, 76, 2, 80, 0, 0, 88})  // transport
      .put(70, {3, 3, 1, 1})
      .w16(74, {96})  // interfaces
      .put(76, {2, 0, 0, 0})
      .w16(80, {1, 2, 0})
      .put(86, {2, 1})
      .put(88, {2, 0})
      .w16(90, {92})
      .str(92, "rxg")
      .put(96, {0, 2, 0x13, 0x88, 10, 0, 0, 7});
  const uint8_t *el = arcp_resource_at_index(l.h(), 0);
  ASSERT_NE(nullptr, el);
  arcp_rx_media_flow_segments s;
  ASSERT_EQ(AUD_SUCCESS, arcp_util_get_rx_media_flow_segments(el, &s));
  EXPECT_EQ(3, s.media_type);
  EXPECT_EQ(3u, s.count);
  EXPECT_EQ(ARCP_TRANSPORT_AES67, arcp_util_rx_media_flow__transport_type(s.transport));
  EXPECT_EQ(1, arcp_util_rx_media_flow__aes67(l.h(), s.transport, nullptr));
  EXPECT_EQ(2, arcp_util_rx_media_flow__slot_count(s.transport));
  std::vector<std::pair<int, int>> got;
  EXPECT_EQ(AUD_SUCCESS,
            arcp_280_rx_channel_maps_walk(l.h(), arcp_util_rx_media_flow__channel_map(l.h(), s.transport), 2,
                                          collect, &got));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 2}, {2, 1}}), got);
  char group[ARCP_GROUP_NAME_SIZE];
  ASSERT_EQ(1, arcp_util_rx_media_flow__group_name(l.h(), s.transport, group));
  EXPECT_STREQ("rxg", group);
  const uint8_t *addrs[2];
  ASSERT_EQ(1u, arcp_addr_data_get_addr(l.h(), s.interfaces, addrs));
  EXPECT_EQ(htonl(0x0A000007), arcp_sockaddr_inaddr_raw(addrs[0]));
  // A 5-word transport is a Daved flow without group name.
  Layout shorter = l;
  shorter.put(48, {5});
  // The type word at 56 is still inside the 5 words and still holds 3, so it is the length that
  // decides here.
  EXPECT_EQ(ARCP_TRANSPORT_DAVED, arcp_util_rx_media_flow__transport_type(shorter.at(48)));
  EXPECT_EQ(0, arcp_util_rx_media_flow__group_name(shorter.h(), shorter.at(48), group));
}

// The chain starts at 12, after two padding bytes. In the first row the second segment covers 16
// to 27 and both ids are complete. With 5 words it ends at 26, before 0x4444, and both ids read as
// 0 although the call succeeds. A chain byte of 0 leaves one segment, which is an error.
TEST(ArcpMediaFormats, VideoChains) {
  struct Case {
    const char *what;
    Bytes chain;
    aud_error_t result;
    uint32_t id0;
  } cases[] = {
      {"two segments",
       wire::cat({{2, 8}, wire::be16({1}), {6, 6}, wire::be16({2, 0x1111, 0x2222, 0x3333, 0x4444, 0})}),
       AUD_SUCCESS, 0x11112222},
      {"second of 5 words",
       wire::cat({{2, 7}, wire::be16({1}), {5, 5}, wire::be16({2, 0x1111, 0x2222, 0x3333, 0x4444, 0})}),
       AUD_SUCCESS, 0},
      {"one segment",
       wire::cat({{2, 0}, wire::be16({1}), {6, 6}, wire::be16({2, 0x1111, 0x2222, 0x3333, 0x4444, 0})}),
       AUD_ERR_INVALIDDATA, 0},
  };
  for (const Case &c : cases) {
    const Bytes m = wire::message(0x2809, ARCP_OP_MEDIA_TX_CHANNELS, 1, wire::cat({{0, 0}, c.chain}));
    daved_video_format f;
    std::memset(&f, 0xee, sizeof f);
    EXPECT_EQ(c.result, arcp_get_video_format(wire::hdr(m), off(12), &f)) << c.what;
    if (c.result == AUD_SUCCESS) {
      EXPECT_EQ(c.id0, f.id[0]) << c.what;
      EXPECT_EQ(c.id0 ? 0x33334444u : 0u, f.id[1]) << c.what;
      EXPECT_EQ(0u, f.detail[0]) << c.what;
    }
    // The chain is checked before the output pointer, so bad data is reported as such even when
    // the output is null.
    EXPECT_EQ(c.result == AUD_SUCCESS ? AUD_ERR_INVALIDPARAMETER : c.result,
              arcp_get_video_format(wire::hdr(m), off(12), nullptr))
        << c.what;
  }
  const uint8_t *segs[1] = {nullptr};
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_extract_video_format(segs, 1, nullptr));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, arcp_extract_video_format(nullptr, 2, nullptr));
}

TEST(ArcpMediaFormats, Ancillary) {
  Layout l(0x2809, ARCP_OP_MEDIA_TX_CHANNELS, 20);
  l.w32(12, 0x00AB00CD);
  daved_ancillary_format a = 0;
  EXPECT_EQ(AUD_SUCCESS, arcp_get_ancil_format(l.h(), off(12), &a));
  EXPECT_EQ(0x00AB00CDu, a);
  // Byte 14 is inside the message but misaligned, 20 is the end of the message, and 0 stands for
  // no offset. The three cases share one error.
  EXPECT_EQ(AUD_ERR_NOTFOUND, arcp_get_ancil_format(l.h(), off(14), &a));
  EXPECT_EQ(AUD_ERR_NOTFOUND, arcp_get_ancil_format(l.h(), off(20), &a));
  EXPECT_EQ(AUD_ERR_NOTFOUND, arcp_get_ancil_format(l.h(), 0, &a));
}

TEST(ArcpDisplayGroups, NamesMustBeValid) {
  Layout l(0x2809, ARCP_OP_DISPLAY_GROUPS, 58);
  l.put(17, {3})
      .w16(18, {24, 32, 40})
      .put(24, {4, 0})
      .w16(26, {1, 0, 48})
      .put(32, {4, 0})
      .w16(34, {2, 0, 54})
      .put(40, {4, 0})
      .w16(42, {3, 0, 0})
      .str(48, "Stage")
      .str(54, "a@b");
  const char *name = nullptr;
  // These elements are 4 words, 8 bytes, and still resolve; the 24-byte minimum tested on the
  // channel page does not hold for this opcode.
  const uint8_t *g = arcp_resource_at_index(l.h(), 0);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(1, arcp_display_group_id(g));
  EXPECT_EQ(AUD_SUCCESS, arcp_display_group_name(l.h(), g, &name));
  EXPECT_STREQ("Stage", name);
  // The name held "Stage" before this call, so the null below shows that a refused text clears the
  // output. A name offset of 0, as in the third group, is success with a null name.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_display_group_name(l.h(), arcp_resource_at_index(l.h(), 1), &name));
  EXPECT_EQ(nullptr, name);
  ASSERT_NE(nullptr, g = arcp_resource_at_index(l.h(), 2));
  EXPECT_EQ(AUD_SUCCESS, arcp_display_group_name(l.h(), g, &name));
  EXPECT_EQ(nullptr, name);
  // An unterminated name is refused.
  const Bytes cut = wire::truncated(l.m, 53);
  // "Stage" fills 48 to 52, so a cut at 53 removes just its terminator.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_display_group_name(wire::hdr(cut), cut.data() + 24, &name));
}

}  // namespace
