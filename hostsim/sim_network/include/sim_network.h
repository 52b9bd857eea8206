// The simulated audio network of the host, laid out as a user's is.
//
// Inside a private network namespace (scripts/netns-run.sh sets
// DAVED_IN_NETNS) the host gets its Daved interfaces: one veth link per
// network with a fixed name, MAC and address, whose far end sits in a peer
// namespace that stands for the audio network, attached there to one bridge
// per network. Simulated devices join a network by putting a link of their
// own on that network's bridge (or by binding inside the peer namespace,
// entered with setns(peer_netns_fd(), CLONE_NEWNET) on a thread of their own).
//
//   network   host link   host MAC            host address    peer link   bridge
//   0         dvd0        02:da:5e:00:00:01   10.10.0.1/24    dvd0p       dbr0
//   1         dvd1        02:da:5e:00:01:01   10.11.0.1/24    dvd1p       dbr1
//
// Outside a private namespace nothing is created and no link is changed;
// the host's own Ethernet links are reported instead. Inside one, the links
// are removed again when the network is destroyed, and links left by an
// instance that is gone are replaced; a second instance beside a live one
// fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace hostsim {

struct SimLink {
  std::string name;            // host side, e.g. "dvd0"
  std::array<uint8_t, 6> mac;  // host side
  std::string cidr;            // host side, e.g. "10.10.0.1/24"
  std::string peer_name;       // far end in the peer namespace
  std::string bridge;          // bridge of the network in the peer namespace
};

// Runs a program (found on PATH) with fixed arguments, no shell in between.
// On failure the command line and its error output are in *error (may be null).
bool run_command(const std::vector<std::string> &args, std::string *error);

// The fixed plan of the two networks.
const std::vector<SimLink> &sim_network_plan();

// True when this process runs in a private namespace of scripts/netns-run.sh.
bool sim_network_in_private_namespace();

class SimNetwork {
 public:
  // Inside a private namespace: builds both networks, or fails with the
  // reason in error(). Outside one: changes nothing.
  SimNetwork();
  ~SimNetwork();
  SimNetwork(const SimNetwork &) = delete;
  SimNetwork &operator=(const SimNetwork &) = delete;

  bool simulated() const { return simulated_; }
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }

  // The host's links that Daved may use: both simulated links, or outside a
  // namespace the host's own Ethernet-like links (at most 16).
  struct HostLink {
    std::string name;
    std::array<uint8_t, 6> mac;
  };
  const std::vector<HostLink> &host_links() const { return host_links_; }

  // The host's link of a network removed and made anew as it was (a new
  // interface index; the same name, MACs, address and bridge), as when its
  // host restarts. False with error() saying why.
  bool remake_link(size_t network);

  // The peer namespace (-1 outside a private namespace).
  int peer_netns_fd() const { return peer_fd_; }

 private:
  bool build();
  // One simulated network per namespace: false while another instance
  // holds it.
  bool claim_namespace();
  bool add_link(const SimLink &link);
  void remove_host_links();
  void read_host_links();

  bool simulated_ = false;
  int peer_fd_ = -1;
  int claim_fd_ = -1;
  std::string error_;
  std::vector<HostLink> host_links_;
};

}  // namespace hostsim
