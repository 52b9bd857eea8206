// A heap environment with its own event loop and runtime, stepped as a host
// steps it, with every log line kept for the tests to look at, and a plain
// UDP peer on loopback that plays the server with bytes written by hand.
#pragma once

#include "aud_env.h"
#include "aud_log.h"
#include "daved_runtime.h"
#include "netns_check.h"
#include "stack_stepper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace conmon_test {

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_), AUD_SUCCESS);
    ASSERT_EQ(daved_runtime_new(env_, &rt_), AUD_SUCCESS);
    aud_log_set_callback(
        env_->log,
        [](aud_log_t *log, const char *, aud_loglevel_t, const char *message, size_t len) {
          static_cast<LoopTest *>(aud_log_get_callback_context(log))->logs_.emplace_back(message, len);
        },
        this);
    aud_log_set_threshold(env_->log, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_VERBOSE);
  }
  void TearDown() override {
    if (rt_ != nullptr) {
      daved_runtime_delete(rt_);
    }
    aud_env_delete(env_);
  }

  bool logged(const std::string &text) const {
    for (const std::string &line : logs_) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // A few short steps, so that whatever is on its way gets processed.
  void settle() { daved_test::step_for(rt_, 30); }
  // Moves the clock in steps of a second, settling after each.
  void advance_seconds(int n, const std::function<void()> &each = {}) {
    for (int i = 0; i < n; ++i) {
      daved_test::advance(rt_, 1);
      if (each) {
        each();
      }
      daved_test::step_once(rt_, 5);
    }
  }

  aud_env *env_ = nullptr;
  daved_runtime *rt_ = nullptr;
  std::vector<std::string> logs_;
  daved_test::ClockOffsetGuard clock_guard_;
};

// A UDP socket on 127.0.0.1 that answers the client by hand.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { close(fd_); }
  uint16_t port() const { return port_; }

  // The next datagram within wait_ms, or empty.
  std::vector<uint8_t> receive(int wait_ms = 200) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) {
      return {};
    }
    std::vector<uint8_t> buf(2048);
    socklen_t len = sizeof last_from_;
    const ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&last_from_), &len);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // Every datagram waiting now.
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> all;
    for (auto d = receive(0); !d.empty(); d = receive(0)) {
      all.push_back(d);
    }
    return all;
  }
  void reply(const std::vector<uint8_t> &bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&last_from_),
           sizeof last_from_);
  }

  static uint16_t seq(const std::vector<uint8_t> &d) {
    return static_cast<uint16_t>((d.at(4) << 8) | d.at(5));
  }
  static uint16_t opcode(const std::vector<uint8_t> &d) {
    return static_cast<uint16_t>((d.at(6) << 8) | d.at(7));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in last_from_{};
};

// A format-2 datagram of the server: head, second head, body.
inline std::vector<uint8_t> server_packet(uint16_t seq, uint16_t opcode, uint16_t status,
                                          const std::vector<uint8_t> &body = {}) {
  const size_t size = 20 + body.size();
  std::vector<uint8_t> p = {0x10,
                            0x01,
                            static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size),
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(opcode >> 8),
                            static_cast<uint8_t>(opcode),
                            static_cast<uint8_t>(status >> 8),
                            static_cast<uint8_t>(status)};
  p.resize(20, 0);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

}  // namespace conmon_test
