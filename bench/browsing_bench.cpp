// Figures of device browsing with the application's settings (ConMon
// devices, the maker's filter, 22 sockets, default configuration) against
// simulated devices published by the responder stand-in, which answers
// shared records after RFC 6762's 20-120 ms:
// - StartToFiled/22: from db_browse_start_config to the network-changed
//   callback after which all 22 devices are filed with their ConMon data;
//   the first iteration runs against a cold DNS-SD cache (cold_ms), the
//   later ones against what the engine has cached;
// - OneMoreDevice/N: N devices filed, one more published; from its advert to
//   its "added" report, with cpu_us the stepping thread's CPU time for it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "aud_env.h"
#include "daved_runtime.h"
#include "db_browse.h"
#include "multicast_dns_responder.h"
#include "sim_device.h"

namespace {

using Clock = std::chrono::steady_clock;

// Owns the environment and the runtime built on it; the runtime is deleted first because it was
// created from the environment.
struct Host {
  aud_env *env = nullptr;
  daved_runtime *runtime = nullptr;
  Host() {
    aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env);
    daved_runtime_new(env, &runtime);
  }
  ~Host() {
    daved_runtime_delete(runtime);
    aud_env_delete(env);
  }
  // Runs one round of the event loop: asks the runtime for its sockets and next deadline, waits,
  // then lets it process. The cap on the wait brings control back to the calling loops, which
  // check their own time limits between steps.
  void step(int max_wait_ms = 5) {
    daved_sockets s;
    std::memset(&s, 0, sizeof s);
    aud_utime_t timeout = {0, 0};
    daved_runtime_get_sockets_and_timeout(runtime, &s, &timeout);
    int64_t us = timeout.secs * 1000000 + timeout.usecs;
    if (us > max_wait_ms * 1000) {
      us = max_wait_ms * 1000;
    }
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (select(s.max_fd_plus_one, &s.read_fds, &s.write_fds, &s.except_fds, &tv) < 0) {
      // After a failed select the sets are not meaningful. Cleared, they report no socket as
      // ready, while the runtime still gets its turn.
      std::memset(&s, 0, sizeof s);
    }
    daved_runtime_process_with_sockets(runtime, &s);
  }
};

// What the browse callbacks leave behind for the loops that call step(). The loops reset a field
// before the step or advert whose effect they wait for.
struct Watch {
  bool changed = false;
  std::string added;
  Clock::time_point added_at;
};
Watch g_watch;

void on_network_changed(const db_browse *) {
  g_watch.changed = true;
}
void on_node(db_browse *, const db_node_t *node, db_node_change_t change) {
  if (node->type == DB_NODE_TYPE_DEVICE && change == DB_NODE_CHANGE_ADDED) {
    g_watch.added = node->node.device->name;
    // Stamped inside the callback, so the rest of the step does not count towards the measured
    // time.
    g_watch.added_at = Clock::now();
  }
}

// The filter, socket limit and callbacks are in place before the start, so the first results
// already meet them. The caller deletes the browse.
db_browse *start_browse(Host &host) {
  db_browse *browse = nullptr;
  db_browse_new(host.env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse);
  daved_id64 maker{};
  daved_id64_from_dnssd_text(&maker, "KestovAu");
  db_browse_set_id64_filter(browse, &maker);
  db_browse_set_max_sockets(browse, 22);
  db_browse_set_network_changed_callback(browse, on_network_changed);
  db_browse_set_node_changed_callback(browse, on_node);
  db_browse_config config;
  db_browse_config_init_defaults(&config);
  db_browse_start_config(browse, &config);
  return browse;
}

// The count must match exactly, and a device without a ConMon port is not yet filed.
bool all_filed(db_browse *browse, unsigned n) {
  const db_browse_network *net = db_browse_get_network(browse);
  if (db_browse_network_get_num_devices(net) != n) {
    return false;
  }
  for (unsigned i = 0; i < n; ++i) {
    if (db_browse_network_device_at_index(net, i)->conmon.port == 0) {
      return false;
    }
  }
  return true;
}

