/*
 * Answers the manager's protocol from one thread: run() polls the socket and a wake pipe, handle()
 * checks a datagram and replies to it, and complete_change() makes a pending configuration current
 * once it is due. BodyWriter builds the bodies sent and BodyReader parses those received. mutex_
 * guards the state shared with the test's threads: public methods lock it themselves, while
 * send(), violation(), push_state_locked() and the two body builders rely on their caller holding
 * it. Setters also write to the wake pipe, so that a sleeping poll() notices the new state.
 */
#include "fake_conmon_manager.h"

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

constexpr size_t kHeadSize = 20;  // head and second head of format 2
constexpr size_t kMaxPacket = 1472;
constexpr uint16_t kOpKeepalive = 0x0000;
constexpr uint16_t kOpConnect = 0x0001;
constexpr uint16_t kOpDisconnect = 0x0002;
constexpr uint16_t kOpOptions = 0x0100;
constexpr uint16_t kOpState = 0x0101;
constexpr uint16_t kOpSetConfig = 0x0110;
constexpr uint16_t kStatusOk = 1;
constexpr uint16_t kStatusUnrecognisedOpcode = 49;
constexpr uint16_t kStatusNotConnected = 129;
constexpr uint16_t kStatusTooManyClients = 130;
constexpr uint16_t kStatusInvalidData = 257;
constexpr uint16_t kStatusInvalidState = 258;
// Caps both the clients accepted by CONNECT and the processes listed in a STATE body.
constexpr size_t kMaxClients = 16;

// Big-endian whatever the host's byte order: 0x1001 is appended as 10 01.
void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const uint8_t *p) {
  return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2);
}

// The manager's own writer of a message body: items appended with the
// alignment of their kind, offsets counted from the first body byte.
struct BodyWriter {
  // Its length is even after every method here, so an array may follow any item without padding.
  // Items are named by offset rather than by pointer because appending can move the storage.
  std::vector<uint8_t> b;

  // Pads with zeros to the next multiple of 4: a body of 14 bytes grows to 16, one of 16 stays.
  void align4() {
    if (b.size() % 4 != 0) {
      b.resize(b.size() + (4 - b.size() % 4), 0);
    }
  }
  // Appends a count and that many zero entries, to be filled by entry() once the items they refer
  // to have been written. array(3) takes 8 bytes: 00 03 and three empty entries.
  size_t array(size_t count) {
    const size_t off = b.size();
    put16(b, static_cast<uint16_t>(count));
    b.resize(b.size() + 2 * count, 0);
    return off;
  }
  // The 2 skips the count word. The index must be below the array's count, since nothing is
  // checked here, and only the low 16 bits of the value are kept.
  void entry(size_t array_offset, size_t index, size_t value) {
    b[array_offset + 2 + 2 * index] = static_cast<uint8_t>(value >> 8);
    b[array_offset + 3 + 2 * index] = static_cast<uint8_t>(value);
  }
  // The padding comes after the NUL and keeps the length even: "dvd0" takes 5 bytes with its NUL
  // and is padded to 6.
  size_t str(const std::string &s) {
    const size_t off = b.size();
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    if (b.size() % 2 != 0) {
      b.push_back(0);
    }
    return off;
  }
  // The offset is taken after aligning, so it points at the first character and not at the
  // padding. Each character takes 4 bytes, and so does the terminator.
  size_t wcs32(const std::u32string &s) {
    align4();
    const size_t off = b.size();
    for (char32_t c : s) {
      put32(b, static_cast<uint32_t>(c));
    }
    put32(b, 0);
    return off;
  }
  size_t u32(uint32_t v) {
    align4();
    const size_t off = b.size();
    put32(b, v);
    return off;
  }
  // No length is stored with the bytes, so the reader must know it from the kind of item, such as
  // 6 for a MAC.
  size_t raw(const uint8_t *bytes, size_t len) {
    const size_t off = b.size();
    b.insert(b.end(), bytes, bytes + len);
    if (b.size() % 2 != 0) {
      b.push_back(0);
    }
    return off;
  }
};

// The manager's own reader of a received body, strict about every bound.
struct BodyReader {
  const uint8_t *p;
  size_t n;
  // The reason for the last failure. Callers chain the reads with && and so stop at the first one,
  // which is the one reported.
  std::string why;

