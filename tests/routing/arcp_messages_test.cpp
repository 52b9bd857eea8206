// ARCP requests the stack writes and the device-wide responses it reads,
// against bytes written by hand from the layouts.
#include "arcp.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using wire::be16;
using wire::Bytes;
using wire::cat;
using wire::hdr;

// A request under construction. The fill covers only the message bytes and comes before the header
// is written; p stays public because the builders take its address and some tests lower max_size
// after construction.
struct Packet {
  dgcp_packet p{};
  Packet(uint16_t opcode, uint16_t version = 0x280D, uint16_t seq = 0x0042) {
    std::memset(p.message.bytes, 0xee, sizeof p.message.bytes);  // stale bytes of an earlier message
    arcp_msg_head_init_vers(&p.message.header, version, seq, opcode);
  }
  Bytes bytes() const { return wire::written(p); }
};

// In these rows a page status also counts as success, with or without the top bit: 0x8112 and
// 0x0112. 0x1112 is neither. 0x8000 is success while 0x0000 is not, and not-supported holds for
// 0x0030 and 0x1031 but not for 0x0130.
TEST(ArcpStatus, Classes) {
  struct Case {
    uint16_t status;
    int success, page, not_supported;
  } cases[] = {
      {0x0001, 1, 0, 0}, {0x8112, 1, 1, 0}, {0x0112, 1, 1, 0}, {0x1112, 0, 0, 0},
      {0x8001, 1, 0, 0}, {0x8000, 1, 0, 0}, {0x0030, 0, 0, 1}, {0x1031, 0, 0, 1},
      {0x0130, 0, 0, 0}, {0x0601, 0, 0, 0}, {0x000F, 0, 0, 0}, {0x0000, 0, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.success, arcp_status_is_success(c.status)) << std::hex << c.status;
    EXPECT_EQ(c.page, arcp_status_is_page(c.status)) << std::hex << c.status;
    EXPECT_EQ(c.not_supported, arcp_status_is_not_supported(c.status)) << std::hex << c.status;
  }
}

TEST(ArcpRequests, EmptyRequestIsTheHeader) {
  Packet q(ARCP_OP_CAPABILITIES, 0x2809, 0x1234);
  EXPECT_EQ((Bytes{0x28, 0x09, 0x00, 0x0A, 0x12, 0x34, 0x10, 0x00, 0x00, 0x00}), q.bytes());
}

TEST(ArcpRequests, RangeQueryFromOne) {
  Packet q(ARCP_OP_TX_CHANNELS);
  ASSERT_EQ(1, arcp_query_range_init(&q.p));
  ASSERT_EQ(1, arcp_query_range_add_range(&q.p, 1, 0));
  // Ranges start at 12 behind the count and take 4 bytes, so one range gives a length of 16. The
  // refused range 0, 0 below must leave that length alone.
  EXPECT_EQ(
      (Bytes{0x28, 0x0D, 0x00, 0x10, 0x00, 0x42, 0x20, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}),
      q.bytes());
  EXPECT_EQ(0, arcp_query_range_add_range(&q.p, 0, 0));
  EXPECT_EQ(16, dgcp_size(&q.p.message.header));
}

TEST(ArcpRequests, IdListMergesRuns) {
  Packet q(ARCP_OP_TX_LABELS);
  arcp_query_range_init(&q.p);
  EXPECT_EQ(0, arcp_query_range_add_id(&q.p, 0));
  for (uint16_t id : {3, 4, 5, 9}) {
    ASSERT_EQ(1, arcp_query_range_add_id(&q.p, id));
  }
  // 3, 4 and 5 collapse into the range {3, 5}, while the single id 9 is stored as {0, 9}, with 0
  // in the first place. Two ranges make 12 + 2 * 4 = 20 bytes, the 0x14 in the header.
  EXPECT_EQ(
      cat({{0x28, 0x0D, 0x00, 0x14, 0x00, 0x42, 0x20, 0x10, 0x00, 0x00, 0x00, 0x02}, be16({3, 5, 0, 9})}),
      q.bytes());
  uint16_t first = 0, last = 0;
  const dgcp_header *m = &q.p.message.header;
  ASSERT_EQ(2u, arcp_query_range_count(m));
  ASSERT_EQ(1, arcp_query_range_at_index(m, 1, &first, &last));
  EXPECT_EQ(0, first);
  EXPECT_EQ(9, last);
  EXPECT_EQ(0, arcp_query_range_at_index(m, 2, &first, &last));
  // A range {a, b} grows by one at its end; one {a, 0} is never extended.
  arcp_query_range_init(&q.p);
  // The second init starts the list again in the same packet, so none of the earlier ranges may
  // show up in the count of 3 below.
  arcp_query_range_add_range(&q.p, 7, 8);
  arcp_query_range_add_id(&q.p, 9);
  arcp_query_range_add_range(&q.p, 20, 0);
  // Id 1 is the telling value: if {20, 0} were taken as a range ending at 0, 1 would be its next
  // id and would be merged into it. It must become the separate entry {0, 1}.
  arcp_query_range_add_id(&q.p, 1);
  const Bytes b = q.bytes();
  EXPECT_EQ(3, b[11]);
  EXPECT_EQ(be16({7, 9, 20, 0, 0, 1}), Bytes(b.begin() + 12, b.end()));
}

