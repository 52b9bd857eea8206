/*
 * Waits for sockets with select. watch() and unwatch() edit the lasting watch_sets_, wait_for_fds
 * copies them into ready_sets_ for select to overwrite, and fd_is_ready reads the result. A ref is
 * the socket number plus one, so 0 can mean no watch; the three types of a socket share a ref and
 * are told apart by the type argument.
 */
#include <cerrno>
#include <cstdio>
#include <new>

#include "aud_event_socket.h"
#include "fdtracker.h"

namespace Daved::Platform {

aud_fdtracker_select::aud_fdtracker_select() {
  for (unsigned type = 0; type < 3; ++type) {
    FD_ZERO(&watch_sets_[type]);
    FD_ZERO(&ready_sets_[type]);
  }
}

unsigned aud_fdtracker_select::watch(int fd, unsigned type) {
  if (type > AUD_SOCKET_EVENT_EXCEPT || fd < 0) {
    return 0;
  }
  // FD_SET past the end of the set would write outside it.
  if (fd >= FD_SETSIZE) {
    // Reports only a number above the highest refused so far, so retrying the same socket does not
    // flood the log.
    if (fd > highest_refused_) {
      std::fprintf(stderr, "CRITICAL ERROR: select on socket out of range: %d > FD_SETSIZE\n", fd);
    }
    if (fd > highest_refused_) {
      highest_refused_ = fd;
    }
    return 0;
  }
  if (!FD_ISSET(fd, &watch_sets_[type])) {
    FD_SET(fd, &watch_sets_[type]);
    ++watches_;
  }
  // This bound grows here and falls only in clear(); after an unwatch select may scan further than
  // needed, which does no harm.
  if (max_fd_plus_one_ <= fd) {
    max_fd_plus_one_ = fd + 1;
  }
  return static_cast<unsigned>(fd) + 1;
}

void aud_fdtracker_select::unwatch(unsigned ref, unsigned type) {
  if (ref == 0 || ref > FD_SETSIZE || type > AUD_SOCKET_EVENT_EXCEPT) {
    return;
  }
  const int fd = static_cast<int>(ref) - 1;
  if (FD_ISSET(fd, &watch_sets_[type])) {
    FD_CLR(fd, &watch_sets_[type]);
    --watches_;
  }
}

aud_error_t aud_fdtracker_select::wait_for_fds(timeval *timeout) {
  for (unsigned type = 0; type < 3; ++type) {
    ready_sets_[type] = watch_sets_[type];
  }
  ready_ = 0;
  // Every socket in the sets is below FD_SETSIZE: watch() refuses the rest.
  const int n = select(max_fd_plus_one_, &ready_sets_[0], &ready_sets_[1], &ready_sets_[2], timeout);
  if (n > 0) {
    ready_ = static_cast<size_t>(n);
    return AUD_SUCCESS;
  }
  if (n == 0) {
    return AUD_ERR_TIMEDOUT;
  }
  // Saved first, before anything else can change errno.
  const int err = errno;
  for (unsigned type = 0; type < 3; ++type) {
    // select leaves the sets undefined after an error; emptied, they report no socket as ready.
    FD_ZERO(&ready_sets_[type]);
  }
  return aud_error_from_system_error(err);
}

int aud_fdtracker_select::fd_is_ready(unsigned ref, unsigned type) {
  if (ref == 0 || ref > FD_SETSIZE || type > AUD_SOCKET_EVENT_EXCEPT) {
    return 0;
  }
  return FD_ISSET(static_cast<int>(ref) - 1, &ready_sets_[type]) ? 1 : 0;
}

void aud_fdtracker_select::clear() {
  for (unsigned type = 0; type < 3; ++type) {
    FD_ZERO(&watch_sets_[type]);
  }
  max_fd_plus_one_ = 0;
  watches_ = 0;
}

std::shared_ptr<FdTracker> aud_fdtracker_new_select() {
  return std::shared_ptr<FdTracker>(new (std::nothrow) aud_fdtracker_select());
}

}  // namespace Daved::Platform
