// daved-hostsim's local ConMon server: UDP 127.0.0.1:8900 by default, with
// the simulated host's Daved links as its networks.
#include "fake_conmon_server.h"
#include "stand_ins.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace daved_hostsim {

namespace {

using Server = hostsim::FakeConmonServer;

struct ServerOptions {
  unsigned long port = 8900;
  unsigned long version = 0x1503;
  unsigned long flags = 0;
  Server::Silence silence = Server::Silence::None;
};

// The IPv4 address of a link, network order; 0 when it has none.
uint32_t link_address(const std::string &name) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return 0;
  uint32_t ip = 0;
  for (ifaddrs *i = list; i != nullptr && ip == 0; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && name == i->ifa_name)
      ip = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
  freeifaddrs(list);
  return ip;
}

class RunningServer : public Running {
 public:
  explicit RunningServer(std::unique_ptr<Server> server) : server_(std::move(server)) {}

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace

StandIn conmon_server_stand_in() {
  auto options = std::make_shared<ServerOptions>();
  StandIn s;
  s.name = "ConMon server";
  s.flag = "--conmon-server";
  s.help = "run the local ConMon server (UDP 127.0.0.1:8900) with the host's Daved links as networks";
  s.in_all = true;
  s.options = {
      {"--conmon-server-port", "PORT", "the server's UDP port (default 8900)",
       [options](const char *v) { return number_option(v, 1, 65535, &options->port); }},
      {"--conmon-server-version", "VERSION",
       "IPC version of the server (default 5379 = 0x1503; 4608 = 0x1200)",
       [options](const char *v) { return number_option(v, 0x1000, 0x1FFF, &options->version); }},
      {"--conmon-server-flags", "FLAGS", "server flags sent in CONNECT answers (bit 0: no-response requests)",
       [options](const char *v) { return number_option(v, 0, 65535, &options->flags); }},
      {"--conmon-server-silent", nullptr, "receive but never answer or send anything",
       [options](const char *) {
         options->silence = Server::Silence::All;
         return std::string();
       }},
      {"--conmon-server-silent-keepalives", nullptr, "leave keepalives unanswered (clients time out)",
       [options](const char *) {
         options->silence = Server::Silence::Keepalives;
         return std::string();
       }},
  };
  s.start = [options](const HostContext &host, std::string *error) -> std::unique_ptr<Running> {
    Server::Settings settings;
    settings.port = static_cast<uint16_t>(options->port);
    settings.version = static_cast<uint16_t>(options->version);
    settings.server_flags = static_cast<uint16_t>(options->flags);
    for (const auto &link : host.network.host_links()) {
      if (settings.networks.size() >= host.networks)
        break;
      settings.networks.push_back({if_nametoindex(link.name.c_str()), true, link_address(link.name)});
    }
    std::unique_ptr<Server> server;
    try {
      server = std::make_unique<Server>(settings);
    } catch (const std::exception &e) {
      *error = e.what();
      return nullptr;
    }
    server->set_silence(options->silence);
    host.conmon_server = server.get();
    std::printf("daved-hostsim: ConMon server on UDP %s:%u\n", settings.address.c_str(), server->port());
    std::fflush(stdout);
    return std::make_unique<RunningServer>(std::move(server));
  };
  return s;
}

}  // namespace daved_hostsim
