// Channel and flow bodies of devices without media resources, against
// bodies laid out by hand at their message offsets.
#include "arcp_channels.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using wire::be16;
using wire::Bytes;
using wire::Layout;
using wire::rx_280_page;

// Turns a byte position into the stored form that the resolvers take. That form is already in wire
// order: the bundle request test copies such a value raw into the message and finds 0x00, 0x28
// there for position 40.
dgcp_offset_t off(uint16_t position) {
  return dgcp_offset_store(position);
}

TEST(ArcpChannelFormat, EncodingsAndTrailingWords) {
  // Format at 20: 48 kHz, n = 4, two encodings, trailing words at 36..41.
  Layout f(0x2809, 0x2000, 42);
  // Byte 24 is n and byte 25 the encoding count, with the encodings from 26 on. With n = 4 the
  // trailing words begin 16 bytes past the format, at 36.
  f.w32(20, 48000).put(24, {4, 2}).w16(26, {24, 32}).w16(36, {0x18, 0x20, 0x03});
  const uint8_t *p = f.at(20);
  EXPECT_EQ(48000u, arcp_channel_format_rate(f.h(), p));
  EXPECT_EQ(2u, arcp_channel_format_encoding_count(f.h(), p));
  EXPECT_EQ(24, arcp_channel_format_encoding(f.h(), p));
  EXPECT_EQ(32, arcp_channel_format_encoding_at_index(f.h(), p, 1));
  // Index 2 is past the count of two, and the answer is 0 rather than the word lying there.
  EXPECT_EQ(0, arcp_channel_format_encoding_at_index(f.h(), p, 2));
  EXPECT_EQ(0x18, arcp_channel_format_native_encoding(f.h(), p));
  EXPECT_EQ(0x20, arcp_channel_format_pcm_native(f.h(), p));
  EXPECT_EQ(0x03, arcp_channel_format_pcm_map(f.h(), p));

  // Cut in the middle of the trailing words: the ones past the end read 0.
  const Bytes cut = wire::truncated(f.m, 39);
  // With 39 bytes left, the word at 36 and 37 is whole, but the one at 38 would need byte 39. Half
  // a word counts as absent.
  EXPECT_EQ(0x18, arcp_channel_format_native_encoding(wire::hdr(cut), cut.data() + 20));
  EXPECT_EQ(0, arcp_channel_format_pcm_native(wire::hdr(cut), cut.data() + 20));
  // n = 0: no trailing words, whatever follows.
  f.put(24, {0});
  // Only byte 24 was overwritten. The old words still stand at 36 to 41, so a reader that ignored
  // n would return them.
  EXPECT_EQ(0, arcp_channel_format_native_encoding(f.h(), p));
  EXPECT_EQ(0, arcp_channel_format_pcm_native(f.h(), p));
  EXPECT_EQ(0, arcp_channel_format_pcm_map(f.h(), p));
  // A lying encoding count is clamped to the words before the end.
  f.put(25, {200});
  // The encodings start at 26 and the message ends at 42: 16 bytes, or 8 words.
  EXPECT_EQ(8u, arcp_channel_format_encoding_count(f.h(), p));
}

TEST(ArcpTxChannels, EntriesFormatsAndLabels) {
  Layout l(0x2809, ARCP_OP_TX_CHANNELS, 40);
  // Byte 11 holds the count and each entry takes 8 bytes, so the two cover 12 to 27. The second
  // entry's offsets, 26 and 20, both point back into that area, and 26 is not a multiple of four
  // either.
  l.put(11, {2})
      .w16(12, {1, 0x0106, 28, 36})  // channel 1: format 28, label 36
      .w16(20, {2, 0, 26, 20})       // channel 2: both offsets misplaced
      .w32(28, 48000)
      .put(32, {0, 1})
      .w16(34, {24})
      .str(36, "Ch1");
  ASSERT_EQ(2u, arcp_204_tx_channels_count(l.h()));
  const uint8_t *e = arcp_204_tx_channels_at_index(l.h(), 0);
  EXPECT_EQ(1, arcp_204_tx_channel_id(e));
  EXPECT_EQ(0x0106, arcp_204_tx_channel_flags(e));
  const uint8_t *fmt = arcp_204_tx_channel_format(l.h(), e);
  ASSERT_EQ(l.at(28), fmt);
  EXPECT_EQ(24, arcp_channel_format_encoding(l.h(), fmt));
  EXPECT_STREQ("Ch1", arcp_204_tx_channel_label(l.h(), e));
  const uint8_t *e2 = arcp_204_tx_channels_at_index(l.h(), 1);
  // A misplaced offset costs only the field it belongs to: the entry itself is still returned, and
  // the format or label reads as null.
  EXPECT_EQ(nullptr, arcp_204_tx_channel_format(l.h(), e2));
  EXPECT_EQ(nullptr, arcp_204_tx_channel_label(l.h(), e2));
  EXPECT_EQ(nullptr, arcp_204_tx_channels_at_index(l.h(), 2));
}

