// The daved-hostsim program as its user drives it: every line typed on
// standard input, the empty one too, is answered there exactly as on the
// command channel, whole and ended by an empty line; a long answer reaches
// a reader that pauses whole while others are served; the host's own device
// journals what the ConMon server hands it; and --control takes only a
// socket left over by a run that is gone, never a file or a socket someone
// listens on.
#include <gtest/gtest.h>

#ifdef DAVED_HOSTSIM_PROGRAM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
  // Sends the text as it stands: one command line or more.
  bool say(const std::string &text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The command's answer: its lines up to the empty line that ends it.
  std::vector<std::string> ask(const std::string &command) {
    return say(command + "\n") ? answer() : std::vector<std::string>{};
  }
  // The next answer's lines, up to the empty line that ends it.
  std::vector<std::string> answer() {
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < until) {
      if (const size_t eol = pending_.find('\n', at_); eol != std::string::npos) {
        const std::string line = pending_.substr(at_, eol - at_);
        at_ = eol + 1;
        if (line.empty())
          return lines;
        lines.push_back(line);
        continue;
      }
      if (!take(pending_.size() - at_ + 1))
        break;
    }
    lines.push_back("(no end of answer)");
    return lines;
  }
  // Reads (bounded) until that many bytes have come and not yet been taken
  // as lines; false when the connection ends or nothing comes.
  bool take(size_t bytes) {
    pending_.erase(0, at_);
    at_ = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (pending_.size() < bytes && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      char buf[65536];
      if (poll(&p, 1, 100) > 0) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
          return false;
        pending_.append(buf, static_cast<size_t>(n));
      }
    }
    return pending_.size() >= bytes;
  }

 private:
  int fd_ = -1;
  std::string pending_;
  size_t at_ = 0;  // where the lines not yet taken start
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

