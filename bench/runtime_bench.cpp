// The cost of one runtime step, without and with its wait, of putting
// timers on the loop and re-arming one among many, and of adding a socket
// watch among many. Built together with runtime_libuv_bench.cpp (the same
// workloads on libuv) when libuv is installed, so one run compares both.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_event_socket.h"
#include "daved_runtime.h"

namespace {

void on_socket(unsigned, int, unsigned, void *) {}
void on_readable(unsigned, int fd, unsigned, void *) {
  char byte;
  benchmark::DoNotOptimize(read(fd, &byte, 1));
}
void on_timer(aud_event_cause_t, aud_timer_event *) {}

// A runtime with `sockets` non-blocking datagram sockets watched for
// reading and `timers` persistent timers armed between one and two hours
// from now, so that none is due while the benchmark runs.
class IdleRuntime {
 public:
  IdleRuntime(int sockets, int timers, aud_socket_event_fn on_read = on_socket) {
    aud_env_new(0, &env_);
    daved_runtime_new(env_, &rt_);
    loop_ = daved_runtime_get_event_loop(rt_);
    for (int i = 0; i < sockets; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair) != 0) {
        break;
      }
      fds_.push_back(pair[0]);
      fds_.push_back(pair[1]);
      aud_event_loop_socket_update(loop_, pair[0], AUD_SOCKET_EVENT_READ, on_read, nullptr,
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
  aud_event_loop *loop() const { return loop_; }
  size_t watched() const { return fds_.size() / 2; }
  int peer(size_t i) const { return fds_[2 * i + 1]; }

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

// A whole step as the host runs it, the wait included (a zero time-out):
// collect the sockets, select, process. Args: sockets, timers, and whether
// one socket (each in turn) is readable in every step.
void host_select_step(daved_runtime *rt) {
  daved_sockets sockets;
  std::memset(&sockets, 0, sizeof sockets);
  aud_utime_t timeout;
  daved_runtime_get_sockets_and_timeout(rt, &sockets, &timeout);
  timeval tv{0, 0};
  if (select(sockets.max_fd_plus_one, &sockets.read_fds, &sockets.write_fds, &sockets.except_fds, &tv) < 0) {
    FD_ZERO(&sockets.read_fds);
  }
  daved_runtime_process_with_sockets(rt, &sockets);
}

template <typename Step>
void step_with_wait(benchmark::State &state, Step step) {
  IdleRuntime idle(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), on_readable);
  const bool one_ready = state.range(2) != 0;
  size_t next = 0;
  for (auto _ : state) {
    if (one_ready) {
      benchmark::DoNotOptimize(write(idle.peer(next), "x", 1));
      next = (next + 1) % idle.watched();
    }
    step(idle.runtime());
  }
}

void BM_RuntimeHostSelectStep(benchmark::State &state) {
  step_with_wait(state, host_select_step);
}
BENCHMARK(BM_RuntimeHostSelectStep)->Args({100, 1000, 0})->Args({20, 50, 1});

// The runtime's own wait, on each tracker without a socket limit.
template <aud_error_t (*use_tracker)(aud_event_loop *)>
void BM_RuntimeStep(benchmark::State &state) {
  step_with_wait(state, [](daved_runtime *rt) {
    static const aud_utime_t no_wait = AUD_UTIME_ZERO;
    use_tracker(daved_runtime_get_event_loop(rt));
    daved_runtime_step(rt, &no_wait);
  });
}
BENCHMARK_TEMPLATE(BM_RuntimeStep, aud_event_loop_sockets__use_epoll)
    ->Args({100, 1000, 0})
    ->Args({20, 50, 1});
BENCHMARK_TEMPLATE(BM_RuntimeStep, aud_event_loop_sockets__use_poll)->Args({100, 1000, 0})->Args({20, 50, 1});

// Adding and removing one read watch while 900 others are watched.
void BM_SocketWatchAddRemove(benchmark::State &state) {
  IdleRuntime idle(static_cast<int>(state.range(0)), 0);
  int pair[2];
  socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
  for (auto _ : state) {
    aud_event_loop_socket_update(idle.loop(), pair[0], AUD_SOCKET_EVENT_READ, on_socket, nullptr,
                                 AUD_SOCKET_UPDATE_NEW);
    aud_event_loop_socket_update(idle.loop(), pair[0], AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_EXISTING);
  }
  close(pair[0]);
  close(pair[1]);
}
BENCHMARK(BM_SocketWatchAddRemove)->Arg(900);

// Re-arming one short timer (10 ms ahead) among `timers` armed one to two
// hours ahead.
void BM_TimerRearmOne(benchmark::State &state) {
  IdleRuntime idle(0, static_cast<int>(state.range(0)));
  aud_timer_event *t = nullptr;
  aud_event_loop_timer_alloc(idle.loop(), on_timer, nullptr, &t);
  const aud_utime_t delay{0, 10000};
  for (auto _ : state) {
    aud_timer_event_update_single(t, nullptr, &delay);
  }
  aud_timer_event_remove(t);
}
BENCHMARK(BM_TimerRearmOne)->Arg(1000)->Arg(10000);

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
