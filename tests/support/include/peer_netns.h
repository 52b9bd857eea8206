// A second network namespace for tests that need a peer on the far side of
// a link: a device's responder runs there, joined to the test's namespace by
// veth pairs, so its packets arrive on the test's interfaces as from another
// machine. Only for use inside the test launcher's private namespace.
#pragma once

#include <string>

namespace daved_test {

class PeerNetns {
 public:
  PeerNetns();
  ~PeerNetns();
  PeerNetns(const PeerNetns &) = delete;
  PeerNetns &operator=(const PeerNetns &) = delete;

  bool ok() const { return fd_ >= 0; }
  // Descriptor of the namespace, for setns() on a peer's thread.
  int fd() const { return fd_; }

  // A veth pair with fixed indexes: `local` here, `peer` moved into the peer
  // namespace; both up with multicast and the given addresses ("10.1.0.1/24").
  bool add_veth(const std::string &local, int local_index, const std::string &local_cidr,
                const std::string &peer, int peer_index, const std::string &peer_cidr);

 private:
  int fd_ = -1;
};

}  // namespace daved_test
