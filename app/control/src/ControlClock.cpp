/*
 * Builds steady_clock time points from aud_utime_get_for_timing, so that differences between them
 * keep microsecond detail.
 */
#include "ControlClock.h"

#include "aud_time.h"

std::chrono::steady_clock::time_point controlClockNow() {
  aud_utime_t now{};
  aud_utime_get_for_timing(&now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.secs) +
                                               std::chrono::microseconds(now.usecs));
}
