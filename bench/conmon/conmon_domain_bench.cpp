// ConMon through the Domain Manager.
//
// - The control round trip, end to end on loopback: a query sent by the
//   client -> DDP over the TLS channel -> the fake Domain Manager's ConMon
//   peer -> the device -> its reply as a monitoring event -> the client's
//   status handler, stepped as a host steps; beside it the same round trip
//   on the ad-hoc path (IPC to the ConMon server stand-in, which hands the
//   query to the device and sends its reply as a MONITORING_MESSAGE).
//   Reported as p50 and p99 in microseconds. Run it in a private namespace
//   (scripts/netns-run.sh).
// - One queue pass: N control messages queued over 22 names whose lookups
//   have just resolved, all sent in one pass (the pass walks the queue once;
//   the per-message cost shows whether its linear walk matters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "conmon_client.h"
#include "conmon_domain_rig.h"
#include "dapi_core.h"
#include "ddm_lookup_responder.h"
#include "ddp_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

void report_percentiles(benchmark::State &state, std::vector<double> &us) {
  if (us.empty())
    return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

// Sends queries one after the other and times each until its reply reaches the status handler.
void round_trips(benchmark::State &state, conmon_e2e::ConmonDomainRig &rig) {
  std::vector<double> us;
  for (auto _ : state) {
    const size_t before = rig.app.arrivals_of(2);
    const auto t0 = Clock::now();
    if (rig.query("dravel-01") != AUD_SUCCESS ||
        !rig.step_until([&] { return rig.app.arrivals_of(2) > before; }, 5000)) {
      state.SkipWithError("no reply");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    rig.app.arrivals.clear();
    rig.app.results.clear();
  }
  report_percentiles(state, us);
}

void BM_ControlRoundTripThroughDomainManager(benchmark::State &state) {
  conmon_e2e::ConmonDomainRig rig;
  if (!rig.start() || !rig.connect_to_domain_manager() || !rig.choose_domain(rig.kStudio) ||
      !rig.in_studio_with_registrations()) {
    state.SkipWithError("the simulated host did not come up");
    return;
  }
  round_trips(state, rig);
}
BENCHMARK(BM_ControlRoundTripThroughDomainManager)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ControlRoundTripAdHoc(benchmark::State &state) {
  conmon_e2e::ConmonDomainRig rig;
  if (!rig.start() || !rig.step_until([&] { return rig.server->subscriptions().size() == 3; })) {
    state.SkipWithError("the simulated host did not come up");
    return;
  }
  // The device behind the local server answers like the one behind the Domain Manager.
  hostsim::FakeConmonServer *server = rig.server.get();
  const daved_hostsim::SimDevice mic = rig.mic;
  server->remove_device(mic.name);
  server->add_device({mic.name, {{0, 0, 0, 0, 0, 0, 0, 1}, mic.process_id}}, [server,
                                                                              mic](const auto &query) {
    std::vector<uint8_t> body(query.begin() + CONMON_MESSAGE_HEAD_SIZE, query.end());
    body[1] = static_cast<uint8_t>(body[1] - 1);
    server->push_monitoring(mic.name, 2, conmon_e2e::device_message(mic.device_id, mic.process_id, 1, body));
  });
  round_trips(state, rig);
}
BENCHMARK(BM_ControlRoundTripAdHoc)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A client in a managed domain on a component core whose DDP packets are handed to the lookup responder;
// the responder's answers are fed back to the demultiplexer.
struct QueueRig {
  aud_env *env = nullptr;
  dapi_core core{};
  dapi_ddp_demux *demux = nullptr;
  uint8_t send_buffer[1500] = {};
  dapi_active_domain_info active{};
  conmon_client *client = nullptr;
  daved_hostsim::DdmLookupResponder lookups;
  std::vector<std::vector<uint8_t>> answers;
  size_t controls_sent = 0;

  QueueRig() {
    aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env);
    demux = dapi_ddp_demux__alloc();
    dapi_ddp_demux__init(demux, send_buffer, sizeof send_buffer);
    dapi_ddp_demux__config_set_component_id(demux, 1);
    dapi_ddp_demux__set_get_component(demux, &QueueRig::endpoint_of, nullptr, this);
    dapi_ddp_demux__set_on_send_packet(demux, &QueueRig::sent, this);
    const dapi_core_callbacks cb{this,    &QueueRig::env_kind, &QueueRig::demux_of, &QueueRig::domain_of,
                                 nullptr, &QueueRig::ddm_state};
    dapi_core_initialise(&core, env, &cb);
    dapi_core_set_component_id_bounds(&core, 1, 0);
    aud_env_set_context(env, &core, nullptr);
    std::memset(active.domain_uuid.data, 0x5A, sizeof active.domain_uuid.data);
    conmon_client_config *config = conmon_client_config_new("bench");
    conmon_client_new_env(env, config, &client);
    conmon_client_config_delete(config);
    std::vector<daved_hostsim::SimDevice> devices;
    for (int i = 0; i < 22; ++i) {
      daved_hostsim::SimDevice d = daved_hostsim::SimDevice::numbered(i + 1, 1 + i % 3);
      d.networks = {{0, "10.10.0." + std::to_string(20 + i)}};
      devices.push_back(d);
    }
    lookups.set_devices(devices);
    lookups.set_name_lookups_stay_open(true);
  }
  ~QueueRig() {
    conmon_client_delete(client);
    dapi_core_terminate(&core);
    aud_env_set_context(env, nullptr, nullptr);
    dapi_ddp_demux__free(demux);
    aud_env_delete(env);
  }
  void deliver() {
    std::vector<std::vector<uint8_t>> now;
    now.swap(answers);
    for (std::vector<uint8_t> &a : now) {
      ddp_packet_read_info read;
      if (ddp_packet_init_read(&read, a.data(), a.size()) == AUD_SUCCESS)
        dapi_ddp_demux__process_inbound_packet(demux, &read);
    }
  }

  static int32_t env_kind(void *) { return 2; }
  static dapi_ddp_demux *demux_of(void *self) { return static_cast<QueueRig *>(self)->demux; }
  static void domain_of(void *self, dapi_active_domain_info *info) {
    *info = static_cast<QueueRig *>(self)->active;
  }
  static uint32_t ddm_state(void *) { return DAPI_DDM_CONNECTION_STATE_CONNECTED; }
  static dapi_ddp_component *endpoint_of(void *self, uint16_t id) {
    return dapi_component_get_ddp_component(
        dapi_core_component_with_id(&static_cast<QueueRig *>(self)->core, id));
  }
  static aud_error_t sent(void *self, const uint8_t *bytes, size_t length) {
    auto *rig = static_cast<QueueRig *>(self);
    const uint16_t opcode = length >= 28 ? static_cast<uint16_t>(bytes[26] << 8 | bytes[27]) : 0;
    if (opcode == 0x2002) {
      ++rig->controls_sent;
      return AUD_SUCCESS;
    }
    rig->lookups.handle(std::vector<uint8_t>(bytes, bytes + length),
                        [rig](const std::vector<uint8_t> &a) { rig->answers.push_back(a); });
    return AUD_SUCCESS;
  }
};

void BM_QueuePass(benchmark::State &state) {
  QueueRig rig;
  const auto messages = static_cast<size_t>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < 22; ++i)
    names.push_back(daved_hostsim::SimDevice::numbered(i + 1, 1 + i % 3).name);
  conmon_message_body_t body = {};
  body.data[1] = 0x81;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh domain each round: the lookups of the last one are gone, so every message queues.
    rig.active.domain_uuid.data[0] ^= 1;
    dapi_core_on_active_domain_changed(&rig.core);
    aud_event_loop_postprocess_now(rig.env->loop, nullptr);
    rig.answers.clear();
    rig.controls_sent = 0;
    for (size_t i = 0; i < messages; ++i)
      conmon_client_send_control_message(rig.client, nullptr, nullptr, names[i % names.size()].c_str(),
                                         0xFFFF, CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr);
    rig.deliver();  // every lookup resolves; one pass is scheduled
    state.ResumeTiming();
    aud_event_loop_postprocess_now(rig.env->loop, nullptr);
    state.PauseTiming();
    if (rig.controls_sent != messages) {
      state.SkipWithError("not every queued message was sent in the pass");
      return;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
}
BENCHMARK(BM_QueuePass)->Arg(22)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
