#include "peer_netns.h"

#include "netns_check.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace daved_test {

namespace {

bool run(const std::string &command) {
  return std::system(command.c_str()) == 0;
}

}  // namespace

PeerNetns::PeerNetns() {
  if (!in_private_netns()) {
    return;  // never touch the host's interfaces
  }
  // A thread of its own moves into a new namespace; the descriptor keeps the
  // namespace alive after the thread has ended.
  std::thread([this] {
    if (::unshare(CLONE_NEWNET) == 0) {
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY);  // inherited by the ip commands below
    }
  }).join();
  if (fd_ >= 0 && !run("nsenter --net=/proc/self/fd/" + std::to_string(fd_) + " ip link set lo up")) {
    ::close(fd_);
    fd_ = -1;
  }
}

PeerNetns::~PeerNetns() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool PeerNetns::add_veth(const std::string &local, int local_index, const std::string &local_cidr,
                         const std::string &peer, int peer_index, const std::string &peer_cidr) {
  if (fd_ < 0) {
    return false;
  }
  const std::string ns = "/proc/self/fd/" + std::to_string(fd_);
  const std::string in_peer = "nsenter --net=" + ns + " ip ";
  return run("ip link add " + local + " index " + std::to_string(local_index) + " type veth peer name " +
             peer + " index " + std::to_string(peer_index)) &&
         run("ip link set " + peer + " netns " + ns) && run("ip addr add " + local_cidr + " dev " + local) &&
         run("ip link set " + local + " multicast on up") &&
         run(in_peer + "addr add " + peer_cidr + " dev " + peer) &&
         run(in_peer + "link set " + peer + " multicast on up");
}

}  // namespace daved_test
