// The cost of one runtime step without its wait, and of putting timers on
// the loop's ordered list.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "daved_runtime.h"

namespace {

void on_socket(unsigned, int, unsigned, void *) {}
void on_timer(aud_event_cause_t, aud_timer_event *) {}

// A runtime with `sockets` datagram sockets watched for reading and
// `timers` persistent timers armed between one and two hours from now, so
// that none is due while the benchmark runs.
class IdleRuntime {
 public:
  IdleRuntime(int sockets, int timers) {
    aud_env_new(0, &env_);
    daved_runtime_new(env_, &rt_);
    loop_ = daved_runtime_get_event_loop(rt_);
    for (int i = 0; i < sockets; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
        break;
      }
      fds_.push_back(pair[0]);
      fds_.push_back(pair[1]);
      aud_event_loop_socket_update(loop_, pair[0], AUD_SOCKET_EVENT_READ, on_socket, nullptr,
                                   AUD_SOCKET_UPDATE_NEW);
    }
    std::mt19937 random(1);
    for (int i = 0; i < timers; ++i) {
      aud_timer_event *t = nullptr;
      aud_event_loop_timer_alloc(loop_, on_timer, nullptr, &t);
      const aud_utime_t delay{3600 + static_cast<int64_t>(random() % 3600),
                              static_cast<int32_t>(random() % 1000000)};
      aud_timer_event_update_single(t, nullptr, &delay);
      timers_.push_back(t);
    }
  }
  ~IdleRuntime() {
    for (aud_timer_event *t : timers_) {
      aud_timer_event_remove(t);
    }
    for (size_t i = 0; i < fds_.size(); i += 2) {
      aud_event_loop_socket_update(loop_, fds_[i], AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                   AUD_SOCKET_UPDATE_EXISTING);
    }
    for (int fd : fds_) {
      close(fd);
    }
    daved_runtime_delete(rt_);
    aud_env_delete(env_);
  }
  daved_runtime *runtime() const { return rt_; }
  size_t watched() const { return fds_.size() / 2; }

 private:
  aud_env *env_ = nullptr;
  daved_runtime *rt_ = nullptr;
  aud_event_loop *loop_ = nullptr;
  std::vector<int> fds_;
  std::vector<aud_timer_event *> timers_;
};

// Collect the sockets and the time-out, then process the step as a wait
// that timed out leaves it (no socket ready): socket dispatch, both
// post-processing runs and the timer pass.
void BM_RuntimeIdleStep(benchmark::State &state) {
  IdleRuntime idle(100, 1000);
  daved_sockets sockets;
  for (auto _ : state) {
    std::memset(&sockets, 0, sizeof sockets);
    aud_utime_t timeout;
    daved_runtime_get_sockets_and_timeout(idle.runtime(), &sockets, &timeout);
    benchmark::DoNotOptimize(timeout);
    FD_ZERO(&sockets.read_fds);
    FD_ZERO(&sockets.write_fds);
    FD_ZERO(&sockets.except_fds);
    daved_runtime_process_with_sockets(idle.runtime(), &sockets);
  }
  state.counters["sockets"] = static_cast<double>(idle.watched());
}
BENCHMARK(BM_RuntimeIdleStep);

// The same step with every watched socket reported ready, so that each of
// the 100 read callbacks runs once.
void BM_RuntimeStepAllReady(benchmark::State &state) {
  IdleRuntime idle(100, 1000);
  daved_sockets sockets;
  for (auto _ : state) {
    std::memset(&sockets, 0, sizeof sockets);
    aud_utime_t timeout;
    daved_runtime_get_sockets_and_timeout(idle.runtime(), &sockets, &timeout);
    daved_runtime_process_with_sockets(idle.runtime(), &sockets);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(idle.watched()));
}
BENCHMARK(BM_RuntimeStepAllReady);

// 10,000 timers armed in random order of expiry on a loop that holds none.
void BM_TimerInsertRandom(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  aud_event_loop *loop = nullptr;
  aud_event_loop_new(&loop);
  std::vector<aud_timer_event *> timers(count);
  std::vector<aud_utime_t> expiries(count);
  std::mt19937 random(2);
  for (int i = 0; i < count; ++i) {
    aud_event_loop_timer_alloc(loop, on_timer, nullptr, &timers[i]);
    expiries[i] =
        aud_utime_t{1000 + static_cast<int64_t>(random() % 100000), static_cast<int32_t>(random() % 1000000)};
  }
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      aud_timer_event_update_single(timers[i], &expiries[i], nullptr);
    }
    state.PauseTiming();
    for (aud_timer_event *t : timers) {
      aud_timer_event_stop(t);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  for (aud_timer_event *t : timers) {
    aud_timer_event_remove(t);
  }
  aud_event_loop_delete(loop);
}
BENCHMARK(BM_TimerInsertRandom)->Arg(10000)->Unit(benchmark::kMillisecond);

// The usual case the list is built for: each new timer later than all others.
void BM_TimerInsertAscending(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  aud_event_loop *loop = nullptr;
  aud_event_loop_new(&loop);
  std::vector<aud_timer_event *> timers(count);
  for (int i = 0; i < count; ++i) {
    aud_event_loop_timer_alloc(loop, on_timer, nullptr, &timers[i]);
  }
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      const aud_utime_t expiry{1000 + i, 0};
      aud_timer_event_update_single(timers[i], &expiry, nullptr);
    }
    state.PauseTiming();
    for (aud_timer_event *t : timers) {
      aud_timer_event_stop(t);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  for (aud_timer_event *t : timers) {
    aud_timer_event_remove(t);
  }
  aud_event_loop_delete(loop);
}
BENCHMARK(BM_TimerInsertAscending)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
