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

#include <cstring>
#include <memory>
#include <vector>

using conmon_test::IpcBytes;

namespace {

class FakeConmonServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    hostsim::FakeConmonServer::Settings s;
    s.port = 0;
    s.networks = {{7, true, inet_addr("10.10.0.1")}};
    server_ = std::make_unique<hostsim::FakeConmonServer>(s);
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->port());
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(connect(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  }
  void TearDown() override { close(sock_); }

  void send(const IpcBytes &m) { ::send(sock_, m.data(), m.size(), 0); }
  std::vector<uint8_t> receive(int wait_ms = 500) {
    pollfd p = {sock_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
      return {};
    std::vector<uint8_t> d(7000);
    ssize_t n = recv(sock_, d.data(), d.size(), 0);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }
  static uint16_t h16(const std::vector<uint8_t> &d, size_t at) {
    uint16_t v = 0;
    if (at + 2 <= d.size())
      std::memcpy(&v, &d[at], 2);
    return v;
  }

  std::unique_ptr<hostsim::FakeConmonServer> server_;
  int sock_ = -1;
};

TEST_F(FakeConmonServerTest, ConnectKeepaliveAndSilenceToStrangers) {
  // An unknown client's keepalive meets silence.
  send(IpcBytes(0x1503, 0x0000, 0, 10).h16(4, 1));
  EXPECT_TRUE(receive(100).empty());
  send(IpcBytes(0x1503, 0x0100, 0, 44).h16(4, 2).text(10, "app").h16(42, 10));
  std::vector<uint8_t> c = receive();
  ASSERT_EQ(c.size(), 324u + 36u);
  EXPECT_EQ(h16(c, 4), 2);
  EXPECT_EQ(h16(c, 8), 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(&c[12]), "daved-host");
  EXPECT_EQ(h16(c, 310), 1);
  EXPECT_EQ(h16(c, 312), 36);
  EXPECT_EQ(h16(c, 314), 324);
  uint32_t index = 0, ip = 0;
  std::memcpy(&index, &c[324], 4);
  std::memcpy(&ip, &c[344], 4);
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(ip, inet_addr("10.10.0.1"));
  EXPECT_NE(h16(c, 332), 0);  // link up
  send(IpcBytes(0x1503, 0x0000, 0, 10).h16(4, 3));
  EXPECT_EQ(h16(receive(), 4), 3);
  server_->restart();
  send(IpcBytes(0x1503, 0x0000, 0, 10).h16(4, 4));
  EXPECT_TRUE(receive(100).empty());
  EXPECT_TRUE(server_->violations().empty());
}

TEST_F(FakeConmonServerTest, OlderServerAnswersStatus4InItsVersion) {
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
  send(IpcBytes(0x1503, 0x0100, 0, 44).h16(4, 1).text(10, "app"));
  receive();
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
    const size_t before = server_->violations().size();
    send(c.message);
    ASSERT_TRUE(server_->wait_until([&] { return server_->violations().size() > before; },
                                    std::chrono::milliseconds(2000)))
        << c.what;
  }
  // An unknown target is answered 13.
  send(IpcBytes(0x1503, 0x0400, 0, 84).h16(4, 6).text(20, "nobody").be16(54, 32));
  std::vector<uint8_t> r;
  for (r = receive(); !r.empty() && h16(r, 4) != 6; r = receive()) {
  }
  EXPECT_EQ(h16(r, 8), 13);
}

}  // namespace
