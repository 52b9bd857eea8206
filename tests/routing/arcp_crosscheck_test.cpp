// Cross-checks: the stack's readers on the simulated device's bodies, and
// the device's request reader on the stack's writers. The two sides share no
// code, so a misreading of a layout shows up as a disagreement here.
#include "arcp_bodies.h"
#include "arcp_media.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using arcp_bodies::Bytes;
using arcp_bodies::Device;

// Casts in place without copying, so the result is good only while the byte vector lives. Passing
// a temporary reply works inside one full expression, as long as what the reader returns is a
// number and not a pointer into the reply.
const dgcp_header *hdr(const Bytes &m) {
  return reinterpret_cast<const dgcp_header *>(m.data());
}

// The length comes from the header the stack has written, not from the size of the buffer. Filler
// bytes beyond the message therefore stay out of what the device reads, and a writer that records
// a wrong length changes what arrives here.
Bytes written(const dgcp_packet &p) {
  return Bytes(p.message.bytes, p.message.bytes + dgcp_size(&p.message.header));
}

// The stack writes a request; the device reads it and answers.
struct Exchange {
  // The packet stays open to the tests: they append ranges, keys or labels to it through the
  // stack's writers after construction and before calling read or answer.
  dgcp_packet p{};
  explicit Exchange(uint16_t opcode) {
    // Filling with 0xee makes a field that a writer forgets show up as 0xee instead of a plausible
    // zero. It has to come before the header is written, since the header occupies the start of
    // these same bytes.
    std::memset(p.message.bytes, 0xee, sizeof p.message.bytes);
    // The version in the request is the same for every exchange. Tests that need another reply
    // layout change the device's arcp_version instead.
    arcp_msg_head_init_vers(&p.message.header, 0x2809, 0x0033, opcode);
  }
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
  // request the device can't read marks the test as failed, and an empty Request lets it carry on.
  arcp_bodies::Request read() const {
    auto r = arcp_bodies::read_request(written(p));
    EXPECT_TRUE(r.has_value());
    return r.value_or(arcp_bodies::Request{});
  }
  // Serialises and reads the packet afresh on each call, so a test may initialise the query again,
  // ask for another range and call this a second time on the same Exchange.
  Bytes answer(const Device &d) const { return arcp_bodies::respond(d, read()); }
};

// Shared starting point for the tests without media resources. It returns a fresh Device by value,
// so a test can add channels, flows or a page limit without affecting the others. The expectations
// repeat these numbers literally, so a change here has to be carried into them.
Device legacy_device() {
  Device d;
  d.arcp_version = 0x2703;
  d.capability_flags = 0x0300;
  d.tx_channel_count = 4;
  d.rx_channel_count = 2;
  d.tx_slots = 4;
  d.rx_slots = 2;
  d.tx_flows = 2;
  d.rx_flows = 2;
  d.tx_labels = 8;
  d.interfaces = 1;
  d.status = 0x20002;
  d.name = "stagebox";
  d.default_name = "stagebox-default";
  d.advertised_name = "Stagebox";
  // 0x1234 is here as a key for which the stack has no availability bit; the query test expects -1
  // for it.
  d.prop_avail = {{0x8204, 3}, {0x0064, 1}, {0x1234, 3}};
  // The values cover different sizes: 100000 doesn't fit in 16 bits and so needs the 32-bit
  // reader, and the text is longer than the reader's result can hold.
  d.properties = {
      {0x0201, 7, ""}, {0x8204, 100000, ""}, {0x8021, 0, "a-text-longer-than-15"}, {0x0064, 1, ""}};
  for (uint16_t id = 1; id <= 4; id++) {
    // Channel 2 alone gets a flag, so reading the flags of a neighbouring entry gives 0 and is
    // noticed.
    arcp_bodies::TxChannel c{id, uint16_t(id == 2 ? 0x0100 : 0), {}, "Out " + std::to_string(id)};
    // Two encodings plus differing native values (24 and 32) keep the format fields
    // distinguishable: a reader that picks the wrong one returns a different number.
    c.format.encodings = {24, 32};
    c.format.position = 3;
    c.format.native = 24;
    c.format.pcm_native = 32;
    c.format.pcm_map = 5;
    d.tx_channels.push_back(c);
  }
  d.labels = {{1, 2, "Vox"}, {2, 4, "Kick"}};
  d.tx_values = {{1, 4, 9}};
  return d;
}

