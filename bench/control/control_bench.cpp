// The device control library's per-message work on the worker thread: a
// vendor state image (type 8), a one-parameter report (type 11) and a
// standard interface answer (IP and MAC texts) decoded into a record, and an 8-peak metering body converted
// into levels, each through the pure function and through the connection's member (lock, map lookup, effects,
// log lines). Heap allocations per message are counted by replacing the global operator new and reported as a
// counter. The application log's cost per line when it is full (500 lines held, the log window hidden), alone
// and as a device flooding messages from a sender not in the list pays it.
#include <benchmark/benchmark.h>

#include "DavedControl.h"
#include "MeteringLevels.h"
#include "VendorProtocol.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<std::size_t> g_allocations{0};
}

// Kept out of line: inlined, GCC pairs the free() below with the call of
// operator new and warns of a mismatch that is not there.
[[gnu::noinline]] void *operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size ? size : 1)) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void *p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}

namespace {

std::vector<std::uint8_t> vendorBody(std::uint16_t type, std::uint16_t status) {
  std::vector<std::uint8_t> b(kVendorBodySize, 0);
  b[0] = static_cast<std::uint8_t>(type >> 8);
  b[1] = static_cast<std::uint8_t>(type);
  b[2] = static_cast<std::uint8_t>(status >> 8);
  b[3] = static_cast<std::uint8_t>(status);
  return b;
}

std::vector<std::uint8_t> stateImage() {
  auto b = vendorBody(8, 2);
  for (std::size_t id = 4; id < kStateImageEnd; ++id) {
    b[id] = static_cast<std::uint8_t>(id * 3);
  }
  return b;
}

std::vector<std::uint8_t> smallReport() {
  auto b = vendorBody(11, 1);  // not acknowledged: no log line
  b[5] = 30;
  b[7] = 42;
  return b;
}

void reportAllocations(benchmark::State &state, std::size_t before) {
  state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                    benchmark::Counter::kAvgIterations);
}

// An interface-status answer listing one interface: IP and MAC texts.
std::vector<std::uint8_t> interfaceAnswer() {
  std::vector<std::uint8_t> b = {0x07, 0x39, 0x00, 0x11, 0, 0, 0, 0, 0, 1, 0, 0};
  b.resize(12 + 28, 0);
  const std::uint8_t mac[6] = {0x02, 0x4B, 0x53, 1, 1, 1};
  std::copy(mac, mac + 6, b.begin() + 12 + 6);
  const std::uint8_t ip[4] = {10, 10, 1, 1};
  std::copy(ip, ip + 4, b.begin() + 12 + 12);
  return b;
}

void decodePure(benchmark::State &state, const std::vector<std::uint8_t> &body,
                const conmon_vendor_id_t *vendor = &kKestovVendorId) {
  KestovAudioDevice record;
  record.name = "sim-sferon-1";
  const PendingReply pending{{8, 2}, "sim-sferon-1"};
  const DeviceMessage message{record.name, vendor, body.data(), body.size()};
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto effects = decodeDeviceMessage(&record, message, pending);
    benchmark::DoNotOptimize(effects);
    benchmark::DoNotOptimize(record);
  }
  reportAllocations(state, before);
}

void decodeMember(benchmark::State &state, const std::vector<std::uint8_t> &body) {
  DavedControl control;
  KestovAudioDevice record;
  record.name = "sim-sferon-1";
  control.devices.emplace(record.name, record);
  const std::string name = record.name;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    control.applyDeviceMessage(name, &kKestovVendorId, body.data(), body.size());
  }
  reportAllocations(state, before);
}

void BM_DecodeStateImage(benchmark::State &state) {
  decodePure(state, stateImage());
}
void BM_DecodeReport(benchmark::State &state) {
  decodePure(state, smallReport());
}
void BM_DecodeStandardAnswer(benchmark::State &state) {
  decodePure(state, interfaceAnswer(), CONMON_VENDOR_ID_DIZIDAZA);
}
void BM_ApplyStateImage(benchmark::State &state) {
  decodeMember(state, stateImage());
}
void BM_ApplyReport(benchmark::State &state) {
  decodeMember(state, smallReport());
}

std::vector<std::uint8_t> meteringBody() {
  std::vector<std::uint8_t> b = {3, 0, 0, 8, 0, 0};
  for (int i = 0; i < 8; ++i) {
    b.push_back(static_cast<std::uint8_t>(i * 30));
  }
  return b;
}

void BM_MeteringLevels(benchmark::State &state) {
  const auto body = meteringBody();
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto m = readMeteringLevels(body.data(), body.size());
    benchmark::DoNotOptimize(m);
  }
  reportAllocations(state, before);
}

void BM_ApplyMeteringBody(benchmark::State &state) {
  DavedControl control;
  const auto body = meteringBody();
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    control.applyMeteringBody(body.data(), body.size());
  }
  reportAllocations(state, before);
}

// The log holds its 500 lines before the first iteration: every line drops the oldest.
void BM_LogLineIntoFullLog(benchmark::State &state) {
  DavedControl control;
  for (int i = 0; i < DavedControl::logCapacity; ++i) {
    control.log(": line " + juce::String(i));
  }
  const juce::String message = ": Received a message from a Kestov Audio device that isn't in the list.";
  for (auto _ : state) {
    control.log(message);
  }
  if (control.logLines.size() != DavedControl::logCapacity) {
    state.SkipWithError("the log is not full");
  }
}

void BM_ApplyUnlistedSenderIntoFullLog(benchmark::State &state) {
  DavedControl control;
  for (int i = 0; i < DavedControl::logCapacity; ++i) {
    control.log(": line " + juce::String(i));
  }
  auto body = vendorBody(11, 2);
  body[5] = 30;
  const std::string stranger = "sim-stranger";
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    control.applyDeviceMessage(stranger, &kKestovVendorId, body.data(), body.size());
  }
  reportAllocations(state, before);
}

BENCHMARK(BM_DecodeStateImage);
BENCHMARK(BM_DecodeReport);
BENCHMARK(BM_DecodeStandardAnswer);
BENCHMARK(BM_ApplyStateImage);
BENCHMARK(BM_ApplyReport);
BENCHMARK(BM_MeteringLevels);
BENCHMARK(BM_ApplyMeteringBody);
BENCHMARK(BM_LogLineIntoFullLog);
BENCHMARK(BM_ApplyUnlistedSenderIntoFullLog);

}  // namespace

BENCHMARK_MAIN();
