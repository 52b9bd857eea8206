/*
 * Answers ARCP requests over UDP from a thread of its own, with faults mixed in on demand. run()
 * waits on the socket and on a wake pipe, hands each datagram to answers_for(), logs it, and sends
 * the answers back. answers_for() checks the request, gets the body from answer() and then applies
 * the faults that spoil a finished message. One mutex guards the device description, handlers,
 * faults and log, while delays and sends happen outside it. The destructor stops the thread
 * through the pipe before it closes the sockets.
 */
#include "arcp_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace arcp_responder {

namespace {

// Upper bound for Faults::delay_ms, applied in run().
constexpr int kMaxDelayMs = 10000;

int open_udp_here(const std::string &address, uint16_t port, uint16_t *bound_port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) {
    throw std::runtime_error("arcp responder: not an IPv4 address: " + address);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("arcp responder: socket failed");
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    close(fd);
    throw std::runtime_error("arcp responder: cannot bind " + address + ":" + std::to_string(port));
  }
  socklen_t len = sizeof sin;
  // With port 0 the system picks the port, so the real one is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
  if (bound_port != nullptr) {
    *bound_port = ntohs(sin.sin_port);
  }
  return fd;
}

// A socket keeps the namespace it was made in: make it on a thread that entered netns_fd.
int open_udp(const std::string &address, uint16_t port, uint16_t *bound_port, int netns_fd) {
  if (netns_fd < 0) {
    return open_udp_here(address, port, bound_port);
  }
  // setns() moves only the thread that calls it, so the caller keeps its own namespace. An
  // exception leaving the helper thread would end the process, so the failure is carried out as
  // text and thrown again after the join.
  int fd = -1;
  std::string failure;
  std::thread([&] {
    if (setns(netns_fd, CLONE_NEWNET) != 0) {
      failure = "arcp responder: cannot enter the network namespace";
      return;
    }
    try {
      fd = open_udp_here(address, port, bound_port);
    } catch (const std::exception &e) {
      failure = e.what();
    }
  }).join();
  if (fd < 0) {
    throw std::runtime_error(failure);
  }
  return fd;
}

std::string to_text(const sockaddr_in &sin) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sin.sin_port));
}

void put16(Bytes &m, size_t at, uint16_t v) {
  // A message too short for the field is left alone, so patching a short pre-built body does
  // nothing.
  if (m.size() >= at + 2) {
    m[at] = uint8_t(v >> 8);
    m[at + 1] = uint8_t(v);
  }
}

uint16_t get16(const Bytes &m, size_t at) {
  // A field that does not fit reads as 0: a 5-byte datagram gives its version but seqnum 0.
  return m.size() >= at + 2 ? uint16_t(m[at] << 8 | m[at + 1]) : 0;
}

bool is_builder_opcode(uint16_t opcode) {
  const auto &table = arcp_bodies::body_table();
  return std::any_of(table.begin(), table.end(), [opcode](const auto &e) { return e.opcode == opcode; });
}

}  // namespace

ArcpResponder::ArcpResponder(arcp_bodies::Device device, const std::string &address, uint16_t port,
                             int netns_fd)
    : device_(std::move(device)), address_(address), netns_fd_(netns_fd) {
  socket_ = open_udp(address, port, &port_, netns_fd_);
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed by hand.
    close(socket_);
    throw std::runtime_error("arcp responder: pipe failed");
  }
  // Started last, because run() uses the socket, the pipe and the members at once.
  thread_ = std::thread([this] { run(); });
}

