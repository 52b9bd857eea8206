/*
 * Tests a queue that carries functions from any thread to the one that calls Process. Push stores
 * a function and, when the queue was empty, sends a datagram to the queue's signal socket; the
 * receiving side waits for that socket to become readable and then calls Process, which runs the
 * batch in push order. The tests guard both halves: no function may be left without a wake-up, and
 * no wake-up may remain once its batch is done. They also cover functions that throw, dropped
 * functions, datagrams from other senders, use under an event loop and failed construction.
 */
#include "EventQueue.h"
#include "aud_event_loop.h"
#include "aud_event_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Bound on every wait for a wake-up that must come.
const aud_utime_t kWakeUpBound = {5, 0};
// How long a wake-up that must not come is looked for.
const aud_utime_t kNoWakeUpWindow = {0, 50000};

// The default bound suits a wake-up that must come. Tests that expect none pass the short window,
// since they always wait it out in full.
bool wait_for_wake_up(const Daved::EventQueue &queue, const aud_utime_t &bound = kWakeUpBound) {
  return aud_socket_wait_for_read(queue.GetSignalSocket(), &bound) == AUD_SUCCESS;
}

TEST(EventQueue, BatchRunsInPushOrderAfterOneWakeUp) {
  Daved::EventQueue queue;
  std::vector<int> ran;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(AUD_SUCCESS, queue.Push([&ran, i] { ran.push_back(i); }));
  }
  ASSERT_TRUE(wait_for_wake_up(queue));

  // A burst costs one datagram: the 4-byte int -1.
  uint8_t buf[16];
  // Goes in as the buffer's capacity, 16, and comes back as the number of bytes received, 4.
  size_t len = sizeof buf;
  ASSERT_EQ(AUD_SUCCESS, aud_socket_recv(queue.GetSignalSocket(), buf, &len));
  ASSERT_EQ(4u, len);
  EXPECT_THAT(std::vector<uint8_t>(buf, buf + 4), testing::Each(0xff));
  // The datagram was read by hand above, so a second one from the burst would show up here.
  // Process must then run the batch with no wake-up waiting.
  EXPECT_FALSE(wait_for_wake_up(queue, kNoWakeUpWindow));

  EXPECT_TRUE(ran.empty());
  queue.Process();
  EXPECT_EQ((std::vector<int>{1, 2, 3}), ran);
  queue.Process();  // nothing queued, nothing waiting: returns at once
  EXPECT_EQ(3u, ran.size());
}

TEST(EventQueue, PushFromInsideProcessRunsNextTime) {
  Daved::EventQueue queue;
  std::vector<std::string> ran;
  // The inner function is queued while the batch runs and must wait for the next Process;
  // otherwise a function that queues itself again would keep Process from returning.
  queue.Push([&] {
    ran.push_back("outer");
    queue.Push([&] { ran.push_back("inner"); });
  });
  ASSERT_TRUE(wait_for_wake_up(queue));
  queue.Process();
  EXPECT_EQ((std::vector<std::string>{"outer"}), ran);

  // The inner push found the queue empty, so it sent a wake-up of its own.
  ASSERT_TRUE(wait_for_wake_up(queue));
  queue.Process();
  EXPECT_EQ((std::vector<std::string>{"outer", "inner"}), ran);
  EXPECT_FALSE(wait_for_wake_up(queue, kNoWakeUpWindow));
}

