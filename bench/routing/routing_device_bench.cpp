// Figures of the routing device.
// Over loopback, against the simulated devices' ARCP ports, with the runtime
// stepped as the application steps it (select, at most 10 ms a step):
// - OpenByNameToActive/N: N devices opened together by their advertised names
//   on one set (16 request slots: a query that finds no free slot is tried
//   again on the next step) until every one is ACTIVE; ms per whole run.
// - Pings/K: pings with K in flight on one ACTIVE device; pings per second and
//   p50/p99 of the round trip in microseconds.
// - ChannelPages: a whole transmit channel refresh of a 512-channel media
//   device with 20 channels a page; pages per second.
// In process (the answers handed straight to the device, each built once and kept):
// - FullRefresh/N: a whole refresh of an N-channel media device; time per channel.
// - LegacyNames/L: every channel name of a legacy device with L labels; time per name.
// - MarksDuringRefresh: the transmit channels marked and updated again after
//   every page of a 512-channel media refresh (the application marks every
//   100 ms, a refresh takes longer): requests in flight at the most, and the
//   updates refused for want of a slot.
#include "arcp_bodies.h"
#include "aud_env.h"
#include "daved_runtime.h"
#include "dr_device.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"
#include "multicast_dns_responder.h"
#include "routing_stack.h"
#include "sim_device.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

using arcp_bodies::Bytes;
using routing_bench::Clock;

// Request results by request, for every device of a run.
std::map<dr_request_id, aud_error_t> g_done;
void on_result(dr_device *, dr_request_id request, aud_error_t result) {
  g_done[request] = result;
}

struct Stack : routing_bench::RoutingStack {
  Stack() { g_done.clear(); }  // a new set's request slots may sit where an old set's did
  // Queries the device's capabilities and waits for ACTIVE.
  bool activate(dr_device *device) {
    dr_request_id request = nullptr;
    if (dr_device_query_capabilities(device, on_result, &request) != AUD_SUCCESS) {
      return false;
    }
    g_done.erase(request);
    return step_until([&] { return g_done.count(request) != 0; }) &&
           dr_device_get_state(device) == DR_DEVICE_STATE_ACTIVE;
  }
};