TEST(ArcpRequests, RangeQueryStopsAtTheMaximum) {
  Packet q(ARCP_OP_TX_LABELS);
  // 20 bytes hold exactly two ranges: 12 + 2 * 4. Id 6 would need a third and is refused without
  // touching the message; id 5 follows 4, turns {0, 4} into {4, 5} and needs no room.
  q.p.max_size = 20;
  arcp_query_range_init(&q.p);
  ASSERT_EQ(1, arcp_query_range_add_id(&q.p, 2));
  ASSERT_EQ(1, arcp_query_range_add_id(&q.p, 4));
  const Bytes before = q.bytes();
  EXPECT_EQ(0, arcp_query_range_add_id(&q.p, 6));
  EXPECT_EQ(before, q.bytes());
  EXPECT_EQ(1, arcp_query_range_add_id(&q.p, 5));  // extends in place
}

TEST(ArcpRequests, PropertyQueryOfTheNineteenKeys) {
  Packet q(ARCP_OP_PROPERTIES, 0x2809, 7);
  dgcp_array_msg_init(&q.p);
  for (uint16_t key : {0x0201, 0x8204, 0x8205, 0x0210, 0x0211, 0x8218, 0x8219, 0x8301, 0x8302, 0x8306, 0x0310,
                       0x0311, 0x0303, 0x8021, 0x00F0, 0x8060, 0x0022, 0x0063, 0x0064}) {
    ASSERT_NE(nullptr, dgcp_props_query_alloc(&q.p, key));
  }
  // Keys are written in call order, two bytes each, behind the count at 11: 12 + 19 * 2 = 50
  // bytes, which is 0x32, and the count is 0x13.
  const Bytes expected{0x28, 0x09, 0x00, 0x32, 0x00, 0x07, 0x11, 0x00, 0x00, 0x00, 0x00, 0x13, 0x02,
                       0x01, 0x82, 0x04, 0x82, 0x05, 0x02, 0x10, 0x02, 0x11, 0x82, 0x18, 0x82, 0x19,
                       0x83, 0x01, 0x83, 0x02, 0x83, 0x06, 0x03, 0x10, 0x03, 0x11, 0x03, 0x03, 0x80,
                       0x21, 0x00, 0xF0, 0x80, 0x60, 0x00, 0x22, 0x00, 0x63, 0x00, 0x64};
  EXPECT_EQ(expected, q.bytes());
}

