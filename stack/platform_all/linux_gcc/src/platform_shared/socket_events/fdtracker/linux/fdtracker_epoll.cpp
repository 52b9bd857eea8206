#include <unistd.h>

#include <cerrno>
#include <new>

#include "aud_event_socket.h"
#include "fdtracker.h"

namespace Daved::Platform {

namespace {

constexpr unsigned NUM_TYPES = 3;

// What makes a watch of each type ready: its own direction, and for every
// type an error or a hang-up, so the owner gets to see it.
constexpr uint32_t ERROR_EVENTS = EPOLLERR | EPOLLHUP;
constexpr uint32_t READY_EVENTS[NUM_TYPES] = {EPOLLIN | ERROR_EVENTS, EPOLLOUT | ERROR_EVENTS, ERROR_EVENTS};

uint32_t epoll_events_of(unsigned types) {
  return ((types & (1u << AUD_SOCKET_EVENT_READ)) ? EPOLLIN : 0u) |
         ((types & (1u << AUD_SOCKET_EVENT_WRITE)) ? EPOLLOUT : 0u);
}

}  // namespace

aud_fdtracker_epoll::aud_fdtracker_epoll() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {}

aud_fdtracker_epoll::~aud_fdtracker_epoll() {
  if (epoll_fd_ >= 0) {
    close(epoll_fd_);
  }
}

// Brings the kernel's registration of fd in line with its watched types.
bool aud_fdtracker_epoll::apply(int fd, Socket &s) {
  if (s.types == 0) {
    if (s.registered) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly for a closed socket
      s.registered = false;
      --registered_;
    }
    return true;
  }
  epoll_event ev{};
  ev.events = epoll_events_of(s.types);
  ev.data.fd = fd;
  if (s.registered) {
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) {
      return true;
    }
    // The socket was closed and its number reused since it was registered.
    if (errno != ENOENT) {
      return false;
    }
    s.registered = false;
    --registered_;
  }
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 &&
      (errno != EEXIST || epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0)) {
    return false;
  }
  s.registered = true;
  ++registered_;
  return true;
}

unsigned aud_fdtracker_epoll::watch(int fd, unsigned type) {
  if (type >= NUM_TYPES || fd < 0 || epoll_fd_ < 0 ||
      static_cast<unsigned long>(fd) > (~0u - NUM_TYPES) / NUM_TYPES) {
    return 0;
  }
  try {
    if (sockets_.size() <= static_cast<size_t>(fd)) {
      sockets_.resize(static_cast<size_t>(fd) + 1);
    }
    events_.reserve(registered_ + 1);
    refused_.reserve(refused_.size() + 1);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  Socket &s = sockets_[static_cast<size_t>(fd)];
  if (s.types & (1u << type)) {
    return 0;
  }
  s.types |= 1u << type;
  if (!s.refused && !apply(fd, s)) {
    // Closed, or a kind epoll cannot wait on (a plain file): poll would
    // report it at once, and so does this tracker.
    s.refused = true;
    refused_.push_back(fd);
  }
  ++watches_;
  return static_cast<unsigned>(fd) * NUM_TYPES + type + 1;
}

void aud_fdtracker_epoll::unwatch(unsigned ref, unsigned type) {
  const int fd = socket_for_ref(ref);
  if (fd < 0 || type != (ref - 1) % NUM_TYPES) {
    return;
  }
  Socket &s = sockets_[static_cast<size_t>(fd)];
  if (!(s.types & (1u << type))) {
    return;
  }
  s.types &= ~(1u << type);
  --watches_;
  if (s.refused) {
    if (s.types == 0) {
      s.refused = false;
      std::erase(refused_, fd);
    }
    return;
  }
  if (!apply(fd, s) && s.types != 0) {
    s.refused = true;
    refused_.push_back(fd);
  }
}

aud_error_t aud_fdtracker_epoll::wait_for_fds(timeval *timeout) {
  ++wait_;
  ready_ = 0;
  if (epoll_fd_ < 0) {
    return AUD_ERR_NOTINITIALISED;
  }
  // A refused socket is ready now: the wait only collects what else is.
  const int ms = refused_.empty() ? aud_fdtracker_poll::timeout_ms(timeout) : 0;
  if (events_.size() < registered_ || events_.empty()) {
    events_.resize(registered_ > 0 ? registered_ : 1);  // room reserved by watch()
  }
  const int n = epoll_wait(epoll_fd_, events_.data(), static_cast<int>(events_.size()), ms);
  if (n < 0) {
    return aud_error_from_system_error(errno);
  }
  for (int i = 0; i < n; ++i) {
    Socket &s = sockets_[static_cast<size_t>(events_[static_cast<size_t>(i)].data.fd)];
    s.revents = events_[static_cast<size_t>(i)].events;
    s.wait = wait_;
  }
  ready_ = static_cast<size_t>(n) + refused_.size();
  return ready_ > 0 ? AUD_SUCCESS : AUD_ERR_TIMEDOUT;
}

int aud_fdtracker_epoll::fd_is_ready(unsigned ref, unsigned type) {
  const int fd = socket_for_ref(ref);
  if (fd < 0 || type >= NUM_TYPES) {
    return 0;
  }
  const Socket &s = sockets_[static_cast<size_t>(fd)];
  if (!(s.types & (1u << type))) {
    return 0;
  }
  if (s.refused) {
    return 1;
  }
  return (s.wait == wait_ && (s.revents & READY_EVENTS[type])) ? 1 : 0;
}

int aud_fdtracker_epoll::socket_for_ref(unsigned ref) {
  if (ref == 0) {
    return -1;
  }
  const size_t fd = (ref - 1) / NUM_TYPES;
  return fd < sockets_.size() ? static_cast<int>(fd) : -1;
}

void aud_fdtracker_epoll::clear() {
  // A new epoll instance forgets every registration at once.
  if (epoll_fd_ >= 0) {
    close(epoll_fd_);
  }
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  sockets_.clear();
  refused_.clear();
  registered_ = 0;
  watches_ = 0;
  ready_ = 0;
}

std::shared_ptr<FdTracker> aud_fdtracker_new_epoll() {
  try {
    auto tracker = std::make_shared<aud_fdtracker_epoll>();
    return tracker;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace Daved::Platform
