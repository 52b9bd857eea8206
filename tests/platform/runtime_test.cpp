/*
 * Drives the runtime with timers, post-processing entries and socket watches on one event loop,
 * and checks which callbacks a step runs, in what order, and what it returns. The fixture keeps
 * each callback as a heap-held std::function and hands its address to the loop, whose C callbacks
 * call it through the user pointer. A step is made either by the host, which has the sets filled,
 * selects on them and hands them back, or by the runtime's own wait. Callbacks append to a shared
 * log or result vector, which the test compares once the step has returned.
 */
#include "daved_runtime.h"
#include "socket_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Callbacks carry a std::function so each test states its own actions.
using Action = std::function<void()>;

// The timer holds only a pointer to the Action, so the Action must outlive the timer; the
// fixture's actions vector keeps it alive.
void run_timer(aud_event_cause_t, aud_timer_event *t) {
  (*static_cast<Action *>(aud_timer_event_user(t)))();
}
// A call with any cause other than fired leaves the action alone, so a log shows real firings
// only.
void run_postproc(aud_event_cause_t cause, aud_event_loop *, unsigned, void *user) {
  if (cause == AUD_EVENT_CAUSE_FIRED) {
    (*static_cast<Action *>(user))();
  }
}
void run_socket(unsigned, int, unsigned, void *user) {
  (*static_cast<Action *>(user))();
}

// The members are public because the lambdas in the table of the throwing-callback test reach them
// through a Runtime pointer, which protected access would refuse.
class Runtime : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(AUD_SUCCESS, aud_env_new(0, &env));
    ASSERT_EQ(AUD_SUCCESS, daved_runtime_new(env, &rt));
    // Taken only now, since the environment gets its loop from daved_runtime_new.
    loop = env->loop;
  }
  void TearDown() override {
    // The runtime goes before the environment it was built on, and the descriptors go last because
    // the loop may still watch them until then.
    EXPECT_EQ(AUD_SUCCESS, daved_runtime_delete(rt));
    aud_env_delete(env);
    for (int fd : fds) {
      close(fd);
    }
  }
  // Returns an address that stays valid until the fixture is destroyed. Callbacks add further
  // actions while one is running; the vector may then reallocate, but only the unique_ptrs move,
  // not the function being executed.
  Action *action(Action a) {
    actions.push_back(std::make_unique<Action>(std::move(a)));
    return actions.back().get();
  }
  // Arms a single-shot timer that is due at once. A failed ASSERT in this helper returns from the
  // helper only, so the calling test carries on with the failure recorded.
  void timer_now(Action a) {
    const aud_utime_t no_delay = AUD_UTIME_ZERO;
    aud_timer_event *t = nullptr;
    ASSERT_EQ(AUD_SUCCESS,
              aud_event_loop_timer_add_single(loop, run_timer, nullptr, &no_delay, action(a), &t));
  }
  void postproc(Action a) {
    ASSERT_EQ(AUD_SUCCESS, aud_event_loop_postproc_add(loop, nullptr, run_postproc, action(a)));
  }
  // A socket that is readable at once.
  int readable_socket() {
    int pair[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
    fds.push_back(pair[0]);
    fds.push_back(pair[1]);
    // The unread byte keeps pair[0] readable, so its watch fires on each step until a callback
    // reads the byte or removes the watch.
    EXPECT_EQ(1, write(pair[1], "x", 1));
    return pair[0];
  }
  void watch(int fd, unsigned type, Action a) {
    ASSERT_EQ(AUD_SUCCESS,
              aud_event_loop_socket_update(loop, fd, type, run_socket, action(a), AUD_SOCKET_UPDATE_NEW));
  }
  // One step as a host makes it, the wait cut to at most 10 ms.
  aud_error_t step() {
    daved_sockets s;
    std::memset(&s, 0, sizeof s);
    aud_utime_t timeout{};
    EXPECT_EQ(AUD_SUCCESS, daved_runtime_get_sockets_and_timeout(rt, &s, &timeout));
    // The cap keeps an idle step short: a wait of 60 s becomes 10000 us, one of 4000 us stays as
    // it is, and zero makes select poll.
    timeval tv{0, timeout.secs > 0 || timeout.usecs > 10000 ? 10000 : timeout.usecs};
    // select rewrites the sets to the sockets that are ready, and those same sets then tell the
    // runtime which watches to serve.
    if (select(s.max_fd_plus_one, &s.read_fds, &s.write_fds, &s.except_fds, &tv) < 0) {
      ADD_FAILURE() << "select failed";
    }
    return daved_runtime_process_with_sockets(rt, &s);
  }
  // Asks for the wait alone, without sets. The result starts at -1, so a value that was never
  // written cannot pass for a real wait.
  aud_utime_t timeout() {
    aud_utime_t t{-1, -1};
    EXPECT_EQ(AUD_SUCCESS, daved_runtime_get_sockets_and_timeout(rt, nullptr, &t));
    return t;
  }

  aud_env *env = nullptr;
  daved_runtime *rt = nullptr;
  aud_event_loop *loop = nullptr;
  std::vector<std::unique_ptr<Action>> actions;
  std::vector<int> fds;
  std::vector<std::string> log;
};

