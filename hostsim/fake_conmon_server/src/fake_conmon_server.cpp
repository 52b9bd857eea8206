/*
 * Runs a UDP server on one background thread that answers client requests and passes control
 * messages on to device handlers. The thread loops over expiring silent clients, sending delayed
 * answers, waiting on the socket and a wake-up pipe, then decoding one datagram and changing the
 * client table. Public calls from other threads work on the same tables, so mutex_ guards them;
 * the private helpers that touch them expect the caller to hold it. Device handlers and the
 * subscriptions listener run with mutex_ released, so they can call back into the server. When
 * both locks are needed, mutex_ is released before listener_mutex_ is taken.
 */
#include "fake_conmon_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hostsim {

namespace {

constexpr uint16_t kOpKeepalive = 0x0000;
constexpr uint16_t kOpConnect = 0x0100;
constexpr uint16_t kOpDisconnect = 0x0101;
constexpr uint16_t kOpRegister = 0x0300;
constexpr uint16_t kOpDeregister = 0x0301;
constexpr uint16_t kOpSubscribe = 0x0310;
constexpr uint16_t kOpUnsubscribe = 0x0311;
constexpr uint16_t kOpClearRemote = 0x0330;
constexpr uint16_t kOpSendMessage = 0x0400;
constexpr uint16_t kEvNetworks = 0x0500;
constexpr uint16_t kEvMonitoring = 0x0511;
constexpr uint16_t kEvSubscriptions = 0x0521;
constexpr uint16_t kMeteringChannel = 1;
constexpr uint16_t kStatusOk = 1;
constexpr uint16_t kStatusEvent = 2;
constexpr uint16_t kStatusInvalidSize = 4;
constexpr uint16_t kStatusNotFound = 13;
constexpr uint16_t kStatusNotConnected = 129;
// The top four bits of a request's status word; a request with any of them set gets no answer.
constexpr uint16_t kNoResponse = 0xF000;
// Largest datagram accepted from a client, and the largest event push_monitoring will build.
constexpr size_t kMaxDatagram = 6940;
constexpr size_t kRecordSize = 72;
constexpr size_t kNetworkRecord = 36;
constexpr size_t kHead = 24;

// Reads through memcpy because words in a datagram need not be aligned for a direct uint16_t load.
uint16_t h16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put_h16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  std::memcpy(&b[at], &v, 2);
}
void put_h32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}
// Big-endian for the ConMon head: 0x0118 is stored as 0x01, 0x18, whatever the host's order.
void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Copies at most field - 1 bytes and writes no terminator itself, so the buffer must already be
// zero there. In a field of 32, a 40-character name is cut to 31.
void put_text(std::vector<uint8_t> &b, size_t at, const std::string &s, size_t field) {
  std::memcpy(&b[at], s.data(), std::min(s.size(), field - 1));
}
// A name in a fixed field: the text before its terminator, or nullopt-like false when none.
bool field_name(const uint8_t *p, size_t field, std::string &out) {
  // The search stops at the field's end, so an unterminated name cannot read past it. On failure
  // `out` keeps its old value.
  const void *nul = std::memchr(p, 0, field);
  if (nul == nullptr)
    return false;
  out.assign(reinterpret_cast<const char *>(p), static_cast<const uint8_t *>(nul) - p);
  return true;
}

// Network records of 36 bytes from `at`: index, link word, IPv4 address.
void put_networks(std::vector<uint8_t> &b, size_t at, const std::vector<FakeConmonServer::Network> &networks,
                  size_t count) {
  // The caller sizes the buffer for `count` records and keeps `count` within the number of
  // networks; neither is checked here.
  for (size_t i = 0; i < count; ++i) {
    const FakeConmonServer::Network &n = networks[i];
    put_h32(b, at + i * kNetworkRecord, n.interface_index);
    put_h16(b, at + i * kNetworkRecord + 8, n.up ? 1 : 0);
    // The address is already in network order, so its bytes are copied as they stand.
    put_h32(b, at + i * kNetworkRecord + 20, n.ip);
  }
}

}  // namespace

