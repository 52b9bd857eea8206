// End to end in the test's namespace, with what the application does with a
// device: opened by its advertised name, resolved through the DNS-SD provider
// and the multicast DNS responder, brought to ACTIVE, pinged while its
// capabilities are being asked, its transmit channels listed and renamed,
// against the simulated device's ARCP port; and in a managed domain, looked
// up through the fake Domain Manager and queried through its ARCP relay.
#include "device_test_support.h"

#include "ddm_lookup_responder.h"
#include "multicast_dns_responder.h"
#include "netns_check.h"
#include "sim_device.h"

#include <algorithm>

namespace routing_device_test {
namespace {

class DeviceEndToEnd : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_TRUE(daved_test::in_private_netns());
    daved_hostsim::MulticastDnsResponderOptions options;
    options.delay_shared_answers = false;
    mdns_ = std::make_unique<daved_hostsim::MulticastDnsResponder>(options);
    ASSERT_TRUE(mdns_->start());
    adverts_ = std::make_unique<daved_hostsim::SimDeviceAdverts>(*mdns_);
  }
  void TearDown() override {
    DeviceTest::TearDown();
    adverts_.reset();
    mdns_.reset();
  }

  // Starts the simulated device (on loopback) and publishes its adverts.
  arcp_responder::ArcpResponder &start(const daved_hostsim::SimDevice &sim) {
    EXPECT_TRUE(ports_.start(sim));
    adverts_->publish(sim);
    return *ports_.responders(sim.name).at(0);
  }

  bool completed(dr_request_id request, aud_error_t *result) {
    for (size_t i = handed_out_; i < recorder().results.size(); i++) {
      if (recorder().results[i].first == request) {
        *result = recorder().results[i].second;
        return true;
      }
    }
    return false;
  }
  // Steps until the request completes; its result (AUD_ERR_TIMEDOUT when it did not within the bound).
  aud_error_t wait_for(dr_request_id request) {
    aud_error_t result = AUD_ERR_TIMEDOUT;
    step_until([&] { return completed(request, &result); });
    return result;
  }

  // Opened by name: RESOLVING, then RESOLVED once the advert is resolved.
  dr_device *open_by_name(const std::string &name) {
    dr_device *device = nullptr;
    EXPECT_EQ(AUD_SUCCESS, dr_device_open_remote(set_, name.c_str(), &device));
    if (device == nullptr) {
      return nullptr;
    }
    dr_device_set_changed_callback(device, on_changed);
    EXPECT_EQ(DR_DEVICE_STATE_RESOLVING, dr_device_get_state(device));
    EXPECT_TRUE(step_until([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    return device;
  }

  // Marks the transmit channels and labels stale and brings them up to date over the network.
  void update_channels(dr_device *device) {
    for (unsigned component : {DR_DEVICE_COMPONENT_TXCHANNELS, DR_DEVICE_COMPONENT_TXLABELS}) {
      dr_device_mark_component_stale(device, dr_device_component(component));
      dr_request_id request = nullptr;
      ASSERT_EQ(AUD_SUCCESS, dr_device_update_component(device, on_result, &request, component));
      if (request != nullptr) {
        handed_out_ = recorder().results.size();
        EXPECT_EQ(AUD_SUCCESS, wait_for(request)) << "component " << component;
      }
    }
  }

  std::unique_ptr<daved_hostsim::MulticastDnsResponder> mdns_;
  std::unique_ptr<daved_hostsim::SimDeviceAdverts> adverts_;
  daved_hostsim::SimDeviceArcp ports_;
};

TEST_F(DeviceEndToEnd, BothProfilesOpenByNameAnswerAPingListTheirChannelsAndAreRenamed) {
  struct Case {
    int kind;
    std::vector<std::string> names;
    uint16_t rename_opcode;
  };
  const Case cases[] = {
      {3, {"CH1", "CH2", "CH3", "CH4", "CH5", "CH6", "CH7", "CH8"}, 0x2013},  // the preamplifier: legacy
      {1, {"Mic1", "Mic2", "Mic3", "Mic4", "Mic5", "Mic6", "Mic7", "Mic8"}, 0x2438},  // a microphone: media
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    const daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(c.kind, c.kind, true);
    arcp_responder::ArcpResponder &port = start(sim);
    dr_device *device = open_by_name(sim.name);
    ASSERT_NE(nullptr, device);
    EXPECT_NE(recorder().changes.end(),
              std::find(recorder().changes.begin(), recorder().changes.end(), 0x900u));

    handed_out_ = recorder().results.size();
    dr_request_id query = nullptr, ping = nullptr;
    ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &query));
    ASSERT_EQ(AUD_SUCCESS, dr_device_ping(device, on_result, &ping));
    EXPECT_EQ(AUD_SUCCESS, wait_for(ping)) << "a ping during the capability exchange";
    EXPECT_EQ(AUD_SUCCESS, wait_for(query));
    ASSERT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device)) << dr_device_get_error_message(device);
    EXPECT_STREQ(sim.name.c_str(), dr_device_get_name(device));

