/*
 * Tests the event loop's deferred requests, and around them its hooks, its changed callback, its
 * shutdown and the bounded fd_set helper. A test queues Request objects through the fixture, which
 * hands the loop a raw pointer to each; on_postproc then logs the name and runs the request's
 * action, which may call back into the loop. What ran, and in what order, is read from the
 * fixture's log. Many tests turn on when such a call from inside a callback is accepted, put off
 * to the next run or refused.
 */
#include "aud_event_loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The user context of one queued request. The loop sees only its address, so the object must stay
// put until it has fired, been removed or been dropped.
struct Request {
  std::string name;
  std::vector<std::string> *log;
  std::function<void(aud_event_loop *, unsigned)> action;
};

// Logs before running the action, so a name precedes whatever its action causes. The action runs
// on shutdown too, which the deletion tests use to call a loop that is going away.
void on_postproc(aud_event_cause_t cause, aud_event_loop *loop, unsigned handle, void *user) {
  auto *r = static_cast<Request *>(user);
  r->log->push_back(cause == AUD_EVENT_CAUSE_FIRED ? r->name : r->name + ":shutdown");
  if (r->action) {
    r->action(loop, handle);
  }
}

class PostProcessing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop)); }
  void TearDown() override {
    // A test that deletes the loop itself sets it to null to skip this. Deleting here, before the
    // fixture's members are destroyed, keeps the requests and the log alive for the shutdown
    // callbacks.
    if (loop) {
      EXPECT_EQ(AUD_SUCCESS, aud_event_loop_delete(loop));
    }
  }
  Request *request(const std::string &name, std::function<void(aud_event_loop *, unsigned)> action = {}) {
    // Held by unique_ptr so that addresses given to the loop survive growth of the vector, even
    // when an action adds a request while its own Request is in use. Entries stay until the
    // fixture ends, so requests[n] is the nth one made, counting from 0.
    requests.push_back(std::make_unique<Request>(Request{name, &log, std::move(action)}));
    return requests.back().get();
  }
  unsigned add(const std::string &name, std::function<void(aud_event_loop *, unsigned)> action = {}) {
    unsigned handle = 0;
    EXPECT_EQ(AUD_SUCCESS, aud_event_loop_postproc_add(loop, &handle, on_postproc, request(name, action)));
    return handle;
  }
  unsigned run() {
    aud_event_loop_count stats{};
    EXPECT_EQ(AUD_SUCCESS, aud_event_loop_postprocess_now(loop, &stats));
    // This call handles deferred requests alone, so nothing else may add to the total.
    EXPECT_EQ(stats.postproc, stats.total);
    return stats.postproc;
  }
  bool limit_is_zero() {
    // Starts from 60 seconds. A pending request must pull the limit down to zero so that a caller
    // does not sleep while work is due; with none pending it must stay above zero.
    aud_utime_t limit{60, 0};
    aud_event_loop_update_limit(loop, &limit);
    return limit.secs == 0 && limit.usecs == 0;
  }
  // Empties the log as well, so each comparison covers only what happened since the last one.
  std::vector<std::string> take_log() { return std::exchange(log, {}); }

  aud_event_loop *loop = nullptr;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Request>> requests;
};

TEST_F(PostProcessing, RunsInOrderAndRequestsAddedByCallbacksWaitForTheNextRun) {
  add("a", [&](aud_event_loop *, unsigned) { add("from-a"); });
  add("b");
  EXPECT_EQ(2u, run());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), take_log());
  // The request added by "a" is still pending after the run, so the limit has to be zero or it
  // would wait for some unrelated event.
  EXPECT_TRUE(limit_is_zero());
  EXPECT_EQ(1u, run());
  EXPECT_EQ((std::vector<std::string>{"from-a"}), take_log());
  EXPECT_FALSE(limit_is_zero());
  EXPECT_EQ(0u, run());
}

