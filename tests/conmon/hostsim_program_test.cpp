// The daved-hostsim program as its user drives it: a command typed on
// standard input is answered there exactly as on the command channel, whole
// and ended by an empty line; the host's own device journals what the
// ConMon server hands it; and --control takes only a socket left over by
// a run that is gone, never a file or a socket someone listens on.
#include <gtest/gtest.h>

#ifdef DAVED_HOSTSIM_PROGRAM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim_process.h"
#include "ipc_bytes.h"
#include "netns_check.h"

namespace {

using conmon_test::Hostsim;
using conmon_test::IpcBytes;

constexpr int kPatienceMs = 60000;

// A folder of the test's own, removed with everything in it.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char name[] = "/tmp/hostsim-program.XXXXXX";
    dir = mkdtemp(name) != nullptr ? name : "";
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string path(const char *name) const { return (dir / name).string(); }
};

sockaddr_un unix_address(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A connection to the command channel, retried while the program starts.
class Channel {
 public:
  Channel(const std::string &path, int bound_ms) {
    const sockaddr_un a = unix_address(path);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (fd_ < 0 && std::chrono::steady_clock::now() < until) {
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
        fd_ = s;
        break;
      }
      close(s);
      pollfd none{-1, 0, 0};
      poll(&none, 0, 50);  // the program is still starting
    }
  }
  ~Channel() {
    if (fd_ >= 0)
      close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  // The command's answer: its lines up to the empty line that ends it.
  std::vector<std::string> ask(const std::string &command) {
    const std::string text = command + "\n";
    if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      return {};
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < until) {
      if (const size_t eol = pending_.find('\n'); eol != std::string::npos) {
        const std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        if (line.empty())
          return lines;
        lines.push_back(line);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      char buf[4096];
      if (poll(&p, 1, 100) > 0) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        pending_.append(buf, static_cast<size_t>(n));
      }
    }
    lines.push_back("(no end of answer)");
    return lines;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The local ConMon server's client, in datagrams written by hand.
class ConmonPeer {
 public:
  ConmonPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8900);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~ConmonPeer() { close(fd_); }
  // The status of the answer to the request (its sequence number and
  // opcode), or -1 when none comes.
  int request(const IpcBytes &r) {
    send(fd_, r.data(), r.size(), 0);
    uint16_t seq = 0, opcode = 0;
    std::memcpy(&seq, r.data() + 4, 2);
    std::memcpy(&opcode, r.data() + 6, 2);
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, kPatienceMs) > 0) {
      uint8_t d[2048];
      const ssize_t n = recv(fd_, d, sizeof d, 0);
      uint16_t s = 0, o = 0, status = 0;
      if (n < 10)
        continue;
      std::memcpy(&s, d + 4, 2);
      std::memcpy(&o, d + 6, 2);
      std::memcpy(&status, d + 8, 2);
      if (s == seq && o == opcode)
        return status;
    }
    return -1;
  }

 private:
  int fd_ = -1;
};

// SEND_MESSAGE of IPC version 0x1503: the control form, the target's name
// (empty: none), and a ConMon message of a head and `body` under `vendor`.
IpcBytes send_message(uint16_t seq, const std::string &target, const char *vendor,
                      const std::vector<uint8_t> &body) {
  const size_t total = 24 + body.size();
  IpcBytes r = IpcBytes(0x1503, 0x0400, 0, 52 + total)
                   .h16(4, seq)
                   .text(20, target)
                   .be16(52, 0xFFFF)
                   .be16(54, static_cast<uint16_t>(total))
                   .text(68, vendor);
  for (size_t i = 0; i < body.size(); ++i)
    r.fill(76 + i, 1, body[i]);
  return r;
}

