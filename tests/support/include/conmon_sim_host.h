// The simulated host of a ConMon client on the ad-hoc path, for end-to-end
// tests: the local ConMon server stand-in, simulated devices of the maker's
// kinds that answer through it and send metering, and the application's
// ConMon client on a dapi with the application's registrations.
//
// On loopback (the default) the server reports 127.0.0.1 as its one network
// and the devices meter from and to 127.0.0.1. With `links`, the host gets
// its two Daved links (dvd0, dvd1; the test must run in a private network
// namespace), every device an address of its own on each, on the far side,
// and the server reports both links as its networks; the ConMon manager
// stand-in (UDP 127.0.0.1:8850, started and stopped by the test) offers the
// links, and each configuration it makes current becomes the server's
// networks, as the host's services do. Header-only; users link daved_conmon
// and daved_hostsim.
//
//   conmon_e2e::ConmonSimHost host({.links = true, .metering_rate_hz = 200});
//   ASSERT_TRUE(host.start()) << host.error();
//   const std::string mic = host.add_device(hostsim::SimKind::Sferon, 1);
//   conmon_e2e::AppClient app;
//   ASSERT_TRUE(app.start(host.server().port(), mic));
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "conmon_app_registrations.h"
#include "conmon_client.h"
#include "dapi.h"
#include "fake_conmon_manager.h"
#include "fake_conmon_server.h"
#include "sim_device_conmon.h"
#include "sim_network.h"
#include "sim_vendor_device.h"
#include "stack_stepper.h"

namespace conmon_e2e {

class ConmonSimHost {
 public:
  struct Options {
    bool links;                 // the two Daved links, else loopback
    uint32_t metering_rate_hz;  // of every device
  };

  explicit ConmonSimHost(Options options = {false, 200}) : options_(options) {}
  ~ConmonSimHost() {
    manager_.reset();
    conmon_.reset();
    server_.reset();
  }
  ConmonSimHost(const ConmonSimHost &) = delete;
  ConmonSimHost &operator=(const ConmonSimHost &) = delete;

