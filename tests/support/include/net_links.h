// Network links for tests that need more than loopback. Tests run in a
// private network namespace of their own (scripts/netns-run.sh), so they may
// create veth pairs and bridges freely; everything goes when the test's
// process ends.
#pragma once

#include <string>
#include <vector>

namespace daved_test {

// Runs `ip` with these arguments (no shell in between). On failure the
// command and its error output are in *error.
bool run_ip(const std::vector<std::string> &args, std::string *error = nullptr);

// A veth pair; an index of 0 lets the kernel choose.
bool add_veth_pair(const std::string &a, const std::string &b, int index_a = 0, int index_b = 0);
bool add_bridge(const std::string &name);
bool set_link_up(const std::string &name);
bool set_link_mac(const std::string &name, const std::string &mac);
bool set_link_master(const std::string &name, const std::string &bridge);
// cidr like "10.9.0.1/24".
bool add_address(const std::string &name, const std::string &cidr);

// A sysfs of the test's own network namespace. /sys shows the namespace of
// whoever mounted it, so this mounts a fresh sysfs in a private mount
// namespace of the test process. Call before the process starts threads.
class NamespaceSysfs {
 public:
  NamespaceSysfs();
  ~NamespaceSysfs();
  NamespaceSysfs(const NamespaceSysfs &) = delete;
  NamespaceSysfs &operator=(const NamespaceSysfs &) = delete;

  // Empty when the mount failed; error() says why.
  const std::string &net_root() const { return net_root_; }
  const std::string &error() const { return error_; }

 private:
  std::string mount_point_;
  std::string net_root_;
  std::string error_;
};

// A made-up sysfs tree (<root>/<name>/...) for link kinds that cannot be
// created in a test namespace, such as wireless links.
class FakeSysfs {
 public:
  struct Link {
    std::string name;
    int ifindex = 0;
    std::string devtype;  // DEVTYPE in uevent, empty for none
    std::string carrier;  // file left out when empty
    std::string speed;    // file left out when empty
    bool wireless = false;
    bool device = false;
    std::string address;  // MAC address as sysfs writes it, "02:00:00:00:00:01"
  };

  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs &) = delete;
  FakeSysfs &operator=(const FakeSysfs &) = delete;

  const std::string &root() const { return root_; }
  void add(const Link &link);

 private:
  std::string root_;
};

// Waits, at most timeout_ms, until the link's carrier is up (the kernel sets
// it shortly after both ends of a veth pair are up, later under load).
bool wait_for_running(const std::string &name, int timeout_ms = 30000);

// The kernel's index of an interface, 0 when there is none.
int link_index(const std::string &name);

// The interface's MAC address as sysfs writes it; empty when there is none.
std::string link_mac(const std::string &name);

}  // namespace daved_test
