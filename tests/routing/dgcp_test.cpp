// DGCP framing: the header, the writer context, checked offsets, array,
// static array and property messages, and extensible-data chains, against
// bytes written by hand from the layouts.
#include "dgcp.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using wire::Bytes;
using wire::hdr;

dgcp_offset_t off(uint16_t position) {
  return dgcp_offset_store(position);
}

TEST(DgcpHeader, InitWritesBigEndianHeaderWithSize10) {
  dgcp_packet p{};
  std::memset(p.message.bytes, 0xee, 10);
  dgcp_init(&p.message.header, 0x2809, 0xBEEF, 0x2000);
  EXPECT_EQ((Bytes{0x28, 0x09, 0x00, 0x0A, 0xBE, 0xEF, 0x20, 0x00, 0x00, 0x00}), wire::written(p));
  EXPECT_EQ(0x2809, dgcp_version(&p.message.header));
  EXPECT_EQ(0xBEEF, dgcp_seqnum(&p.message.header));
  EXPECT_EQ(0x2000, dgcp_opcode(&p.message.header));
  EXPECT_EQ(0, dgcp_status(&p.message.header));
  dgcp_set_seqnum(&p.message.header, 0x0102);
  dgcp_set_size(&p.message.header, 0x0304);
  EXPECT_EQ(0x01, p.message.bytes[4]);
  EXPECT_EQ(0x03, p.message.bytes[2]);
  EXPECT_EQ(0x0304, dgcp_size(&p.message.header));
}

TEST(DgcpContext, MaximumZeroMeans1400AndIsStored) {
  dgcp_packet p{};
  dgcp_init(&p.message.header, 1, 1, 1);
  EXPECT_EQ(1400u, dgcp_set_msg_size(&p, 1400));
  EXPECT_EQ(1400u, p.max_size);
  EXPECT_EQ(0u, dgcp_set_msg_size(&p, 1401));
  EXPECT_EQ(1400, dgcp_size(&p.message.header));
  // A maximum above the buffer is held to the buffer.
  p.max_size = 5000;
  EXPECT_EQ(0u, dgcp_set_msg_size(&p, 1401));
}

TEST(DgcpContext, SizingRulesAndRefusals) {
  dgcp_packet p{};
  p.max_size = 100;
  dgcp_init(&p.message.header, 1, 1, 1);
  EXPECT_EQ(10u, dgcp_set_msg_size(&p, 0));
  EXPECT_EQ(0u, dgcp_set_msg_size(&p, 9));
  EXPECT_EQ(30u, dgcp_set_data_size(&p, 20));
  EXPECT_EQ(0u, dgcp_set_data_size(&p, 91));
  EXPECT_EQ(30, dgcp_size(&p.message.header));
  EXPECT_EQ(100u, dgcp_increment_size(&p, 70));
  EXPECT_EQ(0u, dgcp_increment_size(&p, 1));
  EXPECT_EQ(0u, dgcp_increment_size(&p, SIZE_MAX));
  EXPECT_EQ(100, dgcp_size(&p.message.header));
}

TEST(DgcpAllocate, AlignsZeroesAndReturnsNetworkOrderOffsets) {
  dgcp_packet p{};
  std::memset(p.message.bytes, 0xee, sizeof p.message.bytes);
  p.max_size = 24;
  dgcp_init(&p.message.header, 1, 1, 1);
  ASSERT_EQ(11u, dgcp_increment_size(&p, 1));
  uint8_t *data = nullptr;
  const dgcp_offset_t o = dgcp_offset_allocate(&p, 3, 2, &data);
  EXPECT_EQ(0x00, reinterpret_cast<const uint8_t *>(&o)[0]);
  EXPECT_EQ(12, reinterpret_cast<const uint8_t *>(&o)[1]);
  EXPECT_EQ(p.message.bytes + 12, data);
  EXPECT_EQ(15, dgcp_size(&p.message.header));
  EXPECT_EQ((Bytes{0xee, 0, 0, 0, 0}), Bytes(p.message.bytes + 10, p.message.bytes + 15));

  // Length 0 is refused; a length past the maximum is refused after the
  // padding (to 16) has been made; the size stays even.
  EXPECT_EQ(0, dgcp_offset_allocate(&p, 0, 0, nullptr));
  EXPECT_EQ(0, dgcp_offset_allocate(&p, 9, 1, nullptr));
  EXPECT_EQ(16, dgcp_size(&p.message.header));
  // Padding that would itself pass the maximum changes nothing.
  ASSERT_EQ(23u, dgcp_set_msg_size(&p, 23));
  EXPECT_EQ(0, dgcp_offset_allocate(&p, 1, 4, nullptr));
  EXPECT_EQ(23, dgcp_size(&p.message.header));

  const uint8_t src[1] = {0x5a};
  EXPECT_EQ(off(23), dgcp_offset_allocate_data(&p, 1, 0, src));
  EXPECT_EQ(0x5a, p.message.bytes[23]);
  EXPECT_EQ(0, dgcp_offset_allocate_data(&p, 1, 0, src));
}

