// A browse with the application's settings against simulated devices that
// advertise from a peer namespace across a veth link, through our DNS-SD
// provider: every device of the maker is filed with its ConMon data, the
// other maker's is not, and a withdrawn device goes with one network-changed
// callback; the devices' fault modes (port 0, long names, bad TXT values, a
// TXT change, a silent responder) as the browse meets them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aud_env.h"
#include "daved_runtime.h"
#include "db_browse.h"
#include "multicast_dns_responder.h"
#include "peer_netns.h"
#include "sim_device.h"
#include "stack_stepper.h"

namespace {

int g_network_changed = 0;
void on_network_changed(const db_browse *) {
  ++g_network_changed;
}

TEST(BrowseEndToEnd, TheMakersDevicesAreListedWithTheirConMonData) {
  daved_test::PeerNetns peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.add_veth("dvd0", 30, "10.10.0.1/24", "dvd0p", 31, "10.10.0.2/24"));
  daved_hostsim::MulticastDnsResponderOptions opt;
  opt.netns_fd = peer.fd();
  daved_hostsim::MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  daved_hostsim::SimDeviceAdverts adverts(responder);
  for (int n = 1; n <= 3; ++n) {
    daved_hostsim::SimDevice d = daved_hostsim::SimDevice::numbered(n, n);
    d.networks = {{31, "10.10.0." + std::to_string(10 + n)}};
    adverts.publish(d);
  }
  daved_hostsim::SimDevice other = daved_hostsim::SimDevice::numbered(9, 1);
  other.name = "other-maker";
  other.manufacturer = "OtherMk";
  other.subtypes = {"OtherMk"};
  adverts.publish(other);
  // The maker's mf key without its subtype: the filter is the subtype alone.
  daved_hostsim::SimDevice unfiltered = daved_hostsim::SimDevice::numbered(8, 1);
  unfiltered.name = "no-subtype";
  unfiltered.subtypes.clear();
  adverts.publish(unfiltered);

  aud_env *env = nullptr;
  ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env), AUD_SUCCESS);
  daved_runtime *runtime = nullptr;
  ASSERT_EQ(daved_runtime_new(env, &runtime), AUD_SUCCESS);
  db_browse_config config;
  db_browse_config_init_defaults(&config);
  db_browse *browse = nullptr;
  ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
  daved_id64 maker{};
  ASSERT_TRUE(daved_id64_from_dnssd_text(&maker, "KestovAu"));
  ASSERT_EQ(db_browse_set_id64_filter(browse, &maker), AUD_SUCCESS);
  ASSERT_EQ(db_browse_set_max_sockets(browse, 22), AUD_SUCCESS);
  db_browse_set_network_changed_callback(browse, on_network_changed);
  ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);

  db_browse_network *net = db_browse_get_network(browse);
  auto filed = [&] {
    if (db_browse_network_get_num_devices(net) != 3) {
      return false;
    }
    for (unsigned i = 0; i < 3; ++i) {
      if (db_browse_network_device_at_index(net, i)->conmon.port == 0) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(daved_test::step_until(runtime, filed, 20000));
  daved_test::step_for(runtime, 300);  // nothing more arrives
  ASSERT_EQ(db_browse_network_get_num_devices(net), 3u);
  const db_browse_device *d = db_browse_network_find_device(net, "dravel-02");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->conmon.port, 8800);
  EXPECT_EQ(d->conmon.instance.process_id, 3);
  EXPECT_EQ(d->conmon.instance.device_id.data[7], 2);
  EXPECT_STREQ(d->host_name, "dravel-02");
  EXPECT_EQ(d->advert_flags_by_slot[0], static_cast<uint32_t>(DB_BROWSE_TYPE_CONMON_DEVICE));
  EXPECT_EQ(db_browse_network_find_device(net, "other-maker"), nullptr);
  EXPECT_EQ(db_browse_network_find_device(net, "no-subtype"), nullptr);
  // The first advert taught network 0 its interface, so rediscovery goes out on it.
  EXPECT_EQ(db_browse_rediscover(browse, 0), AUD_SUCCESS);

  g_network_changed = 0;
  adverts.withdraw("octrel-03");
  ASSERT_TRUE(daved_test::step_until(
      runtime, [&] { return db_browse_network_get_num_devices(net) == 2; }, 10000));
  daved_test::step_for(runtime, 200);
  EXPECT_EQ(g_network_changed, 1);

  db_browse_stop(browse);
  db_browse_delete(browse);
  daved_runtime_delete(runtime);
  aud_env_delete(env);
}

