// The routing transport end to end in the test's namespace, with the routing
// device on top: the device set resolves a simulated device's ARCP advert
// through the DNS-SD provider and the multicast DNS responder, then pings the
// device's ARCP port; and it looks the device up through the fake Domain
// Manager and pings it through the Domain Manager's ARCP relay, whose
// statuses complete the ping with their errors.
#include "ddm_lookup_responder.h"
#include "device_test_support.h"
#include "dr_addresses.h"
#include "multicast_dns_responder.h"
#include "netns_check.h"
#include "sim_device.h"

namespace routing_device_test {
namespace {

using routing_test::kDdpStatusErrors;

class TransportEndToEnd : public DeviceTest {
 protected:
  // The ping's result once it completed, AUD_ERR_TIMEDOUT while it has not.
  aud_error_t result_of(dr_request_id request) const {
    for (size_t i = handed_out_; i < recorder().results.size(); i++) {
      if (recorder().results[i].first == request) {
        return recorder().results[i].second;
      }
    }
    return AUD_ERR_TIMEDOUT;
  }
  dr_request_id ping(dr_device *device) {
    handed_out_ = recorder().results.size();
    dr_request_id request = nullptr;
    EXPECT_EQ(AUD_SUCCESS, dr_device_ping(device, on_result, &request));
    return request;
  }
};

TEST_F(TransportEndToEnd, ResolvesASimulatedDevicesAdvertAndPingsIt) {
  ASSERT_TRUE(daved_test::in_private_netns());
  daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(1, 2);  // no networks: on loopback
  daved_hostsim::SimDeviceArcp ports;
  ASSERT_TRUE(ports.start(sim));
  arcp_responder::ArcpResponder &device = *ports.responders(sim.name).at(0);
  daved_hostsim::MulticastDnsResponderOptions options;
  options.delay_shared_answers = false;
  daved_hostsim::MulticastDnsResponder mdns(options);
  ASSERT_TRUE(mdns.start());
  daved_hostsim::SimDeviceAdverts adverts(mdns);
  adverts.publish(sim);

  dr_device *mic = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_open_remote(set_, sim.name.c_str(), &mic));
  ASSERT_TRUE(step_until([&] { return dr_device_get_state(mic) == DR_DEVICE_STATE_RESOLVED; }));
  const aud_sockaddr *address = dr_device_addresses_address_at_index(dr_device_get_addresses(mic), 0);
  ASSERT_NE(nullptr, address);
  EXPECT_EQ(sim.arcp_port, aud_sockaddr_port(address));
  EXPECT_EQ(sim.arcp_port, device.port());
  EXPECT_EQ(sim.arcp_version, dr_device_get_arcp_version(mic)) << "read from the advert's TXT record";

  const dr_request_id request = ping(mic);
  ASSERT_TRUE(step_until([&] { return result_of(request) != AUD_ERR_TIMEDOUT; }));
  EXPECT_EQ(AUD_SUCCESS, result_of(request));
  ASSERT_EQ(1u, device.requests().size());
  EXPECT_TRUE(device.requests()[0].accepted);
}

TEST_F(TransportEndToEnd, LooksADeviceUpThroughTheDomainManagerAndPingsItThroughTheRelay) {
  ASSERT_TRUE(daved_test::in_private_netns());
  daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(1, 2);  // on loopback
  daved_hostsim::SimDevice other = daved_hostsim::SimDevice::numbered(2, 3);
  other.networks = {{0, "10.10.0.9"}};
  daved_hostsim::SimDeviceArcp ports;
  ASSERT_TRUE(ports.start(sim));
  arcp_responder::ArcpResponder &device = *ports.responders(sim.name).at(0);
  daved_hostsim::DdmLookupResponder ddm;
  ddm.set_devices({other, sim});
  // The Domain Manager's answers are delivered after the set's send returns, as from the network.
  std::vector<Bytes> answers;
  on_send_ = [&](const Bytes &packet) { ddm.handle(packet, [&](const Bytes &a) { answers.push_back(a); }); };
  const auto deliver = [&] {
    for (size_t i = 0; i < answers.size(); ++i) {
      inbound_packet(Bytes(answers[i]));
    }
    answers.clear();
  };
  enter_managed_domain();
  set_ddm_connected(true);

  // The lookup by name (started by the open) finds the device's record, not the first one's.
  dr_device *mic = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_open_remote(set_, sim.name.c_str(), &mic));
  deliver();
  ASSERT_EQ(1, ddm.registers());
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVED, dr_device_get_state(mic));
  EXPECT_EQ(1u, dr_device_get_via_ddm(mic));
  EXPECT_EQ(0x0A0A0003u,
            dr_device_get_routing_address(mic).device_id);  // 10.10.0.3: a device without networks
  EXPECT_EQ(1, dr_device_get_routing_address(mic).component_id);
  EXPECT_EQ(sim.arcp_version, dr_device_get_arcp_version(mic)) << "read from the lookup's TXT record";
  deliver();  // the deregistration's answer
  EXPECT_EQ(1, ddm.deregisters());

  // A ping relayed to the device's responder and its answer relayed back.
  dr_request_id request = ping(mic);
  deliver();
  EXPECT_EQ(AUD_SUCCESS, result_of(request));
  ASSERT_EQ(1u, device.requests().size());
  EXPECT_TRUE(device.requests()[0].accepted);

  // An empty relayed message is ignored and the ping stays outstanding.
  ddm.set_relay_empty_message(true);
  request = ping(mic);
  deliver();
  EXPECT_EQ(AUD_ERR_TIMEDOUT, result_of(request));
  EXPECT_EQ(1u, dr_devices_num_requests_in_use(set_));
  dr_devices_cancel_request(set_, request);
  ddm.set_relay_empty_message(false);

  // The relay's DDP statuses complete the ping with their error.
  for (const auto &[status, error] : kDdpStatusErrors) {
    ddm.set_relay_status(status);
    request = ping(mic);
    deliver();
    EXPECT_EQ(error, result_of(request)) << status;
    EXPECT_EQ(0u, dr_devices_num_requests_in_use(set_));
  }
  EXPECT_EQ(1u, device.requests().size());  // faults answer without asking the device
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVED, dr_device_get_state(mic)) << "failed pings leave the device as it was";
}

}  // namespace
}  // namespace routing_device_test