// One connection, identified by its socket's address and port and not by its name. Kept by value
// in clients_, so pointers to it last only until that vector changes.
struct FakeConmonServer::Client {
  sockaddr_in addr{};
  uint16_t version = 0;
  Instance instance;
  std::string name;
  // Refreshed by handle for each datagram with a full header from this address, and compared with
  // client_expiry in expire_clients.
  std::chrono::steady_clock::time_point last_seen;
  struct Registration {
    uint16_t type, direction, port;
  };
  struct Subscription {
    uint16_t type;
    std::string name;  // "" for every device
    uint16_t port;
  };
  std::vector<Registration> registrations;
  std::vector<Subscription> subscriptions;
  bool same(const sockaddr_in &a) const {
    return a.sin_addr.s_addr == addr.sin_addr.s_addr && a.sin_port == addr.sin_port;
  }
};

FakeConmonServer::FakeConmonServer(const Settings &settings) : settings_(settings) {
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(settings.port);
  a.sin_addr.s_addr = inet_addr(settings.address.c_str());
  if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    // The reason is taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (sock_ >= 0)
      close(sock_);
    throw std::runtime_error("cannot open UDP " + settings.address + ":" + std::to_string(settings.port) +
                             ": " + why);
  }
  // With port 0 the system picks the port, so the bound one is read back for port().
  socklen_t len = sizeof a;
  getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Non-blocking, so a full pipe cannot stall a caller that only wants to wake the thread.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(sock_);
    throw std::runtime_error("cannot make the wake-up pipe");
  }
  // Started last, because run uses the socket and the pipe at once and a constructor that throws
  // must not leave a running thread behind.
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the byte is written, so the woken thread finds it and returns. The
// descriptors are closed only after the join, since the thread may still be using them.
FakeConmonServer::~FakeConmonServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  (void)!write(wake_pipe_[1], "x", 1);
  thread_.join();
  close(sock_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

// Returns a zeroed buffer of the whole datagram's length with the 10-byte header filled in, so
// `length` must be at least 10. The version is read from the settings for each datagram, which
// lets set_version take effect at once.
std::vector<uint8_t> FakeConmonServer::header(uint16_t length, uint16_t seq, uint16_t opcode,
                                              uint16_t status) const {
  std::vector<uint8_t> b(length, 0);
  put_h16(b, 0, settings_.version);
  put_h16(b, 2, length);
  put_h16(b, 4, seq);
  put_h16(b, 6, opcode);
  put_h16(b, 8, status);
  return b;
}

// Best effort: the result of sendto is ignored. Callers hold mutex_.
void FakeConmonServer::send_to(const Client &client, const std::vector<uint8_t> &datagram) {
  if (silence_ == Silence::All)
    return;
  sendto(sock_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&client.addr),
         sizeof client.addr);
}

// Applies the fault modes to one reply. The order matters: requests that want no answer, or whose
// answer is silenced here, return before drop_ is counted down. The request must have a full
// header, because its sequence number, opcode and status word are read.
void FakeConmonServer::answer(const Client &client, const uint8_t *request, uint16_t status,
                              const std::vector<uint8_t> &body) {
  const uint16_t opcode = h16(request + 6);
  if (h16(request + 8) & kNoResponse)
    return;
  if (silence_ == Silence::Keepalives && opcode == kOpKeepalive)
    return;
  if (silence_ == Silence::Answers && opcode != kOpKeepalive)
    return;
  // Counts answers, not datagrams: with double_answers on, one drop removes both copies.
  if (drop_ > 0) {
    --drop_;
    return;
  }
  // A forced status replaces only the status word; the body prepared for the normal answer is
  // still sent.
  auto forced = statuses_.find(opcode);
  if (forced != statuses_.end())
    status = forced->second;
  auto other = answer_opcodes_.find(opcode);
  // The request's sequence number is echoed so that the client can match the answer to it, even
  // when the opcode is replaced.
  std::vector<uint8_t> b = header(static_cast<uint16_t>(10 + body.size()), h16(request + 4),
                                  other != answer_opcodes_.end() ? other->second : opcode, status);
  std::copy(body.begin(), body.end(), b.begin() + 10);
  const int copies = double_ ? 2 : 1;
  // The address and datagram are copied into the queue, so the answer can still go out after the
  // client has been removed.
  if (delay_.count() > 0) {
    for (int i = 0; i < copies; ++i)
      delayed_.push_back({std::chrono::steady_clock::now() + delay_, client.addr, b});
    return;
  }
  for (int i = 0; i < copies; ++i)
    send_to(client, b);
}