TEST(ArcpTxChannels, ValueRanges) {
  Layout l(0x2809, ARCP_OP_TX_CHANNEL_VALUES, 24);
  // Entries are 6 bytes, at 12 and 18. A third would end at 30, past the 24 bytes present, so the
  // count is cut to 2 and index 2 is refused.
  l.put(11, {3}).w16(12, {1, 4, 7, 5, 0, 9});  // count 3, two fit
  ASSERT_EQ(2u, arcp_tx_channel_values_count(l.h()));
  uint16_t first, last, value;
  ASSERT_EQ(1, arcp_tx_channel_values_at_index(l.h(), 1, &first, &last, &value));
  EXPECT_EQ(5, first);
  // The 0 is handed on as it stands; the reader does not turn it into an id.
  EXPECT_EQ(0, last);
  EXPECT_EQ(9, value);
  EXPECT_EQ(0, arcp_tx_channel_values_at_index(l.h(), 2, &first, &last, &value));
}

TEST(ArcpRxChannels, EntryFieldsAndValueRecord) {
  Layout l(0x2809, ARCP_OP_RX_CHANNELS, 56);
  // The entry spans 12 to 31: six words, the flow bytes at 24 and 25, the sub status at 26, and at
  // 30 the offset of the value record. That record, at 52, starts with its length in 2-byte words
  // and has the value 2 bytes in.
  l.put(11, {1})
      .w16(12, {17, 0x0130, 32, 40, 44, 48})
      .put(24, {0x03, 0x01, 0, 9})
      .w16(30, {52})
      .w32(32, 96000)
      .put(36, {0, 1})
      .w16(38, {32})
      .str(40, "in1")
      .str(44, "dev")
      .str(48, "rx1")
      .put(52, {2, 0, 0x01, 0x23});
  const uint8_t *e = arcp_204_rx_channels_at_index(l.h(), 0);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(17, arcp_204_rx_channel_id(e));
  EXPECT_EQ(0x0130, arcp_204_rx_channel_flags(e));
  EXPECT_EQ(96000u, arcp_channel_format_rate(l.h(), arcp_204_rx_channel_format(l.h(), e)));
  EXPECT_STREQ("in1", arcp_204_rx_channel_sub_channel(l.h(), e));
  EXPECT_STREQ("dev", arcp_204_rx_channel_sub_device(l.h(), e));
  EXPECT_STREQ("rx1", arcp_204_rx_channel_name(l.h(), e));
  EXPECT_EQ(0x03, arcp_204_rx_channel_flow_mask(e));
  EXPECT_EQ(0x01, arcp_204_rx_channel_flow_bits(e));
  EXPECT_EQ(9, arcp_204_rx_channel_sub_status(e));
  EXPECT_EQ(0x0123, arcp_204_rx_channel_value(l.h(), e));

  // Each variant changes one thing in its own copy of the page. The entry is looked up again with
  // at(12) because e points into the first page and would not see the change.
  Layout one_word = l;
  // One word covers only the length and the byte after it, so the value behind them does not
  // belong to the record.
  one_word.put(52, {1});
  EXPECT_EQ(ARCP_RX_CHANNEL_NO_VALUE, arcp_204_rx_channel_value(one_word.h(), one_word.at(12)));
  Layout no_flag = l;
  // 0x0030 is 0x0130 without bit 0x0100. The offset and record are still in place, so the flag
  // alone decides whether the value is read.
  no_flag.w16(14, {0x0030});
  EXPECT_EQ(ARCP_RX_CHANNEL_NO_VALUE, arcp_204_rx_channel_value(no_flag.h(), no_flag.at(12)));
  Layout misaligned = l;
  // Position 50 holds '1', 0, 2, 0, which would pass for a long enough record with value 0x0200.
  // The alignment check is what stops the name's tail from being read as a value.
  misaligned.w16(30, {50});
  EXPECT_EQ(ARCP_RX_CHANNEL_NO_VALUE, arcp_204_rx_channel_value(misaligned.h(), misaligned.at(12)));
}