TEST_F(PostProcessing, HandlesNameTheirArray) {
  const unsigned first = add("a");
  EXPECT_EQ(1u, first);
  unsigned from_b = 0;
  add("b", [&](aud_event_loop *l, unsigned own) {
    EXPECT_EQ(2u, own);
    EXPECT_EQ(AUD_SUCCESS, aud_event_loop_postproc_add(l, &from_b, on_postproc, request("c")));
  });
  run();
  // "a" and "b" got 1 and 2. "c" was added during the run, so it went to another array, where
  // counting starts again at 1 and the top bit is set: 0x80000000 + 1.
  EXPECT_EQ(0x80000001u, from_b);
}

TEST_F(PostProcessing, RemoveNeedsTheMatchingCallbackAndContext) {
  Request *r = request("r");
  unsigned handle = 0;
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_postproc_add(loop, &handle, on_postproc, r));
  // The address of handle serves only as a context that does not match. A mismatch is reported as
  // not found, while handle 0 or a null callback is an invalid parameter; none of these failures
  // may disturb the pending request, as the limit check shows.
  EXPECT_EQ(AUD_ERR_NOTFOUND, aud_event_loop_postproc_remove(loop, handle, on_postproc, &handle));
  EXPECT_EQ(AUD_ERR_NOTFOUND, aud_event_loop_postproc_remove(loop, handle + 1, on_postproc, r));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_event_loop_postproc_remove(loop, 0, on_postproc, r));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_event_loop_postproc_remove(loop, handle, nullptr, r));
  EXPECT_TRUE(limit_is_zero());
  EXPECT_EQ(AUD_SUCCESS, aud_event_loop_postproc_remove(loop, handle, on_postproc, r));
  EXPECT_EQ(AUD_ERR_NOTFOUND, aud_event_loop_postproc_remove(loop, handle, on_postproc, r));
  EXPECT_EQ(0u, run());
  EXPECT_TRUE(take_log().empty());
}

TEST_F(PostProcessing, RemovedRequestNoLongerHoldsTheTimeoutAtZero) {
  const unsigned keep = add("keep");
  Request *gone = request("gone");
  unsigned handle = 0;
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_postproc_add(loop, &handle, on_postproc, gone));
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_postproc_remove(loop, handle, on_postproc, gone));
  EXPECT_TRUE(limit_is_zero());  // "keep" is still pending
  // requests[0] is "keep", the first one made. With it gone nothing is pending, and the limit must
  // recover at once, without a run in between.
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_postproc_remove(loop, keep, on_postproc, requests[0].get()));
  EXPECT_FALSE(limit_is_zero());
  EXPECT_EQ(0u, run());
  EXPECT_FALSE(limit_is_zero());
}

TEST_F(PostProcessing, CallbackMayRemoveALaterRequestOfTheSameRun) {
  unsigned later = 0;
  // The handle is captured by reference because "later" is queued only after this lambda is made;
  // it is read when the run calls it. requests[1] is "later", and being removed in time it is
  // neither logged nor counted, so the run reports 2 of 3.
  add("first", [&](aud_event_loop *l, unsigned) {
    EXPECT_EQ(AUD_SUCCESS, aud_event_loop_postproc_remove(l, later, on_postproc, requests[1].get()));
  });
  later = add("later");
  add("last");
  EXPECT_EQ(2u, run());
  EXPECT_EQ((std::vector<std::string>{"first", "last"}), take_log());
}

TEST_F(PostProcessing, SeventeenthRequestGrowsTheArrayAndKeepsHandles) {
  std::vector<unsigned> handles;
  for (int i = 0; i < 17; ++i) {
    handles.push_back(add(std::to_string(i)));
  }
  // Handles run from 1 and names from 0, so handles[3] is 4 and belongs to "3". Removing it leaves
  // 16 to run, the last of them named "16".
  EXPECT_EQ(17u, handles.back());
  // A handle given before the growth still removes its request.
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_postproc_remove(loop, handles[3], on_postproc, requests[3].get()));
  EXPECT_EQ(16u, run());
  EXPECT_EQ("16", log.back());
}