TEST(ArcpRequests, LabelChange) {
  Packet q(ARCP_OP_TX_LABEL_ADD, 0x2809, 9);
  ASSERT_EQ(1, arcp_tx_aliases_init(&q.p, 1));
  ASSERT_NE(nullptr, arcp_tx_aliases_alloc_with_label(&q.p, 5, 2, "Vox"));
  // Byte 10 holds the capacity and byte 11 the count. The capacity passed to init reserves the
  // entry table, 12 + 1 * 6 = 18, so the first text goes to 18 (0x12) and the message ends at 22.
  // Entries cannot be added beyond that capacity, because texts follow the table directly.
  EXPECT_EQ((Bytes{0x28, 0x09, 0x00, 0x16, 0x00, 0x09, 0x20, 0x11, 0x00, 0x00, 0x01,
                   0x01, 0x00, 0x05, 0x00, 0x02, 0x00, 0x12, 'V',  'o',  'x',  0}),
            q.bytes());
  EXPECT_EQ(nullptr, arcp_tx_aliases_alloc_with_label(&q.p, 6, 2, "x"));  // capacity 1

  // Channel 0 (a removal) writes no text.
  Packet r(ARCP_OP_TX_LABEL_REPLACE, 0x2809, 9);
  arcp_tx_aliases_init(&r.p, 1);
  ASSERT_NE(nullptr, arcp_tx_aliases_alloc_with_label(&r.p, 5, 0, "Vox"));
  // The text offset stays 0 and the message ends with the entry table at 18.
  EXPECT_EQ((Bytes{0x28, 0x09, 0x00, 0x12, 0x00, 0x09, 0x20, 0x13, 0x00, 0x00, 0x01, 0x01, 0x00, 0x05, 0x00,
                   0x00, 0x00, 0x00}),
            r.bytes());

  // A text that does not fit takes the entry back.
  Packet t(ARCP_OP_TX_LABEL_ADD);
  // "Vox" with its terminator needs 18 + 4 = 22 bytes, one more than allowed. The count returns to
  // 0 and the length to 18, which still includes the reserved table.
  t.p.max_size = 21;
  arcp_tx_aliases_init(&t.p, 1);
  EXPECT_EQ(nullptr, arcp_tx_aliases_alloc_with_label(&t.p, 5, 2, "Vox"));
  EXPECT_EQ(0, t.p.message.bytes[11]);
  EXPECT_EQ(18, dgcp_size(&t.p.message.header));
}

TEST(ArcpRequests, ResourceLabel) {
  Packet q(ARCP_OP_MEDIA_RESOURCE_LABEL, 0x2809, 1);
  ASSERT_EQ(1, arcp_resource_label_init(&q.p));
  ASSERT_NE(nullptr, arcp_resource_label_alloc_entry(&q.p, 4, ARCP_MEDIA_TYPE_VIDEO, "Cam"));
  // The count is at 19 and the single entry at 20 to 25; its last word, 0x1A, is the text offset
  // 26. With "Cam" and its terminator the message ends at 30. A second entry is refused.
  EXPECT_EQ((Bytes{0x28, 0x09, 0x00, 0x1E, 0x00, 0x01, 0x24, 0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x06, 0x00, 0x01, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x1A, 'C',  'a',  'm',  0}),
            q.bytes());
  EXPECT_EQ(nullptr, arcp_resource_label_alloc_entry(&q.p, 5, 3, "x"));

  Packet t(ARCP_OP_MEDIA_RESOURCE_LABEL);
  // The text would end at 30, past the 28 allowed, so the entry is withdrawn: count 0 and length
  // 26, the end of the entry table.
  t.p.max_size = 28;
  arcp_resource_label_init(&t.p);
  EXPECT_EQ(nullptr, arcp_resource_label_alloc_entry(&t.p, 4, 3, "Cam"));
  EXPECT_EQ(0, t.p.message.bytes[19]);
  EXPECT_EQ(26, dgcp_size(&t.p.message.header));
}

// A capabilities body (fields at 10 to 47) with its media resource counts
// chain at 48: an audio segment of 20 words and a video segment of 16.
Bytes capabilities_body() {
  // Nineteen words fill 10 to 47. 0xAAAA and 0xBBBB mark words that no accessor tested here should
  // return. In the audio segment the filler values spell their own decimal offset, for instance
  // 0x0606 at +6 and 0x3434 at +34, so a misplaced read shows where it came from. The chain bytes
  // are 20 + 16 = 36 and 16.
  return cat({be16({0x1100,          // 10 flags
                    8, 16,           // 12 tx, 14 rx channels
                    0xAAAA,          // 16
                    4, 2,            // 18 tx slots, 20 rx slots
                    3, 5,            // 22 tx flows, 24 rx flows
                    32,              // 26 tx labels
                    0xBBBB,          // 28
                    2,               // 30 interfaces
                    0x0003, 0x0002,  // 32 status 0x30002
                    0x0007, 0x003F,  // 36 error flags, 38 error fields
                    0, 0,            // 40, 42
                    48,              // 44 media resource counts
                    6}),             // 46 highest display group
              {20, 36},
              be16({3, 2, 0x0606, 8, 0x1010, 16, 0x1414, 3, 0x1818, 5, 0x2222, 0x2424, 4, 0x2828, 2, 0,
                    0x3434, 0, 1}),
              {16, 16},
              be16({4, 1, 0, 2, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1})});
}

