// The connection against the simulated host in a private namespace
// (scripts/netns-run.sh build/bench/bench/connection_bench): start-up to
// ready and to a full device map with 1, 8 and 22 answering devices, the
// browse reaching them all; the blocking request turnaround (types 7 and 19,
// a standard query), median and p99.
#include <benchmark/benchmark.h>

#include "DavedControl.h"
#include "conmon_dizidaza_messages.h"
#include "sim_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Drives the control by calling refresh on this thread until done holds. The bound is looked at
// only between calls, so one long refresh can run past it; the last look at done means a condition
// met by that final refresh still counts.
bool stepUntil(DavedControl &control, const std::function<bool()> &done, std::chrono::seconds bound) {
  const auto end = Clock::now() + bound;
  while (!done() && Clock::now() < end) {
    control.refresh();
  }
  return done();
}

// The host with n devices, kinds in turn.
std::unique_ptr<control_test::SimHost> hostWith(int n) {
  auto host = std::make_unique<control_test::SimHost>();
  if (!host->ok()) {
    return nullptr;
  }
  unsigned index[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    // Kinds run 1, 2, 3, 1 and so on, which is why index has four slots and slot 0 stays zero.
    // With 8 devices, kinds 1 and 2 get three each and kind 3 gets two.
    const auto kind = static_cast<hostsim::SimKind>(1 + i % 3);
    // The count goes up before use, so numbering starts at 1 within each kind; the turnaround
    // benchmark relies on this when it asks for sim-sferon-1.
    host->add(kind, ++index[static_cast<int>(kind)]);
  }
  return host;
}

void BM_StartupToFullMap(benchmark::State &state) {
  g_isDavedEventLoopThread = true;
  const int n = static_cast<int>(state.range(0));
  double ready = 0, browsed = 0, full = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<control_test::SimHost> host = hostWith(n);
    if (!host) {
      state.SkipWithError("no simulated host (run in a private namespace)");
      return;
    }
    auto control = std::make_unique<DavedControl>();
    state.ResumeTiming();
    // All three figures count from this one point, so they are cumulative: the full map time
    // contains the browse time, which contains the ready time.
    const auto start = Clock::now();
    control->initialize();
    ready = msSince(start);
    if (!stepUntil(
            *control, [&] { return control->browsedDeviceCount.load() == n; }, std::chrono::seconds(30))) {
      state.SkipWithError("the browse did not find every device");
      return;
    }
    browsed = msSince(start);
    control->refreshConnectedDeviceList();
    full = msSince(start);
    state.PauseTiming();
    int responding = 0;
    for (const auto &entry : control->devices) {
      responding += entry.second.responding ? 1 : 0;
    }
    // The error is recorded without leaving, so the teardown below still runs.
    if (responding != n) {
      state.SkipWithError("not every device responded");
    }
    // The control goes first, while the host it talks to is still up, and both go with the timer
    // paused.
    control.reset();
    host.reset();
    state.ResumeTiming();
  }
  // These hold the last iteration's values, not an average, which fits the single iteration asked
  // for below.
  state.counters["ready_ms"] = ready;
  state.counters["browsed_all_ms"] = browsed;
  state.counters["full_map_ms"] = full;
  g_isDavedEventLoopThread = false;
}
BENCHMARK(BM_StartupToFullMap)->Arg(1)->Arg(8)->Arg(22)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BlockingRequestTurnaround(benchmark::State &state) {
  g_isDavedEventLoopThread = true;
  std::unique_ptr<control_test::SimHost> host = hostWith(1);
  if (!host) {
    state.SkipWithError("no simulated host (run in a private namespace)");
    return;
  }
  DavedControl control;
  control.initialize();
  if (!stepUntil(
          control, [&] { return control.browsedDeviceCount.load() == 1; }, std::chrono::seconds(30))) {
    state.SkipWithError("the browse did not find the device");
    return;
  }
  control.refreshConnectedDeviceList();
  const std::string name = "sim-sferon-1";
  vendor_client &client = control.networkInfo.vendorClient;
  conmon_vendor_id_t dizidaza = *CONMON_VENDOR_ID_DIZIDAZA;
  // Only 7 and 19 are compared by value; any other argument, here 0x81, takes the standard query
  // branch.
  const int which = static_cast<int>(state.range(0));
  std::vector<double> us;
  int failures = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    aud_error_t r = AUD_SUCCESS;
    if (which == 7) {
      control.composeVendorBody(VendorRequest::deviceDescription());
      r = control.sendConMonMessageBlocking(name, &client.sendBody, &control.networkInfo.vendorId);
    } else if (which == 19) {
      control.composeVendorBody(VendorRequest::temperatureQuery());
      r = control.sendConMonMessageBlocking(name, &client.sendBody, &control.networkInfo.vendorId);
    } else {
      conmon_dizidaza_init_srate_control(&client.sendBody, 0);
      r = control.sendConMonMessageBlocking(name, &client.sendBody, &dizidaza);
    }
    // The time includes composing the request, and a failed one is kept too, so read the
    // percentiles together with the failures counter.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    failures += r != AUD_SUCCESS ? 1 : 0;
    control.logLines.clear();
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // With 200 samples these are the sorted entries 100 and 198, the upper middle one and the
    // second largest.
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.counters["failures"] = failures;
  g_isDavedEventLoopThread = false;
}
// 7: device description, 19: temperature query, 0x81: the sample-rate query.
BENCHMARK(BM_BlockingRequestTurnaround)
    ->Arg(7)
    ->Arg(19)
    ->Arg(0x81)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
