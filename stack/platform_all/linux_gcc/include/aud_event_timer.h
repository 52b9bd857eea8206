/*
 * Timers of an event loop.
 *
 * Two kinds: one-shot and recurring timers that the loop creates on demand
 * and frees itself (aud_event_loop_timer_add_single, _add_recurring), and
 * persistent timers that a component allocates once, arms and stops as often
 * as it likes, and frees explicitly (aud_event_loop_timer_alloc,
 * aud_timer_event_update_*, aud_timer_event_stop, aud_timer_event_remove).
 *
 * All times are monotonic (aud_utime_get_for_timing). One timer pass calls
 * every due timer in order of expiry, timers with equal expiries in the
 * order they were put on the list. A timer added or re-armed during a pass
 * fires at the earliest in the next pass; a timer removed or stopped during a
 * pass does not fire afterwards in it. A recurring timer is next due one
 * interval after the pass in which it fired, unless its callback re-armed it,
 * in which case the re-arm's expiry holds.
 *
 *   static void on_retry(aud_event_cause_t cause, aud_timer_event *t) {
 *     if (cause == AUD_EVENT_CAUSE_FIRED) { retry(aud_timer_event_user(t)); }
 *   }
 *   aud_timer_event *retry_timer;
 *   aud_event_loop_timer_alloc(loop, on_retry, client, &retry_timer);
 *   const aud_utime_t second = {1, 0};
 *   aud_timer_event_update_single(retry_timer, NULL, &second);
 *   ...
 *   aud_timer_event_remove(retry_timer);
 */
#ifndef AUD_EVENT_TIMER_H
#define AUD_EVENT_TIMER_H

#include "aud_event_loop.h"

#include "aud_error.h"
#include "aud_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_event_loop aud_event_loop;
typedef struct aud_timer_event aud_timer_event;

/* Always called with AUD_EVENT_CAUSE_FIRED. */
typedef void (*aud_timer_event_fn)(aud_event_cause_t cause, aud_timer_event *timer);

/*
 * One-shot timer at start (null: now) + delay (null: none), not both null.
 * Freed by the loop after it fires; keep *out only to remove it earlier.
 */
aud_error_t aud_event_loop_timer_add_single(aud_event_loop *loop, aud_timer_event_fn fn,
                                            const aud_utime_t *start, const aud_utime_t *delay, void *user,
                                            aud_timer_event **out);

/* Recurring timer, first due at start (null: now + interval); interval > 0. */
aud_error_t aud_event_loop_timer_add_recurring(aud_event_loop *loop, aud_timer_event_fn fn,
                                               const aud_utime_t *start, const aud_utime_t *interval,
                                               void *user, aud_timer_event **out);

/* Persistent timer, stopped until armed. */
aud_error_t aud_event_loop_timer_alloc(aud_event_loop *loop, aud_timer_event_fn fn, void *user,
                                       aud_timer_event **out);

/* (Re)arms any timer as one-shot at start (null: now) + delay. */
aud_error_t aud_timer_event_update_single(aud_timer_event *timer, const aud_utime_t *start,
                                          const aud_utime_t *delay);

/* (Re)arms any timer as recurring; next due at start (null: now + interval). */
aud_error_t aud_timer_event_update_recurring(aud_timer_event *timer, const aud_utime_t *start,
                                             const aud_utime_t *interval);

/* Stops a persistent timer (others: AUD_ERR_INVALIDPARAMETER). */
aud_error_t aud_timer_event_stop(aud_timer_event *timer);

/* 1 for an armed persistent timer, else 0. */
int aud_timer_event_is_active(aud_timer_event *timer);

/* Frees any timer (during a pass, at the end of the pass). */
aud_error_t aud_timer_event_remove(aud_timer_event *timer);

void *aud_timer_event_user(aud_timer_event *timer);

/* The expiry, or null while the timer is stopped. */
const aud_utime_t *aud_timer_event_time(aud_timer_event *timer);

/* Diagnostic name (kept as a pointer) and tag (copied, cut to 15 characters). */
aud_error_t aud_timer_event_set_tag(aud_timer_event *timer, const char *name, const char *tag);

#ifdef __cplusplus
}
#endif

#endif /* AUD_EVENT_TIMER_H */
