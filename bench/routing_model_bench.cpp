// The routing model of one device: building it (new, limits, limits done,
// current capabilities, first rebuild) and rebuilding it after a change of
// current counts, for a small, a medium, a large and the largest device the
// model accepts; and walking an id set's members. Each run reports the
// model's bytes and the allocations per iteration (the rebuild allocates
// nothing). Allocations are counted by interposing malloc and calloc, so the
// counts exist only in trees without a sanitizer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "routing_model.h"
#include "routing_model_rx.h"
#include "routing_model_tx.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define COUNT_ALLOCATIONS 1
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
#endif

namespace {

uint64_t g_allocations = 0;

}  // namespace

#ifdef COUNT_ALLOCATIONS
extern "C" void *malloc(size_t size) {
  g_allocations++;
  return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) {
  g_allocations++;
  return __libc_calloc(count, size);
}
#endif

namespace {

constexpr drm_media_type AUDIO = DAVED_MEDIA_TYPE_AUDIO;

drm_media_capabilities caps(uint16_t interfaces, uint16_t tx_channels, uint16_t tx_labels, uint16_t tx_flows,
                            uint16_t tx_slots, uint16_t rx_slots, uint16_t rx_channels, uint16_t rx_flows) {
  return {interfaces, tx_channels, tx_labels, tx_flows, tx_slots, 0, rx_slots, rx_channels, rx_flows, 0};
}

drm_struct_sizes routing_sizes() {
  drm_struct_sizes s;
  drm_struct_sizes_init_defaults(&s);
  s.txchannel = 192;
  s.rxchannel = 392;
  s.rxflow = 488;
  return s;
}

// The routing device's sequence for an audio-only device; null when refused.
drm_device *build(const drm_media_capabilities &limits) {
  const drm_struct_sizes sizes = routing_sizes();
  drm_device *d = nullptr;
  if (drm_device_new(&sizes, &d) != AUD_SUCCESS) {
    return nullptr;
  }
  if (drm_device__add_limits_for_media(d, AUDIO, &limits) != AUD_SUCCESS ||
      drm_device__add_limit_for_display_groups(d, 4) != AUD_SUCCESS ||
      drm_device__limits_done(d) != AUD_SUCCESS ||
      drm_device_update_capabilities_for_media(d, AUDIO, &limits) != AUD_SUCCESS) {
    drm_device_delete(d);
    return nullptr;
  }
  drm_device_update_model(d);
  return d;
}

// 65535 channels each way and as many labels, 1024 transmit flows of 64 slots,
// and as many receive flows of 8 slots as still fit under the storage cap.
drm_media_capabilities largest_limits() {
  drm_media_capabilities l = caps(2, 65535, 65535, 1024, 64, 8, 65535, 0);
  uint32_t lo = 0;
  uint32_t hi = 65535;
  while (lo < hi) {
    const uint32_t mid = (lo + hi + 1) / 2;
    l.rx_flows = static_cast<uint16_t>(mid);
    drm_device *d = build(l);
    if (d) {
      lo = mid;
      drm_device_delete(d);
    } else {
      hi = mid - 1;
    }
  }
  l.rx_flows = static_cast<uint16_t>(lo);
  return l;
}

const drm_media_capabilities &device_limits(int64_t which) {
  static const drm_media_capabilities devices[] = {
      caps(1, 2, 2, 2, 2, 2, 2, 2),             // 2 x 2
      caps(2, 64, 64, 32, 8, 8, 64, 32),        // 64 x 64
      caps(2, 512, 1024, 128, 8, 8, 512, 128),  // 512 x 512
      largest_limits(),                         // the largest
  };
  return devices[which];
}

void describe(benchmark::State &state, const drm_media_capabilities &l, drm_device *d) {
  state.counters["bytes"] = static_cast<double>(drm_device_storage_size(d));
  state.counters["tx_ch"] = l.tx_channels;
  state.counters["rx_ch"] = l.rx_channels;
  state.counters["labels"] = l.tx_labels;
  state.counters["tx_flows"] = l.tx_flows;
  state.counters["tx_slots"] = l.tx_slots;
  state.counters["rx_flows"] = l.rx_flows;
  state.counters["rx_slots"] = l.rx_slots;
}

void BM_BuildModel(benchmark::State &state) {
  const drm_media_capabilities &l = device_limits(state.range(0));
  uint64_t allocations = 0;
  drm_device *last = nullptr;
  for (auto _ : state) {
    const uint64_t before = g_allocations;
    drm_device *d = build(l);
    allocations = g_allocations - before;
    benchmark::DoNotOptimize(d);
    state.PauseTiming();
    drm_device_delete(last);
    last = d;
    state.ResumeTiming();
  }
  describe(state, l, last);
  state.counters["allocs"] = static_cast<double>(allocations);
  drm_device_delete(last);
}
BENCHMARK(BM_BuildModel)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_RebuildAfterChange(benchmark::State &state) {
  const drm_media_capabilities &l = device_limits(state.range(0));
  drm_device *d = build(l);
  if (!d) {
    state.SkipWithError("model refused");
    return;
  }
  drm_media_capabilities half = l;
  half.tx_channels = static_cast<uint16_t>(l.tx_channels / 2);
  half.rx_channels = static_cast<uint16_t>(l.rx_channels / 2);
  half.rx_flows = static_cast<uint16_t>(l.rx_flows / 2);
  uint64_t allocations = 0;
  bool flip = false;
  for (auto _ : state) {
    const uint64_t before = g_allocations;
    flip = !flip;
    drm_device_update_capabilities_for_media(d, AUDIO, flip ? &half : &l);
    drm_device_update_model(d);
    allocations += g_allocations - before;
    benchmark::DoNotOptimize(d->tx->channels[0]);
  }
  describe(state, l, d);
  state.counters["allocs"] = static_cast<double>(allocations);  // over all iterations
  drm_device_delete(d);
}
BENCHMARK(BM_RebuildAfterChange)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// A 65535-id set with members spread evenly over it.
std::vector<uint8_t> spread_bitmap(drm_idset &set, uint16_t members) {
  std::vector<uint8_t> bitmap(8192);
  drm_idset_initialise(&set, 8192, bitmap.data());
  for (uint32_t i = 0; i < members; i++) {
    drm_idset_add(&set, static_cast<uint16_t>(1 + i * (65535 / members)));
  }
  return bitmap;
}

// All members, one get_nth_element call each.
void BM_IdsetWalkMembers(benchmark::State &state) {
  drm_idset set;
  std::vector<uint8_t> bitmap = spread_bitmap(set, static_cast<uint16_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint16_t n = 0; n < set.count; n++) {
      sum += drm_idset_get_nth_element(&set, n);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["members"] = set.count;
}
BENCHMARK(BM_IdsetWalkMembers)->Arg(8)->Arg(512)->Arg(8192)->Unit(benchmark::kMicrosecond);

// For comparison: the n-th member found by testing ids 1 to the capacity one by one.
uint16_t nth_by_ids(const drm_idset &set, uint16_t n) {
  unsigned seen = 0;
  for (uint32_t id = 1; id <= set.capacity; id++) {
    if ((set.bitmap[(id - 1) / 8] >> ((id - 1) % 8)) & 1u) {
      if (seen++ == n) {
        return static_cast<uint16_t>(id);
      }
    }
  }
  return 0;
}

void BM_IdsetWalkMembersIdById(benchmark::State &state) {
  drm_idset set;
  std::vector<uint8_t> bitmap = spread_bitmap(set, static_cast<uint16_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint16_t n = 0; n < set.count; n++) {
      sum += nth_by_ids(set, n);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["members"] = set.count;
}
BENCHMARK(BM_IdsetWalkMembersIdById)->Arg(8)->Arg(512)->Arg(8192)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
