// The receive side of a routing device, its flows and its device-wide
// answers, driven by answers from hostsim's ARCP body builder and, where the
// builder has no body, by answers written here byte by byte.
#include "arcp.h"
#include "arcp_media.h"
#include "arcp_receive_rows.h"
#include "device_test_support.h"
#include "dr_batch_config.h"
#include "sim_device.h"

#include <gtest/gtest.h>

#include <string>

namespace routing_device_test {
namespace {

using arcp_bodies::Device;
using arcp_bodies::MessageWriter;

// A legacy device with 4 receive channels, 2 receive flows of 4 slots and transmit flows.
Device receiving_device() {
  // These limits are what the bad-input cases step over by one: a channel id of 5, a flow id of 5
  // and a flow of 5 slots each exceed a 4 set here.
  Device d = legacy_device();
  d.rx_channel_count = 4;
  d.rx_slots = 4;
  d.rx_flows = 4;
  // Channel ids start at 1 while dr_device_get_rxchannel() counts from 0, so "In4" with id 4 is
  // found at index 3.
  for (uint16_t i = 1; i <= 4; i++) {
    arcp_bodies::RxChannel c;
    c.id = i;
    c.name = "In" + std::to_string(i);
    d.rx_channels.push_back(c);
  }
  return d;
}

// A media device with 2 audio transmit and 2 audio receive channels.
Device media_receiver() {
  // The receive side is added to the first media entry; channels, flows and slots all get a limit
  // of 2.
  Device d = media_device(2);
  d.media[0].rx_channels = 2;
  d.media[0].rx_flows = 2;
  d.media[0].rx_slots = 2;
  for (uint16_t i = 1; i <= 2; i++) {
    arcp_bodies::MediaChannel c;
    c.media_type = 3;
    c.media_id = i;
    // Position and media id are equal here because the device has one media type. With audio and
    // video together they part: position 2 can be media id 1 of the video channels.
    c.position = i;
    c.name = "Rx" + std::to_string(i);
    d.media_rx_channels.push_back(c);
  }
  return d;
}

// Fixture for answers fed to a device by hand. update() runs a whole component query against a
// simulated device, while request_for() hands out a request that is not sent, so the test can fill
// its packet and deliver() any answer to it. Results and change bits gather in recorder(), and
// handed_out_ remembers how many results there were when the request was made.
class ReceiveTest : public DeviceTest {
 protected:
  // Runs an update of the component to its end; the opcodes asked.
  std::vector<uint16_t> update(dr_device *device, const Device &sim, unsigned component) {
    dr_request_id request = nullptr;
    EXPECT_EQ(AUD_SUCCESS, dr_device_update_component(device, on_result, &request, component));
    // An update can succeed without a request, which gives an empty opcode list instead of a
    // failure.
    return request != nullptr ? answer(device, request, sim) : std::vector<uint16_t>{};
  }
  // A request of the device's whose packet the test writes.
  dr_request_id request_for(dr_device *device, uint16_t opcode, uint32_t code = 0) {
    // Allocates the request without sending it. The packet must be initialised before the test
    // adds entries, and the code, 0 by default, is set here because it steers how some answers are
    // handled.
    dr_request_id request = nullptr;
    EXPECT_EQ(AUD_SUCCESS, dr_devices_allocate_request(set_, device, on_result, &request));
    dgcp_packet *packet = dr_devices_get_request_packet(set_, request);
    dr_device_init_packet(device, packet, opcode);
    dr_devices_set_request_code(set_, request, code);
    // Compared with the number of results later on: unchanged means the callback did not run, one
    // more means it ran once.
    handed_out_ = recorder().results.size();
    return request;
  }
  // An answer of the header alone, in the device's own ARCP version. The batch helper also uses it
  // for the messages it queues.
  static Bytes bare(const dr_device *device, uint16_t opcode, uint16_t status = arcp_bodies::kStatusSuccess) {
    return MessageWriter(dr_device_get_arcp_version(device), 0, opcode, status).finish();
  }
  // A receive channel change that carries a batch configuration of receive channel changes: the
  // first message went out with the request; the queue holds the next one and the last.
  dr_request_id batch_request(dr_device *device) {
    // Handed over to the request below, as the holders bit records; the test itself does not
    // delete it.
    auto *config = new dr_batch_config;
    config->device = device;
    config->holders = DR_BATCH_CONFIG_HOLDER_REQUEST;
    // Names the component that is marked stale once the batch has been answered.
    config->flags = DR_BATCH_CONFIG_RXCHANNELS;
    for (uint16_t opcode : {ARCP_OP_RX_CHANNEL_CHANGE2, ARCP_OP_RX_CHANNEL_CHANGE2}) {
      config->messages.push_back(bare(device, opcode));
    }
    dr_request_id request = request_for(device, ARCP_OP_RX_CHANNEL_CHANGE, 8);
    EXPECT_EQ(AUD_SUCCESS, dr_devices_set_req_batch_config(set_, request, config));
    return request;
  }
  uint32_t all_changes() const {
    // ORs every notification since changes was last cleared, so a test clears it right before the
    // step it checks. It tells which bits were reported, not how often.
    uint32_t all = 0;
    for (uint32_t c : recorder().changes) {
      all |= c;
    }
    return all;
  }
};

TEST_F(ReceiveTest, ReceiveChannelPagesFillTheChannelsAndStopOnBadIds) {
  Device sim = receiving_device();
  // The first subscription reads back as "Out1@.". The second names a device of 32 characters,
  // which is not accepted and leaves that channel with an empty subscription, while the update as
  // a whole succeeds.
  sim.rx_channels[0].sub_channel = "Out1";
  sim.rx_channels[0].sub_device = ".";
  sim.rx_channels[1].sub_channel = "Out2";
  sim.rx_channels[1].sub_device = std::string(32, 'd');
  // Four channels at three to a page make two pages, hence the two 0x3000 queries expected below.
  sim.page_entries = 3;
  dr_device *device = open_active(sim);
  ASSERT_EQ(4, dr_device_get_num_rxchannels(device));
  // Opening the device reports changes of its own; they must not count for this update.
  recorder().changes.clear();
  EXPECT_EQ((std::vector<uint16_t>{0x3000, 0x3000}), update(device, sim, DR_DEVICE_COMPONENT_RXCHANNELS));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_STREQ("Out1@.", dr_rxchannel_get_subscription(dr_device_get_rxchannel(device, 0)));
  EXPECT_STREQ("", dr_rxchannel_get_subscription(dr_device_get_rxchannel(device, 1)))
      << "a 32-character device name";
  EXPECT_STREQ("In4", dr_device_get_rxchannel(device, 3)->identity.canonical_name);
  EXPECT_FALSE(device->stale[DR_DEVICE_COMPONENT_RXCHANNELS]);
  EXPECT_TRUE(all_changes() & DR_DEVICE_CHANGE_RXCHANNELS);

  // Ids the page names: 0 names no channel, 5 is past the count.
  struct Case {
    uint16_t id;
    aud_error_t result;
    bool error_state;
  };
  // The two bad ids end differently. 0 spoils the answer alone: INVALIDDATA, and the device does
  // not go into ERROR. 5 contradicts the count of 4 learned at opening, so the device goes into
  // ERROR. That case comes last because the device is reused, and because its message is checked
  // after the loop.
  for (const Case &c : {Case{0, AUD_ERR_INVALIDDATA, false}, Case{5, DR_RESULT_CAPABILITIES_CHANGED, true}}) {
    Device whole = sim;
    // With no page limit the four channels come in one page, so the entry changed below is in the
    // answer that is delivered.
    whole.page_entries = 0;
    // The component is fresh after the first update, so it is marked stale to have it asked for
    // again.
    dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
    dr_request_id request = nullptr;
    ASSERT_EQ(AUD_SUCCESS,
              dr_device_update_component(device, on_result, &request, DR_DEVICE_COMPONENT_RXCHANNELS));
    handed_out_ = recorder().results.size();
    const auto asked = arcp_bodies::read_request(request_bytes(request));
    ASSERT_TRUE(asked.has_value());
    Bytes page = arcp_bodies::respond(whole, *asked);
    // Entries of 20 bytes follow a head of 12, and the id opens the entry: the third entry's id is
    // at 12 + 20 * 2 = 52.
    arcp_bodies::hostile::set_u16(page, 12 + 20 * 2, c.id);
    deliver(device, request, page);
    EXPECT_EQ(c.result, last_result()) << c.id;
    EXPECT_EQ(c.error_state, dr_device_get_state(device) == DR_DEVICE_STATE_ERROR) << c.id;
  }
  EXPECT_STREQ("RxChannelQuery: invalid ID", dr_device_get_error_message(device));
}

TEST_F(ReceiveTest, APartialReceivePageThatBringsNothingStops) {
  Device sim = receiving_device();
  dr_device *device = open_active(sim);
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &request, DR_DEVICE_COMPONENT_RXCHANNELS));
  handed_out_ = recorder().results.size();
  // A status of "more" with no entry gives no id to go on from, so asking again would repeat the
  // same query. The request must end with INVALIDDATA instead.
  MessageWriter empty(0x2809, 0, ARCP_OP_RX_CHANNELS, arcp_bodies::kStatusMore);
  empty.reserve_to(12);
  deliver(device, request, empty.finish());
  EXPECT_FALSE(outstanding(request));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, last_result());
}

