// Figures of the routing transport, with the runtime stepped as the
// application steps it (select on the watched sockets, at most 10 ms a step):
// - PingRoundTrip: from dr_device_ping to its completion, against a simulated
//   device's ARCP port on loopback;
// - AddressResolve: from opening a device by its advertised name to RESOLVED,
//   through the DNS-SD provider and the multicast DNS responder (each
//   iteration resolves a device not asked for before).
// Both report p50 and p99 in microseconds.
#include "aud_env.h"
#include "daved_runtime.h"
#include "dr_device.h"
#include "dr_device_private.h"
#include "dr_devices_internal.h"
#include "multicast_dns_responder.h"
#include "sim_device.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stack {
  aud_env *env = nullptr;
  daved_runtime *runtime = nullptr;
  dr_devices *set = nullptr;
  Stack() {
    aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env);
    daved_runtime_new(env, &runtime);
    dr_devices_new_env(env, &set);
  }
  ~Stack() {
    for (dr_device *d : std::vector<dr_device *>(dr_devices_open_devices(set))) {
      dr_device_close(d);
    }
    dr_devices_delete(set);
    daved_runtime_delete(runtime);
    aud_env_delete(env);
  }
  // Steps until done() or 2 s passed; false on the bound.
  template <typename Done>
  bool step_until(Done done) {
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (!done()) {
      if (Clock::now() > until) {
        return false;
      }
      const aud_utime_t wait{0, 10000};
      daved_runtime_step(runtime, &wait);
    }
    return true;
  }
};

bool g_answered = false;
void on_answer(dr_device *, dr_request_id, aud_error_t) {
  g_answered = true;
}

void report(benchmark::State &state, std::vector<double> &us) {
  if (us.empty()) {
    return;
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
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
  dr_devices_enable_protocol(stack.set, DR_DEVICES_PROTOCOL_INET, nullptr);
  dr_device_open_config config{};
  config.address_count = 1;
  config.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
  config.addresses[0].address = htonl(INADDR_LOOPBACK);
  config.addresses[0].port = sim.arcp_port;
  dr_device *device = nullptr;
  if (dr_device_open_with_config(stack.set, &config, &device) != AUD_SUCCESS) {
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
  report(state, us);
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
  report(state, us);
}
BENCHMARK(AddressResolve)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