TEST(DgcpAllocate, Strings) {
  dgcp_packet p{};
  dgcp_init(&p.message.header, 1, 1, 1);
  ASSERT_EQ(11u, dgcp_increment_size(&p, 1));
  EXPECT_EQ(0, dgcp_store_string(&p, nullptr));
  EXPECT_EQ(off(11), dgcp_store_string(&p, "ab"));  // unaligned, with its NUL
  EXPECT_EQ(off(14), dgcp_store_string(&p, ""));
  EXPECT_EQ(0, dgcp_offset_allocate_string(&p, ""));
  EXPECT_EQ(0, dgcp_offset_allocate_string(&p, nullptr));
  EXPECT_EQ(off(15), dgcp_offset_allocate_string(&p, "c"));
  EXPECT_EQ((Bytes{'a', 'b', 0, 0, 'c', 0}), Bytes(p.message.bytes + 11, p.message.bytes + 17));
}

TEST(DgcpResolve, BoundsAlignmentAndMinimumSize) {
  // 20-byte message.
  const Bytes m = wire::message(1, 1, 1, Bytes(10, 0));
  struct Case {
    const char *what;
    uint16_t offset;
    size_t lower, upper;
    unsigned shift;
    size_t min;
    bool ok;
    size_t remaining;
  } cases[] = {
      {"offset 0 is none", 0, 0, 0, 0, 0, false, 0},
      {"offset 9 below the raised lower bound", 9, 0, 0, 0, 0, false, 0},
      {"offset 10 is the first", 10, 0, 0, 0, 0, true, 10},
      {"below an explicit lower bound", 12, 14, 0, 0, 0, false, 0},
      {"offset at the end", 20, 0, 0, 0, 0, false, 0},
      {"odd offset with shift 1", 11, 0, 0, 1, 0, false, 0},
      {"even offset with shift 1", 12, 0, 0, 1, 0, true, 8},
      {"offset 14 with shift 3", 14, 0, 0, 3, 0, false, 0},
      {"minimum size exactly to the end", 12, 0, 0, 0, 8, true, 8},
      {"minimum size one past the end", 12, 0, 0, 0, 9, false, 0},
      {"upper bound narrows the end", 12, 0, 16, 0, 4, true, 4},
      {"upper bound narrows the end too far", 12, 0, 16, 0, 5, false, 0},
      {"upper bound beyond the message", 12, 0, 99, 0, 8, true, 8},
      {"upper bound not above the lower", 12, 12, 12, 0, 0, false, 0},
  };
  for (const Case &c : cases) {
    size_t remaining = 12345;
    const uint8_t *p =
        dgcp_offset_resolve_sized(hdr(m), off(c.offset), c.lower, c.upper, c.shift, c.min, &remaining);
    EXPECT_EQ(c.ok, p != nullptr) << c.what;
    if (c.ok && p) {
      EXPECT_EQ(m.data() + c.offset, p) << c.what;
      EXPECT_EQ(c.remaining, remaining) << c.what;
    }
  }
  EXPECT_EQ(m.data() + 16, dgcp_offset_resolve(hdr(m), off(16), 0, 2, 4));
  EXPECT_EQ(nullptr, dgcp_offset_resolve(hdr(m), off(16), 0, 2, 5));
}