// The same body is read under several versions, so only the version can hide a field. Flow limits,
// labels and interfaces appear at 0x2600 and the status at 0x2703. The error fields are visible by
// 0x2711, the counts chain by 0x2802 and the display group by 0x2807. A hidden field reads as 0 or
// null.
TEST(ArcpCapabilities, FieldsAndVersionGates) {
  struct Case {
    uint16_t version;
    uint16_t tx_flows, rx_flows, labels, intfs;
    uint32_t status;
    uint16_t error_flags, error_fields, display_groups;
    bool counts;
  } cases[] = {
      {0x25FF, 0, 0, 0, 0, 0, 0, 0, 0, false},           {0x2600, 3, 5, 32, 2, 0, 0, 0, 0, false},
      {0x2702, 3, 5, 32, 2, 0, 0, 0, 0, false},          {0x2703, 3, 5, 32, 2, 0x30002, 0, 0, 0, false},
      {0x2711, 3, 5, 32, 2, 0x30002, 7, 0x3F, 0, false}, {0x2802, 3, 5, 32, 2, 0x30002, 7, 0x3F, 0, true},
      {0x2807, 3, 5, 32, 2, 0x30002, 7, 0x3F, 6, true},
  };
  for (const Case &c : cases) {
    const Bytes m = wire::message(c.version, ARCP_OP_CAPABILITIES, 1, capabilities_body());
    const dgcp_header *h = hdr(m);
    SCOPED_TRACE(c.version);
    EXPECT_EQ(0x1100, arcp_node_query_flags(h));
    EXPECT_EQ(8, arcp_node_query_tx_channels(h));
    EXPECT_EQ(16, arcp_node_query_rx_channels(h));
    EXPECT_EQ(4, arcp_node_query_tx_slots(h));
    EXPECT_EQ(2, arcp_node_query_rx_slots(h));
    EXPECT_EQ(c.tx_flows, arcp_node_query_tx_max_bund(h));
    EXPECT_EQ(c.rx_flows, arcp_node_query_rx_max_bund(h));
    EXPECT_EQ(c.labels, arcp_node_query_tx_max_aliases(h));
    EXPECT_EQ(c.intfs, arcp_node_query_intfs(h));
    EXPECT_EQ(c.status, arcp_node_query_status(h));
    EXPECT_EQ(c.error_flags, arcp_node_query_per_rxflow_error_flags(h));
    EXPECT_EQ(c.error_fields, arcp_node_query_per_rxflow_error_fields(h));
    EXPECT_EQ(c.display_groups, arcp_node_query_max_display_group_id(h));
    EXPECT_EQ(c.counts, arcp_node_query_media_resources(h) != nullptr);
  }
}

TEST(ArcpCapabilities, FieldsBeyondAShortResponseReadAsZero) {
  const Bytes full = wire::message(0x2809, ARCP_OP_CAPABILITIES, 1, capabilities_body());
  // Cut inside the field at 22: the rest reads as absent, never as the
  // stale bytes behind the message.
  const Bytes m = wire::truncated(full, 23);
  // The slots field at 20 and 21 is complete, while the next one has only its first byte left and
  // must not be read in part.
  EXPECT_EQ(2, arcp_node_query_rx_slots(hdr(m)));
  EXPECT_EQ(0, arcp_node_query_tx_max_bund(hdr(m)));
  EXPECT_EQ(0, arcp_node_query_intfs(hdr(m)));
  EXPECT_EQ(0u, arcp_node_query_status(hdr(m)));
  EXPECT_EQ(0, arcp_node_query_max_display_group_id(hdr(m)));
  EXPECT_EQ(nullptr, arcp_node_query_media_resources(hdr(m)));
  const Bytes bare = wire::message(0x2809, ARCP_OP_CAPABILITIES, 0x0601, {});
  EXPECT_EQ(0, arcp_node_query_flags(hdr(bare)));
  // Cut inside the counts chain: the first segment's rest of chain passes
  // the end, so the chain does not resolve.
  EXPECT_EQ(nullptr, arcp_node_query_media_resources(hdr(wire::truncated(full, 100))));
}

