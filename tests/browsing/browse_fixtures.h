// Fixtures of the end-to-end browsing tests: a browse as the application
// makes it, and the simulated devices' responder in a peer namespace across
// a veth link.
#pragma once

#include <memory>

#include "aud_env.h"
#include "daved_runtime.h"
#include "db_browse.h"
#include "multicast_dns_responder.h"
#include "peer_netns.h"
#include "sim_device.h"

namespace daved_test {

// ConMon devices, the maker's filter (a DNS-SD subtype), 22 sockets and the
// default configuration, on an environment and runtime of its own. Set the
// callbacks, then start().
struct AppBrowse {
  aud_env *env = nullptr;
  daved_runtime *runtime = nullptr;
  db_browse *browse = nullptr;
  db_browse_config config{};
  bool ok = false;

  AppBrowse() {
    db_browse_config_init_defaults(&config);
    daved_id64 maker{};
    ok = aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env) == AUD_SUCCESS &&
         daved_runtime_new(env, &runtime) == AUD_SUCCESS &&
         db_browse_new(env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse) == AUD_SUCCESS &&
         daved_id64_from_dnssd_text(&maker, "KestovAu") &&
         db_browse_set_id64_filter(browse, &maker) == AUD_SUCCESS &&
         db_browse_set_max_sockets(browse, 22) == AUD_SUCCESS;
  }
  ~AppBrowse() {
    db_browse_delete(browse);
    daved_runtime_delete(runtime);
    aud_env_delete(env);
  }
  AppBrowse(const AppBrowse &) = delete;
  AppBrowse &operator=(const AppBrowse &) = delete;

  bool start() { return db_browse_start_config(browse, &config) == AUD_SUCCESS; }
  db_browse_network *network() const { return db_browse_get_network(browse); }
  const db_browse_device *find(const std::string &name) const {
    return db_browse_network_find_device(network(), name.c_str());
  }
};

// The host's link dvd0 (index 30, 10.10.0.1/24) to the peer namespace, where
// the responder runs on dvd0p (index 31, 10.10.0.2/24).
struct PeerDevices {
  PeerNetns peer;
  std::unique_ptr<daved_hostsim::MulticastDnsResponder> responder;
  std::unique_ptr<daved_hostsim::SimDeviceAdverts> adverts;

  bool start() { return peer.ok() && relink(30) && respond(); }
  // The link (made anew after it was removed), the host's end at that index.
  bool relink(int index) { return peer.add_veth("dvd0", index, "10.10.0.1/24", "dvd0p", 31, "10.10.0.2/24"); }
  // A new responder on the far end, with nothing published yet.
  bool respond() {
    daved_hostsim::MulticastDnsResponderOptions opt;
    opt.netns_fd = peer.fd();
    responder = std::make_unique<daved_hostsim::MulticastDnsResponder>(opt);
    adverts = std::make_unique<daved_hostsim::SimDeviceAdverts>(*responder);
    return responder->start();
  }
  // The n-th device of a kind, at 10.10.0.(10 + n) on the link.
  static daved_hostsim::SimDevice device(int n, int kind) {
    daved_hostsim::SimDevice d = daved_hostsim::SimDevice::numbered(n, kind);
    d.networks = {{31, "10.10.0." + std::to_string(10 + n)}};
    return d;
  }
};

}  // namespace daved_test
