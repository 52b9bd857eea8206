/*
 * Checks how an event loop keeps its socket watches and calls them, both from sets the test fills
 * itself and through the loop's own wait on select, poll and epoll. A watch is identified by
 * socket and type, and its user pointer leads to a Watch, whose name goes into the fixture's log
 * before its optional action runs. Those actions add and remove watches in the middle of a
 * dispatch. A removed watch is no longer called but is deleted only when the dispatch is done, and
 * an added one is first served in the next step.
 */
#include "aud_event_loop.h"
#include "socket_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The user data of one watch. It points to the fixture's log because the C callback gets no other
// way to reach the fixture.
struct Watch {
  std::string name;
  std::vector<std::string> *log;
  std::function<void(int fd)> action;
};

void on_socket(unsigned cause, int fd, unsigned type, void *user) {
  auto *w = static_cast<Watch *>(user);
  EXPECT_EQ(static_cast<unsigned>(AUD_EVENT_CAUSE_FIRED), cause);
  // Logged before the action, so the entry stands even if the action removes this watch. Reading
  // is type 0, hence entries such as "a/0".
  w->log->push_back(w->name + "/" + std::to_string(type));
  if (w->action) {
    w->action(fd);
  }
}

// Socket numbers here are only numbers: the external path never touches the
// sockets themselves, so the sets can name any socket.
class SocketWatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop)); }
  // Several tests leave watches in place, so deleting the loop must succeed with them still there.
  void TearDown() override { EXPECT_EQ(AUD_SUCCESS, aud_event_loop_delete(loop)); }

  // Contexts are kept until the fixture goes, even after their watch is removed or replaced, so a
  // pointer still held by the loop stays valid.
  Watch *watch_ctx(const std::string &name, std::function<void(int)> action = {}) {
    watches.push_back(std::make_unique<Watch>(Watch{name, &log, std::move(action)}));
    return watches.back().get();
  }
  aud_error_t add(int fd, unsigned type, const std::string &name, std::function<void(int)> action = {}) {
    return aud_event_loop_socket_update(loop, fd, type, on_socket, watch_ctx(name, action),
                                        AUD_SOCKET_UPDATE_NEW);
  }
  // A null callback means removal; in this mode it fails with AUD_ERR_NOTFOUND if there is no such
  // watch.
  aud_error_t remove(int fd, unsigned type) {
    return aud_event_loop_socket_update(loop, fd, type, nullptr, nullptr, AUD_SOCKET_UPDATE_EXISTING);
  }
  // One external step: every watched socket reported ready for reading.
  void read_step(std::vector<int> ready) {
    fd_set set;
    FD_ZERO(&set);
    int max = 0;
    // Ties the set to its upper bound: adding socket 5 raises max to 6, the count that select
    // would take.
    aud_fdset_ref ref{&max, &set};
    for (int fd : ready) {
      aud_fdset_ref_set(&ref, fd);
    }
    aud_event_loop_process_socket_fds(loop, AUD_SOCKET_EVENT_READ, &ref, nullptr);
    // Ends the dispatch and deletes the watches removed during it.
    aud_event_loop_process_sockets_done(loop);
  }
  // Also counts a watch that was removed during a dispatch and is not yet deleted.
  size_t watched(unsigned type) { return aud_event_loop_get_socket_watcher(loop)->num_fds_for_event(type); }
  // Empties the log as well, so each check sees only what happened since the last one.
  std::vector<std::string> take_log() { return std::exchange(log, {}); }

  aud_event_loop *loop = nullptr;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Watch>> watches;
};

