// The routing model's device record: sizing, carving the storage, current
// capabilities, the rebuild of the resource sets and the storage bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "routing_model_fixture.h"

namespace routing_model_test {
namespace {

// Calls take these media type values, while media_limits and the media arrays of the resource sets
// are indexed 0, 1 and 2 in this same order. The tests pass 1, 2 and 6 as values that are no media
// type.
constexpr drm_media_type AUDIO = DAVED_MEDIA_TYPE_AUDIO;
constexpr drm_media_type VIDEO = DAVED_MEDIA_TYPE_VIDEO;
constexpr drm_media_type ANCIL = DAVED_MEDIA_TYPE_ANCILLARY;

// Returns an owning handle, so callers need no delete of their own. The check is an EXPECT because
// a fatal assertion cannot be used in a function that returns a value.
Model new_model(const drm_struct_sizes &sizes = routing_sizes()) {
  drm_device *raw = nullptr;
  EXPECT_EQ(AUD_SUCCESS, drm_device_new(&sizes, &raw));
  return Model(raw);
}

// ---- Sizing ----

TEST(RoutingModelSizing, EverySizeBelowItsDefaultIsRefused) {
  // Creating a device with the untouched defaults first shows that they are accepted, so each
  // refusal below comes from the one field that was lowered.
  const drm_struct_sizes defaults = default_sizes();
  drm_device *d = nullptr;
  ASSERT_EQ(AUD_SUCCESS, drm_device_new(&defaults, &d));
  drm_device_delete(d);

  // Pointers to members let one loop lower each size while the others stay at their defaults. A
  // size added to the structure is covered only once it is listed here.
  size_t drm_struct_sizes::*const fields[] = {
      &drm_struct_sizes::txchannel,
      &drm_struct_sizes::txlabel,
      &drm_struct_sizes::txflow_slot,
      &drm_struct_sizes::txflow_interface,
      &drm_struct_sizes::txflow,
      &drm_struct_sizes::rxchannel_interface,
      &drm_struct_sizes::rxchannel,
      &drm_struct_sizes::idset,
      &drm_struct_sizes::rxflow_interface,
      &drm_struct_sizes::rxflow,
      &drm_struct_sizes::tx,
      &drm_struct_sizes::rx,
      &drm_struct_sizes::device,
      &drm_struct_sizes::display_group,
  };
  for (auto field : fields) {
    drm_struct_sizes s = defaults;
    s.*field -= 1;
    // The marker is never dereferenced or deleted. It shows that a refused call leaves the output
    // pointer as it was, where a null start value could not tell that from a call that stores
    // null.
    d = reinterpret_cast<drm_device *>(0x1);
    EXPECT_EQ(AUD_ERR_INVALIDDATA, drm_device_new(&s, &d)) << defaults.*field;
    EXPECT_EQ(reinterpret_cast<drm_device *>(0x1), d);
    // Zero is refused like any other size that is too small; it does not select the default.
    s.*field = 0;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, drm_device_new(&s, &d)) << defaults.*field;
  }
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device_new(nullptr, &d));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device_new(&defaults, nullptr));
}

TEST(RoutingModelSizing, TransmitChannelOf159RefusedAnd192Accepted) {
  drm_struct_sizes s = default_sizes();
  s.txchannel = 159;
  drm_device *d = nullptr;
  EXPECT_EQ(AUD_ERR_INVALIDDATA, drm_device_new(&s, &d));
  s.txchannel = 192;
  ASSERT_EQ(AUD_SUCCESS, drm_device_new(&s, &d));
  Model model(d);
  // The accepted size is kept in the device itself, and the transmit and receive parts each point
  // back to the device that owns them.
  EXPECT_EQ(192u, model->sizes.txchannel);
  EXPECT_EQ(model.get(), model->tx->device);
  EXPECT_EQ(model.get(), model->rx->device);
}

TEST(RoutingModelSizing, RecordSizesMustBeMultiplesOfFourAndStayAligned) {
  const drm_media_capabilities audio = caps(1, 3, 0, 0, 0, 0, 0, 0);
  drm_struct_sizes s = routing_sizes();
  // 194 is 4 x 48 + 2. It is large enough for drm_device_new to accept, so the refusal comes only
  // when the first limits are added and records would have to be laid out.
  s.txchannel = 194;
  Model refused = new_model(s);
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device__add_limits_for_media(refused.get(), AUDIO, &audio));

  // 196 is a multiple of 4 but not of 8: the records still start 8-aligned.
  s.txchannel = 196;
  Shape shape;
  shape.limits[0] = audio;
  Model model = build(shape, s);
  // Records packed 196 bytes apart would put the second one at offset 196, which is 4 past a
  // multiple of 8. Three records are checked because the first alone would not show this.
  for (uint16_t i = 0; i < 3; i++) {
    auto *ch = record<drm_txchannel>(model->tx->channel_set, AUDIO, i);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(ch) % alignof(drm_txchannel));
    EXPECT_EQ(model->tx, ch->tx);
    // Fills the caller's extra bytes behind the library's own structure. If this tail reached into
    // the next record, that record's tx pointer would be spoiled when the next round compares it.
    std::memset(reinterpret_cast<uint8_t *>(ch) + sizeof(drm_txchannel), 0xA5, 196 - sizeof(drm_txchannel));
  }
}

