// The application's routing operations end to end, with its bounded waits,
// against simulated devices advertised over multicast DNS in the test's
// namespace.
#include "arcp.h"
#include "netns_check.h"
#include "routing_road.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using daved_test::RoadDevice;
using daved_test::RoutingRoad;

// The preamplifier's legacy description: 8 transmit channels with canonical names.
arcp_bodies::Device legacy(const std::string &name) {
  arcp_bodies::Device d;
  // The count is given apart from the channel list filled below. The index test counts on both
  // being 8, so change them together.
  d.arcp_version = 0x2809;
  d.tx_channel_count = 8;
  d.tx_slots = 8;
  d.tx_flows = 2;
  d.interfaces = 1;
  d.status = 0x20000;
  d.name = name;
  for (uint16_t i = 1; i <= 8; i++) {
    d.tx_channels.push_back({i, 0x100, {}, "CH" + std::to_string(i)});
  }
  return d;
}

// A microphone's media description: audio channels whose labels follow renames.
arcp_bodies::Device media(const std::string &name, uint16_t channels) {
  arcp_bodies::Device d;
  d.arcp_version = 0x2809;
  d.capability_flags = ARCP_CAPABILITY_MEDIA_RESOURCES | ARCP_CAPABILITY_NAMES_1003;
  d.tx_labels = channels;
  d.status = 0x20000;
  d.name = name;
  d.advertised_name = name;
  arcp_bodies::MediaCounts a;
  // The same media type 3 marks the channels below, and take_renames checks for it before it
  // applies a label.
  a.media_type = 3;
  a.intfs = 1;
  a.tx_channels = channels;
  d.media.push_back(a);
  for (uint16_t i = 1; i <= channels; i++) {
    arcp_bodies::MediaChannel c;
    c.media_type = 3;
    c.media_id = i;
    c.position = i;
    // Only the name is filled in here. A renamed channel gets its label in the copy that
    // take_renames answers from.
    c.name = "Mic" + std::to_string(i);
    d.media_tx_channels.push_back(c);
  }
  return d;
}

// A media device answers 0x2438 by taking the label, so later pages carry it.
// (Handlers run under the responder's lock: the labels live beside the description.)
void take_renames(arcp_responder::ArcpResponder &port) {
  // Both handlers hold the shared pointer by value, so the map outlives this function and a label
  // stored by one handler is seen by the other.
  auto labels = std::make_shared<std::map<uint16_t, std::string>>();
  port.set_handler(ARCP_OP_MEDIA_RESOURCE_LABEL,
                   [labels](const arcp_bodies::Device &d, const arcp_bodies::Request &r) {
                     // A request can carry several labels. One without text stores an empty
                     // string, so the entry stays and later pages carry an empty label.
                     for (const arcp_bodies::ResourceLabel &l : r.resource_labels) {
                       (*labels)[l.media_id] = l.text.value_or("");
                     }
                     return std::optional<arcp_bodies::Bytes>(
                         arcp_bodies::MessageWriter(d.arcp_version, r.seq, r.opcode, 1).finish());
                   });
  port.set_handler(ARCP_OP_MEDIA_TX_CHANNELS,
                   [labels](const arcp_bodies::Device &d, const arcp_bodies::Request &r) {
                     // The description is const, so the labels go onto a copy made for each
                     // request. Channels that were never renamed keep the label field they came
                     // with.
                     arcp_bodies::Device labelled = d;
                     for (arcp_bodies::MediaChannel &c : labelled.media_tx_channels) {
                       auto it = labels->find(c.media_id);
                       if (c.media_type == 3 && it != labels->end()) {
                         c.label = it->second;
                       }
                     }
                     return std::optional<arcp_bodies::Bytes>(arcp_bodies::respond(labelled, r));
                   });
}

class RoadTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so no device is advertised
  // outside a private namespace.
  void SetUp() override { ASSERT_TRUE(daved_test::in_private_netns()); }
  static daved_hostsim::SimDevice sim(int n) { return daved_hostsim::SimDevice::numbered(n, 2, true); }
};