TEST_F(SocketWatch, UpdateModes) {
  EXPECT_EQ(AUD_SUCCESS, add(5, AUD_SOCKET_EVENT_READ, "a"));
  EXPECT_EQ(AUD_ERR_ALREADY, add(5, AUD_SOCKET_EVENT_READ, "again"));
  EXPECT_EQ(AUD_SUCCESS, add(5, AUD_SOCKET_EVENT_WRITE, "w"));  // other type, other watch
  EXPECT_EQ(AUD_ERR_NOTFOUND, remove(6, AUD_SOCKET_EVENT_READ));
  // Removing a watch that does not exist succeeds in this mode, unlike in the one used by
  // remove().
  EXPECT_EQ(AUD_SUCCESS, aud_event_loop_socket_update(loop, 6, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                                      AUD_SOCKET_UPDATE_ANY));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, add(5, 3, "bad type"));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, add(-1, AUD_SOCKET_EVENT_READ, "bad socket"));
  // This mode only replaces, so giving a callback does not create the missing watch.
  EXPECT_EQ(AUD_ERR_NOTFOUND, aud_event_loop_socket_update(loop, 6, AUD_SOCKET_EVENT_READ, on_socket,
                                                           watch_ctx("x"), AUD_SOCKET_UPDATE_EXISTING));
  // Replacing keeps one watch and calls the new callback context.
  EXPECT_EQ(AUD_SUCCESS, aud_event_loop_socket_update(loop, 5, AUD_SOCKET_EVENT_READ, on_socket,
                                                      watch_ctx("replaced"), AUD_SOCKET_UPDATE_ANY));
  EXPECT_EQ(1u, watched(AUD_SOCKET_EVENT_READ));
  read_step({5});
  EXPECT_EQ((std::vector<std::string>{"replaced/0"}), take_log());
  EXPECT_EQ(AUD_SUCCESS, remove(5, AUD_SOCKET_EVENT_READ));
  EXPECT_EQ(0u, watched(AUD_SOCKET_EVENT_READ));
}

TEST_F(SocketWatch, CallbackRemovingItsOwnWatchIsDeletedWhenDispatchIsDone) {
  add(4, AUD_SOCKET_EVENT_READ, "self",
      [&](int fd) { EXPECT_EQ(AUD_SUCCESS, remove(fd, AUD_SOCKET_EVENT_READ)); });
  add(5, AUD_SOCKET_EVENT_READ, "other");
  fd_set set;
  FD_ZERO(&set);
  int max = 0;
  aud_fdset_ref ref{&max, &set};
  aud_fdset_ref_set(&ref, 4);
  aud_fdset_ref_set(&ref, 5);
  // The step is made in its two halves here, so that the state between them can be checked.
  aud_event_loop_process_socket_fds(loop, AUD_SOCKET_EVENT_READ, &ref, nullptr);
  EXPECT_EQ(2u, watched(AUD_SOCKET_EVENT_READ));  // removal deferred
  // Removing it again before the dispatch is done finds nothing to remove.
  EXPECT_EQ(AUD_ERR_NOTFOUND, remove(4, AUD_SOCKET_EVENT_READ));
  aud_event_loop_process_sockets_done(loop);
  EXPECT_EQ(1u, watched(AUD_SOCKET_EVENT_READ));
  // Socket 4 is reported ready again but has no watch left, so this step adds only the second
  // "other/0".
  read_step({4, 5});
  EXPECT_EQ((std::vector<std::string>{"self/0", "other/0", "other/0"}), take_log());
}

// A callback that closes its socket and then has the host step again (as a
// state-changed handler may) must not have the closed socket waited on.
TEST_F(SocketWatch, AWatchRemovedDuringDispatchIsNotCollected) {
  std::vector<int> collected;
  add(4, AUD_SOCKET_EVENT_READ, "closing", [&](int fd) {
    remove(fd, AUD_SOCKET_EVENT_READ);
    fd_set set;
    FD_ZERO(&set);
    int max = 0;
    aud_fdset_ref ref{&max, &set};
    // Collection in the middle of a dispatch must leave out socket 4, although its watch is not
    // deleted yet.
    EXPECT_EQ(AUD_SUCCESS, aud_event_loop_sockets_get(loop, AUD_SOCKET_EVENT_READ, &ref));
    for (int s = 0; s < max; ++s) {
      if (FD_ISSET(s, &set)) {
        collected.push_back(s);
      }
    }
  });
  add(5, AUD_SOCKET_EVENT_READ, "other");
  read_step({4});
  EXPECT_EQ(collected, std::vector<int>{5});
}

