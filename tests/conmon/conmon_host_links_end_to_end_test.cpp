// The ConMon client on a redundant host, end to end: the host's two Daved
// links with a device on both, the local server reporting the links as its
// networks and the ConMon manager owning which links are used. The manager
// starting late, and going away and coming back, leave the ConMon client
// alone, and a new connect brings the manager's options and state back; a
// new configuration from it reaches the client as NETWORKS and moves the
// metering; a link going down mid-stream loses no metering and doubles none;
// a link removed and made anew (a new interface index) carries it again.
#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cmm_client.h"
#include "conmon_client.h"
#include "conmon_sim_host.h"
#include "net_links.h"
#include "netns_check.h"

namespace {

using conmon_e2e::link_rx_packets;

class ConmonHostLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    ASSERT_TRUE(host.start()) << host.error();
    mic = host.add_device(hostsim::SimKind::Sferon, 1);
    ASSERT_FALSE(mic.empty()) << host.error();
    ASSERT_TRUE(c.start(host.server().port(), mic));
    const conmon_networks *n = conmon_client_get_networks(c.client);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->num_networks, 2u);
  }

  size_t metering() const { return c.count(CONMON_CHANNEL_TYPE_METERING, mic); }
  // Waits for that many more metering messages from the device.
  bool metering_flows(size_t more) {
    const size_t from = metering();
    return c.step_until([&] { return metering() >= from + more; }, 10000);
  }
  // Every metering message since the arrivals were cleared came once, from
  // the device, with no message missing between the first and the last.
  void expect_each_once() {
    std::set<uint16_t> seqs;
    for (const conmon_e2e::Arrival &a : c.app->arrivals)
      if (a.channel_type == CONMON_CHANNEL_TYPE_METERING) {
        EXPECT_EQ(a.sender, mic);
        EXPECT_TRUE(seqs.insert(a.seqnum).second) << "message " << a.seqnum << " delivered twice";
      }
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(*seqs.rbegin() - *seqs.begin() + 1u, seqs.size()) << "messages lost, or one came late";
  }
  // Moves the clock by one second at a time, letting the ConMon server
  // answer the client's keepalives in between, until done() holds.
  bool advance_until(const std::function<bool()> &done, int most_seconds) {
    for (int i = 0; i < most_seconds && !done(); ++i) {
      daved_test::advance(c.rt, 1);
      daved_test::step_for(c.rt, 10);
    }
    return done();
  }

  daved_test::ClockOffsetGuard clock;
  conmon_e2e::ConmonSimHost host{{true, 200}};
  conmon_e2e::AppClient c;
  std::string mic;
};

struct ManagerEvents {
  std::vector<uint32_t> flags;
  aud_error_t last_result = AUD_SUCCESS;
  uint32_t all() const {
    uint32_t f = 0;
    for (uint32_t x : flags)
      f |= x;
    return f;
  }
};

