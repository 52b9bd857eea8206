// The routing model's receive side: channels, flows, the scratch flow, the
// masked copy, status copies and clears, stand-alone flow storage and format lists.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "routing_model_fixture.h"

namespace routing_model_test {
namespace {

// The fixture stores limits by media type minus 3, so AUDIO goes with limits[0] and media[0],
// VIDEO with index 1 and ANCIL with index 2. A shape that fills another entry builds a model for
// another media type.
constexpr drm_media_type AUDIO = DAVED_MEDIA_TYPE_AUDIO;
constexpr drm_media_type VIDEO = DAVED_MEDIA_TYPE_VIDEO;
constexpr drm_media_type ANCIL = DAVED_MEDIA_TYPE_ANCILLARY;

// Every field the masked copy takes, with one variant or another.
void configure(drm_rxflow *f, int variant) {
  // The two variants must differ in every value set here, since the tests compare the change mask
  // for a full switch from one to the other. A field given equal values in both would silently
  // drop its bit from that mask. manual_flags is not set here, so tests that need it assign it
  // themselves.
  const bool v = variant != 0;
  f->flags = v ? 0x3 : 0x0;
  std::strcpy(f->identity.name, v ? "Stage left" : "Stage right");
  drm_rxflow_set_audio_format_samplerate(f, v ? 96000 : 48000);
  drm_rxflow_set_audio_format_encoding(f, v ? 32 : 24);
  f->param = v ? 5 : 6;
  f->status = v ? 0x11 : 0x22;
  std::strcpy(f->names[0], v ? "tx-chan" : "other-chan");
  std::strcpy(f->names[1], v ? "tx-dev" : "other-dev");
  f->source.audio.flow_class = v ? DRM_FLOW_CLASS_AES67 : DRM_FLOW_CLASS_DAVED;
  f->source.audio.aes67.rtp_sdp_session_id = v ? 77 : 0;
  f->param2 = v ? 9 : 10;
  f->num_slots = v ? 2 : 1;
  f->num_interfaces = v ? 2 : 1;
  // Slots and interfaces are filled up to the capacity, not up to num_slots and num_interfaces, so
  // a test can raise a count afterwards and find valid contents. Slot s holds the single channel s
  // + 1 in variant 1 and s + 3 in variant 0. The flow needs its storage attached before this runs.
  for (uint16_t s = 0; s < f->slot_capacity; s++) {
    drm_idset_clear(f->slots[s]);
    drm_idset_add(f->slots[s], static_cast<uint16_t>(v ? s + 1 : s + 3));
  }
  // The two variants' addresses lie 16 apart, so they cannot coincide for the one or two
  // interfaces used here.
  for (uint16_t i = 0; i < f->interface_capacity; i++) {
    aud_sockaddr_init_inet(&f->interfaces[i]->address, htonl(0x0a000001 + i + (v ? 0 : 16)), 4440);
  }
}

// Two interfaces, 4 slots per receive flow, 12 receive channels, 3 receive flows and 3 formats per
// channel; nothing is transmitted. Tests rely on these numbers, for example on 3 flows putting the
// scratch record at index 3.
Shape audio_device() {
  Shape shape;
  shape.limits[0] = caps(2, 0, 0, 0, 0, 4, 12, 3, 3);
  return shape;
}

// The index is zero-based and runs over the flows of the whole receive side. It lands on an audio
// flow because the shapes used with it give flows to audio alone. There is no bounds check.
drm_rxflow *audio_flow(drm_device *d, uint16_t index) {
  return static_cast<drm_rxflow *>(d->rx->flows[index]);
}

// A scratch flow exists only for a media type that has receive flows; video has channels but no
// flows here and gets null, as does the request for all media types. Flows 1 to 3 occupy handles 0
// to 2, which leaves handle 3 for the scratch record.
TEST(RoutingModelRx, ScratchFlowIsTheExtraRecord) {
  Shape shape = audio_device();
  shape.limits[1] = caps(1, 0, 0, 0, 0, 0, 2, 0);  // video receive channels, no flows
  Model model = build(shape);
  drm_rx *rx = model->rx;
  EXPECT_EQ(nullptr, drm_rx__temp_rxflow_for_media(rx, VIDEO));
  EXPECT_EQ(nullptr, drm_rx__temp_rxflow_for_media(rx, ANCIL));
  EXPECT_EQ(nullptr, drm_rx__temp_rxflow_for_media(rx, DRM_MEDIA_TYPE_ALL));

  drm_rxflow *scratch = drm_rx__temp_rxflow_for_media(rx, AUDIO);
  ASSERT_NE(nullptr, scratch);
  EXPECT_EQ(rx->flow_set.media[0].h.handles[3], scratch);
  EXPECT_EQ(0u, scratch->identity.media_id);
  EXPECT_EQ(4u, scratch->slot_capacity);
  // Dirtying the record and fetching it again shows that the same pointer comes back with its
  // identity reset. Whatever a caller left in media_id does not survive the next fetch, so a fetch
  // must not be made while earlier contents are still needed.
  scratch->identity.media_id = 9;
  EXPECT_EQ(scratch, drm_rx__temp_rxflow_for_media(rx, AUDIO));
  EXPECT_EQ(0u, scratch->identity.media_id);

  // Its slot count follows the current rx slots.
  drm_media_capabilities fewer = shape.limits[0];
  fewer.rx_slots = 2;
  // The capacity goes from 4 to 2 on the next fetch, without a model rebuild in between.
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_capabilities_for_media(model.get(), AUDIO, &fewer));
  EXPECT_EQ(2u, drm_rx__temp_rxflow_for_media(rx, AUDIO)->slot_capacity);
}

TEST(RoutingModelRx, CopyConfigTakesEachDifferingFieldOnce) {
  Model model = build(audio_device());
  drm_rxflow *d = audio_flow(model.get(), 0);
  drm_rxflow *s = audio_flow(model.get(), 1);
  configure(d, 0);
  configure(s, 0);
  // The nonzero start values prove that the copy overwrites both out-arguments even when nothing
  // differs, rather than only setting bits in them.
  uint32_t changes = 0xdead, manual = 0xdead;
  drm_rxflow_copy_config(d, s, &changes, &manual);
  EXPECT_EQ(0u, changes);
  EXPECT_EQ(0u, manual);

  configure(s, 1);
  s->manual_flags = 0xF00;
  drm_rxflow_copy_config(d, s, &changes, &manual);
  // Each field that differs between the variants contributes its bits, for example 0x4 for the
  // sample rate and 0x8 for the encoding. Manual flags are reported apart, as the bits that
  // differ: 0 against 0xF00 gives 0xF00.
  EXPECT_EQ(0x118FFFu, changes);
  EXPECT_EQ(0xF00u, manual);
  EXPECT_STREQ("Stage left", d->identity.name);
  EXPECT_EQ(96000u, d->media_format.format.audio.sample_rate);
  EXPECT_EQ(DRM_FLOW_CLASS_AES67, drm_rxflow_get_flow_class(d));
  EXPECT_EQ(77u, d->source.audio.aes67.rtp_sdp_session_id);
  EXPECT_EQ(2u, drm_rxflow_num_slots(d));
  EXPECT_EQ(1u, drm_idset_get_nth_element(d->slots[0], 0));
  EXPECT_EQ(2u, drm_rxflow_num_interfaces(d));
  EXPECT_TRUE(aud_sockaddr_equal(&s->interfaces[1]->address, &d->interfaces[1]->address));
  EXPECT_EQ(0xF00u, drm_rxflow_get_manual_flags(d));

  // A repeated copy reports nothing, which shows that the first one made every compared field
  // equal and not merely flagged it.
  drm_rxflow_copy_config(d, s, &changes, &manual);
  EXPECT_EQ(0u, changes);
  EXPECT_EQ(0u, manual);

  // Under masks: only the fields asked for, only the manual flags masked.
  configure(s, 0);
  // The destination still has manual flags 0xF00 and the source now has 0. Under the mask 0x300
  // only those two bits are taken over, so 0x300 is reported and 0xC00 stays. The flags word works
  // the same way bit by bit: 0x3 against 0x0 with only bit 1 asked for leaves 0x1.
  s->manual_flags = 0;
  drm_rxflow_copy_config_masked(d, s, DRM_RXFLOW_CONFIG_STATUS | DRM_RXFLOW_CONFIG_FLAG1, 0x300, &changes,
                                &manual);
  EXPECT_EQ(DRM_RXFLOW_CONFIG_STATUS | DRM_RXFLOW_CONFIG_FLAG1, changes);
  EXPECT_EQ(0x300u, manual);
  EXPECT_EQ(0xC00u, d->manual_flags);
  EXPECT_EQ(0x1u, d->flags);  // bit 0 was not asked for
  EXPECT_STREQ("Stage left", d->identity.name);
  drm_rxflow_copy_config_masked(d, s, 0, 0, nullptr, nullptr);  // out-arguments may be null
}

// The copy compares sample rate and encoding one by one only when the destination already holds a
// single audio format. Otherwise there is nothing comparable, so the whole format is replaced and
// each requested format bit counts as changed.
TEST(RoutingModelRx, AudioFormatOntoAFormatThatIsNotASingleOne) {
  Model model = build(audio_device());
  drm_rxflow *d = audio_flow(model.get(), 0);
  drm_rxflow *s = audio_flow(model.get(), 1);
  drm_rxflow_set_audio_format_samplerate(s, 48000);
  drm_rxflow_set_audio_format_encoding(s, 24);
  struct Case {
    uint8_t is_list;
    drm_media_type media;
    uint32_t sample_rate;
    uint32_t field_mask;
    uint32_t changes;
  } cases[] = {
      {1, AUDIO, 0, 0xC, 0xC},      // a formats set: the whole format, both bits
      {0, VIDEO, 0, 0xC, 0xC},      // another media type likewise
      {1, AUDIO, 0, 0x4, 0x4},      // only what was asked for is reported
      {0, AUDIO, 44100, 0xC, 0x4},  // a single format: each value on its own
      {0, AUDIO, 48000, 0xC, 0x0},
  };
  for (const Case &c : cases) {
    d->media_format = daved_media_format{};
    d->media_format.media_type = c.media;
    d->media_format.is_list = c.is_list;
    d->media_format.format.audio.sample_rate = c.sample_rate;
    // The encoding already equals the source's 24, so bit 0x8 can appear only through the
    // replacement of the whole format. With 44100 in a single format, the sample rate alone
    // differs and the result is 0x4.
    d->media_format.format.audio.encoding = 24;
    uint32_t changes = 0;
    drm_rxflow_copy_config_masked(d, s, c.field_mask, 0, &changes, nullptr);
    EXPECT_EQ(c.changes, changes) << int{c.is_list} << " " << c.media << " " << c.sample_rate;
    // The end state is the same in every case, whichever bits were reported: a single audio format
    // at the source's rate.
    EXPECT_EQ(AUDIO, d->media_format.media_type);
    EXPECT_EQ(0, d->media_format.is_list);
    EXPECT_EQ(48000u, d->media_format.format.audio.sample_rate);
  }
}

// Two flows with storage of their own, 2 slots and 1 interface against 8 slots and 2 interfaces,
// are copied in both directions. Loops must stop at the smaller storage of the two, whatever the
// counts say.
TEST(RoutingModelRx, MaskedCopyBetweenFlowsOfDifferentCapacitiesStaysInBounds) {
  drm_rxflow small{}, large{};
  drm_rxflow_buffers small_buffers, large_buffers;
  small.media_format.media_type = AUDIO;
  large.media_format.media_type = AUDIO;
  ASSERT_EQ(AUD_SUCCESS, drm_rxflow_buffers_alloc(&small, &small_buffers, 2, 1, 16));
  ASSERT_EQ(AUD_SUCCESS, drm_rxflow_buffers_alloc(&large, &large_buffers, 8, 2, 16));
  configure(&small, 0);
  configure(&large, 1);
  // configure sets a count of 2, which would fit the small flow. Raising it to 8 makes the source
  // count exceed the destination's 2 slots, so the copy has to cut it.
  large.num_slots = 8;

  uint32_t changes = 0;
  drm_rxflow_copy_config(&small, &large, &changes, nullptr);
  EXPECT_EQ(2u, drm_rxflow_num_slots(&small));  // cut to the destination's storage
  EXPECT_EQ(1u, drm_rxflow_num_interfaces(&small));
  EXPECT_EQ(2u, drm_idset_get_nth_element(small.slots[1], 0));
  EXPECT_TRUE(aud_sockaddr_equal(&large.interfaces[0]->address, &small.interfaces[0]->address));
  drm_rxflow_copy_status(&small, &large, &changes);
  drm_rxflow_clear_config(&small);
  drm_rxflow_clear_status(&small);

  configure(&small, 0);
  // Variant 0 sets one slot; a count of 2 uses all of the small flow's storage. The larger
  // destination then takes over the count 2, and its slot 0 holds channel 3.
  small.num_slots = 2;
  drm_rxflow_copy_config(&large, &small, &changes, nullptr);
  EXPECT_EQ(2u, drm_rxflow_num_slots(&large));
  EXPECT_EQ(3u, drm_idset_get_nth_element(large.slots[0], 0));
  // Without the counts in the mask the destination keeps its own: the loops still end at the source's
  // storage.
  large.num_slots = 8;
  // Now the destination counts, 8 slots and 2 interfaces, exceed what the source has, 2 and 1.
  // Since the mask leaves the counts out, they stay at 8 and 2, and a loop running to them would
  // read past the source's arrays.
  large.num_interfaces = 2;
  configure(&small, 1);
  drm_rxflow_copy_config_masked(&large, &small, DRM_RXFLOW_CONFIG_SLOTS | DRM_RXFLOW_CONFIG_ADDRESSES, 0,
                                &changes, nullptr);
  EXPECT_EQ(8u, drm_rxflow_num_slots(&large));
  EXPECT_EQ(1u, drm_idset_get_nth_element(large.slots[0], 0));
  drm_rxflow_copy_status(&large, &small, &changes);

  // The scratch flow (the model's storage) onto a flow of a flow table (its own storage).
  Model model = build(audio_device());
  drm_rxflow *scratch = drm_rx__temp_rxflow_for_media(model->rx, AUDIO);
  ASSERT_NE(nullptr, scratch);
  configure(scratch, 1);
  scratch->num_slots = 4;
  drm_rxflow_copy_config(&small, scratch, &changes, nullptr);
  drm_rxflow_copy_status(&small, scratch, &changes);
  drm_rxflow_copy_config(scratch, &large, &changes, nullptr);
  EXPECT_EQ(4u, drm_rxflow_num_slots(scratch));  // its storage holds 4 of the 8

  // The model releases the scratch flow's storage with itself, but these two flows are plain
  // locals whose buffers must be deleted explicitly.
  drm_rxflow_buffers_delete(&small_buffers);
  drm_rxflow_buffers_delete(&large_buffers);
}

// Interface status is copied up to the smaller count, here 1 of 2, and the differing counts alone
// are not a change. Interface status and flow_status share the bit 0x800, so the last comparison,
// where only flow_status differs, reports the same value as the one before.
TEST(RoutingModelRx, CopyStatus) {
  Model model = build(audio_device());
  drm_rxflow *d = audio_flow(model.get(), 0);
  drm_rxflow *s = audio_flow(model.get(), 1);
  d->num_interfaces = 2;
  s->num_interfaces = 1;
  uint32_t changes = 0xdead;
  drm_rxflow_copy_status(d, s, &changes);
  EXPECT_EQ(0u, changes);
  s->interfaces[0]->status = 1;
  s->interfaces[1]->status = 1;  // beyond the source's count: not copied
  drm_rxflow_copy_status(d, s, &changes);
  EXPECT_EQ(0x800u, changes);
  EXPECT_EQ(1u, d->interfaces[0]->status);
  EXPECT_EQ(0u, d->interfaces[1]->status);
  s->flow_status = 3;
  drm_rxflow_copy_status(d, s, &changes);
  EXPECT_EQ(0x800u, changes);
  EXPECT_EQ(3u, d->flow_status);
  drm_rxflow_copy_status(d, s, nullptr);
}

// Status and configuration are cleared by separate calls. Clearing the configuration empties every
// slot up to the capacity, not just the 2 in use, and sets both counts to 0, while the flow's id
// and media type survive.
TEST(RoutingModelRx, ClearConfigAndStatus) {
  Model model = build(audio_device());
  drm_rxflow *f = audio_flow(model.get(), 0);
  configure(f, 1);
  f->manual_flags = 0xF00;
  f->config_words[1] = 4;
  f->identity.display_group_id = 2;
  f->encryption_scheme = 1;
  std::strcpy(f->group_name, "group");
  f->param3 = 8;
  f->flow_status = 1;
  f->param_status = 2;
  f->media_status.flags = 1;
  f->interfaces[1]->status = 1;
  const uint16_t id = f->identity.id;

  drm_rxflow_clear_status(f);
  EXPECT_EQ(0u, f->param_status);
  EXPECT_EQ(0u, f->flow_status);
  EXPECT_EQ(0u, f->media_status.flags);
  EXPECT_EQ(0u, f->interfaces[1]->status);

  drm_rxflow_clear_config(f);
  EXPECT_EQ(0u, f->flags);
  EXPECT_EQ(0u, f->manual_flags);
  EXPECT_EQ(0u, f->config_words[1]);
  EXPECT_STREQ("", f->identity.name);
  EXPECT_EQ(0u, f->media_format.format.audio.sample_rate);
  EXPECT_EQ(0u, f->media_format.format.audio.encoding);
  EXPECT_EQ(0u, f->param);
  EXPECT_EQ(0u, f->status);
  EXPECT_STREQ("", f->names[1]);
  EXPECT_EQ(0u, drm_rxflow_get_flow_class(f));
  EXPECT_EQ(0u, f->source.audio.aes67.rtp_sdp_session_id);
  EXPECT_EQ(0u, drm_rxflow_num_slots(f));
  for (uint16_t s = 0; s < f->slot_capacity; s++) {
    EXPECT_EQ(0u, f->slots[s]->count);
  }
  EXPECT_EQ(0u, drm_rxflow_num_interfaces(f));
  EXPECT_EQ(0u, f->interfaces[1]->address.any.family);
  EXPECT_EQ(0u, f->identity.display_group_id);
  EXPECT_EQ(0u, f->encryption_scheme);
  EXPECT_STREQ("", f->group_name);
  EXPECT_EQ(0u, f->param3);
  EXPECT_EQ(id, f->identity.id);
  EXPECT_EQ(AUDIO, f->media_format.media_type);

  // A video flow: its format, its 32-bit param and its transmitter address.
  drm_rxflow video{};
  const daved_video_format vf = {{1, 2}, {3, 4}};
  drm_rxflow_set_video_format(&video, &vf);
  // The value needs more than 16 bits, so a clear that reached only half of the param would show.
  // This flow has no slot or interface storage, which the clear has to cope with as well.
  video.param = 0x12345678;
  aud_sockaddr_init_inet(&video.source.video_transmitter, htonl(0x0a000009), 5004);
  EXPECT_EQ(0u, drm_rxflow_get_flow_class(&video));
  drm_rxflow_clear_config(&video);
  EXPECT_EQ(0u, video.media_format.format.video.id[0]);
  EXPECT_EQ(0u, video.param);
  EXPECT_EQ(0u, video.source.video_transmitter.any.family);
}

// For video and ancillary flows the format, the param and the transmitter address are copied, yet
// the change mask stays 0. A caller cannot use the mask to detect such a change.
TEST(RoutingModelRx, VideoAndAncillaryFormatsAreTakenWithoutChangeBits) {
  drm_rxflow d{}, s{};
  const daved_video_format vf = {{5, 6}, {0, 0}};
  drm_rxflow_set_video_format(&s, &vf);
  // The low 16 bits are zero, so a copy that truncated the param would give 0 and be noticed.
  s.param = 0x10000;
  aud_sockaddr_init_inet(&s.source.video_transmitter, htonl(0x0a000002), 5004);
  uint32_t changes = 0;
  drm_rxflow_copy_config(&d, &s, &changes, nullptr);
  EXPECT_EQ(0u, changes);
  EXPECT_EQ(VIDEO, d.media_format.media_type);
  EXPECT_EQ(6u, d.media_format.format.video.id[1]);
  EXPECT_EQ(0x10000u, d.param);
  EXPECT_TRUE(aud_sockaddr_equal(&s.source.video_transmitter, &d.source.video_transmitter));

  const daved_ancillary_format af = 3;
  drm_rxflow_set_ancil_format(&s, &af);
  drm_rxflow_copy_config(&d, &s, &changes, nullptr);
  EXPECT_EQ(0u, changes);
  EXPECT_EQ(ANCIL, d.media_format.media_type);
  EXPECT_EQ(3u, d.media_format.format.ancillary);

  // AES67 details belong to audio flows only.
  drm_rxflow_set_media_clock_offset(&d, 1);
  drm_rxflow_set_rtp_sdp_session_id(&d, 2);
  drm_rxflow_set_rtp_transmitter_addr(&d, 3);
  EXPECT_EQ(0u, d.source.audio.aes67.rtp_sdp_session_id);
  // The flow is ancillary up to here, so the session id set above was ignored. Setting an audio
  // encoding turns it into an audio flow, and the same three setters now take effect.
  drm_rxflow_set_audio_format_encoding(&d, 24);
  drm_rxflow_set_rtp_sdp_session_id(&d, 2);
  drm_rxflow_set_media_clock_offset(&d, 1);
  drm_rxflow_set_rtp_transmitter_addr(&d, 3);
  EXPECT_EQ(2u, d.source.audio.aes67.rtp_sdp_session_id);
  EXPECT_EQ(1u, d.source.audio.aes67.media_clock_offset);
  EXPECT_EQ(3u, d.source.audio.aes67.rtp_transmitter_addr);
}

// Storage for a flow outside a model: 8 slots, 2 interfaces and 20 channels. Channel sets are
// sized by eights, so 20 channels round up to a length of 3, and slot s starts at offset 3 * s in
// one shared bitmap block. Channel 20 is the highest that must fit.
TEST(RoutingModelRx, StandAloneFlowStorage) {
  drm_rxflow flow{};
  flow.identity.id = 5;
  drm_rxflow_buffers buffers;
  ASSERT_EQ(AUD_SUCCESS, drm_rxflow_buffers_alloc(&flow, &buffers, 8, 2, 20));
  EXPECT_EQ(&flow, buffers.flow);
  EXPECT_EQ(8u, flow.slot_capacity);
  EXPECT_EQ(2u, flow.interface_capacity);
  EXPECT_EQ(2u, drm_rxflow_num_interfaces(&flow));
  for (uint16_t s = 0; s < 8; s++) {
    EXPECT_EQ(3u, flow.slots[s]->length);
    EXPECT_EQ(buffers.bitmaps + 3 * s, flow.slots[s]->bitmap);
    EXPECT_EQ(1, drm_idset_add(flow.slots[s], 20));
  }
  EXPECT_EQ(AUD_SUCCESS, drm_rxflow_buffers_update_slots(&buffers, 8, 20));
  // The update calls do not resize. The size already allocated is accepted, another size is an
  // invalid state, and zero is an invalid parameter.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_rxflow_buffers_update_slots(&buffers, 4, 20));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_rxflow_buffers_update_slots(&buffers, 0, 20));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_rxflow_buffers_update_slots(&buffers, 8, 0));
  EXPECT_EQ(AUD_SUCCESS, drm_rxflow_buffers_update_interfaces(&buffers, 2));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_rxflow_buffers_update_interfaces(&buffers, 3));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_rxflow_buffers_update_interfaces(&buffers, 0));
  drm_rxflow_clear_config(&flow);  // the interface count goes, the storage stays
  EXPECT_EQ(AUD_SUCCESS, drm_rxflow_buffers_update_interfaces(&buffers, 2));

  drm_rxflow_buffers_delete(&buffers);
  const std::vector<uint8_t> zeros(sizeof flow, 0);
  // Deleting zeroes the whole flow record, including the id 5 set by the caller, not only the
  // pointers into the freed storage.
  EXPECT_EQ(0, std::memcmp(zeros.data(), &flow, sizeof flow));
  EXPECT_EQ(nullptr, buffers.flow);
  drm_rxflow_buffers_delete(nullptr);

  // Slots without channels fail, and leave nothing behind.
  flow.identity.id = 6;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_rxflow_buffers_alloc(&flow, &buffers, 4, 1, 0));
  EXPECT_EQ(nullptr, flow.interfaces);
  EXPECT_EQ(nullptr, flow.slots);
  // Unlike a delete, a failed allocation leaves the caller's identity alone. The interfaces, which
  // were validly requested, are not kept either.
  EXPECT_EQ(6u, flow.identity.id);
  // Zero channels are an error only when slots are requested; with no slots the allocation
  // succeeds and the slot array stays null.
  ASSERT_EQ(AUD_SUCCESS, drm_rxflow_buffers_alloc(&flow, &buffers, 0, 0, 0));
  EXPECT_EQ(nullptr, flow.slots);
  drm_rxflow_buffers_delete(&buffers);
}

