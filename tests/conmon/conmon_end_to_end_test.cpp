// The ConMon client as the application uses it, end to end: registrations on
// the ready events, a query answered and named, metering named by its
// subscription record, a server restart answered by registering again; and
// daved-hostsim serving a client on a redundant host (metering sent on both
// networks, delivered once).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cmm_client.h"
#include "conmon_client.h"
#include "conmon_sim_host.h"
#ifdef DAVED_HOSTSIM_PROGRAM
#include "hostsim_process.h"
#endif
#include "netns_check.h"

namespace {

using conmon_e2e::AppClient;
using conmon_e2e::AppRegistrations;
using conmon_e2e::Arrival;
using conmon_e2e::body_type;

bool vendor_is(const Arrival &a, const char *id) {
  return std::memcmp(a.vendor.data(), id, 8) == 0;
}

TEST(ConmonEndToEnd, ServerRestartIsAnsweredByRegisteringAgain) {
  ASSERT_TRUE(daved_test::in_private_netns());
  daved_test::ClockOffsetGuard clock;
  conmon_e2e::ConmonSimHost host;
  ASSERT_TRUE(host.start()) << host.error();
  const std::string device = host.add_device(hostsim::SimKind::Octrel, 1);
  ASSERT_FALSE(device.empty()) << host.error();
  hostsim::FakeConmonServer &server = host.server();
  AppClient c;
  // Control, status, metering, the device's status and metering, every device's status.
  ASSERT_TRUE(c.start(server.port(), device));
  AppRegistrations &app = *c.app;
  daved_runtime *rt = c.rt;
  ASSERT_TRUE(c.step_until([&] { return c.count(CONMON_CHANNEL_TYPE_METERING, device) >= 3; }));

  ASSERT_EQ(c.query(device, 0x0083), AUD_SUCCESS);
  ASSERT_TRUE(c.step_until([&] { return c.count(CONMON_CHANNEL_TYPE_STATUS, device) == 1; }));
  EXPECT_EQ(body_type(app.arrivals.back()), 0x0082);
  ASSERT_TRUE(c.step_until([&] { return app.results.size() == 7; }));
  EXPECT_EQ(app.results.back(), AUD_SUCCESS);
  app.results.clear();

  const std::vector<std::string> before = server.subscriptions();
  ASSERT_EQ(before.size(), 3u);
  // The server forgets the client: keepalives are answered "Not connected",
  // the client reconnects, and the ready events make it register and
  // subscribe again.
  server.restart();
  ASSERT_TRUE(
      server.wait_until([&] { return server.metering_subscriptions().empty(); }, std::chrono::seconds(30)));
  for (int i = 0; i < 5 && conmon_client_state(c.client) == CONMON_CLIENT_CONNECTED; ++i) {
    daved_test::advance(rt, 3);
    daved_test::step_for(rt, 20);
  }
  ASSERT_EQ(conmon_client_state(c.client), CONMON_CLIENT_RECONNECT_PENDING);
  daved_test::advance(rt, 5, 100000);
  app.arrivals.clear();
  // The same six requests again.
  ASSERT_TRUE(c.step_until([&] { return app.results.size() == 6; }));
  EXPECT_TRUE(app.all_succeeded());
  EXPECT_EQ(app.local_setups, 2);
  EXPECT_EQ(app.remote_setups, 2);
  const std::vector<std::string> registrations = server.registrations();
  EXPECT_EQ(std::set<std::string>(registrations.begin(), registrations.end()).count("2/1/0"), 1u);
  const std::vector<std::string> after = server.subscriptions();
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()),
            std::set<std::string>(before.begin(), before.end()));
  EXPECT_TRUE(c.step_until([&] { return c.count(CONMON_CHANNEL_TYPE_METERING, device) >= 3; }));
  EXPECT_EQ(conmon_client_num_handles_in_use(c.client), 0u);
  EXPECT_TRUE(server.violations().empty()) << server.violations().front();
}

#ifdef DAVED_HOSTSIM_PROGRAM

using conmon_test::Hostsim;

// daved-hostsim on a redundant host (manager on 18850) and the application's
// ConMon client on 127.0.0.1:8900, registered, with sim-sferon-1 as target.
class HostsimClient : public ::testing::Test {
 protected:
  void start(const std::vector<std::string> &devices) {
    ASSERT_TRUE(daved_test::in_private_netns());
    std::vector<std::string> args = {
        "--conmon-server", "--manager", "--manager-port",         "18850", "--networks", "2",
        "--metering-rate", "200",       "--manager-change-delay", "20"};
    args.insert(args.end(), devices.begin(), devices.end());
    hostsim_ = std::make_unique<Hostsim>(args);
    ASSERT_TRUE(hostsim_->running());
    ASSERT_TRUE(hostsim_->wait_for("running;", 30000));
    ASSERT_TRUE(c.start(8900, "sim-sferon-1", 10000));
    api = c.api;
    rt = c.rt;
    client = c.client;
  }
  size_t count(uint16_t channel, const std::string &sender) const { return c.count(channel, sender); }

  std::unique_ptr<Hostsim> hostsim_;
  AppClient c;
  dapi *api = nullptr;
  daved_runtime *rt = nullptr;
  conmon_client *client = nullptr;
};