TEST(ArcpCrossCheck, LegacyDeviceQueries) {
  const Device d = legacy_device();
  const Bytes caps = Exchange(ARCP_OP_CAPABILITIES).answer(d);
  EXPECT_EQ(0x0300, arcp_node_query_flags(hdr(caps)));
  EXPECT_EQ(4, arcp_node_query_tx_channels(hdr(caps)));
  EXPECT_EQ(2, arcp_node_query_rx_slots(hdr(caps)));
  EXPECT_EQ(8, arcp_node_query_tx_max_aliases(hdr(caps)));
  EXPECT_EQ(0x20002u, arcp_node_query_status(hdr(caps)));
  // This device has no media list, so the reader has to report null rather than a pointer to an
  // empty chain. MediaDevice covers the opposite case.
  EXPECT_EQ(nullptr, arcp_node_query_media_resources(hdr(caps)));

  const Bytes legacy = Exchange(ARCP_OP_NAMES_LEGACY).answer(d);
  EXPECT_STREQ("stagebox", arcp_names_legacy_name(hdr(legacy)));
  const Bytes names = Exchange(ARCP_OP_NAMES).answer(d);
  // The names reply is read in two steps: first the record is located, then each string is
  // resolved from both message and record. The version sits in a record of its own.
  const uint8_t *rec = arcp_names_name_record(hdr(names));
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("stagebox", arcp_names_device_name(hdr(names), rec));
  EXPECT_STREQ("stagebox-default", arcp_names_default_name(hdr(names), rec));
  EXPECT_STREQ("Stagebox", arcp_names_advertised_name(hdr(names), rec));
  EXPECT_EQ(0x2703, arcp_names_arcp_version(arcp_names_version_record(hdr(names))));

  const Bytes avail = Exchange(ARCP_OP_PROP_AVAIL).answer(d);
  // The count is taken for 4-byte entries, and the same entry size has to be passed when indexing
  // below, or the two would disagree on where an entry starts.
  ASSERT_EQ(3u, dgcp_array_msg_count_fitting(hdr(avail), 4));
  EXPECT_EQ(3, dgcp_prop_valint(dgcp_props_by_key(hdr(avail), 0x8204)));
  EXPECT_EQ(-1, arcp_prop_avail_bit(dgcp_prop_key(dgcp_array_msg_entry_at_index(hdr(avail), 2, 4))));

  Exchange props(ARCP_OP_PROPERTIES);
  // The array has to be initialised before the first key is appended.
  dgcp_array_msg_init(&props.p);
  // 0x8205 is asked for although the device doesn't hold it. The request must still carry it, in
  // order, while the reply leaves it out and the lookup by key returns null.
  for (uint16_t key : {0x0201, 0x8204, 0x8205, 0x8021, 0x0064}) {
    dgcp_props_query_alloc(&props.p, key);
  }
  EXPECT_EQ((std::vector<uint16_t>{0x0201, 0x8204, 0x8205, 0x8021, 0x0064}), props.read().keys);
  const Bytes pl = props.answer(d);
  EXPECT_EQ(7, dgcp_prop_valint(dgcp_props_by_key(hdr(pl), 0x0201)));
  uint32_t v = 0;
  EXPECT_EQ(1, arcp_prop_value_u32(hdr(pl), dgcp_props_by_key(hdr(pl), 0x8204), &v));
  EXPECT_EQ(100000u, v);
  EXPECT_EQ(nullptr, dgcp_props_by_key(hdr(pl), 0x8205));
  char text[ARCP_PROP_TEXT_SIZE];
  // The device's text has 21 characters; the reader reports success and yields the first 15,
  // terminated, so a long value is shortened rather than refused.
  EXPECT_EQ(1, arcp_prop_value_text(hdr(pl), dgcp_props_by_key(hdr(pl), 0x8021), text));
  EXPECT_STREQ("a-text-longer-t", text);
}

TEST(ArcpCrossCheck, LegacyChannelsLabelsAndPaging) {
  Device d = legacy_device();
  // Four channels at three entries a page take two replies: ids 1 to 3 with the paging status,
  // then id 4 with plain success.
  d.page_entries = 3;
  Exchange q(ARCP_OP_TX_CHANNELS);
  arcp_query_range_init(&q.p);
  // An end of 0 leaves the range open, so this asks for channel 1 and everything after it.
  arcp_query_range_add_range(&q.p, 1, 0);
  Bytes page = q.answer(d);
  EXPECT_TRUE(arcp_status_is_page(dgcp_status(hdr(page))));
  ASSERT_EQ(3u, arcp_204_tx_channels_count(hdr(page)));
  // Index 1 is the second entry, channel 2, the one with the flag. Using it rather than the first
  // entry also checks the step from one entry to the next.
  const uint8_t *e = arcp_204_tx_channels_at_index(hdr(page), 1);
  EXPECT_EQ(2, arcp_204_tx_channel_id(e));
  EXPECT_EQ(0x0100, arcp_204_tx_channel_flags(e));
  EXPECT_STREQ("Out 2", arcp_204_tx_channel_label(hdr(page), e));
  // The entry refers to its format elsewhere in the message, so the format readers take the
  // message as well as the format pointer.
  const uint8_t *fmt = arcp_204_tx_channel_format(hdr(page), e);
  ASSERT_NE(nullptr, fmt);
  // The device model supplies this rate by default; legacy_device doesn't set one.
  EXPECT_EQ(48000u, arcp_channel_format_rate(hdr(page), fmt));
  EXPECT_EQ(2u, arcp_channel_format_encoding_count(hdr(page), fmt));
  EXPECT_EQ(32, arcp_channel_format_encoding_at_index(hdr(page), fmt, 1));
  EXPECT_EQ(24, arcp_channel_format_native_encoding(hdr(page), fmt));
  EXPECT_EQ(32, arcp_channel_format_pcm_native(hdr(page), fmt));
  EXPECT_EQ(5, arcp_channel_format_pcm_map(hdr(page), fmt));
  // The next page from the next id ends with success.
  arcp_query_range_init(&q.p);
  // Continues from the id after the last one received. The query was initialised again first, so
  // the earlier range is gone and the request holds just this one.
  arcp_query_range_add_range(&q.p, 4, 0);
  page = q.answer(d);
  EXPECT_EQ(ARCP_STATUS_SUCCESS, dgcp_status(hdr(page)));
  ASSERT_EQ(1u, arcp_204_tx_channels_count(hdr(page)));
  EXPECT_EQ(4, arcp_204_tx_channel_id(arcp_204_tx_channels_at_index(hdr(page), 0)));

  Exchange labels(ARCP_OP_TX_LABELS);
  arcp_query_range_init(&labels.p);
  // Single ids instead of a range. The reply keeps their order, so index 1 is label 2, "Kick",
  // which belongs to channel 4.
  arcp_query_range_add_id(&labels.p, 1);
  arcp_query_range_add_id(&labels.p, 2);
  const Bytes lp = labels.answer(d);
  ASSERT_EQ(2u, arcp_tx_aliases_count(hdr(lp)));
  EXPECT_STREQ("Kick", arcp_tx_alias_label(hdr(lp), arcp_tx_aliases_at_index(hdr(lp), 1)));
  EXPECT_EQ(4, arcp_tx_alias_channel_id(arcp_tx_aliases_at_index(hdr(lp), 1)));

  Exchange values(ARCP_OP_TX_CHANNEL_VALUES);
  arcp_query_range_init(&values.p);
  arcp_query_range_add_range(&values.p, 1, 0);
  uint16_t first, last, value;
  // The reply is a temporary that is gone after this statement. That works because the reader
  // copies the three numbers out; a pointer into the message could not be used on the next line.
  ASSERT_EQ(1, arcp_tx_channel_values_at_index(hdr(values.answer(d)), 0, &first, &last, &value));
  EXPECT_EQ(9, value);
}

