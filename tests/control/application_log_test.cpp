/*
 * Checks how the application log stamps its lines and which of them it keeps. DavedControl::log
 * takes the time from logClock, which the fixture points at testClock, so a test sets g_now and
 * knows the stamp beforehand. The lines collect in control.logLines, which holds at most 500 and
 * is read oldest first.
 */
#include "ApplicationLog.h"
#include "DavedControl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

LogTime g_now;
LogTime testClock() {
  return g_now;
}

class ApplicationLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stamps are in local time, so the zone is fixed before any is made. tzset() makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    control.logClock = testClock;
  }
  DavedControl control;
};

// 2025-12-31 23:59:59 UTC.
constexpr std::int64_t kLastSecondOf2025 = 1767225599;

}  // namespace

TEST_F(ApplicationLog, Stamps) {
  const struct {
    std::int64_t seconds;
    std::int32_t micros;
    const char *stamp;
  } cases[] = {
      {kLastSecondOf2025, 999999, "31 Dec 2025 23:59:59:999"},
      {kLastSecondOf2025 + 1, 0, "1 Jan 2026 0:00:00:000"},
      // 1 March 2025 9:05:03, 7 ms and 42 ms: padding of minutes, seconds, ms.
      {1740819903, 7000, "1 Mar 2025 9:05:03:007"},
      {1740819903, 42999, "1 Mar 2025 9:05:03:042"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(formatLogStamp({c.seconds, c.micros}), c.stamp);
  }
}

TEST_F(ApplicationLog, LocalTimeFailingFallsBackToZeroFields) {
  // Far beyond any representable calendar year: localtime cannot break it down.
  const std::int64_t huge = (std::int64_t{1} << 62) + 17;
  // Only the seconds and milliseconds survive, as they need no calendar: 2^62 + 17 leaves 21 over
  // 60, so the stamp ends in 0:00:21:123.
  EXPECT_EQ(formatLogStamp({huge, 123456}),
            juce::String("0 Jan 1900 0:00:") + juce::String(huge % 60).paddedLeft('0', 2) + ":123");
}

TEST_F(ApplicationLog, LinesAreStampPlusMessage) {
  g_now = {1740819903, 7000};
  control.log(": Connecting...");
  control.log("no separator");
  control.log(": ends with a line feed\n");
  ASSERT_EQ(control.logLines.size(), 3);
  EXPECT_EQ(control.logLines[0], "1 Mar 2025 9:05:03:007: Connecting...");
  EXPECT_EQ(control.logLines[1], "1 Mar 2025 9:05:03:007no separator");
  EXPECT_EQ(control.logLines[2], "1 Mar 2025 9:05:03:007: ends with a line feed\n");
}

TEST_F(ApplicationLog, KeepsTheNewest500) {
  g_now = {kLastSecondOf2025, 0};
  for (int i = 0; i < 500; ++i) {
    control.log(": line " + juce::String(i));
  }
  ASSERT_EQ(control.logLines.size(), 500);
  control.log(": line 500");
  ASSERT_EQ(control.logLines.size(), 500);
  EXPECT_TRUE(control.logLines[0].endsWith(": line 1"));
  EXPECT_TRUE(control.logLines[499].endsWith(": line 500"));
}

TEST_F(ApplicationLog, AFullLogGoingRoundSeveralTimesKeepsTheNewestInOrder) {
  g_now = {kLastSecondOf2025, 0};
  for (int i = 0; i < 1234; ++i) {
    control.log(": line " + juce::String(i));
  }
  ASSERT_EQ(control.logLines.size(), 500);
  // Of the lines numbered 0 to 1233 the last 500 remain, and 1234 - 500 = 734 is the oldest.
  int expected = 734;
  for (const juce::String &line : control.logLines) {
    EXPECT_EQ(line, "31 Dec 2025 23:59:59:000: line " + juce::String(expected++));
  }
  // Taken out oldest first; the next line starts the list again.
  const juce::StringArray taken = control.logLines.takeAll();
  ASSERT_EQ(taken.size(), 500);
  EXPECT_TRUE(taken[0].endsWith(": line 734"));
  EXPECT_TRUE(taken[499].endsWith(": line 1233"));
  EXPECT_TRUE(control.logLines.isEmpty());
  control.log(": after");
  ASSERT_EQ(control.logLines.size(), 1);
  EXPECT_TRUE(control.logLines[0].endsWith(": after"));
}
