/*
 * Drives the event loop's timers with invented times, so nearly all tests run without waiting.
 * Fixture helpers create timers whose callback writes a name to a log and may then run an action.
 * Each call of pass() processes the loop once for a given time and returns how many timers fired,
 * after which the log shows their order. Many tests change timers from inside a callback: such
 * changes take effect at once for timers still due in that pass, while newly armed ones wait for
 * the next pass.
 */
#include "aud_event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Each timer's user context is a Probe: a name for the firing log and an
// optional action run inside the callback.
struct Probe {
  std::string name;
  std::vector<std::string> *log;
  std::function<void(aud_timer_event *)> action;
};

void on_timer(aud_event_cause_t cause, aud_timer_event *t) {
  auto *p = static_cast<Probe *>(aud_timer_event_user(t));
  // The name is logged before the action runs, so the log gives the order in which callbacks
  // start. A cause other than firing adds a question mark, which makes the comparison with the
  // expected names fail.
  p->log->push_back(cause == AUD_EVENT_CAUSE_FIRED ? p->name : p->name + "?");
  if (p->action) {
    // The action may remove the timer, so t is not used after this call. The Probe belongs to the
    // fixture and outlives it.
    p->action(t);
  }
}

aud_utime_t at(int64_t secs, int32_t usecs = 0) {
  return aud_utime_t{secs, usecs};
}

// The log and probes are members, so they are still alive when TearDown deletes the loop. Timers
// may therefore hold plain pointers to them until the end.
class Timers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop)); }
  void TearDown() override { EXPECT_EQ(AUD_SUCCESS, aud_event_loop_delete(loop)); }

  Probe *probe(const std::string &name, std::function<void(aud_timer_event *)> action = {}) {
    // Each Probe has its own allocation, so its address stays the same when the vector grows. This
    // can happen inside a callback that adds a timer, while another Probe's action is still
    // running.
    probes.push_back(std::make_unique<Probe>(Probe{name, &log, std::move(action)}));
    return probes.back().get();
  }
  // Creates a one-shot timer that belongs to the loop: tests let it fire or leave it to loop
  // deletion without removing it. The returned pointer is for use while the timer is still
  // pending.
  aud_timer_event *single(const std::string &name, aud_utime_t when,
                          std::function<void(aud_timer_event *)> action = {}) {
    aud_timer_event *t = nullptr;
    EXPECT_EQ(AUD_SUCCESS,
              aud_event_loop_timer_add_single(loop, on_timer, &when, nullptr, probe(name, action), &t));
    return t;
  }
  // Creates a timer that is not armed and fires only after an update call. It outlives firing and
  // stopping, so the tests remove it themselves, except where deletion of the loop is to free it.
  aud_timer_event *persistent(const std::string &name, std::function<void(aud_timer_event *)> action = {}) {
    aud_timer_event *t = nullptr;
    EXPECT_EQ(AUD_SUCCESS, aud_event_loop_timer_alloc(loop, on_timer, probe(name, action), &t));
    return t;
  }
  // The loop takes the given time as the current one and does not read a clock here.
  unsigned pass(aud_utime_t now) {
    aud_event_loop_count stats{};
    EXPECT_EQ(AUD_SUCCESS, aud_event_loop_process_timers_and_polls(loop, &now, &stats));
    return stats.timers;
  }
  // Returns the names logged so far and leaves the log empty, so that each check sees just the
  // passes since the last one.
  std::vector<std::string> take_log() { return std::exchange(log, {}); }

  aud_event_loop *loop = nullptr;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Probe>> probes;
};

TEST_F(Timers, DueTimersFireInExpiryOrderWithFifoTies) {
  single("c", at(10, 3));
  single("a", at(10, 1));
  single("b1", at(10, 2));
  single("b2", at(10, 2));
  single("late", at(11));
  // The time is 10 s and 500 us, after the first four expiries and before 11 s. The next pass at
  // exactly 11 s shows that a timer is due when its expiry equals the time.
  EXPECT_EQ(4u, pass(at(10, 500)));
  EXPECT_EQ((std::vector<std::string>{"a", "b1", "b2", "c"}), take_log());
  EXPECT_EQ(1u, pass(at(11)));
  EXPECT_EQ((std::vector<std::string>{"late"}), take_log());
}

