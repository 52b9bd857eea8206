// Receive channels and the two flow tables of a routing device, fed with
// answers from the simulated device's body builder or laid out by hand, over
// a model of the device's shape.
#include "arcp.h"
#include "arcp_bodies.h"
#include "arcp_channels.h"
#include "arcp_media.h"
#include "dr_flows.h"
#include "dr_rxchannel.h"
#include "routing_model_fixture.h"
#include "dr_device_internal.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using arcp_bodies::Bytes;
using routing_model_test::caps;
using routing_model_test::Model;
using routing_model_test::Shape;
using wire::Layout;

arcp_bodies::Request request(uint16_t opcode, uint16_t version) {
  arcp_bodies::Request r;
  r.version = version;
  r.opcode = opcode;
  r.ranges = {{1, 0}};
  return r;
}

// A routing device record over a model of the given shape (the record alone,
// zero-filled as a device is, without a set); the changes it fires are kept.
struct Device {
  Model model;
  dr_device device{};
  std::vector<uint32_t> fired;
  explicit Device(const Shape &shape) : model(routing_model_test::build(shape)) {
    device.model = model.get();
    device.state = DR_DEVICE_INTERNAL_STATE_ACTIVE;
    device.arcp_version = 0x2810;
    device.context = this;
    device.changed = [](dr_device *d, dr_device_change_flags changes) {
      static_cast<Device *>(d->context)->fired.push_back(changes);
    };
  }
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;
  drm_rxchannel *rx_channel(uint16_t id) {
    return drm_rx_media_channel_with_id(model->rx, DAVED_MEDIA_TYPE_AUDIO, id);
  }
  bool in_error(const char *message) const {
    return device.state == DR_DEVICE_INTERNAL_STATE_ERROR && device.error_code == DR_FLOW_LIMIT_ERROR &&
           std::strcmp(device.error_message, message) == 0;
  }
};

Shape audio(uint16_t interfaces, uint16_t rx_channels, uint16_t rx_slots, uint16_t rx_flows,
            uint16_t tx_slots = 4, uint16_t tx_flows = 10) {
  Shape s;
  s.limits[0] = caps(interfaces, 4, 4, tx_flows, tx_slots, rx_slots, rx_channels, rx_flows);
  return s;
}

// ---- Receive channels ----

struct RxChannels : ::testing::Test {
  Device d{audio(3, 4, 2, 2)};
  void SetUp() override {
    for (uint16_t id = 1; id <= 4; id++) {
      dr_rxchannel_init(&d.device, d.rx_channel(id));
    }
  }
  // Applies the first entry of a 0x3000 answer holding the one channel.
  uint32_t apply(const arcp_bodies::RxChannel &channel, uint16_t id = 1) {
    arcp_bodies::Device sim;
    sim.rx_channels = {channel};
    const Bytes m = arcp_bodies::respond(sim, request(ARCP_OP_RX_CHANNELS, 0x2809));
    EXPECT_EQ(1u, arcp_204_rx_channels_count(wire::hdr(m)));
    uint32_t changed = 0;
    EXPECT_EQ(AUD_SUCCESS,
              dr_rxchannel_update(d.rx_channel(id), arcp_204_rx_channels_at_index(wire::hdr(m), 0),
                                  wire::hdr(m), &changed));
    return changed;
  }
};