TEST_F(Runtime, NewGivesAnEnvironmentWithoutLoopItsOwn) {
  EXPECT_NE(nullptr, env->loop);
  EXPECT_NE(0, env->flags & AUD_ENV_FLAG_OWNS_LOOP);
  EXPECT_EQ(env->loop, daved_runtime_get_event_loop(rt));
  daved_runtime *out = rt;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_runtime_new(nullptr, &out));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_runtime_new(env, nullptr));
  EXPECT_EQ(AUD_ERR_NOTINITIALISED, daved_runtime_delete(nullptr));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_runtime_process_with_sockets(nullptr, nullptr));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_runtime_get_sockets_and_timeout(nullptr, nullptr, nullptr));
}

TEST_F(Runtime, TimeoutFollowsTimersAndPostProcessing) {
  const aud_utime_t t = timeout();
  EXPECT_EQ(60, t.secs);
  EXPECT_EQ(0, t.usecs);

  const aud_utime_t in_250ms{0, 250000};
  aud_timer_event *timer = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            aud_event_loop_timer_add_single(loop, run_timer, nullptr, &in_250ms, action([] {}), &timer));
  // At most 250 ms can be left. The lower bound allows 100 ms to pass between arming the timer and
  // asking.
  const aud_utime_t soon = timeout();
  EXPECT_EQ(0, soon.secs);
  EXPECT_LE(soon.usecs, 250000);
  EXPECT_GT(soon.usecs, 150000);

  const aud_utime_t skip{1, 0};
  // Moving the timing clock on by 1 s replaces a sleep: the timer is then about 750 ms overdue,
  // and the wait must be zero rather than negative. The offset is dropped straight after the
  // reading so that later ones use the real clock.
  aud_utime_test_advance_timing(&skip);
  const aud_utime_t due = timeout();
  aud_utime_test_set_timing_offset(nullptr);
  EXPECT_EQ(0, due.secs);
  EXPECT_EQ(0, due.usecs);
  // With the timer gone, a zero wait below can come only from the pending post-processing entry.
  aud_timer_event_remove(timer);

  postproc([] {});
  const aud_utime_t pending = timeout();
  EXPECT_EQ(0, pending.secs);
  EXPECT_EQ(0, pending.usecs);
}

TEST_F(Runtime, SocketBeyondTheSetsStopsCollectionAfterTheReadSet) {
  // 1500 does not fit an fd_set. Collection still finishes the read set, so 7 is in it and
  // max_fd_plus_one is 7 + 1 = 8, but the write set is not collected and the timeout keeps its -1.
  watch(1500, AUD_SOCKET_EVENT_READ, [] {});
  watch(7, AUD_SOCKET_EVENT_READ, [] {});
  watch(9, AUD_SOCKET_EVENT_WRITE, [] {});
  daved_sockets s;
  std::memset(&s, 0, sizeof s);
  aud_utime_t t{-1, -1};
  EXPECT_EQ(AUD_ERR_TRUNCATED, daved_runtime_get_sockets_and_timeout(rt, &s, &t));
  EXPECT_TRUE(FD_ISSET(7, &s.read_fds));
  EXPECT_FALSE(FD_ISSET(9, &s.write_fds));
  EXPECT_EQ(8, s.max_fd_plus_one);
  EXPECT_EQ(-1, t.secs);
}

TEST_F(Runtime, OneStepRunsSocketsPostProcessingTimersPostProcessing) {
  const int fd = readable_socket();
  watch(fd, AUD_SOCKET_EVENT_READ, [&] {
    log.push_back("socket");
    char c;
    // Reading the byte makes the socket quiet, so the second step does not log it again.
    EXPECT_EQ(1, read(fd, &c, 1));
    postproc([&] { log.push_back("post-from-socket"); });
  });
  timer_now([&] {
    log.push_back("timer");
    postproc([&] { log.push_back("post-from-timer"); });
    // Due at once, yet it must wait for the next step: a timer added during the timer pass does
    // not join that pass.
    timer_now([&] { log.push_back("timer-from-timer"); });
  });
  ASSERT_EQ(AUD_SUCCESS, step());
  EXPECT_EQ((std::vector<std::string>{"socket", "post-from-socket", "timer", "post-from-timer"}), log);
  log.clear();
  ASSERT_EQ(AUD_SUCCESS, step());
  EXPECT_EQ((std::vector<std::string>{"timer-from-timer"}), log);
}

TEST_F(Runtime, StepWithoutSocketsRunsPostProcessingAndTimers) {
  const int fd = readable_socket();
  watch(fd, AUD_SOCKET_EVENT_READ, [&] { log.push_back("socket"); });
  postproc([&] { log.push_back("post"); });
  timer_now([&] { log.push_back("timer"); });
  // Null sets leave out the socket pass, so the readable socket stays unserved while the other two
  // kinds of callback run.
  ASSERT_EQ(AUD_SUCCESS, daved_runtime_process_with_sockets(rt, nullptr));
  EXPECT_EQ((std::vector<std::string>{"post", "timer"}), log);
}