// Many timers over a few expiries, armed and re-armed in random order: each
// pass fires its due timers by expiry and, within one expiry, in the order
// they were last armed.
TEST_F(Timers, ManyEqualExpiriesFireFirstInFirstOut) {
  // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::vector<aud_timer_event *> timers;
  std::vector<std::pair<int64_t, int>> armed;  // (expiry, index) in arming order
  for (int i = 0; i < 400; ++i) {
    timers.push_back(persistent(std::to_string(i)));
  }
  auto arm = [&](int i) {
    const aud_utime_t when = at(100 + static_cast<int64_t>(random() % 6));
    ASSERT_EQ(AUD_SUCCESS, aud_timer_event_update_single(timers[i], &when, nullptr));
    // The old entry is dropped and a new one appended, even if the expiry is unchanged. Re-arming
    // thus moves a timer behind the others of the same expiry, and the model must do likewise.
    std::erase_if(armed, [i](const auto &a) { return a.second == i; });
    armed.emplace_back(when.secs, i);
  };
  for (int i = 0; i < 400; ++i) {
    arm(i);
  }
  for (int k = 0; k < 300; ++k) {
    arm(static_cast<int>(random() % 400));
  }
  for (int k = 0; k < 50; ++k) {
    const int i = static_cast<int>(random() % 400);
    // The same timer may be drawn twice, which works because stopping a stopped timer succeeds.
    ASSERT_EQ(AUD_SUCCESS, aud_timer_event_stop(timers[i]));
    std::erase_if(armed, [i](const auto &a) { return a.second == i; });
  }
  // The sort must be stable: it compares expiries alone and so keeps the arming order among
  // equals.
  std::stable_sort(armed.begin(), armed.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  // Expiries are 100 plus 0 to 5, so these six passes cover every armed timer.
  for (int64_t now = 100; now < 106; ++now) {
    std::vector<std::string> expected;
    for (const auto &[when, i] : armed) {
      if (when == now) {
        expected.push_back(std::to_string(i));
      }
    }
    EXPECT_EQ(expected.size(), pass(at(now)));
    EXPECT_EQ(expected, take_log()) << now;
  }
  for (aud_timer_event *t : timers) {
    aud_timer_event_remove(t);
  }
}

// Timers that leave the list during a pass come back in the order they held
// on it, after what was armed from no list during the pass; a timer re-armed
// inside a callback never fires in the same pass.
TEST_F(Timers, TimersRearmedInsideCallbacksComeBackInListOrder) {
  aud_timer_event *a2 = nullptr, *b1 = nullptr, *b2 = nullptr, *stopped = nullptr, *gone = nullptr;
  const aud_utime_t t = at(20);
  stopped = persistent("stopped");
  // When a1 fires, a2, b1 and b2 are due as well. It moves a2 and b2 to 20 s and removes gone, so
  // b1 is the one other timer to fire at 15 s. The pointers are captured by reference because they
  // are assigned after this lambda is made.
  single("a1", at(10), [&](aud_timer_event *) {
    aud_timer_event_update_single(b2, &t, nullptr);       // later on the list
    aud_timer_event_update_single(a2, &t, nullptr);       // earlier on the list than b2
    aud_timer_event_update_single(stopped, &t, nullptr);  // on no list: the pass list
    aud_timer_event_remove(gone);
  });
  a2 = persistent("a2");
  b1 = persistent("b1", [&](aud_timer_event *self) { aud_timer_event_update_single(self, &t, nullptr); });
  b2 = persistent("b2");
  gone = persistent("gone");
  const aud_utime_t ten = at(10), fifteen = at(15);
  for (aud_timer_event *x : {a2, b1}) {
    aud_timer_event_update_single(x, &ten, nullptr);
  }
  aud_timer_event_update_single(b2, &ten, nullptr);
  aud_timer_event_update_single(gone, &fifteen, nullptr);
  // This is armed for 20 s before the pass begins, so it precedes everything that callbacks arm
  // for the same time.
  single("tie", at(20));
  EXPECT_EQ(2u, pass(at(15)));
  EXPECT_EQ((std::vector<std::string>{"a1", "b1"}), take_log());
  EXPECT_EQ(5u, pass(at(20)));
  // After tie comes stopped, which was on no list when armed. Then a2, b1 and b2 follow in their
  // old list order, although the callbacks re-armed them as b2, a2, b1.
  EXPECT_EQ((std::vector<std::string>{"tie", "stopped", "a2", "b1", "b2"}), take_log());
  for (aud_timer_event *x : {a2, b1, b2, stopped}) {
    aud_timer_event_remove(x);
  }
}

TEST_F(Timers, TimerAddedDuringPassWaitsForNextPassEvenWhenDue) {
  // The added timer is due at once, yet it waits for the next pass. Otherwise a callback that
  // keeps adding due timers could hold the loop in one pass.
  single("first", at(5), [&](aud_timer_event *) { single("added", at(5)); });
  single("tie", at(5));
  EXPECT_EQ(2u, pass(at(5)));
  EXPECT_EQ((std::vector<std::string>{"first", "tie"}), take_log());
  EXPECT_EQ(1u, pass(at(5)));
  EXPECT_EQ((std::vector<std::string>{"added"}), take_log());
}

TEST_F(Timers, RecurringTimerIsRescheduledFromThePass) {
  aud_timer_event *t = nullptr;
  const aud_utime_t start = at(100), interval = at(1);
  ASSERT_EQ(AUD_SUCCESS,
            aud_event_loop_timer_add_recurring(loop, on_timer, &start, &interval, probe("r"), &t));
  EXPECT_EQ(0u, pass(at(99, 999999)));
  EXPECT_EQ(1u, pass(at(100, 300000)));  // 300 ms late
  ASSERT_NE(nullptr, aud_timer_event_time(t));
  // The next expiry is the pass time plus the interval, 100.3 + 1 = 101.3 s, not the planned 100 +
  // 1. A late pass therefore shifts all later firings.
  EXPECT_EQ(101, aud_timer_event_time(t)->secs);
  EXPECT_EQ(300000, aud_timer_event_time(t)->usecs);
  EXPECT_EQ(0u, pass(at(101, 299999)));
  EXPECT_EQ(1u, pass(at(101, 300000)));
}

TEST_F(Timers, RecurringTimerRearmedInItsCallbackKeepsTheRearmExpiry) {
  const struct {
    const char *what;
    std::function<void(aud_timer_event *)> rearm;
    // The expected expiry after the first firing at 10 s. An expiry set in the callback must not
    // be overwritten by the automatic 10 + 2 = 12, which applies just to the row that leaves the
    // timer alone.
    aud_utime_t next;
  } cases[] = {
      {"single",
       [](aud_timer_event *t) {
         const aud_utime_t s = at(50);
         aud_timer_event_update_single(t, &s, nullptr);
       },
       at(50)},
      {"recurring",
       [](aud_timer_event *t) {
         const aud_utime_t s = at(40), i = at(7);
         aud_timer_event_update_recurring(t, &s, &i);
       },
       at(40)},
      {"untouched", [](aud_timer_event *) {}, at(12)},
  };
  for (const auto &c : cases) {
    aud_timer_event *t = persistent(c.what, c.rearm);
    const aud_utime_t start = at(10), interval = at(2);
    ASSERT_EQ(AUD_SUCCESS, aud_timer_event_update_recurring(t, &start, &interval));
    EXPECT_EQ(1u, pass(at(10)));
    ASSERT_NE(nullptr, aud_timer_event_time(t)) << c.what;
    EXPECT_EQ(c.next.secs, aud_timer_event_time(t)->secs) << c.what;
    EXPECT_EQ(1, aud_timer_event_is_active(t)) << c.what;
    EXPECT_EQ(0u, pass(at(c.next.secs - 1))) << c.what;
    // The callback runs again here and may arm the timer once more, so it is removed before the
    // next row starts.
    EXPECT_EQ(1u, pass(c.next)) << c.what;
    EXPECT_EQ(AUD_SUCCESS, aud_timer_event_remove(t));
  }
}

TEST_F(Timers, PersistentOneShotStopsAndMayRearmItself) {
  int fired = 0;
  aud_timer_event *t = persistent("p", [&](aud_timer_event *self) {
    // A one-shot timer is disarmed before its callback runs. It therefore reads as inactive
    // without an expiry, and an expiry set in the callback is not wiped out afterwards.
    EXPECT_EQ(0, aud_timer_event_is_active(self));
    EXPECT_EQ(nullptr, aud_timer_event_time(self));
    if (++fired == 1) {
      const aud_utime_t s = at(1);
      aud_timer_event_update_single(self, &s, nullptr);  // already due
    }
  });
  EXPECT_EQ(0, aud_timer_event_is_active(t));
  const aud_utime_t s = at(1);
  ASSERT_EQ(AUD_SUCCESS, aud_timer_event_update_single(t, &s, nullptr));
  EXPECT_EQ(1, aud_timer_event_is_active(t));
  EXPECT_EQ(1u, pass(at(1)));
  // The first callback armed the timer for a time already reached. It stays pending after that
  // pass and fires in the next, which leaves it inactive.
  EXPECT_EQ(1, aud_timer_event_is_active(t));
  EXPECT_EQ(1u, pass(at(1)));
  EXPECT_EQ(0, aud_timer_event_is_active(t));
  EXPECT_EQ(nullptr, aud_timer_event_time(t));
  EXPECT_EQ(0u, pass(at(100)));
  EXPECT_EQ(AUD_SUCCESS, aud_timer_event_stop(t));  // stopping a stopped timer is fine
  EXPECT_EQ(AUD_SUCCESS, aud_timer_event_remove(t));
}

TEST_F(Timers, RemovedOrStoppedDuringPassDoesNotFire) {
  aud_timer_event *victim = single("victim", at(3));
  aud_timer_event *stopped = persistent("stopped");
  const aud_utime_t s = at(3);
  aud_timer_event_update_single(stopped, &s, nullptr);
  // At 5 s the timers due at 3 s are already part of the running pass. Removing or stopping them
  // at 2 s must still keep them from firing.
  single("killer", at(2), [&](aud_timer_event *) {
    EXPECT_EQ(AUD_SUCCESS, aud_timer_event_remove(victim));
    EXPECT_EQ(AUD_SUCCESS, aud_timer_event_stop(stopped));
  });
  // A timer may remove itself while its own callback runs, and the loop must then not release it a
  // second time.
  single("self", at(2), [](aud_timer_event *self) { EXPECT_EQ(AUD_SUCCESS, aud_timer_event_remove(self)); });
  EXPECT_EQ(2u, pass(at(5)));
  EXPECT_EQ((std::vector<std::string>{"killer", "self"}), take_log());
  EXPECT_EQ(0, aud_timer_event_is_active(stopped));
  EXPECT_EQ(0u, pass(at(6)));
  // Stopping does not release a persistent timer, so it still needs removing.
  aud_timer_event_remove(stopped);
}

TEST_F(Timers, RearmedDuringPassFiresNextPass) {
  aud_timer_event *later = persistent("later");
  const aud_utime_t s = at(9);
  aud_timer_event_update_single(later, &s, nullptr);
  single("mover", at(1), [&](aud_timer_event *) {
    const aud_utime_t now = at(1);
    // The expiry moves from 9 s to 1 s, which is already past in a pass at 2 s. The timer still
    // waits for the second pass, although the time given is the same.
    aud_timer_event_update_single(later, &now, nullptr);
  });
  EXPECT_EQ(1u, pass(at(2)));
  EXPECT_EQ(1u, pass(at(2)));
  EXPECT_EQ((std::vector<std::string>{"mover", "later"}), take_log());
  aud_timer_event_remove(later);
}

// The end of a pass only looks at timers that changed; ones deep in the list
// changed by a callback must be found all the same.
TEST_F(Timers, ChangesFarDownTheListAreAppliedAtTheEndOfThePass) {
  std::vector<aud_timer_event *> far;
  for (int i = 0; i < 10; ++i) {
    far.push_back(persistent("far" + std::to_string(i)));
    const aud_utime_t s = at(100 + i);
    aud_timer_event_update_single(far[i], &s, nullptr);
  }
  // These three changes cover a removal, a move to the front and a stop, each on a timer that is
  // not due in this pass.
  single("changer", at(1), [&](aud_timer_event *) {
    aud_timer_event_remove(far[4]);
    const aud_utime_t earlier = at(50);
    aud_timer_event_update_single(far[7], &earlier, nullptr);
    aud_timer_event_stop(far[9]);
  });
  EXPECT_EQ(1u, pass(at(1)));
  EXPECT_EQ(0, aud_timer_event_is_active(far[9]));
  EXPECT_EQ(50, aud_timer_event_time(far[7])->secs);
  // Discards the changer's entry, so the next check sees just the far timers.
  take_log();
  // Of ten timers one was removed and one stopped, which leaves 8. far7 now expires at 50 s and
  // goes first; the rest keep their order from 100 s on.
  EXPECT_EQ(8u, pass(at(200)));
  EXPECT_EQ((std::vector<std::string>{"far7", "far0", "far1", "far2", "far3", "far5", "far6", "far8"}),
            take_log());
  // Index 4 is left out because the callback removed that timer. Index 9 was merely stopped and
  // still exists.
  for (int i : {0, 1, 2, 3, 5, 6, 7, 8, 9}) {
    aud_timer_event_remove(far[i]);
  }
}

TEST_F(Timers, RefusalsChangeNothing) {
  aud_timer_event *t = persistent("p");
  const aud_utime_t start = at(10), interval = at(2), zero = AUD_UTIME_ZERO, negative = at(-1);
  ASSERT_EQ(AUD_SUCCESS, aud_timer_event_update_recurring(t, &start, &interval));
  // A repeat interval must be given and be greater than zero. The refused calls must leave both
  // the expiry of 10 s and the interval of 2 s, which gives 10 + 2 = 12 after firing.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_timer_event_update_recurring(t, &start, &zero));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_timer_event_update_recurring(t, nullptr, &negative));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_timer_event_update_recurring(t, &start, nullptr));
  EXPECT_EQ(10, aud_timer_event_time(t)->secs);
  EXPECT_EQ(1u, pass(at(10)));
  EXPECT_EQ(12, aud_timer_event_time(t)->secs);  // the old interval still holds

  aud_timer_event *loop_made = single("s", at(20));
  // Stopping is for timers from the alloc call. One made by an add call is refused, and it stays
  // in the loop until deletion.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_timer_event_stop(loop_made));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_timer_event_stop(nullptr));
  // A one-shot timer needs a start or a delay; with both null there is no expiry to compute.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_timer_event_update_single(t, nullptr, nullptr));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_timer_event_remove(nullptr));

  aud_timer_event *out = loop_made;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
            aud_event_loop_timer_add_single(loop, on_timer, nullptr, nullptr, nullptr, &out));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
            aud_event_loop_timer_add_single(loop, nullptr, &start, nullptr, nullptr, &out));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
            aud_event_loop_timer_add_recurring(loop, on_timer, &start, &zero, nullptr, &out));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_event_loop_timer_alloc(nullptr, on_timer, nullptr, &out));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_event_loop_process_timers_and_polls(loop, nullptr, nullptr));
  aud_timer_event_remove(t);
}

