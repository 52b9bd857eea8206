/*
 * Checks time values made of seconds and microseconds: arithmetic, comparison, the two clocks,
 * sleeping and text output. Sums and differences must come back with microseconds from 0 to 999999
 * even when the inputs are outside that range. The clock test shifts the timing clock by an offset
 * and clears it again, because the offset lasts beyond a single call.
 */
#include "aud_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

TEST(AudTime, AdditionCarriesAndSubtractionBorrows) {
  aud_utime_t t{1, 500000};
  const aud_utime_t d{0, 700000};
  aud_utime_add(&t, &d);
  EXPECT_EQ(2, t.secs);
  EXPECT_EQ(200000, t.usecs);
  aud_utime_sub(&t, &d);
  EXPECT_EQ(1, t.secs);
  EXPECT_EQ(500000, t.usecs);
  const aud_utime_t big{0, 2999999};
  // 500000 + 2999999 = 3499999 microseconds, so three seconds are carried, not just one.
  aud_utime_add(&t, &big);
  EXPECT_EQ(4, t.secs);
  EXPECT_EQ(499999, t.usecs);
}

TEST(AudTime, ArithmeticNeverOverflows) {
  // Microsecond fields near the int32 limit, and delays meant as "far away",
  // are summed without overflow (the sanitizer build would flag it).
  const struct {
    // Row one: 999999 + 2147483647 = 2148483646, that is 2148 s and 483646 us. Row two is the same
    // amount below zero. It borrows down to -2149 s so that the microseconds stay positive, at
    // 516354. In the last two rows the seconds stop at the int64 limit.
    aud_utime_t t, d;
    bool add;
    aud_utime_t want;
  } cases[] = {
      {{0, 999999}, {0, INT32_MAX}, true, {2148, 483646}},
      {{0, -999999}, {0, INT32_MAX}, false, {-2149, 516354}},
      {{INT64_MAX - 1, 0}, {5, 0}, true, {INT64_MAX, 0}},
      {{INT64_MIN + 1, 0}, {5, 0}, false, {INT64_MIN, 0}},
  };
  for (const auto &c : cases) {
    aud_utime_t t = c.t;
    if (c.add) {
      aud_utime_add(&t, &c.d);
    } else {
      aud_utime_sub(&t, &c.d);
    }
    EXPECT_EQ(c.want.secs, t.secs) << c.t.secs << (c.add ? " + " : " - ") << c.d.secs;
    EXPECT_EQ(c.want.usecs, t.usecs) << c.t.usecs << (c.add ? " + " : " - ") << c.d.usecs;
  }
}

TEST(AudTime, CompareUsesSignOf32BitSecondsDifference) {
  const struct {
    // In the wrap row the difference is 1, so the first time is later. In the last row it is
    // 0x80000000, whose top bit makes it negative in 32 bits: times 2^31 seconds apart compare the
    // other way round.
    aud_utime_t a, b;
    int sign;
  } cases[] = {
      {{1, 0}, {2, 0}, -1},
      {{2, 0}, {1, 999999}, 1},
      {{5, 10}, {5, 10}, 0},
      {{5, 9}, {5, 10}, -1},
      // Across a wrap of the low 32 bits the later time still compares later.
      {{0x100000000LL, 0}, {0xFFFFFFFFLL, 0}, 1},
      {{0x7FFFFFFFLL + 2, 0}, {1, 0}, -1},
  };
  for (const auto &c : cases) {
    const int r = aud_utime_compare(&c.a, &c.b);
    // Just the sign of the result matters, so it is reduced to -1, 0 or 1.
    EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a.secs << " vs " << c.b.secs;
  }
}

TEST(AudTime, TestOffsetMovesTheMonotonicClockOnly) {
  aud_utime_t before{}, after{}, wall_before{}, wall_after{};
  ASSERT_EQ(AUD_SUCCESS, aud_utime_get_for_timing(&before));
  ASSERT_EQ(AUD_SUCCESS, aud_utime_get_for_reporting(&wall_before));
  const aud_utime_t hour{3600, 0};
  aud_utime_test_advance_timing(&hour);
  ASSERT_EQ(AUD_SUCCESS, aud_utime_get_for_timing(&after));
  ASSERT_EQ(AUD_SUCCESS, aud_utime_get_for_reporting(&wall_after));
  // The offset is cleared before the checks below, so that a failing one does not leave later code
  // an hour ahead.
  aud_utime_test_set_timing_offset(nullptr);

  aud_utime_t elapsed = after;
  aud_utime_sub(&elapsed, &before);
  EXPECT_GE(elapsed.secs, 3600);
  // The ten seconds of slack cover a slow machine. The wall clock gets the same margin, far below
  // the hour that was added.
  EXPECT_LT(elapsed.secs, 3610);
  EXPECT_GE(after.usecs, 0);
  EXPECT_LT(after.usecs, AUD_USECS_PER_SEC);
  EXPECT_LT(wall_after.secs - wall_before.secs, 10);
}

TEST(AudTime, SleepRefusesNegativeFieldsAndSleepsTheRest) {
  const aud_utime_t negative_usecs{0, -1}, negative_secs{-1, 0}, short_sleep{0, 1000};
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_usleep(&negative_usecs));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_usleep(&negative_secs));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_usleep(nullptr));
  EXPECT_EQ(AUD_SUCCESS, aud_usleep(&short_sleep));
}

TEST(AudTime, CtimeOfGivenSeconds) {
  const aud_utime_t when{86400 * 365, 0};
  // ctime_r needs 26 bytes for its fixed form, including the newline and terminator. Comparing
  // with ctime_r itself keeps the test independent of the local time zone.
  char buf[26];
  aud_utime_ctime(&when, buf);
  char expected[26];
  const time_t secs = 86400 * 365;
  ASSERT_NE(nullptr, ctime_r(&secs, expected));
  EXPECT_STREQ(expected, buf);
}

}  // namespace
