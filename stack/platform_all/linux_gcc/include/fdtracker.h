/*
 * Readiness trackers: a set of (socket, event type) watches and a blocking
 * wait until some of them are ready.
 *
 * The socket watcher (socket_events.h) keeps its tracker in step with its
 * watch lists, waits on it, and asks it which watches are ready. Three kinds
 * sit behind one interface: a select tracker, limited to sockets below 1024
 * (larger ones are refused with reference 0), a poll tracker without a limit
 * that keeps its descriptor array between waits, and an epoll tracker whose
 * wait costs what is ready rather than what is watched. A socket in error or
 * hung up counts as ready for the directions it is watched for, so its owner
 * gets to see the error.
 *
 *   auto tracker = Daved::Platform::aud_fdtracker_new_poll(0);
 *   unsigned ref = tracker->watch(fd, AUD_SOCKET_EVENT_READ);
 *   timeval timeout{1, 0};
 *   if (tracker->wait_for_fds(&timeout) == AUD_SUCCESS && tracker->fd_is_ready(ref, AUD_SOCKET_EVENT_READ))
 * {...}
 */
#ifndef DAVED_FDTRACKER_H
#define DAVED_FDTRACKER_H

#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "aud_error.h"

namespace Daved::Platform {

class FdTracker {
 public:
  virtual ~FdTracker() = default;
  // A reference for the watch, 0 when the socket cannot be watched.
  virtual unsigned watch(int fd, unsigned type) = 0;
  virtual void unwatch(unsigned ref, unsigned type) = 0;
  virtual size_t num_watches() = 0;
  // Null timeout: wait without limit. AUD_ERR_TIMEDOUT when nothing is ready.
  virtual aud_error_t wait_for_fds(timeval *timeout) = 0;
  virtual size_t num_ready() = 0;
  virtual int fd_is_ready(unsigned ref, unsigned type) = 0;
  virtual int socket_for_ref(unsigned ref) = 0;
  virtual void clear() = 0;
  // Highest socket number that can be watched; -1 for no limit.
  virtual int feature_max_sockfd() const { return -1; }
  // 1 once a socket was refused.
  virtual int status_has_invalid_sockets() const { return 0; }
};

class aud_fdtracker_select : public FdTracker {
 public:
  aud_fdtracker_select();
  unsigned watch(int fd, unsigned type) override;
  void unwatch(unsigned ref, unsigned type) override;
  size_t num_watches() override { return watches_; }
  aud_error_t wait_for_fds(timeval *timeout) override;
  size_t num_ready() override { return ready_; }
  int fd_is_ready(unsigned ref, unsigned type) override;
  int socket_for_ref(unsigned ref) override { return static_cast<int>(ref) - 1; }
  void clear() override;
  int feature_max_sockfd() const override { return FD_SETSIZE - 1; }
  int status_has_invalid_sockets() const override { return highest_refused_ >= 0 ? 1 : 0; }

 private:
  fd_set watch_sets_[3];
  int max_fd_plus_one_ = 0;
  size_t watches_ = 0;
  int highest_refused_ = -1;
  size_t ready_ = 0;
  fd_set ready_sets_[3];
};

class aud_fdtracker_poll : public FdTracker {
 public:
  explicit aud_fdtracker_poll(size_t reserve);
  unsigned watch(int fd, unsigned type) override;
  void unwatch(unsigned ref, unsigned type) override;
  size_t num_watches() override { return watches_; }
  aud_error_t wait_for_fds(timeval *timeout) override;
  size_t num_ready() override { return ready_; }
  int fd_is_ready(unsigned ref, unsigned type) override;
  int socket_for_ref(unsigned ref) override;
  void clear() override;

  // The poll time-out for a wait: milliseconds (truncated), at most one
  // hour; -1 (no limit) for a null time-out.
  static int timeout_ms(const timeval *timeout);
  // The poll flag of an event type: POLLIN, POLLOUT, POLLERR.
  static short event_bits_from_evtype(unsigned type);

 private:
  std::vector<pollfd> entries_;
  std::vector<size_t> free_;  // entries left with no events, reused first
  size_t watches_ = 0;
  size_t ready_ = 0;
};

// References are socket * 3 + type + 1, so a watch is found without a search.
// One epoll registration per socket carries the directions of its watches.
// A socket that epoll refuses (closed, or a plain file) counts as ready for
// what it is watched for, as poll reports it. Unlike poll, epoll forgets a
// socket that is closed while watched: its owner must remove the watch first,
// as every component does.
class aud_fdtracker_epoll : public FdTracker {
 public:
  aud_fdtracker_epoll();
  ~aud_fdtracker_epoll() override;
  aud_fdtracker_epoll(const aud_fdtracker_epoll &) = delete;
  aud_fdtracker_epoll &operator=(const aud_fdtracker_epoll &) = delete;
  unsigned watch(int fd, unsigned type) override;
  void unwatch(unsigned ref, unsigned type) override;
  size_t num_watches() override { return watches_; }
  aud_error_t wait_for_fds(timeval *timeout) override;
  size_t num_ready() override { return ready_; }
  int fd_is_ready(unsigned ref, unsigned type) override;
  int socket_for_ref(unsigned ref) override;
  void clear() override;

 private:
  struct Socket {
    unsigned types = 0;  // mask of watched types
    bool registered = false;
    bool refused = false;  // epoll would not take it: always ready
    uint32_t revents = 0;
    uint64_t wait = 0;  // the wait that set revents
  };
  bool apply(int fd, Socket &s);

  int epoll_fd_ = -1;
  std::vector<Socket> sockets_;  // by socket number
  std::vector<int> refused_;
  std::vector<epoll_event> events_;
  size_t registered_ = 0;
  size_t watches_ = 0;
  size_t ready_ = 0;
  uint64_t wait_ = 0;
};

std::shared_ptr<FdTracker> aud_fdtracker_new_select();
std::shared_ptr<FdTracker> aud_fdtracker_new_poll(size_t reserve);
std::shared_ptr<FdTracker> aud_fdtracker_new_epoll();

}  // namespace Daved::Platform

#endif  // DAVED_FDTRACKER_H
