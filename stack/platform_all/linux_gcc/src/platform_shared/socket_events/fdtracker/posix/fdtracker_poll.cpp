#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "aud_event_socket.h"
#include "fdtracker.h"

namespace Daved::Platform {

namespace {

// An error, a hang-up or an invalid socket ends any wait for it: the owner
// must get to see it, or the wait returns at once for ever without a callback.
constexpr short ERROR_EVENTS = POLLERR | POLLHUP | POLLNVAL;

constexpr int MAX_TIMEOUT_MS = 3600 * 1000;

}  // namespace

aud_fdtracker_poll::aud_fdtracker_poll(size_t reserve) {
  entries_.reserve(reserve);
}

short aud_fdtracker_poll::event_bits_from_evtype(unsigned type) {
  switch (type) {
    case AUD_SOCKET_EVENT_READ:
      return POLLIN;
    case AUD_SOCKET_EVENT_WRITE:
      return POLLOUT;
    case AUD_SOCKET_EVENT_EXCEPT:
      return POLLERR;
    default:
      return 0;
  }
}

int aud_fdtracker_poll::timeout_ms(const timeval *timeout) {
  if (!timeout) {
    return -1;
  }
  if (timeout->tv_sec < 0 || (timeout->tv_sec == 0 && timeout->tv_usec <= 0)) {
    return 0;
  }
  // The whole time-out decides the cap, not its seconds alone: 3600.5 s
  // waits 3600000 ms. Seconds are bounded first so the sum cannot overflow.
  if (timeout->tv_sec > 3601) {
    return MAX_TIMEOUT_MS;
  }
  const int64_t ms = static_cast<int64_t>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, MAX_TIMEOUT_MS));
}

unsigned aud_fdtracker_poll::watch(int fd, unsigned type) {
  const short bits = event_bits_from_evtype(type);
  if (bits == 0 || fd < 0) {
    return 0;
  }
  size_t index = entries_.size();
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    try {
      // Room to hand the entry back later, so unwatch never allocates.
      free_.reserve(entries_.size() + 1);
      entries_.push_back(pollfd{-1, 0, 0});
    } catch (const std::bad_alloc &) {
      return 0;
    }
  }
  pollfd &entry = entries_[index];
  entry.fd = fd;
  if (entry.events & bits) {
    return 0;
  }
  entry.events = static_cast<short>(entry.events | bits);
  ++watches_;
  return static_cast<unsigned>(index) + 1;
}

void aud_fdtracker_poll::unwatch(unsigned ref, unsigned type) {
  if (ref == 0 || ref > entries_.size()) {
    return;
  }
  const short bits = event_bits_from_evtype(type);
  pollfd &entry = entries_[ref - 1];
  if (bits && (entry.events & bits)) {
    entry.events = static_cast<short>(entry.events & ~bits);
    --watches_;
    // poll skips negative sockets: an entry left with no events must not
    // report a closed socket as invalid on every wait.
    if (entry.events == 0) {
      entry.fd = -1;
      free_.push_back(ref - 1);
    }
  }
}

aud_error_t aud_fdtracker_poll::wait_for_fds(timeval *timeout) {
  ready_ = 0;
  for (pollfd &entry : entries_) {
    entry.revents = 0;
  }
  const int n = poll(entries_.data(), entries_.size(), timeout_ms(timeout));
  if (n > 0) {
    ready_ = static_cast<size_t>(n);
    return AUD_SUCCESS;
  }
  if (n == 0) {
    return AUD_ERR_TIMEDOUT;
  }
  return aud_error_from_system_error(errno);
}

int aud_fdtracker_poll::fd_is_ready(unsigned ref, unsigned type) {
  if (ref == 0 || ref > entries_.size()) {
    return 0;
  }
  const short bits = event_bits_from_evtype(type);
  const pollfd &entry = entries_[ref - 1];
  if (!(entry.events & bits)) {
    return 0;
  }
  return (entry.revents & (bits | ERROR_EVENTS)) ? 1 : 0;
}

int aud_fdtracker_poll::socket_for_ref(unsigned ref) {
  if (ref == 0 || ref > entries_.size()) {
    return -1;
  }
  return entries_[ref - 1].fd;
}

void aud_fdtracker_poll::clear() {
  entries_.clear();
  free_.clear();
  watches_ = 0;
  ready_ = 0;
}

std::shared_ptr<FdTracker> aud_fdtracker_new_poll(size_t reserve) {
  try {
    return std::make_shared<aud_fdtracker_poll>(reserve);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace Daved::Platform