TEST_F(PostProcessing, NestedRunIsRefused) {
  aud_error_t nested = AUD_SUCCESS;
  add("outer", [&](aud_event_loop *l, unsigned) {
    add("queued");
    // Refusing the inner call keeps "queued" for the next run instead of running it in the middle
    // of "outer".
    nested = aud_event_loop_postprocess_now(l, nullptr);
  });
  EXPECT_EQ(1u, run());
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, nested);
  EXPECT_EQ(1u, run());
  EXPECT_EQ((std::vector<std::string>{"outer", "queued"}), take_log());
}

TEST_F(PostProcessing, DeletingTheLoopDropsPendingRequestsInOrder) {
  aud_error_t late_add = AUD_SUCCESS;
  add("a", [&](aud_event_loop *l, unsigned) {
    // While the loop is being deleted an add is refused, so "late" gets a Request but never a log
    // entry, and "b" is still dropped after "a".
    late_add = aud_event_loop_postproc_add(l, nullptr, on_postproc, request("late"));
  });
  add("b");
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_delete(loop));
  loop = nullptr;
  EXPECT_EQ((std::vector<std::string>{"a:shutdown", "b:shutdown"}), take_log());
  EXPECT_EQ(AUD_ERR_NOTINITIALISED, late_add);
}

TEST_F(PostProcessing, ShutdownCallbacksMayStillCallTheLoop) {
  // Filled in call order and compared as a whole below. Adding a timer reports an invalid
  // parameter where the other refused calls report a loop that is not initialised, and deleting
  // again from inside the deletion is an invalid state. Updating the limit returns nothing; it
  // only has to be harmless to call.
  std::vector<aud_error_t> results;
  add("a", [&](aud_event_loop *l, unsigned) {
    const aud_utime_t now{1, 0};
    aud_timer_event *t = nullptr;
    results.push_back(aud_event_loop_process_timers_and_polls(l, &now, nullptr));
    results.push_back(aud_event_loop_timer_add_single(
        l, [](aud_event_cause_t, aud_timer_event *) {}, &now, nullptr, nullptr, &t));
    results.push_back(aud_event_loop_socket_update(
        l, 3, AUD_SOCKET_EVENT_READ, [](unsigned, int, unsigned, void *) {}, nullptr, AUD_SOCKET_UPDATE_NEW));
    aud_utime_t limit{60, 0};
    aud_event_loop_update_limit(l, &limit);
    results.push_back(aud_event_loop_delete(l));
  });
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_delete(loop));
  loop = nullptr;
  EXPECT_EQ((std::vector<aud_error_t>{AUD_ERR_NOTINITIALISED, AUD_ERR_INVALIDPARAMETER,
                                      AUD_ERR_NOTINITIALISED, AUD_ERR_INVALIDSTATE}),
            results);
}

TEST_F(PostProcessing, LoopCannotBeDeletedFromItsOwnCallback) {
  aud_error_t result = AUD_SUCCESS;
  // The refused delete leaves the loop whole, and TearDown deletes it afterwards.
  add("a", [&](aud_event_loop *l, unsigned) { result = aud_event_loop_delete(l); });
  run();
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, result);
}

// The post hook and the timer callback are given no pointer to the log, so it is reached through a
// static, which must be set before the first callback runs.
struct Hooks {
  static std::vector<std::string> *log;
  static void pre(aud_event_loop *, void *arg) {
    log->push_back("pre" + std::to_string(*static_cast<int *>(arg)));
  }
  static void post(aud_event_loop *, void *) { log->push_back("post"); }
};
std::vector<std::string> *Hooks::log = nullptr;

TEST_F(PostProcessing, HooksWrapEveryCallback) {
  Hooks::log = &log;
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_set_hooks(loop, Hooks::pre, Hooks::post));
  add("a");
  const aud_utime_t when{1, 0};
  aud_timer_event *t = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            aud_event_loop_timer_add_single(
                loop, [](aud_event_cause_t, aud_timer_event *) { Hooks::log->push_back("timer"); }, &when,
                nullptr, nullptr, &t));
  run();
  // The same time serves as the timer's due time and as now, so the timer is due in this very
  // call. The expected log shows that a deferred request and a timer each get their own pair of
  // hooks.
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_process_timers_and_polls(loop, &when, nullptr));
  EXPECT_EQ((std::vector<std::string>{"pre0", "a", "post", "pre0", "timer", "post"}), take_log());
}

