/*
 * Builds and inspects network links for tests: the ip tool creates and changes them, ioctls on a
 * short-lived datagram socket read their state, and two classes offer link attributes as
 * sysfs-style directories. The link-changing helpers all go through run_ip and pass on its success
 * or failure. One class mounts the kernel's own sysfs read-only, the other writes a plain file
 * tree that needs no real links. Both own a directory under /tmp from constructor to destructor,
 * and an empty path means there is nothing to clean up.
 */
#include "net_links.h"

#include "sim_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace daved_test {

namespace {

std::string make_temp_dir(const char *prefix) {
  std::string templ = std::string("/tmp/") + prefix + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    return {};
  }
  return templ;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text << "\n";
}

}  // namespace

bool run_ip(const std::vector<std::string> &args, std::string *error) {
  std::vector<std::string> command = {"ip"};
  command.insert(command.end(), args.begin(), args.end());
  return hostsim::run_command(command, error);
}

bool add_veth_pair(const std::string &a, const std::string &b, int index_a, int index_b) {
  std::vector<std::string> args = {"link", "add", "name", a};
  // Position decides which end an index belongs to: before "type" it is the first end's, after the
  // peer's name the second's. With a = v0, b = v1, index_a = 5 and index_b = 0 the command is "ip
  // link add name v0 index 5 type veth peer name v1", and the kernel picks v1's index.
  if (index_a != 0) {
    args.insert(args.end(), {"index", std::to_string(index_a)});
  }
  args.insert(args.end(), {"type", "veth", "peer", "name", b});
  if (index_b != 0) {
    args.insert(args.end(), {"index", std::to_string(index_b)});
  }
  return run_ip(args);
}

bool add_bridge(const std::string &name) {
  return run_ip({"link", "add", "name", name, "type", "bridge"});
}

bool set_link_up(const std::string &name) {
  return run_ip({"link", "set", name, "up"});
}

bool set_link_mac(const std::string &name, const std::string &mac) {
  return run_ip({"link", "set", name, "address", mac});
}

bool set_link_master(const std::string &name, const std::string &bridge) {
  return run_ip({"link", "set", name, "master", bridge});
}

bool add_address(const std::string &name, const std::string &cidr) {
  return run_ip({"address", "add", cidr, "dev", name});
}

bool wait_for_running(const std::string &name, int timeout_ms) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return false;
  }
  bool running = false;
  // A time-out of 25 gives checks at about 0, 10 and 20 ms; 0 still checks once. A link that does
  // not exist yet counts as not running and is asked for again.
  for (int waited = 0; !running && waited <= timeout_ms; waited += 10) {
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    running = ioctl(sock, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
    if (!running) {
      usleep(10000);
    }
  }
  close(sock);
  return running;
}

std::string link_mac(const std::string &name) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return {};
  }
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
  int rc = ioctl(sock, SIOCGIFHWADDR, &request);
  close(sock);
  if (rc < 0) {
    return {};
  }
  // Where plain char is signed, a byte such as 0xaa would print as ffffffaa without this cast.
  const auto *b = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

int link_index(const std::string &name) {
  return static_cast<int>(if_nametoindex(name.c_str()));
}

NamespaceSysfs::NamespaceSysfs() {
  // The new mount namespace outlives this object: the destructor takes down the mount but does not
  // switch back.
  if (unshare(CLONE_NEWNS) < 0) {
    error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return;
  }
  // Keep the new mount out of the host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    error_ = std::string("making / private: ") + std::strerror(errno);
    return;
  }
  mount_point_ = make_temp_dir("daved-sysfs-");
  if (mount_point_.empty()) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  if (mount("sysfs", mount_point_.c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) <
      0) {
    error_ = std::string("mount sysfs: ") + std::strerror(errno);
    // The message is built first because rmdir may change errno; the cleared path keeps the
    // destructor from unmounting.
    rmdir(mount_point_.c_str());
    mount_point_.clear();
    return;
  }
  net_root_ = mount_point_ + "/class/net";
}

NamespaceSysfs::~NamespaceSysfs() {
  if (!mount_point_.empty()) {
    // The lazy unmount works even while files in it are open, and rmdir fails on a directory still
    // mounted on.
    umount2(mount_point_.c_str(), MNT_DETACH);
    rmdir(mount_point_.c_str());
  }
}

FakeSysfs::FakeSysfs() : root_(make_temp_dir("daved-fake-sysfs-")) {}

FakeSysfs::~FakeSysfs() {
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

void FakeSysfs::add(const Link &link) {
  const std::string dir = root_ + "/" + link.name;
  std::filesystem::create_directories(dir);
  write_file(dir + "/ifindex", std::to_string(link.ifindex));
  write_file(dir + "/type", "1");
  write_file(dir + "/address", link.address);
  std::string uevent = "INTERFACE=" + link.name + "\nIFINDEX=" + std::to_string(link.ifindex);
  if (!link.devtype.empty()) {
    uevent = "DEVTYPE=" + link.devtype + "\n" + uevent;
  }
  write_file(dir + "/uevent", uevent);
  // An empty carrier or speed leaves its file out, so a reader finds it missing rather than blank.
  if (!link.carrier.empty()) {
    write_file(dir + "/carrier", link.carrier);
  }
  if (!link.speed.empty()) {
    write_file(dir + "/speed", link.speed);
  }
  if (link.wireless) {
    std::filesystem::create_directories(dir + "/wireless");
  }
  if (link.device) {
    std::filesystem::create_directories(dir + "/device");
  }
}

}  // namespace daved_test