TEST_F(ReceiveTest, MediaReceiveChannelsTakeSubscriptionsAndInterfaceBits) {
  Device sim = media_receiver();
  sim.media[0].intfs = 3;
  sim.media_rx_channels[0].label = "Label1";
  // The first channel is subscribed to Mic1 at stage with three interface bits set; the empty
  // second entry leaves the other channel unsubscribed.
  sim.media_rx_subscriptions = {{"Mic1", "stage", 1, 0b111, 0b111}, {}};
  dr_device *device = open_active(sim);
  ASSERT_EQ(2, dr_device_get_num_rxchannels(device));
  EXPECT_EQ((std::vector<uint16_t>{0x3400}), update(device, sim, DR_DEVICE_COMPONENT_RXCHANNELS));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  const dr_rxchannel *first = dr_device_get_rxchannel(device, 0);
  EXPECT_STREQ("Mic1@stage", dr_rxchannel_get_subscription(first));
  // The label becomes the channel's name, while the canonical name stays the one the device gave
  // it.
  EXPECT_STREQ("Label1", first->identity.name);
  EXPECT_STREQ("Rx1", first->identity.canonical_name);
  const dr_rxchannel_ext *ext = dr_rxchannel_ext_of(first);
  EXPECT_EQ(1, ext->interface_bytes[0]);
  EXPECT_EQ(1, ext->interface_bytes[1]);
  EXPECT_EQ(0b111, ext->interface_mask) << "the mask is kept whole; only two bytes exist";

  // A removed subscription is reported once.
  sim.media_rx_subscriptions[0] = {};
  recorder().changes.clear();
  dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
  update(device, sim, DR_DEVICE_COMPONENT_RXCHANNELS);
  // first was fetched before the update and is still used here: an update changes the channel
  // objects in place.
  EXPECT_STREQ("", dr_rxchannel_get_subscription(first));
  EXPECT_TRUE(all_changes() & DR_DEVICE_CHANGE_RXCHANNELS);
  // The same state is read once more. The query runs and its answer is applied, but with nothing
  // different the channel bit must stay out.
  recorder().changes.clear();
  dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
  update(device, sim, DR_DEVICE_COMPONENT_RXCHANNELS);
  EXPECT_FALSE(all_changes() & DR_DEVICE_CHANGE_RXCHANNELS);
}

TEST_F(ReceiveTest, ReceiveFlowPagesFillTheTableOnceAndRefuseBadFlows) {
  Device sim = receiving_device();
  // One flow to a page, so the two flows take two 0x3200 queries.
  sim.page_entries = 1;
  for (uint16_t id : {1, 3}) {
    arcp_bodies::RxBundle b;
    b.flow_id = id;
    b.slots = 2;
    // Pairs of channel and slot: flow 3 gets channel 3 in slot 1 and channel 4 in slot 2. Slots
    // are numbered from 1 here and from 0 in the device's table, so slots[1] of flow 3 must hold
    // channel 4.
    b.channels = {{id, 1}, {static_cast<uint16_t>(id + 1), 2}};
    b.addresses = {0x0A0A0002};
    b.port = 5004;
    sim.rx_bundles.push_back(b);
  }
  dr_device *device = open_active(sim);
  recorder().changes.clear();
  EXPECT_EQ((std::vector<uint16_t>{0x3200, 0x3200}), update(device, sim, DR_DEVICE_COMPONENT_RXFLOWS));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  ASSERT_EQ(2, device->rxflows->count);
  // Found by id: with flows 1 and 3 in the table, the id cannot serve as an index.
  const dr_rxflow *third = dr_rxflows_find(device->rxflows, 3);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(2, third->flow.num_slots);
  ASSERT_EQ(1, third->flow.slots[1]->count);
  EXPECT_EQ(4, drm_idset_get_nth_element(third->flow.slots[1], 0));
  EXPECT_TRUE(all_changes() & DR_DEVICE_CHANGE_RXFLOWS);
  EXPECT_FALSE(device->stale[DR_DEVICE_COMPONENT_RXFLOWS]);

  // Asked again, the same flows are updated in place.
  dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_RXFLOWS, 0);
  update(device, sim, DR_DEVICE_COMPONENT_RXFLOWS);
  EXPECT_EQ(2, device->rxflows->count);

  struct Case {
    uint16_t flow_id, slots;
    aud_error_t result;
    const char *message;
  };
  // Each case oversteps one limit of the device: 5 slots where a flow may have 4, then flow id 5
  // where 4 is the highest. Both are taken as a sign that the capabilities read at opening no
  // longer hold.
  for (const Case &c : {Case{3, 5, DR_RESULT_CAPABILITIES_CHANGED, "AddRxFlow: NumSlots > MaxSlots"},
                        Case{5, 2, DR_RESULT_CAPABILITIES_CHANGED, "RxFlowQuery: Invalid ID"}}) {
    Device odd = sim;
    odd.rx_bundles[1].flow_id = c.flow_id;
    odd.rx_bundles[1].slots = c.slots;
    odd.page_entries = 0;
    // Each case opens a device of its own, so the error message checked belongs to that case and
    // not to the one before it.
    dr_device *other = open_active(odd);
    update(other, odd, DR_DEVICE_COMPONENT_RXFLOWS);
    EXPECT_EQ(c.result, last_result()) << c.flow_id;
    if (c.message != nullptr) {
      EXPECT_STREQ(c.message, dr_device_get_error_message(other));
    }
    dr_device_close(other);
  }
}