TEST_F(SocketWatch, WatchAddedByACallbackIsServedFromTheNextStep) {
  // The count guards against adding the second watch again when this callback runs in the next
  // step.
  add(4, AUD_SOCKET_EVENT_READ, "first", [&](int) {
    if (watched(AUD_SOCKET_EVENT_READ) == 1) {
      add(9, AUD_SOCKET_EVENT_READ, "added");
    }
  });
  // Socket 9 is already marked ready in this step, yet its new watch is not called until the next.
  read_step({4, 9});
  EXPECT_EQ((std::vector<std::string>{"first/0"}), take_log());
  read_step({4, 9});
  EXPECT_EQ((std::vector<std::string>{"first/0", "added/0"}), take_log());
}

TEST_F(SocketWatch, LaterWatchRemovedByAnEarlierCallbackIsNotCalled) {
  // Socket 4 is served first, so the watch on 5 is gone by the time its turn comes, although its
  // bit is set.
  add(4, AUD_SOCKET_EVENT_READ, "killer", [&](int) { remove(5, AUD_SOCKET_EVENT_READ); });
  add(5, AUD_SOCKET_EVENT_READ, "victim");
  read_step({4, 5});
  EXPECT_EQ((std::vector<std::string>{"killer/0"}), take_log());
  EXPECT_EQ(1u, watched(AUD_SOCKET_EVENT_READ));
}

TEST_F(SocketWatch, WatchRemovedAndAddedBackInOneDispatchWaitsForTheNextStep) {
  add(4, AUD_SOCKET_EVENT_READ, "a", [&](int) {
    remove(5, AUD_SOCKET_EVENT_READ);
    // Adding succeeds although the old watch awaits deletion. Neither callback may run in this
    // step: "b" was removed, and "revived" is too new.
    add(5, AUD_SOCKET_EVENT_READ, "revived");
  });
  add(5, AUD_SOCKET_EVENT_READ, "b");
  read_step({4, 5});
  EXPECT_EQ((std::vector<std::string>{"a/0"}), take_log());
  remove(4, AUD_SOCKET_EVENT_READ);
  read_step({5});
  EXPECT_EQ((std::vector<std::string>{"revived/0"}), take_log());
}

TEST_F(SocketWatch, OnlyBitsOfWatchedSocketsAreConsumed) {
  add(4, AUD_SOCKET_EVENT_READ, "r");
  fd_set set;
  FD_ZERO(&set);
  int max = 0;
  aud_fdset_ref ref{&max, &set};
  aud_fdset_ref_set(&ref, 4);
  aud_fdset_ref_set(&ref, 7);
  aud_event_loop_process_socket_fds(loop, AUD_SOCKET_EVENT_READ, &ref, nullptr);
  aud_event_loop_process_sockets_done(loop);
  // The bit of a served socket is cleared, while that of an unwatched one is left for whoever else
  // shares the set.
  EXPECT_EQ(0, aud_fdset_ref_isset(&ref, 4));
  EXPECT_EQ(1, aud_fdset_ref_isset(&ref, 7));
}

TEST_F(SocketWatch, CollectionSkipsSocketsBeyondTheSet) {
  add(3, AUD_SOCKET_EVENT_READ, "a");
  // Placed between two small sockets to show that collection goes on past it: 8 is still found, so
  // max is 8 + 1 = 9, and the error only reports that something was left out.
  add(1500, AUD_SOCKET_EVENT_READ, "big");
  add(8, AUD_SOCKET_EVENT_READ, "b");
  add(6, AUD_SOCKET_EVENT_WRITE, "w");
  fd_set set;
  FD_ZERO(&set);
  int max = 0;
  aud_fdset_ref ref{&max, &set};
  EXPECT_EQ(AUD_ERR_TRUNCATED, aud_event_loop_sockets_get(loop, AUD_SOCKET_EVENT_READ, &ref));
  EXPECT_EQ(9, max);
  EXPECT_EQ(1, aud_fdset_ref_isset(&ref, 3));
  EXPECT_EQ(1, aud_fdset_ref_isset(&ref, 8));
  EXPECT_EQ(0, aud_fdset_ref_isset(&ref, 6));
  // Collecting clears the changed mark, even when the result was truncated.
  EXPECT_EQ(0u, aud_event_loop_get_socket_watcher(loop)->get_sockets_have_changed());
}