TEST_F(RxChannels, SubscriptionAcceptedRefusedAndRemoved) {
  drm_rxchannel *c = d.rx_channel(1);
  EXPECT_TRUE(dr_rxchannel_is_stale(c));
  arcp_bodies::RxChannel entry;
  entry.id = 1;
  entry.name = "In 1";
  entry.sub_channel = "Out 3";
  entry.sub_device = ".";
  entry.sub_status = 9;
  EXPECT_EQ(1u, apply(entry));
  EXPECT_FALSE(dr_rxchannel_is_stale(c));
  EXPECT_STREQ("Out 3@.", dr_rxchannel_get_subscription(c));
  EXPECT_STREQ("In 1", c->identity.canonical_name);
  EXPECT_EQ(9, c->subscription_status);
  EXPECT_EQ(ARCP_RX_CHANNEL_NO_VALUE, c->parameter);
  EXPECT_EQ(0u, apply(entry)) << "the same entry again changes nothing";

  // A device name of 32 characters is refused; the subscription stays.
  uint32_t changed = 0;
  const std::string long_name(32, 'd');
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
            dr_rxchannel_update_subscription(c, 0, "Out 4", long_name.c_str(), 9, &changed));
  EXPECT_EQ(0u, changed);
  EXPECT_STREQ("Out 3@.", dr_rxchannel_get_subscription(c));
  EXPECT_STREQ(".", c->subscribed_device);
  for (const char *bad : {"", "a.b", "a=b", "a@b"}) {
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_rxchannel_update_subscription(c, 0, bad, "dev", 9, nullptr))
        << bad;
  }
  EXPECT_STREQ("Out 3@.", dr_rxchannel_get_subscription(c));

  // Removal: reported once.
  EXPECT_EQ(AUD_SUCCESS, dr_rxchannel_update_subscription(c, 0, nullptr, "dev", 9, &changed));
  EXPECT_EQ(1u, changed);
  EXPECT_STREQ("", dr_rxchannel_get_subscription(c));
  EXPECT_STREQ("", c->subscribed_channel);
  EXPECT_STREQ("", c->subscribed_device);
  changed = 0;
  EXPECT_EQ(AUD_SUCCESS, dr_rxchannel_update_subscription(c, 0, nullptr, nullptr, 9, &changed));
  EXPECT_EQ(0u, changed);
}

TEST_F(RxChannels, InterfaceBitsStopAtTwoInterfaces) {
  arcp_bodies::RxChannel entry;
  entry.id = 2;
  entry.flow_mask = 0b111;  // the device has three interfaces; the channel keeps two
  entry.flow_bits = 0b110;
  entry.flags = 0x0408 | 0x0010;
  entry.value = 77;
  EXPECT_EQ(1u, apply(entry, 2));
  drm_rxchannel *c = d.rx_channel(2);
  EXPECT_EQ(0, *c->interfaces[0]);
  EXPECT_EQ(1, *c->interfaces[1]);
  EXPECT_EQ(0b111, dr_rxchannel_ext_of(c)->interface_mask);
  EXPECT_EQ(0x5, c->flags);
  EXPECT_EQ(1, c->subscription_state);
  EXPECT_EQ(77, c->parameter);
  // Without bit 0 of the mask the interface bytes are left alone.
  entry.flow_mask = 0b010;
  entry.flow_bits = 0;
  apply(entry, 2);
  EXPECT_EQ(1, *c->interfaces[1]);
}

TEST_F(RxChannels, OnlyAudioChannelsTakeLegacyEntries) {
  drm_rxchannel *c = d.rx_channel(3);
  c->identity.media_type = DAVED_MEDIA_TYPE_VIDEO;
  arcp_bodies::Device sim;
  sim.rx_channels = {{}};
  const Bytes m = arcp_bodies::respond(sim, request(ARCP_OP_RX_CHANNELS, 0x2809));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
            dr_rxchannel_update(c, arcp_204_rx_channels_at_index(wire::hdr(m), 0), wire::hdr(m), nullptr));
  EXPECT_TRUE(dr_rxchannel_is_stale(c));
}

// ---- Transmit flows ----

