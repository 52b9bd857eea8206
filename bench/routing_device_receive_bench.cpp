// Figures of a routing device's receive side and flow tables, in process:
// answers from hostsim's ARCP body builder are built once per request and
// replayed, so only the device's handling is measured.
// - RxChannelPages/<n>: a full receive channel refresh (0x3000, or 0x3400 on a
//   media device) of n channels in pages of at most 1400 bytes;
// - RxFlowQuery/<n>: a full receive flow query (0x3200) of n flows: the flow
//   table cleared and refilled, each flow found through the index;
// - LabelQuery/<n>: every one of n transmit labels asked for and set (0x2010);
// - ErrorReport: one receive-flow error report of 128 flows x 2 interfaces.
// The answers are built before the timed loop (the builder's paging is not measured).
// Each reports items/s (channels, flows or labels per second).
//   scripts/netns-run.sh build/bench/bench/routing_device_receive_bench
#include "arcp.h"
#include "arcp_bodies.h"
#include "aud_env.h"
#include "dr_device_internal.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using arcp_bodies::Bytes;

void ignore(dr_device *, dr_request_id, aud_error_t) {}

struct Rig {
  aud_env *env = nullptr;
  dr_devices *set = nullptr;
  dr_device *device = nullptr;
  arcp_bodies::Device sim;
  std::map<Bytes, Bytes> answers;  // by request with its seqnum zeroed

  explicit Rig(arcp_bodies::Device profile) : sim(std::move(profile)) {
    if (aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env) != AUD_SUCCESS ||
        dr_devices_new_env(env, &set) != AUD_SUCCESS ||
        dr_devices_enable_protocol(set, DR_DEVICES_PROTOCOL_INET, nullptr) != AUD_SUCCESS) {
      std::abort();
    }
    dr_device_open_config config{};
    config.address_count = 1;
    config.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
    config.addresses[0].address = htonl(INADDR_LOOPBACK);
    config.addresses[0].port = 4440;
    dr_request_id request = nullptr;
    if (dr_device_open_with_config(set, &config, &device) != AUD_SUCCESS ||
        dr_device_query_capabilities(device, ignore, &request) != AUD_SUCCESS) {
      std::abort();
    }
    run(request);
    if (dr_device_get_state(device) != DR_DEVICE_STATE_ACTIVE) {
      std::abort();
    }
  }
  ~Rig() {
    dr_device_close(device);
    dr_devices_delete(set);
    aud_env_delete(env);
  }

  // Answers the request until it completes.
  void run(dr_request_id request) {
    for (int i = 0; i < 4096 && request != nullptr && request->in_use; i++) {
      const dgcp_packet *packet = dr_devices_get_request_packet(set, request);
      Bytes key(packet->message.bytes, packet->message.bytes + dgcp_size(&packet->message.header));
      key[4] = key[5] = 0;
      auto it = answers.find(key);
      if (it == answers.end()) {
        const auto asked = arcp_bodies::read_request(key);
        if (!asked) {
          std::abort();
        }
        Bytes answer = arcp_bodies::respond(sim, *asked);
        answer.resize(std::max<size_t>(answer.size(), 1400), 0);
        it = answers.emplace(key, std::move(answer)).first;
      }
      dr_device_handle_response_internal(device, request,
                                         reinterpret_cast<const dgcp_header *>(it->second.data()), nullptr);
    }
  }

  void update(unsigned component) {
    dr_device_mark_component_and_children_stale(device, static_cast<dr_device_component>(component), 0);
    while (device->stale[component]) {
      dr_request_id request = nullptr;
      if (dr_device_update_component(device, ignore, &request, component) != AUD_SUCCESS ||
          request == nullptr) {
        std::abort();
      }
      run(request);
    }
  }
};

