// EventLoopTimer: a periodic timer whose ticks wake the message thread
// straight from its event loop.
//
// A juce::Timer tick costs two threads several wake-ups: JUCE's timer thread
// sleeps towards the deadline, posts a message through the message queue's
// socket, waits for the message thread to take it and is woken again by each
// callback. For the 100 ticks a second of the GUI timer that is most of what
// an idle window costs. This timer is a timerfd polled by the message
// thread's own event loop, so a tick is one wake-up of one thread.
//
// The interface is the part of juce::Timer the window uses: startTimer
// (re)starts the period from now, stopTimer ends it, and timerCallback runs
// on the message thread, once per wake-up however many periods passed.
#pragma once

#include <memory>

class EventLoopTimer {
 public:
  EventLoopTimer();
  virtual ~EventLoopTimer();
  EventLoopTimer(const EventLoopTimer &) = delete;
  EventLoopTimer &operator=(const EventLoopTimer &) = delete;

  virtual void timerCallback() = 0;

  void startTimer(int intervalMs);
  void stopTimer();
  bool isTimerRunning() const { return running; }

 private:
  int fd = -1;
  bool running = false;
  // Shared with the event loop's callback, which may already have been taken
  // for the current round of the loop when this timer is destroyed.
  std::shared_ptr<EventLoopTimer *> self;
};
