// The ConMon client against the ConMon server stand-in and simulated devices,
// in-process on loopback, stepped as the application's worker steps it:
//
//   ControlRoundTrip    a Dizidaza query sent, carried by the server to the
//                       device and its answer back to the handler, stepped
//                       by dapi_utils_step; p50 and p99 in microseconds.
//   Metering/D/P/R      D devices (1, 3 or 22) sending 1,000 metering messages a
//                       second each for two seconds, the client stepped back
//                       to back (P = 0) or once every 10 ms (P = 10), with the
//                       metering channel reading R datagrams per read
//                       callback (1: one per callback; 32: up to the channel's
//                       packets per pass): messages delivered a second per
//                       device, those sent but not yet read when the window
//                       closes (backlog) and those never delivered (dropped
//                       by a full socket buffer).
//   StatusBurst/R       a device reports 300 changes at once (status messages
//                       through the server, 1,052 bytes each), the client
//                       stepped every 10 ms reading R IPC datagrams per read
//                       callback: how many arrive and when the last one did.
//   Idle                three devices, the application's registrations and
//                       status subscriptions, no metering: the worker's
//                       wake-ups (steps returning) per minute, measured over
//                       20 s of real time.
//
// Sockets, so run it in a private namespace:
//   scripts/netns-run.sh build/bench/bench/conmon_hostsim_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conmon_client.h"
#include "dapi.h"
#include "dapi_utils.h"
#include "daved_runtime.h"
#include "fake_conmon_server.h"
#include "sim_device_conmon.h"
#include "sim_vendor_device.h"

namespace {

struct Counts {
  uint64_t status = 0;
  uint64_t metering = 0;
  unsigned results = 0;
};
Counts g_counts;

void on_response(conmon_client *, conmon_client_request_id, aud_error_t) {
  ++g_counts.results;
}
void on_message(conmon_client *, uint16_t channel, uint16_t, const conmon_message_head *,
                const conmon_message_body_t *) {
  if (channel == CONMON_CHANNEL_TYPE_METERING)
    ++g_counts.metering;
  else
    ++g_counts.status;
}

// Server, devices and a connected client with the application's registrations.
class Host {
 public:
  Host(unsigned devices, uint32_t metering_rate, uint32_t packets_per_read) {
    hostsim::FakeConmonServer::Settings s;
    s.port = 0;
    s.networks = {{1, true, inet_addr("127.0.0.1")}};
    server_ = std::make_unique<hostsim::FakeConmonServer>(s);
    daved_hostsim::SimDeviceConmon::Settings ds;
    ds.metering.rate_hz = metering_rate;
    conmon_ = std::make_unique<daved_hostsim::SimDeviceConmon>(*server_, lock_, ds);
    for (unsigned i = 0; i < devices; ++i) {
      const auto kind = static_cast<hostsim::SimKind>(1 + i % 3);
      logic_.push_back(
          std::make_unique<hostsim::SimVendorDevice>(hostsim::simDefaultConfig(kind, 1 + i / 3)));
      daved_hostsim::SimDevice d =
          daved_hostsim::SimDevice::numbered(static_cast<int>(i + 1), static_cast<int>(kind), true);
      d.name = logic_.back()->name();
      d.vendor_protocol = logic_.back().get();
      names_.push_back(d.name);
      conmon_->add(d);
    }
    g_counts = {};
    dapi_new(&api_);
    conmon_client_config *config = conmon_client_config_new("bench");
    aud_sockaddr address = {};
    aud_sockaddr_init(&address, AF_INET, "127.0.0.1", server_->port());
    conmon_client_config_set_server_address(config, &address);
    conmon_client_config_set_metering_channel_enabled(config, 1);
    conmon_client_config_set_read_pass_per_callback(config, packets_per_read > 1);
    conmon_client_new_dapi(api_, config, &client_);
    conmon_client_config_delete(config);
    conmon_client_auto_connect(client_);
    step_until([&] { return conmon_client_state(client_) == CONMON_CLIENT_CONNECTED; });
    unsigned expected = 0;
    for (uint16_t channel : {CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_TYPE_METERING}) {
      conmon_client_register_monitoring_messages(client_, on_response, nullptr, channel, 1, on_message);
      ++expected;
    }
    conmon_client_subscribe_global(client_, on_response, nullptr, CONMON_CHANNEL_TYPE_STATUS);
    ++expected;
    step_until([&] { return g_counts.results == expected; });
  }
  ~Host() {
    conmon_client_delete(client_);
    dapi_delete(api_);
    conmon_.reset();
  }
  void subscribe_metering() {
    const unsigned before = g_counts.results;
    for (const auto &n : names_)
      conmon_client_subscribe(client_, on_response, nullptr, CONMON_CHANNEL_TYPE_METERING, n.c_str());
    step_until([&] { return g_counts.results == before + names_.size(); });
  }
  void step() { dapi_utils_step(dapi_get_runtime(api_)); }
  // One step that waits at most 10 ms (dapi_utils_step waits for the next timer).
  void short_step() {
    daved_runtime *rt = dapi_get_runtime(api_);
    daved_sockets sockets;
    std::memset(&sockets, 0, sizeof sockets);
    aud_utime_t timeout = {0, 10000};
    daved_runtime_get_sockets_and_timeout(rt, &sockets, &timeout);
    timeval tv{0, 10000};
    if (select(sockets.max_fd_plus_one, &sockets.read_fds, nullptr, nullptr, &tv) < 0)
      std::memset(&sockets, 0, sizeof sockets);
    daved_runtime_process_with_sockets(rt, &sockets);
  }
  template <typename F>
  bool step_until(F done, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until)
        return false;
      step();
    }
    return true;
  }
  uint64_t sent() const {
    uint64_t n = 0;
    for (const auto &name : names_)
      n += conmon_->metering_sent(name);
    return n;
  }
  void stop_metering() { conmon_->set_metering_rate("", 0); }
  // The first device reports n parameter changes at once (status messages through the server).
  void burst_reports(unsigned n) {
    std::lock_guard<std::mutex> lock(lock_);
    for (unsigned i = 0; i < n; ++i)
      if (auto report = logic_[0]->setParameter(30, static_cast<uint8_t>(i % 100), conmon_->now_ms()))
        conmon_->send(names_[0], *report);
  }
  conmon_client *client() const { return client_; }
  const std::vector<std::string> &names() const { return names_; }

 private:
  std::mutex lock_;
  std::unique_ptr<hostsim::FakeConmonServer> server_;
  std::unique_ptr<daved_hostsim::SimDeviceConmon> conmon_;
  std::vector<std::unique_ptr<hostsim::SimVendorDevice>> logic_;
  std::vector<std::string> names_;
  dapi *api_ = nullptr;
  conmon_client *client_ = nullptr;
};

