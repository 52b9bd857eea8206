// Reading full ARCP response pages and writing the requests that ask for
// them; the bodies come from the simulated device's builder. Reading must
// stay a negligible part of a 15 ms control round trip and never allocate.
#include "arcp_bodies.h"
#include "arcp_media.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// Counts heap allocations, to show that reading allocates nothing.
static std::atomic<size_t> g_allocations{0};
// Kept out of line: inlined, GCC pairs the free() below with the call of
// operator new and warns of a mismatch that is not there.
[[gnu::noinline]] void *operator new(size_t n) {
  // Counts for the whole program, the benchmark library included, so the readers compare two
  // values instead of using the total. Array new ends up here by default; over-aligned new does
  // not and is not counted.
  g_allocations++;
  // malloc(0) may return null, but operator new must give a valid pointer even for size zero, so
  // one byte is requested instead.
  if (void *p = std::malloc(n ? n : 1)) {
    return p;
  }
  throw std::bad_alloc();
}
// Replaced together with operator new, since memory from malloc must go back through free. A null
// pointer is fine, as free ignores it.
[[gnu::noinline]] void operator delete(void *p) noexcept {
  std::free(p);
}
// The sized form, which the compiler may call when it knows the object's size; free needs no size.
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept {
  std::free(p);
}