TEST_F(Timers, NullStartMeansNowOnTheMonotonicClock) {
  // Clears any timing offset, so that the clock reading below starts from the real monotonic time.
  aud_utime_test_set_timing_offset(nullptr);
  aud_utime_t now{};
  ASSERT_EQ(AUD_SUCCESS, aud_utime_get_for_timing(&now));
  const aud_utime_t delay{30, 0};
  aud_timer_event *t = nullptr;
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_timer_add_single(loop, on_timer, nullptr, &delay, probe("d"), &t));
  // now was read before the timer was armed, so the expiry is at least 30 s after it.
  EXPECT_EQ(0u, pass(now));
  const aud_utime_t skip{31, 0};
  // Moving the clock on by 31 s passes the 30 s delay without sleeping. The offset is reset as
  // soon as the later time has been read.
  aud_utime_test_advance_timing(&skip);
  aud_utime_t later{};
  aud_utime_get_for_timing(&later);
  aud_utime_test_set_timing_offset(nullptr);
  EXPECT_EQ(1u, pass(later));
}

int on_changed(aud_event_loop *, void *user, unsigned bits) {
  static_cast<std::vector<unsigned> *>(user)->push_back(bits);
  return 0;
}

TEST_F(Timers, EarliestExpiryLimitsAndNotifies) {
  std::vector<unsigned> changes;
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_set_changed_callback(loop, on_changed, &changes, 0xFF));
  single("a", at(50));
  single("b", at(60));  // not the earliest: no notification
  single("c", at(40));
  // The first timer and the one at 40 s each become the earliest, which gives two notifications.
  // The one at 60 s does not alter when the loop must wake.
  EXPECT_EQ((std::vector<unsigned>{AUD_EVENT_LOOP_CHANGED_TIMERS, AUD_EVENT_LOOP_CHANGED_TIMERS}), changes);
  aud_utime_t limit = at(100);
  aud_event_loop_update_limit(loop, &limit);
  // The limit is lowered to the earliest expiry, from 100 to 40, but is not raised: 30 stays 30.
  EXPECT_EQ(40, limit.secs);
  limit = at(30);
  aud_event_loop_update_limit(loop, &limit);
  EXPECT_EQ(30, limit.secs);
}

TEST_F(Timers, NestedPassIsRefused) {
  aud_error_t nested = AUD_SUCCESS;
  single("outer", at(1), [&](aud_timer_event *) {
    const aud_utime_t now = at(1);
    // The result is stored and checked after the outer pass. Its start value is AUD_SUCCESS, so
    // the check would also fail if the callback had not run.
    nested = aud_event_loop_process_timers_and_polls(loop, &now, nullptr);
  });
  EXPECT_EQ(1u, pass(at(1)));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, nested);
}

TEST_F(Timers, LoopDeletionFreesTimersStillListed) {
  single("never", at(1000));
  // An armed persistent timer is on the loop's list, so deleting the loop must free it along with
  // the one-shot timer. Neither is removed here.
  aud_timer_event *p = persistent("armed");
  const aud_utime_t s = at(1000);
  aud_timer_event_update_single(p, &s, nullptr);
  // TearDown deletes the loop; the sanitizer build reports any leak.
}

}  // namespace
