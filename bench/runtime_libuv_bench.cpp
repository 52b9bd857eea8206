// The runtime benchmark's timer workload and idle step on libuv, for
// comparison: 10,000 timers started in random order, and one non-blocking
// loop iteration with 100 sockets polled for reading and 1,000 far timers.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <random>
#include <vector>

namespace {

void on_timer(uv_timer_t *) {}
void on_poll(uv_poll_t *, int, int) {}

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

// Unlike the runtime's step this includes libuv's wait: an epoll_wait with
// a zero time-out.
void BM_LibuvIdleStepNoWait(benchmark::State &state) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<int> fds;
  std::vector<uv_poll_t> polls(100);
  for (uv_poll_t &p : polls) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
    fds.push_back(pair[0]);
    fds.push_back(pair[1]);
    uv_poll_init(&loop, &p, pair[0]);
    uv_poll_start(&p, UV_READABLE, on_poll);
  }
  std::vector<uv_timer_t> timers(1000);
  std::mt19937 random(1);
  for (uv_timer_t &t : timers) {
    uv_timer_init(&loop, &t);
    uv_timer_start(&t, on_timer, 3600000 + random() % 3600000, 0);
  }
  for (auto _ : state) {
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
BENCHMARK(BM_LibuvIdleStepNoWait);

}  // namespace

BENCHMARK_MAIN();
