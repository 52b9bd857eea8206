/*
 * Exercises three descriptor trackers, built on poll, select and epoll, through the interface they
 * share. A watch returns a reference, a wait collects readiness, and readiness is then asked for
 * per reference and event type until the entry is unwatched or cleared. The descriptors are real
 * pipes and socket pairs, and the waits use a zero timeout, so the tests check state without
 * sleeping. The epoll tracker is judged mainly by running the same cases through it and the poll
 * tracker and comparing the answers.
 */
#include "fdtracker.h"

#include "aud_event_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Daved::Platform::aud_fdtracker_new_epoll;
using Daved::Platform::aud_fdtracker_new_poll;
using Daved::Platform::aud_fdtracker_new_select;
using Daved::Platform::aud_fdtracker_poll;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Owns both ends of a pipe. An end set to -1 is closed, so a test can drop one end early and leave
// the rest to the destructor.
struct Pipe {
  int fds[2] = {-1, -1};
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  Pipe() { EXPECT_EQ(0, pipe(fds)); }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds[0]; }
  void close_read() {
    if (fds[0] >= 0) {
      close(fds[0]);
      // Without the reset, the destructor would close the number a second time, and by then it may
      // belong to another descriptor.
      fds[0] = -1;
    }
  }
  void close_write() {
    if (fds[1] >= 0) {
      close(fds[1]);
      fds[1] = -1;
    }
  }
  // Nothing reads the byte back, so the read end stays readable for the rest of the pipe's life.
  // Tests rely on this when they expect a second wait to report it again.
  void put() { EXPECT_EQ(1, write(fds[1], "x", 1)); }
};

TEST(PollTracker, TimeoutInMilliseconds) {
  // Microseconds are cut, not rounded, and the result is capped at one hour. So 1 s and 500999 us
  // gives 1500 ms, 999 us gives 0, and 7200.5 s gives 3600000. The value 3599.999999 s is just
  // under the cap and gives 3599999.
  const struct {
    timeval tv;
    int ms;
  } cases[] = {
      {{7200, 500000}, 3600000}, {{0, 999}, 0},
      {{1, 500999}, 1500},       {{3600, 500000}, 3600000},
      {{3600, 999999}, 3600000}, {{3599, 999999}, 3599999},
      {{3601, 0}, 3600000},      {{0, 0}, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.ms, aud_fdtracker_poll::timeout_ms(&c.tv)) << c.tv.tv_sec << "." << c.tv.tv_usec;
  }
  // A missing timeval means no time limit, which poll expresses as -1.
  EXPECT_EQ(-1, aud_fdtracker_poll::timeout_ms(nullptr));
}

TEST(PollTracker, ReadyReadableAndTimedOut) {
  auto tracker = aud_fdtracker_new_poll(4);
  Pipe p;
  const unsigned ref = tracker->watch(p.read_end(), AUD_SOCKET_EVENT_READ);
  // Zero is how watch reports a refusal, so a usable reference is never 0.
  ASSERT_NE(0u, ref);
  EXPECT_EQ(p.read_end(), tracker->socket_for_ref(ref));
  EXPECT_EQ(1u, tracker->num_watches());
  timeval none{0, 0};
  EXPECT_EQ(AUD_ERR_TIMEDOUT, tracker->wait_for_fds(&none));
  // A wait that timed out must leave no entry marked ready.
  EXPECT_EQ(0, tracker->fd_is_ready(ref, AUD_SOCKET_EVENT_READ));
  p.put();
  EXPECT_EQ(AUD_SUCCESS, tracker->wait_for_fds(&none));
  EXPECT_EQ(1u, tracker->num_ready());
  EXPECT_EQ(1, tracker->fd_is_ready(ref, AUD_SOCKET_EVENT_READ));
  // The entry watches reading only, so asking about writing gives 0 even though the wait
  // succeeded.
  EXPECT_EQ(0, tracker->fd_is_ready(ref, AUD_SOCKET_EVENT_WRITE));
  tracker->unwatch(ref, AUD_SOCKET_EVENT_READ);
  EXPECT_EQ(0u, tracker->num_watches());
  // No watch returned 99. An unknown reference gives -1, which cannot be mistaken for a
  // descriptor.
  EXPECT_EQ(-1, tracker->socket_for_ref(99));
  tracker->clear();
  // References do not survive clear(), so a caller must not keep them across it.
  EXPECT_EQ(-1, tracker->socket_for_ref(ref));
}

