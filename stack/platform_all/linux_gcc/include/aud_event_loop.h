/*
 * The single-threaded event loop of the Daved stack.
 *
 * An aud_event_loop owns three things: a time-ordered list of timers
 * (aud_event_timer.h), watches on sockets for reading, writing and
 * exceptional conditions (aud_event_socket.h), and a post-processing queue
 * through which a callback asks for work to be done once the current pass
 * is over. The loop never waits by itself: the runtime driver
 * (daved_runtime.h) collects the watched sockets and the time-out, the host
 * waits, and the driver hands the ready sockets back and runs the loop's
 * parts in a fixed order.
 *
 * Every callback gets an aud_event_cause_t first and does its work only for
 * AUD_EVENT_CAUSE_FIRED; AUD_EVENT_CAUSE_SHUTDOWN is given only to
 * post-processing requests dropped because their loop is being deleted.
 *
 * A callback may add, change and remove watches, timers and post-processing
 * requests, its own included: new timers fire at the earliest in the next
 * pass, new watches are served from the next step, new post-processing
 * requests run in the next post-processing run; removals take effect at once.
 *
 * The loop has no lock: use it from the one thread that steps the runtime.
 */
#ifndef AUD_EVENT_LOOP_H
#define AUD_EVENT_LOOP_H

#include <stddef.h>
#include <sys/select.h>

#include "aud_error.h"
#include "aud_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_event_loop aud_event_loop;

typedef enum aud_event_cause { AUD_EVENT_CAUSE_FIRED = 0, AUD_EVENT_CAUSE_SHUTDOWN = 1 } aud_event_cause_t;

/* Optional statistics of one call; every pointer to it may be null. */
enum {
  /* Asks the internal socket wait to record its wake-up time in `time`. */
  AUD_EVENT_LOOP_COUNT_FLAG_WAKE_TIME = 4
};

typedef struct aud_event_loop_count {
  unsigned flags;
  unsigned total;      /* every callback counted below */
  unsigned timers;     /* callbacks of the timer pass */
  unsigned sockets[3]; /* callbacks per socket event type */
  unsigned postproc;   /* post-processing callbacks */
  aud_utime_t time;    /* time of the timer pass, or the internal wait's wake-up */
} aud_event_loop_count;

/*
 * A reference to a caller's socket set: the highest socket plus one and a
 * 1024-bit set. Socket numbers of 1024 and above are ignored (isset is 0).
 */
typedef struct aud_fdset_ref {
  int *max_fd_plus_one;
  fd_set *set;
} aud_fdset_ref;

void aud_fdset_ref_set(aud_fdset_ref *ref, int fd);
void aud_fdset_ref_clr(aud_fdset_ref *ref, int fd);
int aud_fdset_ref_isset(const aud_fdset_ref *ref, int fd);

aud_error_t aud_event_loop_new(aud_event_loop **out);

/*
 * Frees every timer still on the list (persistent ones too), drops every
 * socket watch, calls each pending post-processing request once with
 * AUD_EVENT_CAUSE_SHUTDOWN, and frees the loop. Never from inside one of
 * the loop's own callbacks (refused with AUD_ERR_INVALIDSTATE).
 */
aud_error_t aud_event_loop_delete(aud_event_loop *loop);

/* Post-processing. A handle is never 0. */
typedef void (*aud_event_postproc_fn)(aud_event_cause_t cause, aud_event_loop *loop, unsigned handle,
                                      void *user);

aud_error_t aud_event_loop_postproc_add(aud_event_loop *loop, unsigned *handle, aud_event_postproc_fn fn,
                                        void *user);

/* Cancels a pending request; callback and user must match the ones added. */
aud_error_t aud_event_loop_postproc_remove(aud_event_loop *loop, unsigned handle, aud_event_postproc_fn fn,
                                           void *user);

/*
 * Runs every request added before this call, in order of addition; requests
 * added by those callbacks wait for the next run. Calling it from inside a
 * post-processing callback is refused (AUD_ERR_INVALIDSTATE).
 */
aud_error_t aud_event_loop_postprocess_now(aud_event_loop *loop, aud_event_loop_count *stats);

/* One timer pass at the given monotonic time. */
aud_error_t aud_event_loop_process_timers_and_polls(aud_event_loop *loop, const aud_utime_t *now,
                                                    aud_event_loop_count *stats);

/*
 * Lowers *limit to the earliest timer expiry when that is earlier; sets it
 * to zero while a post-processing request is pending.
 */
void aud_event_loop_update_limit(aud_event_loop *loop, aud_utime_t *limit);

/* Bits of the changed callback. */
enum {
  AUD_EVENT_LOOP_CHANGED_SOCKETS = 2, /* the set of watched sockets changed */
  AUD_EVENT_LOOP_CHANGED_TIMERS = 4   /* the earliest timer changed */
};

typedef int (*aud_event_loop_changed_fn)(aud_event_loop *loop, void *user, unsigned changed);

/*
 * Registers fn for the bits of mask; a null user context or a zero mask
 * clears the registration. While fn runs, every operation that changes or
 * runs the loop is refused with AUD_ERR_INVALIDSTATE.
 */
aud_error_t aud_event_loop_set_changed_callback(aud_event_loop *loop, aud_event_loop_changed_fn fn,
                                                void *user, unsigned mask);
void aud_event_loop_fire_changed(aud_event_loop *loop, unsigned bits);

/* 1 while the changed callback runs. */
int aud_event_loop_deny_access(aud_event_loop *loop);

/*
 * Hooks run immediately before and after every timer, post-processing and
 * socket callback (for a host that wants to wrap them, e.g. to time them);
 * both empty by default. arg points to an int holding 0.
 */
typedef void (*aud_event_loop_hook_fn)(aud_event_loop *loop, void *arg);

aud_error_t aud_event_loop_set_hooks(aud_event_loop *loop, aud_event_loop_hook_fn pre,
                                     aud_event_loop_hook_fn post);
void aud_event_loop_fire_pre_hook(aud_event_loop *loop, void *arg);
void aud_event_loop_fire_post_hook(aud_event_loop *loop, void *arg);

#ifdef __cplusplus
}
#endif

#include "aud_event_socket.h"
#include "aud_event_timer.h"

#endif /* AUD_EVENT_LOOP_H */