// Four channels with 3 formats each share 12 entries, so the fourth channel's list begins at entry
// 9. Only the first channel carries the ownership flag, which marks the one pointer through which
// the block may be freed.
TEST(RoutingModelRx, FormatListsShareOneBlockOwnedByTheFirstChannel) {
  Shape shape;
  shape.limits[0] = caps(1, 0, 0, 0, 0, 0, 4, 0, 3);
  shape.limits[1] = caps(1, 0, 0, 0, 0, 0, 0, 0);
  Model model = build(shape);
  drm_rx *rx = model->rx;
  auto *first = record<drm_rxchannel>(rx->channel_set, AUDIO, 0);
  auto *fourth = record<drm_rxchannel>(rx->channel_set, AUDIO, 3);
  EXPECT_EQ(first->format_list.formats + 9, fourth->format_list.formats);
  EXPECT_EQ(3u, fourth->format_list.max_length);
  EXPECT_EQ(0u, fourth->format_list.count);
  EXPECT_EQ(DAVED_MEDIA_FORMAT_LIST_FLAG_OWNS_STORAGE, first->format_list.flags);
  EXPECT_EQ(0u, fourth->format_list.flags);
  fourth->format_list.formats[2].media_type = AUDIO;  // the block's last entry

  // The fixture has already allocated the audio lists, so a second request is refused. Video has
  // an interface but no channels and is not found, 2 is no valid media type, and a request for 0
  // formats succeeds without touching the existing lists.
  EXPECT_EQ(AUD_ERR_ALREADY, drm_rxchannels_allocate_format_lists_for_media(rx, AUDIO, 3));
  EXPECT_EQ(AUD_ERR_NOTFOUND, drm_rxchannels_allocate_format_lists_for_media(rx, VIDEO, 3));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_rxchannels_allocate_format_lists_for_media(rx, 2, 3));
  EXPECT_EQ(AUD_SUCCESS, drm_rxchannels_allocate_format_lists_for_media(rx, AUDIO, 0));

  const uint64_t storage = drm_device_storage_size(model.get());
  drm_rxchannels_free_format_lists(rx);
  // The model's storage size includes the format lists and drops by all 12 entries. Freeing also
  // resets pointers, flags and lengths, so the second free below finds nothing to do.
  EXPECT_EQ(storage - 4 * 3 * sizeof(daved_media_format), drm_device_storage_size(model.get()));
  EXPECT_EQ(nullptr, fourth->format_list.formats);
  EXPECT_EQ(0u, first->format_list.flags);
  EXPECT_EQ(0u, first->format_list.max_length);
  drm_rxchannels_free_format_lists(rx);
}

