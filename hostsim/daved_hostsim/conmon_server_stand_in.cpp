// daved-hostsim's local ConMon server: UDP 127.0.0.1:8900 by default, with
// the simulated host's Daved links as its networks.
#include "fake_conmon_server.h"
#include "stand_ins.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace daved_hostsim {

namespace {

using Server = hostsim::FakeConmonServer;

struct ServerOptions {
  unsigned long port = 8900;
  unsigned long version = 0x1503;
  unsigned long flags = 0;
  Server::Silence silence = Server::Silence::None;
  std::vector<std::pair<uint16_t, uint16_t>> statuses;        // opcode, status
  std::vector<std::pair<uint16_t, uint16_t>> answer_opcodes;  // opcode, the one answered
  unsigned long drop = 0;
  bool doubled = false;
  unsigned long delay_ms = 0;
  unsigned long restart_every_s = 0;
};

// "A:B", two numbers (decimal or 0x...) each up to 65535.
std::string pair_option(const char *value, std::vector<std::pair<uint16_t, uint16_t>> &into) {
  // A missing value and a value without a colon both leave this null and get the same error.
  const char *colon = value != nullptr ? std::strchr(value, ':') : nullptr;
  unsigned long a = 0, b = 0;
  // The part before the colon is copied because parse_number takes a terminated string.
  if (colon == nullptr || !parse_number(std::string(value, colon).c_str(), 0, 65535, &a) ||
      !parse_number(colon + 1, 0, 65535, &b))
    return "expects OPCODE:VALUE, numbers up to 65535 (0x... allowed)";
  // Reached only when both numbers are good, and appended, so a repeated option adds to the list.
  // "0x0310:13" becomes {784, 13}.
  into.emplace_back(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
  return {};
}

// A link as a network record: its index, up while the link is up and
// running, its IPv4 address (network order, 0 when it has none).
Server::Network network_of(const std::string &link) {
  // if_nametoindex gives 0 for a link that does not exist, so such a link is still recorded, with
  // index 0 and down.
  Server::Network n{if_nametoindex(link.c_str()), false, 0};
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return n;
  // getifaddrs lists an interface once for each of its addresses, so the walk goes on after a
  // match: the first entry found may hold no IPv4 address.
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (link != i->ifa_name)
      continue;
    n.up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0;
    // ifa_addr can be null for an interface without an address. Testing ip for 0 keeps the first
    // IPv4 address when there are several.
    if (n.ip == 0 && i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      n.ip = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
  }
  freeifaddrs(list);
  return n;
}

// The server with its networks kept true: the links of the manager's current
// configuration, looked at once a second for a link going down or up or
// changing its address; every change is pushed as NETWORKS.
class RunningServer : public Running {
 public:
  // The order matters: the pushed networks are set first, then the host is told of the server, and
  // the thread starts last, when all it reads is ready. The host is kept by reference and must
  // outlive this object.
  RunningServer(std::unique_ptr<Server> server, const HostContext &host, std::vector<std::string> links,
                std::chrono::seconds restart_every)
      : server_(std::move(server)), host_(host), links_(std::move(links)), restart_every_(restart_every) {
    // What the server answers its clients now, not a second reading of the
    // links: a link that came up in between would otherwise never be pushed.
    pushed_ = server_->networks();
    {
      std::lock_guard<std::mutex> lock(host_.daved_links_mutex);
      host_.conmon_server = server_.get();
      // Only stores the links and wakes the watcher, which does the lookup and the push on its own
      // thread. It captures this, so the destructor has to take it back.
      host_.daved_links_changed = [this](const std::vector<std::string> &links) {
        std::lock_guard<std::mutex> lock(mutex_);
        links_ = links;
        cv_.notify_all();
      };
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~RunningServer() override {
    {
      // Taken back first, under the host's lock, so that whoever uses the pointer or the callback
      // under that lock no longer finds them once the shutdown goes on.
      std::lock_guard<std::mutex> lock(host_.daved_links_mutex);
      host_.conmon_server = nullptr;
      host_.daved_links_changed = nullptr;
    }
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the watcher's test
      // of stop_ and its wait. The lock is released before the join, because the watcher needs it
      // to leave its wait.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // Joined here, before the members are destroyed, since the watcher uses the server until its
    // last pass.
    watcher_.join();
  }

 private:
  void watch() {
    // Held for a whole pass and given up only in wait_for, so links_ cannot change between the
    // lookup and the printing, and a change of links waits for the pass to end.
    std::unique_lock<std::mutex> lock(mutex_);
    auto next_restart = std::chrono::steady_clock::now() + restart_every_;
    while (!stop_) {
      // An interval of 0 means no restarts. Due times are looked at once per pass, so a restart
      // can come up to about a second late.
      if (restart_every_.count() > 0 && std::chrono::steady_clock::now() >= next_restart) {
        server_->restart();
        // Counted from the time it was due and not from now, so lateness does not add up: with 10
        // seconds, a restart done at 10.8 is still followed by one due at 20.
        next_restart += restart_every_;
        std::printf("daved-hostsim: ConMon server restarted (clients forgotten)\n");
        std::fflush(stdout);
      }
      // Built in the order of links_, so now[i] belongs to links_[i] when the names are printed
      // below.
      std::vector<Server::Network> now;
      for (const std::string &l : links_)
        now.push_back(network_of(l));
      if (!same(now, pushed_)) {
        pushed_ = now;
        server_->set_networks(now);
        std::printf("daved-hostsim: ConMon server: networks now");
        for (size_t i = 0; i < now.size(); ++i)
          std::printf(" %s (%s)", links_[i].c_str(), now[i].up ? "up" : "down");
        std::printf("%s\n", now.empty() ? " none" : "");
        std::fflush(stdout);
      }
      // No condition is given: a wake-up without cause only brings the next look forward, and the
      // loop itself tests stop_.
      cv_.wait_for(lock, std::chrono::seconds(1));
    }
  }
  static bool same(const std::vector<Server::Network> &a, const std::vector<Server::Network> &b) {
    // With both ends given, std::equal also compares the lengths, so a link added or removed
    // counts as a change. So does a new order of the same links.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
      return x.interface_index == y.interface_index && x.up == y.up && x.ip == y.ip;
    });
  }

  std::unique_ptr<Server> server_;
  const HostContext &host_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_, as is stop_: both are written from other threads than the watcher's.
  std::vector<std::string> links_;
  // What the server was given last; once the thread runs, only the watcher touches it.
  std::vector<Server::Network> pushed_;
  std::chrono::seconds restart_every_;
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace

StandIn conmon_server_stand_in() {
  // Shared by the option callbacks and start, which all outlive this function; each holds a share
  // that keeps the options alive.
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
         // The three silence options write the same field, so they do not combine: the one read
         // last counts.
         options->silence = Server::Silence::All;
         return std::string();
       }},
      {"--conmon-server-silent-keepalives", nullptr, "leave keepalives unanswered (clients time out)",
       [options](const char *) {
         options->silence = Server::Silence::Keepalives;
         return std::string();
       }},
      {"--conmon-server-silent-answers", nullptr, "answer keepalives only",
       [options](const char *) {
         options->silence = Server::Silence::Answers;
         return std::string();
       }},
      {"--conmon-server-status", "OPCODE:STATUS",
       "answer requests of that opcode with that status, 3 to 13 (repeatable; 0x0310:13 for SUBSCRIBE)",
       [options](const char *v) { return pair_option(v, options->statuses); }},
      {"--conmon-server-answer-opcode", "OPCODE:OTHER", "answer requests of that opcode with another opcode",
       [options](const char *v) { return pair_option(v, options->answer_opcodes); }},
      {"--conmon-server-drop-answers", "N", "leave the first N answers unsent",
       [options](const char *v) { return number_option(v, 1, 1000000, &options->drop); }},
      {"--conmon-server-double-answers", nullptr, "send every answer twice",
       [options](const char *) {
         options->doubled = true;
         return std::string();
       }},
      {"--conmon-server-delay", "MS", "send every answer this late",
       [options](const char *v) { return number_option(v, 1, 600000, &options->delay_ms); }},
      {"--conmon-server-restart-every", "SECONDS", "restart the server (forgetting its clients) this often",
       [options](const char *v) { return number_option(v, 1, 86400, &options->restart_every_s); }},
  };
  s.start = [options](const HostContext &host, std::string *error) -> std::unique_ptr<Running> {
    Server::Settings settings;
    settings.port = static_cast<uint16_t>(options->port);
    settings.version = static_cast<uint16_t>(options->version);
    settings.server_flags = static_cast<uint16_t>(options->flags);
    std::vector<std::string> links;
    for (const auto &link : host.network.host_links()) {
      // Only as many links as the host has networks are taken, the first ones: with three links
      // and two networks, the third is left out. Names and records are added together and stay in
      // the same order.
      if (links.size() >= host.networks)
        break;
      links.push_back(link.name);
      settings.networks.push_back(network_of(link.name));
    }
    std::unique_ptr<Server> server;
    try {
      // The constructor reports failure by throwing; the text is handed to the caller, with null
      // as the sign that nothing runs.
      server = std::make_unique<Server>(settings);
    } catch (const std::exception &e) {
      *error = e.what();
      return nullptr;
    }
    server->set_silence(options->silence);
    for (const auto &[opcode, status] : options->statuses)
      server->set_status(opcode, status);
    for (const auto &[opcode, other] : options->answer_opcodes)
      server->set_answer_opcode(opcode, other);
    // Options not given pass their defaults here: 0 answers dropped, none doubled, a delay of 0.
    server->drop_answers(static_cast<unsigned>(options->drop));
    server->double_answers(options->doubled);
    server->delay_answers(std::chrono::milliseconds(options->delay_ms));
    // Printed before the return below moves the server away, as the port is read from it.
    std::printf("daved-hostsim: ConMon server on UDP %s:%u\n", settings.address.c_str(), server->port());
    std::fflush(stdout);
    return std::make_unique<RunningServer>(std::move(server), host, std::move(links),
                                           std::chrono::seconds(options->restart_every_s));
  };
  return s;
}

}  // namespace daved_hostsim