TEST_F(ReceiveTest, APageWhoseEntriesShareOneBundleIsRefusedOnceTheyCoverMoreThanTheMessage) {
  Device sim = receiving_device();
  dr_device *device = open_active(sim);
  // entries: how many entries point at the one bundle.
  struct Case {
    uint8_t entries;
    aud_error_t result;
  };
  // With one entry the message is 56 bytes long and its 24-byte bundle is covered once. With 60
  // entries it grows to 172 bytes, yet the entries together claim 60 * 24 = 1440 bytes of bundles.
  // Counting what the entries cover bounds the work a small message can cause.
  for (const Case &c : {Case{1, AUD_SUCCESS}, Case{60, AUD_ERR_INVALIDDATA}}) {
    dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_RXFLOWS, 0);
    dr_request_id request = nullptr;
    ASSERT_EQ(AUD_SUCCESS,
              dr_device_update_component(device, on_result, &request, DR_DEVICE_COMPONENT_RXFLOWS));
    handed_out_ = recorder().results.size();
    const auto asked = arcp_bodies::read_request(request_bytes(request));
    ASSERT_TRUE(asked.has_value());
    MessageWriter page(0x2809, asked->seq, ARCP_OP_RX_FLOWS, arcp_bodies::kStatusSuccess);
    page.u8(10, c.entries);
    page.u8(11, c.entries);
    // The table of offsets, two bytes an entry, is reserved first; it is filled at the end, when
    // the bundle's offset is known.
    page.reserve_to(12 + 2 * size_t{c.entries});
    // A 2.04 bundle of flow 1: no address, one slot whose channel map holds channel 1, a status.
    const size_t bundle = page.append(24, 4);
    page.u16(bundle, 1);
    page.u32(bundle + 4, 48000);
    page.u16(bundle + 10, 24);
    page.u16(bundle + 14, 1);
    page.u16(bundle + 16, 2);
    const size_t map = page.append(2, 2);
    page.u16(map, 1);
    // The map and the status are named by offsets from the start of the message, stored at +18 and
    // +20 of the bundle.
    page.u16(bundle + 18, static_cast<uint16_t>(map));
    page.u16(bundle + 20, static_cast<uint16_t>(page.append(12, 4)));  // its status
    for (size_t i = 0; i < c.entries; i++) {
      // Every entry gets the same offset, which is what makes the entries overlap.
      page.u16(12 + 2 * i, static_cast<uint16_t>(bundle));
    }
    deliver(device, request, page.finish());
    EXPECT_EQ(c.result, last_result()) << int{c.entries};
  }
  // The refused page costs the request and not the device: INVALIDDATA leaves it ACTIVE, unlike
  // the results that report changed capabilities.
  EXPECT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device));
}

TEST_F(ReceiveTest, MediaFlowsOfBothDirections) {
  Device sim = media_receiver();
  // media_receiver() sets receive limits alone; this gives the transmit flow below its room.
  sim.media[0].tx_flows = 2;
  arcp_bodies::MediaRxFlow rx;
  rx.flow_id = 1;
  rx.media_id = 1;
  rx.name = "from-stage";
  rx.slots = 2;
  rx.channels = {{1, 1}, {2, 2}};
  rx.addresses = {0x0A0A0003};
  rx.port = 5004;
  // One bit set gives the flow one interface, whose status is read back as 1.
  rx.interface_bits = 1;
  rx.group_name = "group";
  sim.media_rx_flows.push_back(rx);
  arcp_bodies::MediaTxFlow tx;
  tx.flow_id = 1;
  tx.media_id = 1;
  tx.name = "to-desk";
  tx.slots = {1, 2};
  tx.addresses = {0x0A0A0001};
  tx.port = 5004;
  sim.media_tx_flows.push_back(tx);
  dr_device *device = open_active(sim);
  EXPECT_EQ((std::vector<uint16_t>{0x3600}), update(device, sim, DR_DEVICE_COMPONENT_RXFLOWS));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  // Media flows are looked up by media type and media id instead of the flow id.
  const dr_rxflow *flow = dr_rxflows_find_media(device->rxflows, DAVED_MEDIA_TYPE_AUDIO, 1);
  ASSERT_NE(nullptr, flow);
  EXPECT_STREQ("from-stage", flow->flow.identity.name);
  EXPECT_STREQ("group", flow->flow.group_name);
  EXPECT_EQ(2, flow->flow.num_slots);
  ASSERT_EQ(1, flow->flow.slots[1]->count);
  EXPECT_EQ(2, drm_idset_get_nth_element(flow->flow.slots[1], 0));
  EXPECT_EQ(1, flow->flow.num_interfaces);
  EXPECT_EQ(1, flow->flow.interfaces[0]->status);

  EXPECT_EQ((std::vector<uint16_t>{0x2600}), update(device, sim, DR_DEVICE_COMPONENT_TXFLOWS));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  ASSERT_EQ(1, device->txflows->count);
  EXPECT_STREQ("to-desk", device->txflows->entries[0].flow->identity.name);
}

TEST_F(ReceiveTest, AFlowChangePresetsItsErrorAndQueriesEveryFlowAgain) {
  Device sim = receiving_device();
  arcp_bodies::TxBundle b;
  b.flow_id = 1;
  b.slots = {1, 2};
  sim.tx_bundles.push_back(b);
  dr_device *device = open_active(sim);
  // Fills the table first, so that the count of 0 after the change shows it was emptied.
  update(device, sim, DR_DEVICE_COMPONENT_TXFLOWS);
  ASSERT_EQ(1, device->txflows->count);

  // Code 1: the change must be answered with an entry; an empty answer presets 4.
  dr_request_id change = request_for(device, ARCP_OP_TX_FLOW_ADD, 1);
  MessageWriter empty(0x2809, 0, ARCP_OP_TX_FLOW_ADD, arcp_bodies::kStatusSuccess);
  empty.reserve_to(12);
  // The answer does not complete the request. Its error is kept as the preset result, the flow
  // table is emptied, and the same request goes out again as a flow query.
  deliver(device, change, empty.finish());
  EXPECT_EQ(0, device->txflows->count) << "emptied before the flows are asked for again";
  const auto asked = arcp_bodies::read_request(request_bytes(change));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(ARCP_OP_TX_FLOWS, asked->opcode);
  // The query succeeds and brings flow 1 back, yet the callback gets the preset INVALIDDATA: the
  // later success does not replace the error of the change.
  answer(device, change, sim);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, last_result());
  EXPECT_EQ(1, device->txflows->count);
}

TEST_F(ReceiveTest, FortyBatchedBundlesGoAsThirtyTwoAndEight) {
  Device sim = receiving_device();
  // Raised so that the flow ids 1 to 40 of the batch are within the device's limit.
  sim.tx_flows = 40;
  dr_device *device = open_active(sim);
  dr_request_id batch = request_for(device, ARCP_OP_TX_FLOW_ADD, 7);
  // The request carries batch data because it was made with code 7.
  dr_batch_data *data = dr_devices_get_batch_data(set_, batch);
  ASSERT_NE(nullptr, data);
  data->entries.assign(40, dr_batch_tx_flow_entry{});
  for (uint16_t i = 0; i < 40; i++) {
    data->entries[i].flow_id = static_cast<uint16_t>(i + 1);
    data->entries[i].channel_count = 1;
    data->entries[i].channel_ids[0] = 1;
  }
  data->total = 40;
  // next is the place in the entries where the following message starts and total is where the
  // batch ends.
  data->next = 0;
  dgcp_packet *packet = dr_devices_get_request_packet(set_, batch);
  dr_device_init_packet(device, packet, ARCP_OP_TX_FLOW_ADD);
  // The test fills the first message itself, with the limit of 32 entries. The following one is
  // filled while the answer is handled, and holds the 40 - 32 = 8 that are left.
  dr_device_batch_tx_flow_fill_packet(device, packet, 32, data);
  EXPECT_EQ(32u, dgcp_array_msg_count(&packet->message.header));
  // A plain success with entries left over sends the next message on the same request, so the
  // callback has to wait.
  deliver(device, batch, bare(device, ARCP_OP_TX_FLOW_ADD));
  ASSERT_TRUE(outstanding(batch));
  EXPECT_EQ(8u, dgcp_array_msg_count(&dr_devices_get_request_packet(set_, batch)->message.header));
  deliver(device, batch, bare(device, ARCP_OP_TX_FLOW_ADD));
  EXPECT_FALSE(outstanding(batch));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  // The answers describe no flows, so the component is left stale and the new flows have to be
  // read by a later update.
  EXPECT_TRUE(device->stale[DR_DEVICE_COMPONENT_TXFLOWS]);
}

