// The GUI tick's timer: ticks come from the message loop's own poll, stop
// when stopped, and a timer gone before its pending tick is taken is never
// called.
#include "EventLoopTimer.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

struct CountingTimer : EventLoopTimer {
  void timerCallback() override { ++ticks; }
  int ticks = 0;
};

TEST(EventLoopTimer, TicksThroughTheMessageLoopUntilStopped) {
  CountingTimer timer;
  EXPECT_FALSE(timer.isTimerRunning());
  timer.startTimer(10);
  EXPECT_TRUE(timer.isTimerRunning());
  EXPECT_TRUE(runMessagesUntil([&] { return timer.ticks >= 5; }));

  timer.stopTimer();
  EXPECT_FALSE(timer.isTimerRunning());
  const int stoppedAt = timer.ticks;
  runMessagesUntil([] { return false; }, 60);
  EXPECT_EQ(timer.ticks, stoppedAt);

  // Stopped with an expiry pending: that expiry is not delivered either.
  timer.startTimer(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  timer.stopTimer();
  runMessagesUntil([] { return false; }, 30);
  EXPECT_EQ(timer.ticks, stoppedAt);

  timer.startTimer(10);
  EXPECT_TRUE(runMessagesUntil([&] { return timer.ticks > stoppedAt; }));
}

TEST(EventLoopTimer, ATimerDeletedWithATickPendingIsNotCalled) {
  auto timer = std::make_unique<CountingTimer>();
  timer->startTimer(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // its descriptor is readable
  timer.reset();
  // Another timer may get the same descriptor number: only its own ticks
  // reach it.
  CountingTimer next;
  runMessagesUntil([] { return false; }, 30);
  EXPECT_EQ(next.ticks, 0);
}

}  // namespace