TEST_F(Runtime, ReentrantStepIsRefused) {
  std::vector<aud_error_t> nested;
  const int fd = readable_socket();
  // Copied into three actions, but nested is captured by reference, so all the copies append to
  // the same vector.
  auto reenter = [&] {
    daved_sockets s;
    std::memset(&s, 0, sizeof s);
    nested.push_back(daved_runtime_process_with_sockets(rt, &s));
  };
  watch(fd, AUD_SOCKET_EVENT_READ, [&, reenter] {
    char c;
    EXPECT_EQ(1, read(fd, &c, 1));
    reenter();
  });
  postproc(reenter);
  timer_now(reenter);
  // One step passes through the socket, post-processing and timer callbacks, which gives three
  // refusals, while the outer step itself succeeds.
  ASSERT_EQ(AUD_SUCCESS, step());
  EXPECT_EQ((std::vector<aud_error_t>(3, AUD_ERR_INVALIDSTATE)), nested);
}

// A throwing callback ends its step, but the runtime and its loop must go on
// working: later steps run and later callbacks are called.
TEST_F(Runtime, ThrowingCallbackLeavesTheRuntimeUsable) {
  const struct {
    const char *where;
    std::function<void(Runtime *, Action)> arm;
  } cases[] = {
      {"timer", [](Runtime *r, Action a) { r->timer_now(a); }},
      {"post-processing", [](Runtime *r, Action a) { r->postproc(a); }},
      {"socket",
       [](Runtime *r, Action a) {
         const int fd = r->readable_socket();
         // Captured by value, because arm has returned long before the callback runs.
         r->watch(fd, AUD_SOCKET_EVENT_READ, [r, fd, a] {
           // The watch goes before the throw. The byte is never read, so a watch left in place
           // would fire and throw again in the later steps.
           aud_event_loop_socket_update(r->loop, fd, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                        AUD_SOCKET_UPDATE_EXISTING);
           a();
         });
       }},
  };
  for (const auto &c : cases) {
    c.arm(this, [] { throw std::runtime_error("callback failed"); });
    timer_now([&] { log.push_back("after"); });
    postproc([&] { log.push_back("post"); });
    EXPECT_THROW(step(), std::runtime_error) << c.where;
    // How much of the step was done before the throw depends on the case, so up to three more
    // steps may finish the rest, and sorting makes their order irrelevant.
    for (int i = 0; i < 3 && log.size() < 2; ++i) {
      EXPECT_EQ(AUD_SUCCESS, step()) << c.where;
    }
    std::sort(log.begin(), log.end());
    EXPECT_EQ((std::vector<std::string>{"after", "post"}), log) << c.where;
    log.clear();
  }
}

// The runtime's own wait gives the same step as the host's select: sockets,
// post-processing, timers, post-processing, with re-entry refused; it has no
// socket limit, and a socket numbered 1500 is served as any other.
TEST_F(Runtime, OwnWaitStepsAsTheHostsSelectDoesWithoutASocketLimit) {
  const int small = readable_socket();
  const int big = 1500;
  // dup2 gives a readable socket the number 1500, which works only if the process's descriptor
  // limit is above that.
  ASSERT_EQ(big, dup2(readable_socket(), big));
  fds.push_back(big);
  std::vector<aud_error_t> nested;
  const aud_utime_t no_wait = AUD_UTIME_ZERO;
  for (int fd : {small, big}) {
    watch(fd, AUD_SOCKET_EVENT_READ, [&, fd] {
      log.push_back(fd == big ? "big" : "small");
      char c;
      EXPECT_EQ(1, read(fd, &c, 1));
      nested.push_back(daved_runtime_step(rt, &no_wait));
      postproc([&] { log.push_back("post"); });
    });
  }
  timer_now([&] { log.push_back("timer"); });
  const aud_utime_t second = {1, 0};
  // The one-second cap is not reached, since both sockets are ready. Both are served before either
  // of the entries they queue, hence two posts in a row.
  ASSERT_EQ(AUD_SUCCESS, daved_runtime_step(rt, &second));
  EXPECT_EQ((std::vector<std::string>{"small", "big", "post", "post", "timer"}), log);
  EXPECT_EQ((std::vector<aud_error_t>(2, AUD_ERR_INVALIDSTATE)), nested);
  EXPECT_EQ(-1, aud_event_loop_get_socket_watcher(loop)->feature_max_sockfd());
  // Nothing ready and nothing due: the wait ends at the caller's cap.
  log.clear();
  ASSERT_EQ(AUD_SUCCESS, daved_runtime_step(rt, &no_wait));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_runtime_step(nullptr, &no_wait));
  // The callbacks refer to locals of this test, so their watches are removed before it returns.
  for (int fd : {small, big}) {
    aud_event_loop_socket_update(loop, fd, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_EXISTING);
  }
}

}  // namespace