ArcpResponder::~ArcpResponder() {
  // The byte is never read, so the pipe stays readable and stops run() both in its main wait and
  // in a delay.
  const char stop = 1;
  (void)!write(wake_[1], &stop, 1);
  // Joined before the descriptors are closed, so the thread never polls or sends on a closed one.
  thread_.join();
  for (int fd : {socket_, other_port_socket_, other_address_socket_, wake_[0], wake_[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

// Replaces the whole set, counters such as drop_next included. The extra sockets are opened on
// first need and kept until destruction. If opening one throws, the new faults are already in
// place, and run() sends from the main socket as long as the extra one is missing.
void ArcpResponder::set_faults(const Faults &faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
  if (faults_.from_other_port && other_port_socket_ < 0) {
    other_port_socket_ = open_udp(address_, 0, nullptr, netns_fd_);
  }
  if (faults_.from_other_address && other_address_socket_ < 0) {
    other_address_socket_ = open_udp(faults_.other_address, port_, nullptr, netns_fd_);
  }
}

// A handler runs with the lock held, so it must not call the responder's locking methods, or it
// would deadlock. It takes precedence over the body builder for its opcode.
void ArcpResponder::set_handler(uint16_t opcode, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[opcode] = std::move(handler);
}

void ArcpResponder::update_device(const std::function<void(arcp_bodies::Device &)> &change) {
  // The callback runs under the same lock and must not call back into the responder either.
  std::lock_guard<std::mutex> lock(mutex_);
  change(device_);
}

std::vector<ReceivedRequest> ArcpResponder::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t ArcpResponder::answers_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_sent_;
}

// Counts every datagram logged since the start, refused and dropped ones too. It can return before
// the answer has been sent, as run() notifies first and sends later.
bool ArcpResponder::wait_for_requests(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return requests_.size() >= count; });
}

// Called with the lock held.
std::optional<Bytes> ArcpResponder::answer(const arcp_bodies::Request &request) {
  // A pre-built body goes out with only the seqnum changed. It returns early, so a forced status
  // is not applied and the device does not change.
  auto prebuilt = faults_.body_for_opcode.find(request.opcode);
  if (prebuilt != faults_.body_for_opcode.end()) {
    Bytes m = prebuilt->second;
    put16(m, 4, request.seq);
    return m;
  }
  auto empty = faults_.empty_pages_for_opcode.find(request.opcode);
  if (empty != faults_.empty_pages_for_opcode.end() && empty->second > 0) {
    // Each empty page uses up one of the count; at 0 the normal answers resume.
    empty->second--;
    return empty_page(request);
  }
  std::optional<Bytes> m;
  auto handler = handlers_.find(request.opcode);
  if (handler != handlers_.end()) {
    m = handler->second(device_, request);
  } else if (is_builder_opcode(request.opcode)) {
    m = paged_answer(request);
  } else {
    m = arcp_bodies::MessageWriter(device_.arcp_version, request.seq, request.opcode, kStatusNotSupported)
            .finish();
  }
  if (!m) {
    return m;
  }
  // A forced status stands for a refusal, so the request's changes are not applied: 0x2011 with a
  // forced status adds no label.
  auto status = faults_.status_for_opcode.find(request.opcode);
  if (status != faults_.status_for_opcode.end()) {
    put16(*m, 8, status->second);
  } else {
    // Applied after the answer was built, so the answer is made from the device as it was before
    // the request.
    arcp_bodies::apply(device_, request);
  }
  return m;
}

// Called with the lock held.
Bytes ArcpResponder::paged_answer(const arcp_bodies::Request &request) {
  auto size = faults_.page_entries_for_opcode.find(request.opcode);
  if (size == faults_.page_entries_for_opcode.end()) {
    return arcp_bodies::respond(device_, request);
  }
  // The page size is swapped in for this one answer and put back. The lock keeps other threads
  // from seeing the temporary value.
  const size_t page_entries = device_.page_entries;
  device_.page_entries = size->second;
  Bytes m = arcp_bodies::respond(device_, request);
  device_.page_entries = page_entries;
  return m;
}

// A page that names nothing (the query's answer with no entry) and says more is to come.
Bytes ArcpResponder::empty_page(const arcp_bodies::Request &request) const {
  arcp_bodies::Request nothing = request;
  // In ranges_name() this range matches id 0xFFFF alone, so ordinary ids are left out.
  nothing.ranges = {{0xFFFF, 0xFFFF}};
  nothing.media_ranges = {{0xFFFF, 0xFFFF, 0xFFFF}};
  Bytes m = arcp_bodies::respond(device_, nothing);
  put16(m, 8, arcp_bodies::kStatusMore);
  return m;
}

std::vector<Bytes> ArcpResponder::answers_for(const Bytes &datagram, ReceivedRequest &r) {
  // Filled in before any check, so a malformed datagram is also logged, with accepted left false.
  r.datagram = datagram;
  r.version = get16(datagram, 0);
  r.seqnum = get16(datagram, 4);
  r.opcode = get16(datagram, 6);
  const std::optional<arcp_bodies::Request> request = arcp_bodies::read_request(datagram);
  // A device ignores what is not a request it can take.
  if (!request || request->version > device_.arcp_version) {
    return {};
  }
  // Set before the drop faults, so a dropped request still shows as accepted. Dropped requests do
  // not reach answer() and change nothing on the device.
  r.accepted = true;
  // Tested before drop_next, so that counter is not used up while everything is dropped.
  if (faults_.drop_all) {
    return {};
  }
  if (faults_.drop_next > 0) {
    faults_.drop_next--;
    return {};
  }
  std::optional<Bytes> m = answer(*request);
  if (!m || m->empty()) {
    return {};
  }
  if (faults_.wrong_seqnum) {
    // Wraps from 0xFFFF to 0.
    put16(*m, 4, uint16_t(request->seq + 1));
  }
  if (faults_.status_zero) {
    put16(*m, 8, 0);
  }
  if (faults_.size_above_datagram) {
    put16(*m, 2, uint16_t(m->size() + 1));
  }
  // The cut comes last: on 9 bytes put16() could no longer set the status at offset 8, and the
  // size fault would be based on the cut length.
  if (faults_.short_datagram) {
    m->resize(std::min<size_t>(m->size(), 9));
  }
  // The count is for extra copies: duplicates 2 sends 3, and a negative value counts as 0.
  return std::vector<Bytes>(size_t(1 + std::max(0, faults_.duplicates)), *m);
}

void ArcpResponder::run() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Checked before the socket, so a stop wins over requests still waiting.
    if (fds[1].revents != 0) {
      return;
    }
    if (!(fds[0].revents & POLLIN)) {
      continue;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(socket_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
      continue;
    }
    // The answers, delay and sending socket are copied out under the lock, so the wait and the
    // sends below run without it and a later set_faults() does not affect them.
    std::vector<Bytes> out;
    int delay_ms = 0;
    int send_fd = socket_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ReceivedRequest record;
      record.from = to_text(from);
      out = answers_for(Bytes(buf.begin(), buf.begin() + n), record);
      requests_.push_back(std::move(record));
      answers_sent_ += out.size();  // counted before they go, so a peer that got one sees it counted
      delay_ms = std::clamp(faults_.delay_ms, 0, kMaxDelayMs);
      // The other address wins when both socket faults are set.
      if (faults_.from_other_address && other_address_socket_ >= 0) {
        send_fd = other_address_socket_;
      } else if (faults_.from_other_port && other_port_socket_ >= 0) {
        send_fd = other_port_socket_;
      }
    }
    changed_.notify_all();
    if (delay_ms > 0) {
      pollfd wake{wake_[0], POLLIN, 0};
      // Waits on the wake pipe instead of sleeping, so the destructor need not sit out the delay;
      // answers still pending are then dropped. The delay holds up the whole loop, so requests
      // arriving meanwhile queue in the socket and are delayed in turn.
      if (poll(&wake, 1, delay_ms) > 0) {
        return;
      }
    }
    for (const Bytes &m : out) {
      sendto(send_fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
  }
}

}  // namespace arcp_responder