TEST(DgcpResolve, StringsMustEndInsideTheMessage) {
  const Bytes m = wire::message(1, 1, 1, wire::cat({wire::text("abc"), {'x', 'y'}}));
  size_t len = 0;
  EXPECT_STREQ("abc", dgcp_offset_resolve_str_len(hdr(m), off(10), 0, &len));
  EXPECT_EQ(3u, len);
  EXPECT_STREQ("", dgcp_offset_resolve_str_len(hdr(m), off(13), 0, &len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(nullptr, dgcp_offset_resolve_str_len(hdr(m), off(14), 0, &len));  // "xy" without NUL
  EXPECT_EQ(nullptr, dgcp_offset_resolve_str_len(hdr(m), off(10), 11, &len));
  EXPECT_STREQ("abc", dgcp_get_string(hdr(m), off(10), 0, 0, &len));
  // An upper bound that cuts the text before its NUL.
  EXPECT_EQ(nullptr, dgcp_get_string(hdr(m), off(10), 0, 13, &len));
  EXPECT_EQ(nullptr, dgcp_get_string(hdr(m), off(14), 0, 0, &len));
}

TEST(DgcpResolve, OffsetArrayCountMustFit) {
  // Offset array at 10: field, count 2, offsets 14 and 16; then data.
  const Bytes good = wire::message(1, 1, 1, wire::cat({{0, 2}, wire::be16({14, 0}), {1, 2}}));
  const uint8_t *a = dgcp_offset_array_resolve(hdr(good), off(10), 0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(2u, dgcp_offset_array_count(a));
  EXPECT_EQ(off(14), dgcp_offset_array_entry(a, 0));
  EXPECT_EQ(0, dgcp_offset_array_entry(a, 1));
  EXPECT_EQ(0, dgcp_offset_array_entry(a, 2));
  // Count 3: the third offset would pass the end.
  const Bytes lying = wire::message(1, 1, 1, wire::cat({{0, 3}, wire::be16({14, 0})}));
  EXPECT_EQ(nullptr, dgcp_offset_array_resolve(hdr(lying), off(10), 0));
  EXPECT_EQ(nullptr, dgcp_offset_array_resolve(hdr(good), off(11), 0));
}

TEST(DgcpResolve, PointerChecks) {
  const Bytes m = wire::message(1, 1, 1, Bytes(6, 0));
  EXPECT_EQ(-1, dgcp_packet_validate_ptr(hdr(m), m.data() - 1));
  EXPECT_EQ(0, dgcp_packet_validate_ptr(hdr(m), m.data() + 15));
  EXPECT_EQ(1, dgcp_packet_validate_ptr(hdr(m), m.data() + 16));
  EXPECT_EQ(0, dgcp_packet_object_is_valid(hdr(m), m.data() + 9, 1));
  EXPECT_EQ(1, dgcp_packet_object_is_valid(hdr(m), m.data() + 10, 6));
  EXPECT_EQ(0, dgcp_packet_object_is_valid(hdr(m), m.data() + 10, 7));
}

TEST(DgcpArray, EntriesAreZeroedCountedAndBounded) {
  dgcp_packet p{};
  std::memset(p.message.bytes, 0xee, sizeof p.message.bytes);
  dgcp_init(&p.message.header, 1, 7, 2);
  ASSERT_EQ(12u, dgcp_array_msg_init(&p));
  uint8_t *e = dgcp_array_msg_alloc_entry(&p, 4);
  ASSERT_NE(nullptr, e);
  e[1] = 0x11;
  ASSERT_NE(nullptr, dgcp_array_msg_alloc_entry(&p, 4));
  EXPECT_EQ((Bytes{0, 1, 0, 20, 0, 7, 0, 2, 0, 0, 0, 2, 0, 0x11, 0, 0, 0, 0, 0, 0}), wire::written(p));

  // At 255 entries the one-byte count is full: refused, never wrapped.
  dgcp_array_msg_init(&p);
  for (int i = 0; i < 255; i++) {
    ASSERT_NE(nullptr, dgcp_array_msg_alloc_entry(&p, 2)) << i;
  }
  const Bytes before = wire::written(p);
  EXPECT_EQ(nullptr, dgcp_array_msg_alloc_entry(&p, 2));
  EXPECT_EQ(before, wire::written(p));

  // Refused at the maximum, and when data follows the entries.
  p.max_size = 16;
  dgcp_array_msg_init(&p);
  ASSERT_NE(nullptr, dgcp_array_msg_alloc_entry(&p, 4));
  EXPECT_EQ(nullptr, dgcp_array_msg_alloc_entry(&p, 4));
  p.max_size = 0;
  ASSERT_NE(0, dgcp_store_string(&p, "x"));
  EXPECT_EQ(nullptr, dgcp_array_msg_alloc_entry(&p, 4));
}

TEST(DgcpArray, BufferFormReservesAndRefusesPastCapacity) {
  dgcp_packet p{};
  dgcp_init(&p.message.header, 1, 1, 1);
  EXPECT_EQ(0u, dgcp_array_msg_buffer_init(&p, 256, 2));
  EXPECT_EQ(0u, dgcp_array_msg_buffer_init(&p, 200, 7));  // 1400 + 12 > 1400
  ASSERT_EQ(20u, dgcp_array_msg_buffer_init(&p, 2, 4));
  EXPECT_EQ(2, p.message.bytes[10]);
  EXPECT_EQ(0, p.message.bytes[11]);
  EXPECT_EQ(p.message.bytes + 12, dgcp_array_msg_buffer_alloc_entry(&p, 4));
  EXPECT_EQ(p.message.bytes + 16, dgcp_array_msg_buffer_alloc_entry(&p, 4));
  EXPECT_EQ(nullptr, dgcp_array_msg_buffer_alloc_entry(&p, 4));
  EXPECT_EQ(20, dgcp_size(&p.message.header));
}

TEST(DgcpArray, ReadersClampALyingCount) {
  // Count 5 of 4-byte entries, but only 2 fit; data after them.
  const Bytes m = wire::message(1, 1, 1, wire::cat({{0, 5}, wire::be16({1, 22, 2, 0}), {'h', 0}}));
  EXPECT_EQ(5u, dgcp_array_msg_count(hdr(m)));
  EXPECT_EQ(2u, dgcp_array_msg_count_fitting(hdr(m), 4));
  EXPECT_EQ(m.data() + 16, dgcp_array_msg_entry_at_index(hdr(m), 1, 4));
  EXPECT_EQ(nullptr, dgcp_array_msg_entry_at_index(hdr(m), 2, 4));
  EXPECT_EQ(20u, dgcp_array_msg_size(hdr(m), 4));
  EXPECT_EQ(nullptr, dgcp_array_msg_buffer_get_string(hdr(m), off(22), 4));  // at the end
  EXPECT_STREQ("h", dgcp_array_msg_buffer_get_string(hdr(m), off(20), 4));
  EXPECT_EQ(nullptr, dgcp_array_msg_buffer_get_string(hdr(m), off(19), 4));  // inside the entries
  // A message too short for the count byte has no entries.
  const Bytes bare = wire::message(1, 1, 1, {});
  EXPECT_EQ(0u, dgcp_array_msg_count(hdr(bare)));
  EXPECT_EQ(nullptr, dgcp_array_msg_entry_at_index(hdr(bare), 0, 2));
  EXPECT_EQ(0u, dgcp_array_msg_count_fitting(hdr(wire::truncated(m, 11)), 4));
}

TEST(DgcpArray, OffsetEntriesResolveAlignedAboveTheEntries) {
  // Two offset entries (end of entries 16): 16 good, 14 inside the entries;
  // a third at 18 misaligned.
  const Bytes m = wire::message(1, 1, 1, wire::cat({{0, 3}, wire::be16({16, 14, 18}), Bytes(8, 0)}));
  EXPECT_EQ(nullptr, dgcp_array_msg_offset_at_index(hdr(m), 0, 4));  // 16 is inside the 3 entries (end 18)
  const Bytes m2 = wire::message(1, 1, 1, wire::cat({{0, 2}, wire::be16({16, 14}), Bytes(8, 0)}));
  EXPECT_EQ(m2.data() + 16, dgcp_array_msg_offset_at_index(hdr(m2), 0, 8));
  EXPECT_EQ(nullptr, dgcp_array_msg_offset_at_index(hdr(m2), 0, 9));
  EXPECT_EQ(nullptr, dgcp_array_msg_offset_at_index(hdr(m2), 1, 4));
  EXPECT_EQ(nullptr, dgcp_array_msg_offset_at_index(hdr(m2), 2, 4));
  EXPECT_EQ(nullptr, dgcp_array_msg_offset_at_index(hdr(m), 2, 4));  // 18: not 4-byte aligned
}

TEST(DgcpStaticArray, InitSizesAndCapacity) {
  dgcp_packet p{};
  std::memset(p.message.bytes, 0xee, sizeof p.message.bytes);
  dgcp_init(&p.message.header, 1, 1, 0x2438);
  ASSERT_EQ(42u, dgcp_static_array_msg_init(&p, 3, 7));
  Bytes expected{0, 1, 0, 42, 0, 1, 0x24, 0x38, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 3, 0};
  expected.resize(42, 0);
  EXPECT_EQ(expected, wire::written(p));
  EXPECT_EQ(20u, dgcp_static_array_msg_init(&p, 0, 7));
  EXPECT_EQ(0u, dgcp_static_array_msg_init(&p, 256, 1));
  EXPECT_EQ(0u, dgcp_static_array_msg_init(&p, 201, 7));
  EXPECT_EQ(0u, dgcp_static_array_msg_init(nullptr, 1, 1));
  ASSERT_EQ(34u, dgcp_static_array_msg_init(&p, 2, 7));
  EXPECT_EQ(p.message.bytes + 20, dgcp_static_array_msg_alloc_entry(&p));
  EXPECT_EQ(p.message.bytes + 27, dgcp_static_array_msg_alloc_entry(&p));
  EXPECT_EQ(nullptr, dgcp_static_array_msg_alloc_entry(&p));
  EXPECT_EQ(2, p.message.bytes[19]);
  dgcp_static_array_msg_decrement(&p);
  EXPECT_EQ(1, p.message.bytes[19]);
  EXPECT_EQ(p.message.bytes + 27, dgcp_static_array_msg_alloc_entry(&p));
}

TEST(DgcpProperties, QueryAndLookup) {
  dgcp_packet p{};
  dgcp_init(&p.message.header, 0x2809, 3, 0x1100);
  dgcp_array_msg_init(&p);
  ASSERT_NE(nullptr, dgcp_props_query_alloc(&p, 0x0201));
  ASSERT_NE(nullptr, dgcp_props_query_alloc(&p, 0x8204));
  EXPECT_EQ((Bytes{0x28, 0x09, 0, 16, 0, 3, 0x11, 0x00, 0, 0, 0, 2, 0x02, 0x01, 0x82, 0x04}),
            wire::written(p));

  // Count 3 claimed, two entries present: the third key is never read.
  const Bytes m = wire::message(0x2809, 0x1100, 1,
                                wire::cat({{0, 3}, wire::be16({0x0201, 7, 0x8204, 20}), {0x82, 0x05}}));
  const uint8_t *e = dgcp_props_by_key(hdr(m), 0x8204);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0x8204, dgcp_prop_key(e));
  EXPECT_EQ(20, dgcp_prop_valint(e));
  EXPECT_EQ(off(20), dgcp_prop_offset(e));
  EXPECT_EQ(7, dgcp_prop_valint(dgcp_props_by_key(hdr(m), 0x0201)));
  EXPECT_EQ(nullptr, dgcp_props_by_key(hdr(m), 0x8205));
}

// A chain of segments {own words, rest words, type, payload...}.
Bytes seg(uint8_t own, uint8_t rest, uint16_t type, size_t payload_words) {
  Bytes s{own, rest, uint8_t(type >> 8), uint8_t(type)};
  s.resize(4 + payload_words * 2, 0);
  return s;
}

TEST(DgcpExtensible, ChainRules) {
  // At 12: three segments of 2, 3 and 2 words (rest 7, 5, 2).
  const Bytes m =
      wire::message(1, 1, 1, wire::cat({{0, 0}, seg(2, 7, 0x11, 0), seg(3, 5, 0x22, 1), seg(2, 2, 0x33, 0)}));
  const uint8_t *first = dgcp_extensible_data_resolve(hdr(m), off(12), 0, 2, 4);
  ASSERT_NE(nullptr, first);
  const uint8_t *segs[4] = {};
  ASSERT_EQ(3u, dgcp_extensible_data_get_segments(first, segs, 4));
  EXPECT_EQ(m.data() + 16, segs[1]);
  EXPECT_EQ(m.data() + 22, segs[2]);
  EXPECT_EQ(2u, dgcp_extensible_data_get_segments(first, segs, 2));
  dgcp_extensible_seg_info info{};
  ASSERT_EQ(AUD_SUCCESS, dgcp_extensible_data__get_seg_info(segs[1], &info));
  EXPECT_EQ(6u, info.length);
  EXPECT_EQ(0x22, info.type);
  EXPECT_EQ(nullptr, dgcp_extensible_data_resolve(hdr(m), off(12), 0, 2, 5));  // own 4 bytes < 5
  EXPECT_EQ(nullptr, dgcp_extensible_data_resolve(hdr(m), off(14), 0, 2, 0));  // misaligned

  struct Case {
    const char *what;
    Bytes chain;
    size_t segments;
  } cases[] = {
      {"second claims more than remains", wire::cat({seg(2, 4, 1, 0), seg(3, 3, 2, 1)}), 1},
      {"second's rest beyond what remains", wire::cat({seg(2, 4, 1, 0), seg(2, 3, 2, 0)}), 1},
      {"second's rest below its own length", wire::cat({seg(2, 5, 1, 0), seg(3, 2, 2, 1)}), 1},
      {"second with own length 0", wire::cat({seg(2, 4, 1, 0), {0, 0, 0, 0}}), 1},
      {"second as the last (rest 0)", wire::cat({seg(2, 4, 1, 0), seg(2, 0, 2, 0)}), 2},
      {"rest equal to own: no second", wire::cat({seg(2, 2, 1, 0), seg(2, 0, 2, 0)}), 1},
  };
  for (const Case &c : cases) {
    const Bytes mc = wire::message(1, 1, 1, wire::cat({{0, 0}, c.chain}));
    const uint8_t *s = dgcp_extensible_data_resolve(hdr(mc), off(12), 0, 1, 2);
    ASSERT_NE(nullptr, s) << c.what;
    EXPECT_EQ(c.segments, dgcp_extensible_data_get_segments(s, segs, 4)) << c.what;
  }

  // Rest of chain or own length past the message end.
  const Bytes past = wire::message(1, 1, 1, wire::cat({{0, 0}, seg(2, 3, 1, 0)}));
  EXPECT_EQ(nullptr, dgcp_extensible_data_resolve(hdr(past), off(12), 0, 1, 2));
  const Bytes own_past = wire::message(1, 1, 1, wire::cat({{0, 0}, {9, 1, 0, 1}}));
  EXPECT_EQ(nullptr, dgcp_extensible_data_resolve(hdr(own_past), off(12), 0, 1, 2));

  const uint8_t one_word[2] = {1, 0};
  EXPECT_EQ(AUD_ERR_INVALIDDATA, dgcp_extensible_data__get_seg_info(one_word, &info));
}

TEST(DgcpExtensible, OffsetArrayElements) {
  // Offset array at 10 (count 2): element at 16, second entry 0.
  const Bytes m = wire::message(1, 1, 1, wire::cat({{0, 2}, wire::be16({16, 0}), seg(2, 0, 7, 0)}));
  const uint8_t *a = dgcp_offset_array_resolve(hdr(m), off(10), 0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(m.data() + 16, dgcp_offset_array_resolve_extensible_element(hdr(m), a, 0, 2, 4));
  EXPECT_EQ(nullptr, dgcp_offset_array_resolve_extensible_element(hdr(m), a, 1, 2, 4));
  EXPECT_EQ(nullptr, dgcp_offset_array_resolve_extensible_element(hdr(m), a, 2, 2, 4));
}

}  // namespace
