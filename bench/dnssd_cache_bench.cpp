// The multicast DNS engine's cost for what is asked for behind a full cache,
// driven in-process without socket or thread (no namespace needed):
// - FirstBrowseAnswerBehindFullCache/N: the cache holds its limit of 65,536
//   records nobody asks about (a flood); a new browse starts and one response
//   brings N answers for it. Timed from the start of the browse to its first
//   reply waiting on its channel; every answer makes room by evicting one
//   flood record, so the time grows with N, not with the cache.
#include "engine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace daved::mdns;

constexpr uint32_t kIfindex = 7;
constexpr int kCacheLimit = 65536;  // the engine's own
constexpr int kFloodPerMessage = 280;

WireName wire(const char *text) {
  WireName n;
  name_from_text(text, n);
  return n;
}

void fill_with_flood(EngineDriver &driver) {
  for (int sent = 0; sent < kCacheLimit; sent += kFloodPerMessage) {
    MessageWriter w(65535, 0x8400);
    for (int i = sent; i < sent + kFloodPerMessage && i < kCacheLimit; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "flood%05d.local.", i);
      w.add_answer(wire(name), kTypeA, kClassIN, 4500,
                   {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    }
    driver.receive(w.bytes().data(), w.bytes().size(), kIfindex);
  }
  driver.pass();
}

std::vector<uint8_t> browse_answers(int count) {
  MessageWriter w(65535, 0x8400);
  const WireName type = wire("_netaudio-cmc._udp.local.");
  for (int i = 0; i < count; ++i) {
    const WireName target = wire(("device-" + std::to_string(i) + "._netaudio-cmc._udp.local.").c_str());
    w.add_answer(type, kTypePTR, kClassIN, 4500, std::vector<uint8_t>(target.begin(), target.end()));
  }
  return w.bytes();
}

void FirstBrowseAnswerBehindFullCache(benchmark::State &state) {
  const auto answers = browse_answers(static_cast<int>(state.range(0)));
  uint64_t next_id = 1;
  // Set up and torn down outside the timed part.
  std::unique_ptr<EngineDriver> driver;
  std::shared_ptr<ReplyChannel> channel;
  for (auto _ : state) {
    state.PauseTiming();
    driver.reset();
    driver = std::make_unique<EngineDriver>(std::vector<uint32_t>{kIfindex});
    fill_with_flood(*driver);
    OpSpec spec;
    spec.id = next_id++;
    spec.kind = OpKind::browse;
    spec.name = wire("_netaudio-cmc._udp.local.");
    spec.browse_base = spec.name;
    spec.reply_type = "_netaudio-cmc._udp.";
    spec.channel = channel = std::make_shared<ReplyChannel>();
    state.ResumeTiming();
    driver->start_op(std::move(spec));
    driver->receive(answers.data(), answers.size(), kIfindex);
    driver->pass();
    if (channel->take().size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("the browse did not get every answer");
      break;
    }
  }
}

}  // namespace

BENCHMARK(FirstBrowseAnswerBehindFullCache)
    ->Arg(1)
    ->Arg(22)
    ->Arg(280)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