TEST(ArcpCrossCheck, LabelChangesAndResourceLabels) {
  Device d = legacy_device();
  // The id the device will give to the next label it adds; the reply to the add request has to
  // bring it back.
  d.next_label_id = 6;
  Exchange add(ARCP_OP_TX_LABEL_ADD);
  arcp_tx_aliases_init(&add.p, 1);
  // The new label is sent with id 0, since the device assigns the real one, and with channel 3 as
  // its target.
  arcp_tx_aliases_alloc_with_label(&add.p, 0, 3, "Snare");
  const arcp_bodies::Request r = add.read();
  ASSERT_EQ(1u, r.labels.size());
  EXPECT_EQ(3, r.labels[0].channel_id);
  EXPECT_EQ("Snare", r.labels[0].text.value_or(""));
  // The starting values differ from the expected 6, so a reader that reports success without
  // storing anything is noticed. The reply to an add has the shape of an id range, hence the range
  // reader.
  uint16_t first = 9, last = 0;
  ASSERT_EQ(1, arcp_query_range_at_index(hdr(add.answer(d)), 0, &first, &last));
  EXPECT_EQ(6, last);

  Exchange remove(ARCP_OP_TX_LABEL_REPLACE);
  arcp_tx_aliases_init(&remove.p, 1);
  // With channel 0 the writer drops the text it is given, and the device sees a label entry for id
  // 2 without any text.
  arcp_tx_aliases_alloc_with_label(&remove.p, 2, 0, "ignored");
  EXPECT_FALSE(remove.read().labels.at(0).text.has_value());

  Exchange res(ARCP_OP_MEDIA_RESOURCE_LABEL);
  arcp_resource_label_init(&res.p);
  arcp_resource_label_alloc_entry(&res.p, 4, ARCP_MEDIA_TYPE_VIDEO, "Cam 4");
  const arcp_bodies::Request rr = res.read();
  ASSERT_EQ(1u, rr.resource_labels.size());
  EXPECT_EQ(4, rr.resource_labels[0].media_id);
  EXPECT_EQ(4, rr.resource_labels[0].media_type);
  EXPECT_EQ("Cam 4", rr.resource_labels[0].text.value_or(""));
  EXPECT_TRUE(arcp_status_is_success(dgcp_status(hdr(res.answer(d)))));
}

// Counterpart of legacy_device for the media opcodes: four audio channels, one video channel, one
// transmit flow and two display groups. The tests that add receive channels or flows start from it
// too.
Device media_device() {
  Device d;
  d.capability_flags = 0x1000;
  d.max_display_group = 2;
  // One record for each media type, 3 for audio and 4 for video. These counts are set by hand and
  // not derived from the channels pushed below: video announces 2 transmit channels while one is
  // added.
  d.media = {{3, 2, 4, 4, 2, 2, 4, 4, 1}, {4, 1, 2, 0, 1, 0, 1, 0, 0}};
  for (uint16_t id = 1; id <= 4; id++) {
    arcp_bodies::MediaChannel c;
    c.media_id = id;
    c.position = id;
    c.flags = 0x100;
    c.label = "L" + std::to_string(id);
    c.name = "canonical-" + std::to_string(id);
    // Channel 1 has a value the stack knows; the others have 7, which its reader reports as 0.
    c.encryption = id == 1 ? 2 : 7;
    c.display_group = 1;
    d.media_tx_channels.push_back(c);
  }
  arcp_bodies::MediaChannel video;
  video.media_type = 4;
  video.media_id = 1;
  video.position = 5;
  // This channel differs from the audio ones in its word count and has neither name nor display
  // group set. The stack is expected to report a null name and group 0 for it.
  video.words = 14;
  video.label = "Cam";
  d.media_tx_channels.push_back(video);
  arcp_bodies::MediaTxFlow f;
  f.flow_id = 1;
  f.media_id = 1;
  f.name = "flow-1";
  f.transport = 3;
  // Three addresses, one more than the stack's address reader hands out, so both the stored count
  // and the limit can be checked.
  f.addresses = {0xEF010203, 0xEF010204, 0xEF010205};
  f.port = 5004;
  f.interface_bits = 3;
  // The 0 leaves the middle slot empty, so slot 2 (counted from 0) gives 3 only if the reader
  // doesn't skip empty slots.
  f.slots = {1, 0, 3};
  f.fpp = 16;
  f.raw_status = {1, 2, 3, 4, 5, 6, 7, 8};
  f.group_name = "group";
  d.media_tx_flows.push_back(f);
  d.display_groups = {{1, "Stage"}, {2, "Booth"}};
  return d;
}