TEST(ArcpSocketAddress, FamiliesAndBounds) {
  Layout l(0x2809, 0, 50);
  // The second byte is the family: 2 for IPv4 and 6 for IPv6, the latter a wire code whatever
  // number the platform gives AF_INET6. The port follows at 2 and the address at 4.
  l.put(12, {0, 2, 0x11, 0x5C, 10, 0, 0, 7})
      .put(20, {0, 6, 0x11, 0x5D, 0xFE, 0x80})
      .put(40, {0, 9})
      .put(44, {0, 2, 0, 1, 1, 2});  // IPv4 whose address passes the end
  const uint8_t *v4 = arcp_sockaddr_resolve(l.h(), off(12), 0);
  ASSERT_NE(nullptr, v4);
  // The raw getters return network byte order, hence htons and htonl on the expected side.
  EXPECT_EQ(htons(0x115C), arcp_sockaddr_port_raw(v4));
  EXPECT_EQ(htonl(0x0A000007), arcp_sockaddr_inaddr_raw(v4));
  EXPECT_EQ(0, arcp_sockaddr_is_zero_addr(v4));
  const uint8_t *v6 = arcp_sockaddr_resolve(l.h(), off(20), 0);
  ASSERT_NE(nullptr, v6);
  EXPECT_EQ(htons(0x115D), arcp_sockaddr_port_raw(v6));
  // All ones means there is no IPv4 address to give; the same holds for the unknown family below.
  // Callers have to test for it before using the value.
  EXPECT_EQ(0xFFFFFFFFu, arcp_sockaddr_inaddr_raw(v6));
  EXPECT_EQ(l.at(24), arcp_sockaddr_in6addr(v6));
  const uint8_t *other = arcp_sockaddr_resolve(l.h(), off(40), 0);
  // An unknown family still resolves. Its port reads 0, so a non-null result does not mean the
  // address can be used.
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(0, arcp_sockaddr_port_raw(other));
  EXPECT_EQ(0xFFFFFFFFu, arcp_sockaddr_inaddr_raw(other));
  EXPECT_EQ(0, arcp_sockaddr_is_zero_addr(other));
  // An IPv4 address needs 8 bytes, so this one would end at 52 in a message of 50. The next call
  // fails on alignment, as 14 is not a multiple of four.
  EXPECT_EQ(nullptr, arcp_sockaddr_resolve(l.h(), off(44), 0));
  EXPECT_EQ(nullptr, arcp_sockaddr_resolve(l.h(), off(14), 0));
  EXPECT_EQ(0, arcp_sockaddr_is_zero_addr(nullptr));
  // The change is made in place, so v4, resolved earlier, sees it. Only an IPv4 address of four
  // zero bytes counts as zero; null, unknown family and non-zero address all gave 0 above.
  l.put(16, {0, 0, 0, 0});
  EXPECT_EQ(1, arcp_sockaddr_is_zero_addr(v4));
}

TEST(ArcpAes67, FlowInfoFieldsByLength) {
  // The length counts 2-byte words from the block's start at 12. Eight words reach byte 27 and
  // include the 64-bit session id at 20 to 27; seven stop at 25 and cut it, so only the address
  // bit is set. Fifteen words reach 41, the last byte.
  struct Case {
    uint8_t words;
    uint16_t fields;
  } cases[] = {{2, 0}, {4, 0x01}, {7, 0x01}, {8, 0x03}, {12, 0x07}, {14, 0x0F}, {15, 0x1F}};
  for (const Case &c : cases) {
    // The bytes are the same in each case, with 0x1F at 14, and only the length byte differs. Any
    // field that appears or vanishes does so because of the length.
    Layout l(0x2809, 0, 42);
    l.put(12, {c.words, 0})
        .w16(14, {0x1F})
        .put(16, {192, 168, 1, 5})
        .w32(20, 0x01020304)
        .w32(24, 0x05060708)
        .w32(28, 0x0A0B0C0D)
        .w32(32, 0x0E0F1011)
        .w32(36, 0x11223344)
        .put(40, {0x7F});
    arcp_aes67_flow_info info;
    // Filling the struct with 0xEE shows that the reader clears absent fields itself; a caller may
    // pass uninitialised memory.
    std::memset(&info, 0xee, sizeof info);
    SCOPED_TRACE(int(c.words));
    ASSERT_EQ(1, arcp_aes67_flow_info_read(l.h(), off(12), &info));
    EXPECT_EQ(c.fields, info.fields);
    EXPECT_EQ(c.fields & 0x01 ? htonl(0xC0A80105) : 0u, info.rtp_address_raw);
    EXPECT_EQ(c.fields & 0x02 ? 0x0102030405060708ull : 0u, info.sdp_session_id);
    EXPECT_EQ(c.fields & 0x04 ? 0x0A0B0C0D0E0F1011ull : 0u, info.value64);
    EXPECT_EQ(c.fields & 0x08 ? 0x11223344u : 0u, info.media_clock_offset);
    EXPECT_EQ(c.fields & 0x10 ? 0x7F : 0, info.value8);
  }
  Layout l(0x2809, 0, 42);
  l.put(12, {15, 0});
  // Offset 0 means no block, and 14 is misaligned. The last call cuts the message at 40 while 15
  // words from 12 need 42, so the whole block is refused rather than read in part.
  EXPECT_EQ(0, arcp_aes67_flow_info_read(l.h(), 0, nullptr));
  EXPECT_EQ(0, arcp_aes67_flow_info_read(l.h(), off(14), nullptr));
  EXPECT_EQ(0, arcp_aes67_flow_info_read(l.h(), off(16), nullptr));  // segment of length 0 words < 2
  EXPECT_EQ(0, arcp_aes67_flow_info_read(wire::hdr(wire::truncated(l.m, 40)), off(12), nullptr));
}