// The body is 314 bytes plus 36 for each of at most two networks, so two networks give 386 bytes
// and a datagram of 396. Bytes 290 to 299 stay zero here; handle writes the client's instance id
// into them.
std::vector<uint8_t> FakeConmonServer::connect_body() const {
  // Offsets from the start of the datagram, minus the 10-byte header.
  const size_t count = std::min<size_t>(settings_.networks.size(), 2);
  std::vector<uint8_t> b(324 - 10 + count * kNetworkRecord, 0);
  put_h16(b, 0, settings_.server_flags);
  put_text(b, 2, settings_.device_name, 32);
  put_text(b, 34, settings_.long_name, 256);
  put_h16(b, 300, static_cast<uint16_t>(count));
  put_h16(b, 302, kNetworkRecord);
  // Where the records start, counted from the start of the datagram; in this body that is 324 - 10
  // = 314.
  put_h16(b, 304, 324);
  put_networks(b, 314, settings_.networks, count);
  return b;
}

// Unlike connect_body, this builds the whole datagram, so offsets count from its first byte. Two
// networks give 16 + 2 * 36 = 88 bytes.
std::vector<uint8_t> FakeConmonServer::networks_event() const {
  const size_t count = std::min<size_t>(settings_.networks.size(), 2);
  std::vector<uint8_t> b =
      header(static_cast<uint16_t>(16 + count * kNetworkRecord), 0, kEvNetworks, kStatusEvent);
  put_h16(b, 10, static_cast<uint16_t>(count));
  put_h16(b, 12, kNetworkRecord);
  put_h16(b, 14, 16);
  put_networks(b, 16, settings_.networks, count);
  return b;
}

// Records from offset 6 of a body (count at 0, kind at 2), 72 bytes each.
std::vector<uint8_t> FakeConmonServer::subscription_records(const std::vector<const Device *> &devices,
                                                            uint16_t type, uint16_t port) const {
  // Two devices give 6 + 2 * 72 = 150 bytes, with the second record at 78. No devices gives a
  // valid body with count 0.
  std::vector<uint8_t> b(6 + devices.size() * kRecordSize, 0);
  put_h16(b, 0, static_cast<uint16_t>(devices.size()));
  put_h16(b, 2, 1);
  for (size_t i = 0; i < devices.size(); ++i) {
    const size_t at = 6 + i * kRecordSize;
    put_h16(b, at, 1);  // instance id present
    put_h16(b, at + 2, type);
    put_text(b, at + 4, devices[i]->name, 32);
    std::memcpy(&b[at + 36], devices[i]->instance.device_id.data(), 8);
    put_h16(b, at + 44, devices[i]->instance.process_id);
    put_h16(b, at + 46, kStatusOk);
    put_h16(b, at + 48, port);
  }
  return b;
}

// The pointer goes into clients_ and is invalid once a client is added or erased, or once mutex_
// is released.
FakeConmonServer::Client *FakeConmonServer::find(const void *from) {
  const auto *a = static_cast<const sockaddr_in *>(from);
  for (Client &c : clients_)
    if (c.same(*a))
      return &c;
  return nullptr;
}

void FakeConmonServer::violation(const std::string &text) {
  violations_.push_back(text);
}