TEST(ArcpCrossCheck, MediaDevice) {
  const Device d = media_device();
  const Bytes caps = Exchange(ARCP_OP_CAPABILITIES).answer(d);
  EXPECT_EQ(2, arcp_node_query_max_display_group_id(hdr(caps)));
  // Each read returns the media type of the current record and moves next to the following one.
  // After the video record next is null, which is how a caller knows the chain has ended.
  const uint8_t *next = nullptr;
  arcp_resource_counts c{};
  ASSERT_EQ(3, arcp_resource_counts_read(arcp_node_query_media_resources(hdr(caps)), &next, &c));
  EXPECT_EQ(4, c.tx_channels);
  EXPECT_EQ(1, c.rx_format_lists);
  ASSERT_EQ(4, arcp_resource_counts_read(next, &next, &c));
  EXPECT_EQ(2, c.tx_channels);
  EXPECT_EQ(nullptr, next);

  Exchange channels(ARCP_OP_MEDIA_TX_CHANNELS);
  arcp_media_query_range_init(&channels.p);
  // Two ranges in one request. Audio from 2 gives channels 2, 3 and 4 and video from 1 gives one
  // more, so the page has four elements with the video channel at index 3.
  arcp_media_query_range_add_range(&channels.p, ARCP_MEDIA_TYPE_AUDIO, 2, 0);
  arcp_media_query_range_add_range(&channels.p, ARCP_MEDIA_TYPE_VIDEO, 1, 0);
  const Bytes page = channels.answer(d);
  ASSERT_EQ(4u, arcp_resource_count(hdr(page)));
  const uint8_t *el = arcp_resource_at_index(hdr(page), 0);
  ASSERT_NE(nullptr, el);
  EXPECT_EQ(2, arcp_media_channel_media_id(el));
  EXPECT_STREQ("L2", arcp_media_channel_label(hdr(page), el));
  EXPECT_STREQ("canonical-2", arcp_media_channel_name(hdr(page), el));
  EXPECT_EQ(0, arcp_media_channel_encryption(el));  // 7 counts as 0
  EXPECT_EQ(1, arcp_media_channel_display_group(el));
  // The element stores just an offset to its format, which is resolved against the message before
  // the encoding can be read. The 24 is a default of the device model, as media_device sets no
  // format.
  EXPECT_EQ(24, arcp_channel_format_encoding(
                    hdr(page), arcp_media_audio_format(hdr(page), arcp_media_channel_format_offset(el))));
  const uint8_t *v = arcp_resource_at_index(hdr(page), 3);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(ARCP_MEDIA_TYPE_VIDEO, arcp_media_channel_media_type(v));
  EXPECT_STREQ("Cam", arcp_media_channel_label(hdr(page), v));
  EXPECT_EQ(nullptr, arcp_media_channel_name(hdr(page), v));
  EXPECT_EQ(0, arcp_media_channel_display_group(v));

  Exchange flows(ARCP_OP_MEDIA_TX_FLOWS);
  arcp_media_query_range_init(&flows.p);
  arcp_media_query_range_add_range(&flows.p, ARCP_MEDIA_TYPE_ALL, 1, 0);
  const Bytes fp = flows.answer(d);
  const uint8_t *fe = arcp_resource_at_index(hdr(fp), 0);
  ASSERT_NE(nullptr, fe);
  EXPECT_STREQ("flow-1", arcp_media_flow_name(hdr(fp), fe));
  arcp_tx_media_flow_segments s;
  // Splits the element into its segments once; the readers below each take the segment they need
  // from s, so this has to succeed first.
  ASSERT_EQ(AUD_SUCCESS, arcp_util_get_tx_media_flow_segments(fe, &s));
  EXPECT_EQ(5u, s.count);
  EXPECT_EQ(ARCP_TRANSPORT_AES67, arcp_util_tx_media_flow__transport_type(s.transport));
  EXPECT_EQ(1, arcp_util_tx_media_flow__aes67(hdr(fp), s.transport, nullptr));
  char group[ARCP_GROUP_NAME_SIZE];
  EXPECT_EQ(1, arcp_util_tx_media_flow__group_name(hdr(fp), s.transport, group));
  EXPECT_STREQ("group", group);
  const uint8_t *addrs[2];
  // The segment records three addresses, but two are returned, which is why an array of two is
  // enough.
  EXPECT_EQ(3, arcp_addr_data_count(s.interfaces));
  ASSERT_EQ(2u, arcp_addr_data_get_addr(hdr(fp), s.interfaces, addrs));
  // The raw accessors give address and port in network byte order, so the expected values are
  // converted rather than the results.
  EXPECT_EQ(htonl(0xEF010204), arcp_sockaddr_inaddr_raw(addrs[1]));
  EXPECT_EQ(htons(5004), arcp_sockaddr_port_raw(addrs[1]));
  EXPECT_EQ(3u, arcp_util_tx_media_flow__slot_count(s.slots));
  EXPECT_EQ(3, arcp_util_tx_media_flow__slot(s.slots, 2));
  EXPECT_EQ(16, arcp_util_tx_media_flow__fpp(s.audio));
  uint32_t values[2];
  // Eight values are stored and two are asked for, so two come back. The last argument is the
  // capacity of the array and limits what is written.
  EXPECT_EQ(
      2u, arcp_raw_data_status__summary(
              hdr(fp), arcp_raw_data_status_get(hdr(fp), arcp_media_flow_raw_status_offset(fe)), values, 2));
  EXPECT_EQ(2u, values[1]);

  Exchange groups(ARCP_OP_DISPLAY_GROUPS);
  arcp_media_query_range_init(&groups.p);
  arcp_media_query_range_add_range(&groups.p, ARCP_MEDIA_TYPE_DISPLAY_GROUP, 1, 0);
  const Bytes gp = groups.answer(d);
  ASSERT_EQ(2u, arcp_resource_count(hdr(gp)));
  const char *name = nullptr;
  const uint8_t *g = arcp_resource_at_index(hdr(gp), 1);
  EXPECT_EQ(2, arcp_display_group_id(g));
  EXPECT_EQ(AUD_SUCCESS, arcp_display_group_name(hdr(gp), g, &name));
  EXPECT_STREQ("Booth", name);
}

