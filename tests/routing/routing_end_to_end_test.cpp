// End to end in the test's namespace: the device set resolves a simulated
// device's ARCP advert through the DNS-SD provider and the multicast DNS
// responder, then pings the device's ARCP port.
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

}  // namespace
}  // namespace routing_test