// A 0x3240 answer: one template (named) with a channel block of its own, and a second block for flow 9.
Bytes template_page(uint16_t status, uint16_t flow_id = 1) {
  // Built for the template tests: bytes 12 and 14 hold the offsets of the template and of the
  // second channel block, and the template names its own block at +6. status chooses between a
  // last page and one with more to follow.
  MessageWriter w(0x2809, 0, ARCP_OP_RX_TEMPLATES, status);
  w.reserve_to(16);
  const size_t flow = w.append(44, 4);
  w.u16(12, static_cast<uint16_t>(flow));
  w.u16(flow + 2, flow_id);
  w.u16(flow + 16, static_cast<uint16_t>(w.text("tmpl")));
  // The device half of the subscription; together with the "Mic1" of the channel block it gives
  // "Mic1@stage".
  w.u16(flow + 20, static_cast<uint16_t>(w.text("stage")));
  w.u32(flow + 24, 48000);
  w.u16(flow + 30, 24);
  const size_t own = w.append(16, 2);
  w.u16(flow + 6, static_cast<uint16_t>(own));
  w.u16(own, 1);
  w.u16(own + 4, 1);
  // The channel the block subscribes, counted from 1: channel 2 is the one the test reads at index
  // 1.
  w.u16(own + 8, 2);
  w.u8(own + 11, 1);
  w.u16(own + 14, static_cast<uint16_t>(w.text("Mic1")));
  const size_t other = w.append(16, 2);
  w.u16(14, static_cast<uint16_t>(other));
  // The block stands outside the template and names a flow that the page does not add.
  w.u16(other, 9);
  w.u16(other + 4, 1);
  w.u16(other + 8, 3);
  return w.finish();
}

TEST_F(ReceiveTest, TemplatesAddFlowsAndSubscribeTheirChannels) {
  Device sim = receiving_device();
  dr_device *device = open_active(sim);
  // The channels are read first so that they are fresh; otherwise the stale mark expected after
  // the page would prove nothing.
  update(device, sim, DR_DEVICE_COMPONENT_RXCHANNELS);
  ASSERT_FALSE(dr_rxchannel_is_stale(dr_device_get_rxchannel(device, 2)));
  dr_request_id request = request_for(device, ARCP_OP_RX_TEMPLATES);
  dgcp_packet *packet = dr_devices_get_request_packet(set_, request);
  arcp_query_range_init(packet);
  // The query starts at template 1, which is what the partial page below is measured against.
  arcp_query_range_add_range(packet, 1, 0);
  recorder().changes.clear();
  deliver(device, request, template_page(arcp_bodies::kStatusSuccess));
  EXPECT_FALSE(outstanding(request));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  ASSERT_NE(nullptr, dr_rxflows_find(device->rxflows, 1));
  EXPECT_STREQ("Mic1@stage", dr_rxchannel_get_subscription(dr_device_get_rxchannel(device, 1)));
  EXPECT_TRUE(device->stale[DR_DEVICE_COMPONENT_RXCHANNELS]) << "a block for flow 9, which the table lacks";
  EXPECT_TRUE(all_changes() & DR_DEVICE_CHANGE_RXFLOWS);

  // A partial page asks from the template after the last one.
  request = request_for(device, ARCP_OP_RX_TEMPLATES);
  packet = dr_devices_get_request_packet(set_, request);
  arcp_query_range_init(packet);
  arcp_query_range_add_range(packet, 1, 0);
  deliver(device, request, template_page(arcp_bodies::kStatusMore));
  const auto asked = arcp_bodies::read_request(request_bytes(request));
  ASSERT_TRUE(asked.has_value());
  // Template 1 was the last one received, so the request goes out again starting at 1 + 1 = 2.
  EXPECT_EQ(2, asked->ranges.at(0).first);
}

TEST_F(ReceiveTest, ATemplateThatCannotBeAddedEndsThePageWithItsError) {
  Device sim = receiving_device();
  dr_device *device = open_active(sim);
  dr_request_id request = request_for(device, ARCP_OP_RX_TEMPLATES);
  // Adds flow 1 the regular way. The count is then 1, and items[count] is the item the next new
  // flow would take.
  deliver(device, request, template_page(arcp_bodies::kStatusSuccess));
  ASSERT_EQ(1, device->rxflows->count);
  ASSERT_LT(device->rxflows->count, device->rxflows->capacity);
  // The table's next free item still holding buffers is what refuses a new flow.
  dr_rxflow *next = device->rxflows->items[device->rxflows->count];
  // Provokes the refusal from inside, without a malformed message: the page delivered below is
  // well formed, and its flow 2 is new to the table.
  next->buffers_allocated = 1;
  request = request_for(device, ARCP_OP_RX_TEMPLATES);
  dgcp_packet *packet = dr_devices_get_request_packet(set_, request);
  arcp_query_range_init(packet);
  arcp_query_range_add_range(packet, 1, 0);
  recorder().changes.clear();
  // The page says that more follows, but the error must win: the request completes with
  // AUD_ERR_ALREADY instead of asking for the next page.
  deliver(device, request, template_page(arcp_bodies::kStatusMore, 2));
  // Put back before the checks, because the item holds no buffers and the device is still to be
  // torn down with this table.
  next->buffers_allocated = 0;
  EXPECT_FALSE(outstanding(request)) << "no further page asked";
  EXPECT_EQ(handed_out_ + 1, recorder().results.size()) << "completed once";
  EXPECT_EQ(AUD_ERR_ALREADY, last_result());
  // The change is reported although the page failed, so a listener looks at the flows again.
  EXPECT_TRUE(all_changes() & DR_DEVICE_CHANGE_RXFLOWS);
  EXPECT_EQ(nullptr, dr_rxflows_find(device->rxflows, 2));
}

// A receive-flow error report of the flags table: flows x interfaces 16-bit values.
Bytes error_report(uint16_t flows, uint16_t interfaces, uint16_t value) {
  // The values stand behind a 28-byte head that holds their offset, both dimensions and two 32-bit
  // words. They count up from value, so each place in the table can be told from the others.
  MessageWriter w(0x2809, 0, ARCP_OP_RX_FLOW_ERROR_FLAGS, arcp_bodies::kStatusSuccess);
  w.reserve_to(28);
  w.u16(14, 1);
  w.u16(16, flows);
  w.u16(18, interfaces);
  w.u32(20, 0x11);
  w.u32(24, 0x22);
  const size_t values = w.append(2u * flows * interfaces, 2);
  w.u16(10, static_cast<uint16_t>(values));
  for (size_t i = 0; i < size_t{flows} * interfaces; i++) {
    w.u16(values + 2 * i, static_cast<uint16_t>(value + i));
  }
  return w.finish();
}