// Every pointer a reader hands back must lie inside the message: walk every
// accessor over a body cut at each byte (the buffer cut too, so the
// sanitizers catch a read past it).
void walk_media_page(const Bytes &m) {
  // The caller passes both channel pages and flow pages, so channel readers also run over flow
  // elements and the other way round. What they return then has no meaning; the point is that they
  // stay within the message.
  const dgcp_header *h = hdr(m);
  for (unsigned i = 0; i < arcp_resource_count(h); i++) {
    const uint8_t *el = arcp_resource_at_index(h, i);
    // A cut page can still announce elements that no longer fit. The reader returns null for
    // those, and the walk goes on, since a later element may still resolve.
    if (!el) {
      continue;
    }
    // The length is the one the element itself states, so this confirms that the whole element
    // lies in the message, not just its first bytes.
    EXPECT_TRUE(dgcp_packet_object_is_valid(h, el, dgcp_extensible_data_seg_length(el)));
    (void)arcp_media_channel_label(h, el);
    (void)arcp_media_channel_name(h, el);
    (void)arcp_media_channel_display_group(el);
    // May be null when the offset leads nowhere. It is passed on unchecked on purpose: the format
    // readers have to cope with null.
    const uint8_t *fmt = arcp_media_audio_format(h, arcp_media_channel_format_offset(el));
    (void)arcp_channel_format_pcm_map(h, fmt);
    (void)arcp_channel_format_encoding_at_index(h, fmt, 1);
    arcp_tx_media_flow_segments s;
    // The segment pointers are used only after success; on failure s may not have been filled in.
    if (arcp_util_get_tx_media_flow_segments(el, &s) == AUD_SUCCESS) {
      char group[ARCP_GROUP_NAME_SIZE];
      const uint8_t *addrs[2];
      (void)arcp_util_tx_media_flow__group_name(h, s.transport, group);
      (void)arcp_util_tx_media_flow__aes67(h, s.transport, nullptr);
      (void)arcp_addr_data_get_addr(h, s.interfaces, addrs);
      (void)arcp_util_tx_media_flow__slot(s.slots, 2);
      (void)arcp_util_tx_media_flow__fpp(s.audio);
    }
    uint32_t values[8];
    (void)arcp_raw_data_status__summary(h, arcp_raw_data_status_get(h, arcp_media_flow_raw_status_offset(el)),
                                        values, 8);
  }
}

TEST(ArcpCrossCheck, TruncationAtAnyByte) {
  const Device d = media_device();
  for (uint16_t opcode : {ARCP_OP_MEDIA_TX_CHANNELS, ARCP_OP_MEDIA_TX_FLOWS}) {
    Exchange q(opcode);
    arcp_media_query_range_init(&q.p);
    arcp_media_query_range_add_range(&q.p, ARCP_MEDIA_TYPE_ALL, 1, 0);
    const Bytes full = q.answer(d);
    // The upper bound is included, so the complete page is walked as well as the shortened ones.
    for (size_t n = 10; n <= full.size(); n++) {
      walk_media_page(arcp_bodies::hostile::truncated(full, n));
    }
  }
  const Bytes caps = Exchange(ARCP_OP_CAPABILITIES).answer(media_device());
  for (size_t n = 10; n <= caps.size(); n++) {
    const Bytes m = arcp_bodies::hostile::truncated(caps, n);
    // A single missing byte is enough to make this null, so the loop below gets records only for
    // the uncut reply. The length is printed with a failure to show which cut caused it.
    const uint8_t *next = arcp_node_query_media_resources(hdr(m));
    // The chain resolves only when it lies wholly inside the message.
    EXPECT_EQ(n == caps.size(), next != nullptr) << n;
    arcp_resource_counts c;
    while (next) {
      // The same variable is both input and output: the record is read from the old value before
      // next is moved on, and null ends the loop.
      arcp_resource_counts_read(next, &next, &c);
    }
    (void)arcp_node_query_max_display_group_id(hdr(m));
  }
}