  bool fail(const std::string &text) {
    why = text;
    return false;
  }
  bool need(bool condition, const std::string &text) { return condition || fail(text); }
  // Replaces the entries only when the whole array lies inside the body. On an empty body even
  // offset 0 fails, which is how a request without its body is caught.
  bool array(size_t off, std::vector<uint16_t> &entries) {
    if (off % 2 != 0) {
      return fail("array at odd offset " + std::to_string(off));
    }
    if (off + 2 > n) {
      return fail("array at " + std::to_string(off) + " past the body of " + std::to_string(n));
    }
    const size_t count = get16(p + off);
    // The count comes from the sender, so it is checked before any entry is read. At offset 4, a
    // count of 3 needs 4 + 2 + 6 = 12 bytes of body.
    if (off + 2 + 2 * count > n) {
      return fail("array at " + std::to_string(off) + " of " + std::to_string(count) +
                  " entries runs past the body of " + std::to_string(n));
    }
    entries.clear();
    for (size_t i = 0; i < count; ++i) {
      entries.push_back(get16(p + off + 2 + 2 * i));
    }
    return true;
  }
  bool str(size_t off, std::string &s) {
    if (off % 2 != 0 || off >= n) {
      return fail("string at bad offset " + std::to_string(off));
    }
    // The search is limited to the rest of the body, so a missing NUL cannot lead it into stale
    // bytes of the receive buffer.
    const void *nul = std::memchr(p + off, 0, n - off);
    if (nul == nullptr) {
      return fail("string at " + std::to_string(off) + " without NUL");
    }
    s.assign(reinterpret_cast<const char *>(p + off), static_cast<const uint8_t *>(nul) - (p + off));
    return true;
  }
  bool wcs32(size_t off, std::u32string &s) {
    if (off % 4 != 0 || off >= n) {
      return fail("wcs32 at bad offset " + std::to_string(off));
    }
    s.clear();
    // Only whole 4-byte units are read. Trailing bytes that do not fill one end the loop and count
    // as a missing terminator.
    for (size_t at = off; at + 4 <= n; at += 4) {
      const uint32_t c = get32(p + at);
      if (c == 0) {
        return true;
      }
      s.push_back(static_cast<char32_t>(c));
    }
    return fail("wcs32 at " + std::to_string(off) + " without terminator");
  }
  bool u32(size_t off, uint32_t &v) {
    if (off % 4 != 0 || off + 4 > n) {
      return fail("uint32 at bad offset " + std::to_string(off));
    }
    v = get32(p + off);
    return true;
  }
  // Alignment to 2 is enough here, unlike for u32() and wcs32(), which need 4.
  bool raw(size_t off, size_t len, uint8_t *out) {
    if (off % 2 != 0 || off + len > n) {
      return fail("raw item of " + std::to_string(len) + " bytes at bad offset " + std::to_string(off));
    }
    std::memcpy(out, p + off, len);
    return true;
  }
};

// Both parts must be empty. An entry with a name but a zero MAC is not null and goes on to the
// check against the offered interfaces.
bool is_null_interface(const FakeConmonManager::Interface &i) {
  return i.name.empty() && std::all_of(i.mac.begin(), i.mac.end(), [](uint8_t b) { return b == 0; });
}

// Six characters and the NUL fit the 8 bytes for any 16-bit value. It formats protocol words as
// well as opcodes.
std::string opcode_text(uint16_t opcode) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", opcode);
  return text;
}

}  // namespace

// The address and port identify the client; name, pid and lock are what it reported and what STATE
// bodies list. handle() also fills in just the address to answer a sender that is not connected.
struct FakeConmonManager::Client {
  sockaddr_in address{};
  std::string name;
  uint32_t pid = 0;
  bool lock = false;
};