struct TxFlows : ::testing::Test {
  void add_all(Device &d, dr_txflows *table, const arcp_bodies::Device &sim, uint16_t version,
               std::vector<aud_error_t> *results) {
    const Bytes m = arcp_bodies::respond(sim, request(ARCP_OP_TX_FLOWS, version));
    for (unsigned i = 0; i < arcp_204_tx_bundles_count(wire::hdr(m)); i++) {
      results->push_back(
          dr_txflows_add_flow_internal(table, arcp_204_tx_bundles_at_index(wire::hdr(m), i), wire::hdr(m)));
    }
    (void)d;
  }
  arcp_bodies::TxBundle bundle(uint16_t id, std::vector<uint16_t> slots) {
    arcp_bodies::TxBundle b;
    b.flow_id = id;
    b.slots = std::move(slots);
    b.addresses = {0x0A000001};
    b.port = 4321;
    b.flow_name = "flow" + std::to_string(id);
    return b;
  }
};

TEST_F(TxFlows, AddsLabelsSlotsAndGrows) {
  Device d{audio(1, 2, 2, 2, 4, 10)};
  d.device.arcp_version = 0x2809;
  dr_txflows *table = dr_txflows_new(&d.device, nullptr, 4);
  arcp_bodies::Device sim;
  sim.arcp_version = 0x2809;
  for (uint16_t id = 1; id <= 8; id++) {
    sim.tx_bundles.push_back(bundle(id, {2, 0}));
  }
  std::vector<aud_error_t> results;
  add_all(d, table, sim, 0x2809, &results);
  EXPECT_EQ(std::vector<aud_error_t>(8, AUD_SUCCESS), results);
  EXPECT_EQ(8, table->count);
  EXPECT_EQ(8, table->capacity);
  drm_txflow *flow = dr_txflows_find(table, 3)->flow;
  EXPECT_STREQ("flow3", flow->identity.name);
  ASSERT_EQ(2, flow->num_slots);
  EXPECT_EQ(drm_tx_media_channel_with_id(d.model->tx, DAVED_MEDIA_TYPE_AUDIO, 2), flow->slots[0]->channel);
  EXPECT_EQ(nullptr, flow->slots[1]->channel);
  ASSERT_EQ(1, flow->num_interfaces);
  EXPECT_EQ(4321, aud_sockaddr_port(&flow->interfaces[0]->address));

  // The same flows again are updated in place; a ninth grows the array to 16.
  sim.tx_bundles.push_back(bundle(9, {}));
  results.clear();
  add_all(d, table, sim, 0x2809, &results);
  EXPECT_EQ(std::vector<aud_error_t>(9, AUD_SUCCESS), results);
  EXPECT_EQ(9, table->count);
  EXPECT_EQ(16, table->capacity);

  // No model flow with the id: nothing added.
  sim.tx_bundles = {bundle(40, {})};
  results.clear();
  add_all(d, table, sim, 0x2809, &results);
  EXPECT_EQ(std::vector<aud_error_t>{AUD_ERR_INVALIDDATA}, results);
  EXPECT_EQ(9, table->count);
  EXPECT_EQ(DR_DEVICE_INTERNAL_STATE_ACTIVE, d.device.state);

  dr_txflows_clear(table);
  EXPECT_EQ(0, table->count);
  dr_txflows_delete(table);
}

TEST_F(TxFlows, OlderDevicesLabelFlowsByTheirId) {
  Device d{audio(1, 2, 2, 2, 4, 30)};
  d.device.arcp_version = 0x2500;
  dr_txflows *table = dr_txflows_new(&d.device, nullptr, 4);
  arcp_bodies::Device sim;
  sim.arcp_version = 0x2500;
  sim.tx_bundles = {bundle(1, {1}), bundle(2, {1}), bundle(3, {1}), bundle(27, {1})};
  std::vector<aud_error_t> results;
  add_all(d, table, sim, 0x2500, &results);
  EXPECT_EQ(std::vector<aud_error_t>(4, AUD_SUCCESS), results);
  EXPECT_EQ(8, table->capacity) << "8 while fewer than 4";
  EXPECT_STREQ("27", dr_txflows_find(table, 27)->flow->identity.name);
  EXPECT_EQ(0, dr_txflows_find(table, 27)->flow->frames_per_packet);
  dr_txflows_delete(table);
}

