// A unicast DNS server on loopback for the tests of the DNS client and the
// Domain Manager discovery. It answers SRV questions for one service name
// and can misbehave in the ways a client must survive: name errors, silence,
// replies with a wrong id or from a wrong port, compression loops, truncated
// records and unrelated SRV records. It runs its own thread and records every
// query it receives. It has a wire codec of its own, independent of the
// client's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostsim {

class FakeDnsServer {
 public:
  enum class Mode {
    Answer,               // the SRV record in the answer section
    NxDomain,             // RCODE 3, no records
    Silence,              // no reply at all
    WrongId,              // the answer, but with the id's upper byte changed
    WrongSourcePort,      // the answer, sent from another port
    CompressionLoop,      // an answer whose owner name points at itself
    TruncatedRecord,      // an answer whose data length runs past the packet
    UnrelatedSrv,         // only an SRV record of another name, in the additional section
    UnrelatedThenAnswer,  // an unrelated SRV record first in the answers, then the real one
  };

  struct Query {
    uint16_t id = 0;
    std::string name;
    uint16_t type = 0;
    uint16_t flags = 0;  // wire order
  };

  // Binds a UDP socket to address:port (port 0: the system picks one).
  explicit FakeDnsServer(const std::string &address = "127.0.0.1", uint16_t port = 53);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer &) = delete;
  FakeDnsServer &operator=(const FakeDnsServer &) = delete;

  uint16_t port() const { return port_; }
  void set_mode(Mode mode);
  // The SRV record served for questions about `name` (case-insensitive).
  void set_srv(const std::string &name, const std::string &target, uint16_t port);

  std::vector<Query> queries() const;
  size_t query_count() const;
  // Waits (bounded) until at least n queries have arrived.
  bool wait_for_queries(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void run();
  void handle(const uint8_t *data, size_t len, const void *from, unsigned fromlen);

  int sock_ = -1;
  int other_sock_ = -1;  // source of WrongSourcePort replies
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::Answer;
  std::string srv_name_;
  std::string srv_target_;
  uint16_t srv_port_ = 0;
  std::vector<Query> queries_;
  std::thread thread_;
};

}  // namespace hostsim