// Decodes one datagram on the server's thread. Header faults are recorded but processing goes on,
// so a client still gets its answer; only requests too short or malformed to decode are given up.
// Subscription changes just set subscriptions_changed_, because run has to call the listener after
// the lock is released.
void FakeConmonServer::handle(const uint8_t *data, size_t len, const void *from) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Checked before any header word is read.
  if (len < 10) {
    violation("datagram of " + std::to_string(len) + " bytes, below the header");
    return;
  }
  const uint16_t version = h16(data), length = h16(data + 2), opcode = h16(data + 6);
  received_[opcode]++;
  if (length != len)
    violation("length field " + std::to_string(length) + " but " + std::to_string(len) + " bytes");
  if (version < 0x1000 || version > 0x1FFF)
    violation("version " + std::to_string(version));
  // Only the low twelve bits must be zero; the top four may carry the no-response flags.
  if ((h16(data + 8) & 0x0FFF) != 0)
    violation("request with status " + std::to_string(h16(data + 8)));
  if (h16(data + 4) == 0)
    violation("sequence number 0");
  Client *client = find(from);
  if (client)
    client->last_seen = std::chrono::steady_clock::now();
  auto need = [&](size_t n, const char *what) {
    if (len >= n)
      return true;
    violation(std::string(what) + " of " + std::to_string(len) + " bytes");
    return false;
  };

  switch (opcode) {
    case kOpConnect: {
      Client c;
      c.addr = *static_cast<const sockaddr_in *>(from);
      c.version = version;
      c.last_seen = std::chrono::steady_clock::now();
      // From 0x1400 the name sits in a fixed 32-byte field and the datagram needs 44 bytes; before
      // that the name may fill the rest. An unterminated name is recorded and left empty, and the
      // connection still goes ahead.
      if (version >= 0x1400) {
        if (!need(44, "CONNECT") || !field_name(data + 10, 32, c.name))
          violation("CONNECT name not terminated");
      } else if (!field_name(data + 10, len - 10, c.name)) {
        violation("CONNECT name not terminated");
      }
      // Answered through the local `c`, before anything is added to clients_, so a refused client
      // does not become a connection.
      if (version >= 0x1400 && settings_.version < 0x1400) {
        answer(c, data, kStatusInvalidSize, {});
        return;
      }
      // A repeated CONNECT from a known address keeps its record, so it is answered with the same
      // instance id and its registrations stay.
      if (client == nullptr) {
        c.instance.device_id = settings_.host.device_id;
        // Connections share the host's device id and differ by process id: the first gets 0x100,
        // the next 0x101.
        c.instance.process_id = next_process_++;
        clients_.push_back(c);
        // Taken after push_back, which may move the vector's elements.
        client = &clients_.back();
      }
      std::vector<uint8_t> body = connect_body();
      // Body offset 290 is datagram offset 300; the process id follows the eight id bytes.
      std::memcpy(&body[290], client->instance.device_id.data(), 8);
      put_h16(body, 298, client->instance.process_id);
      answer(*client, data, kStatusOk, body);
      return;
    }
    default:
      break;
  }
  if (client == nullptr) {
    // A client the server has no record of (after a restart, or its
    // connection expired) is told so; it connects again. DISCONNECT and
    // CLEAR_REMOTE want no answer.
    switch (opcode) {
      case kOpKeepalive:
      case kOpRegister:
      case kOpDeregister:
      case kOpSubscribe:
      case kOpUnsubscribe:
      case kOpSendMessage: {
        // A temporary holding just the address, which is all that answer needs; it is not added to
        // clients_.
        Client stranger;
        stranger.addr = *static_cast<const sockaddr_in *>(from);
        answer(stranger, data, kStatusNotConnected, {});
        return;
      }
      case kOpDisconnect:
      case kOpClearRemote:
        return;
      default:
        violation("unknown opcode " + std::to_string(opcode));
        return;
    }
  }
  switch (opcode) {
    case kOpKeepalive:
      answer(*client, data, kStatusOk, {});
      return;
    case kOpDisconnect:
      // The pointer is turned into an index for erase. `client` is dangling afterwards, so nothing
      // below may use it, and no answer is sent.
      clients_.erase(clients_.begin() + (client - clients_.data()));
      subscriptions_changed_ = true;
      return;
    case kOpRegister:
    case kOpDeregister: {
      if (!need(16, "REGISTER"))
        return;
      const uint16_t type = h16(data + 10), direction = h16(data + 12), port = h16(data + 14);
      if (type > 8 || direction > 1)
        violation("registration of type " + std::to_string(type) + " direction " + std::to_string(direction));
      // At most one registration is kept per type and direction: registering again replaces the
      // port, and deregistering something absent is still answered normally.
      auto &regs = client->registrations;
      regs.erase(std::remove_if(regs.begin(), regs.end(),
                                [&](const Client::Registration &r) {
                                  return r.type == type && r.direction == direction;
                                }),
                 regs.end());
      if (opcode == kOpRegister)
        regs.push_back({type, direction, port});
      if (type == kMeteringChannel)
        subscriptions_changed_ = true;  // where the connection's metering goes
      answer(*client, data, kStatusOk, {});
      return;
    }
    case kOpSubscribe:
    case kOpUnsubscribe: {
      std::string name;
      if (!need(16, "SUBSCRIBE"))
        return;
      // The field may be cut short by the datagram's end: 20 bytes leave 6 for the name, so five
      // characters and the terminator. The size check above keeps len - 14 from wrapping.
      if (!field_name(data + 14, std::min<size_t>(32, len - 14), name)) {
        violation("SUBSCRIBE name not terminated");
        return;
      }
      const uint16_t type = h16(data + 10), port = h16(data + 12);
      if (type < 1 || type > 8)
        violation("subscription of type " + std::to_string(type));
      if (opcode == kOpUnsubscribe && port != 0)
        violation("UNSUBSCRIBE with port " + std::to_string(port));
      // The old entry for the same type and name goes first, so subscribing again changes the port
      // instead of adding a duplicate.
      auto &subs = client->subscriptions;
      subs.erase(
          std::remove_if(subs.begin(), subs.end(),
                         [&](const Client::Subscription &s) { return s.type == type && s.name == name; }),
          subs.end());
      subscriptions_changed_ = true;
      if (opcode == kOpUnsubscribe) {
        answer(*client, data, kStatusOk, {});
        return;
      }
      subs.push_back({type, name, port});
      // These point into devices_, which cannot change while the lock is held. An empty name
      // matches every device.
      std::vector<const Device *> found;
      for (const auto &d : devices_)
        if (name.empty() || d.first.name == name)
          found.push_back(&d.first);
      answer(*client, data, kStatusOk, subscription_records(found, type, port));
      return;
    }
    // Drops the registrations with direction 1 and all subscriptions; those with direction 0 and
    // the connection itself stay.
    case kOpClearRemote: {
      auto &regs = client->registrations;
      regs.erase(std::remove_if(regs.begin(), regs.end(),
                                [](const Client::Registration &r) { return r.direction == 1; }),
                 regs.end());
      client->subscriptions.clear();
      subscriptions_changed_ = true;
      answer(*client, data, kStatusOk, {});
      return;
    }
    case kOpSendMessage: {
      // 52 bytes before the message plus its 24-byte head, so the head accesses below stay in
      // range.
      if (!need(76, "SEND_MESSAGE"))
        return;
      std::string target;
      if (h16(data + 10) != 0 || !field_name(data + 20, 32, target)) {
        violation("SEND_MESSAGE not in the control form");
        return;
      }
      // A copy, because head fields are filled in and the handler runs after the lock is released.
      // A zero sequence number is replaced from message_seq_, which skips 0 when it wraps: after
      // 65535 comes 1.
      std::vector<uint8_t> message(data + 52, data + len);
      if (be16(&message[2]) != message.size())
        violation("SEND_MESSAGE head total " + std::to_string(be16(&message[2])) + " for " +
                  std::to_string(message.size()) + " bytes");
      // Only the head fields the client left zero are the server's.
      if (be16(&message[4]) == 0)
        put_be16(&message[4], ++message_seq_ ? message_seq_ : ++message_seq_);
      if (be16(&message[6]) == 0)
        put_be16(&message[6], client->instance.process_id);
      if (std::all_of(&message[8], &message[16], [](uint8_t b) { return b == 0; }))
        std::memcpy(&message[8], client->instance.device_id.data(), 8);
      // No target, or the host's own name, is the host's own device.
      const bool to_host = target.empty() || target == settings_.device_name;
      // The handler is copied so that it can be called without the lock. If several devices share
      // the name, the last one added receives the message.
      DeviceHandler handler = to_host ? host_handler_ : DeviceHandler{};
      bool known = to_host;
      for (const auto &d : devices_)
        if (!to_host && d.first.name == target) {
          known = true;
          handler = d.second;
        }
      if (to_host)
        target = settings_.device_name;
      // Answered before the handler runs, so a slow handler does not hold up the reply, and while
      // `client` is still valid: once the lock is released, restart may clear clients_.
      answer(*client, data, known ? kStatusOk : kStatusNotFound, {});
      if (handler) {
        // Set before unlocking, so remove_device and set_host_handler cannot slip in between and
        // miss the running handler.
        handling_ = target;
        // mutex_ is not recursive, so a handler that calls push_monitoring would block itself if
        // the lock were still held.
        lock.unlock();
        handler(message);
        lock.lock();
        handling_.clear();
        // Wakes remove_device and set_host_handler, which wait for handling_ to change.
        cv_.notify_all();
      }
      return;
    }
    default:
      violation("unknown opcode " + std::to_string(opcode));
      return;
  }
}