TEST_F(ReceiveTest, ErrorReportsFillTheirTableOnlyWhenTheyMatchTheModel) {
  Device sim = receiving_device();
  // Makes the device offer the flags table, which is then allocated when it is opened.
  sim.error_flags = 1;
  dr_device *device = open_active(sim);
  ASSERT_NE(nullptr, device->errors.flags);
  dr_request_id request = request_for(device, ARCP_OP_RX_FLOW_ERROR_FLAGS);
  recorder().changes.clear();
  // Four flows on one interface match the device's limit of 4 flows. Starting at 7 the values are
  // 7, 8, 9 and 10, so the last place must hold 10.
  deliver(device, request, error_report(4, 1, 7));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_EQ(10, device->errors.flags[3]);
  EXPECT_EQ(0x22u, device->errors.flags_words[1]);
  EXPECT_TRUE(all_changes() & 0x1000);

  request = request_for(device, ARCP_OP_RX_FLOW_ERROR_FLAGS);
  // Three flows do not match the four of the device, so the report ends with INVALIDDATA.
  deliver(device, request, error_report(3, 1, 100));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, last_result());
  EXPECT_EQ(10, device->errors.flags[3]);
}

TEST_F(ReceiveTest, DisplayGroupPagesReportChangesAndRefuseUnknownGroups) {
  Device sim = media_device(2);
  // Fixes the number of groups at opening; group ids run from 1, so group 2 is at index 1.
  sim.max_display_group = 2;
  sim.display_groups = {{1, "Front"}, {2, "Back"}};
  dr_device *device = open_active(sim);
  ASSERT_EQ(2, device->display_group_count);
  update(device, sim, DR_DEVICE_COMPONENT_DISPLAY_GROUPS);
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_STREQ("Back", device->display_groups[1].group->name);

  // One renamed group among two is enough for the change bit of the whole component.
  sim.display_groups[0].name = "Stage";
  recorder().changes.clear();
  dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_DISPLAY_GROUPS, 0);
  update(device, sim, DR_DEVICE_COMPONENT_DISPLAY_GROUPS);
  EXPECT_TRUE(all_changes() & DR_DEVICE_CHANGE_DISPLAY_GROUPS) << "the second group is unchanged";

  // Id 3 is above the maximum of 2 that the device reported when it was opened. As with receive
  // channels and flows, that is answered as changed capabilities and not as plain bad data.
  sim.display_groups.push_back({3, "Extra"});
  dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_DISPLAY_GROUPS, 0);
  update(device, sim, DR_DEVICE_COMPONENT_DISPLAY_GROUPS);
  EXPECT_EQ(DR_RESULT_CAPABILITIES_CHANGED, last_result());
  EXPECT_STREQ("DisplayGroupQuery: invalid ID", dr_device_get_error_message(device));
}

TEST_F(ReceiveTest, ThePropertyChainFollowsVersionAndAes67) {
  struct Case {
    uint16_t arcp_version;
    uint16_t value_0064;
    std::vector<uint16_t> opcodes;
  };
  // 0x25FF lies one below 0x2600, the version from which 0x3300 is asked. It also has property
  // 0x0064 set to 1, which brings no AES67 queries at that version. The last case has a newer
  // version and the property at 1, and both AES67 queries follow.
  for (const Case &c : {Case{0x25FF, 1, {0x1100}}, Case{0x2600, 0, {0x1100, 0x3300}},
                        Case{0x2809, 1, {0x1100, 0x3300, 0x2320, 0x3320}}}) {
    Device sim = receiving_device();
    sim.arcp_version = c.arcp_version;
    sim.properties = {{0x0064, c.value_0064, {}}, {0x8204, 77, {}}};
    sim.rx_port_first = 4000;
    // Both AES67 flags are on in every case, so a device that ends without the flag was not asked
    // and not merely told no.
    sim.tx_aes67 = true;
    sim.rx_aes67 = true;
    dr_device *device = open_active(sim);
    // Set on the opened device as well, so the chain is chosen by the version of the case.
    device->arcp_version = c.arcp_version;
    EXPECT_EQ(c.opcodes, update(device, sim, DR_DEVICE_COMPONENT_PROPERTIES)) << std::hex << c.arcp_version;
    EXPECT_EQ(AUD_SUCCESS, last_result());
    EXPECT_EQ(77u, device->properties.value_8204);
    // Four opcodes mean that the AES67 queries ran, and only then may the flag be 1.
    EXPECT_EQ(c.opcodes.size() == 4 ? 1u : 0u, device->properties.rx_aes67);
    // Nothing changed: no 0x20 the second time.
    recorder().changes.clear();
    dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_PROPERTIES, 0);
    update(device, sim, DR_DEVICE_COMPONENT_PROPERTIES);
    EXPECT_FALSE(all_changes() & DR_DEVICE_CHANGE_PROPERTIES);
    dr_device_close(device);
  }
}

TEST_F(ReceiveTest, ReceiveAes67NotSupportedClearsOnlyItsFlag) {
  Device sim = receiving_device();
  // Property 0x0064 at 1 is needed for the chain to reach the AES67 queries at all.
  sim.properties = {{0x0064, 1, {}}};
  sim.tx_aes67 = true;
  sim.rx_aes67 = true;
  dr_device *device = open_active(sim);
  update(device, sim, DR_DEVICE_COMPONENT_PROPERTIES);
  // The first pass must set the flag, or finding it cleared after the second would show nothing.
  ASSERT_EQ(1u, device->properties.rx_aes67);
  dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_PROPERTIES, 0);
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &request, DR_DEVICE_COMPONENT_PROPERTIES));
  handed_out_ = recorder().results.size();
  // One request walks through the whole chain, its packet changing with each answer. The bound of
  // 8 turns a chain that does not end into a failed check instead of a hang.
  for (int i = 0; i < 8 && outstanding(request); i++) {
    const auto asked = arcp_bodies::read_request(request_bytes(request));
    ASSERT_TRUE(asked.has_value());
    // Just the receive AES67 query is refused. The others get their regular answers, so the
    // transmit flag is read again as 1.
    deliver(device, request,
            asked->opcode == ARCP_OP_RX_AES67
                ? bare(device, ARCP_OP_RX_AES67, arcp_bodies::kStatusNotSupported)
                : arcp_bodies::respond(sim, *asked));
  }
  // Not supported is a valid answer here: it clears the flag and the update still succeeds.
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_EQ(0u, device->properties.rx_aes67);
  EXPECT_EQ(1u, device->properties.tx_aes67);
}

TEST_F(ReceiveTest, ARefusedPropertyChangeGivesInvalidDataAndMarksPropertiesStale) {
  Device sim = receiving_device();
  dr_device *device = open_active(sim);
  update(device, sim, DR_DEVICE_COMPONENT_PROPERTIES);
  ASSERT_FALSE(device->stale[DR_DEVICE_COMPONENT_PROPERTIES]);
  dr_request_id request = request_for(device, ARCP_OP_SET_PROPERTIES);
  dgcp_packet *packet = dr_devices_get_request_packet(set_, request);
  dgcp_array_msg_init(packet);
  // One entry of four bytes: property 0x0210, then the value 5, high byte first.
  uint8_t *entry = dgcp_array_msg_alloc_entry(packet, 4);
  entry[0] = 0x02;
  entry[1] = 0x10;
  entry[3] = 5;
  // The message status is success; the refusal is in the body, one entry that names property
  // 0x0210. Handling that looked at the status alone would take the change as accepted.
  MessageWriter refusal(0x2809, 0, ARCP_OP_SET_PROPERTIES, arcp_bodies::kStatusSuccess);
  refusal.u8(11, 1);
  refusal.reserve_to(16);
  refusal.u16(12, 0x0001);
  refusal.u16(14, 0x0210);
  deliver(device, request, refusal.finish());
  EXPECT_EQ(AUD_ERR_INVALIDDATA, last_result());
  // What the device now holds is uncertain after a refusal, so the properties must be read again;
  // the requested 5 is not taken over.
  EXPECT_TRUE(device->stale[DR_DEVICE_COMPONENT_PROPERTIES]);
  EXPECT_EQ(0, device->properties.value_0210);
}