TEST(RoutingModelSizing, LimitsAreAddedOncePerMediaAndOnlyBeforeLimitsDone) {
  // The arguments are interfaces, then transmit channels, labels, flows and slots, then receive
  // slots, channels and flows. An optional last one counts receive channel formats. Here that
  // means 1 interface and 2 transmit channels.
  const drm_media_capabilities audio = caps(1, 2, 1, 1, 2, 2, 2, 1);
  Model model = new_model();
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device__add_limits_for_media(model.get(), 2, &audio));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
            drm_device__add_limits_for_media(model.get(), DRM_MEDIA_TYPE_ALL, &audio));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device__add_limits_for_media(model.get(), 6, &audio));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device__add_limits_for_media(model.get(), AUDIO, nullptr));
  ASSERT_EQ(AUD_SUCCESS, drm_device__add_limits_for_media(model.get(), AUDIO, &audio));
  // A repeated add is refused and not merged: the total checked next is still 2 transmit channels,
  // not 4.
  EXPECT_EQ(AUD_ERR_ALREADY, drm_device__add_limits_for_media(model.get(), AUDIO, &audio));
  EXPECT_EQ(2u, model->limits.tx_channels);

  // This call ends the phase in which limits can be added. It succeeds once, and from then on both
  // the limits and the storage they led to are fixed.
  ASSERT_EQ(AUD_SUCCESS, drm_device__limits_done(model.get()));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_device__limits_done(model.get()));
  const uint64_t storage = drm_device_storage_size(model.get());
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_device__add_limits_for_media(model.get(), VIDEO, &audio));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_device__add_limit_for_display_groups(model.get(), 4));
  // The refused calls must leave no trace: the storage size, the empty video entry, the channel
  // total and the display group count are all compared with their state before.
  EXPECT_EQ(storage, drm_device_storage_size(model.get()));
  EXPECT_TRUE(is_empty(model->media_limits[1]));
  EXPECT_EQ(2u, model->limits.tx_channels);
  EXPECT_EQ(0u, drm_device_max_display_group_id(model.get()));

  // A finished set refuses more records by itself too.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_resource_media__alloc_media(&model->tx->channel_set, VIDEO, 160, 1, 0));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_resource_media__alloc_final(&model->tx->channel_set));
}

TEST(RoutingModelSizing, DisplayGroups) {
  Shape shape;
  shape.limits[0] = caps(1, 1, 0, 0, 0, 0, 0, 0);
  Model none = build(shape);
  // Without groups no array is made at all, so the pointer is null and even index 0 finds nothing.
  EXPECT_EQ(nullptr, none->display_groups);
  EXPECT_EQ(0u, drm_device_max_display_group_id(none.get()));
  EXPECT_EQ(nullptr, drm_display_group_at_index(none.get(), 0));

  shape.display_groups = 3;
  Model three = build(shape);
  ASSERT_NE(nullptr, three->display_groups);
  EXPECT_EQ(3u, drm_device_max_display_group_id(three.get()));
  for (uint16_t i = 0; i < 3; i++) {
    drm_display_group *g = drm_display_group_at_index(three.get(), i);
    ASSERT_NE(nullptr, g);
    // The test writes the ids itself, and the getter reads the field back. Indexes run from 0 and
    // ids from 1, so index 0 holds id 1 and the highest id equals the number of groups.
    g->id = static_cast<uint16_t>(i + 1);
    EXPECT_EQ(i + 1, drm_display_group_get_id(g));
  }
  EXPECT_EQ(nullptr, drm_display_group_at_index(three.get(), 3));
}

// ---- Carving ----

struct Piece {
  // A byte pointer, so that begin + size is the first address after the piece, where the next
  // piece may start at the earliest.
  const uint8_t *begin;
  size_t size;
  std::string what;
};

void add_piece(std::vector<Piece> &pieces, const void *p, size_t size, std::string what) {
  // The fatal assertion returns from this helper only. A null piece is reported by its label and
  // left out of the list, and the caller goes on with the next one.
  ASSERT_NE(nullptr, p) << what;
  pieces.push_back({static_cast<const uint8_t *>(p), size, std::move(what)});
}

