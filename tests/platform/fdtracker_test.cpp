#include "fdtracker.h"

#include "aud_event_socket.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using Daved::Platform::aud_fdtracker_new_poll;
using Daved::Platform::aud_fdtracker_new_select;
using Daved::Platform::aud_fdtracker_poll;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe(fds)); }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds[0]; }
  void close_read() {
    if (fds[0] >= 0) {
      close(fds[0]);
      fds[0] = -1;
    }
  }
  void close_write() {
    if (fds[1] >= 0) {
      close(fds[1]);
      fds[1] = -1;
    }
  }
  void put() { EXPECT_EQ(1, write(fds[1], "x", 1)); }
};

TEST(PollTracker, TimeoutInMilliseconds) {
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
  EXPECT_EQ(-1, aud_fdtracker_poll::timeout_ms(nullptr));
}

TEST(PollTracker, ReadyReadableAndTimedOut) {
  auto tracker = aud_fdtracker_new_poll(4);
  Pipe p;
  const unsigned ref = tracker->watch(p.read_end(), AUD_SOCKET_EVENT_READ);
  ASSERT_NE(0u, ref);
  EXPECT_EQ(p.read_end(), tracker->socket_for_ref(ref));
  EXPECT_EQ(1u, tracker->num_watches());
  timeval none{0, 0};
  EXPECT_EQ(AUD_ERR_TIMEDOUT, tracker->wait_for_fds(&none));
  EXPECT_EQ(0, tracker->fd_is_ready(ref, AUD_SOCKET_EVENT_READ));
  p.put();
  EXPECT_EQ(AUD_SUCCESS, tracker->wait_for_fds(&none));
  EXPECT_EQ(1u, tracker->num_ready());
  EXPECT_EQ(1, tracker->fd_is_ready(ref, AUD_SOCKET_EVENT_READ));
  EXPECT_EQ(0, tracker->fd_is_ready(ref, AUD_SOCKET_EVENT_WRITE));
  tracker->unwatch(ref, AUD_SOCKET_EVENT_READ);
  EXPECT_EQ(0u, tracker->num_watches());
  EXPECT_EQ(-1, tracker->socket_for_ref(99));
  tracker->clear();
  EXPECT_EQ(-1, tracker->socket_for_ref(ref));
}

// A hung-up or invalid socket must wake its watch: poll reports it whatever
// was asked, and a tracker that ignored it would return at once on every wait
// without anybody reading the error.
TEST(PollTracker, HangupAndInvalidSocketCountAsReady) {
  auto tracker = aud_fdtracker_new_poll(0);
  Pipe hung;
  hung.close_write();
  Pipe gone;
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
  EXPECT_EQ(AUD_ERR_TIMEDOUT, tracker->wait_for_fds(&none));
}

TEST(SelectTracker, RefusesSocketsOutsideTheSetOnceLoudly) {
  auto tracker = aud_fdtracker_new_select();
  EXPECT_EQ(1023, tracker->feature_max_sockfd());
  CaptureStderr();
  EXPECT_EQ(0u, tracker->watch(1500, AUD_SOCKET_EVENT_READ));
  EXPECT_EQ("CRITICAL ERROR: select on socket out of range: 1500 > FD_SETSIZE\n", GetCapturedStderr());
  EXPECT_EQ(1, tracker->status_has_invalid_sockets());
  CaptureStderr();
  EXPECT_EQ(0u, tracker->watch(1200, AUD_SOCKET_EVENT_READ));
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_EQ(0u, tracker->num_watches());
}

TEST(SelectTracker, CountsOneWatchPerSocketAndType) {
  auto tracker = aud_fdtracker_new_select();
  Pipe p;
  const unsigned ref = tracker->watch(p.read_end(), AUD_SOCKET_EVENT_READ);
  EXPECT_EQ(static_cast<unsigned>(p.read_end()) + 1, ref);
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

}  // namespace