TEST(ArcpCapabilities, MediaResourceCountsChain) {
  const Bytes m = wire::message(0x2809, ARCP_OP_CAPABILITIES, 1, capabilities_body());
  const uint8_t *seg = arcp_node_query_media_resources(hdr(m));
  ASSERT_EQ(m.data() + 48, seg);
  arcp_resource_counts c{};
  const uint8_t *next = nullptr;
  // The return value is the media type, and next receives the start of the following segment, here
  // 48 + 20 * 2 = 88, or null after the last one.
  ASSERT_EQ(ARCP_MEDIA_TYPE_AUDIO, arcp_resource_counts_read(seg, &next, &c));
  EXPECT_EQ(2, c.intfs);
  EXPECT_EQ(8, c.tx_channels);
  EXPECT_EQ(16, c.rx_channels);
  EXPECT_EQ(3, c.tx_flows);
  EXPECT_EQ(5, c.rx_flows);
  EXPECT_EQ(4, c.tx_slots);
  EXPECT_EQ(2, c.rx_slots);
  EXPECT_EQ(1, c.rx_format_lists);
  EXPECT_EQ(0x0606, c.unused[0]);
  EXPECT_EQ(0x3434, c.unused[7]);
  ASSERT_EQ(m.data() + 88, next);
  // next serves as both input and output; its old value is passed before the call overwrites it.
  // The struct is reused as well, so the 1 read earlier for the format lists has to be reset to 0
  // by this call.
  ASSERT_EQ(ARCP_MEDIA_TYPE_VIDEO, arcp_resource_counts_read(next, &next, &c));
  EXPECT_EQ(1, c.tx_slots);
  EXPECT_EQ(0, c.rx_format_lists);  // a 16-word segment has none
  EXPECT_EQ(nullptr, next);
  EXPECT_EQ(0, arcp_resource_counts_read(nullptr, &next, &c));
}

TEST(ArcpNames, LegacyNameMustEndInsideTheMessage) {
  const Bytes m = wire::message(0x2500, ARCP_OP_NAMES_LEGACY, 1, wire::text("stagebox-1"));
  EXPECT_STREQ("stagebox-1", arcp_names_legacy_name(hdr(m)));
  // The ten characters fill 10 to 19 and the terminator is at 20, so this cut removes only the
  // terminator.
  EXPECT_EQ(nullptr, arcp_names_legacy_name(hdr(wire::truncated(m, 20))));
  EXPECT_EQ(nullptr, arcp_names_legacy_name(hdr(wire::message(0x2500, ARCP_OP_NAMES_LEGACY, 1, {}))));
}

// A 0x1003 body: start at 10, name record at 20, version record at 36, texts
// from 52.
Bytes names_body(uint16_t start, uint16_t name_record = 20, uint16_t version_record = 36) {
  // The words at 12 and 14 point to two 16-byte records, 20 to 35 and 36 to 51, with the texts
  // directly behind them. The defaults keep both records aligned and in bounds; a test overrides
  // one value to break one rule.
  return cat({be16({start, name_record, version_record}), Bytes(4, 0),
              be16({0, 52, 0, 56, 0, 0, 0, 0}),               // 20: name record
              be16({0, 0, 0x0204, 0x0700, 0x280D, 0, 0, 0}),  // 36: version record
              wire::text("dev"), wire::text("Advert")});      // 52, 56
}

TEST(ArcpNames, RecordsAndTheirStart) {
  const Bytes m = wire::message(0x2809, ARCP_OP_NAMES, 1, names_body(0));
  const uint8_t *names = arcp_names_name_record(hdr(m));
  ASSERT_EQ(m.data() + 20, names);
  // The name record holds message offsets, not texts: 52 for the device name, 56 for the
  // advertised name, and 0 for the default name, which gives null.
  EXPECT_STREQ("dev", arcp_names_device_name(hdr(m), names));
  EXPECT_EQ(nullptr, arcp_names_default_name(hdr(m), names));
  EXPECT_STREQ("Advert", arcp_names_advertised_name(hdr(m), names));
  const uint8_t *version = arcp_names_version_record(hdr(m));
  ASSERT_EQ(m.data() + 36, version);
  EXPECT_EQ(0x02040700u, arcp_names_router_version(version));
  EXPECT_EQ(0x280D, arcp_names_arcp_version(version));

  // The start value also tells which of the words at 12 and 14 exist. A start of 12 leaves room
  // for neither, 14 for the name offset only, 16 for both. At 22 both words are there, but the
  // name record at 20 lies below the start and is dropped. A start of 0 means 20.
  struct Case {
    uint16_t version, start;
    size_t expected_start;
    bool name_record, version_record;
  } cases[] = {
      {0x2809, 12, 12, false, false},  // corrupt name record
      {0x2808, 12, 20, true, true},    // the value at 10 is not read before 0x2809
      {0x2809, 14, 14, true, false},   // name record, version record absent
      {0x2809, 16, 16, true, true},   {0x2809, 22, 22, false, true},  // name record at 20 below the start
      {0x2809, 0, 20, true, true},
  };
  for (const Case &c : cases) {
    const Bytes mc = wire::message(c.version, ARCP_OP_NAMES, 1, names_body(c.start));
    SCOPED_TRACE(c.start);
    EXPECT_EQ(c.expected_start, arcp_names_records_start(hdr(mc)));
    EXPECT_EQ(c.name_record, arcp_names_name_record(hdr(mc)) != nullptr);
    EXPECT_EQ(c.version_record, arcp_names_version_record(hdr(mc)) != nullptr);
  }
  // Misaligned, or too short before the end.
  EXPECT_EQ(nullptr, arcp_names_name_record(hdr(wire::message(0x2809, ARCP_OP_NAMES, 1, names_body(0, 21)))));
  // Each record must fit completely: the version record needs the bytes up to 51 and the name
  // record those up to 35, and each cut takes away the last one.
  EXPECT_EQ(nullptr, arcp_names_version_record(hdr(wire::truncated(m, 51))));
  EXPECT_EQ(nullptr, arcp_names_name_record(hdr(wire::truncated(m, 35))));
}

