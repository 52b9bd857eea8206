// The ConMon server stand-in against datagrams written by hand.
#include "fake_conmon_server.h"
#include "ipc_bytes.h"
#include "netns_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

using conmon_test::IpcBytes;

namespace {

class FakeConmonServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    hostsim::FakeConmonServer::Settings s;
    // Port 0 lets the kernel pick a free port, so the real number has to be asked from the server
    // after it is constructed.
    s.port = 0;
    s.networks = {{7, true, inet_addr("10.10.0.1")}};
    server_ = std::make_unique<hostsim::FakeConmonServer>(s);
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->port());
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Connecting a UDP socket fixes its peer: send needs no address and datagrams from other
    // senders are not delivered to it.
    ASSERT_EQ(connect(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  }
  void TearDown() override {
    close(sock_);
    for (int fd : more_)
      close(fd);
  }

  // Another client socket, a connection of its own to the server.
  int another_client() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->port());
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be used in
    // a function that returns int.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    more_.push_back(fd);
    return fd;
  }
  void send(const IpcBytes &m) { send(sock_, m); }
  static void send(int fd, const IpcBytes &m) { ::send(fd, m.data(), m.size(), 0); }
  // Waits for an answer as long as a busy machine may take; "nothing comes"
  // checks pass a short wait of their own.
  std::vector<uint8_t> receive(int wait_ms = 30000) { return receive(sock_, wait_ms); }
  static std::vector<uint8_t> receive(int fd, int wait_ms) {
    pollfd p = {fd, POLLIN, 0};
    // An empty result stands for a timeout, a failed poll or recv, or a datagram without bytes;
    // callers treat them all as "nothing came".
    if (poll(&p, 1, wait_ms) <= 0)
      return {};
    std::vector<uint8_t> d(7000);
    ssize_t n = recv(fd, d.data(), d.size(), 0);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }
  // The next datagram on `fd` with that opcode (and sequence number, unless 0), skipping others.
  static std::vector<uint8_t> next(int fd, uint16_t opcode, uint16_t seq = 0, int wait_ms = 30000) {
    // Datagrams that do not match are dropped for good, so a test must ask for them in an order
    // that does not discard one it needs later. The wait starts anew for each datagram, which
    // makes wait_ms a limit on silence and not on the whole call.
    for (std::vector<uint8_t> d = receive(fd, wait_ms); !d.empty(); d = receive(fd, wait_ms))
      if (h16(d, 6) == opcode && (seq == 0 || h16(d, 4) == seq))
        return d;
    return {};
  }
  // Reads in host byte order, as the IPC fields are, unlike the big-endian message carried inside
  // SEND_MESSAGE. Past the end it yields 0, so an answer that is missing or too short fails the
  // comparison with a nonzero value instead of reading out of bounds.
  static uint16_t h16(const std::vector<uint8_t> &d, size_t at) {
    uint16_t v = 0;
    if (at + 2 <= d.size())
      std::memcpy(&v, &d[at], 2);
    return v;
  }

  std::unique_ptr<hostsim::FakeConmonServer> server_;
  int sock_ = -1;
  std::vector<int> more_;
};

// Requests of IPC version 0x1503, numbered by the caller.
IpcBytes connect_request(uint16_t seq, const std::string &name) {
  return IpcBytes(0x1503, 0x0100, 0, 44).h16(4, seq).text(10, name).h16(42, 10);
}
IpcBytes register_request(uint16_t seq, bool do_register, uint16_t type, uint16_t port) {
  return IpcBytes(0x1503, do_register ? 0x0300 : 0x0301, 0, 16)
      .h16(4, seq)
      .h16(10, type)
      .h16(12, 1)
      .h16(14, port);
}
IpcBytes subscribe_request(uint16_t seq, uint16_t type, uint16_t port, const std::string &device) {
  // The name starts at 14, so 25 plus its length leaves 11 bytes behind it, which covers the NUL.
  // An empty device name makes a 25-byte request and, for type 2, subscribes to every device.
  return IpcBytes(0x1503, 0x0310, 0, 25 + device.size())
      .h16(4, seq)
      .h16(10, type)
      .h16(12, port)
      .text(14, device);
}

