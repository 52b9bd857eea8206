// What the routing benchmarks share: a device set on its own environment and
// runtime (the ARCP socket open), stepped as the application steps it
// (select, at most 10 ms a step), and the percentiles they report.
#ifndef BENCH_ROUTING_ROUTING_STACK_H
#define BENCH_ROUTING_ROUTING_STACK_H

#include "aud_env.h"
#include "daved_runtime.h"
#include "dr_device.h"
#include "dr_devices_internal.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace routing_bench {

using Clock = std::chrono::steady_clock;

struct RoutingStack {
  aud_env *env = nullptr;
  daved_runtime *runtime = nullptr;
  dr_devices *set = nullptr;
  RoutingStack() {
    aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env);
    daved_runtime_new(env, &runtime);
    dr_devices_new_env(env, &set);
    dr_devices_enable_protocol(set, DR_DEVICES_PROTOCOL_INET, nullptr);
  }
  ~RoutingStack() {
    for (dr_device *d : std::vector<dr_device *>(dr_devices_open_devices(set))) {
      dr_device_close(d);
    }
    dr_devices_delete(set);
    daved_runtime_delete(runtime);
    aud_env_delete(env);
  }
  RoutingStack(const RoutingStack &) = delete;
  RoutingStack &operator=(const RoutingStack &) = delete;

  // Steps until done() or bound_ms passed; false on the bound.
  template <typename Done>
  bool step_until(Done done, int bound_ms = 5000) {
    const auto until = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (!done()) {
      if (Clock::now() > until) {
        return false;
      }
      const aud_utime_t wait{0, 10000};
      daved_runtime_step(runtime, &wait);
    }
    return true;
  }
  // A device with one manual address on loopback: RESOLVED at once.
  dr_device *open_manual(uint16_t port) {
    dr_device_open_config config{};
    config.address_count = 1;
    config.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
    config.addresses[0].address = htonl(INADDR_LOOPBACK);
    config.addresses[0].port = port;
    dr_device *device = nullptr;
    dr_device_open_with_config(set, &config, &device);
    return device;
  }
};

inline void percentiles(benchmark::State &state, std::vector<double> &us) {
  if (us.empty()) {
    return;
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace routing_bench

#endif