void ControlRoundTrip(benchmark::State &state) {
  Host host(1, 0, 1);
  conmon_message_body_t body = {};
  const uint8_t query[] = {0x07, 0x39, 0x00, 0x81};
  std::memcpy(body.data, query, sizeof query);
  std::vector<double> us;
  for (auto _ : state) {
    const uint64_t before = g_counts.status;
    const auto t0 = std::chrono::steady_clock::now();
    conmon_client_send_control_message(host.client(), nullptr, nullptr, host.names()[0].c_str(), 0xFFFF,
                                       CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr);
    if (!host.step_until([&] { return g_counts.status > before; })) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(ControlRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void Metering(benchmark::State &state) {
  const auto devices = static_cast<unsigned>(state.range(0));
  const auto pace = std::chrono::milliseconds(state.range(1));
  const auto per_read = static_cast<uint32_t>(state.range(2));
  constexpr auto kWindow = std::chrono::seconds(2);
  for (auto _ : state) {
    Host host(devices, 1000, per_read);
    host.subscribe_metering();
    const uint64_t sent0 = host.sent();
    const uint64_t got0 = g_counts.metering;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kWindow) {
      if (pace.count() > 0)
        std::this_thread::sleep_for(pace);
      host.step();
    }
    host.stop_metering();
    const uint64_t sent = host.sent() - sent0;
    const uint64_t in_window = g_counts.metering - got0;
    // What is still queued is read now, so that only datagrams dropped on
    // the way (a full socket buffer) count as dropped.
    for (auto quiet = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(100);) {
      const uint64_t before = g_counts.metering;
      host.short_step();
      if (g_counts.metering != before)
        quiet = std::chrono::steady_clock::now();
    }
    const uint64_t got = g_counts.metering - got0;
    const double seconds = std::chrono::duration<double>(kWindow).count();
    state.counters["delivered_per_s_per_device"] = static_cast<double>(in_window) / seconds / devices;
    state.counters["sent_per_s_per_device"] = static_cast<double>(sent) / seconds / devices;
    state.counters["backlog_at_end"] = static_cast<double>(sent > in_window ? sent - in_window : 0);
    state.counters["dropped"] = static_cast<double>(sent > got ? sent - got : 0);
  }
}
BENCHMARK(Metering)
    ->ArgNames({"devices", "pace_ms", "per_read"})
    ->ArgsProduct({{1, 3, 22}, {0, 10}, {1, 32}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void StatusBurst(benchmark::State &state) {
  const auto per_read = static_cast<uint32_t>(state.range(0));
  constexpr unsigned kReports = 300;
  for (auto _ : state) {
    Host host(1, 0, per_read);
    const uint64_t before = g_counts.status;
    const auto start = std::chrono::steady_clock::now();
    host.burst_reports(kReports);
    auto last = start;
    while (g_counts.status - before < kReports &&
           std::chrono::steady_clock::now() - last < std::chrono::seconds(1)) {
      const uint64_t seen = g_counts.status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      host.short_step();
      if (g_counts.status != seen)
        last = std::chrono::steady_clock::now();
    }
    state.counters["delivered"] = static_cast<double>(g_counts.status - before);
    state.counters["ms_to_last"] = std::chrono::duration<double, std::milli>(last - start).count();
  }
}
BENCHMARK(StatusBurst)->ArgName("per_read")->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

void Idle(benchmark::State &state) {
  constexpr auto kWindow = std::chrono::seconds(20);
  for (auto _ : state) {
    Host host(3, 1000, 1);
    uint64_t steps = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kWindow) {
      host.step();
      ++steps;
    }
    state.counters["wakeups_per_min"] =
        static_cast<double>(steps) * 60 / std::chrono::seconds(kWindow).count();
  }
}
BENCHMARK(Idle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