void OpenByNameToActive(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  daved_hostsim::MulticastDnsResponderOptions options;
  options.delay_shared_answers = false;
  daved_hostsim::MulticastDnsResponder mdns(options);
  if (!mdns.start()) {
    state.SkipWithError("the multicast DNS responder did not start (run in a namespace)");
    return;
  }
  daved_hostsim::SimDeviceAdverts adverts(mdns);
  daved_hostsim::SimDeviceArcp ports;
  std::vector<daved_hostsim::SimDevice> sims;
  for (int n = 1; n <= count; n++) {
    sims.push_back(daved_hostsim::SimDevice::numbered(n, n % 3 + 1, true));
    ports.start(sims.back());
    adverts.publish(sims.back());
  }
  double worst_ms = 0;
  for (auto _ : state) {
    Stack stack;
    const auto start = Clock::now();
    std::vector<dr_device *> devices;
    for (const auto &sim : sims) {
      dr_device *device = nullptr;
      dr_device_open_remote(stack.set, sim.name.c_str(), &device);
      devices.push_back(device);
    }
    std::vector<bool> queried(devices.size(), false);
    const bool all_active = stack.step_until([&] {
      bool done = true;
      for (size_t i = 0; i < devices.size(); i++) {
        if (!queried[i] && dr_device_get_state(devices[i]) == DR_DEVICE_STATE_RESOLVED) {
          dr_request_id request = nullptr;
          queried[i] = dr_device_query_capabilities(devices[i], on_result, &request) == AUD_SUCCESS;
        }
        done = done && dr_device_get_state(devices[i]) == DR_DEVICE_STATE_ACTIVE;
      }
      return done;
    });
    if (!all_active) {
      state.SkipWithError("not every device became ACTIVE within 5 s");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(OpenByNameToActive)
    ->Arg(1)
    ->Arg(22)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void Pings(benchmark::State &state) {
  const size_t in_flight = static_cast<size_t>(state.range(0));
  daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(1, 1, true);
  daved_hostsim::SimDeviceArcp ports;
  if (!ports.start(sim)) {
    state.SkipWithError("no ARCP port");
    return;
  }
  Stack stack;
  dr_device *device = stack.open_manual(sim.arcp_port);
  if (!stack.activate(device)) {
    state.SkipWithError("not ACTIVE");
    return;
  }
  std::deque<std::pair<dr_request_id, Clock::time_point>> outstanding;
  auto send = [&] {
    dr_request_id request = nullptr;
    if (dr_device_ping(device, on_result, &request) == AUD_SUCCESS) {
      g_done.erase(request);
      outstanding.emplace_back(request, Clock::now());
    }
  };
  std::vector<double> us;
  for (auto _ : state) {
    while (outstanding.size() < in_flight) {
      send();
    }
    // One completion per iteration (the oldest outstanding ping, as they are answered in order).
    const dr_request_id request = outstanding.front().first;
    const auto sent = outstanding.front().second;
    if (!stack.step_until([&] { return g_done.count(request) != 0; })) {
      state.SkipWithError("no answer");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    outstanding.pop_front();
  }
  stack.step_until([&] {
    return std::all_of(outstanding.begin(), outstanding.end(),
                       [](auto &o) { return g_done.count(o.first) != 0; });
  });
  state.SetItemsProcessed(state.iterations());
  routing_bench::percentiles(state, us);
}
BENCHMARK(Pings)->Arg(1)->Arg(16)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void ChannelPages(benchmark::State &state) {
  daved_hostsim::SimDevice sim = daved_hostsim::SimDevice::numbered(1, 1, true);
  sim.channels = 512;
  daved_hostsim::SimDeviceArcp ports;
  if (!ports.start(sim)) {
    state.SkipWithError("no ARCP port");
    return;
  }
  arcp_responder::ArcpResponder &port = *ports.responders(sim.name).at(0);
  arcp_responder::Faults faults;
  faults.page_entries_for_opcode[0x2400] = 20;
  port.set_faults(faults);
  Stack stack;
  dr_device *device = stack.open_manual(sim.arcp_port);
  if (!stack.activate(device)) {
    state.SkipWithError("not ACTIVE");
    return;
  }
  size_t pages = 0;
  for (auto _ : state) {
    const size_t before = port.requests().size();
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
    dr_request_id request = nullptr;
    dr_device_update_component(device, on_result, &request, DR_DEVICE_COMPONENT_TXCHANNELS);
    g_done.erase(request);
    if (request == nullptr || !stack.step_until([&] { return g_done.count(request) != 0; }) ||
        g_done[request] != AUD_SUCCESS) {
      state.SkipWithError("the refresh failed");
      return;
    }
    pages += port.requests().size() - before;
  }
  state.counters["pages_per_refresh"] = double(pages) / double(state.iterations());
  state.counters["pages_per_s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(ChannelPages)->Iterations(50)->Unit(benchmark::kMillisecond);

// In process: requests go to a socket of our own that is only drained; the
// answers are built from the simulated device and handed to the device.
struct InProcess {
  Stack stack;
  int sink = -1;
  dr_device *device = nullptr;
  arcp_bodies::Device sim;

  explicit InProcess(arcp_bodies::Device description) : sim(std::move(description)) {
    sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(sink, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    getsockname(sink, reinterpret_cast<sockaddr *>(&sin), &len);
    device = stack.open_manual(ntohs(sin.sin_port));
    dr_request_id request = nullptr;
    dr_device_query_capabilities(device, on_result, &request);
    answer_until_done(request);
  }
  ~InProcess() { close(sink); }
  void drain() const {
    uint8_t buf[1500];
    while (recv(sink, buf, sizeof buf, 0) > 0) {
    }
  }
  std::optional<arcp_bodies::Request> asked(dr_request_id request) const {
    if (request == nullptr || !request->in_use || g_done.count(request) != 0) {
      return std::nullopt;
    }
    const dgcp_packet *packet = dr_devices_get_request_packet(stack.set, request);
    return arcp_bodies::read_request(
        Bytes(packet->message.bytes, packet->message.bytes + dgcp_size(&packet->message.header)));
  }
  void deliver(dr_request_id request, Bytes message) const {
    message.resize(1500, 0);
    dr_device_handle_response_internal(device, request, reinterpret_cast<const dgcp_header *>(message.data()),
                                       nullptr);
  }
  // Answers one page of the request; false when it is no longer outstanding. Answers are built once
  // per request (its seqnum aside) and kept, so repeated runs measure the device alone.
  bool answer_one(dr_request_id request) {
    const auto parsed = asked(request);
    if (!parsed) {
      return false;
    }
    arcp_bodies::Request key = *parsed;
    key.seq = 0;
    const dgcp_packet *packet = dr_devices_get_request_packet(stack.set, request);
    Bytes asked_bytes(packet->message.bytes, packet->message.bytes + dgcp_size(&packet->message.header));
    asked_bytes[4] = asked_bytes[5] = 0;
    auto built = answers.find(asked_bytes);
    if (built == answers.end()) {
      built = answers.emplace(asked_bytes, arcp_bodies::respond(sim, key)).first;
    }
    Bytes answer = built->second;
    answer[4] = uint8_t(parsed->seq >> 8);
    answer[5] = uint8_t(parsed->seq);
    deliver(request, std::move(answer));
    return true;
  }
  std::map<Bytes, Bytes> answers;
  void answer_until_done(dr_request_id request) {
    g_done.erase(request);
    for (int i = 0; i < 100000 && answer_one(request); i++) {
    }
    drain();
  }
  void refresh(unsigned component) {
    dr_device_mark_component_stale(device, dr_device_component(component));
    dr_request_id request = nullptr;
    dr_device_update_component(device, on_result, &request, component);
    answer_until_done(request);
  }
};

void FullRefresh(benchmark::State &state) {
  const auto channels = static_cast<uint16_t>(state.range(0));
  arcp_bodies::Device sim = arcp_bodies::media_profile("mic", channels);
  sim.page_entries = 20;
  InProcess p(sim);
  if (dr_device_get_state(p.device) != DR_DEVICE_STATE_ACTIVE) {
    state.SkipWithError("not ACTIVE");
    return;
  }
  for (auto _ : state) {
    p.refresh(DR_DEVICE_COMPONENT_TXCHANNELS);
  }
  state.SetItemsProcessed(state.iterations() * channels);
  state.counters["per_channel"] = benchmark::Counter(
      double(state.iterations() * channels), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FullRefresh)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

void LegacyNames(benchmark::State &state) {
  const auto labels = static_cast<uint16_t>(state.range(0));
  arcp_bodies::Device sim = arcp_bodies::legacy_profile("preamp", labels);
  sim.tx_labels = labels;
  for (uint16_t i = 1; i <= labels; i++) {
    sim.labels.push_back({i, i, "L" + std::to_string(i)});
  }
  InProcess p(sim);
  p.refresh(DR_DEVICE_COMPONENT_TXCHANNELS);
  p.refresh(DR_DEVICE_COMPONENT_TXLABELS);
  uint16_t count = 0;
  dr_txchannel **channels = nullptr;
  if (dr_device_get_txchannels(p.device, &count, &channels) != AUD_SUCCESS || count != labels) {
    state.SkipWithError("channels missing");
    return;
  }
  for (auto _ : state) {
    for (unsigned i = 0; i < count; i++) {
      benchmark::DoNotOptimize(dr_txchannel_get_name(channels[i]));
    }
  }
  state.counters["per_name"] = benchmark::Counter(double(state.iterations() * count),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(LegacyNames)->Arg(1024)->Unit(benchmark::kMicrosecond);

void MarksDuringRefresh(benchmark::State &state) {
  arcp_bodies::Device sim = arcp_bodies::media_profile("mic", 512);
  sim.page_entries = 20;
  InProcess p(sim);
  size_t most_in_flight = 0, refused = 0, pages = 0;
  for (auto _ : state) {
    std::deque<dr_request_id> outstanding;
    dr_device_mark_component_stale(p.device, DR_DEVICE_COMPONENT_TXCHANNELS);
    dr_request_id first = nullptr;
    dr_device_update_component(p.device, on_result, &first, DR_DEVICE_COMPONENT_TXCHANNELS);
    g_done.erase(first);
    outstanding.push_back(first);
    for (int round = 0; round < 2000 && !outstanding.empty(); round++) {
      if (!p.answer_one(outstanding.front())) {
        outstanding.pop_front();
        continue;
      }
      pages++;
      // The application's mark and update, between two pages.
      dr_device_mark_component_stale(p.device, DR_DEVICE_COMPONENT_TXCHANNELS);
      dr_request_id again = nullptr;
      if (dr_device_update_component(p.device, on_result, &again, DR_DEVICE_COMPONENT_TXCHANNELS) !=
          AUD_SUCCESS) {
        refused++;
      } else if (again != nullptr) {
        g_done.erase(again);
        outstanding.push_back(again);
      }
      most_in_flight = std::max<size_t>(most_in_flight, dr_devices_num_requests_in_use(p.stack.set));
      if (round % 64 == 0) {
        p.drain();
      }
    }
    p.drain();
  }
  state.counters["most_in_flight"] = double(most_in_flight);
  state.counters["refused_updates"] = double(refused) / double(state.iterations());
  state.counters["pages"] = double(pages) / double(state.iterations());
}
BENCHMARK(MarksDuringRefresh)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