TEST_F(TxFlows, CountsAboveTheLimitsPutTheDeviceIntoError) {
  struct Case {
    const char *what;
    uint16_t table_max;
    std::vector<uint16_t> slots;
    const char *message;
  };
  const Case cases[] = {
      {"above the table's maximum", 2, {1, 1, 1}, "AddTxFlow: NumSlots > MaxSlots"},
      // The table allows more than this flow's storage holds (the largest slots of any media).
      {"above the flow's own storage", 8, {1, 1, 1, 1, 1}, "AddTxFlow: NumSlots > MaxSlots"},
  };
  for (const Case &c : cases) {
    Device d{audio(1, 2, 2, 2, 4, 10)};
    dr_txflows *table = dr_txflows_new(&d.device, nullptr, c.table_max);
    arcp_bodies::Device sim;
    sim.tx_bundles = {bundle(1, c.slots)};
    std::vector<aud_error_t> results;
    add_all(d, table, sim, 0x2809, &results);
    EXPECT_EQ(std::vector<aud_error_t>{static_cast<aud_error_t>(DR_FLOW_LIMIT_ERROR)}, results) << c.what;
    EXPECT_TRUE(d.in_error(c.message)) << c.what << ": " << d.device.error_message;
    EXPECT_EQ(0, table->count) << c.what;
    dr_txflows_delete(table);
  }
  Device d{audio(1, 2, 2, 2, 4, 10)};
  dr_txflows *table = dr_txflows_new(&d.device, nullptr, 4);
  arcp_bodies::Device sim;
  arcp_bodies::TxBundle two = bundle(1, {1});
  two.addresses = {1, 2};
  sim.tx_bundles = {two};
  std::vector<aud_error_t> results;
  add_all(d, table, sim, 0x2809, &results);
  EXPECT_TRUE(d.in_error("AddTxFlow: NumInterfaces > MaxInterfaces")) << d.device.error_message;
  dr_txflows_delete(table);
}

TEST_F(TxFlows, MediaFlowsTakeTheirSegmentsAndTheirOwnMediaLimits) {
  // Audio flows hold 4 slots, video flows 2; the table allows the largest (4).
  Shape shape = audio(2, 2, 2, 2, 4, 4);
  shape.limits[1] = caps(2, 4, 0, 2, 2, 0, 0, 0);
  Device d{shape};
  dr_txflows *table = dr_txflows_new(&d.device, nullptr, 4);
  const drm_txflow *video =
      routing_model_test::record<drm_txflow>(d.model->tx->flow_set, DAVED_MEDIA_TYPE_VIDEO, 0);

  arcp_bodies::Device sim;
  arcp_bodies::MediaTxFlow a;
  a.flow_id = 1;
  a.media_id = 1;
  a.name = "Stage";
  a.status = 0x55;
  a.encryption = 1;
  a.flags = 0x40;
  a.addresses = {0x0A000002};
  a.port = 5004;
  a.interface_bits = 1;
  a.slots = {2, 0, 1};
  a.fpp = 16;
  a.raw_status = {0x1234};
  a.group_name = "Group";
  arcp_bodies::MediaTxFlow v;
  v.flow_id = video->identity.id;
  v.media_type = DAVED_MEDIA_TYPE_VIDEO;
  v.media_id = 1;
  v.slots = {1, 1, 1};
  sim.media_tx_flows = {a, v};
  arcp_bodies::Request r = request(ARCP_OP_MEDIA_TX_FLOWS, 0x2809);
  r.ranges.clear();
  r.media_ranges = {{3, 1, 0}, {4, 1, 0}};
  const Bytes m = arcp_bodies::respond(sim, r);
  ASSERT_EQ(2u, arcp_resource_count(wire::hdr(m)));

  EXPECT_EQ(AUD_SUCCESS,
            dr_txflows_add_media_flow_internal(table, arcp_resource_at_index(wire::hdr(m), 0), wire::hdr(m)));
  EXPECT_EQ(AUD_SUCCESS,
            dr_txflows_add_media_flow_internal(table, arcp_resource_at_index(wire::hdr(m), 0), wire::hdr(m)));
  EXPECT_EQ(1, table->count);
  const drm_txflow *flow = dr_txflows_find(table, 1)->flow;
  EXPECT_STREQ("Stage", flow->identity.name);
  EXPECT_EQ(0x55u, flow->status);
  EXPECT_EQ(1, flow->encryption);
  EXPECT_EQ(2u, flow->flags2);
  ASSERT_EQ(3, flow->num_slots);
  EXPECT_EQ(drm_tx_media_channel_with_id(d.model->tx, DAVED_MEDIA_TYPE_AUDIO, 2), flow->slots[0]->channel);
  EXPECT_EQ(nullptr, flow->slots[1]->channel);
  ASSERT_EQ(1, flow->num_interfaces);
  EXPECT_EQ(5004, aud_sockaddr_port(&flow->interfaces[0]->address));
  EXPECT_EQ(1, flow->interfaces[0]->status);
  EXPECT_EQ(0x1234, flow->interfaces[0]->error_summary);
  EXPECT_EQ(16, flow->frames_per_packet);
  EXPECT_STREQ("Group", flow->group_name);
  EXPECT_EQ(DRM_FLOW_TRANSPORT_DAVED, flow->transport);

  // Three slots fit the table's maximum but not a video flow.
  EXPECT_EQ(static_cast<aud_error_t>(DR_FLOW_LIMIT_ERROR),
            dr_txflows_add_media_flow_internal(table, arcp_resource_at_index(wire::hdr(m), 1), wire::hdr(m)));
  EXPECT_TRUE(d.in_error("AddTxFlow: NumSlots > MaxSlots")) << d.device.error_message;
  EXPECT_EQ(1, table->count);
  dr_txflows_delete(table);
}

