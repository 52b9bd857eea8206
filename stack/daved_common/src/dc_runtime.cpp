/*
 * Drives an event loop for a host program in one of two ways. A host with its own select loop asks
 * for the sockets and timeout, waits, and hands the ready sets to
 * daved_runtime_process_with_sockets; otherwise daved_runtime_step does the waiting itself. Both
 * ways end in the same pass over post-processing and timers. They share the busy flag, so a
 * callback that calls either of them during a step is refused instead of nesting.
 */
#include "daved_runtime.h"

#include <new>

#include "aud_event_socket.h"
#include "socket_events.h"

// Both pointers are borrowed: deleting the runtime frees only this record. busy is non-zero while
// a step is running.
struct daved_runtime {
  aud_env *env;
  aud_event_loop *loop;
  int busy;
};

namespace {

constexpr aud_utime_t kMaxTimeout = {60, 0};

// Clears the busy flag on every way out of a step, a throwing callback
// included; otherwise one exception would refuse every later step.
class BusyScope {
 public:
  explicit BusyScope(daved_runtime *runtime) : runtime_(runtime) { runtime_->busy = 1; }
  ~BusyScope() { runtime_->busy = 0; }
  // A copy would clear the flag when it went out of scope, while the first scope was still
  // running.
  BusyScope(const BusyScope &) = delete;
  BusyScope &operator=(const BusyScope &) = delete;

 private:
  daved_runtime *runtime_;
};

aud_fdset_ref ref_of(int *max_fd_plus_one, fd_set *set) {
  return aud_fdset_ref{max_fd_plus_one, set};
}

// The time to wait: at most 60 s, lowered to the earliest timer, zero while
// post-processing is pending.
void step_timeout(aud_event_loop *loop, const aud_utime_t &now, aud_utime_t *timeout) {
  // limit is a point in time, not a duration. With now at 100 s it starts at 160 s; a timer due at
  // 105 s lowers it to give a 5 s wait, and one overdue since 98 s gives zero instead of a
  // negative wait.
  aud_utime_t limit = now;
  aud_utime_add(&limit, &kMaxTimeout);
  aud_event_loop_update_limit(loop, &limit);
  if (aud_utime_compare(&limit, &now) > 0) {
    aud_utime_sub(&limit, &now);
    *timeout = limit;
  } else {
    *timeout = AUD_UTIME_ZERO;
  }
}

// Post-processing, the timer pass and post-processing again: the part of a
// step after the sockets.
aud_error_t run_after_sockets(aud_event_loop *loop) {
  // The first pass handles work left by the sockets before any timer runs, and the last one picks
  // up what the timers queued. An error at any stage skips the stages after it.
  aud_error_t result = aud_event_loop_postprocess_now(loop, nullptr);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The clock is read after the first pass, so timers that came due during it are included.
  aud_utime_t now;
  result = aud_utime_get_for_timing(&now);
  if (result != AUD_SUCCESS) {
    return result;
  }
  result = aud_event_loop_process_timers_and_polls(loop, &now, nullptr);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return aud_event_loop_postprocess_now(loop, nullptr);
}

}  // namespace