FakeConmonManager::FakeConmonManager(const Settings &settings) : settings_(settings) {
  // Stops at the shortest of the offered list, the configured count and 2, so a count above the
  // number of interfaces is harmless.
  for (size_t i = 0; i < settings_.interfaces.size() && i < settings_.configured && i < 2; ++i) {
    current_.push_back(settings_.interfaces[i]);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(settings_.port);
  if (inet_pton(AF_INET, settings_.address.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("ConMon manager: '" + settings_.address + "' is not an IPv4 address");
  }
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    // Saved first because close() may overwrite errno. The socket is closed here since the
    // destructor does not run when a constructor throws.
    const int err = errno;
    if (sock_ >= 0) {
      close(sock_);
    }
    throw std::runtime_error("ConMon manager: cannot open UDP " + settings_.address + ":" +
                             std::to_string(settings_.port) + ": " + std::strerror(err));
  }
  // With port 0 the system picks the port at bind(), so the real one has to be read back.
  socklen_t len = sizeof sa;
  getsockname(sock_, reinterpret_cast<sockaddr *>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because run() uses the socket, the pipe and the current configuration at once.
  thread_ = std::thread([this] { run(); });
}

FakeConmonManager::~FakeConmonManager() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Without this byte the thread could sleep in poll() without a timeout and join() would never
  // return. The descriptors are closed only after the join, as the thread uses them until then.
  char c = 0;
  (void)!write(wake_pipe_[1], &c, 1);
  thread_.join();
  close(sock_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

// Changes the state under the lock, then wakes the thread after releasing it, so that run() works
// out its timeout again. It declares a local variable and so fits once in a function; a bare comma
// in the body would split the macro's argument.
#define HOSTSIM_SETTER(body)                  \
  {                                           \
    std::lock_guard<std::mutex> lock(mutex_); \
    body;                                     \
  }                                           \
  char c = 0;                                 \
  (void)!write(wake_pipe_[1], &c, 1);

void FakeConmonManager::set_silence(Silence silence) {
  HOSTSIM_SETTER(silence_ = silence)
}
// The current configuration, the fault modes and the event sequence survive; a change still
// pending is dropped and never becomes current.
void FakeConmonManager::restart() {
  HOSTSIM_SETTER(clients_.clear(); changing_ = false; pending_.clear())
}
void FakeConmonManager::set_connect_refusal(uint16_t status) {
  HOSTSIM_SETTER(connect_refusal_ = status)
}
void FakeConmonManager::set_malformed(Malformed malformed) {
  HOSTSIM_SETTER(malformed_ = malformed)
}
void FakeConmonManager::set_protocol_word(uint16_t protocol) {
  HOSTSIM_SETTER(protocol_ = protocol)
}
void FakeConmonManager::set_config_error(uint16_t status) {
  HOSTSIM_SETTER(config_error_ = status)
}
// Switching it off lets a change that is already overdue complete at once, since the wake-up takes
// run() through complete_change().
void FakeConmonManager::set_change_never_completes(bool never) {
  HOSTSIM_SETTER(never_completes_ = never)
}
// Applies to changes requested from now on. One already pending keeps the due time computed when
// it was requested.
void FakeConmonManager::set_change_delay(std::chrono::milliseconds delay) {
  HOSTSIM_SETTER(settings_.change_delay = delay)
}
void FakeConmonManager::set_config_hook(std::function<void(const std::vector<Interface> &)> hook) {
  HOSTSIM_SETTER(hook_ = std::move(hook))
}
void FakeConmonManager::set_foreign_lock(bool locked) {
  HOSTSIM_SETTER(foreign_lock_ = locked; push_state_locked(nullptr))
}
#undef HOSTSIM_SETTER

void FakeConmonManager::push_options() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Client &c : clients_) {
    send(c, event_seq_++, kOpOptions, 2, options_body(), false);
  }
}

void FakeConmonManager::push_state() {
  std::lock_guard<std::mutex> lock(mutex_);
  push_state_locked(nullptr);
}

// Skips the client that has just received this state directly; nullptr skips nobody. The pointer
// is compared by address, so it must point into clients_ and not at a copy.
void FakeConmonManager::push_state_locked(const Client *except) {
  for (const Client &c : clients_) {
    if (&c != except) {
      send(c, event_seq_++, kOpState, 2, state_body(), true);
    }
  }
}

std::vector<std::string> FakeConmonManager::violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

std::vector<FakeConmonManager::Interface> FakeConmonManager::current_config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

size_t FakeConmonManager::client_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

size_t FakeConmonManager::received(uint16_t opcode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &r : received_) {
    if (r.first == opcode) {
      return r.second;
    }
  }
  return 0;
}

