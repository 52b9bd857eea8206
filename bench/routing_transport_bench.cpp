// Figures of the routing transport, with the runtime stepped as the
// application steps it (select on the watched sockets, at most 10 ms a step):
// - PingRoundTrip: from the send of an ARCP ping to the answer handed to the
//   device, against a simulated device's ARCP port on loopback;
// - AddressResolve: from dr_device_addresses_resolve_address_at_index to the
//   address-changed notice, through the DNS-SD provider and the multicast DNS
//   responder (each iteration resolves a device not asked for before).
// Both report p50 and p99 in microseconds.
#include "aud_env.h"
#include "daved_runtime.h"
#include "multicast_dns_responder.h"
#include "routing_test_device.h"
#include "sim_device.h"

#include <benchmark/benchmark.h>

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
      routing_test::close_device(d);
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
  dr_device *device = routing_test::open_device(stack.set, sim.name.c_str(), 1);
  aud_sockaddr address{};
  aud_sockaddr_init(&address, AF_INET, "127.0.0.1", sim.arcp_port);
  dr_device_addresses_set_address_at_index(device->addresses, 0, &address);
  std::vector<double> us;
  for (auto _ : state) {
    dr_request_id id = nullptr;
    dr_devices_allocate_request(stack.set, device, nullptr, &id);
    dgcp_packet *packet = dr_devices_get_request_packet(stack.set, id);
    dr_device_init_packet(device, packet, 0x0000);
    const size_t before = device->responses.size();
    const auto start = Clock::now();
    dr_devices_send_message(stack.set, id, packet, device->addresses);
    if (!stack.step_until([&] { return device->responses.size() > before; })) {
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
    dr_device *device = routing_test::open_device(stack.set, sim.name.c_str(), 1);
    const auto start = Clock::now();
    dr_device_addresses_resolve_address_at_index(device->addresses, 0, 0);
    if (!stack.step_until([&] { return device->address_changes > 0; })) {
      state.SkipWithError("not resolved");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    routing_test::close_device(device);
  }
  report(state, us);
}
BENCHMARK(AddressResolve)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
