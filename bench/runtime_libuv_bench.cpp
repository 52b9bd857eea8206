// The runtime benchmark's workloads on libuv, for comparison (linked into
// runtime_bench): 10,000 timers started in random order, re-arming one short
// timer among many, and one non-blocking loop iteration with sockets polled
// for reading and far timers.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <random>
#include <vector>

namespace {

void on_timer(uv_timer_t *) {}
void on_poll(uv_poll_t *p, int, int) {
  char byte;
  benchmark::DoNotOptimize(read(p->io_watcher.fd, &byte, 1));
}

void BM_LibuvTimerInsertRandom(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_timer_t> timers(count);
  std::vector<uint64_t> timeouts(count);
  std::mt19937 random(2);
  for (int i = 0; i < count; ++i) {
    uv_timer_init(&loop, &timers[i]);
    timeouts[i] = 1000000 + random() % 100000000;  // ms, as random as the runtime's
  }
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      uv_timer_start(&timers[i], on_timer, timeouts[i], 0);
    }
    state.PauseTiming();
    for (uv_timer_t &t : timers) {
      uv_timer_stop(&t);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  for (uv_timer_t &t : timers) {
    uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}
BENCHMARK(BM_LibuvTimerInsertRandom)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LibuvTimerRearmOne(benchmark::State &state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_timer_t> timers(static_cast<size_t>(state.range(0)));
  std::mt19937 random(1);
  for (uv_timer_t &t : timers) {
    uv_timer_init(&loop, &t);
    uv_timer_start(&t, on_timer, 3600000 + random() % 3600000, 0);
  }
  uv_timer_t one;
  uv_timer_init(&loop, &one);
  for (auto _ : state) {
    uv_timer_start(&one, on_timer, 10, 0);
  }
  uv_close(reinterpret_cast<uv_handle_t *>(&one), nullptr);
  for (uv_timer_t &t : timers) {
    uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}
BENCHMARK(BM_LibuvTimerRearmOne)->Arg(1000)->Arg(10000);

// One loop iteration with its wait (epoll_wait with a zero time-out). Args
// as the runtime's step: sockets, timers, one socket readable per step.
void BM_LibuvStep(benchmark::State &state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<int> fds;
  std::vector<uv_poll_t> polls(static_cast<size_t>(state.range(0)));
  for (uv_poll_t &p : polls) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair);
    fds.push_back(pair[0]);
    fds.push_back(pair[1]);
    uv_poll_init(&loop, &p, pair[0]);
    uv_poll_start(&p, UV_READABLE, on_poll);
  }
  std::vector<uv_timer_t> timers(static_cast<size_t>(state.range(1)));
  std::mt19937 random(1);
  for (uv_timer_t &t : timers) {
    uv_timer_init(&loop, &t);
    uv_timer_start(&t, on_timer, 3600000 + random() % 3600000, 0);
  }
  const bool one_ready = state.range(2) != 0;
  size_t next = 0;
  for (auto _ : state) {
    if (one_ready) {
      benchmark::DoNotOptimize(write(fds[2 * next + 1], "x", 1));
      next = (next + 1) % polls.size();
    }
    uv_run(&loop, UV_RUN_NOWAIT);
  }
  for (uv_poll_t &p : polls) {
    uv_close(reinterpret_cast<uv_handle_t *>(&p), nullptr);
  }
  for (uv_timer_t &t : timers) {
    uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  for (int fd : fds) {
    close(fd);
  }
}
BENCHMARK(BM_LibuvStep)->Args({100, 1000, 0})->Args({20, 50, 1});

}  // namespace