TEST(HostsimProgram, TheHostsOwnDeviceJournalsAndTheTerminalAnswersAsTheChannelDoes) {
  ASSERT_TRUE(daved_test::in_private_netns());
  Scratch scratch;
  const std::string socket_path = scratch.path("control");
  Hostsim host({"--all", "--control", socket_path});
  ASSERT_TRUE(host.running());
  ASSERT_TRUE(host.wait_for("running;", kPatienceMs)) << host.seen();
  Channel channel(socket_path, kPatienceMs);
  ASSERT_TRUE(channel.open());

  // Messages without a target and to the host's own name reach the host's
  // own device; the server answers before it hands them on.
  ConmonPeer peer;
  ASSERT_EQ(peer.request(IpcBytes(0x1503, 0x0100, 0, 44).h16(4, 1).text(10, "probe").h16(42, 10)), 1);
  ASSERT_EQ(peer.request(send_message(2, "", "KestovAu", {0x00, 0x07, 0xAB})), 1);
  ASSERT_EQ(peer.request(send_message(3, "daved-host", "Dizidaza", {0x12, 0x34, 0x00, 0x83})), 1);
  std::vector<std::string> journal;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
       std::chrono::steady_clock::now() < until;) {
    journal = channel.ask("journal daved-host");
    if (!journal.empty() && journal[0] == "journal daved-host 2")
      break;
  }
  ASSERT_EQ(journal.size(), 3u) << ::testing::PrintToString(journal);
  // INDEX AT_MS TYPE HEX, the type as a device's journal reads it.
  auto entry = [](const std::string &line) {
    std::istringstream in(line);
    std::string index, at, type, hex;
    in >> index >> at >> type >> hex;
    return index + " " + type + " " + hex;
  };
  EXPECT_EQ(entry(journal[1]), "0 0x0007 0007ab");
  EXPECT_EQ(entry(journal[2]), "1 0x0083 12340083");
  EXPECT_EQ(channel.ask("journal daved-host 1").size(), 2u);

  // Every command, typed, answers what the channel answers, all of it.
  for (const char *command : {"journal daved-host", "manager", "clients", "journal sim-sferon-1",
                              "levels nobody 1", "no-such-command"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> asked = channel.ask(command);
    ASSERT_FALSE(asked.empty());
    ASSERT_TRUE(host.command(command));
    EXPECT_EQ(host.answer(kPatienceMs), asked);
  }
  EXPECT_EQ(channel.ask("manager"), std::vector<std::string>{"manager dvd0"});
  EXPECT_EQ(channel.ask("clients").size(), 2u) << "the probe's connection";
}

// What --control finds at its path: a file and a socket someone listens on
// stay as they are and the program does not start; a socket nobody listens
// on (a run that ended without removing it) is replaced.
TEST(HostsimProgram, ControlTakesOnlyASocketNobodyListensOn) {
  ASSERT_TRUE(daved_test::in_private_netns());
  Scratch scratch;

  const std::string file = scratch.path("notes.txt");
  std::ofstream(file) << "keep me\n";
  const std::string live = scratch.path("live.sock");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un live_address = unix_address(live);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&live_address), sizeof live_address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const std::string stale = scratch.path("stale.sock");
  {
    const int gone = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = unix_address(stale);
    ASSERT_EQ(bind(gone, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
    close(gone);
  }

  const struct {
    const char *what;
    std::string path;
    const char *why;
  } refused[] = {
      {"a regular file", file, "not a socket"},
      {"a socket another program listens on", live, "listens on this socket"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    struct stat before {};
    ASSERT_EQ(lstat(c.path.c_str(), &before), 0);
    Hostsim host({"--devices", "--control", c.path});
    EXPECT_FALSE(host.wait_for("running;", kPatienceMs)) << "it must not start";
    const int status = host.exit_status(kPatienceMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << host.seen();
    EXPECT_NE(host.seen().find("--control " + c.path + ": "), std::string::npos) << host.seen();
    EXPECT_NE(host.seen().find(c.why), std::string::npos) << host.seen();
    struct stat after {};
    ASSERT_EQ(lstat(c.path.c_str(), &after), 0) << "nothing deleted";
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  std::ifstream kept(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me\n");
  // The listener still has its socket: a new client reaches it.
  {
    Channel client(live, kPatienceMs);
    EXPECT_TRUE(client.open());
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kPatienceMs), 1);
  }
  close(listener);

  Hostsim host({"--devices", "--control", stale});
  ASSERT_TRUE(host.wait_for("running;", kPatienceMs)) << host.seen();
  {
    Channel channel(stale, kPatienceMs);
    ASSERT_TRUE(channel.open());
    EXPECT_EQ(channel.ask("journal sim-sferon-1"), std::vector<std::string>{"journal sim-sferon-1 0"});
  }
  host.stop();
  struct stat gone {};
  EXPECT_NE(lstat(stale.c_str(), &gone), 0) << "its own socket goes when it stops";
}

}  // namespace
#endif
