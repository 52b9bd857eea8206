// The time stamp of the application log's lines: the local date and time of
// the call, "1 Mar 2025 9:05:03:007" (day and hours without leading zeros,
// minutes and seconds with two digits, milliseconds with three). The message
// follows the stamp directly; by convention it begins with ": ".
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

// A reading of the wall clock: seconds since the epoch and microseconds.
struct LogTime {
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;
};

LogTime systemLogTime();

// When the local time cannot be computed, the calendar fields fall back to
// zero values (day 0, January, year 1900, 0 hours and minutes); the seconds
// and milliseconds still come from the reading.
juce::String formatLogStamp(LogTime time);