// A hung-up or invalid socket must wake its watch: poll reports it whatever
// was asked, and a tracker that ignored it would return at once on every wait
// without anybody reading the error.
TEST(PollTracker, HangupAndInvalidSocketCountAsReady) {
  auto tracker = aud_fdtracker_new_poll(0);
  Pipe hung;
  // With its only writer gone and no data left, the read end is reported as hung up rather than as
  // readable.
  hung.close_write();
  Pipe gone;
  // The number has to be saved first, because close_read() sets the stored one to -1. Both pipes
  // exist before this close, so neither can take over the freed number and make it valid again.
  const int stale = gone.read_end();
  gone.close_read();
  const unsigned hung_ref = tracker->watch(hung.read_end(), AUD_SOCKET_EVENT_READ);
  const unsigned stale_ref = tracker->watch(stale, AUD_SOCKET_EVENT_READ);
  timeval none{0, 0};
  ASSERT_EQ(AUD_SUCCESS, tracker->wait_for_fds(&none));
  EXPECT_EQ(1, tracker->fd_is_ready(hung_ref, AUD_SOCKET_EVENT_READ));
  EXPECT_EQ(1, tracker->fd_is_ready(stale_ref, AUD_SOCKET_EVENT_READ));
  // Only for the directions the entry watches.
  EXPECT_EQ(0, tracker->fd_is_ready(hung_ref, AUD_SOCKET_EVENT_WRITE));
}

TEST(PollTracker, UnwatchedEntryNoLongerWakesTheWait) {
  auto tracker = aud_fdtracker_new_poll(0);
  Pipe gone;
  const int stale = gone.read_end();
  gone.close_read();
  const unsigned ref = tracker->watch(stale, AUD_SOCKET_EVENT_READ);
  tracker->unwatch(ref, AUD_SOCKET_EVENT_READ);
  timeval none{0, 0};
  // poll flags a closed number at once, so a timeout here proves that the entry is no longer
  // handed to it.
  EXPECT_EQ(AUD_ERR_TIMEDOUT, tracker->wait_for_fds(&none));
}

TEST(SelectTracker, RefusesSocketsOutsideTheSetOnceLoudly) {
  auto tracker = aud_fdtracker_new_select();
  // An fd_set on Linux has room for 1024 descriptors, numbered 0 to 1023.
  EXPECT_EQ(1023, tracker->feature_max_sockfd());
  CaptureStderr();
  // The number alone decides, so no descriptor 1500 needs to be open.
  EXPECT_EQ(0u, tracker->watch(1500, AUD_SOCKET_EVENT_READ));
  EXPECT_EQ("CRITICAL ERROR: select on socket out of range: 1500 > FD_SETSIZE\n", GetCapturedStderr());
  EXPECT_EQ(1, tracker->status_has_invalid_sockets());
  CaptureStderr();
  EXPECT_EQ(0u, tracker->watch(1200, AUD_SOCKET_EVENT_READ));
  // The second refusal still returns 0 but prints nothing, so a program that keeps trying does not
  // flood stderr.
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_EQ(0u, tracker->num_watches());
}

TEST(SelectTracker, CountsOneWatchPerSocketAndType) {
  auto tracker = aud_fdtracker_new_select();
  Pipe p;
  const unsigned ref = tracker->watch(p.read_end(), AUD_SOCKET_EVENT_READ);
  // The reference is the descriptor plus one, which keeps descriptor 0 apart from the failure
  // value 0. Descriptor 5, for example, gives reference 6.
  EXPECT_EQ(static_cast<unsigned>(p.read_end()) + 1, ref);
  // Watching the same socket and type again gives the same reference and does not raise the count,
  // so the single unwatch below is enough to bring it to zero.
  EXPECT_EQ(ref, tracker->watch(p.read_end(), AUD_SOCKET_EVENT_READ));
  EXPECT_EQ(1u, tracker->num_watches());
  EXPECT_EQ(0, tracker->status_has_invalid_sockets());
  timeval none{0, 0};
  EXPECT_EQ(AUD_ERR_TIMEDOUT, tracker->wait_for_fds(&none));
  p.put();
  EXPECT_EQ(AUD_SUCCESS, tracker->wait_for_fds(&none));
  EXPECT_EQ(1, tracker->fd_is_ready(ref, AUD_SOCKET_EVENT_READ));
  tracker->unwatch(ref, AUD_SOCKET_EVENT_READ);
  EXPECT_EQ(0u, tracker->num_watches());
}