// ---- Receive flows ----

// A 0x3200 page with a 2.80 AES67 flow of two interfaces: channel 1 in slot 1, channel 4 in slot 2.
Layout rx_280_page(uint16_t flow_id, uint16_t slots = 2) {
  return wire::rx_280_page(flow_id, 2, slots);
}

aud_error_t add_rx(dr_rxflows *table, const Layout &l) {
  arcp_rx_bundle_view view{};
  EXPECT_NE(0, arcp_rx_bundles_get_at_index(l.h(), 0, &view));
  return dr_rxflows_add_flow_internal(table, &view, l.h());
}

TEST(RxFlows, AddsChannelMapsAndClearsAes67Subscriptions) {
  Device d{audio(2, 4, 2, 8)};
  for (uint16_t id = 1; id <= 4; id++) {
    dr_rxchannel_init(&d.device, d.rx_channel(id));
  }
  dr_rxflows *table = dr_rxflows_new(&d.device, nullptr, 2);
  EXPECT_EQ(AUD_SUCCESS, add_rx(table, rx_280_page(2)));
  EXPECT_EQ(AUD_SUCCESS, add_rx(table, rx_280_page(2))) << "the same flow again";
  EXPECT_EQ(1, table->count);
  EXPECT_EQ(4, table->capacity);
  drm_rxflow *flow = &dr_rxflows_find(table, 2)->flow;
  EXPECT_EQ(DRM_FLOW_CLASS_AES67, flow->source.audio.flow_class);
  EXPECT_EQ(0xA5A5A5A5u, flow->status);
  ASSERT_EQ(2, flow->num_slots);
  EXPECT_EQ(1, flow->slots[0]->count);
  EXPECT_EQ(1, drm_idset_get_nth_element(flow->slots[0], 0));
  EXPECT_EQ(4, drm_idset_get_nth_element(flow->slots[1], 0));
  EXPECT_EQ(1, d.rx_channel(1)->flow_slot_id);
  EXPECT_EQ(2, d.rx_channel(4)->flow_slot_id);
  ASSERT_EQ(2, flow->num_interfaces);
  EXPECT_EQ(5000, aud_sockaddr_port(&flow->interfaces[1]->address));
  EXPECT_EQ(0, flow->interfaces[0]->status);
  EXPECT_EQ(1, flow->interfaces[1]->status);
  EXPECT_EQ(std::vector<uint32_t>(2, 2u), d.fired) << "manual flags fire change 2";

  // Growth: 4 items first, then twice the count.
  for (uint16_t id = 3; id <= 6; id++) {
    EXPECT_EQ(AUD_SUCCESS, add_rx(table, rx_280_page(id)));
  }
  EXPECT_EQ(5, table->count);
  EXPECT_EQ(8, table->capacity);

  dr_rxflows_clear(table);
  EXPECT_EQ(0, table->count);
  EXPECT_EQ(1u, dr_rxchannel_get_flowsub_schedule_remove(d.rx_channel(1)));
  EXPECT_EQ(1u, dr_rxchannel_get_flowsub_schedule_remove(d.rx_channel(4)));
  EXPECT_EQ(0u, dr_rxchannel_get_flowsub_schedule_remove(d.rx_channel(2)));
  // The table fills again after a clear.
  EXPECT_EQ(AUD_SUCCESS, add_rx(table, rx_280_page(2)));
  dr_rxflows_delete(table);
}