// Returns whether a client went, since that may end metering subscriptions. A client silent for
// exactly client_expiry is still kept.
bool FakeConmonServer::expire_clients() {
  const auto now = std::chrono::steady_clock::now();
  const size_t before = clients_.size();
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [&](const Client &c) { return now - c.last_seen > settings_.client_expiry; }),
                 clients_.end());
  return clients_.size() != before;
}

void FakeConmonServer::notify_subscriptions() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the listener runs, so a change made meanwhile sets it again and leads to
    // another call. The listener must not itself call restart, set_networks or
    // set_subscriptions_listener, which take listener_mutex_.
    subscriptions_changed_ = false;
  }
  // Held while the listener runs, so that a listener taken back is no longer running.
  std::lock_guard<std::mutex> listening(listener_mutex_);
  if (subscriptions_listener_)
    subscriptions_listener_();
}

void FakeConmonServer::run() {
  for (;;) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_)
        return;
      changed = expire_clients() || subscriptions_changed_;
    }
    if (changed)
      notify_subscriptions();
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Waits at most a second, so expiry is checked even when no datagram arrives.
    int timeout_ms = 1000;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Sends what is due first, so that the timeout below is worked out from answers still
      // waiting.
      send_delayed();
      for (const Delayed &d : delayed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(d.due - std::chrono::steady_clock::now());
        // The cast drops fractions, so one is added to avoid waking too early: 12.7 ms left
        // becomes 12, then 13. The upper bound is the timeout so far, which leaves the earliest
        // due time whatever the queue's order.
        timeout_ms = std::clamp(static_cast<int>(left.count()) + 1, 0, timeout_ms);
      }
    }
    const int n = poll(fds, 2, timeout_ms);
    // An interrupted poll falls through with revents still zero, so the loop simply goes round
    // again; other errors end the thread.
    if (n < 0 && errno != EINTR)
      return;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      (void)!read(wake_pipe_[0], buf, sizeof buf);
    }
    if (fds[0].revents & POLLIN) {
      // Larger than the limit, so an oversized datagram shows up as one instead of being cut to an
      // acceptable length.
      static thread_local uint8_t buf[kMaxDatagram + 64];
      sockaddr_in from{};
      socklen_t fromlen = sizeof from;
      const ssize_t got = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
      if (got > static_cast<ssize_t>(kMaxDatagram)) {
        std::lock_guard<std::mutex> lock(mutex_);
        violation("datagram above " + std::to_string(kMaxDatagram) + " bytes");
      } else if (got >= 0) {
        handle(buf, static_cast<size_t>(got), &from);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Picks up what handle changed, so the listener hears of it now and not after the next wait.
      changed = subscriptions_changed_;
    }
    if (changed)
      notify_subscriptions();
    cv_.notify_all();
  }
}