// Ids start at 1 and run across the media types: audio has 1 to 3, video 4 and 5, ancillary 6.
// Media ids restart at 1 for each type, so the second video channel has media id 2 and id 5. A
// lookup for all media types takes the overall id, a lookup for one type the media id.
TEST(RoutingModelRx, ChannelAccessorsAndQueries) {
  Shape shape;
  shape.limits = {caps(1, 0, 0, 0, 0, 1, 3, 1), caps(1, 0, 0, 0, 0, 0, 2, 0), caps(1, 0, 0, 0, 0, 0, 1, 0)};
  Model model = build(shape);
  drm_rx *rx = model->rx;
  EXPECT_EQ(6u, drm_rx_num_channels(rx));
  EXPECT_EQ(1u, drm_rx_num_flows(rx));
  EXPECT_EQ(6u, drm_rx_num_media_channels(rx, DRM_MEDIA_TYPE_ALL));
  EXPECT_EQ(2u, drm_rx_num_media_channels(rx, VIDEO));
  EXPECT_EQ(1u, drm_rx_num_media_flows(rx, AUDIO));
  EXPECT_EQ(0u, drm_rx_num_media_flows(rx, 7));
  // Asking for the slots of all media types gives 0 although audio flows have one slot; the limit
  // exists per media type.
  EXPECT_EQ(0u, drm_rx_max_flow_slots(rx, DRM_MEDIA_TYPE_ALL));

  drm_rxchannel *audio = drm_rx_media_channel_with_id(rx, AUDIO, 3);
  drm_rxchannel *video = drm_rx_media_channel_with_id(rx, VIDEO, 2);
  drm_rxchannel *ancil = drm_rx_media_channel_with_id(rx, DRM_MEDIA_TYPE_ALL, 6);
  ASSERT_TRUE(audio && video && ancil);
  EXPECT_EQ(3u, drm_rxchannel_get_id(audio));
  EXPECT_EQ(5u, drm_rxchannel_get_id(video));
  EXPECT_EQ(2u, drm_rxchannel_get_media_id(video));
  EXPECT_EQ(ANCIL, ancil->identity.media_type);
  EXPECT_EQ(nullptr, drm_rx_media_channel_with_id(rx, VIDEO, 3));
  EXPECT_EQ(nullptr, drm_rx_media_channel_with_id(rx, DRM_MEDIA_TYPE_ALL, 7));
  EXPECT_EQ(nullptr, drm_rx_media_channel_with_id(rx, AUDIO, 0));
  audio->identity.display_group_id = 4;
  EXPECT_EQ(4u, drm_rxchannel_get_display_group_id(audio));

  EXPECT_NE(nullptr, drm_rxchannel_get_audio_formats(audio));
  EXPECT_EQ(nullptr, drm_rxchannel_get_audio_formats(video));
  EXPECT_NE(nullptr, drm_rxchannel_get_video_format(video));
  EXPECT_EQ(nullptr, drm_rxchannel_get_video_format(ancil));
  EXPECT_NE(nullptr, drm_rxchannel_get_ancillary_format(ancil));
  daved_formats formats{};
  formats.sample_rate = 44100;
  // Setting a format also changes the channel's media type. The video channel answers as audio
  // after this call, and the audio channel below stops returning audio formats once it is given an
  // ancillary one.
  drm_rxchannel_set_audio_formats(video, &formats);
  EXPECT_EQ(44100u, drm_rxchannel_get_audio_formats(video)->sample_rate);
  const daved_video_format vf = {{1, 1}, {0, 0}};
  drm_rxchannel_set_video_format(video, &vf);
  const daved_ancillary_format af = 2;
  drm_rxchannel_set_ancil_format(audio, &af);
  EXPECT_EQ(2u, *drm_rxchannel_get_ancillary_format(audio));
  EXPECT_EQ(nullptr, drm_rxchannel_get_audio_formats(audio));

  video->encryption_scheme = 2;
  // For a video channel the result follows media_status.flags and not the stored scheme: with 2
  // stored it is 0 while the flag is clear and 1 once it is set. The ancillary channel returns its
  // stored 2.
  EXPECT_EQ(0u, drm_rxchannel_get_encryption_scheme(video));
  video->media_status.flags = 1;
  EXPECT_EQ(1u, drm_rxchannel_get_encryption_scheme(video));
  ancil->encryption_scheme = 2;
  EXPECT_EQ(2u, drm_rxchannel_get_encryption_scheme(ancil));

  // Each channel's interface bytes are its own.
  *audio->interfaces[0] = 1;
  EXPECT_EQ(0u, *drm_rx_media_channel_with_id(rx, AUDIO, 2)->interfaces[0]);
  EXPECT_EQ(1u, drm_rxflow_get_id(audio_flow(model.get(), 0)));
}

}  // namespace
}  // namespace routing_model_test