TEST_F(ReceiveTest, DeviceWideAnswers) {
  Device sim = receiving_device();
  dr_device *device = open_active(sim);
  // With the bit already on, the answer to the set request changes nothing and must not notify.
  device->status_flags |= 4;
  recorder().changes.clear();
  dr_request_id request = request_for(device, ARCP_OP_DEVICE_STATUS_SET);
  deliver(device, request, bare(device, ARCP_OP_DEVICE_STATUS_SET));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_TRUE(recorder().changes.empty()) << "the bit was already set";
  request = request_for(device, ARCP_OP_DEVICE_STATUS_CLEAR);
  deliver(device, request, bare(device, ARCP_OP_DEVICE_STATUS_CLEAR));
  // Now the bit does change, so the same kind of answer brings a notification.
  EXPECT_EQ(0u, device->status_flags & 4);
  EXPECT_TRUE(all_changes() & DR_DEVICE_CHANGE_STATUS);

  request = request_for(device, ARCP_OP_DEVICE_REFRESH);
  // A refresh has nothing to apply by itself; it marks components stale so that later updates read
  // them again.
  deliver(device, request, bare(device, ARCP_OP_DEVICE_REFRESH));
  for (unsigned c :
       {DR_DEVICE_COMPONENT_TXCHANNELS, DR_DEVICE_COMPONENT_RXCHANNELS, DR_DEVICE_COMPONENT_PROPERTIES}) {
    EXPECT_TRUE(device->stale[c]) << c;
  }

  // Kept for the end because it finishes the device. A successful rename puts it into ERROR with
  // AUD_ERR_DONE, which here means that the device under its old name is over and not that the
  // request failed.
  request = request_for(device, ARCP_OP_DEVICE_RENAME);
  deliver(device, request, bare(device, ARCP_OP_DEVICE_RENAME));
  EXPECT_EQ(AUD_ERR_DONE, last_result());
  EXPECT_EQ(DR_DEVICE_STATE_ERROR, dr_device_get_state(device));
  EXPECT_EQ(static_cast<uint32_t>(AUD_ERR_DONE), dr_device_get_error_code(device));
  EXPECT_STREQ("Device re-name done", dr_device_get_error_message(device));
}

TEST_F(ReceiveTest, LabelAnswersMatchTheRequestedLabel) {
  Device sim = legacy_device();
  dr_device *device = open_active(sim);
  // The labels belong to transmit channels, so those are read before one is added.
  refresh_txchannels(device, sim);
  // Builds a request with a single label entry, the form in which the answer can be compared with
  // what was asked.
  auto label_request = [&](uint16_t label_id, const char *text) {
    dr_request_id request = request_for(device, ARCP_OP_TX_LABEL_ADD);
    dgcp_packet *packet = dr_devices_get_request_packet(set_, request);
    arcp_tx_aliases_init(packet, 1);
    arcp_tx_aliases_alloc_with_label(packet, label_id, 2, text);
    return request;
  };
  // The answer carries no text, just two 16-bit values. The second is compared with the requested
  // label id, and the name itself is taken from the request's packet.
  auto range_answer = [&](uint16_t first, uint16_t last) {
    MessageWriter w(0x2809, 0, ARCP_OP_TX_LABEL_ADD, arcp_bodies::kStatusSuccess);
    w.u8(11, 1);
    w.reserve_to(16);
    w.u16(12, first);
    w.u16(14, last);
    return w.finish();
  };
  dr_request_id request = label_request(3, "Vocals");
  recorder().changes.clear();
  // The value 3 matches the label asked for, so "Vocals" is entered under id 3.
  deliver(device, request, range_answer(0, 3));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_EQ(3, dr_txlabels_id_for_name(device, "Vocals"));

  request = label_request(3, "Keys");
  recorder().changes.clear();
  // 4 does not match the requested 3: the request fails, yet a label change is reported so that
  // listeners look again.
  deliver(device, request, range_answer(0, 4));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, last_result());
  EXPECT_TRUE(all_changes() & DR_DEVICE_CHANGE_TXLABELS);

  // A request without exactly one entry is completed too.
  request = request_for(device, ARCP_OP_TX_LABEL_ADD);
  // Prepared without adding an entry, so there is no label to compare with. The request must still
  // end, or it would stay in use for good.
  arcp_tx_aliases_init(dr_devices_get_request_packet(set_, request), 2);
  deliver(device, request, range_answer(0, 4));
  EXPECT_FALSE(outstanding(request));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, last_result());
}

TEST_F(ReceiveTest, ABatchConfigurationSendsItsMessagesThenMarksItsComponents) {
  Device sim = receiving_device();
  dr_device *device = open_active(sim);
  // Brings the channels up to date, so that the stale mark at the end can come from the batch
  // alone.
  update(device, sim, DR_DEVICE_COMPONENT_RXCHANNELS);
  ASSERT_FALSE(device->stale[DR_DEVICE_COMPONENT_RXCHANNELS]);
  dr_request_id request = batch_request(device);
  // The first answer does not reach the callback: the same request takes a queued message as its
  // packet and goes out again.
  deliver(device, request, bare(device, ARCP_OP_RX_CHANNEL_CHANGE));
  ASSERT_TRUE(outstanding(request)) << "the next message went out";
  EXPECT_EQ(ARCP_OP_RX_CHANNEL_CHANGE2,
            dgcp_opcode(&dr_devices_get_request_packet(set_, request)->message.header));
  // The final answer completes the request and marks stale the component named by the
  // configuration's flags, since these answers carry no channel data.
  deliver(device, request, bare(device, ARCP_OP_RX_CHANNEL_CHANGE2));
  EXPECT_FALSE(outstanding(request));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_TRUE(device->stale[DR_DEVICE_COMPONENT_RXCHANNELS]);
}

TEST_F(ReceiveTest, ABatchMessageThatCannotBeSentReleasesItsRequestWithoutCallback) {
  Device sim = receiving_device();
  dr_device *device = open_active(sim);
  dr_request_id request = batch_request(device);
  // Done after the request was made, so the failure falls on the follow-up message, which is sent
  // while an answer is being handled.
  make_unreachable(device);
  deliver(device, request, bare(device, ARCP_OP_RX_CHANNEL_CHANGE));
  EXPECT_FALSE(outstanding(request));
  // No result was added since the request was handed out: code that waits for the callback alone
  // would not learn that this batch has ended.
  EXPECT_EQ(handed_out_, recorder().results.size());
}

}  // namespace
}  // namespace routing_device_test