namespace {

using arcp_bodies::Bytes;

// A view into the vector, not a copy: the bytes must outlive the returned pointer, so each
// benchmark keeps its page in a local.
const dgcp_header *hdr(const Bytes &m) {
  return reinterpret_cast<const dgcp_header *>(m.data());
}

// Fills both kinds of range, so one helper serves all the opcodes used here.
arcp_bodies::Request request(uint16_t opcode) {
  arcp_bodies::Request r;
  r.opcode = opcode;
  r.ranges = {{1, 0}};
  r.media_ranges = {{1, 1, 0}};
  return r;
}

// A 0x2000 page as full as 1400 bytes allow.
Bytes tx_channel_page() {
  arcp_bodies::Device d;
  for (uint16_t id = 1; id <= 255; id++) {
    // The varying names give each entry its own text, "Output 1" to "Output 255"; how many of them
    // fit the page shows in the entries counter.
    arcp_bodies::add_tx_channel(d, id, 0x0106, "Output " + std::to_string(id));
  }
  return arcp_bodies::respond(d, request(0x2000));
}

// A 0x2400 page as full as 1400 bytes allow.
Bytes media_channel_page() {
  arcp_bodies::Device d;
  for (uint16_t id = 1; id <= 255; id++) {
    arcp_bodies::MediaChannel c;
    c.media_id = id;
    c.position = id;
    // Label and name are both set and differ ("L7" and "ch-7"), so both string lookups in the
    // reading loop have text to find.
    c.label = "L" + std::to_string(id);
    c.name = "ch-" + std::to_string(id);
    d.media_tx_channels.push_back(c);
  }
  return arcp_bodies::respond(d, request(0x2400));
}

Bytes capabilities() {
  arcp_bodies::Device d;
  d.capability_flags = 0x1000;
  // Three media records, so the reader's loop has a chain to walk and not just a single entry.
  d.media = {{3, 2, 64, 64, 32, 32, 8, 8, 1}, {4, 2, 4, 4, 4, 4, 1, 1, 0}, {5, 2, 2, 2, 2, 2, 1, 1, 0}};
  return arcp_bodies::respond(d, request(0x1000));
}

void BM_ReadTxChannelPage(benchmark::State &state) {
  const Bytes m = tx_channel_page();
  const dgcp_header *h = hdr(m);
  // Taken after the page is built, so the builder's allocations stay out of the difference.
  const size_t before = g_allocations;
  for (auto _ : state) {
    uint32_t sum = 0;
    const unsigned n = arcp_204_tx_channels_count(h);
    for (unsigned i = 0; i < n; i++) {
      const uint8_t *e = arcp_204_tx_channels_at_index(h, i);
      const uint8_t *fmt = arcp_204_tx_channel_format(h, e);
      const char *name = arcp_204_tx_channel_label(h, e);
      // Every field read goes into the sum, which is handed to DoNotOptimize below; otherwise the
      // compiler could drop the reads. A missing name adds 0, and the cast keeps a byte above 127
      // from counting as negative.
      sum += arcp_204_tx_channel_id(e) + arcp_204_tx_channel_flags(e) + arcp_channel_format_rate(h, fmt) +
             arcp_channel_format_encoding(h, fmt) + (name ? uint8_t(name[0]) : 0);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["entries"] = arcp_204_tx_channels_count(h);
  state.counters["bytes"] = double(m.size());
  // Divided by the iterations, so a fixed few allocations outside the loop body fade away, while
  // one per page would show as at least 1.
  state.counters["allocs"] = double(g_allocations - before) / double(state.iterations());
}
BENCHMARK(BM_ReadTxChannelPage);

void BM_ReadMediaChannelPage(benchmark::State &state) {
  const Bytes m = media_channel_page();
  const dgcp_header *h = hdr(m);
  const size_t before = g_allocations;
  for (auto _ : state) {
    uint32_t sum = 0;
    const unsigned n = arcp_resource_count(h);
    for (unsigned i = 0; i < n; i++) {
      const uint8_t *el = arcp_resource_at_index(h, i);
      // Room for four segment pointers, on the stack so that reading stays free of allocations;
      // the same 4 is passed as the limit.
      const uint8_t *segs[4];
      const size_t count = dgcp_extensible_data_get_segments(el, segs, 4);
      const char *label = arcp_media_channel_label(h, el);
      const char *name = arcp_media_channel_name(h, el);
      // The format takes two steps: the element yields an offset, which is then resolved against
      // the whole message.
      const uint8_t *fmt = arcp_media_audio_format(h, arcp_media_channel_format_offset(el));
      sum += uint32_t(count) + arcp_media_channel_media_id(el) + arcp_media_channel_flags(el) +
             arcp_media_channel_display_group(el) + arcp_channel_format_encoding(h, fmt) +
             (label ? uint8_t(label[0]) : 0) + (name ? uint8_t(name[0]) : 0);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["entries"] = arcp_resource_count(h);
  state.counters["bytes"] = double(m.size());
  state.counters["allocs"] = double(g_allocations - before) / double(state.iterations());
}
BENCHMARK(BM_ReadMediaChannelPage);

void BM_ReadCapabilities(benchmark::State &state) {
  const Bytes m = capabilities();
  const dgcp_header *h = hdr(m);
  for (auto _ : state) {
    uint32_t sum = arcp_node_query_flags(h) + arcp_node_query_tx_channels(h) + arcp_node_query_status(h) +
                   arcp_node_query_max_display_group_id(h);
    arcp_resource_counts c;
    // The loop has no step of its own: the reader moves seg on to the next record through its
    // second argument, and a null seg ends the walk.
    for (const uint8_t *seg = arcp_node_query_media_resources(h); seg;) {
      sum += arcp_resource_counts_read(seg, &seg, &c) + c.tx_channels + c.rx_flows;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadCapabilities);

void BM_WriteIdList(benchmark::State &state) {
  dgcp_packet p{};
  for (auto _ : state) {
    // The packet is reused, so header and range are set up again in each iteration and every pass
    // writes the same list.
    arcp_msg_head_init_vers(&p.message.header, 0x2809, 1, 0x2010);
    arcp_query_range_init(&p);
    // After each multiple of 3 one id is left out: 1, 2, 3, 5, 6, 8, 9, 11 and so on up to 128.
    // That makes 86 ids with gaps, not one unbroken run.
    for (uint16_t id = 1; id <= 128; id += (id % 3 == 0) ? 2 : 1) {
      arcp_query_range_add_id(&p, id);
    }
    benchmark::DoNotOptimize(p.message.bytes[11]);
  }
  // Read from the packet as the last iteration left it; the value is the same for every iteration.
  state.counters["entries"] = p.message.bytes[11];
}
BENCHMARK(BM_WriteIdList);

void BM_WriteMediaRangeQuery(benchmark::State &state) {
  dgcp_packet p{};
  for (auto _ : state) {
    arcp_msg_head_init_vers(&p.message.header, 0x2809, 1, 0x2400);
    // Starts the ranges afresh in the reused packet before the three are added, so each iteration
    // does equal work.
    arcp_media_query_range_init(&p);
    arcp_media_query_range_add_range(&p, 3, 17, 0);
    arcp_media_query_range_add_range(&p, 4, 2, 0);
    arcp_media_query_range_add_range(&p, 5, 1, 0);
    benchmark::DoNotOptimize(p.message.bytes[17]);
  }
}
BENCHMARK(BM_WriteMediaRangeQuery);

}  // namespace

BENCHMARK_MAIN();