// The epoll tracker reports what the poll tracker reports, case by case:
// data, hang-ups, errors, sockets watched for both directions, a direction
// unwatched, a closed socket, and nothing ready.
TEST(EpollTracker, ReadinessMatchesThePollTracker) {
  constexpr unsigned R = AUD_SOCKET_EVENT_READ, W = AUD_SOCKET_EVENT_WRITE, X = AUD_SOCKET_EVENT_EXCEPT;
  // One descriptor state that both trackers look at. Each entry in types becomes a watch of its
  // own on the same descriptor.
  struct Case {
    const char *what;
    // Makes the descriptors; returns the one to watch.
    std::function<int(std::vector<int> &)> make;
    std::vector<unsigned> types;
    std::vector<unsigned> unwatched;  // watched, then unwatched before the wait
  };
  // Both ends, kept in fds (which the case closes) and returned in p.
  int p_store[2];
  // The returned pointer refers to the shared p_store and holds good until the next pair is made.
  // Each case makes one pair, so it can use the pointer freely.
  auto pipe_pair = [&](std::vector<int> &fds) {
    EXPECT_EQ(0, pipe(p_store));
    fds.insert(fds.end(), {p_store[0], p_store[1]});
    return p_store;
  };
  // One end of a stream socket pair can be both read and written, which a pipe end cannot, so the
  // cases with both directions use this.
  auto socket_pair = [&](std::vector<int> &fds) {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, p_store));
    fds.insert(fds.end(), {p_store[0], p_store[1]});
    return p_store;
  };
  const Case cases[] = {
      {"nothing ready", [&](std::vector<int> &f) { return pipe_pair(f)[0]; }, {R, X}, {}},
      {"readable",
       [&](std::vector<int> &f) {
         int *p = pipe_pair(f);
         EXPECT_EQ(1, write(p[1], "x", 1));
         return p[0];
       },
       {R, X},
       {}},
      {"hung up",
       [&](std::vector<int> &f) {
         int *p = pipe_pair(f);
         close(p[1]);
         // The write end was appended last. Taking it off the list keeps the cleanup from closing
         // its number twice.
         f.pop_back();
         return p[0];
       },
       {R, X},
       {}},
      {"error on write: reader gone",
       [&](std::vector<int> &f) {
         int *p = pipe_pair(f);
         close(p[0]);
         // The read end sits just before the write end, hence the second entry from the back.
         f.erase(f.end() - 2);
         return p[1];
       },
       {W, X},
       {}},
      {"both directions, nothing to read",
       [&](std::vector<int> &f) { return socket_pair(f)[0]; },
       {R, W},
       {}},
      {"both directions, data waiting",
       [&](std::vector<int> &f) {
         int *p = socket_pair(f);
         EXPECT_EQ(1, write(p[1], "x", 1));
         return p[0];
       },
       {R, W, X},
       {}},
      {"write unwatched, read kept",
       [&](std::vector<int> &f) {
         int *p = socket_pair(f);
         EXPECT_EQ(1, write(p[1], "x", 1));
         return p[0];
       },
       {R, W},
       {W}},
      {"closed before it was watched",
       [&](std::vector<int> &f) {
         int *p = pipe_pair(f);
         close(p[0]);
         f.erase(f.end() - 2);
         // The array still holds the number after the close. epoll refuses to register a closed
         // descriptor while poll accepts it and flags it as invalid, so this case checks that the
         // epoll tracker hides that difference.
         return p[0];
       },
       {R},
       {}},
  };
  for (const Case &c : cases) {
    // Trackers first: the epoll instance must not take a closed socket's number.
    auto poll_tracker = aud_fdtracker_new_poll(0);
    auto epoll_tracker = aud_fdtracker_new_epoll();
    std::vector<int> fds;
    const int fd = c.make(fds);
    // Index 0 holds the poll tracker's answers and index 1 the epoll tracker's: first the result
    // of the wait, then one "type:ready" text for each watch.
    std::vector<std::string> seen[2];
    int k = 0;
    // Neither tracker reads from the descriptor, so the second one finds it in the same state as
    // the first.
    for (auto *tracker : {poll_tracker.get(), epoll_tracker.get()}) {
      std::vector<std::pair<unsigned, unsigned>> refs;
      for (unsigned type : c.types) {
        const unsigned ref = tracker->watch(fd, type);
        ASSERT_NE(0u, ref) << c.what;
        EXPECT_EQ(fd, tracker->socket_for_ref(ref)) << c.what;
        refs.emplace_back(ref, type);
      }
      for (unsigned type : c.unwatched) {
        for (const auto &[ref, t] : refs) {
          if (t == type) {
            tracker->unwatch(ref, type);
          }
        }
      }
      // Each type counts as one watch: {R, W} with W unwatched leaves 2 - 1 = 1.
      EXPECT_EQ(c.types.size() - c.unwatched.size(), tracker->num_watches()) << c.what;
      timeval zero{0, 0};
      seen[k].push_back(tracker->wait_for_fds(&zero) == AUD_SUCCESS ? "ready" : "timed out");
      // References that were unwatched are asked about as well, so both trackers must agree on
      // those too.
      for (const auto &[ref, type] : refs) {
        seen[k].push_back(std::to_string(type) + ":" + std::to_string(tracker->fd_is_ready(ref, type)));
      }
      ++k;
    }
    EXPECT_EQ(seen[0], seen[1]) << c.what;
    for (int f : fds) {
      close(f);
    }
  }
}