  // The network (with links), the server and the devices' side; false with error() saying why.
  bool start() {
    hostsim::FakeConmonServer::Settings s;
    s.port = 0;
    if (options_.links) {
      network_ = std::make_unique<hostsim::SimNetwork>();
      if (!network_->simulated() || !network_->ok())
        return fail("the simulated links: " + network_->error());
      peer_path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(network_->peer_netns_fd());
      s.networks = networks_of(link_names());
      // The far side knows the host's address for good: a neighbour being
      // resolved would hold a packet sent while a link is down and let it out,
      // long after, when the link returns.
      for (const hostsim::SimLink &link : hostsim::sim_network_plan()) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", link.mac[0], link.mac[1], link.mac[2],
                      link.mac[3], link.mac[4], link.mac[5]);
        if (!hostsim::run_command({"nsenter", "--net=" + peer_path_, "ip", "neigh", "replace",
                                   link.cidr.substr(0, link.cidr.find('/')), "lladdr", mac, "dev",
                                   link.bridge, "nud", "permanent"},
                                  &error_))
          return false;
      }
    } else {
      s.networks = {{1, true, inet_addr("127.0.0.1")}};
    }
    try {
      server_ = std::make_unique<hostsim::FakeConmonServer>(s);
    } catch (const std::exception &e) {
      return fail(e.what());
    }
    daved_hostsim::SimDeviceConmon::Settings ds;
    ds.netns_fd = network_ ? network_->peer_netns_fd() : -1;
    ds.metering.rate_hz = options_.metering_rate_hz;
    conmon_ = std::make_unique<daved_hostsim::SimDeviceConmon>(*server_, lock_, ds);
    return true;
  }
  const std::string &error() const { return error_; }

  hostsim::FakeConmonServer &server() { return *server_; }
  daved_hostsim::SimDeviceConmon &devices() { return *conmon_; }

  // The n-th device of a kind, known to the server (with links: at host
  // address 2 + n of each network); its name, empty when it cannot be added.
  std::string add_device(hostsim::SimKind kind, unsigned n) {
    auto logic = std::make_unique<hostsim::SimVendorDevice>(hostsim::simDefaultConfig(kind, n));
    daved_hostsim::SimDevice d =
        daved_hostsim::SimDevice::numbered(static_cast<int>(n), static_cast<int>(kind), !options_.links);
    d.name = logic->name();
    d.vendor_protocol = logic.get();
    if (network_) {
      const auto &plan = hostsim::sim_network_plan();
      for (const hostsim::SimLink &link : plan) {
        const std::string address = prefix_of(link) + std::to_string(2 + n);
        if (!hostsim::run_command(
                {"nsenter", "--net=" + peer_path_, "ip", "addr", "add", address + "/24", "dev", link.bridge},
                &error_))
          return {};
        d.networks.push_back({0, address});
      }
    }
    if (!conmon_->add(d, &error_))
      return {};
    logic_.push_back(std::move(logic));
    records_.push_back(d);
    return d.name;
  }
  // The device leaves the network (it stops answering and metering).
  void vanish(const std::string &name) {
    std::lock_guard<std::mutex> held(lock_);
    conmon_->remove(name);
  }
  // It comes back as a new process (a restart); false when it cannot.
  bool come_back(const std::string &name) {
    for (daved_hostsim::SimDevice &d : records_)
      if (d.name == name) {
        d.process_id = static_cast<uint16_t>(d.process_id + 1);
        return conmon_->add(d, &error_);
      }
    return fail("no device " + name);
  }

  // With links: a link of the host goes down, or up and running again (the
  // packets on it stop or flow again; the server has not looked yet).
  bool set_link_up(unsigned network, bool up) {
    const std::string &link = hostsim::sim_network_plan().at(network).name;
    if (!hostsim::run_command({"ip", "link", "set", link, up ? "up" : "down"}, &error_))
      return false;
    // The carrier follows within milliseconds; a busy machine may take longer.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (link_running(if_nametoindex(link.c_str())) != up && std::chrono::steady_clock::now() < end)
      usleep(10000);
    return link_running(if_nametoindex(link.c_str())) == up || fail(link + " did not follow");
  }
  // With links: a link of the host removed and made anew (a new index, the
  // same name and address), as a restarted host does; the server then
  // reports its networks afresh, as the host's own server follows its links.
  bool remake_link(unsigned network) {
    if (!network_ || !network_->remake_link(network))
      return fail(network_ ? network_->error() : "no links");
    std::vector<hostsim::FakeConmonServer::Network> networks = networks_of(link_names());
    for (auto &n : networks)
      n.up = link_running(n.interface_index);
    server_->set_networks(networks);
    return true;
  }
  // The server looks at its links and reports each as up while it is up and
  // running (NETWORKS to every client).
  void report_links() {
    std::vector<hostsim::FakeConmonServer::Network> networks = server_->networks();
    for (auto &n : networks)
      n.up = link_running(n.interface_index);
    server_->set_networks(networks);
  }

  // With links: the ConMon manager, on its own port (8850); false when it cannot open.
  bool start_manager() {
    hostsim::FakeConmonManager::Settings s;
    for (const hostsim::SimLink &link : hostsim::sim_network_plan())
      s.interfaces.push_back({std::u32string(link.name.begin(), link.name.end()), link.mac});
    s.configured = 2;
    s.max_networks = 2;
    s.change_delay = std::chrono::milliseconds(20);
    try {
      manager_ = std::make_unique<hostsim::FakeConmonManager>(s);
    } catch (const std::exception &e) {
      return fail(e.what());
    }
    manager_->set_config_hook([this](const std::vector<hostsim::FakeConmonManager::Interface> &config) {
      std::vector<std::string> names;
      for (const auto &itf : config)
        names.emplace_back(itf.name.begin(), itf.name.end());
      server_->set_networks(networks_of(names));
    });
    return true;
  }
  void stop_manager() { manager_.reset(); }
  hostsim::FakeConmonManager *manager() { return manager_.get(); }

 private:
  static std::string prefix_of(const hostsim::SimLink &link) {
    return link.cidr.substr(0, link.cidr.rfind('.') + 1);
  }
  static std::vector<std::string> link_names() {
    std::vector<std::string> names;
    for (const hostsim::SimLink &link : hostsim::sim_network_plan())
      names.push_back(link.name);
    return names;
  }
  // The server's record of each link: its index, up, the host's address on it.
  static std::vector<hostsim::FakeConmonServer::Network> networks_of(const std::vector<std::string> &names) {
    std::vector<hostsim::FakeConmonServer::Network> networks;
    for (const std::string &name : names)
      for (const hostsim::SimLink &link : hostsim::sim_network_plan())
        if (link.name == name)
          networks.push_back({if_nametoindex(name.c_str()), true,
                              inet_addr(link.cidr.substr(0, link.cidr.find('/')).c_str())});
    return networks;
  }
  static bool link_running(unsigned index) {
    char name[IF_NAMESIZE] = {};
    ifreq request = {};
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool running = false;
    if (fd >= 0 && if_indextoname(index, name) != nullptr) {
      std::memcpy(request.ifr_name, name, sizeof name);
      running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0 &&
                (request.ifr_flags & IFF_RUNNING) != 0;
    }
    if (fd >= 0)
      close(fd);
    return running;
  }
  bool fail(const std::string &why) {
    error_ = why;
    return false;
  }

  Options options_;
  std::string error_;
  std::unique_ptr<hostsim::SimNetwork> network_;
  std::string peer_path_;  // the peer namespace, for nsenter
  std::unique_ptr<hostsim::FakeConmonServer> server_;
  std::mutex lock_;  // the devices' vendor logic
  std::vector<std::unique_ptr<hostsim::SimVendorDevice>> logic_;
  std::vector<daved_hostsim::SimDevice> records_;
  std::unique_ptr<daved_hostsim::SimDeviceConmon> conmon_;
  std::unique_ptr<hostsim::FakeConmonManager> manager_;
};