TEST_F(HostsimClient, ServesTheApplicationOnARedundantHost) {
  ASSERT_NO_FATAL_FAILURE(start({"--sferon", "1", "--dravel", "1"}));
  Hostsim &hostsim = *hostsim_;
  const conmon_networks *networks = conmon_client_get_networks(client);
  ASSERT_NE(networks, nullptr);
  EXPECT_EQ(networks->num_networks, 2u);

  // Metering on both networks, each message delivered once, named by its
  // record (from the subscription's answer on: metering may overtake it).
  c.app->arrivals.clear();
  const uint64_t rx0[2] = {conmon_e2e::link_rx_packets("dvd0"), conmon_e2e::link_rx_packets("dvd1")};
  // Both networks carry it (the link counters run ahead of what the client has read).
  ASSERT_TRUE(daved_test::step_until(
      rt,
      [&] {
        return count(CONMON_CHANNEL_TYPE_METERING, "sim-sferon-1") >= 40 &&
               conmon_e2e::link_rx_packets("dvd0") >= rx0[0] + 20 &&
               conmon_e2e::link_rx_packets("dvd1") >= rx0[1] + 20;
      },
      10000));
  std::set<uint16_t> seqs;
  for (const auto &d : c.app->arrivals)
    if (d.channel_type == CONMON_CHANNEL_TYPE_METERING) {
      EXPECT_EQ(d.sender, "sim-sferon-1");
      EXPECT_TRUE(vendor_is(d, "Dizidaza"));
      EXPECT_TRUE(seqs.insert(d.seqnum).second) << "message " << d.seqnum << " delivered twice";
    }
  EXPECT_EQ(count(CONMON_CHANNEL_TYPE_METERING, "sim-dravel-1"), 0u) << "not subscribed";

  // Queries to the target and to a device known only through the all-devices subscription.
  for (const char *name : {"sim-sferon-1", "sim-dravel-1"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(c.query(name, 0x0013), AUD_SUCCESS);
    ASSERT_TRUE(daved_test::step_until(
        rt, [&] { return count(CONMON_CHANNEL_TYPE_STATUS, name) == 1; }, 10000));
  }

  // A change made on the device itself reaches the host as its report.
  ASSERT_TRUE(hostsim.command("set sim-sferon-1 30 40"));
  ASSERT_TRUE(daved_test::step_until(
      rt, [&] { return count(CONMON_CHANNEL_TYPE_STATUS, "sim-sferon-1") == 2; }, 10000));
  for (const auto &d : c.app->arrivals)
    if (d.channel_type == CONMON_CHANNEL_TYPE_STATUS && vendor_is(d, "KestovAu")) {
      ASSERT_GE(d.body.size(), 8u);
      EXPECT_EQ(d.body[1], 11);
      EXPECT_EQ(d.body[5], 30);
      EXPECT_EQ(d.body[7], 40);
    }
}

TEST_F(HostsimClient, FollowsTheManagersNewConfiguration) {
  ASSERT_NO_FATAL_FAILURE(start({"--sferon", "1"}));
  ASSERT_EQ(conmon_client_get_networks(client)->num_networks, 2u);

  // The user keeps only the second link: the manager applies it, the server
  // reports one network, the device meters to the host on that one alone.
  cmm_client *manager = cmm_client_new_dapi(api);
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(cmm_client_set_server_port(manager, 18850), AUD_SUCCESS);
  ASSERT_EQ(cmm_client_init(manager, "e2e"), AUD_SUCCESS);
  ASSERT_EQ(cmm_client_connect(manager), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(
      rt, [&] { return cmm_client_get_system_options(manager) && cmm_client_get_system_state(manager); },
      10000));
  cmm_config *config = cmm_client_get_temp_config(manager);
  cmm_config_reset(config);
  const uint8_t dvd1_mac[6] = {0x02, 0xda, 0x5e, 0x00, 0x01, 0x01};
  ASSERT_EQ(cmm_config_add_interface(config, cmm_client_get_system_options(manager), dvd1_mac), AUD_SUCCESS);
  cmm_config_add_null_interface(config);
  const cmm_system_config change = {CMM_SYSTEM_CONFIG_FLAG_CONFIG, config, 0};
  ASSERT_EQ(cmm_client_set_system_config(manager, &change), AUD_SUCCESS);
  const uint32_t dvd1 = if_nametoindex("dvd1");
  ASSERT_TRUE(daved_test::step_until(
      rt,
      [&] {
        const conmon_networks *n = conmon_client_get_networks(client);
        return n != nullptr && n->num_networks == 1 && n->networks[0].interface_index == dvd1;
      },
      10000));

  c.app->arrivals.clear();
  const uint64_t rx0[2] = {conmon_e2e::link_rx_packets("dvd0"), conmon_e2e::link_rx_packets("dvd1")};
  ASSERT_TRUE(daved_test::step_until(
      rt,
      [&] {
        return count(CONMON_CHANNEL_TYPE_METERING, "sim-sferon-1") >= 20 &&
               conmon_e2e::link_rx_packets("dvd1") >= rx0[1] + 10;
      },
      10000));
  EXPECT_LT(conmon_e2e::link_rx_packets("dvd0") - rx0[0], 10u) << "nothing metered to the link left out";

  cmm_client_delete(manager);
}

#endif

}  // namespace