// A 0x2200 page with one bundle at 16 (flow 3, one address, two slots) and
// its status at 48.
Layout tx_bundle_page(uint16_t version) {
  Layout l(version, ARCP_OP_TX_FLOWS, 84);
  // From 28 the words are: address count 1, slot count 2, address offset 40, slots 5 and 0, status
  // offset 48. The status offset sits behind both lists, so its position moves with the counts.
  l.put(11, {1})
      .w16(12, {16})
      .w16(16, {3, 2})
      .w32(20, 48000)
      .w16(26, {24, 1, 2, 40, 5, 0, 48})
      .put(40, {0, 2, 0x15, 0xB3, 239, 1, 2, 3})
      .put(48, {10, 0})
      .w16(52, {68, 0, 16, 72})
      .w32(60, 0xDEADBEEF)
      .w16(64, {3, 76})
      .str(68, "s1")
      .str(72, "flw")
      .put(76, {4, 0, 0, 1, 10, 0, 0, 9});
  return l;
}

TEST(ArcpTxBundles, ResponseBundleAndStatus) {
  const Layout l = tx_bundle_page(0x2601);
  // The assertions on counts and pointers are fatal because later lines pass the pointers on to
  // accessors.
  ASSERT_EQ(1u, arcp_204_tx_bundles_count(l.h()));
  const uint8_t *b = arcp_204_tx_bundles_at_index(l.h(), 0);
  ASSERT_EQ(l.at(16), b);
  EXPECT_EQ(3, arcp_204_tx_bundle_flow_id(b));
  EXPECT_EQ(2, arcp_204_tx_bundle_flags(b));
  EXPECT_EQ(48000u, arcp_204_tx_bundle_rate(b));
  EXPECT_EQ(24, arcp_204_tx_bundle_encoding(b));
  ASSERT_EQ(1u, arcp_204_tx_bundle_addr_count(l.h(), b));
  EXPECT_EQ(htons(5555), arcp_sockaddr_port_raw(arcp_204_tx_bundle_addr(l.h(), b, 0)));
  EXPECT_EQ(nullptr, arcp_204_tx_bundle_addr(l.h(), b, 1));
  ASSERT_EQ(2u, arcp_204_tx_bundle_slot_count(l.h(), b));
  EXPECT_EQ(5, arcp_204_tx_bundle_slot(l.h(), b, 0));
  EXPECT_EQ(0, arcp_204_tx_bundle_slot(l.h(), b, 1));

  const uint8_t *st = arcp_tx_bundle_status(l.h(), b);
  // The status takes 10 words, 48 to 67: name offsets at 52 and 54, frames per packet at 56, flow
  // name at 58, value at 60, media type at 64 and the AES67 block's offset at 66. The zero at 54
  // is why the second name is null.
  ASSERT_EQ(l.at(48), st);
  EXPECT_STREQ("s1", arcp_tx_bundle_status_name1(l.h(), st));
  EXPECT_EQ(nullptr, arcp_tx_bundle_status_name2(l.h(), st));
  EXPECT_EQ(16, arcp_tx_bundle_status_fpp(l.h(), st));
  EXPECT_STREQ("flw", arcp_tx_bundle_status_flow_name(l.h(), st));
  EXPECT_EQ(0xDEADBEEFu, arcp_tx_bundle_status_value(l.h(), st));
  EXPECT_EQ(ARCP_TRANSPORT_AES67, arcp_tx_bundle_status_media_type(l.h(), st));
  arcp_aes67_flow_info info{};
  ASSERT_EQ(1, arcp_tx_bundle_status_aes67(l.h(), st, &info));
  EXPECT_EQ(htonl(0x0A000009), info.rtp_address_raw);

  // A status of 5 words has frames per packet but no flow name or type.
  Layout short_status = l;
  // Five words end at byte 57, just after frames per packet. The flow name offset at 58 is still
  // in the message but no longer belongs to the status.
  short_status.put(48, {5});
  st = arcp_tx_bundle_status(short_status.h(), short_status.at(16));
  EXPECT_EQ(16, arcp_tx_bundle_status_fpp(short_status.h(), st));
  EXPECT_EQ(nullptr, arcp_tx_bundle_status_flow_name(short_status.h(), st));
  EXPECT_EQ(0, arcp_tx_bundle_status_media_type(short_status.h(), st));
  EXPECT_EQ(0, arcp_tx_bundle_status_aes67(short_status.h(), st, &info));
}