extern "C" {

aud_error_t daved_runtime_new(aud_env *env, daved_runtime **out) {
  if (!env || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  // Allocating before the loop is created means that running out of memory here leaves env
  // untouched.
  auto *runtime = new (std::nothrow) daved_runtime{};
  if (!runtime) {
    return AUD_ERR_NOMEMORY;
  }
  // An environment that already has a loop shares it with the runtime.
  if (!env->loop) {
    const aud_error_t result = aud_event_loop_new(&env->loop);
    if (result != AUD_SUCCESS) {
      delete runtime;
      return result;
    }
    // The new loop is stored in env and marked as owned by it, so it outlives the runtime.
    env->flags |= AUD_ENV_FLAG_OWNS_LOOP;
  }
  runtime->env = env;
  runtime->loop = env->loop;
  *out = runtime;
  return AUD_SUCCESS;
}

aud_error_t daved_runtime_delete(daved_runtime *runtime) {
  if (!runtime) {
    return AUD_ERR_NOTINITIALISED;
  }
  delete runtime;
  return AUD_SUCCESS;
}

aud_event_loop *daved_runtime_get_event_loop(daved_runtime *runtime) {
  return runtime ? runtime->loop : nullptr;
}

aud_error_t daved_runtime_get_sockets_and_timeout(daved_runtime *runtime, daved_sockets *sockets,
                                                  aud_utime_t *timeout) {
  if (!runtime) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Both outputs are optional, so a host may ask for only the sockets or only the timeout.
  if (sockets) {
    // The event type is used as the index, so this order must match the AUD_SOCKET_EVENT values.
    // All three sets share one max_fd_plus_one.
    fd_set *sets[3] = {&sockets->read_fds, &sockets->write_fds, &sockets->except_fds};
    for (unsigned type = AUD_SOCKET_EVENT_READ; type <= AUD_SOCKET_EVENT_EXCEPT; ++type) {
      aud_fdset_ref ref = ref_of(&sockets->max_fd_plus_one, sets[type]);
      const aud_error_t result = aud_event_loop_sockets_get(runtime->loop, type, &ref);
      if (result != AUD_SUCCESS) {
        return result;
      }
    }
  }
  if (timeout) {
    aud_utime_t now;
    const aud_error_t result = aud_utime_get_for_timing(&now);
    if (result != AUD_SUCCESS) {
      return result;
    }
    // The result is a duration from this moment, so the host needs a fresh one before each wait.
    step_timeout(runtime->loop, now, timeout);
  }
  return AUD_SUCCESS;
}

aud_error_t daved_runtime_process_with_sockets(daved_runtime *runtime, daved_sockets *ready) {
  if (!runtime) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (runtime->busy || !runtime->loop) {
    return AUD_ERR_INVALIDSTATE;
  }
  BusyScope busy(runtime);
  aud_event_loop *loop = runtime->loop;
  // Without ready sets the call still runs post-processing and timers, which suits a host whose
  // wait timed out.
  if (ready) {
    fd_set *sets[3] = {&ready->read_fds, &ready->write_fds, &ready->except_fds};
    for (unsigned type = AUD_SOCKET_EVENT_READ; type <= AUD_SOCKET_EVENT_EXCEPT; ++type) {
      aud_fdset_ref ref = ref_of(&ready->max_fd_plus_one, sets[type]);
      aud_event_loop_process_socket_fds(loop, type, &ref, nullptr);
    }
    // Closes the socket pass, so it has to follow the read, write and except sets.
    aud_event_loop_process_sockets_done(loop);
  }
  return run_after_sockets(loop);
}

aud_error_t daved_runtime_step(daved_runtime *runtime, const aud_utime_t *max_wait) {
  if (!runtime) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (runtime->busy || !runtime->loop) {
    return AUD_ERR_INVALIDSTATE;
  }
  aud_event_loop *loop = runtime->loop;
  SocketEvents *watcher = aud_event_loop_get_socket_watcher(loop);
  if (!watcher || aud_event_loop_deny_access(loop)) {
    return AUD_ERR_INVALIDSTATE;
  }
  // The select tracker's limit is that of the host's fd_set; the runtime's
  // own wait has no such limit.
  if (watcher->feature_max_sockfd() >= 0) {
    const aud_error_t result = aud_event_loop_sockets__use_epoll(loop);
    if (result != AUD_SUCCESS) {
      return result;
    }
  }
  // From here to the return the flag covers both the wait and the callbacks run after it.
  BusyScope busy(runtime);
  aud_utime_t now;
  aud_error_t result = aud_utime_get_for_timing(&now);
  if (result != AUD_SUCCESS) {
    return result;
  }
  aud_utime_t timeout;
  step_timeout(loop, now, &timeout);
  // max_wait can only shorten the wait: with a timer due in 5 s, 2 s gives 2 s, 10 s leaves 5 s,
  // and a negative value gives zero. Null leaves the computed time.
  if (max_wait && aud_utime_compare(max_wait, &timeout) < 0) {
    timeout = aud_utime_compare(max_wait, &AUD_UTIME_ZERO) > 0 ? *max_wait : AUD_UTIME_ZERO;
  }
  // The watcher is given a deadline, not a duration, so the wait is added to the same now it was
  // computed from: 100 s plus 2 s gives 102 s.
  aud_utime_t deadline = now;
  aud_utime_add(&deadline, &timeout);
  const timeval until{static_cast<time_t>(deadline.secs), static_cast<suseconds_t>(deadline.usecs)};
  // The result of the wait is held back so that timers and post-processing run even after it
  // fails. An error from them takes precedence over it.
  const aud_error_t waited = watcher->process(&until, nullptr);
  result = run_after_sockets(loop);
  return result != AUD_SUCCESS ? result : waited;
}

}  // extern "C"