TEST(ArcpCrossCheck, HostileDevice) {
  const Device d = legacy_device();
  Exchange q(ARCP_OP_TX_CHANNELS);
  arcp_query_range_init(&q.p);
  arcp_query_range_add_range(&q.p, 1, 0);
  const Bytes page = q.answer(d);

  // Each kind of damage is applied to its own copy of the good page, so one change can't hide the
  // effect of another.
  Bytes lying = page;
  // Byte 11 holds the number of entries. It now claims 200, while the device wrote four.
  arcp_bodies::hostile::set_u8(lying, 11, 200);
  // Clamped to the 8-byte entries that fit; whatever they read stays inside.
  const unsigned n = arcp_204_tx_channels_count(hdr(lying));
  // Entries start at byte 12 and take 8 bytes each, so a 100-byte reply would give (100 - 12) / 8
  // = 11. Entries after the fourth are really format or label bytes read as entries.
  EXPECT_EQ((lying.size() - 12) / 8, n);
  for (unsigned i = 0; i < n; i++) {
    const uint8_t *e = arcp_204_tx_channels_at_index(hdr(lying), i);
    // ASSERT here, because the readers below dereference the entry.
    ASSERT_TRUE(dgcp_packet_object_is_valid(hdr(lying), e, 8));
    const uint8_t *fmt = arcp_204_tx_channel_format(hdr(lying), e);
    EXPECT_TRUE(!fmt || dgcp_packet_object_is_valid(hdr(lying), fmt, 8));
    (void)arcp_channel_format_pcm_map(hdr(lying), fmt);
    (void)arcp_204_tx_channel_label(hdr(lying), e);
  }
  EXPECT_EQ(nullptr, arcp_204_tx_channels_at_index(hdr(lying), n));
  Bytes out_of_range = page;
  // The first entry starts at byte 12 and keeps its label offset 6 bytes in. The format offset
  // damaged below is 4 bytes in.
  arcp_bodies::hostile::offset_out_of_range(out_of_range, 12 + 6);
  EXPECT_EQ(nullptr, arcp_204_tx_channel_label(hdr(out_of_range), out_of_range.data() + 12));
  Bytes misaligned = page;
  arcp_bodies::hostile::offset_misaligned(misaligned, 12 + 4);
  EXPECT_EQ(nullptr, arcp_204_tx_channel_format(hdr(misaligned), misaligned.data() + 12));

  Device md = media_device();
  Exchange mq(ARCP_OP_MEDIA_TX_CHANNELS);
  arcp_media_query_range_init(&mq.p);
  arcp_media_query_range_add_range(&mq.p, ARCP_MEDIA_TYPE_AUDIO, 1, 0);
  Bytes mp = mq.answer(md);
  // The offset of the first element, a 16-bit big-endian number: bytes 0x00 and 0x20 would give
  // 32.
  const size_t first = size_t(mp[18] << 8 | mp[19]);
  arcp_bodies::hostile::segment_lengths(mp, first, 8, 0);  // shorter than 24 bytes
  EXPECT_EQ(nullptr, arcp_resource_at_index(hdr(mp), 0));
  // Elements are found through their own offsets, so the bad length in the first one doesn't hide
  // the second.
  EXPECT_NE(nullptr, arcp_resource_at_index(hdr(mp), 1));
}

TEST(ArcpCrossCheck, LegacyReceiveChannelsBundlesAndDeviceState) {
  Device d = legacy_device();
  arcp_bodies::RxChannel in;
  in.id = 1;
  in.sub_channel = "Out 3";
  in.sub_device = "stagebox-2";
  in.name = "In 1";
  in.flow_mask = 1;
  in.flow_bits = 1;
  in.sub_status = 9;
  in.value = 0x0042;
  // Has nothing but an id, so the stack must report the special no-value result for it instead of
  // 0.
  arcp_bodies::RxChannel plain;
  plain.id = 2;
  d.rx_channels = {in, plain};
  d.tx_bundles = {{1, 2, 48000, 24, {0xEF000001}, 4321, {1, 0, 3}, 16, "flow-1"}};
  d.rx_port_first = 4000;
  d.rx_port_second = 4100;
  d.rx_port_unicast = true;
  d.unicast_first = 5004;
  d.unicast_second = 5005;
  d.tx_aes67 = true;

  Exchange rq(ARCP_OP_RX_CHANNELS);
  arcp_query_range_init(&rq.p);
  arcp_query_range_add_range(&rq.p, 1, 0);
  const Bytes rx = rq.answer(d);
  ASSERT_EQ(2u, arcp_204_rx_channels_count(hdr(rx)));
  const uint8_t *e = arcp_204_rx_channels_at_index(hdr(rx), 0);
  EXPECT_STREQ("Out 3", arcp_204_rx_channel_sub_channel(hdr(rx), e));
  EXPECT_STREQ("stagebox-2", arcp_204_rx_channel_sub_device(hdr(rx), e));
  EXPECT_STREQ("In 1", arcp_204_rx_channel_name(hdr(rx), e));
  EXPECT_EQ(9, arcp_204_rx_channel_sub_status(e));
  EXPECT_EQ(0x0042, arcp_204_rx_channel_value(hdr(rx), e));
  EXPECT_EQ(24, arcp_channel_format_encoding(hdr(rx), arcp_204_rx_channel_format(hdr(rx), e)));
  EXPECT_EQ(ARCP_RX_CHANNEL_NO_VALUE,
            arcp_204_rx_channel_value(hdr(rx), arcp_204_rx_channels_at_index(hdr(rx), 1)));

  // The two versions lie on either side of 0x2601, from which a flow entry has a status part.
  // Addresses and slots must read the same in both. The device keeps 0x2703 after the loop for the
  // queries that follow.
  for (uint16_t version : {0x2600, 0x2703}) {
    d.arcp_version = version;
    Exchange fq(ARCP_OP_TX_FLOWS);
    arcp_query_range_init(&fq.p);
    arcp_query_range_add_range(&fq.p, 1, 0);
    const Bytes fl = fq.answer(d);
    const uint8_t *b = arcp_204_tx_bundles_at_index(hdr(fl), 0);
    ASSERT_NE(nullptr, b) << version;
    EXPECT_EQ(1, arcp_204_tx_bundle_flow_id(b));
    EXPECT_EQ(htons(4321), arcp_sockaddr_port_raw(arcp_204_tx_bundle_addr(hdr(fl), b, 0)));
    ASSERT_EQ(3u, arcp_204_tx_bundle_slot_count(hdr(fl), b));
    EXPECT_EQ(3, arcp_204_tx_bundle_slot(hdr(fl), b, 2));
    const uint8_t *st = arcp_tx_bundle_status(hdr(fl), b);
    EXPECT_EQ(version >= 0x2601, st != nullptr) << version;
    if (st) {
      EXPECT_EQ(16, arcp_tx_bundle_status_fpp(hdr(fl), st));
      EXPECT_STREQ("flow-1", arcp_tx_bundle_status_flow_name(hdr(fl), st));
      EXPECT_EQ(ARCP_TRANSPORT_DAVED, arcp_tx_bundle_status_media_type(hdr(fl), st));
    }
  }

  const Bytes ports = Exchange(ARCP_OP_RX_PORT_RANGE).answer(d);
  // Both variables are reused by the port readers below, each of which overwrites them.
  uint16_t a = 0, b = 0;
  ASSERT_EQ(1, arcp_rx_port_range(hdr(ports), &a, &b));
  EXPECT_EQ(4100, b);
  ASSERT_EQ(1, arcp_rx_port_range_unicast_ports(hdr(ports), &a, &b));
  EXPECT_EQ(5004, a);
  EXPECT_EQ(1, arcp_aes67_state_enabled(hdr(Exchange(ARCP_OP_TX_AES67).answer(d))));
  const Bytes rx67 = Exchange(ARCP_OP_RX_AES67).answer(d);
  // Present and enabled are separate answers: the device reports the receive state, but only the
  // transmit side was switched on.
  EXPECT_EQ(1, arcp_aes67_state_present(hdr(rx67)));
  EXPECT_EQ(0, arcp_aes67_state_enabled(hdr(rx67)));
  ASSERT_EQ(1, arcp_rx_aes67_unicast_ports(hdr(rx67), &a, &b));
  EXPECT_EQ(5005, b);
}

