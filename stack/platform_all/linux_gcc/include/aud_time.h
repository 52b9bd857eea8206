/*
 * Time values and clocks of the Daved stack.
 *
 * An aud_utime_t is a time of seconds and microseconds. Times inside the
 * stack come from the monotonic clock (aud_utime_get_for_timing), which keeps
 * counting across a suspend; timers, time-outs and expiries all use it. Log
 * time stamps use the wall clock (aud_utime_get_for_reporting).
 *
 * Expiries are compared with aud_utime_compare, which looks at the sign of
 * the 32-bit difference of the seconds and then at the microseconds, so that
 * a comparison stays right across a wrap of the low 32 bits:
 *
 *   aud_utime_t now, due = {5, 0};
 *   aud_utime_get_for_timing(&now);
 *   aud_utime_add(&due, &now);
 *   if (aud_utime_compare(&due, &now) <= 0) { ... due ... }
 */
#ifndef AUD_TIME_H
#define AUD_TIME_H

#include <stdint.h>

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_utime {
  int64_t secs;
  int32_t usecs; /* 0 to 999999 when normalised */
} aud_utime_t;

static const aud_utime_t AUD_UTIME_ZERO = {0, 0};

#define AUD_USECS_PER_SEC 1000000

/* The monotonic clock (counting across suspends) plus the test offset. */
aud_error_t aud_utime_get_for_timing(aud_utime_t *out);

/* The wall clock, for time stamps shown to people. */
aud_error_t aud_utime_get_for_reporting(aud_utime_t *out);

/* ctime_r text ("Thu Jan  1 00:00:00 1970\n") of when's seconds, or of now. */
void aud_utime_ctime(const aud_utime_t *when, char buf[26]);

/*
 * Sleeps the given time: whole seconds first, then the microseconds.
 * Negative fields: AUD_ERR_INVALIDPARAMETER; a signal ending the seconds
 * early: AUD_ERR_INTERRUPTED.
 */
aud_error_t aud_usleep(const aud_utime_t *duration);

/*
 * t += d, carrying whole seconds out of the microseconds (of any size); the
 * seconds saturate instead of wrapping.
 */
void aud_utime_add(aud_utime_t *t, const aud_utime_t *d);

/* t -= d, borrowing whole seconds when the microseconds go below zero. */
void aud_utime_sub(aud_utime_t *t, const aud_utime_t *d);

/* Negative, 0 or positive as a is earlier than, equal to or later than b. */
int aud_utime_compare(const aud_utime_t *a, const aud_utime_t *b);

/*
 * Test seam: an offset added to every reading of the monotonic clock, so
 * that tests move time forward without waiting. Only tests call these; the
 * offset starts at zero. A null offset resets it.
 */
void aud_utime_test_set_timing_offset(const aud_utime_t *offset);
void aud_utime_test_advance_timing(const aud_utime_t *delta);

#ifdef __cplusplus
}
#endif

#endif /* AUD_TIME_H */