TEST(ArcpProperties, ValuesByKind) {
  // Entries: 0x0210 = 7, 0x8204 -> 32, 0x8021 -> 36 (text of 20 characters),
  // 0x8205 -> 34 (misaligned), 0x8301 -> 99 (past the end).
  const Bytes m = wire::message(0x2809, ARCP_OP_PROPERTIES, 1,
                                cat({{0, 5},
                                     be16({0x0210, 7, 0x8204, 32, 0x8021, 36, 0x8205, 34, 0x8301, 99}),
                                     be16({0x0001, 0x86A0}),
                                     wire::text("ABCDEFGHIJKLMNOPQRST")}));
  // This value is stored in the entry itself; the other entries hold a message offset to their
  // data.
  EXPECT_EQ(7, dgcp_prop_valint(dgcp_props_by_key(hdr(m), 0x0210)));
  uint32_t v = 99;
  EXPECT_EQ(1, arcp_prop_value_u32(hdr(m), dgcp_props_by_key(hdr(m), 0x8204), &v));
  EXPECT_EQ(100000u, v);
  // Offset 34 is inside the message and fails only for its alignment. A failed read sets the
  // output to 0, so the 100000 from the call before does not survive.
  EXPECT_EQ(0, arcp_prop_value_u32(hdr(m), dgcp_props_by_key(hdr(m), 0x8205), &v));
  EXPECT_EQ(0u, v);
  EXPECT_EQ(0, arcp_prop_value_u32(hdr(m), dgcp_props_by_key(hdr(m), 0x8301), &v));
  EXPECT_EQ(0, arcp_prop_value_u32(hdr(m), nullptr, &v));
  char text[ARCP_PROP_TEXT_SIZE];
  EXPECT_EQ(1, arcp_prop_value_text(hdr(m), dgcp_props_by_key(hdr(m), 0x8021), text));
  // The 20-character text is shortened to 15 characters plus the terminator, and the call still
  // reports success.
  EXPECT_STREQ("ABCDEFGHIJKLMNO", text);
  EXPECT_EQ(0, arcp_prop_value_text(hdr(m), dgcp_props_by_key(hdr(m), 0x8301), text));
  EXPECT_STREQ("", text);
  // A text cut by the message end stops there.
  const Bytes cut = wire::truncated(m, 39);
  // Bytes 36 to 38 remain, which gives "ABC". Unlike the device names, a property text without a
  // terminator is accepted up to the message end.
  EXPECT_EQ(1, arcp_prop_value_text(hdr(cut), dgcp_props_by_key(hdr(cut), 0x8021), text));
  EXPECT_STREQ("ABC", text);
}

TEST(ArcpProperties, AvailabilityBits) {
  EXPECT_EQ(0, arcp_prop_avail_bit(0x8204));
  EXPECT_EQ(11, arcp_prop_avail_bit(0x8021));
  EXPECT_EQ(19, arcp_prop_avail_bit(0x8219));
  // A key without a bit gives -1, so the result has to be checked before it is used as a shift
  // count.
  EXPECT_EQ(-1, arcp_prop_avail_bit(0x1234));
  // Both keys have the top bit set, so that bit alone does not tell a 32-bit value from a text.
  EXPECT_EQ(1, arcp_prop_is_u32_offset(0x8060));
  EXPECT_EQ(0, arcp_prop_is_u32_offset(0x8021));
}

