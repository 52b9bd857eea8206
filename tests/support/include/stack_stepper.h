// Stepping a runtime in tests the way a host does (collect, select, process),
// with a short real-time cap per step and a bound on the whole wait, and
// moving the monotonic clock's test offset forward for timers.
#pragma once

#include <sys/select.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "aud_time.h"
#include "daved_runtime.h"

namespace daved_test {

// One step; waits in select at most max_wait_ms of real time.
inline aud_error_t step_once(daved_runtime *rt, int max_wait_ms = 20) {
  daved_sockets s;
  std::memset(&s, 0, sizeof s);
  aud_utime_t timeout = {0, 0};
  aud_error_t e = daved_runtime_get_sockets_and_timeout(rt, &s, &timeout);
  if (e != AUD_SUCCESS) {
    return e;
  }
  const int64_t cap_us = static_cast<int64_t>(max_wait_ms) * 1000;
  int64_t us = timeout.secs * 1000000 + timeout.usecs;
  if (us > cap_us) {
    us = cap_us;
  }
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (select(s.max_fd_plus_one, &s.read_fds, &s.write_fds, &s.except_fds, &tv) < 0) {
    std::memset(&s, 0, sizeof s);
  }
  return daved_runtime_process_with_sockets(rt, &s);
}

// Steps until done() holds or the real-time bound passes; the result of done().
inline bool step_until(daved_runtime *rt, const std::function<bool()> &done, int bound_ms = 60000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    step_once(rt);
  }
  return true;
}

// True when one of the runtime's sockets has something to read now.
inline bool readable_now(daved_runtime *rt) {
  daved_sockets s;
  std::memset(&s, 0, sizeof s);
  aud_utime_t timeout = {0, 0};
  if (daved_runtime_get_sockets_and_timeout(rt, &s, &timeout) != AUD_SUCCESS) {
    return false;
  }
  timeval none{0, 0};
  return select(s.max_fd_plus_one, &s.read_fds, nullptr, nullptr, &none) > 0;
}

// Steps for a while of real time (for "nothing happens" checks), then on
// while something already received waits to be read: a busy machine may
// hold this thread for the whole while, and what was on its way is still
// taken in.
inline void step_for(daved_runtime *rt, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    step_once(rt, 10);
  } while (std::chrono::steady_clock::now() < until);
  for (int i = 0; i < 1000 && readable_now(rt); ++i) {
    step_once(rt, 0);
  }
}

// Moves the monotonic clock forward and runs what fell due.
inline void advance(daved_runtime *rt, int64_t secs, int32_t usecs = 0) {
  aud_utime_t d = {secs, usecs};
  aud_utime_test_advance_timing(&d);
  step_once(rt, 0);
}

// Puts the monotonic clock's test offset back to zero when a test ends.
struct ClockOffsetGuard {
  ~ClockOffsetGuard() {
    aud_utime_t zero = {0, 0};
    aud_utime_test_set_timing_offset(&zero);
  }
};

}  // namespace daved_test