void FakeConmonServer::add_device(const Device &device, DeviceHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.emplace_back(device, std::move(handler));
  // Stays valid for the loop below because the lock keeps devices_ from changing.
  const Device *d = &devices_.back().first;
  // Clients waiting for this device (or subscribed to all) learn its instance id.
  for (const Client &c : clients_)
    for (const Client::Subscription &s : c.subscriptions)
      if (s.name.empty() || s.name == device.name) {
        std::vector<uint8_t> body = subscription_records({d}, s.type, s.port);
        std::vector<uint8_t> b =
            header(static_cast<uint16_t>(10 + body.size()), 0, kEvSubscriptions, kStatusEvent);
        std::copy(body.begin(), body.end(), b.begin() + 10);
        // Sent straight away, once per matching subscription; delays, drops and doubling apply to
        // answers, not to events.
        send_to(c, b);
      }
}

void FakeConmonServer::set_host_handler(DeviceHandler handler) {
  std::unique_lock<std::mutex> lock(mutex_);
  // On the server's own thread the wait could not end, because the handler being waited for is the
  // caller.
  if (std::this_thread::get_id() != thread_.get_id())
    cv_.wait(lock, [&] { return handling_ != settings_.device_name; });
  host_handler_ = std::move(handler);
}

void FakeConmonServer::remove_device(const std::string &name) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A handler that removes its own device is not waited for.
  if (std::this_thread::get_id() != thread_.get_id())
    cv_.wait(lock, [&] { return handling_ != name; });
  devices_.erase(
      std::remove_if(devices_.begin(), devices_.end(), [&](const auto &d) { return d.first.name == name; }),
      devices_.end());
}