TEST_F(FakeConmonServerTest, ConnectAndKeepalive) {
  send(IpcBytes(0x1503, 0x0100, 0, 44).h16(4, 2).text(10, "app").h16(42, 10));
  std::vector<uint8_t> c = receive();
  // A fixed part of 324 bytes is followed by one 36-byte entry per network; the settings hold one
  // network, hence 360. The fields at 310, 312 and 314 give the count, the entry size and the
  // offset of the first entry.
  ASSERT_EQ(c.size(), 324u + 36u);
  EXPECT_EQ(h16(c, 4), 2);
  EXPECT_EQ(h16(c, 8), 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(&c[12]), "daved-host");
  EXPECT_EQ(h16(c, 310), 1);
  EXPECT_EQ(h16(c, 312), 36);
  EXPECT_EQ(h16(c, 314), 324);
  // Offsets inside the entry are taken from its start at 324: the index at +0, the link state at
  // +8 and the address at +20. The address is in network order, as inet_addr returns it.
  uint32_t index = 0, ip = 0;
  std::memcpy(&index, &c[324], 4);
  std::memcpy(&ip, &c[344], 4);
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(ip, inet_addr("10.10.0.1"));
  EXPECT_NE(h16(c, 332), 0);  // link up
  send(IpcBytes(0x1503, 0x0000, 0, 10).h16(4, 3));
  const std::vector<uint8_t> k = receive();
  EXPECT_EQ(h16(k, 4), 3);
  EXPECT_EQ(h16(k, 8), 1);
  EXPECT_TRUE(server_->violations().empty());
}

// A client the server has no record of, never connected or forgotten by a
// restart, is answered "Not connected" (129) with its request's sequence
// number and opcode; what wants no answer gets none, and it stays unknown.
TEST_F(FakeConmonServerTest, AnUnknownClientIsAnsweredNotConnected) {
  const struct {
    const char *what;
    IpcBytes request;
    bool answered;
  } cases[] = {
      {"keepalive", IpcBytes(0x1503, 0x0000, 0, 10), true},
      {"register", register_request(1, true, 2, 0), true},
      {"deregister", register_request(1, false, 2, 0), true},
      {"subscribe", subscribe_request(1, 2, 0, "mic-a"), true},
      {"unsubscribe", IpcBytes(0x1503, 0x0311, 0, 25).h16(10, 2), true},
      {"send message", IpcBytes(0x1503, 0x0400, 0, 84).text(20, "mic-a").be16(54, 32), true},
      {"clear remote", IpcBytes(0x1503, 0x0330, 0, 10), false},
      {"disconnect", IpcBytes(0x1503, 0x0101, 0, 10), false},
  };
  // The first round uses a client that never connected; the second connects it and then restarts
  // the server, so that the same requests meet a server that has forgotten it.
  for (bool restarted : {false, true}) {
    if (restarted) {
      send(connect_request(1, "app"));
      ASSERT_FALSE(next(sock_, 0x0100, 1).empty());
      server_->restart();
    }
    // The rounds number their requests from 0x11 and from 0x101, so a late answer from the first
    // cannot pass for one of the second.
    uint16_t seq = restarted ? 0x100 : 0x10;
    // Taken by copy because the table is const and the sequence number is written into the
    // request.
    for (auto c : cases) {
      c.request.h16(4, ++seq);
      send(c.request);
      const uint16_t opcode = h16(c.request.bytes(), 6);
      if (!c.answered) {
        EXPECT_TRUE(receive(100).empty()) << c.what;
        continue;
      }
      const std::vector<uint8_t> r = receive();
      // Ten bytes are the bare head: a refusal carries no body.
      ASSERT_EQ(r.size(), 10u) << c.what;
      EXPECT_EQ(h16(r, 0), 0x1503) << c.what;
      EXPECT_EQ(h16(r, 2), 10) << c.what;
      EXPECT_EQ(h16(r, 4), seq) << c.what;
      EXPECT_EQ(h16(r, 6), opcode) << c.what;
      EXPECT_EQ(h16(r, 8), 129) << c.what;
    }
    EXPECT_EQ(server_->client_count(), 0u);
  }
  // Asked for no answer, none comes.
  send(IpcBytes(0x1503, 0x0000, 0xF000, 10).h16(4, 0x200));
  EXPECT_TRUE(receive(100).empty());
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(server_->violations().empty()) << server_->violations().front();
}