// Every piece of storage the model hands out, with the size it was handed out for.
std::vector<Piece> handed_out(drm_device *d) {
  std::vector<Piece> pieces;
  const drm_struct_sizes &s = d->sizes;
  auto add_set = [&](drm_resource_media &set, size_t size, const char *kind) {
    for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
      const drm_resource_handles &h = set.media[m].h;
      // The extra records follow the first max handles in the same array, so running to max +
      // extra takes in the scratch receive flows as well.
      for (unsigned i = 0; i < unsigned{h.max} + h.extra; i++) {
        add_piece(pieces, h.handles[i], size,
                  std::string(kind) + " " + std::to_string(m) + "/" + std::to_string(i));
      }
    }
  };
  add_set(d->tx->channel_set, s.txchannel, "txchannel");
  add_set(d->tx->label_set, s.txlabel, "txlabel");
  add_set(d->tx->flow_set, s.txflow, "txflow");
  add_set(d->rx->channel_set, s.rxchannel, "rxchannel");
  add_set(d->rx->flow_set, s.rxflow, "rxflow");
  for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
    const drm_media_capabilities &l = d->media_limits[m];
    const drm_resource_handles &txf = d->tx->flow_set.media[m].h;
    for (unsigned i = 0; i < txf.max; i++) {
      auto *f = static_cast<drm_txflow *>(txf.handles[i]);
      EXPECT_EQ(l.interfaces, f->interface_capacity);
      EXPECT_EQ(l.tx_slots, f->slot_capacity);
      // With a count of zero there is no run to hand out and the pointer may be null, which
      // add_piece would report as a failure. The same guard stands before every run below.
      if (l.interfaces) {
        add_piece(pieces, f->interfaces, l.interfaces * sizeof(void *), "txflow interface run");
      }
      for (unsigned k = 0; k < l.interfaces; k++) {
        // The run holds only pointers. The records they lead to are pieces of their own, with the
        // size the caller chose for them, so both levels are listed.
        add_piece(pieces, f->interfaces[k], s.txflow_interface, "txflow interface");
      }
      if (l.tx_slots) {
        add_piece(pieces, f->slots, l.tx_slots * sizeof(void *), "txflow slot run");
      }
      for (unsigned k = 0; k < l.tx_slots; k++) {
        add_piece(pieces, f->slots[k], s.txflow_slot, "txflow slot");
      }
    }
    const drm_resource_handles &rxc = d->rx->channel_set.media[m].h;
    for (unsigned i = 0; i < rxc.max; i++) {
      auto *c = static_cast<drm_rxchannel *>(rxc.handles[i]);
      if (l.interfaces) {
        add_piece(pieces, c->interfaces, l.interfaces * sizeof(void *), "rxchannel interface run");
      }
      for (unsigned k = 0; k < l.interfaces; k++) {
        add_piece(pieces, c->interfaces[k], s.rxchannel_interface, "rxchannel interface");
      }
      // The length comes from the channel's own list and not from the limits, so a channel without
      // a format list adds nothing.
      if (c->format_list.max_length) {
        add_piece(pieces, c->format_list.formats, c->format_list.max_length * sizeof(daved_media_format),
                  "format list");
      }
    }
    const drm_resource_handles &rxf = d->rx->flow_set.media[m].h;
    // One bit per receive channel, rounded up to whole bytes: 9 channels give (9 + 7) / 8 = 2
    // bytes, 65535 give 8192. The sum is computed as int and so does not wrap at 16 bits.
    const uint16_t length = static_cast<uint16_t>((l.rx_channels + 7) / 8);
    // A media type with receive flows has one scratch flow behind them, so 2 flows mean 3 records
    // here. With no flows there is no scratch flow either.
    for (unsigned i = 0; i < (rxf.max ? rxf.max + 1u : 0u); i++) {
      auto *f = static_cast<drm_rxflow *>(rxf.handles[i]);
      EXPECT_EQ(l.interfaces, f->interface_capacity);
      if (l.interfaces) {
        add_piece(pieces, f->interfaces, l.interfaces * sizeof(void *), "rxflow interface run");
      }
      for (unsigned k = 0; k < l.interfaces; k++) {
        add_piece(pieces, f->interfaces[k], s.rxflow_interface, "rxflow interface");
      }
      if (l.rx_slots) {
        add_piece(pieces, f->slots, l.rx_slots * sizeof(void *), "rxflow slot run");
      }
      for (unsigned k = 0; k < l.rx_slots; k++) {
        drm_idset *set = f->slots[k];
        add_piece(pieces, set, s.idset, "idset");
        EXPECT_EQ(length, set->length);
        // 8192 bytes hold 65536 bits, one more than a 16-bit capacity can express, so the largest
        // set is capped at 65535. Smaller sets use all their bits: 2 bytes give 16.
        EXPECT_EQ(std::min(8u * length, 65535u), set->capacity);
        // Slots can exist without receive channels, as with 4 slots and 0 channels in one of the
        // cases below. The id set is still a record then, but it has no bitmap.
        if (length) {
          add_piece(pieces, set->bitmap, length, "bitmap");
        }
      }
    }
  }
  for (uint16_t i = 0; i < d->max_display_group_id; i++) {
    add_piece(pieces, d->display_groups[i], s.display_group, "display group");
  }
  return pieces;
}

TEST(RoutingModelCarving, EveryPieceIsItsOwnAndWritableToItsLastByte) {
  drm_struct_sizes larger = routing_sizes();
  larger.txflow_slot = 16;
  larger.txflow_interface = 120;
  // An odd size is accepted here. The multiple-of-four rule tested above for transmit channels
  // does not hold for these nested records.
  larger.rxchannel_interface = 3;
  larger.idset = 24;
  larger.rxflow_interface = 116;
  larger.display_group = 36;
  // The receive channel counts cross the byte steps of the bitmaps: 5 channels need 1 byte, 9 need
  // 2 and 17 need 3. The zero counts make one kind of record vanish while its neighbours stay,
  // which shifts every offset after it. The number after the limits is the display group count.
  struct Case {
    const char *name;
    Shape shape;
    drm_struct_sizes sizes;
  } cases[] = {
      {"audio only", {{caps(2, 4, 3, 2, 4, 3, 5, 2, 3)}, 2}, routing_sizes()},
      {"three media",
       {{caps(2, 4, 3, 2, 4, 3, 9, 2, 2), caps(1, 2, 0, 1, 1, 2, 17, 1), caps(1, 1, 0, 0, 0, 1, 1, 1, 1)}, 0},
       routing_sizes()},
      {"zero counts in between",
       {{caps(1, 0, 0, 0, 0, 2, 3, 1), caps(2, 3, 0, 2, 2, 0, 0, 0), caps(1, 0, 0, 3, 0, 4, 0, 2)}, 1},
       routing_sizes()},
      {"larger records", {{caps(2, 3, 2, 2, 3, 2, 12, 3, 2), caps(1, 1, 1, 1, 1, 1, 1, 1)}, 5}, larger},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model model = build(c.shape, c.sizes);
    ASSERT_TRUE(model);
    std::vector<Piece> pieces = handed_out(model.get());
    // Read and write back every byte: a piece shorter than its size shows under ASan.
    for (const Piece &p : pieces) {
      // The volatile access keeps the compiler from dropping an assignment of a byte to itself.
      // Since the value stays the same, the pointers stored inside runs and records remain valid.
      auto *bytes = const_cast<volatile uint8_t *>(p.begin);
      for (size_t i = 0; i < p.size; i++) {
        bytes[i] = bytes[i];
      }
    }
    // Once the pieces are sorted by address, comparing each with its predecessor is enough to find
    // any overlap. Pieces that touch are fine, hence the less-or-equal.
    std::sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) { return a.begin < b.begin; });
    for (size_t i = 1; i < pieces.size(); i++) {
      EXPECT_LE(pieces[i - 1].begin + pieces[i - 1].size, pieces[i].begin)
          << pieces[i - 1].what << " overlaps " << pieces[i].what;
    }
  }
}