void FakeConmonServer::set_networks(const std::vector<Network> &networks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.networks = networks;
    const std::vector<uint8_t> event = networks_event();
    for (const Client &c : clients_)
      send_to(c, event);
  }
  // Called after the block has released mutex_, because notify_subscriptions takes it again.
  notify_subscriptions();  // where devices send metering changes with the networks
}

std::vector<FakeConmonServer::Network> FakeConmonServer::networks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.networks;
}

// Pairs a connection's remote metering port with its metering subscriptions; the port given in the
// subscription is not used. With registration 1/1/9000 and subscriptions to "mic-1" and "", two
// entries come out, both with port 9000. A connection without such a registration, or with port 0,
// yields nothing.
std::vector<FakeConmonServer::MeteringSubscription> FakeConmonServer::metering_subscriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MeteringSubscription> out;
  for (const Client &c : clients_) {
    const auto registration =
        std::find_if(c.registrations.begin(), c.registrations.end(), [](const Client::Registration &r) {
          return r.type == kMeteringChannel && r.direction == 1 && r.port != 0;
        });
    if (registration == c.registrations.end())
      continue;
    for (const Client::Subscription &s : c.subscriptions)
      if (s.type == kMeteringChannel)
        out.push_back({s.name, registration->port, c.instance.process_id});
  }
  return out;
}

// Blocks while the old listener runs, because notify_subscriptions holds this mutex during the
// call.
void FakeConmonServer::set_subscriptions_listener(std::function<void()> listener) {
  std::lock_guard<std::mutex> listening(listener_mutex_);
  subscriptions_listener_ = std::move(listener);
}

void FakeConmonServer::set_server_flags(uint16_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.server_flags = flags;
}

void FakeConmonServer::push_monitoring(const std::string &device, uint16_t type,
                                       const std::vector<uint8_t> &message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The head at 48, the body after it from 72.
  if (message.size() < kHead || 48 + message.size() > kMaxDatagram)
    return;
  // A message must hold at least its 24-byte head and at most 6940 - 48 = 6892 bytes; others are
  // dropped without a record.
  std::vector<uint8_t> b = header(static_cast<uint16_t>(48 + message.size()), 0, kEvMonitoring, kStatusEvent);
  put_h16(b, 10, type);
  put_h16(b, 12, 1);
  put_text(b, 16, device, 32);
  std::copy(message.begin(), message.end(), b.begin() + 48);
  for (const Client &c : clients_) {
    const bool registered =
        std::any_of(c.registrations.begin(), c.registrations.end(),
                    [&](const Client::Registration &r) { return r.type == type && r.direction == 1; });
    const bool subscribed =
        std::any_of(c.subscriptions.begin(), c.subscriptions.end(), [&](const Client::Subscription &s) {
          return s.type == type && (s.name.empty() || s.name == device);
        });
    if (registered && subscribed) {
      // One buffer serves all recipients, with only the sequence number rewritten before each
      // send. The counter is shared, so one client may see gaps in it.
      put_h16(b, 4, ++event_seq_);
      send_to(c, b);
    }
  }
}