TEST(EventQueue, ConcurrentProducersKeepTheirOrderAndLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPushesEach = 5000;
  Daved::EventQueue queue;
  // Sized before the producers start, so the outer vector does not move while they hold references
  // to it. They only wrap those references in functions and never touch the contents, which is why
  // no lock is needed.
  std::vector<std::vector<int>> seen(kThreads);  // touched on this thread only, inside Process
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&queue, &seen, t] {
      for (int i = 0; i < kPushesEach; ++i) {
        queue.Push([&seen, t, i] { seen[t].push_back(i); });
      }
    });
  }
  size_t total = 0;
  // Every function must be reached through wake-ups alone: a lost wake-up
  // leaves functions queued and the wait below times out.
  while (total < size_t{kThreads} * kPushesEach) {
    // Producers send a wake-up only on finding the queue empty, so there are far fewer wake-ups
    // than the 20000 functions, and one turn may run many of them.
    ASSERT_TRUE(wait_for_wake_up(queue)) << "stalled after " << total << " functions";
    queue.Process();
    total = 0;
    for (const auto &s : seen) {
      total += s.size();
    }
  }
  for (std::thread &p : producers) {
    p.join();
  }
  queue.Process();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(size_t{kPushesEach}, seen[t].size());
    for (int i = 0; i < kPushesEach; ++i) {
      // Only the order within one producer is fixed; how the four interleave is left open.
      ASSERT_EQ(i, seen[t][i]) << "thread " << t;
    }
  }
}

TEST(EventQueue, ThrowingFunctionIsLoggedAndTheBatchGoesOn) {
  Daved::EventQueue queue;
  std::vector<int> ran;
  queue.Push([&] { ran.push_back(1); });
  queue.Push([] { throw std::runtime_error("frame rejected"); });
  queue.Push(std::function<void()>());  // calling it throws std::bad_function_call
  queue.Push([] { throw 42; });
  queue.Push([&] { ran.push_back(5); });

  testing::internal::CaptureStderr();
  // The second, third and fourth functions throw, yet the fifth must still run. 42 is not a
  // std::exception and has no text to report, so it is logged as an unknown exception.
  EXPECT_NO_THROW(queue.Process());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ((std::vector<int>{1, 5}), ran);
  EXPECT_THAT(log, testing::HasSubstr("Error: EventQueue: a queued function threw: frame rejected"));
  EXPECT_THAT(log, testing::HasSubstr("bad_function_call"));
  EXPECT_THAT(log, testing::HasSubstr("threw: unknown exception"));
}

TEST(EventQueue, ClearAndDestructionDropFunctionsUnrun) {
  // The use count shows whether queued functions still exist: one for this variable plus one for
  // each queued copy. Clear must bring it from 3 back to 1, and the queue's destructor from 2 to
  // 1.
  auto token = std::make_shared<int>(0);
  std::vector<int> ran;
  {
    Daved::EventQueue queue;
    queue.Push([&ran, token] { ran.push_back(1); });
    queue.Push([&ran, token] { ran.push_back(2); });
    // Makes sure the wake-up has arrived before Clear, so that finding none afterwards means Clear
    // removed it.
    ASSERT_TRUE(wait_for_wake_up(queue));
    queue.Clear();
    EXPECT_EQ(1, token.use_count());
    EXPECT_FALSE(wait_for_wake_up(queue, kNoWakeUpWindow));  // Clear took the wake-up too
    queue.Process();
    EXPECT_TRUE(ran.empty());

    queue.Push([&ran, token] { ran.push_back(3); });
    EXPECT_EQ(2, token.use_count());
  }
  EXPECT_EQ(1, token.use_count());
  EXPECT_TRUE(ran.empty());
}

TEST(EventQueue, OnlyItsOwnSenderCanWakeIt) {
  Daved::EventQueue queue;
  aud_sockaddr signal_addr;
  ASSERT_EQ(AUD_SUCCESS, aud_socket_get_name(queue.GetSignalSocket(), &signal_addr));

  aud_sockaddr loopback;
  aud_sockaddr_init(&loopback, AF_INET, "127.0.0.1", 0);
  aud_socket_t stranger = AUD_SOCKET_INVALID;
  ASSERT_EQ(AUD_SUCCESS, aud_socket_bind_datagram(&stranger, &loopback));
  // The same four bytes as a real wake-up, so the only thing left to tell this datagram apart is
  // its sender.
  const uint8_t wake[4] = {0xff, 0xff, 0xff, 0xff};
  size_t len = sizeof wake;
  aud_socket_sendto(stranger, wake, &len, &signal_addr);
  EXPECT_FALSE(wait_for_wake_up(queue, kNoWakeUpWindow));
  aud_socket_close(&stranger);

  // Shows that the foreign datagram did not stop the queue's own wake-up from getting through.
  bool ran = false;
  ASSERT_EQ(AUD_SUCCESS, queue.Push([&] { ran = true; }));
  ASSERT_TRUE(wait_for_wake_up(queue));
  queue.Process();
  EXPECT_TRUE(ran);
}