bool wait_filed(Host &host, db_browse *browse, unsigned n, int bound_s = 60) {
  const auto until = Clock::now() + std::chrono::seconds(bound_s);
  while (Clock::now() < until) {
    g_watch.changed = false;
    host.step();
    // The devices are looked through after a step that reported a change. A network that was
    // complete before the call and stays quiet would therefore run into the time limit.
    if (g_watch.changed && all_filed(browse, n)) {
      return true;
    }
  }
  return false;
}

// The responder with `count` devices published (sharing this host, each on its own ARCP port).
struct Devices {
  daved_hostsim::MulticastDnsResponder responder;
  // Holds a reference to the responder, so it must be declared after it and is destroyed before
  // it.
  daved_hostsim::SimDeviceAdverts adverts{responder};
  bool started = false;
  explicit Devices(int count) {
    started = responder.start();
    for (int n = 0; started && n < count; ++n) {
      // The second argument cycles through 1, 2, 3 with n.
      adverts.publish(daved_hostsim::SimDevice::numbered(n, 1 + n % 3, true));
    }
  }
};

void StartToFiled(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  Devices devices(count);
  if (!devices.started) {
    state.SkipWithError("responder did not start (run in a private namespace)");
    return;
  }
  // One host serves all iterations while the browse is made anew in each: this is what keeps the
  // engine's cache warm after the first.
  Host host;
  double cold_ms = -1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    db_browse *browse = start_browse(host);
    if (!wait_filed(host, browse, static_cast<unsigned>(count))) {
      state.SkipWithError("devices not filed");
      db_browse_delete(browse);
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    // The initial -1 means not yet measured, so the first iteration alone sets it.
    if (cold_ms < 0) {
      cold_ms = seconds * 1e3;
    }
    db_browse_delete(browse);
  }
  state.counters["cold_ms"] = cold_ms;
}
BENCHMARK(StartToFiled)->Arg(22)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void OneMoreDevice(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  Devices devices(count);
  if (!devices.started) {
    state.SkipWithError("responder did not start (run in a private namespace)");
    return;
  }
  Host host;
  db_browse *browse = start_browse(host);
  if (!wait_filed(host, browse, static_cast<unsigned>(count), 120)) {
    state.SkipWithError("devices not filed");
    db_browse_delete(browse);
    return;
  }
  // The numbers below count are already published. Each iteration adds a device that stays, so a
  // run that starts with 22 has 31 filed before its tenth.
  int next = count;
  double cpu_total = 0;
  for (auto _ : state) {
    const daved_hostsim::SimDevice d = daved_hostsim::SimDevice::numbered(next++, 1, true);
    g_watch.added.clear();
    timespec c0, c1;
    // Thread CPU time leaves out the waiting in select, but includes what publish() does on this
    // thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto t0 = Clock::now();
    devices.adverts.publish(d);
    const auto until = t0 + std::chrono::seconds(30);
    while (g_watch.added != d.name && Clock::now() < until) {
      host.step();
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    if (g_watch.added != d.name) {
      state.SkipWithError("device not added");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(g_watch.added_at - t0).count());
    // Microseconds; a negative nanosecond difference evens out: 1.9 s to 2.1 s gives 1000000 -
    // 800000 = 200000.
    cpu_total += (c1.tv_sec - c0.tv_sec) * 1e6 + (c1.tv_nsec - c0.tv_nsec) / 1e3;
  }
  // The total is divided by the number of iterations when reported.
  state.counters["cpu_us"] = benchmark::Counter(cpu_total, benchmark::Counter::kAvgIterations);
  db_browse_delete(browse);
}
BENCHMARK(OneMoreDevice)
    ->Arg(22)
    ->Arg(100)
    ->Arg(250)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