TEST_F(SocketWatch, StatisticsCountPerType) {
  add(4, AUD_SOCKET_EVENT_WRITE, "w");
  fd_set set;
  FD_ZERO(&set);
  int max = 0;
  aud_fdset_ref ref{&max, &set};
  aud_fdset_ref_set(&ref, 4);
  // A record reused from an earlier step: the type's counter is set, the
  // total added to.
  aud_event_loop_count stats{};
  // Values left from before show the difference: the type's counter goes from 5 to 1, while the
  // total goes from 7 to 8.
  stats.sockets[AUD_SOCKET_EVENT_WRITE] = 5;
  stats.total = 7;
  aud_event_loop_process_socket_fds(loop, AUD_SOCKET_EVENT_WRITE, &ref, &stats);
  EXPECT_EQ(1u, stats.sockets[AUD_SOCKET_EVENT_WRITE]);
  EXPECT_EQ(8u, stats.total);
}

TEST_F(SocketWatch, DispatchFromInsideACallbackIsRefused) {
  aud_error_t nested = AUD_SUCCESS;
  add(4, AUD_SOCKET_EVENT_READ, "r", [&](int) {
    fd_set set;
    FD_ZERO(&set);
    int max = 0;
    aud_fdset_ref ref{&max, &set};
    // Refused because a dispatch is already running; the empty set has no part in it.
    nested = aud_event_loop_process_socket_fds(loop, AUD_SOCKET_EVENT_READ, &ref, nullptr);
  });
  read_step({4});
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, nested);
}

int count_changes(aud_event_loop *, void *user, unsigned bits) {
  (*static_cast<std::map<unsigned, int> *>(user))[bits]++;
  return 0;
}

TEST_F(SocketWatch, ChangesAreReported) {
  std::map<unsigned, int> changes;
  aud_event_loop_set_changed_callback(loop, count_changes, &changes, 0xFF);
  add(4, AUD_SOCKET_EVENT_READ, "r");
  remove(4, AUD_SOCKET_EVENT_READ);
  // Adding and removing are reported once each.
  EXPECT_EQ(2, changes[AUD_EVENT_LOOP_CHANGED_SOCKETS]);
}

TEST_F(SocketWatch, InternalWaitDispatchesReadySockets) {
  // The first round uses the loop's initial tracker, the second one poll.
  for (bool use_poll : {false, true}) {
    if (use_poll) {
      ASSERT_EQ(AUD_SUCCESS, aud_event_loop_sockets__use_poll(loop));
    }
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    add(fds[0], AUD_SOCKET_EVENT_READ, "pipe", [&](int fd) {
      char c;
      // Emptying the pipe lets the second wait find nothing ready.
      EXPECT_EQ(1, read(fd, &c, 1));
    });
    SocketEvents *watcher = aud_event_loop_get_socket_watcher(loop);
    ASSERT_EQ(1, write(fds[1], "x", 1));
    aud_event_loop_count stats{};
    // The wake time is asked for with this flag, and a nonzero time afterwards shows that it was
    // filled in.
    stats.flags = AUD_EVENT_LOOP_COUNT_FLAG_WAKE_TIME;
    ASSERT_EQ(AUD_SUCCESS, watcher->process(nullptr, &stats));
    EXPECT_EQ((std::vector<std::string>{"pipe/0"}), take_log()) << use_poll;
    EXPECT_NE(0, stats.time.secs);
    // Nothing left to read and no deadline: returns at once.
    ASSERT_EQ(AUD_SUCCESS, watcher->process(nullptr, nullptr));
    EXPECT_TRUE(take_log().empty());
    // Removed before closing, since the next pipe may get the same number and would then meet an
    // old watch.
    remove(fds[0], AUD_SOCKET_EVENT_READ);
    close(fds[0]);
    close(fds[1]);
  }
  EXPECT_EQ(-1, aud_event_loop_get_socket_watcher(loop)->feature_max_sockfd());
}