struct ChangedProbe {
  aud_event_loop *loop;
  std::vector<unsigned> bits;
  std::vector<aud_error_t> refused;
};

// Runs while the loop denies access and tries four calls that would change it or run callbacks;
// their results are kept for the test to check.
int on_changed(aud_event_loop *loop, void *user, unsigned bits) {
  auto *p = static_cast<ChangedProbe *>(user);
  p->bits.push_back(bits);
  EXPECT_EQ(1, aud_event_loop_deny_access(loop));
  const aud_utime_t now{0, 0};
  p->refused.push_back(aud_event_loop_postprocess_now(loop, nullptr));
  p->refused.push_back(aud_event_loop_process_timers_and_polls(loop, &now, nullptr));
  p->refused.push_back(aud_event_loop_socket_update(
      loop, 7, AUD_SOCKET_EVENT_READ, [](unsigned, int, unsigned, void *) {}, nullptr,
      AUD_SOCKET_UPDATE_ANY));
  p->refused.push_back(aud_event_loop_sockets__use_poll(loop));
  return 0;
}

TEST_F(PostProcessing, ChangedCallbackIsMaskedAndLocksTheLoop) {
  ChangedProbe probe{loop, {}, {}};
  // A null user context never registers.
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_set_changed_callback(loop, on_changed, nullptr, 0xFF));
  aud_event_loop_fire_changed(loop, 6);
  EXPECT_TRUE(probe.bits.empty());

  ASSERT_EQ(AUD_SUCCESS,
            aud_event_loop_set_changed_callback(loop, on_changed, &probe, AUD_EVENT_LOOP_CHANGED_SOCKETS));
  aud_event_loop_fire_changed(loop, AUD_EVENT_LOOP_CHANGED_TIMERS);
  aud_event_loop_fire_changed(loop, 6);
  // The timers-only change is masked out, and of the bits in 6 only the sockets bit gets through,
  // so the callback ran once. That also explains exactly four refusals below.
  EXPECT_EQ((std::vector<unsigned>{AUD_EVENT_LOOP_CHANGED_SOCKETS}), probe.bits);
  EXPECT_EQ((std::vector<aud_error_t>(4, AUD_ERR_INVALIDSTATE)), probe.refused);
  EXPECT_EQ(0, aud_event_loop_deny_access(loop));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_event_loop_set_changed_callback(nullptr, on_changed, &probe, 1));
}

TEST(FdsetRef, SetClearAndIgnoreOutOfRange) {
  fd_set set;
  FD_ZERO(&set);
  int max_plus_one = 0;
  aud_fdset_ref ref{&max_plus_one, &set};
  aud_fdset_ref_set(&ref, 5);
  aud_fdset_ref_set(&ref, 3);
  // Descriptor 5 raises the bound to 5 + 1, and the lower 3 must not bring it down again.
  EXPECT_EQ(6, max_plus_one);
  EXPECT_EQ(1, aud_fdset_ref_isset(&ref, 3));
  aud_fdset_ref_clr(&ref, 3);
  EXPECT_EQ(0, aud_fdset_ref_isset(&ref, 3));
  // On Linux an fd_set holds descriptors 0 to 1023, so 1024 is the first that does not fit. Using
  // it would touch memory past the set, so these calls must do nothing and leave the bound at 6.
  aud_fdset_ref_set(&ref, 1024);
  aud_fdset_ref_set(&ref, 1500);
  aud_fdset_ref_clr(&ref, 1500);
  EXPECT_EQ(6, max_plus_one);
  EXPECT_EQ(0, aud_fdset_ref_isset(&ref, 1500));
}

}  // namespace