// Watches come and go between waits without a rebuild; a socket re-watched
// after its number was closed and reused is served.
TEST(EpollTracker, WatchesChangeBetweenWaits) {
  auto tracker = aud_fdtracker_new_epoll();
  Pipe a, b;
  a.put();
  b.put();
  const unsigned ra = tracker->watch(a.read_end(), AUD_SOCKET_EVENT_READ);
  const unsigned rb = tracker->watch(b.read_end(), AUD_SOCKET_EVENT_READ);
  timeval zero{0, 0};
  ASSERT_EQ(AUD_SUCCESS, tracker->wait_for_fds(&zero));
  EXPECT_EQ(2u, tracker->num_ready());
  tracker->unwatch(ra, AUD_SOCKET_EVENT_READ);
  ASSERT_EQ(AUD_SUCCESS, tracker->wait_for_fds(&zero));
  // The byte in a was never read, so 0 here comes from the unwatch and not from a lack of data.
  EXPECT_EQ(0, tracker->fd_is_ready(ra, AUD_SOCKET_EVENT_READ));
  EXPECT_EQ(1, tracker->fd_is_ready(rb, AUD_SOCKET_EVENT_READ));
  const int number = b.read_end();
  b.close_read();  // epoll forgets it; the number is free again
  Pipe c;
  // A new pipe gets the lowest free numbers, so its read end lands on the one just closed. The
  // rest of the test means nothing without that reuse, hence the ASSERT.
  ASSERT_EQ(number, c.read_end());
  c.put();
  // The old entry is dropped only after its number has passed to c. The kernel forgot b when it
  // was closed and knows nothing of c yet, so the watch that follows has to register the number
  // afresh.
  tracker->unwatch(rb, AUD_SOCKET_EVENT_READ);
  const unsigned rc = tracker->watch(c.read_end(), AUD_SOCKET_EVENT_READ);
  ASSERT_EQ(AUD_SUCCESS, tracker->wait_for_fds(&zero));
  EXPECT_EQ(1, tracker->fd_is_ready(rc, AUD_SOCKET_EVENT_READ));
  tracker->clear();
  EXPECT_EQ(0u, tracker->num_watches());
  // Both a and c still hold an unread byte, so the timeout shows that clear() left nothing
  // watched.
  EXPECT_EQ(AUD_ERR_TIMEDOUT, tracker->wait_for_fds(&zero));
}

}  // namespace
