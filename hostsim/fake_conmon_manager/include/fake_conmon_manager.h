// The host's ConMon manager service, which owns the choice of the network
// interfaces used for Daved. It does not exist on Linux; this stand-in speaks
// its protocol (DGCP version 2, format 2, protocol word 0x1001) on UDP
// 127.0.0.1 with a codec of its own, on a thread of its own:
//
//   CONNECT     -> status 1 and the info body, then the OPTIONS and STATE events
//   KEEPALIVE   -> status 1 to a known client, 129 "Not connected" otherwise
//   SET_CONFIG  -> the state: a change is pending ("Changing") until, after the
//                  change delay, a STATE event makes it current; flag 0x2 sets
//                  the sender's lock
//   DISCONNECT  -> the client is forgotten
//
// Clients are keyed by source address and port. Every datagram received is
// checked (sizes, offsets, alignment, terminators); violations are recorded
// for the tests to assert on. Fault modes make it misbehave as a client must
// survive.
//
//   hostsim::FakeConmonManager::Settings s;
//   s.interfaces = {{U"dvd0", {2, 0xda, 0x5e, 0, 0, 1}}, {U"dvd1", {2, 0xda, 0x5e, 0, 1, 1}}};
//   s.port = 0;  // any free port
//   hostsim::FakeConmonManager manager(s);
//   ... cmm_client_set_server_port(client, manager.port()) ...
//   EXPECT_TRUE(manager.violations().empty());
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostsim {

class FakeConmonManager {
 public:
  struct Interface {
    std::u32string name;
    std::array<uint8_t, 6> mac{};
    bool operator==(const Interface &) const = default;
  };

  enum class Silence {
    None,
    All,             // nothing is answered or pushed
    KeepalivesOnly,  // keepalives go unanswered, everything else works
  };

  // Faults of the STATE bodies (events and SET_CONFIG answers).
  enum class Malformed {
    None,
    Uint32AtEndMinus2,  // a process id whose uint32 starts 2 bytes before the body end
    StringWithoutNul,   // the device name runs to the body end without a NUL
    OffsetPastBody,     // the current config's offset lies past the body
    SizeField,          // the size field differs from the datagram's length
    Oversize,           // a datagram of 1500 bytes (above 1472)
  };

  struct Settings {
    std::string address = "127.0.0.1";
    uint16_t port = 8850;               // 0: any free port
    std::vector<Interface> interfaces;  // the options
    unsigned configured = 1;            // the first 1 or 2 of them are the current config
    uint16_t max_networks = 1;          // 2 for a redundant host
    std::string device_name = "daved-host";
    std::chrono::milliseconds change_delay{200};
  };

  // Binds the socket and starts the thread; throws std::runtime_error that
  // says why the socket could not be opened.
  explicit FakeConmonManager(const Settings &settings);
  ~FakeConmonManager();
  FakeConmonManager(const FakeConmonManager &) = delete;
  FakeConmonManager &operator=(const FakeConmonManager &) = delete;

  uint16_t port() const { return port_; }

  // Fault modes.
  void set_silence(Silence silence);
  void restart();                             // forgets every client
  void set_connect_refusal(uint16_t status);  // 0: accept; else answer CONNECT with it
  void set_malformed(Malformed malformed);
  void set_protocol_word(uint16_t protocol);  // written into everything sent
  void set_config_error(uint16_t status);     // 0: none; else SET_CONFIG gets it with an empty body
  void set_foreign_lock(bool locked);         // another process holds the lock (pushes STATE)
  void set_change_never_completes(bool never);
  void set_change_delay(std::chrono::milliseconds delay);

  // Called on the stand-in's thread with every configuration made current.
  void set_config_hook(std::function<void(const std::vector<Interface> &)> hook);

  // Pushes the events again to every connected client.
  void push_options();
  void push_state();

  // What it saw.
  std::vector<std::string> violations() const;
  std::vector<Interface> current_config() const;
  size_t client_count() const;
  size_t received(uint16_t opcode) const;
  // Waits (bounded) until the predicate holds; the predicate runs unlocked.
  bool wait_until(const std::function<bool()> &predicate, std::chrono::milliseconds timeout) const;

 private:
  struct Client;
  struct Pending;
  void run();
  void handle(const uint8_t *data, size_t len, const void *from, unsigned fromlen);
  void complete_change();
  void send(const Client &client, uint16_t seq, uint16_t opcode, uint16_t status,
            const std::vector<uint8_t> &body, bool is_state);
  std::vector<uint8_t> state_body() const;
  std::vector<uint8_t> options_body() const;
  void push_state_locked(const Client *except);
  void violation(const std::string &text);

  int sock_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  Settings settings_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Client> clients_;
  std::vector<Interface> current_;
  std::vector<Interface> pending_;
  bool changing_ = false;
  std::chrono::steady_clock::time_point change_due_;
  uint16_t event_seq_ = 0;
  Silence silence_ = Silence::None;
  uint16_t connect_refusal_ = 0;
  Malformed malformed_ = Malformed::None;
  uint16_t protocol_ = 0x1001;
  uint16_t config_error_ = 0;
  bool foreign_lock_ = false;
  bool never_completes_ = false;
  std::function<void(const std::vector<Interface> &)> hook_;
  std::vector<std::string> violations_;
  std::vector<std::pair<uint16_t, size_t>> received_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hostsim
