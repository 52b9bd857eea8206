// The simulated devices' adverts and ARCP ports: a number of devices of the
// three kinds (taken in turn), each with an address of its own on every
// network of the host, published by a multicast DNS responder in the peer
// namespace, where they reach the host across the simulated links as from
// other machines; each device answers ARCP on its own address and port.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "multicast_dns_responder.h"
#include "sim_device.h"
#include "stand_ins.h"

extern char **environ;

namespace daved_hostsim {

namespace {

struct DevicesOptions {
  unsigned long count = 3;
  arcp_responder::Faults arcp_faults;
};

// The ARCP fault modes by name, for --arcp-fault.
bool apply_arcp_fault(const std::string &mode, arcp_responder::Faults &f) {
  if (mode == "drop-all") {
    f.drop_all = true;
  } else if (mode == "late") {
    f.delay_ms = 500;
  } else if (mode == "other-port") {
    f.from_other_port = true;
  } else if (mode == "wrong-seqnum") {
    f.wrong_seqnum = true;
  } else if (mode == "status-zero") {
    f.status_zero = true;
  } else if (mode == "size-above") {
    f.size_above_datagram = true;
  } else if (mode == "short") {
    f.short_datagram = true;
  } else if (mode == "duplicate") {
    f.duplicates = 1;
  } else {
    return false;
  }
  return true;
}

// Runs a program (no shell) and waits for it; true when it exits with 0.
bool run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Interface indexes inside the peer namespace, looked up on a thread of its own.
std::vector<uint32_t> peer_indexes(int peer_fd, const std::vector<std::string> &names) {
  std::vector<uint32_t> out(names.size(), 0);
  std::thread([&] {
    if (setns(peer_fd, CLONE_NEWNET) == 0) {
      for (size_t i = 0; i < names.size(); ++i) {
        out[i] = if_nametoindex(names[i].c_str());
      }
    }
  }).join();
  return out;
}

class RunningDevices : public Running {
 public:
  explicit RunningDevices(int peer_fd) {
    MulticastDnsResponderOptions opt;
    opt.netns_fd = peer_fd;
    responder_ = std::make_unique<MulticastDnsResponder>(opt);
    adverts_ = std::make_unique<SimDeviceAdverts>(*responder_);
    arcp_ = std::make_unique<SimDeviceArcp>(peer_fd);
  }
  bool start() { return responder_->start(); }
  // Opens the device's ARCP ports, then advertises it.
  bool publish(const SimDevice &d, const arcp_responder::Faults &faults, std::string *error) {
    if (!arcp_->start(d, error)) {
      return false;
    }
    for (arcp_responder::ArcpResponder *port : arcp_->responders(d.name)) {
      port->set_faults(faults);
    }
    adverts_->publish(d);
    return true;
  }
  ~RunningDevices() override {
    adverts_.reset();
    responder_->stop();
    arcp_.reset();
  }

 private:
  std::unique_ptr<MulticastDnsResponder> responder_;
  std::unique_ptr<SimDeviceAdverts> adverts_;
  std::unique_ptr<SimDeviceArcp> arcp_;
};

// Outside a private namespace the devices would advertise on the host's real
// network, so they stay off.
class NothingRunning : public Running {};

}  // namespace

StandIn devices_stand_in() {
  auto options = std::make_shared<DevicesOptions>();
  StandIn s;
  s.name = "simulated devices";
  s.flag = "--devices";
  s.help = "advertise simulated devices over multicast DNS on the simulated networks";
  s.in_all = true;
  s.options = {
      {"--device-count", "N",
       "number of simulated devices, of the three kinds in turn (default 3; 22, 100, 250...)",
       [options](const char *v) {
         if (!parse_number(v, 1, 250, &options->count)) {
           return std::string("expects a number from 1 to 250");
         }
         return std::string();
       }},
      {"--arcp-fault", "MODE",
       "make every device's ARCP port misbehave: drop-all, late, other-port, wrong-seqnum, status-zero, "
       "size-above, short or duplicate (may be given more than once)",
       [options](const char *v) {
         if (!apply_arcp_fault(v, options->arcp_faults)) {
           return std::string(
               "expects drop-all, late, other-port, wrong-seqnum, status-zero, size-above, short "
               "or duplicate");
         }
         return std::string();
       }},
  };
  s.start = [options](const HostContext &host, std::string *error) -> std::unique_ptr<Running> {
    if (!host.network.simulated()) {
      std::printf("daved-hostsim: simulated devices need a private network namespace; none advertised\n");
      std::fflush(stdout);
      return std::make_unique<NothingRunning>();
    }
    const int peer = host.network.peer_netns_fd();
    const std::string ns = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peer);
    const auto &plan = hostsim::sim_network_plan();
    std::vector<std::string> bridges;
    for (unsigned n = 0; n < host.networks && n < plan.size(); ++n) {
      // The responder answers from the bridge, which needs an address of its own there.
      const std::string prefix = plan[n].cidr.substr(0, plan[n].cidr.rfind('.') + 1);
      if (!run({"nsenter", "--net=" + ns, "ip", "addr", "add", prefix + "2/24", "dev", plan[n].bridge})) {
        *error = "cannot give " + plan[n].bridge + " an address in the peer namespace";
        return nullptr;
      }
      bridges.push_back(plan[n].bridge);
    }
    const std::vector<uint32_t> indexes = peer_indexes(peer, bridges);
    auto running = std::make_unique<RunningDevices>(peer);
    if (!running->start()) {
      *error = "the multicast DNS responder did not start";
      return nullptr;
    }
    for (unsigned long i = 0; i < options->count; ++i) {
      SimDevice d = SimDevice::numbered(static_cast<int>(i + 1), static_cast<int>(i % 3) + 1);
      for (size_t n = 0; n < bridges.size(); ++n) {
        const std::string prefix = plan[n].cidr.substr(0, plan[n].cidr.rfind('.') + 1);
        // Hosts .3 to .252 of each network: the device's own address there, on which its ARCP port answers.
        const std::string address = prefix + std::to_string(3 + i);
        if (!run({"nsenter", "--net=" + ns, "ip", "addr", "add", address + "/24", "dev", plan[n].bridge})) {
          *error = "cannot give device " + d.name + " the address " + address;
          return nullptr;
        }
        d.networks.push_back({indexes[n], address});
      }
      std::string arcp_error;
      if (!running->publish(d, options->arcp_faults, &arcp_error)) {
        *error = "cannot open the ARCP port of " + d.name + ": " + arcp_error;
        return nullptr;
      }
    }
    std::printf("daved-hostsim: %lu simulated devices advertised, with their ARCP ports, on %zu network(s)\n",
                options->count, bridges.size());
    std::fflush(stdout);
    return running;
  };
  return s;
}

}  // namespace daved_hostsim
