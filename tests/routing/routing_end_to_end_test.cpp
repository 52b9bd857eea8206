// End to end in the test's namespace: the device set resolves a simulated
// device's ARCP advert through the DNS-SD provider and the multicast DNS
// responder, then pings the device's ARCP port; and it looks the device up
// through the fake Domain Manager and pings it through the Domain Manager's
// ARCP relay.
#include "ddm_lookup_responder.h"
#include "multicast_dns_responder.h"
#include "netns_check.h"
#include "routing_transport_fixture.h"
#include "sim_device.h"

namespace routing_test {
namespace {

TEST_F(RoutingTransport, ResolvesASimulatedDevicesAdvertAndPingsIt) {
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

  dr_device *mic = open_device(set_, sim.name.c_str(), 1);
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(mic->addresses, 0, 0));
  ASSERT_TRUE(step_until([&] { return mic->address_changes > 0; }));
  const aud_sockaddr *address = dr_device_addresses_address_at_index(mic->addresses, 0);
  ASSERT_NE(nullptr, address);
  EXPECT_EQ(sim.arcp_port, aud_sockaddr_port(address));
  EXPECT_EQ(sim.arcp_port, device.port());
  ASSERT_EQ(1u, mic->arcp_info_txts.size());

  dr_request_id ping = request_for(mic, 0x0000);
  ASSERT_EQ(AUD_SUCCESS,
            dr_devices_send_message(set_, ping, dr_devices_get_request_packet(set_, ping), mic->addresses));
  ASSERT_TRUE(step_until([&] { return !mic->responses.empty(); }));
  EXPECT_EQ(arcp(0, 0x0000, 1), mic->responses[0].message);
  EXPECT_EQ(device.port(), aud_sockaddr_port(&mic->responses[0].source));
  ASSERT_EQ(1u, device.requests().size());
  EXPECT_TRUE(device.requests()[0].accepted);
}

std::vector<aud_error_t> g_relay_results;
void record_relay_result(dr_device *, dr_request_id, aud_error_t result) {
  g_relay_results.push_back(result);
}

TEST_F(RoutingTransport, LooksADeviceUpThroughTheDomainManagerAndPingsItThroughTheRelay) {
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

  // The lookup by name finds the device's record, not the first one's.
  dr_device *mic = open_device(set_, sim.name.c_str(), 0);
  ASSERT_EQ(AUD_SUCCESS, dr_device_create_lookup(mic));
  deliver();
  ASSERT_EQ(1, ddm.registers());
  EXPECT_EQ(DR_DEVICE_INTERNAL_STATE_RESOLVED, mic->state);
  EXPECT_EQ(1u, mic->via_ddm);
  EXPECT_EQ(0x0A0A0003u, mic->routing_address.device_id);  // 10.10.0.3: a device without networks
  EXPECT_EQ(1, mic->routing_address.component_id);
  ASSERT_EQ(1u, mic->arcp_info_txts.size());
  deliver();  // the deregistration's answer
  EXPECT_EQ(1, ddm.deregisters());

  // A ping relayed to the device's responder and its answer relayed back.
  g_relay_results.clear();
  dr_request_id ping = request_for(mic, 0x0000, record_relay_result);
  ASSERT_EQ(AUD_SUCCESS, dr_devices_send_message_via_ddm(
                             set_, ping, dr_devices_get_request_packet(set_, ping), mic->routing_address));
  deliver();
  ASSERT_EQ(1u, mic->responses.size());
  EXPECT_TRUE(mic->responses[0].via_domain);
  EXPECT_EQ(arcp(0, 0x0000, 1), mic->responses[0].message);
  EXPECT_EQ(std::vector<aud_error_t>{AUD_SUCCESS}, g_relay_results);
  ASSERT_EQ(1u, device.requests().size());
  EXPECT_TRUE(device.requests()[0].accepted);

  // An empty relayed message is ignored and the request stays outstanding.
  ddm.set_relay_empty_message(true);
  dr_request_id waiting = request_for(mic, 0x0000);
  ASSERT_EQ(AUD_SUCCESS,
            dr_devices_send_message_via_ddm(set_, waiting, dr_devices_get_request_packet(set_, waiting),
                                            mic->routing_address));
  deliver();
  EXPECT_EQ(1u, mic->responses.size());
  EXPECT_EQ(1u, dr_devices_num_requests_in_use(set_));
  dr_devices_cancel_request(set_, waiting);
  ddm.set_relay_empty_message(false);

  // The relay's DDP statuses complete the request with their error.
  for (const auto &[status, error] : kDdpStatusErrors) {
    ddm.set_relay_status(status);
    g_relay_results.clear();
    dr_request_id id = request_for(mic, 0x0000, record_relay_result);
    ASSERT_EQ(AUD_SUCCESS, dr_devices_send_message_via_ddm(set_, id, dr_devices_get_request_packet(set_, id),
                                                           mic->routing_address));
    deliver();
    EXPECT_EQ(std::vector<aud_error_t>{error}, g_relay_results) << status;
    EXPECT_EQ(0u, dr_devices_num_requests_in_use(set_));
  }
  EXPECT_EQ(1u, device.requests().size());  // faults answer without asking the device
}

}  // namespace
}  // namespace routing_test