TEST(ArcpCrossCheck, MediaReceiveChannels) {
  Device d = media_device();
  arcp_bodies::MediaChannel in;
  in.media_id = 1;
  in.flags = 0x100;
  in.label = "In";
  arcp_bodies::MediaChannel cam;
  cam.media_type = 4;
  cam.media_id = 1;
  d.media_rx_channels = {in, cam};
  // Matched to the channels by position: the first belongs to the audio channel, and the empty one
  // to the video channel. The value list is shorter, which leaves the video channel without a
  // value.
  d.media_rx_subscriptions = {{"Out 1", "stagebox", 7, 3, 1}, {}};
  d.media_rx_values = {0x0123};
  Exchange q(ARCP_OP_MEDIA_RX_CHANNELS);
  arcp_media_query_range_init(&q.p);
  arcp_media_query_range_add_range(&q.p, ARCP_MEDIA_TYPE_ALL, 1, 0);
  const Bytes page = q.answer(d);
  ASSERT_EQ(2u, arcp_resource_count(hdr(page)));
  const uint8_t *el = arcp_resource_at_index(hdr(page), 0);
  arcp_media_subscription sub;
  ASSERT_EQ(1, arcp_media_rx_channel_subscription(hdr(page), el, &sub));
  EXPECT_STREQ("Out 1", sub.channel);
  EXPECT_STREQ("stagebox", sub.device);
  EXPECT_EQ(7, sub.status);
  EXPECT_EQ(0x0123, arcp_media_rx_channel_value(el));
  const uint8_t *video = arcp_resource_at_index(hdr(page), 1);
  // Returns 1 even without a subscription, because the record exists; the null channel name is
  // what tells the two cases apart.
  ASSERT_EQ(1, arcp_media_rx_channel_subscription(hdr(page), video, &sub));
  EXPECT_EQ(nullptr, sub.channel);
  EXPECT_EQ(ARCP_MEDIA_NO_VALUE, arcp_media_rx_channel_value(video));
}

// Callback for the channel map walk. The context must point to a vector of exactly this pair type,
// as the cast can't check it. It appends, so a caller reusing the vector has to clear it first.
void collect_pairs(void *context, uint16_t id, uint8_t slot) {
  static_cast<std::vector<std::pair<int, int>> *>(context)->emplace_back(id, slot);
}