TEST_F(FakeConmonServerTest, OlderServerAnswersStatus4InItsVersion) {
  // The server now speaks 0x1200. A 0x1503 request is refused in the server's own version, which
  // tells the client what to fall back to; the shorter 14-byte request in that version then gets
  // the full answer.
  server_->set_version(0x1200);
  send(IpcBytes(0x1503, 0x0100, 0, 44).h16(4, 5).text(10, "app"));
  std::vector<uint8_t> c = receive();
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(h16(c, 0), 0x1200);
  EXPECT_EQ(h16(c, 8), 4);
  send(IpcBytes(0x1200, 0x0100, 0, 14).h16(4, 6).text(10, "app"));
  EXPECT_EQ(receive().size(), 360u);
}

TEST_F(FakeConmonServerTest, ViolationsAreRecorded) {
  // Connecting first makes the cases below come from a known client, so that they are not simply
  // turned away as "Not connected".
  send(IpcBytes(0x1503, 0x0100, 0, 44).h16(4, 1).text(10, "app"));
  receive();
  // Each message breaks one rule. The length field says 20 for 16 bytes; the name fills 14 to 46,
  // the very end, with no NUL; the inner head claims 99 bytes where 84 - 52 = 32 are present.
  struct Case {
    const char *what;
    IpcBytes message;
  } cases[] = {
      {"length field", IpcBytes(0x1503, 0x0300, 0, 16).h16(4, 2).length(20)},
      {"seqnum 0", IpcBytes(0x1503, 0x0300, 0, 16).h16(4, 0)},
      {"unterminated name", IpcBytes(0x1503, 0x0310, 0, 46).h16(4, 3).h16(10, 2).fill(14, 32, 'x')},
      {"unknown opcode", IpcBytes(0x1503, 0x0777, 0, 10).h16(4, 4)},
      {"head total", IpcBytes(0x1503, 0x0400, 0, 84).h16(4, 5).be16(54, 99)},
  };
  for (const Case &c : cases) {
    // Waiting for the list to grow before sending the next case ties each violation to the message
    // that caused it.
    const size_t before = server_->violations().size();
    send(c.message);
    ASSERT_TRUE(
        server_->wait_until([&] { return server_->violations().size() > before; }, std::chrono::seconds(30)))
        << c.what;
  }
  // An unknown target is answered 13.
  send(IpcBytes(0x1503, 0x0400, 0, 84).h16(4, 6).text(20, "nobody").be16(54, 32));
  std::vector<uint8_t> r;
  // Answers to the broken requests may still be queued, so they are skipped until number 6 turns
  // up; an empty result ends the loop.
  for (r = receive(); !r.empty() && h16(r, 4) != 6; r = receive()) {
  }
  EXPECT_EQ(h16(r, 8), 13);
}