TEST(ArcpTxBundles, NoStatusBefore2601AndLyingCounts) {
  const Layout old = tx_bundle_page(0x2600);
  // The bytes are the same as in the 0x2601 page, so the version in the header alone hides the
  // status.
  EXPECT_EQ(nullptr, arcp_tx_bundle_status(old.h(), arcp_204_tx_bundles_at_index(old.h(), 0)));
  // 1000 addresses claimed: the list is clamped to the words before the end
  // and the slots behind it are absent.
  Layout lying = tx_bundle_page(0x2601);
  lying.w16(28, {1000});
  const uint8_t *b = arcp_204_tx_bundles_at_index(lying.h(), 0);
  // The address offsets start at 32, and 84 - 32 leaves 52 bytes, or 26 words. They use up the
  // message, so neither slots nor a status offset can follow.
  EXPECT_EQ(26u, arcp_204_tx_bundle_addr_count(lying.h(), b));
  EXPECT_EQ(0u, arcp_204_tx_bundle_slot_count(lying.h(), b));
  EXPECT_EQ(0, arcp_204_tx_bundle_slot(lying.h(), b, 0));
  EXPECT_EQ(nullptr, arcp_tx_bundle_status(lying.h(), b));
  Layout many_slots = tx_bundle_page(0x2601);
  // One address offset at 32 puts the slots at 34; 84 - 34 is 50 bytes, so the 60 claimed are cut
  // to 25.
  many_slots.w16(30, {60});
  EXPECT_EQ(25u,
            arcp_204_tx_bundle_slot_count(many_slots.h(), arcp_204_tx_bundles_at_index(many_slots.h(), 0)));
}