// Goes to sendto directly and not through send_to, so it reaches clients even under Silence::All.
void FakeConmonServer::inject(const std::vector<uint8_t> &datagram) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Client &c : clients_)
    sendto(sock_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&c.addr),
           sizeof c.addr);
}

// Called with mutex_ held. Answers falling due under Silence::All are discarded, not kept for
// later.
void FakeConmonServer::send_delayed() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    if (silence_ != Silence::All)
      sendto(sock_, it->datagram.data(), it->datagram.size(), 0, reinterpret_cast<const sockaddr *>(&it->to),
             sizeof it->to);
    it = delayed_.erase(it);
  }
}

// Affects answers made from now on; queued ones keep their due time. The byte wakes the thread so
// that it works out its timeout again.
void FakeConmonServer::delay_answers(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
  (void)!write(wake_pipe_[1], "x", 1);
}

void FakeConmonServer::set_silence(Silence silence) {
  std::lock_guard<std::mutex> lock(mutex_);
  silence_ = silence;
}
// Only the connections go: devices, fault modes and queued answers stay, and process ids carry on,
// so a client that reconnects gets a new one.
void FakeConmonServer::restart() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.clear();
  }
  notify_subscriptions();
}
void FakeConmonServer::set_status(uint16_t opcode, uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status == 0)
    statuses_.erase(opcode);
  else
    statuses_[opcode] = status;
}
// Replaces whatever count is left and does not add to it.
void FakeConmonServer::drop_answers(unsigned n) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_ = n;
}
void FakeConmonServer::double_answers(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  double_ = on;
}
// Giving the opcode itself restores normal answers.
void FakeConmonServer::set_answer_opcode(uint16_t opcode, uint16_t other) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (other == opcode)
    answer_opcodes_.erase(opcode);
  else
    answer_opcodes_[opcode] = other;
}
// Also decides whether a later CONNECT from a client at 0x1400 or above is refused.
void FakeConmonServer::set_version(uint16_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.version = version;
}

std::vector<std::string> FakeConmonServer::violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}
size_t FakeConmonServer::client_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}
// Counts datagrams with a full header, including those recorded as violations or left unanswered.
size_t FakeConmonServer::received(uint16_t opcode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = received_.find(opcode);
  return it == received_.end() ? 0 : it->second;
}
// Takes no lock itself, because connections() does and the mutex is not recursive.
std::vector<std::string> FakeConmonServer::registrations() const {
  std::vector<std::string> out;
  for (const Connection &c : connections())
    out.insert(out.end(), c.registrations.begin(), c.registrations.end());
  return out;
}
std::vector<std::string> FakeConmonServer::subscriptions() const {
  std::vector<std::string> out;
  for (const Connection &c : connections())
    out.insert(out.end(), c.subscriptions.begin(), c.subscriptions.end());
  return out;
}
std::vector<FakeConmonServer::Connection> FakeConmonServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Connection> out;
  for (const Client &c : clients_) {
    Connection k{c.name, ntohs(c.addr.sin_port), c.instance, {}, {}};
    for (const auto &r : c.registrations)
      k.registrations.push_back(std::to_string(r.type) + "/" + std::to_string(r.direction) + "/" +
                                std::to_string(r.port));
    for (const auto &s : c.subscriptions)
      k.subscriptions.push_back(std::to_string(s.type) + "/" + s.name + "/" + std::to_string(s.port));
    out.push_back(std::move(k));
  }
  return out;
}
// The predicate runs without the lock, so it can call client_count() and the other accessors. It
// is tried at least once, even with a zero timeout.
bool FakeConmonServer::wait_until(const std::function<bool()> &predicate,
                                  std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The short limit makes the predicate run again even when its condition changes without a
    // notification.
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace hostsim