namespace routing_device_test {
namespace {

// The simulated device's receive rows answer in front of the body builder.
class ReceiveRowsTest : public ReceiveTest {
 protected:
  // The rows keep state (the capability answers counted), so one table serves a whole test.
  std::vector<uint16_t> answer_with(dr_device *device, dr_request_id request, const Device &sim,
                                    const arcp_receive_rows::Rows &rows) {
    // Built on the first call and kept. Rows passed by later calls of the same test are not looked
    // at, so a test sets up its rows in full before the first answer.
    if (!table_made_) {
      table_ = arcp_receive_rows::handlers(rows);
      table_made_ = true;
    }
    const auto &table = table_;
    std::vector<uint16_t> opcodes;
    handed_out_ = recorder().results.size();
    // The bound keeps a request that is asked again and again from hanging the test.
    for (int i = 0; i < 64 && outstanding(request); i++) {
      const auto asked = arcp_bodies::read_request(request_bytes(request));
      EXPECT_TRUE(asked.has_value());
      // EXPECT_TRUE does not leave the function, so the loop stops by hand before asked is
      // dereferenced.
      if (!asked) {
        break;
      }
      opcodes.push_back(asked->opcode);
      std::optional<Bytes> reply;
      for (const auto &[opcode, handler] : table) {
        if (opcode == asked->opcode) {
          reply = handler(sim, *asked);
        }
      }
      // A row's handler has the first say; an opcode without a reply from the table falls back to
      // the body builder.
      deliver(device, request, reply ? *reply : arcp_bodies::respond(sim, *asked));
    }
    return opcodes;
  }
  void update_with(dr_device *device, const Device &sim, const arcp_receive_rows::Rows &rows,
                   unsigned component) {
    dr_request_id request = nullptr;
    // ASSERT macros need a function without a return value, so this helper gives no opcode list;
    // tests that want one use update().
    ASSERT_EQ(AUD_SUCCESS, dr_device_update_component(device, on_result, &request, component));
    if (request != nullptr) {
      answer_with(device, request, sim, rows);
    }
  }
  std::vector<std::pair<uint16_t, arcp_receive_rows::Handler>> table_;
  bool table_made_ = false;
};

TEST_F(ReceiveRowsTest, TheReceiveProfileAndItsRowsFillTheDevice) {
  const Device sim = arcp_receive_rows::receive_profile(legacy_device(), 4, "stage");
  arcp_receive_rows::Rows rows;
  // Template 7 subscribes channel 3 to Out9 at desk, which the test later reads at index 2 as
  // "Out9@desk".
  rows.templates.push_back({7, "tmpl", "desk", 48000, 24, {{3, 1, "Out9"}}});
  // The change of 0x0210 sent at the end is refused because of this entry.
  rows.refused_properties = {0x0210};
  dr_device *device = open_active(sim);
  update_with(device, sim, rows, DR_DEVICE_COMPONENT_RXCHANNELS);
  EXPECT_STREQ("Out2@stage", dr_rxchannel_get_subscription(dr_device_get_rxchannel(device, 1)));
  update_with(device, sim, rows, DR_DEVICE_COMPONENT_RXFLOWS);
  EXPECT_EQ(AUD_SUCCESS, last_result());
  ASSERT_EQ(1, device->rxflows->count);
  EXPECT_EQ(4, device->rxflows->items[0]->flow.num_slots);
  update_with(device, sim, rows, DR_DEVICE_COMPONENT_PROPERTIES);
  EXPECT_EQ(0u, device->properties.rx_aes67) << "no AES67: not supported";

  dr_request_id request = request_for(device, ARCP_OP_RX_TEMPLATES);
  dgcp_packet *packet = dr_devices_get_request_packet(set_, request);
  arcp_query_range_init(packet);
  arcp_query_range_add_range(packet, 1, 0);
  // Goes through the rows, since the template comes from them and not from the simulated device.
  answer_with(device, request, sim, rows);
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_STREQ("Out9@desk", dr_rxchannel_get_subscription(dr_device_get_rxchannel(device, 2)));

  request = request_for(device, ARCP_OP_SET_PROPERTIES);
  packet = dr_devices_get_request_packet(set_, request);
  dgcp_array_msg_init(packet);
  uint8_t *entry = dgcp_array_msg_alloc_entry(packet, 4);
  // The same entry as in the refused change above, written with the big-endian helpers: 0x0210,
  // then 5.
  dgcp_put_be16(entry, 0x0210);
  dgcp_put_be16(entry + 2, 5);
  answer_with(device, request, sim, rows);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, last_result());
}

TEST_F(ReceiveRowsTest, FaultModesChangeCapabilitiesAndBreakSlotLimits) {
  const Device sim = arcp_receive_rows::receive_profile(legacy_device(), 4);
  arcp_receive_rows::Rows rows;
  // This mode shows from a device's second capability query on, so the single query of the first
  // device still brings it to ACTIVE.
  rows.capabilities_change = true;
  rows.flow_above_slot_limit = true;
  dr_device *device = open_manual();
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &request));
  answer_with(device, request, sim, rows);
  ASSERT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device));
  // The flow that comes back has more slots than the device allows, and is refused in the same way
  // as the hand-made one of the flow page test.
  update_with(device, sim, rows, DR_DEVICE_COMPONENT_RXFLOWS);
  EXPECT_EQ(DR_RESULT_CAPABILITIES_CHANGED, last_result());
  EXPECT_STREQ("AddRxFlow: NumSlots > MaxSlots", dr_device_get_error_message(device));

  // Asked twice, a device finds one transmit channel more the second time.
  dr_device *again = open_manual(4441);
  // The first round sets the limits and the second finds them different. The device goes into
  // ERROR instead of taking over new limits, because its channels were laid out for the old ones.
  for (int query = 0; query < 2; query++) {
    ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(again, on_result, &request));
    answer_with(again, request, sim, rows);
  }
  EXPECT_EQ(DR_DEVICE_STATE_ERROR, dr_device_get_state(again));
  EXPECT_STREQ("Querying capabilities: limits changed", dr_device_get_error_message(again));
}

TEST_F(ReceiveRowsTest, TheMediaProfileHasAudioAndVideoOnBothSides) {
  const Device sim = arcp_receive_rows::media_av_profile(media_device(1), 4, 2);
  dr_device *device = open_active(sim);
  ASSERT_EQ(6, dr_device_get_num_rxchannels(device));
  // Audio and video channels come in the same answer, so one 0x3400 query covers all six.
  EXPECT_EQ((std::vector<uint16_t>{0x3400}), update(device, sim, DR_DEVICE_COMPONENT_RXCHANNELS));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  // The four audio channels take the indexes 0 to 3 and video follows, so index 5 is the second
  // video channel.
  EXPECT_EQ(DAVED_MEDIA_TYPE_VIDEO, dr_device_get_rxchannel(device, 5)->identity.media_type);
  EXPECT_STREQ("VideoIn2", dr_device_get_rxchannel(device, 5)->identity.canonical_name);
}