TEST(ArcpTxBundles, RequestBundleIsWrittenAsLaidOut) {
  dgcp_packet p{};
  // The 0xEE fill makes any byte the builder leaves unwritten stand out, the padding at 14 and 15
  // included.
  std::memset(p.message.bytes, 0xee, sizeof p.message.bytes);
  // The order matters: the header comes first, then the entry array, then the bundle, then its
  // address. Each step appends at the message's current end, so the address lands behind the
  // bundle at 40.
  arcp_msg_head_init_vers(&p.message.header, 0x2809, 5, ARCP_OP_TX_FLOW_ADD);
  ASSERT_NE(0u, dgcp_array_msg_buffer_init(&p, 1, 2));
  arcp_audio_format format;
  arcp_audio_format_set(&format, 48000, 24);
  // One address and two slots take 16 fixed bytes, three words of lists and the status offset: 24
  // bytes, from 16 to 39. The address and slot words start at 0 for the caller to fill.
  uint8_t *b = arcp_204_tx_bundles_alloc(&p, 3, &format, 1, 2);
  ASSERT_EQ(p.message.bytes + 16, b);
  dgcp_put_be16(b + 2, 2);
  dgcp_put_be16(b + 18, 5);
  const dgcp_offset_t a = arcp_sockaddr_alloc_inet(&p, htonl(0xEF010203), htons(5555));
  // The returned offset is already in wire order, so it is copied as it is; passing it to
  // dgcp_put_be16 as a number would swap it on a little-endian host.
  std::memcpy(b + 16, &a, 2);
  const Bytes expected{0x28, 0x09, 0x00, 0x30, 0x00, 0x05, 0x22, 0x01, 0x00, 0x00,  // header
                       0x01, 0x01, 0x00, 0x10, 0x00, 0x00,                          // capacity, count, entry
                       0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x18,
                       0x00, 0x01, 0x00, 0x02, 0x00, 0x28, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,  // bundle
                       0x00, 0x02, 0x15, 0xB3, 0xEF, 0x01, 0x02, 0x03};                         // address
  EXPECT_EQ(expected, wire::written(p));
  // The one reserved entry is taken: a second bundle changes nothing.
  EXPECT_EQ(nullptr, arcp_204_tx_bundles_alloc(&p, 4, nullptr, 0, 0));
  EXPECT_EQ(expected, wire::written(p));
  // A bundle that does not fit leaves at most the alignment padding.
  dgcp_packet q{};
  // With two addresses and two slots the bundle needs 26 bytes and would end at 42, over the limit
  // of 40. The array ends at 14, and padding it to 16 is all that may remain.
  q.max_size = 40;
  arcp_msg_head_init_vers(&q.message.header, 0x2809, 5, ARCP_OP_TX_FLOW_ADD);
  dgcp_array_msg_buffer_init(&q, 1, 2);
  EXPECT_EQ(nullptr, arcp_204_tx_bundles_alloc(&q, 3, nullptr, 2, 2));
  // The failed call must not use up the reserved entry, or the smaller bundle below could not be
  // added.
  EXPECT_EQ(0, q.message.bytes[11]);
  EXPECT_EQ(16, dgcp_size(&q.message.header));
  // No format and no counts: only the flow id.
  ASSERT_NE(nullptr, b = arcp_204_tx_bundles_alloc(&q, 9, nullptr, 0, 0));
  EXPECT_EQ(Bytes({0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes(b, b + 18));
}

// A 0x3200 page with a 2.04 bundle at 16: no addresses, one slot with a
// 4-byte channel map at 40, status at 44.
Layout rx_204_page(uint16_t version) {
  Layout l(version, ARCP_OP_RX_FLOWS, 64);
  // The words from 26 are: encoding 24, no addresses, one slot, a map size of 4 bytes, the map's
  // offset 40 and the status offset 44. The status keeps its length byte at 48 and its media type
  // at 56.
  l.put(11, {1})
      .w16(12, {16})
      .w16(16, {1, 0x0003})
      .w32(20, 48000)
      .w16(26, {24, 0, 1, 4, 40, 44})
      .w16(40, {0x0000, 0x0001})
      .put(44, {0, 0x05})
      .w16(46, {0x0003})
      .put(48, {8})
      .w32(52, 0x01020304)
      .w16(56, {3, 60})
      .put(60, {2, 0, 0, 0});
  return l;
}

TEST(ArcpRxBundles, Version204BundleMapAndStatus) {
  const Layout l = rx_204_page(0x2600);
  arcp_rx_bundle_view v{};
  // The return value tells which bundle layout the view holds, and so whether the arcp_204 or
  // arcp_280 accessors apply to v.bundle.
  ASSERT_EQ(ARCP_RX_BUNDLE_204, arcp_rx_bundles_get_at_index(l.h(), 0, &v));
  EXPECT_EQ(1, arcp_rx_bundle_flow_id(v.bundle));
  EXPECT_EQ(3, arcp_rx_bundle_flags(v.bundle));
  EXPECT_EQ(0u, arcp_204_rx_bundle_addr_count(l.h(), v.bundle));
  ASSERT_EQ(1u, arcp_204_rx_bundle_slot_count(l.h(), v.bundle));
  const uint8_t *map = arcp_204_rx_bundle_chan_map(l.h(), v.bundle, 0);
  ASSERT_EQ(l.at(40), map);
  const size_t size = arcp_204_rx_bundle_chan_map_size(v.bundle);
  // Channel c is bit (c - 1) % 16 of word (c - 1) / 16, so 17 gives word 1, bit 0. Channel 33
  // would need a third word, outside the 4-byte map, and 0 is no channel; both answer 0.
  EXPECT_EQ(1, arcp_rx_channel_map_has_chan(map, size, 17));  // bit 0 of the second word
  EXPECT_EQ(0, arcp_rx_channel_map_has_chan(map, size, 1));
  EXPECT_EQ(0, arcp_rx_channel_map_has_chan(map, size, 18));
  EXPECT_EQ(0, arcp_rx_channel_map_has_chan(map, size, 33));
  EXPECT_EQ(0, arcp_rx_channel_map_has_chan(map, size, 0));

  const uint8_t *st = arcp_rx_bundle_status(l.h(), v.bundle);
  ASSERT_EQ(l.at(44), st);
  EXPECT_EQ(5, arcp_rx_bundle_status_byte(st));
  EXPECT_EQ(3, arcp_rx_bundle_status_intf_bits(st));
  EXPECT_EQ(0x01020304u, arcp_rx_bundle_status_value(st));
  EXPECT_EQ(ARCP_TRANSPORT_AES67, arcp_rx_bundle_status_media_type(l.h(), st));
  // A null destination is allowed and just asks whether the block is there.
  EXPECT_EQ(1, arcp_rx_bundle_status_aes67(l.h(), st, nullptr));
  Layout short_status = l;
  // Eight words is the least that carries a media type. A shorter status falls back to DAVED, even
  // though the bytes at 56 still say AES67.
  short_status.put(48, {7});
  EXPECT_EQ(ARCP_TRANSPORT_DAVED, arcp_rx_bundle_status_media_type(short_status.h(), short_status.at(44)));
  // A status of exactly 12 bytes at the message end: the type at 12 is not
  // there to read (found by fuzzing).
  const Bytes cut = wire::truncated(l.m, 56);
  // The view is filled again from the cut copy, since the earlier one points into the whole page
  // and would hide the missing bytes.
  arcp_rx_bundles_get_at_index(wire::hdr(cut), 0, &v);
  st = arcp_rx_bundle_status(wire::hdr(cut), v.bundle);
  ASSERT_EQ(cut.data() + 44, st);
  EXPECT_EQ(ARCP_TRANSPORT_DAVED, arcp_rx_bundle_status_media_type(wire::hdr(cut), st));
  EXPECT_EQ(0, arcp_rx_bundle_status_aes67(wire::hdr(cut), st, nullptr));

  const Layout old = rx_204_page(0x25FF);
  arcp_rx_bundles_get_at_index(old.h(), 0, &v);
  // Version 0x2600, used above, has the status and 0x25FF does not, though the page is otherwise
  // the same.
  EXPECT_EQ(nullptr, arcp_rx_bundle_status(old.h(), v.bundle));
  // A channel map larger than what remains does not resolve.
  Layout big = rx_204_page(0x2600);
  // A 30-byte map at 40 would end at 70, past the 64 bytes of the page, so the size check covers
  // the map's whole extent, not just its start.
  big.w16(32, {30});
  arcp_rx_bundles_get_at_index(big.h(), 0, &v);
  EXPECT_EQ(nullptr, arcp_204_rx_bundle_chan_map(big.h(), v.bundle, 0));
}

// The walker calls this once per assigned slot and hands context back untouched. It must be a
// vector of this exact type, as the cast cannot check it. Pairs are kept in call order, which the
// test compares too.
void collect(void *context, uint16_t id, uint8_t slot) {
  static_cast<std::vector<std::pair<int, int>> *>(context)->emplace_back(id, slot);
}

TEST(ArcpRxBundles, Version280BundleAndChannelMaps) {
  const Layout l = rx_280_page();
  arcp_rx_bundle_view v{};
  ASSERT_EQ(ARCP_RX_BUNDLE_280, arcp_rx_bundles_get_at_index(l.h(), 0, &v));
  const uint8_t *b = v.bundle;
  EXPECT_EQ(2u, arcp_280_rx_bundle_addr_count(l.h(), b));
  EXPECT_EQ(htonl(0x0A010001), arcp_sockaddr_inaddr_raw(arcp_280_rx_bundle_addr(l.h(), b, 1)));
  // An index past the address count gives null, as with the older bundle layout.
  EXPECT_EQ(nullptr, arcp_280_rx_bundle_addr(l.h(), b, 2));
  EXPECT_EQ(3, arcp_280_rx_bundle_media_type(l.h(), b));
  EXPECT_EQ(1, arcp_280_rx_bundle_aes67(l.h(), b, nullptr));
  EXPECT_EQ(0xA5A5A5A5u, arcp_280_rx_bundle_status_value(l.h(), b));
  EXPECT_EQ(2, arcp_280_rx_bundle_slot_count(l.h(), b));
  EXPECT_EQ(7, arcp_280_rx_bundle_status_byte(l.h(), b));
  EXPECT_EQ(2, arcp_280_rx_bundle_intf_bits(l.h(), b));
  const uint8_t *map = arcp_280_rx_bundle_channel_map(l.h(), b);
  ASSERT_EQ(l.at(84), map);

  // Slot 3 is above the flow's two slots; the count-0 map is skipped; the
  // all-zero map ends the chain.
  std::vector<std::pair<int, int>> got;
  // The 2 is the flow's slot count and bounds the slot numbers, which start at 1. An entry above
  // it is left out without failing the walk, unlike a broken chain.
  EXPECT_EQ(AUD_SUCCESS, arcp_280_rx_channel_maps_walk(l.h(), map, 2, collect, &got));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}, {4, 2}}), got);
}