TEST(HostsimProgram, TheHostsOwnDeviceJournalsAndEveryLineIsAnsweredOnTheTerminalAsOnTheChannel) {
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
  // FROM is an entry's index, in decimal; past the end there is nothing.
  const struct {
    const char *from;
    size_t lines;  // 0: an error
  } froms[] = {{"0", 3},  {"1", 2},  {"7", 1},   {"x", 0},   {"-1", 0},
               {"+1", 0}, {"1x", 0}, {"0x1", 0}, {"1.5", 0}, {"99999999999999999999999", 0},
               {"1 2", 0}};
  for (const auto &f : froms) {
    SCOPED_TRACE(f.from);
    const std::vector<std::string> answer = channel.ask(std::string("journal daved-host ") + f.from);
    ASSERT_FALSE(answer.empty());
    if (f.lines == 0) {
      EXPECT_EQ(answer, std::vector<std::string>{
                            "error: usage: journal NAME [FROM], FROM an entry's index (0, 1, ...)"});
    } else {
      EXPECT_EQ(answer.size(), f.lines) << ::testing::PrintToString(answer);
      EXPECT_EQ(answer[0], "journal daved-host " + std::to_string(f.lines - 1));
    }
  }

  // Every line gets an answer: an empty one and an unknown command an error
  // naming the commands, `help` what each takes.
  const std::string commands =
      "; the commands: set, temp, vanish, return, reboot, fault, add, remove, levels, firmware, manager,"
      " journal, clients, help (help: what each takes)";
  EXPECT_EQ(channel.ask(""), std::vector<std::string>{"error: an empty line" + commands});
  EXPECT_EQ(channel.ask("  \r"), std::vector<std::string>{"error: an empty line" + commands});
  EXPECT_EQ(channel.ask("no-such-command sim-sferon-1"),
            std::vector<std::string>{"error: unknown command 'no-such-command'" + commands});
  EXPECT_EQ(channel.ask(std::string(5000, 'a')),
            std::vector<std::string>{"error: a line of more than 4096 bytes, not run"});
  EXPECT_EQ(channel.ask("manager"), std::vector<std::string>{"manager dvd0"}) << "the next line is whole";
  const std::vector<std::string> help = channel.ask("help");
  ASSERT_GT(help.size(), 14u);
  EXPECT_NE(
      std::find(help.begin(), help.end(),
                "  journal NAME [FROM]        the vendor messages the device received, from entry FROM (0):"),
      help.end());
  EXPECT_EQ(help.back(), "Every line gets an answer, of one line or more, ended by an empty line.");

  // Every command, typed, answers what the channel answers, all of it.
  for (const char *command : {"journal daved-host", "manager", "clients", "journal sim-sferon-1",
                              "levels nobody 1", "no-such-command", "", "help", "journal daved-host x"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> asked = channel.ask(command);
    ASSERT_FALSE(asked.empty());
    ASSERT_TRUE(host.command(command));
    EXPECT_EQ(host.answer(kPatienceMs), asked);
  }
  EXPECT_EQ(channel.ask("manager"), std::vector<std::string>{"manager dvd0"});
  EXPECT_EQ(channel.ask("clients").size(), 2u) << "the probe's connection";
}

// A journal of megabytes reaches a reader that stops reading for a while,
// whole, and the terminal and other connections are answered meanwhile; the
// lines sent after it are answered after it, in order.
TEST(HostsimProgram, ALongAnswerReachesAReaderThatPausesWhileOthersAreServed) {
  ASSERT_TRUE(daved_test::in_private_netns());
  Scratch scratch;
  const std::string socket_path = scratch.path("control");
  Hostsim host({"--all", "--control", socket_path});
  ASSERT_TRUE(host.wait_for("running;", kPatienceMs)) << host.seen();

  // 3,000 messages of the application's size to the microphone: a journal
  // of about 6 MB, far more than the socket holds.
  constexpr size_t kMessages = 3000;
  ConmonPeer peer;
  ASSERT_EQ(peer.request(IpcBytes(0x1503, 0x0100, 0, 44).h16(4, 1).text(10, "slow").h16(42, 10)), 1);
  std::vector<uint8_t> body(1028, 0x5a);
  body[0] = 0x00;
  body[1] = 0x0b;
  for (size_t i = 0; i < kMessages; ++i)
    ASSERT_EQ(peer.request(send_message(static_cast<uint16_t>(2 + i), "sim-sferon-1", "KestovAu", body)), 1);

  Channel slow(socket_path, kPatienceMs);
  Channel other(socket_path, kPatienceMs);
  ASSERT_TRUE(slow.open() && other.open());
  ASSERT_TRUE(slow.say("journal sim-sferon-1\nmanager\n"));
  ASSERT_TRUE(slow.take(256 * 1024));
  // The pause is the point: longer than a reader may ever be kept waiting for.
  const auto paused = std::chrono::steady_clock::now();
  EXPECT_EQ(other.ask("manager"), std::vector<std::string>{"manager dvd0"});
  ASSERT_TRUE(host.command("manager"));
  EXPECT_EQ(host.answer(kPatienceMs), std::vector<std::string>{"manager dvd0"});
  std::this_thread::sleep_until(paused + std::chrono::seconds(3));

  const std::vector<std::string> journal = slow.answer();
  ASSERT_EQ(journal.size(), kMessages + 1) << journal.back();
  EXPECT_EQ(journal[0], "journal sim-sferon-1 " + std::to_string(kMessages));
  for (size_t i = 0; i < kMessages; ++i)
    ASSERT_EQ(journal[1 + i].substr(0, journal[1 + i].find(' ')), std::to_string(i));
  EXPECT_EQ(slow.answer(), std::vector<std::string>{"manager dvd0"});

  // A reader that goes away in the middle of an answer takes it with it;
  // the rest are served as before.
  {
    Channel gone(socket_path, kPatienceMs);
    ASSERT_TRUE(gone.say("journal sim-sferon-1\n"));
    ASSERT_TRUE(gone.take(4096));
  }
  EXPECT_EQ(other.ask("manager"), std::vector<std::string>{"manager dvd0"});
  EXPECT_EQ(slow.ask("journal sim-sferon-1 2999").size(), 2u);
}

// What --control finds at its path: a file and a socket someone listens on
// stay as they are and the program does not start, nor does it for a path
// no socket can take; a socket nobody listens on (a run that ended without
// removing it) is replaced.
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

  // Refused before anything starts, in one line that names the path and why.
  const struct {
    const char *what;
    std::string path;
    const char *why;
    bool there;
  } refused[] = {
      {"a regular file", file, "not a socket", true},
      {"a socket another program listens on", live, "listens on this socket", true},
      {"a path too long for a socket", scratch.path(std::string(120, 'p').c_str()), "bytes long", false},
      {"a folder that is not there", scratch.path("none/control"), "there is no folder", false},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    struct stat before {};
    ASSERT_EQ(lstat(c.path.c_str(), &before) == 0, c.there);
    Hostsim host({"--all", "--control", c.path});
    EXPECT_FALSE(host.wait_for("running;", kPatienceMs)) << "it must not start";
    const int status = host.exit_status(kPatienceMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << host.seen();
    EXPECT_EQ(host.seen().rfind("daved-hostsim: --control " + c.path + ": ", 0), 0u) << host.seen();
    EXPECT_EQ(std::count(host.seen().begin(), host.seen().end(), '\n'), 1) << host.seen();
    EXPECT_NE(host.seen().find(c.why), std::string::npos) << host.seen();
    struct stat after {};
    ASSERT_EQ(lstat(c.path.c_str(), &after) == 0, c.there) << "nothing deleted";
    if (c.there) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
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