bool FakeConmonManager::wait_until(const std::function<bool()> &predicate,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate runs at least once, even with a zero timeout. It runs unlocked because it will
  // usually call getters such as violations(), which lock the same non-recursive mutex.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The short wait bounds the cost of a notification that arrives between the predicate and this
    // line, and covers changes that notify nobody.
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

void FakeConmonManager::violation(const std::string &text) {
  violations_.push_back(text);
}

// For the single interface "dvd0" the root is at 0, the list at 4 and the record at 8. The record
// ends at 14, so the name is aligned to 16 and takes 20 bytes, and the MAC follows at 36. The body
// is 42 bytes long.
std::vector<uint8_t> FakeConmonManager::options_body() const {
  BodyWriter w;
  const size_t root = w.array(1);
  const size_t list = w.array(settings_.interfaces.size());
  w.entry(root, 0, list);
  for (size_t i = 0; i < settings_.interfaces.size(); ++i) {
    const Interface &itf = settings_.interfaces[i];
    const size_t rec = w.array(2);
    w.entry(list, i, rec);
    w.entry(rec, 0, w.wcs32(itf.name));
    w.entry(rec, 1, w.raw(itf.mac.data(), 6));
  }
  return w.b;
}

// Entries 0 to 4 of the root are the change state, the device name, the current configuration, the
// pending one and the process list. The malformed modes patch a finished, valid body, so that a
// single item is wrong.
std::vector<uint8_t> FakeConmonManager::state_body() const {
  BodyWriter w;
  const size_t root = w.array(5);
  w.entry(root, 0, changing_ ? 2 : 1);
  w.entry(root, 1, w.str(settings_.device_name));
  auto write_config = [&w](const std::vector<Interface> &config) {
    const size_t cfg = w.array(1);
    const size_t list = w.array(config.size());
    w.entry(cfg, 0, list);
    for (size_t i = 0; i < config.size(); ++i) {
      const size_t rec = w.array(2);
      w.entry(list, i, rec);
      w.entry(rec, 0, w.wcs32(config[i].name));
      w.entry(rec, 1, w.raw(config[i].mac.data(), 6));
    }
    return cfg;
  };
  w.entry(root, 2, write_config(current_));
  // 0 can mean "no pending configuration" because offset 0 is the root array itself.
  w.entry(root, 3, changing_ ? write_config(pending_) : 0);
  struct Proc {
    std::string name;
    uint32_t pid;
    bool lock;
  };
  std::vector<Proc> procs;
  if (foreign_lock_) {
    procs.push_back({"other-app", 4242, true});
  }
  for (const Client &c : clients_) {
    // The foreign process is listed first and uses up a place: with it and 16 clients, the client
    // that connected last is left out.
    if (procs.size() < kMaxClients) {
      procs.push_back({c.name, c.pid, c.lock});
    }
  }
  const size_t plist = w.array(procs.size());
  w.entry(root, 4, plist);
  size_t first_proc = 0;
  for (size_t i = 0; i < procs.size(); ++i) {
    const size_t rec = w.array(3);
    // Remembers the first process record, whose pid offset the Uint32AtEndMinus2 mode overwrites.
    first_proc = i == 0 ? rec : first_proc;
    w.entry(plist, i, rec);
    w.entry(rec, 0, w.str(procs[i].name));
    w.entry(rec, 1, w.u32(procs[i].pid));
    w.entry(rec, 2, procs[i].lock ? 1 : 0);
  }
  switch (malformed_) {
    case Malformed::Uint32AtEndMinus2:
      if (!procs.empty()) {
        // The body length is even, so after this step it is 2 above a multiple of 4. A body of 60
        // bytes becomes 62 and the pid offset 60: properly aligned, but with only 2 of its 4 bytes
        // present.
        if (w.b.size() % 4 == 0) {
          w.b.resize(w.b.size() + 2, 0);
        }
        w.entry(first_proc, 1, w.b.size() - 2);
      }
      break;
    case Malformed::StringWithoutNul: {
      std::string name = settings_.device_name;
      // An even length keeps the body's length even too, leaving the missing NUL as the only
      // fault.
      if (name.size() % 2 != 0) {
        name.push_back('x');
      }
      w.entry(root, 1, w.b.size());
      w.b.insert(w.b.end(), name.begin(), name.end());
      break;
    }
    case Malformed::OffsetPastBody:
      // Rewrites the entry but not the body, so the offset points 4 bytes beyond its end.
      w.entry(root, 2, w.b.size() + 4);
      break;
    default:
      break;
  }
  return w.b;
}

// Answers pass the request's sequence number, events the next value of event_seq_.
void FakeConmonManager::send(const Client &client, uint16_t seq, uint16_t opcode, uint16_t status,
                             const std::vector<uint8_t> &body, bool is_state) {
  // Events suppressed here have still used up a sequence number, as callers increment it in the
  // argument.
  if (silence_ == Silence::All) {
    return;
  }
  std::vector<uint8_t> packet;
  put16(packet, protocol_);
  put16(packet, 0);  // size, below
  put16(packet, seq);
  put16(packet, opcode);
  put16(packet, status);
  put16(packet, static_cast<uint16_t>(getpid()));
  // The six words above fill 12 bytes; this adds the 8 zero bytes that complete the heads.
  packet.resize(kHeadSize, 0);  // device id: all zero
  packet.insert(packet.end(), body.begin(), body.end());
  size_t size_field = packet.size();
  // Here the size field agrees with the 1500 bytes sent, so the length is the only fault;
  // SizeField does the reverse. For a 42-byte body the size is 62, and SizeField announces 66.
  if (is_state && malformed_ == Malformed::Oversize) {
    packet.resize(1500, 0);
    size_field = packet.size();
  } else if (is_state && malformed_ == Malformed::SizeField) {
    size_field += 4;
  }
  packet[2] = static_cast<uint8_t>(size_field >> 8);
  packet[3] = static_cast<uint8_t>(size_field);
  sendto(sock_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&client.address),
         sizeof client.address);
}