// SEND_MESSAGE reaches the named device, or the host's own device when the
// target is empty or the host's name; of the head's sequence number, process
// id and device id the server fills only those the client left zero.
TEST_F(FakeConmonServerTest, SendMessageReachesItsTargetAndFillsOnlyTheHeadFieldsLeftZero) {
  using Message = std::vector<uint8_t>;
  // The handlers run on the server's thread while the test reads the same vector, so both sides
  // take this mutex.
  std::mutex m;
  std::vector<std::pair<std::string, Message>> delivered;
  auto deliver_to = [&](const std::string &who) {
    // The name is captured by value because the parameter is gone once deliver_to returns; the
    // mutex and the vector are locals of the test and are shared by reference.
    return [&, who](const Message &message) {
      std::lock_guard<std::mutex> lock(m);
      delivered.emplace_back(who, message);
    };
  };
  server_->set_host_handler(deliver_to("host"));
  // The device gets ids that differ from the connection's, so the checks below can tell that zero
  // fields are filled with the sender's ids and not with those of the target.
  server_->add_device({"mic-a", {{0xA1, 2, 3, 4, 5, 6, 7, 8}, 9}}, deliver_to("mic-a"));
  send(connect_request(1, "app"));
  const std::vector<uint8_t> c = next(sock_, 0x0100, 1);
  ASSERT_EQ(c.size(), 360u);
  const std::array<uint8_t, 8> own_device = {c[300], c[301], c[302], c[303], c[304], c[305], c[306], c[307]};
  const uint16_t own_process = h16(c, 308);
  // If the connection's own ids were zero, a field the server left unfilled would look the same as
  // a filled one.
  ASSERT_NE(own_process, 0);
  ASSERT_NE(own_device, (std::array<uint8_t, 8>{}));

  const std::array<uint8_t, 8> none{}, set_device = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
  const struct {
    const char *what;
    std::string target;
    uint16_t seq, process;
    std::array<uint8_t, 8> device;
    const char *reaches;  // null: nobody, answered 13
  } cases[] = {
      {"no target, all left zero", "", 0, 0, none, "host"},
      {"the host's name", "daved-host", 0, 0, none, "host"},
      {"no target, all set", "", 0x1234, 0x0777, set_device, "host"},
      {"a device, all left zero", "mic-a", 0, 0, none, "mic-a"},
      {"a device, all set", "mic-a", 0x4321, 0x0888, set_device, "mic-a"},
      {"only the sequence number set", "mic-a", 0x0042, 0, none, "mic-a"},
      {"only the process id set", "", 0, 0x0999, none, "host"},
      {"only the device id set", "mic-a", 0, 0, set_device, "mic-a"},
      {"an unknown device", "nobody", 0, 0, none, nullptr},
  };
  uint16_t ipc_seq = 1;
  for (const auto &k : cases) {
    {
      std::lock_guard<std::mutex> lock(m);
      delivered.clear();
    }
    // The carried message starts at 52 and takes the remaining 32 bytes, in big-endian order.
    // Sequence number, process id and device id sit at 56, 58 and 60, which are offsets 4, 6 and 8
    // of what the handler receives.
    IpcBytes r = IpcBytes(0x1503, 0x0400, 0, 84)
                     .h16(4, ++ipc_seq)
                     .text(20, k.target)
                     .be16(52, 0xFFFF)
                     .be16(54, 32)
                     .be16(56, k.seq)
                     .be16(58, k.process)
                     .text(68, "KestovAu")
                     .fill(76, 8, 0x5A);
    for (size_t i = 0; i < 8; ++i)
      r.fill(60 + i, 1, k.device[i]);
    send(r);
    const std::vector<uint8_t> answer = next(sock_, 0x0400, ipc_seq);
    ASSERT_EQ(answer.size(), 10u) << k.what;
    EXPECT_EQ(h16(answer, 8), k.reaches ? 1 : 13) << k.what;
    if (k.reaches == nullptr) {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_TRUE(delivered.empty()) << k.what;
      continue;
    }
    // The handler runs after the answer has gone.
    ASSERT_TRUE(server_->wait_until(
        [&] {
          // The lock is taken inside the predicate for each look and is not held across the wait,
          // or the handler could never store its message.
          std::lock_guard<std::mutex> lock(m);
          return !delivered.empty();
        },
        std::chrono::seconds(30)))
        << k.what;
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(delivered.size(), 1u) << k.what;
    EXPECT_EQ(delivered[0].first, k.reaches) << k.what;
    const Message &d = delivered[0].second;
    ASSERT_EQ(d.size(), 32u) << k.what;
    const uint16_t seq = static_cast<uint16_t>(d[4] << 8 | d[5]);
    const uint16_t process = static_cast<uint16_t>(d[6] << 8 | d[7]);
    std::array<uint8_t, 8> device{};
    std::copy(d.begin() + 8, d.begin() + 16, device.begin());
    // The server's choice of sequence number is its own, so a filled one is only required to be
    // nonzero, while the two ids have to equal those given in the connect answer.
    if (k.seq != 0)
      EXPECT_EQ(seq, k.seq) << k.what;
    else
      EXPECT_NE(seq, 0) << k.what;
    EXPECT_EQ(process, k.process != 0 ? k.process : own_process) << k.what;
    EXPECT_EQ(device, k.device != none ? k.device : own_device) << k.what;
    // What the client wrote stays as it was.
    const Message sent(r.bytes().begin() + 52, r.bytes().end());
    // Bytes 4 to 15 are the three fields the server may fill; comparing 0 to 3 and 16 to 31 covers
    // all the rest of the 32.
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 4, sent.begin())) << k.what;
    EXPECT_TRUE(std::equal(d.begin() + 16, d.end(), sent.begin() + 16)) << k.what;
  }
  // The handlers refer to locals of this test, while the server belongs to the fixture and lives
  // longer, so they are taken off before those locals go.
  server_->set_host_handler({});
  server_->remove_device("mic-a");
  EXPECT_TRUE(server_->violations().empty()) << server_->violations().front();
}