TEST_F(SocketWatch, InternalWaitOnAHungUpSocketDispatchesIt) {
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_sockets__use_poll(loop));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // With the writing end closed and no data, poll may report a hang-up without readability. The
  // read watch has to be called all the same, or its owner would never learn of it.
  close(fds[1]);
  add(fds[0], AUD_SOCKET_EVENT_READ, "hung", [&](int fd) { remove(fd, AUD_SOCKET_EVENT_READ); });
  aud_utime_t now{};
  aud_utime_get_for_timing(&now);
  // The deadline is a point on the timing clock, not a duration. It bounds the wait to about 5 s
  // if the hang-up goes unnoticed, and the log check then fails.
  const timeval deadline{static_cast<time_t>(now.secs + 5), 0};
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_get_socket_watcher(loop)->process(&deadline, nullptr));
  EXPECT_EQ((std::vector<std::string>{"hung/0"}), take_log());
  close(fds[0]);
}

TEST_F(SocketWatch, SelectTrackerRefusesALargeSocketOnReload) {
  add(1500, AUD_SOCKET_EVENT_READ, "big");
  SocketEvents *watcher = aud_event_loop_get_socket_watcher(loop);
  // The highest number that fits an fd_set of 1024 sockets.
  EXPECT_EQ(1023, watcher->feature_max_sockfd());
  // The refusal shows up as a message on stderr, so capturing has to start before the watches are
  // loaded.
  CaptureStderr();
  ASSERT_EQ(AUD_SUCCESS, watcher->process(nullptr, nullptr));  // no usable watch: no wait
  EXPECT_NE(std::string::npos, GetCapturedStderr().find("1500 > FD_SETSIZE"));
  EXPECT_EQ(1, watcher->status_has_invalid_sockets());
}

// The internal wait on each tracker without a limit keeps its watch set
// between steps: a callback removing a later ready watch and its own, and
// adding one back, behaves as on the external path.
TEST_F(SocketWatch, InternalWaitKeepsWatchesInStepOnEveryTracker) {
  for (auto use : {aud_event_loop_sockets__use_poll, aud_event_loop_sockets__use_epoll}) {
    ASSERT_EQ(AUD_SUCCESS, use(loop));
    int a[2], b[2];
    ASSERT_EQ(0, pipe(a));
    ASSERT_EQ(0, pipe(b));
    ASSERT_EQ(1, write(a[1], "x", 1));
    ASSERT_EQ(1, write(b[1], "x", 1));
    // Both pipes are readable before the wait, and this callback is expected to run first. Neither
    // byte is ever read, so a watch wrongly kept by the tracker would fire in the second wait.
    add(a[0], AUD_SOCKET_EVENT_READ, "a", [&](int fd) {
      remove(b[0], AUD_SOCKET_EVENT_READ);
      remove(fd, AUD_SOCKET_EVENT_READ);
      // The same socket is removed and added within one dispatch, so the tracker must end up
      // watching it with the new context.
      add(fd, AUD_SOCKET_EVENT_READ, "a again");
    });
    add(b[0], AUD_SOCKET_EVENT_READ, "b");
    SocketEvents *watcher = aud_event_loop_get_socket_watcher(loop);
    ASSERT_EQ(AUD_SUCCESS, watcher->process(nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a/0"}), take_log());
    ASSERT_EQ(AUD_SUCCESS, watcher->process(nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a again/0"}), take_log()) << "b is no longer watched";
    // Only the watch added back remains, so the tracker has dropped both removed ones.
    EXPECT_EQ(1u, watcher->tracker()->num_watches());
    // Leaves the loop without watches before the next tracker is chosen and the descriptors are
    // closed.
    remove(a[0], AUD_SOCKET_EVENT_READ);
    for (int fd : {a[0], a[1], b[0], b[1]}) {
      close(fd);
    }
  }
}

}  // namespace