TEST(RoutingModelCarving, RecordsAreSetUpByMedia) {
  Shape shape;
  // Ancillary gets channels but no flows or labels, which is why the flow loop further down visits
  // only audio and video.
  shape.limits = {caps(1, 2, 2, 1, 1, 1, 2, 1), caps(1, 1, 0, 1, 1, 1, 1, 1), caps(1, 1, 0, 0, 0, 0, 1, 0)};
  Model model = build(shape);
  drm_tx *tx = model->tx;
  drm_rx *rx = model->rx;
  for (drm_media_type media : {AUDIO, VIDEO, ANCIL}) {
    auto *txc = record<drm_txchannel>(tx->channel_set, media, 0);
    EXPECT_EQ(tx, txc->tx);
    EXPECT_EQ(media, txc->identity.media_type);
    EXPECT_EQ(1u, txc->identity.media_id);
    EXPECT_EQ(media, txc->media_format.media_type);
    // Audio channels describe their format as a list, the other media as a single format. The
    // flows checked below carry a single format for audio too.
    EXPECT_EQ(media == AUDIO ? 1 : 0, txc->media_format.is_list);
    auto *rxc = record<drm_rxchannel>(rx->channel_set, media, 0);
    EXPECT_EQ(rx, rxc->rx);
    EXPECT_EQ(media, rxc->media_format.media_type);
    EXPECT_EQ(media == AUDIO ? 1 : 0, rxc->media_format.is_list);
  }
  auto *label = record<drm_txlabel>(tx->label_set, AUDIO, 1);
  EXPECT_EQ(tx, label->tx);
  // Labels are numbered from 1 like the other records, so index 1 has media id 2.
  EXPECT_EQ(2u, drm_txlabel_get_media_id(label));
  for (drm_media_type media : {AUDIO, VIDEO}) {
    auto *txf = record<drm_txflow>(tx->flow_set, media, 0);
    EXPECT_EQ(tx, txf->tx);
    EXPECT_EQ(media, txf->media_format.media_type);
    EXPECT_EQ(0, txf->media_format.is_list);
    // The scratch flow (the extra record) is set up like the others.
    for (uint16_t i : {0, 1}) {
      // With one receive flow per media type, index 0 is the real flow and index 1 the scratch
      // flow. It continues the numbering and so has media id 2.
      auto *rxf = record<drm_rxflow>(rx->flow_set, media, i);
      EXPECT_EQ(rx, rxf->rx);
      EXPECT_EQ(media, rxf->media_format.media_type);
      EXPECT_EQ(0, rxf->media_format.is_list);
      EXPECT_EQ(i + 1, rxf->identity.media_id);
    }
  }
  // After limits done an audio channel holds an empty formats set, not null.
  daved_formats *formats = drm_txchannel_get_audio_formats(record<drm_txchannel>(tx->channel_set, AUDIO, 0));
  ASSERT_NE(nullptr, formats);
  const daved_formats zero{};
  EXPECT_EQ(0, std::memcmp(&zero, formats, sizeof zero));
  // The short names are the same arrays as the all-media handle lists, not copies, so a rebuild of
  // a set shows through them at once.
  EXPECT_EQ(tx->channels, tx->channel_set.all.handles);
  EXPECT_EQ(tx->labels, tx->label_set.all.handles);
  EXPECT_EQ(tx->flows, tx->flow_set.all.handles);
  EXPECT_EQ(rx->channels, rx->channel_set.all.handles);
  EXPECT_EQ(rx->flows, rx->flow_set.all.handles);
  EXPECT_EQ(0u, model->model_changed);  // the first rebuild took the change
}

// ---- Current capabilities ----

TEST(RoutingModelCapabilities, MediaWithoutInterfacesIsNotSupported) {
  Shape shape;
  shape.limits[0] = caps(1, 2, 0, 0, 0, 0, 0, 0);
  shape.limits[1] = caps(0, 2, 0, 0, 0, 0, 0, 0);  // records, yet no interface
  Model model = build(shape);
  const drm_media_capabilities c = caps(0, 1, 0, 0, 0, 0, 0, 0);
  // Support depends on the interface limit alone. Video has 2 channel records and the request for
  // 1 is within that, yet it gets the same answer as ancillary, which has no limits at all.
  EXPECT_EQ(AUD_ERR_NOTSUPPORTED, drm_device_update_capabilities_for_media(model.get(), VIDEO, &c));
  EXPECT_EQ(AUD_ERR_NOTSUPPORTED, drm_device_update_capabilities_for_media(model.get(), ANCIL, &c));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device_update_capabilities_for_media(model.get(), 1, &c));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device_update_capabilities_for_media(model.get(), AUDIO, nullptr));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_device_update_capabilities_for_media(nullptr, AUDIO, &c));
}