TEST_F(FakeConmonServerTest, ConnectionsUnderOneNameKeepTheirOwnSubscriptionsAndEndAlone) {
  std::atomic<int> notified{0};
  server_->set_subscriptions_listener([&] { ++notified; });
  const int a = sock_, b = another_client();
  uint16_t process[2] = {};
  int i = 0;
  for (int fd : {a, b}) {
    // Both sockets use the same name and the same sequence number, which leaves the socket itself
    // as the difference between the two connections.
    send(fd, connect_request(1, "app"));
    const std::vector<uint8_t> c = next(fd, 0x0100, 1);
    ASSERT_EQ(c.size(), 360u);
    process[i++] = h16(c, 308);
  }
  EXPECT_NE(process[0], process[1]) << "each connection is an instance of its own";

  // a meters mic-a at 5001 and hears mic-a's status; b meters mic-b at 5002 and hears every device.
  const struct {
    int fd;
    uint16_t port;
    std::string metered, heard;
  } plans[] = {{a, 5001, "mic-a", "mic-a"}, {b, 5002, "mic-b", ""}};
  for (const auto &p : plans) {
    // Registration opens a kind of traffic for the connection, type 1 with its port and type 2
    // without; the subscriptions then name the devices. Every step is confirmed with status 1
    // before the next is sent.
    const IpcBytes requests[] = {register_request(2, true, 1, p.port), register_request(3, true, 2, 0),
                                 subscribe_request(4, 1, p.port, p.metered),
                                 subscribe_request(5, 2, 0, p.heard)};
    for (const IpcBytes &r : requests) {
      send(p.fd, r);
      ASSERT_EQ(h16(next(p.fd, h16(r.bytes(), 6), h16(r.bytes(), 4)), 8), 1);
    }
  }
  using Metering = std::vector<std::tuple<std::string, uint16_t, uint16_t>>;
  auto metering = [&] {
    Metering out;
    for (const auto &m : server_->metering_subscriptions())
      out.emplace_back(m.device, m.port, m.process_id);
    return out;
  };
  EXPECT_EQ(metering(), (Metering{{"mic-a", 5001, process[0]}, {"mic-b", 5002, process[1]}}));
  const auto connections = server_->connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].name, "app");
  EXPECT_EQ(connections[1].name, "app");
  // The strings read type/device/port, so "2//0" is the type 2 subscription with an empty device
  // name, which hears every device.
  EXPECT_EQ(connections[1].subscriptions, (std::vector<std::string>{"1/mic-b/5002", "2//0"}));

  // A device's status reaches the connections that hear it, and no other.
  const std::vector<uint8_t> head(24, 0);
  server_->push_monitoring("mic-b", 2, head);
  // Receiving on b first shows that the push has been sent, so a short wait is enough to find that
  // a gets nothing.
  EXPECT_FALSE(next(b, 0x0511).empty());
  EXPECT_TRUE(next(a, 0x0511, 0, 100).empty());
  server_->push_monitoring("mic-a", 2, head);
  EXPECT_FALSE(next(a, 0x0511).empty());
  EXPECT_FALSE(next(b, 0x0511).empty());

  // Metering needs the connection's metering registration: without it, b's subscription sends nothing.
  send(b, register_request(6, false, 1, 0));
  ASSERT_FALSE(next(b, 0x0301, 6).empty());
  EXPECT_EQ(metering(), (Metering{{"mic-a", 5001, process[0]}}));
  // Registering again is enough to bring b's metering back: no new subscription is sent, yet mic-b
  // is listed again further down.
  send(b, register_request(7, true, 1, 5002));
  ASSERT_FALSE(next(b, 0x0300, 7).empty());

  // a leaves: its state goes, b's stays and b is still served.
  const int before = notified.load();
  send(a, IpcBytes(0x1503, 0x0101, 0, 10).h16(4, 8));
  ASSERT_TRUE(server_->wait_until([&] { return server_->client_count() == 1 && notified > before; },
                                  std::chrono::seconds(30)));
  EXPECT_EQ(metering(), (Metering{{"mic-b", 5002, process[1]}}));
  EXPECT_EQ(server_->connections()[0].instance.process_id, process[1]);
  send(b, IpcBytes(0x1503, 0x0000, 0, 10).h16(4, 9));
  EXPECT_FALSE(next(b, 0x0000, 9).empty());
  server_->push_monitoring("mic-a", 2, head);
  EXPECT_FALSE(next(b, 0x0511).empty());
  EXPECT_TRUE(server_->violations().empty()) << server_->violations().front();
}