void FakeConmonManager::run() {
  for (;;) {
    // Without a change to complete, poll() sleeps until a datagram or a wake byte arrives.
    int timeout_ms = -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) {
        return;
      }
      if (changing_ && !never_completes_) {
        // The cast drops fractions, so with under a millisecond left the timeout is 0 and the loop
        // repeats until the change is due. An overdue change gives a negative value, which must be
        // raised to 0 because poll() would take it as "wait forever".
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            change_due_ - std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
    }
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) {
      return;
    }
    if (fds[1].revents & POLLIN) {
      // One read may absorb the bytes of several setters, which is fine as a byte carries no
      // meaning of its own. Bytes left over just cause another pass.
      char buf[64];
      (void)!read(wake_pipe_[0], buf, sizeof buf);
    }
    if (fds[0].revents & POLLIN) {
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t fromlen = sizeof from;
      const ssize_t got = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
      if (got >= 0) {
        handle(buf, static_cast<size_t>(got), &from, fromlen);
      }
    }
    // Runs on every pass, so steady traffic cannot hold up a due change. Coming after handle(), it
    // also ensures that with a zero delay the SET_CONFIG answer precedes the STATE event.
    complete_change();
  }
}

void FakeConmonManager::complete_change() {
  // Hook and configuration are copied under the lock and used without it. A hook that calls
  // current_config() or a setter would otherwise deadlock.
  std::function<void(const std::vector<Interface> &)> hook;
  std::vector<Interface> applied;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!changing_ || never_completes_ || std::chrono::steady_clock::now() < change_due_) {
      return;
    }
    current_ = pending_;
    pending_.clear();
    changing_ = false;
    hook = hook_;
    applied = current_;
  }
  // The hook (the ConMon server stand-in's, say) hears of the configuration
  // before any client does, as a real host's services would.
  if (hook) {
    hook(applied);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The body is built now and not before the hook, so it shows whatever the hook or another
    // thread changed in the meantime.
    push_state_locked(nullptr);
  }
  cv_.notify_all();
}