TEST(RoutingModelCapabilities, OneCountOverItsLimitChangesNothing) {
  // Written out in full because caps has no argument for the sixth count, reserved. It is limited
  // like the others and needs a value above zero to be tested.
  const drm_media_capabilities limits = {2, 4, 3, 2, 5, 1, 6, 7, 8, 2};
  Shape shape;
  shape.limits[0] = limits;
  Model model = build(shape);
  // A state below the limits, so that a refused update that stored its counts anyway would change
  // the device.
  drm_media_capabilities half = {1, 2, 1, 1, 2, 0, 3, 4, 4, 0};
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_capabilities_for_media(model.get(), AUDIO, &half));
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_model(model.get()));

  // Every count except rx_channel_formats, the one without a limit.
  uint16_t drm_media_capabilities::*const limited[] = {
      &drm_media_capabilities::interfaces, &drm_media_capabilities::tx_channels,
      &drm_media_capabilities::tx_labels,  &drm_media_capabilities::tx_flows,
      &drm_media_capabilities::tx_slots,   &drm_media_capabilities::reserved,
      &drm_media_capabilities::rx_slots,   &drm_media_capabilities::rx_channels,
      &drm_media_capabilities::rx_flows,
  };
  // A byte copy of the whole device record catches a write to any field, including the change
  // flag. It does not reach what the record points to, so the transmit side is checked separately
  // after the loop.
  std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(model.get()),
                              reinterpret_cast<uint8_t *>(model.get()) + sizeof(drm_device));
  for (auto field : limited) {
    drm_media_capabilities over = limits;
    // The other counts sit exactly at their limits, which is allowed, so only this one can cause
    // the refusal: 3 interfaces against a limit of 2, for example.
    over.*field = static_cast<uint16_t>(limits.*field + 1);
    EXPECT_EQ(AUD_ERR_INVALIDDATA, drm_device_update_capabilities_for_media(model.get(), AUDIO, &over));
    EXPECT_EQ(0, std::memcmp(before.data(), model.get(), sizeof(drm_device)));
  }
  EXPECT_EQ(2u, drm_tx_num_channels(model->tx));
  EXPECT_FALSE(model->tx->channel_set.dirty);

  // The formats count is not limited; the same nine counts again change nothing.
  drm_media_capabilities formats = half;
  // The bytes still match afterwards, so the 9 is not stored either: the call succeeds and the
  // device keeps the 0 it had.
  formats.rx_channel_formats = 9;
  EXPECT_EQ(AUD_SUCCESS, drm_device_update_capabilities_for_media(model.get(), AUDIO, &formats));
  EXPECT_EQ(0, std::memcmp(before.data(), model.get(), sizeof(drm_device)));

  // Within the limits the counts take effect at the next rebuild.
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_capabilities_for_media(model.get(), AUDIO, &limits));
  // An accepted update only records the counts and raises the flag. The lists still show the old 2
  // channels until drm_device_update_model runs.
  EXPECT_EQ(1u, model->model_changed);
  EXPECT_EQ(2u, drm_tx_num_channels(model->tx));
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_model(model.get()));
  EXPECT_EQ(4u, drm_tx_num_channels(model->tx));
  EXPECT_EQ(3u, drm_tx_num_labels(model->tx));
  EXPECT_EQ(2u, drm_tx_num_flows(model->tx));
  EXPECT_EQ(7u, drm_rx_num_channels(model->rx));
  EXPECT_EQ(8u, drm_rx_num_flows(model->rx));
  EXPECT_EQ(5u, drm_tx_max_flow_slots(model->tx, AUDIO));
  EXPECT_EQ(6u, drm_rx_max_flow_slots(model->rx, AUDIO));
}

// ---- Rebuild ----