// Ignores causes other than fired, so the queue is not run when the loop calls back for some other
// reason.
void process_on_signal(unsigned cause, int, unsigned, void *user) {
  if (cause == AUD_EVENT_CAUSE_FIRED) {
    static_cast<Daved::EventQueue *>(user)->Process();
  }
}

// The queue as its owner uses it: the event loop watches the signal socket
// and runs the queue from the read callback while another thread pushes.
TEST(EventQueue, RunsFromTheEventLoopsReadWatch) {
  auto queue = std::make_shared<Daved::EventQueue>();
  aud_event_loop *loop = nullptr;
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop));
  // The loop gets a raw pointer, so the queue has to live as long as the watch does.
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_socket_update(loop, queue->GetSignalSocket(), AUD_SOCKET_EVENT_READ,
                                                      process_on_signal, queue.get(), AUD_SOCKET_UPDATE_NEW));
  constexpr int kPushes = 1000;
  std::vector<int> ran;
  std::thread producer([&] {
    for (int i = 0; i < kPushes; ++i) {
      queue->Push([&ran, i] { ran.push_back(i); });
    }
  });
  while (ran.size() < size_t{kPushes}) {
    // Built anew on each turn, because select overwrites the set with the descriptors that are
    // ready. The signal socket is the only one watched, hence the expected result of 1.
    fd_set read_set;
    FD_ZERO(&read_set);
    int max_fd_plus_one = 0;
    aud_fdset_ref ref{&max_fd_plus_one, &read_set};
    ASSERT_EQ(AUD_SUCCESS, aud_event_loop_sockets_get(loop, AUD_SOCKET_EVENT_READ, &ref));
    timeval bound{kWakeUpBound.secs, 0};
    ASSERT_EQ(1, select(max_fd_plus_one, &read_set, nullptr, nullptr, &bound))
        << "stalled after " << ran.size();
    ASSERT_EQ(AUD_SUCCESS, aud_event_loop_process_socket_fds(loop, AUD_SOCKET_EVENT_READ, &ref, nullptr));
    ASSERT_EQ(AUD_SUCCESS, aud_event_loop_process_sockets_done(loop));
  }
  producer.join();
  for (int i = 0; i < kPushes; ++i) {
    ASSERT_EQ(i, ran[i]);
  }
  // Takes the callback and the queue pointer off the watch while the queue is still alive, before
  // the loop is deleted.
  aud_event_loop_socket_update(loop, queue->GetSignalSocket(), AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                               AUD_SOCKET_UPDATE_EXISTING);
  aud_event_loop_delete(loop);
}

// A fresh network namespace has its loopback down; only this thread enters it.
std::string construct_in_fresh_namespace() {
  std::string outcome;
  // unshare moves only the calling thread, so the rest of the process keeps its network. The join
  // comes before outcome is read, so the string needs no lock.
  std::thread([&outcome] {
    if (unshare(CLONE_NEWNET) != 0) {
      // Entering a new namespace needs privileges. Without them this text is returned, and the
      // comparison in the test fails showing the reason.
      outcome = std::string("unshare failed: ") + std::strerror(errno);
      return;
    }
    try {
      Daved::EventQueue queue;
      outcome = "constructed";
    } catch (const std::runtime_error &e) {
      outcome = e.what();
    }
  }).join();
  return outcome;
}

TEST(EventQueue, ConstructionFailsWithTheErrorTextWhenLoopbackIsDown) {
  EXPECT_EQ("network unreachable: (0x0024=NETUNREACH)", construct_in_fresh_namespace());
  // Back on the test's own thread, where loopback is up, construction must succeed again.
  EXPECT_NO_THROW(Daved::EventQueue());
}

}  // namespace
