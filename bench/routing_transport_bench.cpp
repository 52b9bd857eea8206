// Figures of the routing transport, with the runtime stepped as the
// application steps it (select on the watched sockets, at most 10 ms a step):
// - PingRoundTrip: from dr_device_ping to its completion, against a simulated
//   device's ARCP port on loopback;
// - AddressResolve: from opening a device by its advertised name to RESOLVED,
//   through the DNS-SD provider and the multicast DNS responder (each
//   iteration resolves a device not asked for before).
// Both report p50 and p99 in microseconds.
#include "dr_device.h"
#include "dr_device_private.h"
#include "multicast_dns_responder.h"
#include "routing/routing_stack.h"
#include "sim_device.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

using routing_bench::Clock;
using Stack = routing_bench::RoutingStack;

bool g_answered = false;
void on_answer(dr_device *, dr_request_id, aud_error_t) {
  g_answered = true;
}

void PingRoundTrip(benchmark::State &state) {
  Stack stack;
  daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(1, 2);
  daved_hostsim::SimDeviceArcp ports;
  std::string error;
  if (!ports.start(sim, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  dr_device *device = stack.open_manual(sim.arcp_port);
  if (device == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    g_answered = false;
    const auto start = Clock::now();
    dr_device_ping(device, on_answer, nullptr);
    if (!stack.step_until([&] { return g_answered; })) {
      state.SkipWithError("no answer");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  routing_bench::percentiles(state, us);
}
BENCHMARK(PingRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void AddressResolve(benchmark::State &state) {
  Stack stack;
  daved_hostsim::MulticastDnsResponderOptions options;
  options.delay_shared_answers = false;
  daved_hostsim::MulticastDnsResponder mdns(options);
  if (!mdns.start()) {
    state.SkipWithError("the multicast DNS responder did not start");
    return;
  }
  daved_hostsim::SimDeviceAdverts adverts(mdns);
  const int count = static_cast<int>(state.max_iterations);
  for (int n = 1; n <= count; n++) {
    adverts.publish(daved_hostsim::SimDevice::numbered(n, n % 3 + 1));
  }
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    ++n;
    const daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(n, n % 3 + 1);
    dr_device *device = nullptr;
    const auto start = Clock::now();
    dr_device_open_remote(stack.set, sim.name.c_str(), &device);  // starts the resolve of its one slot
    if (device == nullptr ||
        !stack.step_until([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; })) {
      state.SkipWithError("not resolved");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    dr_device_close(device);
  }
  routing_bench::percentiles(state, us);
}
BENCHMARK(AddressResolve)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
