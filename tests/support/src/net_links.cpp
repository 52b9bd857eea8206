#include "net_links.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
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

extern char **environ;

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
  std::vector<char *> argv;
  std::string program = "ip";
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string &a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int pipefd[2];
  if (pipe(pipefd) < 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  std::string output;
  char buf[256];
  ssize_t got;
  while ((got = read(pipefd[0], buf, sizeof buf)) > 0) {
    output.append(buf, static_cast<size_t>(got));
  }
  close(pipefd[0]);
  int status = 0;
  bool ok = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && error != nullptr) {
    *error = "ip";
    for (const std::string &a : args) {
      *error += " " + a;
    }
    *error += ": " + (rc != 0 ? std::string(std::strerror(rc)) : output);
  }
  return ok;
}

bool add_veth_pair(const std::string &a, const std::string &b, int index_a, int index_b) {
  std::vector<std::string> args = {"link", "add", "name", a};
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
  const auto *b = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

int link_index(const std::string &name) {
  return static_cast<int>(if_nametoindex(name.c_str()));
}

NamespaceSysfs::NamespaceSysfs() {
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
    rmdir(mount_point_.c_str());
    mount_point_.clear();
    return;
  }
  net_root_ = mount_point_ + "/class/net";
}

NamespaceSysfs::~NamespaceSysfs() {
  if (!mount_point_.empty()) {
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