TEST(ArcpRxBundles, ChannelMapChainFaults) {
  // A map holds its count 2 bytes in and the offset of the next map 4 bytes in, so 86 and 88
  // belong to the map at 84, and 98 and 100 to the one at 96.
  struct Case {
    const char *what;
    size_t at;
    Bytes bytes;
  } cases[] = {
      {"odd count", 86, be16({3})},
      {"next points back", 88, be16({84})},
      {"second map points at itself", 100, be16({96})},
      {"next past the end", 100, be16({108})},
      {"slots past the end", 98, be16({40})},
  };
  for (const Case &c : cases) {
    // A fresh page for each case keeps the faults apart. Only the error is asserted, not the pairs
    // collected before the walker reached the fault.
    Layout l = rx_280_page();
    l.put(c.at, c.bytes);
    std::vector<std::pair<int, int>> got;
    EXPECT_EQ(AUD_ERR_INVALIDDATA,
              arcp_280_rx_channel_maps_walk(l.h(), arcp_280_rx_bundle_channel_map(l.h(), l.at(16)), 2,
                                            collect, &got))
        << c.what;
  }
}

// A 0x3240 response: template at 16, its channel block at 64.
Layout template_page() {
  const std::string long_name(32, 'n');
  Layout l(0x2809, ARCP_OP_RX_TEMPLATES, 168);
  // The two head words give the first template and the first channel block, which form separate
  // chains. In the template, 18 is the id, 20 the next offset, 32 to 36 the name offsets and 58
  // the address list. In the block, 66 is the next offset and 68 the channel count.
  l.w16(12, {16, 64})
      .w16(18, {7, 0, 64})
      .w32(24, 0x11111111)
      .w32(28, 0x22222222)
      .w16(32, {92, 0, 120, 0x3333})
      .w32(40, 48000)
      .w16(46, {24})
      .w16(58, {154})
      .w16(64, {7, 0, 2})
      .w16(72, {3, 0x0005, 0x10, 112})
      .w16(80, {4, 0, 0, 0})
      .str(92, "tmpl")
      .str(112, "in3")
      .str(120, long_name.c_str())
      .put(154, {0, 1, 0x01, 0, 0, 160})
      .put(160, {0, 2, 0x13, 0x88, 10, 0, 0, 3});
  return l;
}