void FakeConmonManager::handle(const uint8_t *data, size_t len, const void *from, unsigned fromlen) {
  // Held until the function returns, so a request's checks, its state change and its answers
  // cannot interleave with a setter.
  std::unique_lock<std::mutex> lock(mutex_);
  if (fromlen != sizeof(sockaddr_in)) {
    return;
  }
  Client sender;
  std::memcpy(&sender.address, from, sizeof sender.address);
  if (len < kHeadSize) {
    violation("datagram of " + std::to_string(len) + " bytes, shorter than the heads");
    return;
  }
  // Recorded only: an oversized request is still processed if its size field is right.
  if (len > kMaxPacket) {
    violation("datagram of " + std::to_string(len) + " bytes, above " + std::to_string(kMaxPacket));
  }
  const uint16_t protocol = get16(data);
  const uint16_t size = get16(data + 2);
  const uint16_t seq = get16(data + 4);
  const uint16_t opcode = get16(data + 6);
  const uint16_t status = get16(data + 8);
  // Datagrams dropped up to this point are not counted in received() and get no answer.
  if (size != len) {
    violation("size field " + std::to_string(size) + " of a datagram of " + std::to_string(len));
    return;
  }
  if (protocol != 0x1001) {
    violation("protocol word " + opcode_text(protocol));
  }
  if (status != 0) {
    violation("request " + opcode_text(opcode) + " with status " + std::to_string(status));
  }
  auto counter = std::find_if(received_.begin(), received_.end(), [&](auto &r) { return r.first == opcode; });
  if (counter == received_.end()) {
    received_.emplace_back(opcode, 1);
  } else {
    ++counter->second;
  }
  cv_.notify_all();
  // Under full silence the request has been counted and its heads checked, but its body is not
  // looked at and no state changes.
  if (silence_ == Silence::All) {
    return;
  }
  BodyReader body{data + kHeadSize, len - kHeadSize, {}};
  // The iterator holds only until clients_ is modified, so the cases below must renew it after
  // adding a client and not use it after erasing one.
  auto known = std::find_if(clients_.begin(), clients_.end(), [&](const Client &c) {
    return c.address.sin_addr.s_addr == sender.address.sin_addr.s_addr &&
           c.address.sin_port == sender.address.sin_port;
  });
  auto empty_body = [&](const char *what) {
    if (body.n != 0) {
      violation(std::string(what) + " with a body of " + std::to_string(body.n) + " bytes");
    }
  };

  switch (opcode) {
    case kOpKeepalive:
      empty_body("KEEPALIVE");
      if (silence_ != Silence::KeepalivesOnly) {
        send(sender, seq, opcode, known != clients_.end() ? kStatusOk : kStatusNotConnected, {}, false);
      }
      return;

    case kOpConnect: {
      std::vector<uint16_t> root;
      uint32_t pid = 0;
      std::string name;
      // The order matters: the size check must pass before root[0] to root[2] are read. The body
      // is judged before the refusal mode, so a malformed CONNECT gets 257 even while connections
      // are being refused.
      if (!body.array(0, root) || !body.need(root.size() >= 3, "process record of fewer than 3 entries") ||
          !body.str(root[0], name) || !body.u32(root[1], pid) ||
          !body.need(root[2] <= 1, "lock entry " + std::to_string(root[2]))) {
        violation("CONNECT: " + body.why);
        send(sender, seq, opcode, kStatusInvalidData, {}, false);
        return;
      }
      if (connect_refusal_ != 0) {
        send(sender, seq, opcode, connect_refusal_, {}, false);
        return;
      }
      // A CONNECT from a known address refreshes its entry instead of adding a second one, and so
      // works even when the table is full.
      if (known == clients_.end()) {
        if (clients_.size() >= kMaxClients) {
          send(sender, seq, opcode, kStatusTooManyClients, {}, false);
          return;
        }
        clients_.push_back(sender);
        // push_back() may have moved the clients, so the iterator must be taken anew.
        known = clients_.end() - 1;
      }
      known->name = name;
      known->pid = pid;
      known->lock = root[2] != 0;
      BodyWriter info;
      const size_t rec = info.array(4);
      info.entry(rec, 0, 1);  // major
      info.entry(rec, 1, 0);  // minor
      info.entry(rec, 2, 7);  // build
      info.entry(rec, 3, settings_.max_networks);
      send(*known, seq, opcode, kStatusOk, info.b, false);
      send(*known, event_seq_++, kOpOptions, 2, options_body(), false);
      send(*known, event_seq_++, kOpState, 2, state_body(), true);
      // The others hear of the new process in their list; the new client has just been sent its
      // own copy.
      push_state_locked(&*known);
      return;
    }

    case kOpDisconnect:
      empty_body("DISCONNECT");
      if (known != clients_.end()) {
        // The answer below goes through sender, a separate copy of the address, because the entry
        // is gone by then.
        clients_.erase(known);
        send(sender, seq, opcode, kStatusOk, {}, false);
        push_state_locked(nullptr);
      } else {
        send(sender, seq, opcode, kStatusNotConnected, {}, false);
      }
      return;

    case kOpSetConfig: {
      std::vector<uint16_t> root;
      std::vector<Interface> config;
      bool ok = body.array(0, root) && body.need(root.size() >= 3, "system config of fewer than 3 entries");
      const uint16_t flags = ok ? root[0] : 0;
      // Flag 0x1 and the configuration offset must come together: flag without offset and offset
      // without flag are both rejected.
      if (ok && ((flags & 1) != 0) != (root[1] != 0)) {
        ok = body.fail("config offset " + std::to_string(root[1]) + " with flags " + std::to_string(flags));
      }
      if (ok && (flags & 2) == 0 && root[2] != 0) {
        ok = body.fail("lock entry without flag 0x2");
      }
      if (ok && (flags & 1) != 0) {
        // Follows root[1] to a one-entry array, from there to the interface list, and from each
        // list entry to a record of name and MAC. An empty list is valid.
        std::vector<uint16_t> cfg, list, rec;
        ok = body.array(root[1], cfg) && body.need(!cfg.empty(), "empty config array") &&
             body.array(cfg[0], list) && body.need(list.size() <= 2, "config of more than 2 interfaces");
        for (size_t i = 0; ok && i < list.size(); ++i) {
          Interface itf;
          ok = body.array(list[i], rec) && body.need(rec.size() >= 2, "interface of fewer than 2 entries") &&
               body.wcs32(rec[0], itf.name) && body.raw(rec[1], 6, itf.mac.data());
          config.push_back(itf);
        }
      }
      if (!ok) {
        violation("SET_CONFIG: " + body.why);
        send(sender, seq, opcode, kStatusInvalidData, {}, false);
        return;
      }
      // The body is checked first, so a malformed request from an unknown sender gets 257 rather
      // than 129.
      if (known == clients_.end()) {
        send(sender, seq, opcode, kStatusNotConnected, {}, false);
        return;
      }
      if (config_error_ != 0) {
        send(sender, seq, opcode, config_error_, {}, false);
        return;
      }
      if (foreign_lock_) {
        send(sender, seq, opcode, kStatusInvalidState, state_body(), true);
        return;
      }
      // Null entries are removed before counting: one real interface and one null entry are
      // accepted when max_networks is 1.
      config.erase(std::remove_if(config.begin(), config.end(), is_null_interface), config.end());
      for (const Interface &itf : config) {
        // Only the MAC has to match. The name is stored as the client sent it and reported that
        // way in later STATE bodies.
        const bool offered = std::any_of(settings_.interfaces.begin(), settings_.interfaces.end(),
                                         [&](const Interface &o) { return o.mac == itf.mac; });
        if (!offered || config.size() > settings_.max_networks) {
          send(sender, seq, opcode, kStatusInvalidData, state_body(), true);
          return;
        }
      }
      const bool lock_changed = (flags & 2) != 0 && known->lock != (root[2] != 0);
      if ((flags & 2) != 0) {
        known->lock = root[2] != 0;
      }
      // Compared with the pending configuration if there is one. While dvd0 is changing to dvd1,
      // asking for dvd1 again leaves the due time alone, whereas asking for dvd0 replaces the
      // pending change and restarts the delay. Names count as well as MACs, and so does the order.
      const bool change = (flags & 1) != 0 && config != (changing_ ? pending_ : current_);
      if (change) {
        pending_ = config;
        changing_ = true;
        change_due_ = std::chrono::steady_clock::now() + settings_.change_delay;
      }
      // Sent after the update, so the answer already shows the new lock and the pending
      // configuration. That is why the push below can skip the sender.
      send(*known, seq, opcode, kStatusOk, state_body(), true);
      if (change || lock_changed) {
        push_state_locked(&*known);
      }
      return;
    }

    default:
      send(sender, seq, opcode, kStatusUnrecognisedOpcode, {}, false);
      return;
  }
}

}  // namespace hostsim
