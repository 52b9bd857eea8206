// The host's local ConMon server, which carries registrations, subscriptions
// and control messages between the client and the devices. It does not exist
// on Linux; this stand-in speaks its IPC protocol on UDP 127.0.0.1 (port 8900
// by default) with a codec of its own, on a thread of its own. Words are in
// the host's byte order, ConMon heads big-endian.
//
//   CONNECT        -> an instance id for the client, the server flags, the
//                     names and the networks (36-byte records from 324); a
//                     client at 0x1400 or later talking to a stand-in below
//                     0x1400 gets status 4 in the stand-in's version
//   KEEPALIVE      -> answered 1
//   REGISTER, DEREGISTER, SUBSCRIBE, UNSUBSCRIBE, CLEAR_REMOTE, DISCONNECT
//                  -> recorded; a SUBSCRIBE answer carries a record (flag
//                     bit 0, the device's instance id) for each subscribed
//                     device known, and a SUBSCRIPTIONS event follows when a
//                     waited-for device appears
//   SEND_MESSAGE   -> the head's seq, process and device id filled in where
//                     the client left them zero, handed to the target's
//                     handler (no target or the host's own name: the host's
//                     own device), answered 1 (13 for an unknown target)
//
// A client the server has no record of (after restart(), or once its
// connection expired) gets status 129 "Not connected" to every request but
// CONNECT, DISCONNECT and CLEAR_REMOTE, which tells it to connect again.
//
// Each client socket is a connection of its own, keyed by address and port:
// several clients may connect under one name (two instances of one program)
// and each keeps its own instance id, registrations and subscriptions. A
// connection ends with its DISCONNECT or after 30 s of silence, and only its
// own state goes with it. Metering goes to a connection while it holds a
// remote metering registration (whose port is where devices send) and a
// metering subscription to the device or to every device. Requests that
// break the protocol are recorded as violations.
//
//   hostsim::FakeConmonServer::Settings s;
//   s.port = 0;  // any free port
//   s.networks = {{1, true, inet_addr("127.0.0.1")}};
//   hostsim::FakeConmonServer server(s);
//   server.add_device({"mic-1", {0xA1, ...}, 5}, handler);
//   ... conmon_client_config_set_server_address(config, 127.0.0.1:server.port()) ...
//   EXPECT_TRUE(server.violations().empty());
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace hostsim {

class FakeConmonServer {
 public:
  struct Network {
    uint32_t interface_index = 0;
    bool up = true;
    uint32_t ip = 0;  // network order
  };

  struct Instance {
    std::array<uint8_t, 8> device_id{};
    uint16_t process_id = 0;
    bool operator==(const Instance &) const = default;
  };

  struct Device {
    std::string name;
    Instance instance;
  };

  // A control message for a device: the complete ConMon message (head and body),
  // with seq, process and device id filled in by the stand-in.
  using DeviceHandler = std::function<void(const std::vector<uint8_t> &message)>;

  enum class Silence {
    None,
    All,         // nothing is answered or pushed
    Keepalives,  // keepalives go unanswered
    Answers,     // everything but keepalives goes unanswered
  };

  struct Settings {
    std::string address = "127.0.0.1";
    uint16_t port = 8900;  // 0: any free port
    uint16_t version = 0x1503;
    uint16_t server_flags = 0;
    std::string device_name = "daved-host";
    std::string long_name = "Daved host";
    Instance host{{0x02, 0xda, 0x5e, 0, 0, 0, 0, 1}, 1};
    std::vector<Network> networks;
    std::chrono::milliseconds client_expiry{30000};
  };

  // Binds the socket and starts the thread; throws std::runtime_error that
  // says why the socket could not be opened.
  explicit FakeConmonServer(const Settings &settings);
  ~FakeConmonServer();
  FakeConmonServer(const FakeConmonServer &) = delete;
  FakeConmonServer &operator=(const FakeConmonServer &) = delete;

  uint16_t port() const { return port_; }

  // Devices the server knows (what SUBSCRIBE and SEND_MESSAGE find). The
  // handler runs on the server's thread; remove_device waits while it runs
  // for that device, so whatever the handler uses may go once it returns.
  void add_device(const Device &device, DeviceHandler handler = {});
  void remove_device(const std::string &name);
  // The host's own device, always there under the host's device name: what
  // control messages without a target reach. Runs like a device's handler;
  // once this returns, the handler it replaced is not running.
  void set_host_handler(DeviceHandler handler);
  // The host's own device's name, as CONNECT answers give it.
  const std::string &device_name() const { return settings_.device_name; }

  // The host's networks; pushes NETWORKS to every client.
  void set_networks(const std::vector<Network> &networks);
  void set_server_flags(uint16_t flags);

  // The host's networks as the server reports them (where devices send metering).
  std::vector<Network> networks() const;

  // Metering subscriptions of every client connection: the device ("" for
  // every device), the port of the connection's metering socket and the
  // connection's process id. The listener is called, on
  // the server's thread or the caller's and never with the server's lock
  // held, whenever subscriptions may have changed (subscribe, unsubscribe,
  // CLEAR_REMOTE, DISCONNECT, expiry, restart, new networks), so devices start and stop
  // their metering without polling. Once set_subscriptions_listener returns,
  // the listener it replaced is not running.
  struct MeteringSubscription {
    std::string device;
    uint16_t port = 0;
    uint16_t process_id = 0;
  };
  std::vector<MeteringSubscription> metering_subscriptions() const;
  void set_subscriptions_listener(std::function<void()> listener);

  // A message a device sends: as MONITORING_MESSAGE (direction 1, the
  // device's name) to each client registered for the type and subscribed to
  // the device or to all devices. The message is head and body.
  void push_monitoring(const std::string &device, uint16_t type, const std::vector<uint8_t> &message);
  // Any datagram, as it stands, to every client.
  void inject(const std::vector<uint8_t> &datagram);

  // Fault modes.
  void set_silence(Silence silence);
  void restart();                                     // forgets every client
  void set_status(uint16_t opcode, uint16_t status);  // 0: normal answers again
  void drop_answers(unsigned n);                      // the next n answers are not sent
  void double_answers(bool on);
  void delay_answers(std::chrono::milliseconds delay);      // 0: at once
  void set_answer_opcode(uint16_t opcode, uint16_t other);  // answers to opcode carry another
  void set_version(uint16_t version);

  // What it saw.
  std::vector<std::string> violations() const;
  size_t client_count() const;
  size_t received(uint16_t opcode) const;
  // Registrations and subscriptions of every client, as "type/direction/port" and "type/name/port".
  std::vector<std::string> registrations() const;
  std::vector<std::string> subscriptions() const;
  // Every client connection as it stands, in the order they connected.
  struct Connection {
    std::string name;                        // as its CONNECT gave it
    uint16_t client_port = 0;                // of its IPC socket
    Instance instance;                       // what its CONNECT was answered
    std::vector<std::string> registrations;  // "type/direction/port"
    std::vector<std::string> subscriptions;  // "type/name/port"
  };
  std::vector<Connection> connections() const;
  bool wait_until(const std::function<bool()> &predicate, std::chrono::milliseconds timeout) const;

 private:
  struct Client;
  void run();
  void handle(const uint8_t *data, size_t len, const void *from);
  void answer(const Client &client, const uint8_t *request, uint16_t status,
              const std::vector<uint8_t> &body);
  void send_to(const Client &client, const std::vector<uint8_t> &datagram);
  std::vector<uint8_t> header(uint16_t length, uint16_t seq, uint16_t opcode, uint16_t status) const;
  std::vector<uint8_t> connect_body() const;
  std::vector<uint8_t> networks_event() const;
  std::vector<uint8_t> subscription_records(const std::vector<const Device *> &devices, uint16_t type,
                                            uint16_t port) const;
  void violation(const std::string &text);
  void send_delayed();
  bool expire_clients();
  void notify_subscriptions();
  Client *find(const void *from);

  int sock_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  Settings settings_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Client> clients_;
  std::vector<std::pair<Device, DeviceHandler>> devices_;
  DeviceHandler host_handler_;
  std::string handling_;  // the device whose handler runs now, outside the lock
  uint16_t next_process_ = 0x100;
  uint16_t event_seq_ = 0;
  uint16_t message_seq_ = 0;
  Silence silence_ = Silence::None;
  std::map<uint16_t, uint16_t> statuses_;
  std::map<uint16_t, uint16_t> answer_opcodes_;
  unsigned drop_ = 0;
  bool double_ = false;
  std::chrono::milliseconds delay_{0};
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> datagram;
  };
  std::vector<Delayed> delayed_;
  std::vector<std::string> violations_;
  std::map<uint16_t, size_t> received_;
  bool stop_ = false;
  bool subscriptions_changed_ = false;
  std::mutex listener_mutex_;  // guards the listener; held while it runs
  std::function<void()> subscriptions_listener_;
  std::thread thread_;
};

}  // namespace hostsim