// A 0x3400 answer for the video receive channel at position 2 (media id 1) with a list of two video
// formats.
Bytes video_channel_with_formats() {
  MessageWriter w(0x2809, 0, ARCP_OP_MEDIA_RX_CHANNELS, arcp_bodies::kStatusSuccess);
  w.u8(17, 1);
  w.reserve_to(20);
  // The entry has two segments, of 38 and 10 bytes. The first takes the position, media type and
  // media id; the second starts with the offset of the format list, written at the end of this
  // function.
  const std::vector<size_t> at = w.chain({Bytes(38, 0), Bytes(10, 0)}, 4);
  w.u16(18, static_cast<uint16_t>(at[0]));
  w.u16(at[0] + 2, 2);
  w.u16(at[0] + 6, DAVED_MEDIA_TYPE_VIDEO);
  w.u16(at[0] + 8, 1);
  std::vector<size_t> formats;
  // Two formats of different size, 1920 by 1080 and 1280 by 720, each height worked out as width /
  // 16 * 9.
  for (uint32_t width : {1920u, 1280u}) {
    // The second segment's 32-bit words at +4 and +8 (the segment's bytes start at +2).
    const uint32_t height = width / 16 * 9;
    const Bytes detail{0,
                       0,
                       uint8_t(width >> 24),
                       uint8_t(width >> 16),
                       uint8_t(width >> 8),
                       uint8_t(width),
                       uint8_t(height >> 24),
                       uint8_t(height >> 16),
                       uint8_t(height >> 8),
                       uint8_t(height)};
    // The two leading bytes and the two zeros of detail bring the first 32-bit word to +4. What is
    // kept is the offset where the format starts.
    formats.push_back(w.chain({Bytes(2, 0), detail}, 4).front());
  }
  // The list takes 2 + 2 * 2 = 6 bytes: its count in the second byte, then one offset for each
  // format.
  const size_t list = w.append(2 + 2 * formats.size(), 2);
  w.u8(list + 1, static_cast<uint8_t>(formats.size()));
  for (size_t i = 0; i < formats.size(); i++) {
    w.u16(list + 2 + 2 * i, static_cast<uint16_t>(formats[i]));
  }
  // +38 is the first byte after the 38-byte segment, so this writes into the second one.
  w.u16(at[0] + 38, static_cast<uint16_t>(list));
  return w.finish();
}

TEST_F(ReceiveRowsTest, AVideoFormatListReportedAgainChangesNothing) {
  Device sim = arcp_receive_rows::media_av_profile(media_device(1), 1, 2);
  // Entry 1 of the media list is video; this gives its channels room for four formats, which the
  // channel repeats as max_length.
  sim.media[1].rx_format_lists = 4;
  dr_device *device = open_active(sim);
  // With a single audio channel at index 0, the first video channel is at index 1, which the
  // answer calls position 2.
  const dr_rxchannel *channel = dr_device_get_rxchannel(device, 1);
  ASSERT_NE(nullptr, channel);
  ASSERT_EQ(4, channel->format_list.max_length);
  // The same bytes are delivered twice. The second time the count must stay 2 instead of growing
  // to 4, and no channel change may be reported.
  for (bool first : {true, false}) {
    dr_request_id request = request_for(device, ARCP_OP_MEDIA_RX_CHANNELS);
    recorder().changes.clear();
    deliver(device, request, video_channel_with_formats());
    EXPECT_EQ(AUD_SUCCESS, last_result());
    EXPECT_EQ(2, channel->format_list.count);
    EXPECT_EQ(first, (all_changes() & DR_DEVICE_CHANGE_RXCHANNELS) != 0) << (first ? "first" : "again");
  }
}

TEST_F(ReceiveRowsTest, ReceiveChannelGettersKeepToStatesAndBounds) {
  // Below QUERIED nothing is listed; QUERIED lists by index but not by media id.
  const Device legacy = receiving_device();
  dr_device *queried = open_manual();
  dr_media_device *queried_audio = dr_media_device_for_media_type(queried, DAVED_MEDIA_TYPE_AUDIO);
  EXPECT_EQ(0, dr_device_get_num_rxchannels(queried));
  EXPECT_EQ(nullptr, dr_device_get_rxchannel(queried, 0));
  EXPECT_EQ(0, dr_media_device_num_rxchannels(queried_audio));
  // The state is checked although both outputs are null, so the call fails with INVALIDSTATE and
  // not for its arguments.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dr_media_device_get_rxchannels(queried_audio, nullptr, nullptr));
  dr_request_id query = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(queried, on_result, &query));
  // One capability answer takes the device to QUERIED, where it knows how many channels there are
  // but has not read them. Indexes 0 to 3 then work, and 4 is past the end.
  deliver(queried, query, arcp_bodies::respond(legacy, *arcp_bodies::read_request(request_bytes(query))));
  ASSERT_EQ(DR_DEVICE_INTERNAL_STATE_QUERIED, dr_device_get_internal_state(queried));
  EXPECT_EQ(4, dr_device_get_num_rxchannels(queried));
  EXPECT_NE(nullptr, dr_device_get_rxchannel(queried, 3));
  EXPECT_EQ(nullptr, dr_device_get_rxchannel(queried, 4));
  dr_rxchannel *found = nullptr;
  // The id is valid for this device; it is the state that is refused.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dr_media_device_rxchannel_by_id(queried_audio, 1, &found));

  // ACTIVE: each media type's channels are its run of the whole array.
  const Device sim = arcp_receive_rows::media_av_profile(media_device(1), 4, 2);
  dr_device *device = open_active(sim);
  ASSERT_EQ(6, dr_device_get_num_rxchannels(device));
  update(device, sim, DR_DEVICE_COMPONENT_RXCHANNELS);
  dr_media_device *audio = dr_media_device_for_media_type(device, DAVED_MEDIA_TYPE_AUDIO);
  dr_media_device *video = dr_media_device_for_media_type(device, DAVED_MEDIA_TYPE_VIDEO);
  EXPECT_EQ(4, dr_media_device_num_rxchannels(audio));
  uint16_t count = 0;
  dr_rxchannel **channels = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_media_device_get_rxchannels(video, &count, &channels));
  ASSERT_EQ(2, count);
  // Video starts where the four audio channels end, so its first channel is the device's index 4.
  // The media devices hand out the same channel objects, not copies.
  EXPECT_EQ(dr_device_get_rxchannel(device, 4), channels[0]);
  EXPECT_STREQ("VideoIn2", channels[1]->identity.canonical_name);
  ASSERT_EQ(AUD_SUCCESS, dr_media_device_rxchannel_by_id(video, 2, &found));
  EXPECT_EQ(channels[1], found);
  ASSERT_EQ(AUD_SUCCESS, dr_media_device_get_rxchannels(audio, &count, &channels));
  EXPECT_EQ(4, count);
  EXPECT_EQ(dr_device_get_rxchannel(device, 0), channels[0]);
  // The two video channels have the media ids 1 and 2; 0 and 3 are the nearest ids on either side.
  for (uint16_t id : {uint16_t{0}, uint16_t{3}}) {
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_media_device_rxchannel_by_id(video, id, &found)) << id;
  }
  // A null media device gives an error where the function returns one, and a count of 0 where it
  // returns a number.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_media_device_rxchannel_by_id(nullptr, 1, &found));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_media_device_get_rxchannels(nullptr, &count, &channels));
  EXPECT_EQ(0, dr_media_device_num_rxchannels(nullptr));
}

}  // namespace
}  // namespace routing_device_test

namespace routing_device_test {
namespace {

TEST(SimDeviceProfiles, AReceiveOrMediaProfileGivesTheReceiveSide) {
  daved_hostsim::SimDevice preamp = daved_hostsim::SimDevice::numbered(1, 3);
  preamp.arcp_profile = "receive";
  const Device receive = preamp.arcp_description();
  // The receive side mirrors the device's own channel count instead of a fixed number.
  EXPECT_EQ(preamp.channels, receive.rx_channel_count);
  EXPECT_EQ(1u, receive.rx_bundles.size());
  daved_hostsim::SimDevice mic = daved_hostsim::SimDevice::numbered(2, 1);
  mic.arcp_profile = "media-av";
  const Device media = mic.arcp_description();
  // The media profile gives two media entries, and the second is the video one.
  ASSERT_EQ(2u, media.media.size());
  EXPECT_EQ(4, media.media[1].media_type);
  // The profile must keep the version of the simulated device, because the version decides which
  // queries the device under test sends.
  EXPECT_EQ(mic.arcp_version, media.arcp_version);
}

}  // namespace
}  // namespace routing_device_test