TEST(RxFlows, CountsAboveTheLimitsPutTheDeviceIntoError) {
  {
    Device d{audio(2, 4, 2, 8)};
    dr_rxflows *table = dr_rxflows_new(&d.device, nullptr, 2);
    EXPECT_EQ(static_cast<aud_error_t>(DR_FLOW_LIMIT_ERROR), add_rx(table, rx_280_page(2, 3)));
    EXPECT_TRUE(d.in_error("AddRxFlow: NumSlots > MaxSlots")) << d.device.error_message;
    EXPECT_EQ(0, table->count);
    dr_rxflows_delete(table);
  }
  {
    // Audio flows hold 2 slots; the table's maximum is the sum over audio and
    // video (2 + 4), which the flow's own storage does not have.
    Shape shape = audio(2, 4, 2, 8);
    shape.limits[1] = caps(2, 0, 0, 0, 0, 4, 4, 2);
    Device d{shape};
    dr_rxflows *table = dr_rxflows_new(&d.device, nullptr, 6);
    EXPECT_EQ(static_cast<aud_error_t>(DR_FLOW_LIMIT_ERROR), add_rx(table, rx_280_page(2, 3)));
    EXPECT_TRUE(d.in_error("AddRxFlow: NumSlots > MaxSlots")) << d.device.error_message;
    dr_rxflows_delete(table);
  }
  {
    Device d{audio(1, 4, 2, 8)};
    dr_rxflows *table = dr_rxflows_new(&d.device, nullptr, 2);
    EXPECT_EQ(static_cast<aud_error_t>(DR_FLOW_LIMIT_ERROR), add_rx(table, rx_280_page(2)));
    EXPECT_TRUE(d.in_error("AddRxFlow: NumInterfaces > MaxInterfaces")) << d.device.error_message;
    dr_rxflows_delete(table);
  }
}

TEST(RxFlows, BrokenChannelMapsAreRefused) {
  struct Case {
    const char *what;
    size_t at;
    uint16_t value;
  };
  const Case cases[] = {
      {"a count with bit 8 set", 86, 0x0104},
      {"an odd count", 86, 3},
      {"a next map that points back", 88, 84},
  };
  for (const Case &c : cases) {
    Device d{audio(2, 4, 2, 8)};
    dr_rxflows *table = dr_rxflows_new(&d.device, nullptr, 2);
    Layout l = rx_280_page(2);
    l.w16(c.at, {c.value});
    EXPECT_EQ(AUD_ERR_INVALIDDATA, add_rx(table, l)) << c.what;
    dr_rxflows_delete(table);
  }
}

}  // namespace