TEST(ArcpCrossCheck, ReceiveBundlesAndMediaReceiveFlows) {
  Device d = legacy_device();
  // More than 16 channels, so that channel 17 lies in a later part of the map than channel 1.
  d.rx_channel_count = 20;
  arcp_bodies::RxBundle b204;
  b204.flow_id = 1;
  b204.addresses = {0xEF000001};
  b204.port = 5004;
  b204.slots = 2;
  // Pairs of channel and slot, with slots counted from 1. The maps are indexed from 0, so channel
  // 17 in slot 2 is found in map 1 and must be missing from map 0.
  b204.channels = {{1, 1}, {17, 2}};
  b204.transport = 3;
  b204.status_byte = 5;
  arcp_bodies::RxBundle b280;
  b280.flow_id = 2;
  b280.form_280 = true;
  b280.addresses = {0xEF000002, 0xEF000003, 0xEF000004};
  b280.slots = 2;
  // Slot 1 feeds two channels, 3 and 6. The walk is expected to report pairs by rising channel id,
  // so channel 4 of slot 2 comes between them.
  b280.channels = {{3, 1}, {4, 2}, {6, 1}};
  b280.intf_bits = 3;
  d.rx_bundles = {b204, b280};
  Exchange q(ARCP_OP_RX_FLOWS);
  arcp_query_range_init(&q.p);
  arcp_query_range_add_range(&q.p, 1, 0);
  const Bytes page = q.answer(d);
  arcp_rx_bundle_view v{};
  // The return value tells which form the entry has, and that decides which family of readers may
  // be used on v.bundle. Both forms can occur in one reply.
  ASSERT_EQ(ARCP_RX_BUNDLE_204, arcp_rx_bundles_get_at_index(hdr(page), 0, &v));
  ASSERT_EQ(2u, arcp_204_rx_bundle_slot_count(hdr(page), v.bundle));
  const size_t map_size = arcp_204_rx_bundle_chan_map_size(v.bundle);
  EXPECT_EQ(1,
            arcp_rx_channel_map_has_chan(arcp_204_rx_bundle_chan_map(hdr(page), v.bundle, 0), map_size, 1));
  EXPECT_EQ(0,
            arcp_rx_channel_map_has_chan(arcp_204_rx_bundle_chan_map(hdr(page), v.bundle, 0), map_size, 17));
  EXPECT_EQ(1,
            arcp_rx_channel_map_has_chan(arcp_204_rx_bundle_chan_map(hdr(page), v.bundle, 1), map_size, 17));
  EXPECT_EQ(htons(5004), arcp_sockaddr_port_raw(arcp_204_rx_bundle_addr(hdr(page), v.bundle, 0)));
  const uint8_t *st = arcp_rx_bundle_status(hdr(page), v.bundle);
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(5, arcp_rx_bundle_status_byte(st));
  EXPECT_EQ(1, arcp_rx_bundle_status_aes67(hdr(page), st, nullptr));

  ASSERT_EQ(ARCP_RX_BUNDLE_280, arcp_rx_bundles_get_at_index(hdr(page), 1, &v));
  // Three addresses are stored, but the reader counts two, the same limit as for media flows.
  EXPECT_EQ(2u, arcp_280_rx_bundle_addr_count(hdr(page), v.bundle));
  EXPECT_EQ(htonl(0xEF000003), arcp_sockaddr_inaddr_raw(arcp_280_rx_bundle_addr(hdr(page), v.bundle, 1)));
  EXPECT_EQ(3, arcp_280_rx_bundle_intf_bits(hdr(page), v.bundle));
  std::vector<std::pair<int, int>> got;
  EXPECT_EQ(AUD_SUCCESS, arcp_280_rx_channel_maps_walk(
                             hdr(page), arcp_280_rx_bundle_channel_map(hdr(page), v.bundle),
                             arcp_280_rx_bundle_slot_count(hdr(page), v.bundle), collect_pairs, &got));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 1}, {4, 2}, {6, 1}}), got);

  Device md = media_device();
  arcp_bodies::MediaRxFlow f;
  f.flow_id = 1;
  f.media_id = 1;
  f.name = "rx-flow";
  f.transport = 3;
  f.slots = 2;
  // Channel 1 is in slot 2 and channel 2 in slot 1, so a walk ordered by slot, or one that swaps
  // the two numbers, gives a different list.
  f.channels = {{1, 2}, {2, 1}};
  f.addresses = {0x0A000007};
  f.group_name = "rxg";
  md.media_rx_flows = {f};
  Exchange mq(ARCP_OP_MEDIA_RX_FLOWS);
  arcp_media_query_range_init(&mq.p);
  arcp_media_query_range_add_range(&mq.p, ARCP_MEDIA_TYPE_AUDIO, 1, 0);
  const Bytes mp = mq.answer(md);
  const uint8_t *el = arcp_resource_at_index(hdr(mp), 0);
  ASSERT_NE(nullptr, el);
  EXPECT_STREQ("rx-flow", arcp_media_flow_name(hdr(mp), el));
  arcp_rx_media_flow_segments s;
  ASSERT_EQ(AUD_SUCCESS, arcp_util_get_rx_media_flow_segments(el, &s));
  EXPECT_EQ(ARCP_TRANSPORT_AES67, arcp_util_rx_media_flow__transport_type(s.transport));
  EXPECT_EQ(1, arcp_util_rx_media_flow__aes67(hdr(mp), s.transport, nullptr));
  got.clear();
  // Media flows use the same channel map layout as the newer receive bundles, so the same walker
  // serves both. Here the map and the slot count come from the transport segment.
  EXPECT_EQ(AUD_SUCCESS, arcp_280_rx_channel_maps_walk(
                             hdr(mp), arcp_util_rx_media_flow__channel_map(hdr(mp), s.transport),
                             arcp_util_rx_media_flow__slot_count(s.transport), collect_pairs, &got));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 2}, {2, 1}}), got);
  char group[ARCP_GROUP_NAME_SIZE];
  ASSERT_EQ(1, arcp_util_rx_media_flow__group_name(hdr(mp), s.transport, group));
  EXPECT_STREQ("rxg", group);
  const uint8_t *addrs[2];
  // One address is stored, so just the first array element is filled in and may be read.
  ASSERT_EQ(1u, arcp_addr_data_get_addr(hdr(mp), s.interfaces, addrs));
  EXPECT_EQ(htonl(0x0A000007), arcp_sockaddr_inaddr_raw(addrs[0]));
}

}  // namespace
