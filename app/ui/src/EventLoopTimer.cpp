/*
 * Calls timerCallback periodically from JUCE's Linux event loop, driven by a timerfd that lives as
 * long as the object. The registered callback shares a cell holding the timer's address; the
 * destructor nulls it, so a late call finds no timer.
 */
#include "EventLoopTimer.h"

#include <juce_events/juce_events.h>

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

EventLoopTimer::EventLoopTimer() : self(std::make_shared<EventLoopTimer *>(this)) {
  fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0)
    return;
  juce::LinuxEventLoop::registerFdCallback(
      fd,
      [owner = self](int readable) {
        EventLoopTimer *timer = *owner;
        if (timer == nullptr)
          return;
        std::uint64_t expirations = 0;
        // Reading clears the count, so several missed periods give one call.
        if (::read(readable, &expirations, sizeof expirations) == sizeof expirations && expirations > 0 &&
            timer->running)
          timer->timerCallback();
      },
      POLLIN);
}

EventLoopTimer::~EventLoopTimer() {
  *self = nullptr;
  if (fd >= 0) {
    juce::LinuxEventLoop::unregisterFdCallback(fd);
    ::close(fd);
  }
}

void EventLoopTimer::startTimer(int intervalMs) {
  if (fd < 0)
    return;
  // At least 1 ms, since a zero time would disarm the timer.
  const long ms = intervalMs > 0 ? intervalMs : 1;
  const timespec period{ms / 1000, (ms % 1000) * 1000000L};
  const itimerspec spec{period, period};
  running = ::timerfd_settime(fd, 0, &spec, nullptr) == 0;
}

void EventLoopTimer::stopTimer() {
  running = false;
  if (fd >= 0) {
    const itimerspec off{};
    ::timerfd_settime(fd, 0, &off, nullptr);
  }
}