TEST(ArcpPortRange, OptionalUnicastPorts) {
  const Bytes full = wire::message(0x2809, ARCP_OP_RX_PORT_RANGE, 1, be16({0, 0, 4321, 4340, 5004, 5005}));
  uint16_t a = 1, b = 1;
  EXPECT_EQ(1, arcp_rx_port_range(hdr(full), &a, &b));
  EXPECT_EQ(4321, a);
  EXPECT_EQ(4340, b);
  EXPECT_EQ(1, arcp_rx_port_range_unicast_ports(hdr(full), &a, &b));
  EXPECT_EQ(5004, a);
  EXPECT_EQ(5005, b);
  const Bytes first_zero = wire::message(0x2809, ARCP_OP_RX_PORT_RANGE, 1, be16({0, 0, 1, 2, 0, 5005}));
  // A first port of 0 still returns 1, but the stored 5005 is not passed on.
  EXPECT_EQ(1, arcp_rx_port_range_unicast_ports(hdr(first_zero), &a, &b));
  EXPECT_EQ(0, b);
  // The second port loses its last byte here, and both outputs are cleared even though the first
  // port is complete.
  EXPECT_EQ(0, arcp_rx_port_range_unicast_ports(hdr(wire::truncated(full, 21)), &a, &b));
  EXPECT_EQ(0, a);
  // The values at 14 and 16 must be inside the message.
  EXPECT_EQ(0, arcp_rx_port_range(hdr(wire::truncated(full, 17)), &a, &b));
  // The main range differs from the unicast pair: on failure the first value, which was inside the
  // message, stays in the output and only the second is 0.
  EXPECT_EQ(4321, a);
  EXPECT_EQ(0, b);
}

// Length 6 covers 16 to 27: the 32-bit state at 20 and the ports at 24 and 26. Length 4 ends at
// 24, which leaves the state but no ports; 3 ends at 22, inside the state. The cuts do the same
// through the message end: 27 halves the last port and 23 the state. A cut of 0 means the whole
// message.
TEST(ArcpAes67, StateBlockLength) {
  // Block at 16: length byte, then words; the state word at 20.
  struct Case {
    uint8_t length;
    size_t cut;
    int present, enabled, ports;
  } cases[] = {
      {6, 0, 1, 1, 1}, {4, 0, 1, 1, 0}, {3, 0, 0, 0, 0}, {6, 27, 1, 1, 0}, {6, 23, 0, 0, 0}, {6, 16, 0, 0, 0},
  };
  for (const Case &c : cases) {
    const Bytes full = wire::message(0x2809, ARCP_OP_RX_AES67, 1,
                                     cat({Bytes(6, 0), {c.length, 0}, be16({0, 0, 1, 5004, 5006})}));
    const Bytes m = c.cut ? wire::truncated(full, c.cut) : full;
    SCOPED_TRACE(int(c.length));
    SCOPED_TRACE(c.cut);
    EXPECT_EQ(c.present, arcp_aes67_state_present(hdr(m)));
    EXPECT_EQ(c.enabled, arcp_aes67_state_enabled(hdr(m)));
    uint16_t a = 9, b = 9;
    EXPECT_EQ(c.ports, arcp_rx_aes67_unicast_ports(hdr(m), &a, &b));
    EXPECT_EQ(c.ports ? 5004 : 0, a);
    EXPECT_EQ(c.ports ? 5006 : 0, b);
  }
}