struct Change {
  std::string name;
  db_node_change_t change;
};
std::vector<Change> g_changes;
void on_node(db_browse *, const db_node_t *node, db_node_change_t change) {
  if (node->type == DB_NODE_TYPE_DEVICE) {
    g_changes.push_back({node->node.device->name, change});
  }
}

// The simulated devices' fault modes as the responder publishes them, against
// a browse with the application's settings.
TEST(BrowseEndToEnd, FaultModesOfTheDevices) {
  daved_test::PeerNetns peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.add_veth("dvd0", 30, "10.10.0.1/24", "dvd0p", 31, "10.10.0.2/24"));
  daved_hostsim::MulticastDnsResponderOptions opt;
  opt.netns_fd = peer.fd();
  daved_hostsim::MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  daved_hostsim::SimDeviceAdverts adverts(responder);

  struct Case {
    std::string name;
    std::function<void(daved_hostsim::SimDevice &)> fault;
    bool listed;
    uint16_t process_id;  // as filed
  };
  const Case cases[] = {
      {"good", [](daved_hostsim::SimDevice &) {}, true, 2},
      {"port-zero", [](daved_hostsim::SimDevice &d) { d.conmon_port = 0; }, false, 0},
      {std::string(31, 'n'), [](daved_hostsim::SimDevice &) {}, true, 2},
      {std::string(32, 'n'), [](daved_hostsim::SimDevice &) {}, false, 0},
      // A bad value leaves its field empty; the rest of the record is filed.
      {"bad-process", [](daved_hostsim::SimDevice &d) { d.extra_conmon_txt = {"process=70000"}; }, true, 0},
      {"bad-id", [](daved_hostsim::SimDevice &d) { d.extra_conmon_txt = {"id=not-hex-digits"}; }, true, 2},
  };
  for (const Case &c : cases) {
    daved_hostsim::SimDevice d = daved_hostsim::SimDevice::numbered(1, 1);
    d.name = c.name;
    d.networks = {{31, "10.10.0.11"}};
    c.fault(d);
    adverts.publish(d);
  }

  aud_env *env = nullptr;
  ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env), AUD_SUCCESS);
  daved_runtime *runtime = nullptr;
  ASSERT_EQ(daved_runtime_new(env, &runtime), AUD_SUCCESS);
  db_browse_config config;
  db_browse_config_init_defaults(&config);
  db_browse *browse = nullptr;
  ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
  daved_id64 maker{};
  ASSERT_TRUE(daved_id64_from_dnssd_text(&maker, "KestovAu"));
  ASSERT_EQ(db_browse_set_id64_filter(browse, &maker), AUD_SUCCESS);
  ASSERT_EQ(db_browse_set_max_sockets(browse, 22), AUD_SUCCESS);
  db_browse_set_node_changed_callback(browse, on_node);
  ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);
  db_browse_network *net = db_browse_get_network(browse);

  ASSERT_TRUE(daved_test::step_until(
      runtime, [&] { return db_browse_network_get_num_devices(net) == 4; }, 20000));
  daved_test::step_for(runtime, 300);  // nothing more arrives
  EXPECT_EQ(db_browse_network_get_num_devices(net), 4u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const db_browse_device *d = db_browse_network_find_device(net, c.name.c_str());
    ASSERT_EQ(d != nullptr, c.listed);
    if (d != nullptr) {
      EXPECT_EQ(d->conmon.port, 8800);
      EXPECT_EQ(d->conmon.instance.process_id, c.process_id);
    }
  }
  EXPECT_EQ(db_browse_network_find_device(net, "bad-id")->conmon.instance.device_id.data[7], 0);
  EXPECT_EQ(db_browse_network_find_device(net, "good")->conmon.instance.device_id.data[7], 1);

  // A TXT change alone is not followed (a resolve ends at its first answer),
  // but the engine's cache takes it, so the next resolve files the new data
  // as a modification.
  g_changes.clear();
  daved_hostsim::SimDevice changed = daved_hostsim::SimDevice::numbered(1, 1);
  changed.name = "good";
  changed.networks = {{31, "10.10.0.11"}};
  changed.extra_conmon_txt = {"process=42"};
  adverts.update_conmon_txt(changed);
  daved_test::step_for(runtime, 300);
  EXPECT_TRUE(g_changes.empty());
  db_browse_stop(browse);
  ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(
      runtime,
      [&] {
        const db_browse_device *d = db_browse_network_find_device(net, "good");
        return d != nullptr && d->conmon.instance.process_id == 42;
      },
      10000));

  // A silent responder announces nothing and answers nothing; once it speaks
  // again, rediscovery finds what it published meanwhile.
  responder.set_silent(true);
  daved_hostsim::SimDevice late = daved_hostsim::SimDevice::numbered(2, 2);
  late.networks = {{31, "10.10.0.12"}};
  adverts.publish(late);
  daved_test::step_for(runtime, 500);
  EXPECT_EQ(db_browse_network_find_device(net, late.name.c_str()), nullptr);
  responder.set_silent(false);
  ASSERT_EQ(db_browse_rediscover(browse, 0), AUD_SUCCESS);
  EXPECT_TRUE(daved_test::step_until(
      runtime, [&] { return db_browse_network_find_device(net, late.name.c_str()) != nullptr; }, 10000));

  db_browse_stop(browse);
  db_browse_delete(browse);
  daved_runtime_delete(runtime);
  aud_env_delete(env);
}

}  // namespace

