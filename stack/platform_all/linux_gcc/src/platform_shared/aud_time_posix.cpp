#include "aud_time.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Microseconds added to the monotonic clock; set by tests only. Atomic
// because threads other than the stepping one read the clock too.
std::atomic<int64_t> timing_offset_usecs{0};

int64_t to_usecs(const aud_utime_t &t) {
  return t.secs * AUD_USECS_PER_SEC + t.usecs;
}

// Sets t from seconds and a microsecond count of any size, carrying whole
// seconds out of the microseconds. The sums are taken in 64 bits and the
// seconds saturate, so that neither a large microsecond field nor a delay
// meant as "very far away" overflows.
void set_normalised(aud_utime_t *t, int64_t secs, int64_t usecs) {
  int64_t carry = usecs / AUD_USECS_PER_SEC;
  usecs %= AUD_USECS_PER_SEC;
  if (usecs < 0) {
    usecs += AUD_USECS_PER_SEC;
    carry -= 1;
  }
  if (__builtin_add_overflow(secs, carry, &secs)) {
    secs = carry > 0 ? INT64_MAX : INT64_MIN;
  }
  t->secs = secs;
  t->usecs = static_cast<int32_t>(usecs);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? INT64_MAX : INT64_MIN;
  }
  return sum;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? INT64_MAX : INT64_MIN;
  }
  return difference;
}

}  // namespace

extern "C" {

aud_error_t aud_utime_get_for_timing(aud_utime_t *out) {
  if (!out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while the machine sleeps, which suspend
  // detection further up relies on.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    return aud_error_from_system_error(errno);
  }
  const int64_t usecs =
      static_cast<int64_t>(ts.tv_sec) * AUD_USECS_PER_SEC + ts.tv_nsec / 1000 + timing_offset_usecs.load();
  set_normalised(out, 0, usecs);
  return AUD_SUCCESS;
}

aud_error_t aud_utime_get_for_reporting(aud_utime_t *out) {
  if (!out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    return aud_error_from_system_error(errno);
  }
  out->secs = tv.tv_sec;
  out->usecs = static_cast<int32_t>(tv.tv_usec);
  return AUD_SUCCESS;
}

void aud_utime_ctime(const aud_utime_t *when, char buf[26]) {
  if (!buf) {
    return;
  }
  const time_t secs = when ? static_cast<time_t>(when->secs) : time(nullptr);
  if (!ctime_r(&secs, buf)) {
    buf[0] = '\0';
  }
}

aud_error_t aud_usleep(const aud_utime_t *duration) {
  if (!duration || duration->secs < 0 || duration->usecs < 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // usleep may refuse a million microseconds or more: whole seconds go to sleep.
  int64_t secs = saturating_add(duration->secs, duration->usecs / AUD_USECS_PER_SEC);
  const int32_t usecs = duration->usecs % AUD_USECS_PER_SEC;
  // sleep takes an unsigned count: longer sleeps go in pieces.
  while (secs > 0) {
    const unsigned piece = secs > UINT_MAX ? UINT_MAX : static_cast<unsigned>(secs);
    if (sleep(piece) != 0) {
      return AUD_ERR_INTERRUPTED;
    }
    secs -= piece;
  }
  if (usecs > 0 && usleep(static_cast<useconds_t>(usecs)) != 0) {
    return aud_error_from_system_error(errno);
  }
  return AUD_SUCCESS;
}

void aud_utime_add(aud_utime_t *t, const aud_utime_t *d) {
  set_normalised(t, saturating_add(t->secs, d->secs), static_cast<int64_t>(t->usecs) + d->usecs);
}

void aud_utime_sub(aud_utime_t *t, const aud_utime_t *d) {
  set_normalised(t, saturating_sub(t->secs, d->secs), static_cast<int64_t>(t->usecs) - d->usecs);
}

int aud_utime_compare(const aud_utime_t *a, const aud_utime_t *b) {
  const auto secs_diff =
      static_cast<int32_t>(static_cast<uint32_t>(a->secs) - static_cast<uint32_t>(b->secs));
  if (secs_diff != 0) {
    return secs_diff < 0 ? -1 : 1;
  }
  if (a->usecs != b->usecs) {
    return a->usecs < b->usecs ? -1 : 1;
  }
  return 0;
}

void aud_utime_test_set_timing_offset(const aud_utime_t *offset) {
  timing_offset_usecs.store(offset ? to_usecs(*offset) : 0);
}

void aud_utime_test_advance_timing(const aud_utime_t *delta) {
  if (delta) {
    timing_offset_usecs.fetch_add(to_usecs(*delta));
  }
}

}  // extern "C"