TEST(ArcpErrorTables, ChecksAndEntries) {
  // Table at 28: 2 flows x 2 interfaces.
  auto body = [](uint16_t format, uint16_t flows, uint16_t table_offset) {
    // The two report values are 32-bit, at 20 and 24. The table area from 28 to 51 can be read
    // either as 16-bit entries or as 32-bit ones.
    return cat({be16({table_offset, 0, format, flows, 2, 0, 0x11, 0, 0x22}), be16({1, 2, 3, 4}),
                be16({0, 5, 0, 6, 0, 7, 0, 8})});
  };
  arcp_rxflow_error_table t{};
  const Bytes flags = wire::message(0x2809, ARCP_OP_RX_FLOW_ERROR_FLAGS, 1, body(1, 2, 28));
  ASSERT_EQ(AUD_SUCCESS, arcp_rxflow_error_table_read(hdr(flags), 2, 2, &t));
  EXPECT_EQ(0x11u, t.report[0]);
  EXPECT_EQ(0x22u, t.report[1]);
  // Entries are ordered by flow, then interface: flow 1, interface 0 is number 1 * 2 + 0 = 2, the
  // 16-bit value 3. A flow outside the table reads as 0.
  EXPECT_EQ(3u, arcp_rxflow_error_table_entry(&t, 1, 0));
  EXPECT_EQ(0u, arcp_rxflow_error_table_entry(&t, 2, 0));
  const Bytes fields = wire::message(0x2809, ARCP_OP_RX_FLOW_ERROR_FIELD0, 1, body(1, 2, 28));
  ASSERT_EQ(AUD_SUCCESS, arcp_rxflow_error_table_read(hdr(fields), 2, 2, &t));
  // The opcode selects 32-bit entries for the same bytes: number 1 is at 32 and joins the words 3
  // and 4, and number 3 is at 40 and holds 6.
  EXPECT_EQ(0x00030004u, arcp_rxflow_error_table_entry(&t, 0, 1));
  EXPECT_EQ(6u, arcp_rxflow_error_table_entry(&t, 1, 1));
  // 32-bit entries from 40 would pass the end.
  const Bytes late = wire::message(0x2809, ARCP_OP_RX_FLOW_ERROR_FIELD0, 1, body(1, 2, 40));
  // Four entries of 4 bytes from 40 end at 56, past the 52 bytes of the message. The next check
  // fails because the caller expects 3 flows and the message states 2.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_rxflow_error_table_read(hdr(late), 2, 2, &t));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_rxflow_error_table_read(hdr(flags), 3, 2, &t));
  EXPECT_EQ(AUD_ERR_INVALIDDATA,
            arcp_rxflow_error_table_read(hdr(wire::message(0x2809, 0x4000, 1, body(2, 2, 28))), 2, 2, &t));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_rxflow_error_table_read(hdr(wire::truncated(flags, 27)), 2, 2, &t));
  // The four 16-bit entries need the bytes up to 35, so this cut loses half of the last one; the
  // cut at 27 already falls inside the second report value.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, arcp_rxflow_error_table_read(hdr(wire::truncated(flags, 35)), 2, 2, &t));
}

TEST(ArcpTxLabels, EntriesAndTexts) {
  // Count 3, two entries fit (then texts): label 1 on channel 2 "Kick",
  // label 2 on channel 3 with its text offset inside the entries.
  const Bytes m = wire::message(0x2809, ARCP_OP_TX_LABELS, 1,
                                cat({{0, 3}, be16({1, 2, 24, 2, 3, 14}), wire::text("Kick")}));
  // Entries start at 12 and take 6 bytes. A third one would end at 30, and the message ends at 29.
  ASSERT_EQ(2u, arcp_tx_aliases_count(hdr(m)));
  const uint8_t *e = arcp_tx_aliases_at_index(hdr(m), 0);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1, arcp_tx_alias_id(e));
  EXPECT_EQ(2, arcp_tx_alias_channel_id(e));
  EXPECT_STREQ("Kick", arcp_tx_alias_label(hdr(m), e));
  // Offset 14 points into the first entry. A text offset has to lie behind the entries, otherwise
  // entry bytes would be returned as a label.
  EXPECT_EQ(nullptr, arcp_tx_alias_label(hdr(m), arcp_tx_aliases_at_index(hdr(m), 1)));
  EXPECT_EQ(nullptr, arcp_tx_aliases_at_index(hdr(m), 2));
}

TEST(ArcpLabels, Validity) {
  // The table keeps only the c_str pointers, so both strings have to outlive the loop. They mark
  // the limit: 31 characters are accepted, 32 are not.
  const std::string s31(31, 'a'), s32(32, 'a');
  struct Case {
    const char *text;
    int valid;
  } cases[] = {{"Mic 1", 1}, {s31.c_str(), 1}, {s32.c_str(), 0}, {"", 0},   {nullptr, 0},
               {"a@b", 0},   {"a.b", 0},       {"a=b", 0},       {"-_ ", 1}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.valid, arcp_is_valid_label(c.text)) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