// The application's ConMon client: a dapi, the client on the server's
// address with its metering channel, the application's registrations made
// and confirmed (control, status, metering, the target's status and
// metering, every device's status).
class AppClient {
 public:
  ~AppClient() {
    if (client)
      conmon_client_delete(client);
    if (api)
      dapi_delete(api);
  }

  bool start(uint16_t server_port, const std::string &target, int bound_ms = 30000) {
    app = std::make_unique<AppRegistrations>(target);
    if (dapi_new(&api) != AUD_SUCCESS)
      return false;
    rt = dapi_get_runtime(api);
    if (new_app_conmon_client(api, "kestov-control", server_port, &client) != AUD_SUCCESS)
      return false;
    app->attach(client);
    return conmon_client_auto_connect(client) == AUD_SUCCESS &&
           step_until([&] { return app->results.size() == 6; }, bound_ms) && app->all_succeeded();
  }

  bool step_until(const std::function<bool()> &done, int bound_ms = 30000) {
    return daved_test::step_until(rt, done, bound_ms);
  }
  // Messages of a channel from a device, as the client names their sender.
  size_t count(uint16_t channel, const std::string &sender) const {
    size_t n = 0;
    for (const Arrival &a : app->arrivals)
      n += a.channel_type == channel && a.sender == sender;
    return n;
  }
  // A Dizidaza query of the given type to a device; the request's result is
  // appended to the registrations' results.
  aud_error_t query(const std::string &device, uint16_t type) {
    conmon_message_body_t body = {};
    const uint8_t bytes[] = {0x07, 0x39, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    std::memcpy(body.data, bytes, sizeof bytes);
    return conmon_client_send_control_message(
        client,
        [](conmon_client *c, conmon_client_request_id, aud_error_t r) {
          static_cast<AppRegistrations *>(conmon_client_context(c))->results.push_back(r);
        },
        nullptr, device.c_str(), 0xFFFF, CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr);
  }

  dapi *api = nullptr;
  daved_runtime *rt = nullptr;
  conmon_client *client = nullptr;
  std::unique_ptr<AppRegistrations> app;
};

// Packets a link of this network namespace has received (from
// /proc/self/net/dev: /sys shows the namespace it was mounted in).
inline uint64_t link_rx_packets(const std::string &link) {
  std::ifstream in("/proc/self/net/dev");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    const size_t start = line.find_first_not_of(' ');
    if (line.compare(start, colon - start, link) != 0)
      continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t bytes = 0, packets = 0;
    fields >> bytes >> packets;
    return packets;
  }
  return 0;
}

// Bytes 2-3 of a Dizidaza body: its message type.
inline uint16_t body_type(const Arrival &a) {
  return a.body.size() >= 4 ? static_cast<uint16_t>(a.body[2] << 8 | a.body[3]) : 0;
}

}  // namespace conmon_e2e