TEST(RoutingModelRebuild, InUseFirstByMediaThenTheRest) {
  Shape shape;
  // The limits make 4 audio and 2 video channel records. The counts set below put 2 and 1 of them
  // in use, so three records are spare.
  shape.limits[0] = caps(2, 4, 0, 0, 0, 2, 0, 3);
  shape.limits[1] = caps(1, 2, 0, 0, 0, 1, 0, 1);
  Model model = build(shape);
  drm_device *d = model.get();
  drm_media_capabilities audio = caps(2, 2, 0, 0, 0, 2, 0, 1);
  drm_media_capabilities video = caps(1, 1, 0, 0, 0, 1, 0, 1);
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_capabilities_for_media(d, AUDIO, &audio));
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_capabilities_for_media(d, VIDEO, &video));
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_model(d));

  drm_tx *tx = d->tx;
  // Records in use come first, audio before video, and are numbered through: audio 1 and 2 get ids
  // 1 and 2, video 1 gets id 3. The spare records follow in the same media order with id 0, while
  // their media ids stay.
  struct Expected {
    drm_media_type media;
    uint16_t media_id;
    uint16_t id;
  } expected[] = {{AUDIO, 1, 1}, {AUDIO, 2, 2}, {VIDEO, 1, 3}, {AUDIO, 3, 0}, {AUDIO, 4, 0}, {VIDEO, 2, 0}};
  ASSERT_EQ(6u, tx->channel_set.all.max);
  EXPECT_EQ(3u, drm_tx_num_channels(tx));
  for (size_t i = 0; i < 6; i++) {
    auto *ch = static_cast<drm_txchannel *>(tx->channels[i]);
    EXPECT_EQ(expected[i].media, drm_txchannel_get_media_type(ch)) << i;
    EXPECT_EQ(expected[i].media_id, drm_txchannel_get_media_id(ch)) << i;
    EXPECT_EQ(expected[i].id, drm_txchannel_get_id(ch)) << i;
  }
  // Each in_use pointer leads into the shared list at the first record of its media type. Video
  // starts at 2 because two audio channels come before it, and a type without records has null.
  EXPECT_EQ(tx->channels + 0, tx->channel_set.media[0].in_use);
  EXPECT_EQ(tx->channels + 2, tx->channel_set.media[1].in_use);
  EXPECT_EQ(nullptr, tx->channel_set.media[2].in_use);

  // Lookups: model ids over all media, media ids within the current count.
  EXPECT_EQ(tx->channels[2], drm_tx_media_channel_with_id(tx, DRM_MEDIA_TYPE_ALL, 3));
  EXPECT_EQ(nullptr, drm_tx_media_channel_with_id(tx, DRM_MEDIA_TYPE_ALL, 4));
  EXPECT_EQ(tx->channels[1], drm_tx_media_channel_with_id(tx, AUDIO, 2));
  EXPECT_EQ(nullptr, drm_tx_media_channel_with_id(tx, AUDIO, 3));  // allocated, not in use
  EXPECT_EQ(tx->channels[2], drm_tx_media_channel_with_id(tx, VIDEO, 1));
  // Ids start at 1, so 0 finds nothing, even though the spare records carry 0 as their id.
  EXPECT_EQ(nullptr, drm_tx_media_channel_with_id(tx, AUDIO, 0));
  EXPECT_EQ(nullptr, drm_tx_media_channel_with_id(tx, 2, 1));
  EXPECT_EQ(nullptr, drm_tx_media_channel_with_id(tx, ANCIL, 1));

  // The scratch flows are never listed.
  drm_rx *rx = d->rx;
  // The limits of 3 audio and 1 video flow give 4 entries. The two scratch flows belong to their
  // media type's own handles and are not counted here.
  ASSERT_EQ(4u, rx->flow_set.all.max);
  EXPECT_EQ(2u, drm_rx_num_flows(rx));
  for (uint16_t i = 0; i < 4; i++) {
    EXPECT_NE(drm_rx__temp_rxflow_for_media(rx, AUDIO), rx->flows[i]);
    EXPECT_NE(drm_rx__temp_rxflow_for_media(rx, VIDEO), rx->flows[i]);
  }

  // Handle views.
  EXPECT_EQ(&tx->channel_set.all,
            drm_resource_media__all_handles_for_media(&tx->channel_set, DRM_MEDIA_TYPE_ALL));
  EXPECT_EQ(&tx->channel_set.media[1].h, drm_resource_media__all_handles_for_media(&tx->channel_set, VIDEO));
  EXPECT_EQ(nullptr, drm_resource_media__all_handles_for_media(&tx->channel_set, ANCIL));
  EXPECT_EQ(nullptr, drm_resource_media__all_handles_for_media(&tx->channel_set, 2));
  EXPECT_EQ(&tx->label_set.all,
            drm_resource_media__all_handles_for_media(&tx->label_set, DRM_MEDIA_TYPE_ALL));
  EXPECT_EQ(nullptr, drm_resource_media__all_handles_for_media(&tx->label_set, AUDIO));
  EXPECT_EQ(k_null_resource_handle, tx->label_set.all.handles);  // finished, and empty
  EXPECT_EQ(&tx->channel_set.media[0].h,
            drm_resource_media__all_handles_for_media_index(&tx->channel_set, 0));
  // Index 2 is a media type without records and index 3 is past the last type. Both give null, so
  // callers cannot tell the two apart.
  EXPECT_EQ(nullptr, drm_resource_media__all_handles_for_media_index(&tx->channel_set, 2));
  EXPECT_EQ(nullptr, drm_resource_media__all_handles_for_media_index(&tx->channel_set, 3));

  // The all-media current capabilities: interfaces, tx slots and reserved by the maximum, the rest summed.
  const drm_media_capabilities *all = drm_device_media_capabilities(d, DRM_MEDIA_TYPE_ALL);
  // Interfaces are max(2, 1) = 2. Transmit channels and receive slots are both 2 + 1 = 3, and
  // receive flows 1 + 1 = 2.
  EXPECT_EQ(2u, all->interfaces);
  EXPECT_EQ(3u, all->tx_channels);
  EXPECT_EQ(3u, all->rx_slots);
  EXPECT_EQ(2u, all->rx_flows);
  EXPECT_EQ(3u, drm_tx_num_media_channels(tx, DRM_MEDIA_TYPE_ALL));
  EXPECT_EQ(1u, drm_tx_num_media_channels(tx, VIDEO));
  EXPECT_EQ(0u, drm_tx_num_media_channels(tx, 2));
  EXPECT_EQ(0u, drm_tx_max_flow_slots(tx, DRM_MEDIA_TYPE_ALL));
  EXPECT_EQ(nullptr, drm_device_media_capabilities(d, 6));

  // Shrinking moves the video channel up; records keep their memory.
  void *video1 = tx->channels[2];
  audio.tx_channels = 1;
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_capabilities_for_media(d, AUDIO, &audio));
  ASSERT_EQ(AUD_SUCCESS, drm_device_update_model(d));
  EXPECT_EQ(video1, tx->channels[1]);
  EXPECT_EQ(2u, drm_txchannel_get_id(static_cast<drm_txchannel *>(video1)));
  EXPECT_EQ(1u, drm_txchannel_get_id(drm_tx_media_channel_with_id(tx, AUDIO, 1)));
}

