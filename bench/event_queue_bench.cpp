// The cross-thread event queue: how long a pushed function waits before the
// loop's thread runs it, and how many pushes a second the queue carries with
// four producer threads. The loop thread here waits on the signal socket as
// the event loop's read watch would, and calls Process when it is readable.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "EventQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs Process whenever the signal socket is readable, until stopped.
class LoopThread {
 public:
  explicit LoopThread(Daved::EventQueue &queue) : queue_(queue), thread_([this] { Run(); }) {}
  ~LoopThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    const aud_utime_t poll_bound = {0, 100000};
    while (!stop_) {
      if (aud_socket_wait_for_read(queue_.GetSignalSocket(), &poll_bound) == AUD_SUCCESS) {
        queue_.Process();
      }
    }
  }

  Daved::EventQueue &queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double percentile(std::vector<double> &v, double p) {
  if (v.empty()) {
    return 0;
  }
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// One push at a time into an idle queue: the wake-up path alone.
void BM_EventQueue_PushToRunIdle(benchmark::State &state) {
  Daved::EventQueue queue;
  LoopThread loop(queue);
  std::atomic<int64_t> ran_at{0};
  for (auto _ : state) {
    ran_at.store(0, std::memory_order_relaxed);
    const Clock::time_point pushed = Clock::now();
    queue.Push(
        [&ran_at] { ran_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release); });
    int64_t t;
    while ((t = ran_at.load(std::memory_order_acquire)) == 0) {
    }
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::time_point(Clock::duration(t)) - pushed).count());
  }
}
BENCHMARK(BM_EventQueue_PushToRunIdle)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Four producers push as fast as they can; the loop thread runs everything.
// Reports pushes per second and the push-to-run latency of every function.
void BM_EventQueue_FourProducers(benchmark::State &state) {
  constexpr int kProducers = 4;
  const int pushes_each = static_cast<int>(state.range(0));
  const size_t total = size_t{kProducers} * static_cast<size_t>(pushes_each);
  std::vector<double> latencies_us;
  for (auto _ : state) {
    state.PauseTiming();
    Daved::EventQueue queue;
    std::vector<double> waits;  // loop thread only
    waits.reserve(total);
    std::atomic<size_t> done{0};
    {
      LoopThread loop(queue);
      state.ResumeTiming();
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
          for (int i = 0; i < pushes_each; ++i) {
            const Clock::time_point pushed = Clock::now();
            queue.Push([&waits, &done, pushed] {
              waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - pushed).count());
              done.fetch_add(1, std::memory_order_release);
            });
          }
        });
      }
      for (std::thread &t : producers) {
        t.join();
      }
      while (done.load(std::memory_order_acquire) < total) {
      }
      state.PauseTiming();
    }
    latencies_us.insert(latencies_us.end(), waits.begin(), waits.end());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
  double sum = 0;
  for (double l : latencies_us) {
    sum += l;
  }
  state.counters["lat_mean_us"] = latencies_us.empty() ? 0 : sum / static_cast<double>(latencies_us.size());
  state.counters["lat_p50_us"] = percentile(latencies_us, 0.50);
  state.counters["lat_p99_us"] = percentile(latencies_us, 0.99);
  state.counters["lat_max_us"] = percentile(latencies_us, 1.0);
}
BENCHMARK(BM_EventQueue_FourProducers)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
