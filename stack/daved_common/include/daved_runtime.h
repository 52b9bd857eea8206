/*
 * The runtime driver: how a host steps the whole Daved stack.
 *
 * The stack never blocks. Each step, the host asks which sockets to wait on
 * and for how long, waits itself, and hands the result back; every callback
 * of the stack runs inside that second call, on the host's thread:
 *
 *   for (;;) {
 *     daved_sockets s;
 *     memset(&s, 0, sizeof s);
 *     aud_utime_t timeout;
 *     daved_runtime_get_sockets_and_timeout(rt, &s, &timeout);
 *     if (timeout.secs >= 1) { timeout.secs = 1; timeout.usecs = 0; }
 *     struct timeval tv = {timeout.secs, timeout.usecs};
 *     if (select(s.max_fd_plus_one, &s.read_fds, &s.write_fds, &s.except_fds, &tv) < 0) {
 *       FD_ZERO(&s.read_fds); FD_ZERO(&s.write_fds); FD_ZERO(&s.except_fds);
 *     }
 *     daved_runtime_process_with_sockets(rt, &s);
 *   }
 *
 * A host without a select loop of its own lets the runtime wait instead:
 *
 *   const aud_utime_t second = {1, 0};
 *   for (;;) { daved_runtime_step(rt, &second); }
 *
 * One step dispatches readable, writable and exceptional sockets, runs
 * post-processing, the timer pass at the current monotonic time, and
 * post-processing again. A step started from inside a callback is refused
 * with AUD_ERR_INVALIDSTATE.
 */
#ifndef DAVED_RUNTIME_H
#define DAVED_RUNTIME_H

#include <sys/select.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct daved_runtime daved_runtime;

/* The record exchanged with the host's select; sockets of 1024 and above never appear. */
typedef struct daved_sockets {
  int max_fd_plus_one;
  fd_set read_fds;
  fd_set write_fds;
  fd_set except_fds;
} daved_sockets;

/*
 * A runtime on env's event loop; an environment without a loop gets a new
 * one, which it then owns.
 */
aud_error_t daved_runtime_new(aud_env *env, daved_runtime **out);

/* Frees the runtime, never the loop (that belongs to the environment). */
aud_error_t daved_runtime_delete(daved_runtime *runtime);

/*
 * Adds the watched sockets to the sets (zero them first) and gives the time
 * to wait: at most 60 s, zero while post-processing is pending or a timer is
 * due. Either pointer may be null. AUD_ERR_TRUNCATED when a watched socket
 * does not fit a set; the later sets and the time-out are then not filled.
 */
aud_error_t daved_runtime_get_sockets_and_timeout(daved_runtime *runtime, daved_sockets *sockets,
                                                  aud_utime_t *timeout);

/*
 * One step with the sets as the wait left them (null: post-processing and
 * timers only). Dispatched sockets' bits are cleared from the sets.
 */
aud_error_t daved_runtime_process_with_sockets(daved_runtime *runtime, daved_sockets *ready);

/*
 * One whole step with the runtime's own wait: waits until a watched socket
 * is ready or the time-out of daved_runtime_get_sockets_and_timeout passes,
 * but at most max_wait (null: no cap of the caller's), then runs the step of
 * daved_runtime_process_with_sockets. The wait keeps its watch set between
 * steps and has no socket limit: a loop still on the select tracker moves to
 * the epoll tracker on its first step. A failed wait is returned after the
 * rest of the step has run.
 */
aud_error_t daved_runtime_step(daved_runtime *runtime, const aud_utime_t *max_wait);

/* The loop the runtime steps. */
aud_event_loop *daved_runtime_get_event_loop(daved_runtime *runtime);

#ifdef __cplusplus
}
#endif

#endif /* DAVED_RUNTIME_H */
