#include "sim_network.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char **environ;

namespace hostsim {

bool run_command(const std::vector<std::string> &args, std::string *error) {
  std::vector<char *> argv;
  std::vector<std::string> copy = args;
  for (std::string &a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) < 0) {
    if (error != nullptr) {
      *error = std::string("pipe: ") + std::strerror(errno);
    }
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  std::string output;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
    output.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  if (error != nullptr) {
    std::string line;
    for (const std::string &a : args) {
      line += (line.empty() ? "" : " ") + a;
    }
    while (!output.empty() && output.back() == '\n') {
      output.pop_back();
    }
    *error = line + ": " + (rc != 0 ? std::strerror(rc) : output);
  }
  return false;
}

namespace {

std::string mac_text(const std::array<uint8_t, 6> &mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

}  // namespace

const std::vector<SimLink> &sim_network_plan() {
  static const std::vector<SimLink> plan = {
      {"dvd0", {0x02, 0xda, 0x5e, 0x00, 0x00, 0x01}, "10.10.0.1/24", "dvd0p", "dbr0"},
      {"dvd1", {0x02, 0xda, 0x5e, 0x00, 0x01, 0x01}, "10.11.0.1/24", "dvd1p", "dbr1"},
  };
  return plan;
}

bool sim_network_in_private_namespace() {
  const char *mark = std::getenv("DAVED_IN_NETNS");
  return mark != nullptr && std::strcmp(mark, "1") == 0;
}

SimNetwork::SimNetwork() {
  simulated_ = sim_network_in_private_namespace();
  if (simulated_) {
    if (build()) {
      for (const SimLink &link : sim_network_plan()) {
        host_links_.push_back({link.name, link.mac});
      }
    }
  } else {
    read_host_links();
  }
}

SimNetwork::~SimNetwork() {
  // The links go with their peer namespace too, but only when the kernel
  // gets round to it (seconds later); a new instance must not find them.
  // An instance kept out by a live one (no claim) owns no links to remove.
  if (simulated_ && claim_fd_ >= 0) {
    remove_host_links();
  }
  if (peer_fd_ >= 0) {
    close(peer_fd_);
  }
  if (claim_fd_ >= 0) {
    close(claim_fd_);
  }
}

bool SimNetwork::claim_namespace() {
  // An abstract socket name belongs to the network namespace and is freed
  // when its holder dies, however it dies: while one is held, the links
  // here are a live instance's; once it is free, what is left is debris.
  claim_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (claim_fd_ < 0) {
    error_ = std::string("cannot claim the namespace: ") + std::strerror(errno);
    return false;
  }
  static constexpr char kClaim[] = "daved-hostsim.simulated-network";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, kClaim, sizeof kClaim - 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kClaim - 1);
  if (::bind(claim_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    error_ = errno == EADDRINUSE ? std::string("another simulated host runs in this namespace")
                                 : std::string("cannot claim the namespace: ") + std::strerror(errno);
    close(claim_fd_);
    claim_fd_ = -1;
    return false;
  }
  return true;
}

void SimNetwork::remove_host_links() {
  for (const SimLink &link : sim_network_plan()) {
    if (if_nametoindex(link.name.c_str()) != 0) {
      // Deleting one end of a veth pair deletes its peer with it.
      run_command({"ip", "link", "del", link.name}, nullptr);
    }
  }
}

bool SimNetwork::build() {
  if (!claim_namespace()) {
    return false;
  }
  // Left by an instance that is gone (killed, or its links not yet reaped).
  remove_host_links();
  // A thread of its own moves into a new namespace; the descriptor keeps the
  // namespace alive after the thread has ended and names it for the tools.
  int err = 0;
  std::thread([this, &err] {
    if (::unshare(CLONE_NEWNET) == 0) {
      peer_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
    }
    err = errno;
  }).join();
  if (peer_fd_ < 0) {
    error_ = std::string("cannot create the peer namespace: ") + std::strerror(err);
    return false;
  }
  if (!run_command(
          {"nsenter", "--net=/proc/self/fd/" + std::to_string(peer_fd_), "ip", "link", "set", "lo", "up"},
          &error_)) {
    return false;
  }
  for (const SimLink &link : sim_network_plan()) {
    if (!add_link(link)) {
      return false;
    }
  }
  return true;
}

bool SimNetwork::add_link(const SimLink &link) {
  const std::string ns = "/proc/self/fd/" + std::to_string(peer_fd_);
  auto in_peer = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"nsenter", "--net=" + ns, "ip"});
    return run_command(args, &error_);
  };
  auto here = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return run_command(args, &error_);
  };
  std::array<uint8_t, 6> peer_mac = link.mac;
  peer_mac[5] = 0xfe;
  // The bridge outlives its link when the link is made anew.
  return here({"link", "add", link.name, "address", mac_text(link.mac), "type", "veth", "peer", "name",
               link.peer_name, "address", mac_text(peer_mac)}) &&
         here({"link", "set", link.peer_name, "netns", ns}) &&
         here({"addr", "add", link.cidr, "dev", link.name}) &&
         here({"link", "set", link.name, "multicast", "on", "up"}) &&
         (run_command({"nsenter", "--net=" + ns, "ip", "link", "show", link.bridge}, nullptr) ||
          in_peer({"link", "add", link.bridge, "type", "bridge"})) &&
         in_peer({"link", "set", link.peer_name, "master", link.bridge}) &&
         in_peer({"link", "set", link.bridge, "multicast", "on", "up"}) &&
         in_peer({"link", "set", link.peer_name, "multicast", "on", "up"});
}

bool SimNetwork::remake_link(size_t network) {
  if (!simulated_ || peer_fd_ < 0 || network >= sim_network_plan().size()) {
    error_ = "no simulated link " + std::to_string(network);
    return false;
  }
  const SimLink &link = sim_network_plan()[network];
  error_.clear();
  return (if_nametoindex(link.name.c_str()) == 0 || run_command({"ip", "link", "del", link.name}, &error_)) &&
         add_link(link);
}

void SimNetwork::read_host_links() {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    return;
  }
  for (ifaddrs *ifa = list; ifa != nullptr && host_links_.size() < 16; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) {
      continue;
    }
    const auto *ll = reinterpret_cast<const sockaddr_ll *>(ifa->ifa_addr);
    if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6) {
      continue;
    }
    HostLink link;
    link.name = ifa->ifa_name;
    std::memcpy(link.mac.data(), ll->sll_addr, 6);
    host_links_.push_back(link);
  }
  freeifaddrs(list);
}

}  // namespace hostsim