TEST(RoutingModelRebuild, ResourceSetOnItsOwn) {
  // A zeroed set works without a device, which lets the test drive its states one at a time:
  // records are added by media type, the set is finished once, and only then can it be rebuilt.
  drm_resource_media set{};
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_resource_media__alloc_media(&set, AUDIO, 0, 2, 0));
  // 98 is 4 x 24 + 2, so it breaks the multiple-of-four rule; the zero above is no usable size at
  // all.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, drm_resource_media__alloc_media(&set, AUDIO, 98, 2, 0));
  // A count of zero succeeds without allocating, and the 5 extra records are dropped with it.
  ASSERT_EQ(AUD_SUCCESS, drm_resource_media__alloc_media(&set, AUDIO, 96, 0, 5));  // nothing made
  EXPECT_EQ(nullptr, set.media[0].h.handles);
  ASSERT_EQ(AUD_SUCCESS, drm_resource_media__alloc_media(&set, VIDEO, 96, 2, 1));
  EXPECT_EQ(AUD_ERR_ALREADY, drm_resource_media__alloc_media(&set, VIDEO, 96, 2, 1));
  // The 2 video records already counted and 65534 more make 65536, which no longer fits the 16-bit
  // total. The totals checked next are still those of video alone.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, drm_resource_media__alloc_media(&set, ANCIL, 96, 65534, 0));
  EXPECT_EQ(2u, set.all.max);
  EXPECT_EQ(1u, set.all.extra);
  // Only the 2 regular records can be in use; the extra one does not raise the limit.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, drm_resource_media__set_curr_for_media(&set, VIDEO, 3));
  ASSERT_EQ(AUD_SUCCESS, drm_resource_media__set_curr_for_media(&set, VIDEO, 1));
  EXPECT_EQ(1u, set.dirty);
  drm_resource_media__update(&set);  // not finished: nothing to rebuild into
  // The flag must survive an update that could not do its work. Otherwise the rebuild after
  // alloc_final would be skipped and the current count would never reach the list.
  EXPECT_EQ(1u, set.dirty);
  ASSERT_EQ(AUD_SUCCESS, drm_resource_media__alloc_final(&set));
  drm_resource_media__update(&set);
  EXPECT_EQ(0u, set.dirty);
  EXPECT_EQ(1u, set.all.curr);
  EXPECT_EQ(set.media[1].h.handles[0], set.all.handles[0]);
  // The second record is listed although only one is in use. The extra record is numbered 3 and
  // stays out of the list.
  EXPECT_EQ(set.media[1].h.handles[1], set.all.handles[1]);
  EXPECT_EQ(3u,
            static_cast<drm_resource_identity *>(set.media[1].h.handles[2])->media_id);  // the extra record
  drm_resource_media__free(&set);
  EXPECT_EQ(nullptr, set.all.handles);

  drm_resource_media empty{};
  ASSERT_EQ(AUD_SUCCESS, drm_resource_media__alloc_final(&empty));
  EXPECT_EQ(k_null_resource_handle, empty.all.handles);
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_resource_media__alloc_final(&empty));
  drm_resource_media__free(&empty);  // the sentinel is not freed
}

// ---- Storage bounds ----

TEST(RoutingModelBounds, AllMediaSumsPast65535AreRefusedBeforeAnythingIsStored) {
  struct Case {
    uint16_t drm_media_capabilities::*field;
    uint16_t first;
  } cases[] = {
      {&drm_media_capabilities::tx_channels, 40000}, {&drm_media_capabilities::tx_labels, 40000},
      {&drm_media_capabilities::tx_flows, 30000},    {&drm_media_capabilities::rx_slots, 40000},
      {&drm_media_capabilities::rx_channels, 40000}, {&drm_media_capabilities::rx_flows, 30000},
  };
  for (const Case &c : cases) {
    // Two different errors could stop an add: INVALIDDATA for a total past 16 bits and NOMEMORY
    // for the storage cap. The checks name the first, so the counts must also stay below the cap.
    drm_struct_sizes defaults = default_sizes();
    Model model = new_model(defaults);
    drm_media_capabilities first = caps(1, 0, 0, 0, 0, 0, 0, 0);
    first.*c.field = c.first;
    ASSERT_EQ(AUD_SUCCESS, drm_device__add_limits_for_media(model.get(), AUDIO, &first));
    const uint64_t storage = drm_device_storage_size(model.get());
    drm_media_capabilities second = caps(1, 0, 0, 0, 0, 0, 0, 0);
    // One more than fits: 40000 + 25536 = 65536. The retry below uses 25535 and lands exactly on
    // 65535, the largest total allowed.
    second.*c.field = static_cast<uint16_t>(65536 - c.first);
    EXPECT_EQ(AUD_ERR_INVALIDDATA, drm_device__add_limits_for_media(model.get(), VIDEO, &second)) << c.first;
    EXPECT_TRUE(is_empty(model->media_limits[1]));
    EXPECT_EQ(c.first, model->limits.*c.field);
    EXPECT_EQ(storage, drm_device_storage_size(model.get()));
    second.*c.field = static_cast<uint16_t>(65535 - c.first);
    // The retry succeeds only because the refusal stored nothing. Had the video entry been filled,
    // the answer would be ALREADY, as for any second add.
    ASSERT_EQ(AUD_SUCCESS, drm_device__add_limits_for_media(model.get(), VIDEO, &second)) << c.first;
    EXPECT_EQ(65535u, model->limits.*c.field);
    ASSERT_EQ(AUD_SUCCESS, drm_device__limits_done(model.get()));
  }
}