TEST(ArcpRxTemplates, TemplateAndChannels) {
  const Layout l = template_page();
  // It starts as an error so that the success checked below must have been written by the call.
  aud_error_t err = AUD_ERR_NOTFOUND;
  const uint8_t *t = arcp_rx_template_next_flow(l.h(), nullptr, &err);
  ASSERT_EQ(l.at(16), t);
  EXPECT_EQ(AUD_SUCCESS, err);
  arcp_rx_template tmpl;
  // The last argument is the most addresses to keep. The list at 154 holds a count of 1, then
  // flags 0x01 and the address offset 160.
  ASSERT_EQ(AUD_SUCCESS, arcp_rx_template_read_flow(l.h(), t, &tmpl, 4));
  EXPECT_EQ(7, tmpl.id);
  EXPECT_EQ(0x11111111u, tmpl.value1);
  EXPECT_STREQ("tmpl", tmpl.name);
  EXPECT_STREQ("", tmpl.name2);  // 32 characters: not kept
  EXPECT_STREQ("", tmpl.name3);
  EXPECT_EQ(0x3333, tmpl.value22);
  EXPECT_EQ(48000u, tmpl.rate);
  EXPECT_EQ(24, tmpl.encoding);
  ASSERT_EQ(1u, tmpl.address_count);
  EXPECT_EQ(1, tmpl.addresses[0].flags);
  EXPECT_EQ(htonl(0x0A000003), tmpl.addresses[0].inaddr_raw);
  EXPECT_EQ(htons(5000), tmpl.addresses[0].port_raw);
  // A limit of 0 still succeeds and leaves the address list out.
  EXPECT_EQ(AUD_SUCCESS, arcp_rx_template_read_flow(l.h(), t, &tmpl, 0));
  EXPECT_EQ(0u, tmpl.address_count);
  // Null with AUD_SUCCESS is the normal end of the chain, and null with an error is a broken one.
  // A loop over templates has to look at err to tell them apart.
  EXPECT_EQ(nullptr, arcp_rx_template_next_flow(l.h(), t, &err));
  EXPECT_EQ(AUD_SUCCESS, err);

  const uint8_t *block = arcp_rx_template_next_chans(l.h(), nullptr, &err);
  ASSERT_EQ(l.at(64), block);
  arcp_rx_template_channel chans[128];
  // The count goes in as the room in the array and comes out as the entries written, so it must be
  // set again before each call.
  uint32_t count = 128;
  uint16_t id = 0;
  ASSERT_EQ(AUD_SUCCESS, arcp_rx_template_read_chans(l.h(), block, &id, chans, &count));
  EXPECT_EQ(7, id);
  ASSERT_EQ(2u, count);
  EXPECT_EQ(3, chans[0].rx_channel_id);
  EXPECT_EQ(5, chans[0].status);
  EXPECT_EQ(0x10, chans[0].value);
  EXPECT_STREQ("in3", chans[0].sub_channel);
  EXPECT_STREQ("", chans[1].sub_channel);
  count = 1;
  // With room for one of two channels the call still reports success; nothing tells the caller
  // that the rest was left out.
  ASSERT_EQ(AUD_SUCCESS, arcp_rx_template_read_chans(l.h(), block, &id, chans, &count));
  EXPECT_EQ(1u, count);
  // A lying channel count is clamped to the entries before the end.
  Layout lying = l;
  lying.w16(68, {500});
  count = 128;
  ASSERT_EQ(AUD_SUCCESS, arcp_rx_template_read_chans(lying.h(), lying.at(64), &id, chans, &count));
  // Entries are 8 bytes from 72, and 168 - 72 is 96, so 12 fit. The count also stays within the
  // 128 of the array.
  EXPECT_EQ(12u, count);
}

TEST(ArcpRxTemplates, ChainsThatPointBackEnd) {
  aud_error_t err = AUD_SUCCESS;
  Layout self = template_page();
  // The next offset now names the template itself. Refusing any step that does not go forward
  // bounds the walk by the message length, so a loop cannot keep a caller busy.
  self.w16(20, {16});
  EXPECT_EQ(nullptr, arcp_rx_template_next_flow(self.h(), self.at(16), &err));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, err);
  Layout back = template_page();
  // The channel blocks follow the same forward rule: the block at 64 names itself as next.
  back.w16(66, {64});
  EXPECT_EQ(nullptr, arcp_rx_template_next_chans(back.h(), back.at(64), &err));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, err);
  Layout past = template_page();
  // Position 164 is inside the 168 bytes, but a template there would end at 208.
  past.w16(20, {164});  // beyond, but a template needs 44 bytes
  EXPECT_EQ(nullptr, arcp_rx_template_next_flow(past.h(), past.at(16), &err));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, err);
  Layout bad_list = template_page();
  // An odd list offset fails the whole read; the template is not returned with its addresses
  // missing.
  bad_list.w16(58, {155});
  arcp_rx_template tmpl;
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_rx_template_read_flow(bad_list.h(), bad_list.at(16), &tmpl, 4));
  Layout bad_address = template_page();
  // Only the low byte of the address offset changes, from 160 to 162. That is misaligned, and 8
  // bytes from there would also pass the end.
  bad_address.put(159, {162});
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_rx_template_read_flow(bad_address.h(), bad_address.at(16), &tmpl, 4));
}

}  // namespace