TEST_F(ConmonHostLinks, TheManagersLateStartAndRestartThenItsNewConfigurationMovesTheMetering) {
  cmm_client *manager = cmm_client_new_dapi(c.api);
  ASSERT_NE(manager, nullptr);
  ManagerEvents events;
  cmm_client_set_context(manager, &events);
  cmm_client_set_event_cb(manager, [](cmm_client *m, const cmm_client_event_info_t *info) {
    auto *e = static_cast<ManagerEvents *>(cmm_client_get_context(m));
    e->flags.push_back(info->flags);
    e->last_result = info->result;
  });
  ASSERT_EQ(cmm_client_set_server_port(manager, 0), AUD_SUCCESS);
  ASSERT_EQ(cmm_client_init(manager, "e2e"), AUD_SUCCESS);
  const auto disconnected = [&] {
    return cmm_client_get_connection_state(manager) == CMM_CLIENT_CONNECTION_STATE_DISCONNECTED;
  };
  // The application's retry: connect again until the options and state are there.
  const auto connect = [&] {
    EXPECT_EQ(cmm_client_connect(manager), AUD_SUCCESS);
    return c.step_until(
        [&] { return cmm_client_get_system_options(manager) && cmm_client_get_system_state(manager); });
  };
  // What the manager does must leave the ConMon client's link and metering alone.
  const auto conmon_untouched = [&] {
    EXPECT_EQ(conmon_client_state(c.client), CONMON_CLIENT_CONNECTED);
    EXPECT_EQ(conmon_client_get_networks(c.client)->num_networks, 2u);
    EXPECT_TRUE(metering_flows(10));
  };

  // Not running yet: the CONNECT goes unanswered and the client falls back to state 0.
  ASSERT_EQ(cmm_client_connect(manager), AUD_SUCCESS);
  ASSERT_TRUE(advance_until(disconnected, 33));
  EXPECT_NE(events.all() & 0x02u, 0u);
  EXPECT_NE(events.last_result, AUD_SUCCESS);
  EXPECT_EQ(cmm_client_get_system_options(manager), nullptr);
  conmon_untouched();

  // It starts late: a new connect brings options and state.
  ASSERT_TRUE(host.start_manager()) << host.error();
  ASSERT_TRUE(connect());
  EXPECT_EQ(cmm_client_get_connection_state(manager), CMM_CLIENT_CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(cmm_config_num_interfaces(cmm_state_get_current_config(cmm_client_get_system_state(manager))),
            2u);

  // It goes away and comes back: the client falls to state 0 with options and
  // state cleared, and a new connect brings them back.
  host.stop_manager();
  events.flags.clear();
  ASSERT_TRUE(advance_until(disconnected, 33));
  EXPECT_EQ(events.all() & 0x1Au, 0x1Au) << "connection state, options and state changed";
  EXPECT_EQ(cmm_client_get_system_options(manager), nullptr);
  EXPECT_EQ(cmm_client_get_system_state(manager), nullptr);
  conmon_untouched();
  ASSERT_TRUE(host.start_manager()) << host.error();
  ASSERT_TRUE(connect());

  // The user keeps only the second link: the manager applies it, the server
  // reports one network, the device meters to the host on that one alone.
  cmm_config *config = cmm_client_get_temp_config(manager);
  cmm_config_reset(config);
  const hostsim::SimLink &dvd1 = hostsim::sim_network_plan().at(1);
  ASSERT_EQ(cmm_config_add_interface(config, cmm_client_get_system_options(manager), dvd1.mac.data()),
            AUD_SUCCESS);
  cmm_config_add_null_interface(config);
  const cmm_system_config change = {CMM_SYSTEM_CONFIG_FLAG_CONFIG, config, 0};
  ASSERT_EQ(cmm_client_set_system_config(manager, &change), AUD_SUCCESS);
  const uint32_t dvd1_index = if_nametoindex(dvd1.name.c_str());
  ASSERT_TRUE(c.step_until([&] {
    const conmon_networks *n = conmon_client_get_networks(c.client);
    return n->num_networks == 1 && n->networks[0].interface_index == dvd1_index;
  }));
  daved_test::step_for(c.rt, 50);  // what was already on its way on the first link
  c.app->arrivals.clear();
  const uint64_t rx0[2] = {link_rx_packets("dvd0"), link_rx_packets("dvd1")};
  ASSERT_TRUE(
      c.step_until([&] { return metering() >= 20 && link_rx_packets("dvd1") >= rx0[1] + 20; }, 10000));
  EXPECT_LT(link_rx_packets("dvd0") - rx0[0], 5u) << "nothing metered to the link left out";
  expect_each_once();

  cmm_client_disconnect(manager);
  cmm_client_terminate(manager);
  cmm_client_delete(manager);
  EXPECT_TRUE(host.manager()->violations().empty()) << host.manager()->violations().front();
}

TEST_F(ConmonHostLinks, ALinkGoingDownMidStreamLosesNoMeteringAndDoublesNone) {
  ASSERT_TRUE(metering_flows(20));
  // Each phase: the metering goes on, over the links that are up, each
  // message once. (The link counters run ahead of what the client has read.)
  const auto phase = [&](const char *name, bool dvd1_carries) {
    SCOPED_TRACE(name);
    c.app->arrivals.clear();
    const uint64_t rx0[2] = {link_rx_packets("dvd0"), link_rx_packets("dvd1")};
    ASSERT_TRUE(c.step_until(
        [&] {
          return metering() >= 40 && link_rx_packets("dvd0") >= rx0[0] + 20 &&
                 (!dvd1_carries || link_rx_packets("dvd1") >= rx0[1] + 20);
        },
        10000));
    if (!dvd1_carries) {
      EXPECT_EQ(link_rx_packets("dvd1"), rx0[1]);
    }
    expect_each_once();
  };
  phase("both links", true);
  ASSERT_TRUE(host.set_link_up(1, false)) << host.error();
  phase("the second link down", false);
  host.report_links();
  ASSERT_TRUE(c.step_until([&] { return conmon_client_get_networks(c.client)->networks[1].link == 0; }));
  phase("the server reports it down", false);
  ASSERT_TRUE(host.set_link_up(1, true)) << host.error();
  host.report_links();
  ASSERT_TRUE(c.step_until([&] { return conmon_client_get_networks(c.client)->networks[1].link != 0; }));
  phase("back up", true);
  EXPECT_EQ(conmon_client_num_handles_in_use(c.client), 0u);
  EXPECT_TRUE(host.server().violations().empty()) << host.server().violations().front();
}

TEST_F(ConmonHostLinks, ALinkMadeAnewCarriesTheMeteringAgain) {
  ASSERT_TRUE(metering_flows(20));
  const unsigned before = if_nametoindex("dvd0");
  ASSERT_TRUE(host.remake_link(0)) << host.error();
  const unsigned after = if_nametoindex("dvd0");
  ASSERT_NE(after, before);
  ASSERT_TRUE(daved_test::wait_for_running("dvd0"));
  host.report_links();
  ASSERT_TRUE(c.step_until([&] {
    const conmon_network &n = conmon_client_get_networks(c.client)->networks[0];
    return n.interface_index == after && n.link != 0;
  }));
  // The other link down, so what arrives comes over the new one alone. What
  // the far end held while the new link had no carrier comes late and may
  // pass the duplicate window as new: counted, not checked for order.
  ASSERT_TRUE(host.set_link_up(1, false)) << host.error();
  const size_t from = metering();
  const uint64_t rx0 = link_rx_packets("dvd0");
  EXPECT_TRUE(
      c.step_until([&] { return metering() >= from + 40 && link_rx_packets("dvd0") >= rx0 + 20; }, 10000));
  EXPECT_EQ(conmon_client_num_handles_in_use(c.client), 0u);
}

}  // namespace