    update_channels(device);
    EXPECT_EQ(c.names, names_of(device));

    dr_request_id rename = nullptr;
    handed_out_ = recorder().results.size();
    ASSERT_EQ(AUD_SUCCESS,
              dr_txchannel_set_name(dr_device_txchannel_with_id(device, 2), on_result, &rename, "Lead"));
    EXPECT_EQ(AUD_SUCCESS, wait_for(rename));
    EXPECT_EQ(c.rename_opcode, port.requests().back().opcode);
    update_channels(device);
    std::vector<std::string> renamed = c.names;
    renamed[1] = "Lead";
    EXPECT_EQ(renamed, names_of(device)) << "the rename shows after the next update";
    dr_device_close(device);
    ports_.stop(sim.name);
  }
}

TEST_F(DeviceEndToEnd, AnAnswerFromAnotherPortIsDroppedAndTheDeviceStaysActive) {
  const daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(1, 2, true);
  arcp_responder::ArcpResponder &port = start(sim);
  dr_device *device = open_by_name(sim.name);
  ASSERT_NE(nullptr, device);
  dr_request_id query = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &query));
  ASSERT_EQ(AUD_SUCCESS, wait_for(query));

  arcp_responder::Faults faults;
  faults.from_other_port = true;
  port.set_faults(faults);
  const size_t answered = port.answers_sent();
  dr_request_id ping = nullptr;
  handed_out_ = recorder().results.size();
  ASSERT_EQ(AUD_SUCCESS, dr_device_ping(device, on_result, &ping));
  ASSERT_TRUE(step_until([&] { return port.answers_sent() > answered; }));
  aud_error_t result = AUD_SUCCESS;
  // The stray answer arrives and is dropped: the ping stays outstanding.
  EXPECT_FALSE(step_until([&] { return completed(ping, &result); }, 100));
  EXPECT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device));
  port.set_faults({});
}

TEST_F(DeviceEndToEnd, InAManagedDomainTheDeviceIsLookedUpOnConnectAndQueriedThroughTheRelay) {
  const daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(1, 3, true);
  arcp_responder::ArcpResponder &port = start(sim);
  daved_hostsim::DdmLookupResponder ddm;
  ddm.set_devices({sim});
  // The Domain Manager's answers arrive after the set's send returns, as from the network.
  std::vector<Bytes> answers;
  on_send_ = [&](const Bytes &packet) { ddm.handle(packet, [&](const Bytes &a) { answers.push_back(a); }); };
  const auto relay = [&] {
    for (int round = 0; round < 64 && !answers.empty(); round++) {
      std::vector<Bytes> now;
      now.swap(answers);
      for (const Bytes &a : now) {
        inbound_packet(a);
      }
    }
  };
  enter_managed_domain();
  dr_device *device = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_open_remote(set_, sim.name.c_str(), &device));
  dr_device_set_changed_callback(device, on_changed);
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVING, dr_device_get_state(device)) << "the Domain Manager is not connected";
  set_ddm_connected(true);
  relay();
  ASSERT_EQ(DR_DEVICE_STATE_RESOLVED, dr_device_get_state(device));
  EXPECT_EQ(1u, dr_device_get_via_ddm(device));

  handed_out_ = recorder().results.size();
  dr_request_id query = nullptr, ping = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &query));
  ASSERT_EQ(AUD_SUCCESS, dr_device_ping(device, on_result, &ping));
  relay();
  aud_error_t result = AUD_ERR_TIMEDOUT;
  EXPECT_TRUE(completed(ping, &result));
  EXPECT_EQ(AUD_SUCCESS, result);
  ASSERT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device)) << dr_device_get_error_message(device);
  EXPECT_EQ((std::vector<uint16_t>{0x1000, 0x0000, 0x1102, 0x1002}), [&] {
    std::vector<uint16_t> opcodes;
    for (const auto &r : port.requests()) {
      opcodes.push_back(r.opcode);
    }
    return opcodes;
  }()) << "every request reached the device through the relay";
}

}  // namespace
}  // namespace routing_device_test
