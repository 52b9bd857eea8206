// Inbound DDP through the Domain Manager channel: frames per second, and the
// latency from the fake Domain Manager's write to the component's receive
// callback, with the runtime stepped as the application steps it (one
// blocking step at a time, dapi_utils_step). Run it inside a private network
// namespace (scripts/netns-run.sh); it uses loopback only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "TlsVerify.h"
#include "dapi.h"
#include "dapi_auth.h"
#include "dapi_component.h"
#include "dapi_core.h"
#include "dapi_utils.h"
#include "ddm_channel_server.h"
#include "fake_domain_manager.h"
#include "test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fields are plain, not atomic, so they rely on the receive callback running inside
// dapi_utils_step on the benchmark's own thread. The count is never reset, so each loop waits for
// a target above the current value.
struct Received {
  size_t count = 0;
  Clock::time_point last;
};

void on_event(dapi_component *, const dapi_component_event *) {}

void on_receive(void *context, const dapi_ddp_component__on_recv_msg *) {
  // The context is the address of Setup::received, handed over when the component was created.
  auto *r = static_cast<Received *>(context);
  ++r->count;
  r->last = Clock::now();
}

// A routed packet from the Domain Manager to a component: one message with
// a 64-byte payload.
std::vector<uint8_t> packet_to(uint16_t component) {
  // These 36 bytes are fixed except offsets 14 and 15, which carry the component's id high byte
  // first: 0x0102 becomes 0x01, 0x02.
  std::vector<uint8_t> p = {0x00,
                            0x18,
                            0x00,
                            0x01,
                            0x10,
                            0x00,
                            0x02,
                            0x08,
                            0x08,
                            0x40,
                            0x12,
                            0x34,
                            0x56,
                            0x78,
                            static_cast<uint8_t>(component >> 8),
                            static_cast<uint8_t>(component),
                            0x08,
                            0x41,
                            0xFF,
                            0xFF,
                            0xFF,
                            0xFF,
                            0x00,
                            0x00,
                            0x00,
                            0x4C,
                            0x20,
                            0x03,
                            0x00,
                            0x04,
                            0x00,
                            0x40,
                            0x00,
                            0x01,
                            0x00,
                            0x00};
  // With 64 filler bytes after the 36 above, each frame is 100 bytes long.
  p.resize(p.size() + 64, 0x5A);
  return p;
}

// One connected stack and fake Domain Manager for the whole program.
struct Setup {
  // The fake manager is fully configured before dm.start(), and the connect comes last. Failures
  // are not thrown: ok stays false, and both benchmarks check it before they touch anything else
  // here.
  Setup() {
    const auto &pki = daved_test::TestPki::get();
    // The test root has to be in place before the connect, because the fake manager presents a
    // leaf from the same test PKI.
    dapi_auth__set_builtin_trust_for_testing(pki.builtinRoot.certPem().c_str(),
                                             pki.v1PinLeaf.fingerprint().c_str());
    dm.setHttpsIdentity({pki.builtinLeaf.certPem(), pki.builtinLeaf.keyPem()});
    dm.setChannelIdentity({pki.builtinLeaf.certPem(), pki.builtinLeaf.keyPem()});
    dm.setCredentials("user", "secret", "token-1");
    dm.setChannelProtocolVersions({2});
    dm.onHttp("GET", "/dapi", [](const hostsim::FakeHttpRequest &) {
      return hostsim::FakeHttpResponse{200, "application/json", "[\"v2\"]"};
    });
    hostsim::DdmChannelSession::Config config;
    config.token = "token-1";
    server = std::make_unique<hostsim::DdmChannelServer>(dm, config);
    dm.start();
    // Leaving here keeps component null, frame empty and ok false.
    if (dapi_new(&api) != AUD_SUCCESS) {
      return;
    }
    component = dapi_component_new(aud_env_get_dapi_core(dapi_get_env(api)), &received, on_event, on_receive);
    dapi_utils_ddm_config settings;
    // Zeroing first gives every setting not assigned below a defined value.
    std::memset(&settings, 0, sizeof settings);
    settings.enabled = 1;
    std::snprintf(settings.host, sizeof settings.host, "localhost");
    settings.port = dm.httpsPort();
    std::snprintf(settings.username, sizeof settings.username, "user");
    std::snprintf(settings.password, sizeof settings.password, "secret");
    // The chain stops at the first failure, so no connect is tried without a component, and a
    // successful return still counts only if the handler reports the connected state.
    ok = component != nullptr &&
         dapi_utils_ddm_connect_blocking(&settings, dapi_get_domain_handler(api), dapi_get_runtime(api),
                                         nullptr) == AUD_SUCCESS &&
         daved_domain_handler_get_state(dapi_get_domain_handler(api)) == DDH_STATE_CONNECTED;
    // The id exists only once the component does, so the frame is built here, once, and the loops
    // push the same bytes each time. Id 0 is never sent, since ok is false in that case.
    frame = packet_to(component != nullptr ? dapi_component_get_id(component) : 0);
  }
  // The component goes before the api whose core it was created on. The fake manager and its
  // server are members, so they outlive this body and are still there while the client side is
  // taken down.
  ~Setup() {
    dapi_component_delete(component);
    dapi_delete(api);
  }

  // Declared before server, which is constructed on it: members are destroyed in reverse order, so
  // the server goes first.
  hostsim::FakeDomainManager dm;
  std::unique_ptr<hostsim::DdmChannelServer> server;
  dapi *api = nullptr;
  dapi_component *component = nullptr;
  Received received;
  std::vector<uint8_t> frame;
  bool ok = false;
};

// Built on the first call, ahead of the timed loop, so connecting is never measured. Later calls
// get the same object, and a failed connect is not tried again.
Setup &setup() {
  static Setup s;
  return s;
}

void BM_InboundDdpFramesPerSecond(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("could not connect to the fake Domain Manager");
    return;
  }
  const size_t batch = static_cast<size_t>(state.range(0));
  auto session = s.server->latest();
  daved_runtime *rt = dapi_get_runtime(s.api);
  for (auto _ : state) {
    // Relative to the running count: with 3000 messages already received and a batch of 1000, the
    // target is 4000.
    size_t target = s.received.count + batch;
    for (size_t i = 0; i < batch; ++i) {
      session->push_ddp(s.frame);
    }
    // Ends on the count, not on a number of steps, because one step need not deliver exactly one
    // message.
    while (s.received.count < target) {
      dapi_utils_step(rt);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
// Wall time is used because a blocking step spends time waiting, which CPU time would leave out of
// the rate.
BENCHMARK(BM_InboundDdpFramesPerSecond)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Only one frame is under way at a time, so the figure holds no queueing behind earlier frames.
void BM_WriteToReceiveLatency(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("could not connect to the fake Domain Manager");
    return;
  }
  auto session = s.server->latest();
  daved_runtime *rt = dapi_get_runtime(s.api);
  for (auto _ : state) {
    size_t target = s.received.count + 1;
    // Taken before the push, so the cost of the write itself is part of the latency.
    auto written = Clock::now();
    session->push_ddp(s.frame);
    while (s.received.count < target) {
      dapi_utils_step(rt);
    }
    // Uses the callback's own time stamp, which leaves out the return from the step and the loop's
    // check. The value is in seconds, as SetIterationTime expects.
    state.SetIterationTime(std::chrono::duration<double>(s.received.last - written).count());
  }
}
BENCHMARK(BM_WriteToReceiveLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
