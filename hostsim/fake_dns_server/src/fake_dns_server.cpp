/*
 * Sends scripted replies to DNS questions over UDP, with at most one datagram out for each one in.
 * The constructor opens the sockets and starts the thread; run() waits for a datagram or the stop
 * byte and passes what it reads to handle(), which parses the first question, records it and
 * builds the reply by hand. Test threads and the server thread share the mode, the SRV data and
 * the query list under mutex_. The sockets and the pipe do not change while the thread runs, so it
 * uses them without the lock.
 */
#include "fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace hostsim {

namespace {

void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
// Writes length-prefixed labels closed by a zero byte: "a.bc" becomes 1 'a' 2 'b' 'c' 0. A
// trailing dot adds no empty label, because i then equals the size and the loop ends.
void put_name(std::vector<uint8_t> &b, const std::string &name) {
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('.', i);
    if (j == std::string::npos) {
      j = name.size();
    }
    b.push_back(static_cast<uint8_t>(j - i));
    b.insert(b.end(), name.begin() + static_cast<long>(i), name.begin() + static_cast<long>(j));
    i = j + 1;
  }
  b.push_back(0);
}
// Brings names to one form for the comparison in handle(): "Foo.Example." equals "foo.example".
std::string lower_no_dot(std::string s) {
  if (!s.empty() && s.back() == '.') {
    s.pop_back();
  }
  for (auto &c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}
// SRV record data: priority, weight, port, uncompressed target.
std::vector<uint8_t> srv_data(const std::string &target, uint16_t port) {
  std::vector<uint8_t> d;
  put16(d, 0);
  put16(d, 0);
  put16(d, port);
  put_name(d, target);
  return d;
}
void put_srv_record(std::vector<uint8_t> &b, const std::string &owner, const std::string &target,
                    uint16_t port) {
  put_name(b, owner);
  put16(b, 33);
  put16(b, 1);
  put32(b, 120);
  // The data is built first because its length goes in front of it: for target "a.b", 6 bytes of
  // numbers and 5 of name give 11.
  auto d = srv_data(target, port);
  put16(b, static_cast<uint16_t>(d.size()));
  b.insert(b.end(), d.begin(), d.end());
}

}  // namespace