arcp_bodies::Device legacy(uint16_t rx_channels, uint16_t rx_flows, uint16_t labels) {
  arcp_bodies::Device d;
  d.arcp_version = 0x2809;
  d.tx_channel_count = 64;
  d.rx_channel_count = rx_channels;
  d.tx_slots = 16;
  d.rx_slots = 16;
  d.tx_flows = 8;
  d.rx_flows = rx_flows;
  d.tx_labels = labels;
  d.interfaces = 2;
  d.status = 0x20000;
  d.name = "bench";
  for (uint16_t i = 1; i <= 64; i++) {
    arcp_bodies::add_tx_channel(d, i, 0x100, "Out" + std::to_string(i));
  }
  for (uint16_t i = 1; i <= rx_channels; i++) {
    arcp_bodies::RxChannel c;
    c.id = i;
    c.name = "In" + std::to_string(i);
    c.sub_channel = "Out" + std::to_string(i % 64 + 1);
    c.sub_device = "stage";
    c.flow_mask = 1;
    c.flow_bits = 1;
    d.rx_channels.push_back(c);
  }
  for (uint16_t i = 1; i <= rx_flows; i++) {
    arcp_bodies::RxBundle b;
    b.flow_id = i;
    b.form_280 = true;
    b.slots = 2;
    b.channels = {{static_cast<uint16_t>((2 * i - 1) % rx_channels + 1), 1},
                  {static_cast<uint16_t>((2 * i) % rx_channels + 1), 2}};
    b.addresses = {0x0A0A0002, 0x0A0B0002};
    b.port = 5004;
    d.rx_bundles.push_back(b);
  }
  for (uint16_t i = 1; i <= labels; i++) {
    d.labels.push_back({i, static_cast<uint16_t>(i % 64 + 1), "L" + std::to_string(i)});
  }
  return d;
}

arcp_bodies::Device media(uint16_t rx_channels) {
  arcp_bodies::Device d;
  d.arcp_version = 0x2809;
  d.capability_flags = ARCP_CAPABILITY_MEDIA_RESOURCES | ARCP_CAPABILITY_NAMES_1003;
  d.status = 0x20000;
  d.name = "bench-media";
  arcp_bodies::MediaCounts a;
  a.media_type = 3;
  a.intfs = 2;
  a.rx_channels = rx_channels;
  a.rx_flows = 4;
  a.rx_slots = 4;
  d.media.push_back(a);
  for (uint16_t i = 1; i <= rx_channels; i++) {
    arcp_bodies::MediaChannel c;
    c.media_type = 3;
    c.media_id = i;
    c.position = i;
    c.name = "Rx" + std::to_string(i);
    d.media_rx_channels.push_back(c);
    d.media_rx_subscriptions.push_back({"Mic" + std::to_string(i), "stage", 1, 1, 1});
  }
  return d;
}

void RxChannelPages(benchmark::State &state) {
  const auto n = static_cast<uint16_t>(state.range(0));
  Rig rig(state.range(1) ? media(n) : legacy(n, 4, 0));
  rig.update(DR_DEVICE_COMPONENT_RXCHANNELS);  // builds the answers once
  for (auto _ : state) {
    rig.update(DR_DEVICE_COMPONENT_RXCHANNELS);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["pages"] = static_cast<double>(rig.answers.size());
}
BENCHMARK(RxChannelPages)->Args({512, 0})->Args({512, 1})->Args({2048, 0})->Unit(benchmark::kMicrosecond);

void RxFlowQuery(benchmark::State &state) {
  const auto n = static_cast<uint16_t>(state.range(0));
  Rig rig(legacy(64, n, 0));
  rig.update(DR_DEVICE_COMPONENT_RXFLOWS);  // builds the answers once
  for (auto _ : state) {
    rig.update(DR_DEVICE_COMPONENT_RXFLOWS);
  }
  if (rig.device->rxflows->count != n) {
    state.SkipWithError("not every flow arrived");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(RxFlowQuery)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void LabelQuery(benchmark::State &state) {
  const auto n = static_cast<uint16_t>(state.range(0));
  Rig rig(legacy(8, 1, n));
  rig.update(DR_DEVICE_COMPONENT_TXLABELS);  // builds the answers once
  for (auto _ : state) {
    rig.update(DR_DEVICE_COMPONENT_TXLABELS);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(LabelQuery)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void ErrorReport(benchmark::State &state) {
  arcp_bodies::Device d = legacy(8, 128, 0);
  d.error_flags = 1;
  Rig rig(d);
  arcp_bodies::MessageWriter w(0x2809, 0, ARCP_OP_RX_FLOW_ERROR_FLAGS, arcp_bodies::kStatusSuccess);
  w.reserve_to(28);
  w.u16(14, 1);
  w.u16(16, 128);
  w.u16(18, 2);
  const size_t values = w.append(2 * 128 * 2, 2);
  w.u16(10, static_cast<uint16_t>(values));
  Bytes report = w.finish();
  report.resize(1400, 0);
  uint16_t value = 0;
  for (auto _ : state) {
    // A new value each time, so every entry changes.
    for (size_t i = 0; i < 256; i++) {
      report[values + 2 * i + 1] = static_cast<uint8_t>(value);
    }
    value++;
    dr_request_id request = nullptr;
    dr_devices_allocate_request(rig.set, rig.device, ignore, &request);
    dr_device_handle_response_internal(rig.device, request,
                                       reinterpret_cast<const dgcp_header *>(report.data()), nullptr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(ErrorReport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
