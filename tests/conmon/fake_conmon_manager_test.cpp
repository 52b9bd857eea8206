// The ConMon manager stand-in against datagrams written by hand: what it
// answers, what it pushes and what it records as a violation.
#include "fake_conmon_manager.h"
#include "netns_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using hostsim::FakeConmonManager;

// CONNECT, seq 0, of process "app" (pid 7777, not locking): root array of 3
// entries, the name at 8, the process id at 12.
const std::vector<uint8_t> kConnect = {
    0x10, 0x01, 0x00, 0x24, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // head: size 36, opcode 1
    0x12, 0x34, 0,    0,    0,    0,    0,    0,    0,    0,     // second head
    0x00, 0x03, 0x00, 0x08, 0x00, 0x0c, 0x00, 0x00,              // root array
    'a',  'p',  'p',  0x00,                                      // name
    0x00, 0x00, 0x1e, 0x61,                                      // process id
};

const std::vector<uint8_t> kKeepalive = {0x10, 0x01, 0x00, 0x14, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,
                                         0x12, 0x34, 0,    0,    0,    0,    0,    0,    0,    0};

class ManagerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    FakeConmonManager::Settings s;
    s.port = 0;
    s.interfaces = {{U"dvd0", {2, 0xda, 0x5e, 0, 0, 1}}, {U"dvd1", {2, 0xda, 0x5e, 0, 1, 1}}};
    s.max_networks = 2;
    manager_ = std::make_unique<FakeConmonManager>(s);
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(manager_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(sock_, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  }
  void TearDown() override { close(sock_); }

  void send_bytes(const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(::send(sock_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram, or empty when none came within 30 s.
  std::vector<uint8_t> receive() {
    pollfd p = {sock_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
      return {};
    }
    std::vector<uint8_t> buf(2048);
    const ssize_t n = recv(sock_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  static uint16_t u16(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
  }

  std::unique_ptr<FakeConmonManager> manager_;
  int sock_ = -1;
};

TEST_F(ManagerPeer, ConnectAnswersInfoThenPushesOptionsAndState) {
  send_bytes(kConnect);
  const auto answer = receive();
  const std::vector<uint8_t> info = {0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02};
  ASSERT_EQ(answer.size(), 30u);
  EXPECT_EQ(u16(answer, 0), 0x1001);
  EXPECT_EQ(u16(answer, 2), 30);
  EXPECT_EQ(u16(answer, 4), 0);  // seq repeated
  EXPECT_EQ(u16(answer, 6), 1);  // opcode repeated
  EXPECT_EQ(u16(answer, 8), 1);  // status
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 20, answer.end()), info);

  const auto options = receive();
  ASSERT_GE(options.size(), 22u);
  EXPECT_EQ(u16(options, 6), 0x0100);
  EXPECT_EQ(u16(options, 8), 2);
  EXPECT_EQ(u16(options, 20), 1);  // root array of one entry
  const auto state = receive();
  ASSERT_GE(state.size(), 32u);
  EXPECT_EQ(u16(state, 6), 0x0101);
  EXPECT_EQ(u16(state, 20), 5);  // five entries
  EXPECT_EQ(u16(state, 22), 1);  // "Ready"
  EXPECT_EQ(u16(state, 28), 0);  // nothing pending
  EXPECT_EQ(manager_->client_count(), 1u);
  EXPECT_TRUE(manager_->violations().empty());

  send_bytes(kKeepalive);
  const auto ka = receive();
  ASSERT_EQ(ka.size(), 20u);
  EXPECT_EQ(u16(ka, 4), 7);
  EXPECT_EQ(u16(ka, 8), 1);
}

TEST_F(ManagerPeer, KeepaliveOfAnUnknownClientIsNotConnected) {
  send_bytes(kKeepalive);
  const auto ka = receive();
  ASSERT_EQ(ka.size(), 20u);
  EXPECT_EQ(u16(ka, 8), 129);
}

TEST_F(ManagerPeer, RecordsViolations) {
  auto no_nul = kConnect;
  no_nul[23] = 0x0e;  // the name at 14 runs to the body end
  auto size_field = kKeepalive;
  size_field[3] = 0x16;
  auto misaligned = kConnect;
  misaligned[25] = 0x0a;  // process id at 10: not a multiple of 4
  for (const auto &bytes : {no_nul, size_field, misaligned}) {
    send_bytes(bytes);
  }
  manager_->wait_until([&] { return manager_->violations().size() >= 3; }, std::chrono::seconds(30));
  const auto v = manager_->violations();
  ASSERT_EQ(v.size(), 3u) << testing::PrintToString(v);
  EXPECT_NE(v[0].find("without NUL"), std::string::npos) << v[0];
  EXPECT_NE(v[1].find("size field 22"), std::string::npos) << v[1];
  EXPECT_NE(v[2].find("uint32"), std::string::npos) << v[2];
  EXPECT_EQ(manager_->client_count(), 0u);
}

TEST(ManagerSocket, SaysWhyItCannotOpen) {
  FakeConmonManager::Settings s;
  s.port = 0;
  FakeConmonManager first(s);
  s.port = first.port();
  try {
    FakeConmonManager second(s);
    FAIL() << "a second manager bound the same port";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

}  // namespace