TEST_F(RoadTest, ADeviceResolvesInTimeOpensAndAnswersAPingDuringItsCapabilityQuery) {
  RoutingRoad road;
  const auto device = sim(1);
  road.add_device(device, legacy(device.name));
  RoadDevice mic = road.open(device.name);
  ASSERT_NE(nullptr, mic.device);
  EXPECT_TRUE(mic.resolved_in_time);
  EXPECT_LE(road.last_wait_ms(), daved_test::kRoadWaitMs);
  // The capability query is still running when the ping goes out.
  EXPECT_TRUE(road.ping(mic));
  // A second open of the same device: its capability query runs alongside a ping too.
  mic = road.open(device.name, mic);
  // The second open replaced the whole record, so its device pointer has to be checked again
  // before use.
  ASSERT_NE(nullptr, mic.device);
  EXPECT_TRUE(road.ping(mic));
  road.step_for(50);
  EXPECT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(mic.device));
}

TEST_F(RoadTest, EightNamesArriveAndAnIndexPastTheCountIsSkipped) {
  RoutingRoad road;
  const auto device = sim(1);
  road.add_device(device, legacy(device.name));
  RoadDevice pre = road.open(device.name);
  road.ping(pre);
  road.step_for(100);
  // This first read's result is dropped. Only the second read, 100 ms later, is checked.
  road.names(pre, 8);
  road.step_for(100);  // the application reads again 100 ms later
  const auto names = road.names(pre, 8);
  ASSERT_EQ(8u, names.size());
  EXPECT_EQ("CH1", names[0]);
  EXPECT_EQ("CH8", names[7]);
  EXPECT_EQ(AUD_ERR_RANGE, road.rename(pre, 8, "Nine")) << "index 8 of 8 channels";
}

TEST_F(RoadTest, ARenameShowsAfterTheNextRead) {
  RoutingRoad road;
  const auto device = sim(1);
  // The handlers are installed before the device is opened, so no channel page is answered without
  // them.
  take_renames(road.add_device(device, media(device.name, 4)));
  RoadDevice mic = road.open(device.name);
  road.ping(mic);
  road.step_for(100);
  // Indexes start at 0 and media ids at 1, so index 1 is the channel described as Mic2, and
  // names[1] must change.
  ASSERT_EQ(AUD_SUCCESS, road.rename(mic, 1, "Vocals"));
  road.step_for(100);
  road.names(mic);
  road.step_for(100);
  const auto names = road.names(mic);
  ASSERT_EQ(4u, names.size());
  EXPECT_EQ("Vocals", names[1]);
}

TEST_F(RoadTest, ASilentDeviceUsesUpBothWaits) {
  RoutingRoad road;
  const auto device = sim(1);
  arcp_responder::ArcpResponder &port = road.add_device(device, legacy(device.name));
  // The fault is set before the open, so the capability query gets no answer either. The multicast
  // DNS advert is separate from this port and still yields a device.
  arcp_responder::Faults silent;
  silent.drop_all = true;
  port.set_faults(silent);
  RoadDevice mic = road.open(device.name);
  ASSERT_NE(nullptr, mic.device);
  EXPECT_FALSE(road.ping(mic));
  // This mirrors the first test, where the wait had to end within the same bound.
  EXPECT_GE(road.last_wait_ms(), daved_test::kRoadWaitMs);
}

TEST_F(RoadTest, TwentyTwoDevicesAreListedInOnePass) {
  RoutingRoad road;
  std::vector<std::string> names;
  // All the devices are advertised before the first is opened, so each name is resolved among all
  // 22.
  for (int n = 1; n <= 22; n++) {
    const auto device = sim(n);
    road.add_device(device, legacy(device.name));
    names.push_back(device.name);
  }
  int answered = 0;
  for (const std::string &name : names) {
    RoadDevice device = road.open(name);
    // Answers are counted instead of asserted one by one, so a device that fails does not stop the
    // pass and the final check shows how many replied.
    answered += road.ping(device) ? 1 : 0;
  }
  EXPECT_EQ(22, answered);
}

}  // namespace