FakeDnsServer::FakeDnsServer(const std::string &address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("FakeDnsServer: bad address");
  }
  sock_ = socket(AF_INET, SOCK_DGRAM, 0);
  other_sock_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock_ < 0 || other_sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      pipe(stop_pipe_) != 0) {
    // Saved first, since close() may change errno before the message is built.
    int err = errno;
    if (sock_ >= 0) {
      close(sock_);
    }
    if (other_sock_ >= 0) {
      close(other_sock_);
    }
    throw std::runtime_error(std::string("FakeDnsServer: ") + std::strerror(err));
  }
  socklen_t len = sizeof sa;
  // With port 0 this is where the port picked by the system becomes known.
  getsockname(sock_, reinterpret_cast<sockaddr *>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because run() uses the sockets and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

FakeDnsServer::~FakeDnsServer() {
  // The byte wakes poll() in run(). The descriptors are closed only after the join, or the thread
  // could still be polling them.
  char c = 0;
  (void)!write(stop_pipe_[1], &c, 1);
  thread_.join();
  close(sock_);
  close(other_sock_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void FakeDnsServer::set_mode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void FakeDnsServer::set_srv(const std::string &name, const std::string &target, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  srv_name_ = name;
  srv_target_ = target;
  srv_port_ = port;
}

std::vector<FakeDnsServer::Query> FakeDnsServer::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

size_t FakeDnsServer::query_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_.size();
}

bool FakeDnsServer::wait_for_queries(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait releases the lock, so handle() can add queries meanwhile; the result is false if the
  // time runs out first.
  return cv_.wait_for(lock, timeout, [&] { return queries_.size() >= n; });
}

void FakeDnsServer::run() {
  for (;;) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Looked at before the socket, so that waiting queries cannot delay the stop.
    if (fds[1].revents != 0) {
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t fromlen = sizeof from;
      ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
      if (n > 0) {
        handle(buf, static_cast<size_t>(n), &from, fromlen);
      }
    }
  }
}

void FakeDnsServer::handle(const uint8_t *data, size_t len, const void *from, unsigned fromlen) {
  if (len < 12) {
    return;
  }
  Query q;
  q.id = static_cast<uint16_t>((data[0] << 8) | data[1]);
  q.flags = static_cast<uint16_t>((data[2] << 8) | data[3]);
  uint16_t qdcount = static_cast<uint16_t>((data[4] << 8) | data[5]);
  if (qdcount == 0) {
    return;
  }
  // The first question is written uncompressed by every client.
  size_t pos = 12;
  while (pos < len && data[pos] != 0) {
    uint8_t l = data[pos];
    // A label has at most 63 bytes, so a compression pointer (0xC0 and up) ends the parse here, as
    // does a label running past the datagram. Such a query is not recorded.
    if (l > 63 || pos + 1 + l > len) {
      return;
    }
    if (!q.name.empty()) {
      q.name.push_back('.');
    }
    q.name.append(reinterpret_cast<const char *>(data + pos + 1), l);
    pos += 1 + l;
  }
  // The closing zero, the type and the class take 5 bytes.
  if (pos + 5 > len) {
    return;
  }
  q.type = static_cast<uint16_t>((data[pos + 1] << 8) | data[pos + 2]);
  const size_t question_end = pos + 5;

  Mode mode;
  std::string srv_name, target;
  uint16_t srv_port;
  {
    // One locked step records the query and copies the settings, so a reply never mixes old and
    // new ones. The query is in the list before any reply leaves.
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.push_back(q);
    mode = mode_;
    srv_name = srv_name_;
    target = srv_target_;
    srv_port = srv_port_;
  }
  cv_.notify_all();
  if (mode == Mode::Silence) {
    return;
  }

  bool known = lower_no_dot(q.name) == lower_no_dot(srv_name);
  std::vector<uint8_t> r;
  // Only the upper byte differs: 0x1234 becomes 0x4734.
  uint16_t id = mode == Mode::WrongId ? static_cast<uint16_t>(q.id ^ 0x5500) : q.id;
  put16(r, id);
  uint16_t rcode = (mode == Mode::NxDomain || !known) ? 3 : 0;
  put16(r, static_cast<uint16_t>(0x8180 | rcode));  // QR, RD, RA
  put16(r, 1);
  uint16_t an = 0, ar = 0;
  if (rcode == 0) {
    // The counts precede the records, so this switch must agree with the one below that writes
    // them.
    switch (mode) {
      case Mode::UnrelatedSrv:
        ar = 1;
        break;
      case Mode::UnrelatedThenAnswer:
        an = 2;
        break;
      default:
        an = 1;
        break;
    }
  }
  put16(r, an);
  put16(r, 0);
  put16(r, ar);
  // The question is echoed at offset 12, which is where the owner pointer 0xC00C leads.
  r.insert(r.end(), data + 12, data + question_end);
  if (rcode == 0) {
    // The SRV answer behind a compressed owner name; extra_length makes the
    // record claim more data than it carries.
    auto put_srv_answer = [&](uint16_t owner_pointer, uint16_t extra_length) {
      put16(r, owner_pointer);
      put16(r, 33);
      put16(r, 1);
      put32(r, 120);
      auto d = srv_data(target, srv_port);
      put16(r, static_cast<uint16_t>(d.size() + extra_length));
      r.insert(r.end(), d.begin(), d.end());
    };
    switch (mode) {
      // r.size() is the offset where the pointer itself will stand: after a question ending at 40
      // it is 0xC028.
      case Mode::CompressionLoop:
        // Owner name: a pointer to itself.
        put_srv_answer(static_cast<uint16_t>(0xC000 | r.size()), 0);
        break;
      case Mode::TruncatedRecord:
        // With 11 bytes of data the record claims 51.
        put_srv_answer(0xC00C, 40);  // runs past the end
        break;
      case Mode::UnrelatedSrv:
        put_srv_record(r, "evil._tcp.example", "attacker.example", 6666);
        break;
      case Mode::UnrelatedThenAnswer:
        // An unrelated record comes first in the answer section, the real one after it.
        put_srv_record(r, "evil._tcp.example", "attacker.example", 6666);
        put_srv_answer(0xC00C, 0);
        break;
      default:
        put_srv_answer(0xC00C, 0);
        break;
    }
  }
  // other_sock_ is not bound, so the system gives it a port of its own at its first send.
  int out = mode == Mode::WrongSourcePort ? other_sock_ : sock_;
  sendto(out, r.data(), r.size(), 0, static_cast<const sockaddr *>(from), fromlen);
}

}  // namespace hostsim