TEST(RoutingModelBounds, StoragePastTheCapIsRefusedBeforeItIsAllocated) {
  // Records alone: 65535 receive flows and channels and transmit channels pass 64 MiB.
  {
    Model model = new_model();
    // The three counts come to 196605 records. They are weighed when the limits are added, so this
    // case fails one call earlier than the shared storage cases below.
    const drm_media_capabilities big = caps(1, 65535, 0, 0, 0, 0, 65535, 65535);
    EXPECT_EQ(AUD_ERR_NOMEMORY, drm_device__add_limits_for_media(model.get(), AUDIO, &big));
    EXPECT_TRUE(is_empty(model->media_limits[0]));
    EXPECT_EQ(nullptr, model->rx->flow_set.media[0].h.handles);
  }
  // Shared storage: slot bitmaps of 65535 slots x 1001 flows x 8192 bytes (about 537 GB),
  // and per-flow interface records of 65535 interfaces x 1001 flows x 112 bytes.
  for (const drm_media_capabilities &limits :
       {caps(1, 0, 0, 0, 0, 65535, 65535, 1000), caps(65535, 0, 0, 0, 0, 0, 0, 1000),
        caps(65535, 0, 0, 1000, 65535, 0, 0, 0)}) {
    Model model = new_model();
    // Adding succeeds because only the records are counted at this point. What the flows share is
    // sized in limits_done, where interfaces and slots are multiplied by flows. The 1001 receive
    // flows are the 1000 asked for and the scratch flow.
    ASSERT_EQ(AUD_SUCCESS, drm_device__add_limits_for_media(model.get(), AUDIO, &limits));
    const uint64_t storage = drm_device_storage_size(model.get());
    EXPECT_EQ(AUD_ERR_NOMEMORY, drm_device__limits_done(model.get()));
    EXPECT_EQ(storage, drm_device_storage_size(model.get()));
    EXPECT_EQ(nullptr, model->rx->bitmap_storage);
    EXPECT_EQ(nullptr, model->rx->interface_storage);
    EXPECT_EQ(nullptr, model->tx->slot_storage);
    // A failed limits_done is final. The device does not return to taking limits, and a second
    // call reports the wrong state instead of trying again.
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, drm_device__limits_done(model.get()));
  }
  // Format lists: 65535 formats for each of 40000 channels.
  {
    Model model = new_model(default_sizes());
    const drm_media_capabilities limits = caps(1, 0, 0, 0, 0, 0, 40000, 0);
    ASSERT_EQ(AUD_SUCCESS, drm_device__add_limits_for_media(model.get(), AUDIO, &limits));
    // That would be 2621400000 formats. The request is refused as a whole, so even the first
    // channel is left without a list.
    EXPECT_EQ(AUD_ERR_NOMEMORY, drm_rxchannels_allocate_format_lists_for_media(model->rx, AUDIO, 65535));
    EXPECT_EQ(nullptr, record<drm_rxchannel>(model->rx->channel_set, AUDIO, 0)->format_list.formats);
  }
}

TEST(RoutingModelBounds, TheLargestChannelCountsFit) {
  // 65535 channels each way: every slot's id set takes ids up to 65535.
  Shape shape;
  shape.limits[0] = caps(2, 65535, 0, 1, 2, 2, 65535, 1);
  Model model = build(shape, default_sizes());
  ASSERT_TRUE(model);
  // The bitmaps are a small part of this: 2 slots x 2 flows, counting the scratch flow, x 8192
  // bytes make 32768. The bulk is the 131070 channel records, which is why the default sizes are
  // used.
  EXPECT_LE(drm_device_storage_size(model.get()), DRM_DEVICE_STORAGE_CAP);
  auto *flow = static_cast<drm_rxflow *>(model->rx->flows[0]);
  // The second of the flow's two slots, so the bitmap tested is not the one at the start of the
  // flow's share.
  drm_idset *slot = flow->slots[1];
  EXPECT_EQ(8192u, slot->length);
  EXPECT_EQ(65535u, slot->capacity);
  // The highest id a set can hold must go in and come back as its only element, although the
  // capacity is one less than the bitmap's 65536 bits.
  EXPECT_EQ(1, drm_idset_add(slot, 65535));
  EXPECT_EQ(65535u, drm_idset_get_nth_element(slot, 0));
  // Media ids start at 1, so id 65535 is the last channel record, at index 65534.
  EXPECT_EQ(65535u, drm_txchannel_get_media_id(drm_tx_media_channel_with_id(model->tx, AUDIO, 65535)));
}

}  // namespace
}  // namespace routing_model_test