// A device's handler runs on the server's thread outside its lock: removing
// the device waits until the handler has returned, so whatever the handler
// uses may go as soon as the removal returns.
TEST_F(FakeConmonServerTest, RemovingADeviceWaitsForItsRunningHandler) {
  // One promise reports that the handler is running, the other holds it there. set_value throws on
  // a second call, so a single message may reach this handler.
  std::promise<void> entered, release;
  const std::shared_future<void> released = release.get_future().share();
  server_->add_device({"mic-a", {}}, [&](const std::vector<uint8_t> &) {
    entered.set_value();
    released.wait();
  });
  send(connect_request(1, "app"));
  ASSERT_FALSE(next(sock_, 0x0100, 1).empty());
  send(IpcBytes(0x1503, 0x0400, 0, 84).h16(4, 2).text(20, "mic-a").be16(54, 32));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::atomic<bool> removed{false};
  // The removal needs a thread of its own because it blocks until the handler returns, and it is
  // this test that lets the handler go.
  std::thread remover([&] {
    server_->remove_device("mic-a");
    removed = true;
  });
  // A removal that did not wait would return at once.
  bool early = false;
  // Watches for 20 looks of 10 ms, about 200 ms, and stops as soon as the removal is seen to have
  // returned.
  for (int look = 0; look < 20 && !early; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    early = removed.load();
  }
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
  // program, and would leave the handler waiting.
  EXPECT_FALSE(early) << "the device went while its handler ran";
  // Has to come before the join; the other way round the remover would wait for the handler and
  // the handler for this line.
  release.set_value();
  remover.join();
  EXPECT_TRUE(removed.load());
}

TEST(FakeConmonServerExpiry, ASilentConnectionExpiresAloneWhileTheOtherKeepsAlive) {
  ASSERT_TRUE(daved_test::in_private_netns());
  hostsim::FakeConmonServer::Settings s;
  s.port = 0;
  // Twenty keepalives' room: a busy machine may hold the test thread back.
  s.client_expiry = std::chrono::milliseconds(2000);
  hostsim::FakeConmonServer server(s);
  int fds[2];
  for (int &fd : fds) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const IpcBytes c = connect_request(1, "app");
    ::send(fd, c.data(), c.size(), 0);
  }
  // The connect answers stay unread; the client count shows that both requests have been handled.
  ASSERT_TRUE(server.wait_until([&] { return server.client_count() == 2; }, std::chrono::seconds(30)));
  // Relies on connections() listing in the order of connecting, so that index 1 belongs to fds[1],
  // the socket that keeps sending.
  const uint16_t kept = server.connections()[1].instance.process_id;
  // The second keeps alive every 100 ms; the first stays silent.
  bool expired = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Numbering goes on from the connect request's 1. Thirty seconds at 100 ms make about 300
  // keepalives, so the 16-bit number cannot wrap round to 0.
  for (uint16_t seq = 2; !expired && std::chrono::steady_clock::now() < end; ++seq) {
    const IpcBytes k = IpcBytes(0x1503, 0x0000, 0, 10).h16(4, seq);
    ::send(fds[1], k.data(), k.size(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Exactly one must remain: if both connections expired the count would be 0, the loop would
    // run to its deadline and the test would fail.
    expired = server.client_count() == 1;
  }
  ASSERT_TRUE(expired);
  EXPECT_EQ(server.connections()[0].instance.process_id, kept);
  for (int fd : fds)
    close(fd);
}

}  // namespace
