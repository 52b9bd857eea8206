// A browse with the application's settings against simulated devices that
// advertise from a peer namespace across a veth link, through our DNS-SD
// provider: every device of the maker is filed with its ConMon data, the
// other maker's is not, and a withdrawn device goes with one network-changed
// callback.
#include <gtest/gtest.h>

#include <string>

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
