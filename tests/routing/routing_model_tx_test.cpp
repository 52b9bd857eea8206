// The routing model's names, id sets and transmit-side accessors.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "routing_model_fixture.h"

namespace routing_model_test {
namespace {

constexpr drm_media_type AUDIO = DAVED_MEDIA_TYPE_AUDIO;
constexpr drm_media_type VIDEO = DAVED_MEDIA_TYPE_VIDEO;
constexpr drm_media_type ANCIL = DAVED_MEDIA_TYPE_ANCILLARY;

// ---- Names ----

TEST(RoutingModelNames, ApplyNameKeepsClearsOrSetsTheLabel) {
  // Longer than the 31 characters a label keeps. The last two cases use it: the first shows the
  // cut, the second shows that the cut name is what gets compared, so applying the same long name
  // again returns 0.
  const std::string long_name(40, 'x');
  // The result is 1 when the stored label changed and 0 when it stayed as it was. A null name, an
  // empty name and the canonical name all ask for an empty label, so they return 1 only if there
  // was a label to clear.
  struct Case {
    const char *label_before;
    const char *name;
    int result;
    const char *label_after;
  } cases[] = {
      {"", "Vocals", 1, "Vocals"},
      {"Vocals", "VOCALS", 0, "Vocals"},  // the same label in another case changes nothing
      {"Vocals", "Drums", 1, "Drums"},
      {"Vocals", "in 1", 1, ""},  // the canonical name in another case clears the label
      {"", "IN 1", 0, ""},
      {"Vocals", nullptr, 1, ""},
      {"Vocals", "", 1, ""},
      {"", nullptr, 0, ""},
      {"", long_name.c_str(), 1, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},  // 31 characters kept
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", long_name.c_str(), 0, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  // Each case starts from a fresh identity with the canonical name "In 1", so no label carries
  // over. The last check holds the rule that applying a name never rewrites the canonical one.
  for (const Case &c : cases) {
    drm_resource_identity id{};
    std::strcpy(id.canonical_name, "In 1");
    std::strcpy(id.name, c.label_before);
    EXPECT_EQ(c.result, drm_resource_identity_apply_name(&id, c.name))
        << c.label_before << " <- " << (c.name ? c.name : "null");
    EXPECT_STREQ(c.label_after, id.name) << c.label_before << " <- " << (c.name ? c.name : "null");
    EXPECT_STREQ("In 1", id.canonical_name);
  }
}

// The lookup order is label, then canonical name, then null. The steps add one name at a time and
// then take the canonical one away, so each fallback is seen alone.
TEST(RoutingModelNames, TransmitChannelNamePrefersTheLabel) {
  drm_txchannel ch{};
  EXPECT_EQ(nullptr, drm_txchannel_get_name(&ch));
  std::strcpy(ch.identity.canonical_name, "01");
  EXPECT_STREQ("01", drm_txchannel_get_name(&ch));
  std::strcpy(ch.identity.name, "Kick");
  EXPECT_STREQ("Kick", drm_txchannel_get_name(&ch));
  ch.identity.canonical_name[0] = '\0';
  EXPECT_STREQ("Kick", drm_txchannel_get_name(&ch));

  // Unlike a channel without names, which gives null, a label without a name gives an empty
  // string. Clearing the name leaves the media id at 7.
  drm_txlabel label{};
  label.identity.media_id = 7;
  EXPECT_STREQ("", drm_txlabel_get_name(&label));
  std::strcpy(label.identity.name, "Kick");
  EXPECT_STREQ("Kick", drm_txlabel_get_name(&label));
  drm_txlabel_clear_name(&label);
  EXPECT_STREQ("", drm_txlabel_get_name(&label));
  EXPECT_EQ(7u, drm_txlabel_get_media_id(&label));
}

// ---- Id sets ----

TEST(RoutingModelIdset, AddMembersAndNthElement) {
  // 33 bytes hold 33 * 8 = 264 ids, one byte more than a whole number of 64-bit words, so the tail
  // needs handling of its own. The 0xFF fill makes it visible whether initialising really zeroes
  // the storage.
  uint8_t storage[33];
  std::memset(storage, 0xFF, sizeof storage);
  drm_idset set;
  ASSERT_EQ(AUD_SUCCESS, drm_idset_initialise(&set, sizeof storage, storage));
  EXPECT_EQ(264u, set.capacity);
  EXPECT_EQ(0u, set.count);
  EXPECT_EQ(0u, storage[32]);  // given storage is zeroed

  // Members across word boundaries and in the tail beyond the last full word.
  const std::vector<uint16_t> ids = {264, 1, 64, 65, 128, 200, 257, 8, 9};
  // Ids start at 1, so id n is bit (n - 1) % 8 of byte (n - 1) / 8: id 264 is bit 7 of byte 32.
  // They go in unsorted, which lets the later loop prove that reading back is in ascending order.
  for (uint16_t id : ids) {
    EXPECT_EQ(1, drm_idset_add(&set, id)) << id;
  }
  // A refused add returns 0 and must leave the count alone, which is why the count is compared
  // with the nine ids only after these three.
  EXPECT_EQ(0, drm_idset_add(&set, 64));  // already present
  EXPECT_EQ(0, drm_idset_add(&set, 0));
  EXPECT_EQ(0, drm_idset_add(&set, 265));  // above the capacity
  EXPECT_EQ(ids.size(), set.count);
  EXPECT_EQ(0x81u, storage[0]);   // ids 1 and 8: bits 0 and 7 of byte 0
  EXPECT_EQ(0x81u, storage[32]);  // ids 257 and 264: bits 0 and 7 of byte 32
  const uint16_t sorted[] = {1, 8, 9, 64, 65, 128, 200, 257, 264};
  for (uint16_t n = 0; n < 9; n++) {
    EXPECT_EQ(sorted[n], drm_idset_get_nth_element(&set, n)) << n;
  }
  // The index n counts from 0, so 8 is the last valid one here. Since 0 can't be a member, it
  // serves as the answer for no such element.
  EXPECT_EQ(0u, drm_idset_get_nth_element(&set, 9));  // n equal to the count

  drm_idset_clear(&set);
  EXPECT_EQ(0u, set.count);
  EXPECT_EQ(0u, drm_idset_get_nth_element(&set, 0));
  // 64 was a member before the clear. That adding it now returns 1 shows the bits were cleared
  // too, not just the count.
  EXPECT_EQ(1, drm_idset_add(&set, 64));
}

TEST(RoutingModelIdset, EqualsAndCopyNeedTheSameLength) {
  uint8_t a_bits[2], b_bits[2], c_bits[3];
  drm_idset a, b, c;
  // The arrays hold indeterminate bytes until this point; the comparisons below rely on
  // initialising to zero them.
  drm_idset_initialise(&a, 2, a_bits);
  drm_idset_initialise(&b, 2, b_bits);
  drm_idset_initialise(&c, 3, c_bits);
  EXPECT_EQ(1, drm_idset_equals(&a, &b));
  EXPECT_EQ(0, drm_idset_equals(&a, &c));  // both empty, lengths differ
  drm_idset_add(&a, 3);
  drm_idset_add(&a, 16);
  EXPECT_EQ(0, drm_idset_equals(&a, &b));
  // The copy carries the count as well as the bits: b equals a afterwards, and its second element
  // is 16.
  EXPECT_EQ(1, drm_idset_copy(&b, &a));
  EXPECT_EQ(1, drm_idset_equals(&a, &b));
  EXPECT_EQ(16u, drm_idset_get_nth_element(&b, 1));
  // A copy between different lengths is refused and leaves the target untouched, so c stays empty
  // instead of taking a partial set.
  EXPECT_EQ(0, drm_idset_copy(&c, &a));
  EXPECT_EQ(0u, c.count);
  // Same members, one count off: not equal.
  b.count = 1;
  // The bitmaps are still identical here, so this result can only come from comparing the counts.
  EXPECT_EQ(0, drm_idset_equals(&a, &b));
}

TEST(RoutingModelIdset, SixtyFiveThousandChannelsGiveCapacity65535) {
  // 65529 to 65535 channels take 8192 bytes, whose 65536 bits must not wrap to capacity 0.
  drm_idset set;
  // Null storage with a nonzero length makes the set allocate its own bitmap. The capacity stops
  // at 65535, the largest 16-bit id, which is bit 6 of byte 8191; the final bit of the block stays
  // unused.
  ASSERT_EQ(AUD_SUCCESS, drm_idset_initialise(&set, 8192, nullptr));
  EXPECT_EQ(1u, set.owns_bitmap);
  EXPECT_EQ(65535u, set.capacity);
  EXPECT_EQ(1, drm_idset_add(&set, 65535));
  EXPECT_EQ(1, drm_idset_add(&set, 1));
  EXPECT_EQ(1u, drm_idset_get_nth_element(&set, 0));
  EXPECT_EQ(65535u, drm_idset_get_nth_element(&set, 1));
  drm_idset_release(&set);
  EXPECT_EQ(nullptr, set.bitmap);

  // A slice of somebody else's block is left to its owner.
  uint8_t block[4];
  ASSERT_EQ(AUD_SUCCESS, drm_idset_initialise(&set, sizeof block, block));
  EXPECT_EQ(0u, set.owns_bitmap);
  // The block is on the stack, so releasing the set must not free it; owns_bitmap at 0 is what
  // tells the two cases apart.
  drm_idset_release(&set);
  // Zero length is valid, not an error: nothing is owned, and with capacity 0 even id 1 is
  // refused.
  ASSERT_EQ(AUD_SUCCESS, drm_idset_initialise(&set, 0, nullptr));
  EXPECT_EQ(0u, set.capacity);
  EXPECT_EQ(0, drm_idset_add(&set, 1));
}

// ---- Transmit accessors ----

Shape three_media() {
  // One entry each for audio, video and ancillary, in that order. The totals, flow positions and
  // slot counts expected by FlowsAndQueries follow from these numbers, so change both together.
  Shape shape;
  shape.limits = {caps(2, 2, 2, 2, 3, 1, 1, 1), caps(1, 2, 0, 1, 2, 0, 0, 0), caps(1, 1, 0, 1, 1, 0, 0, 0)};
  return shape;
}

TEST(RoutingModelTx, FormatAccessorsFollowTheMediaFormat) {
  Model model = build(three_media());
  drm_tx *tx = model->tx;
  drm_txchannel *audio = drm_tx_media_channel_with_id(tx, AUDIO, 1);
  drm_txchannel *video = drm_tx_media_channel_with_id(tx, VIDEO, 1);
  drm_txchannel *ancil = drm_tx_media_channel_with_id(tx, ANCIL, 1);
  // The lines below dereference all three channels, so the test has to stop here if one is
  // missing.
  ASSERT_TRUE(audio && video && ancil);
  EXPECT_EQ(model->tx, audio->tx);

  EXPECT_NE(nullptr, drm_txchannel_get_audio_formats(audio));
  EXPECT_EQ(nullptr, drm_txchannel_get_video_formats(audio));
  EXPECT_EQ(nullptr, drm_txchannel_get_audio_formats(video));
  EXPECT_NE(nullptr, drm_txchannel_get_video_formats(video));
  EXPECT_EQ(nullptr, drm_txchannel_get_ancillary_format(video));
  EXPECT_NE(nullptr, drm_txchannel_get_ancillary_format(ancil));

  daved_formats formats{};
  formats.sample_rate = 48000;
  formats.first_encoding = 24;
  drm_txchannel_set_audio_formats(audio, &formats);
  ASSERT_NE(nullptr, drm_txchannel_get_audio_formats(audio));
  EXPECT_EQ(48000u, drm_txchannel_get_audio_formats(audio)->sample_rate);
  audio->media_format.is_list = 0;  // a single format is not a formats set
  EXPECT_EQ(nullptr, drm_txchannel_get_audio_formats(audio));

  // Setting a video format on the ancillary channel changes which getter answers: the getters go
  // by the current media format, not by the media type the channel was looked up under. Setting an
  // ancillary format then switches it back.
  const daved_video_format vf = {{7, 8}, {9, 10}};
  drm_txchannel_set_video_format(ancil, &vf);
  ASSERT_NE(nullptr, drm_txchannel_get_video_formats(ancil));
  EXPECT_EQ(8u, drm_txchannel_get_video_formats(ancil)->id[1]);
  EXPECT_EQ(nullptr, drm_txchannel_get_ancillary_format(ancil));
  const daved_ancillary_format af = 0x33;
  drm_txchannel_set_ancil_format(ancil, &af);
  EXPECT_EQ(0x33u, *drm_txchannel_get_ancillary_format(ancil));
  EXPECT_EQ(0, ancil->media_format.is_list);
}

TEST(RoutingModelTx, EncryptionSchemeOfAVideoChannelIsItsStatusFlagWord) {
  Model model = build(three_media());
  drm_txchannel *audio = drm_tx_media_channel_with_id(model->tx, AUDIO, 1);
  drm_txchannel *video = drm_tx_media_channel_with_id(model->tx, VIDEO, 1);
  audio->encryption_scheme = 2;
  EXPECT_EQ(2u, drm_txchannel_get_encryption_scheme(audio));
  video->encryption_scheme = 2;
  // The audio channel reports its stored scheme of 2, but the same value stored in the video
  // channel reads as 0, because its status flags were not set.
  EXPECT_EQ(0u, drm_txchannel_get_encryption_scheme(video));
  video->encryption_scheme = 1;
  video->media_status.flags = 1;
  EXPECT_EQ(1u, drm_txchannel_get_encryption_scheme(video));
}

TEST(RoutingModelTx, FlowsAndQueries) {
  Model model = build(three_media());
  drm_tx *tx = model->tx;
  EXPECT_EQ(5u, drm_tx_num_channels(tx));
  EXPECT_EQ(2u, drm_tx_num_labels(tx));
  EXPECT_EQ(4u, drm_tx_num_flows(tx));
  EXPECT_EQ(1u, drm_tx_num_media_flows(tx, VIDEO));
  EXPECT_EQ(4u, drm_tx_num_media_flows(tx, DRM_MEDIA_TYPE_ALL));
  // A mask of 0 matches no flow, while the all-media mask counts the same 4 as the plain total.
  // The slot maximum belongs to a single media type, so asking it for all media gives 0, not a
  // sum.
  EXPECT_EQ(0u, drm_tx_num_media_flows(tx, 0));
  EXPECT_EQ(3u, drm_tx_max_flow_slots(tx, AUDIO));
  EXPECT_EQ(2u, drm_tx_max_flow_slots(tx, VIDEO));
  EXPECT_EQ(0u, drm_tx_max_flow_slots(tx, DRM_MEDIA_TYPE_ALL));

  // Flow ids are one above the index, so index 2 has id 3. It is the first video flow, as the
  // audio flows fill indexes 0 and 1.
  auto *flow = static_cast<drm_txflow *>(tx->flows[2]);
  EXPECT_EQ(3u, drm_txflow_get_id(flow));
  EXPECT_EQ(VIDEO, flow->identity.media_type);
  // Setting an audio sample rate on a video flow turns its media format into a single audio
  // format.
  drm_txflow_set_audio_format_samplerate(flow, 96000);
  drm_txflow_set_audio_format_encoding(flow, 32);
  EXPECT_EQ(AUDIO, flow->media_format.media_type);
  EXPECT_EQ(0, flow->media_format.is_list);
  EXPECT_EQ(96000u, flow->media_format.format.audio.sample_rate);  // kept when the encoding is set
  EXPECT_EQ(32u, flow->media_format.format.audio.encoding);

  // Slots and interfaces: as many as the media's limits, each its own record.
  auto *audio_flow = static_cast<drm_txflow *>(tx->flows[0]);
  // These must stop the test on failure, since indexes 2 and 1 are used below and are the highest
  // that capacities 3 and 2 allow.
  ASSERT_EQ(3u, audio_flow->slot_capacity);
  ASSERT_EQ(2u, audio_flow->interface_capacity);
  audio_flow->slots[2]->channel = drm_tx_media_channel_with_id(tx, AUDIO, 2);
  aud_sockaddr_init_inet(&audio_flow->interfaces[1]->address, 0x0100000a, 4440);
  // Flow 0's last slot was just given a channel; the same slot of flow 1 must still be empty,
  // which fails if flows share slot records.
  EXPECT_EQ(nullptr, static_cast<drm_txflow *>(tx->flows[1])->slots[2]->channel);
}

}  // namespace
}  // namespace routing_model_test