#ifdef DAVED_HOSTSIM_PROGRAM
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;

namespace {

// As a user would: daved-hostsim --all with 22 devices, then a browse with
// the application's settings in the same namespace.
TEST(BrowseEndToEnd, DavedHostsimAllIsFoundWithTheApplicationsSettings) {
  const char *argv[] = {DAVED_HOSTSIM_PROGRAM, "--all", "--device-count", "22",
                        "--manager-port",      "18850", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reap{pid};

  aud_env *env = nullptr;
  ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env), AUD_SUCCESS);
  daved_runtime *runtime = nullptr;
  ASSERT_EQ(daved_runtime_new(env, &runtime), AUD_SUCCESS);
  db_browse_config config;
  db_browse_config_init_defaults(&config);
  db_browse *browse = nullptr;
  ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
  daved_id64 maker{};
  ASSERT_TRUE(daved_id64_from_dnssd_text(&maker, "KestovAu"));
  ASSERT_EQ(db_browse_set_id64_filter(browse, &maker), AUD_SUCCESS);
  ASSERT_EQ(db_browse_set_max_sockets(browse, 22), AUD_SUCCESS);
  // The links appear a moment after the program starts; the browse follows them.
  ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);
  db_browse_network *net = db_browse_get_network(browse);
  EXPECT_TRUE(daved_test::step_until(
      runtime, [&] { return db_browse_network_get_num_devices(net) == 22; }, 30000));
  const db_browse_device *d = db_browse_network_find_device(net, "octrel-03");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->conmon.port, 8800);
  EXPECT_EQ(d->advert_flags_by_slot[0], static_cast<uint32_t>(DB_BROWSE_TYPE_CONMON_DEVICE));
  db_browse_delete(browse);
  daved_runtime_delete(runtime);
  aud_env_delete(env);
}

}  // namespace
#endif
