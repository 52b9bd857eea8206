// Whole multicast DNS responses fed to the engine's response handling (cache,
// browse and resolve mapping, goodbyes, cache-flush, eviction from a full
// cache), through the driver that replaces its socket and thread, with a
// browse, a subtype browse, a resolve and a record query active.
//
// Input: chunks of [control][length, 2 bytes big-endian][message]. Control
// bit 0 picks the interface (1 or 2), bits 1-3 how far the clock moves before
// the message, bit 4 stops or restarts the resolve, bit 5 the query.
//
// Checked: browse replies are C text without a NUL, with the browsed type and
// "local."; no instance is removed more often than it was added; and once the
// clock has passed every lifetime, every instance added has been removed.
//
// One engine serves every input: after the check the cache is empty, so
// stopping the operations, turning the clock back and starting them again
// gives the next input the engine a fresh one would have.
#include "engine.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace daved::mdns;

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kAdvance[8] = {0,           kSecond / 5,  kSecond / 2,   1100000,
                                  3 * kSecond, 30 * kSecond, 600 * kSecond, 4000 * kSecond};
// Beyond the longest lifetime a record can have.
constexpr uint64_t kPastEveryTtl = (uint64_t{0xFFFFFFFF} + 2) * kSecond;

WireName wire(const char *text) {
  WireName n;
  name_from_text(text, n);
  return n;
}

struct Harness {
  Harness() : driver({1, 2}, 24) { start_ops(); }

  void start_ops() {
    OpSpec browse = spec(1, OpKind::browse, "_netaudio-cmc._udp.local.");
    browse.browse_base = browse.name;
    browse.reply_type = "_netaudio-cmc._udp.";
    driver.start_op(browse);
    OpSpec sub = spec(2, OpKind::browse, "kestovau._sub._netaudio-cmc._udp.local.");
    sub.ifindex = 1;
    sub.browse_base = browse.name;
    sub.reply_type = "_netaudio-cmc._udp.";
    driver.start_op(sub);
    toggle(resolve_on, 3);
    toggle(query_on, 4);
  }

  void reset() {
    for (uint64_t id : {1, 2}) {
      driver.stop_op(id);
    }
    if (resolve_on) {
      toggle(resolve_on, 3);
    }
    if (query_on) {
      toggle(query_on, 4);
    }
    driver.pass();
    channel->take();
    added.clear();
    // The clock offset is the process's: the next input starts where this one did.
    engine_advance_clock(static_cast<uint64_t>(-static_cast<int64_t>(advanced)));
    advanced = 0;
    start_ops();
  }

  OpSpec spec(uint64_t id, OpKind kind, const char *name) {
    OpSpec s;
    s.id = id;
    s.kind = kind;
    s.name = wire(name);
    s.channel = channel;
    return s;
  }

  void toggle(bool &on, uint64_t id) {
    if (on) {
      driver.stop_op(id);
    } else if (id == 3) {
      driver.start_op(spec(3, OpKind::resolve, "dev._netaudio-cmc._udp.local."));
    } else {
      OpSpec q = spec(4, OpKind::query, "dev.local.");
      q.rrtype = kTypeANY;
      driver.start_op(q);
    }
    on = !on;
  }

  void advance(uint64_t us) {
    engine_advance_clock(us);
    advanced += us;
  }

  void check_replies() {
    for (const Reply &r : channel->take()) {
      if (r.ref_id != 1 && r.ref_id != 2) {
        continue;
      }
      if (r.name.empty() || r.name.find('\0') != std::string::npos || r.regtype != "_netaudio-cmc._udp." ||
          r.domain != "local.") {
        std::abort();
      }
      int &n = added[{r.ref_id, r.ifindex, r.name}];
      n += (r.flags & 0x2) != 0 ? 1 : -1;
      if (n < 0) {
        std::abort();  // removed more often than added
      }
    }
  }

  std::shared_ptr<ReplyChannel> channel = std::make_shared<ReplyChannel>();
  EngineDriver driver;
  bool resolve_on = false;
  bool query_on = false;
  uint64_t advanced = 0;
  std::map<std::tuple<uint64_t, uint32_t, std::string>, int> added;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness harness;
  Harness *h = &harness;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t control = data[pos];
    const size_t len = std::min<size_t>((size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    pos += 3;
    if (const uint64_t step = kAdvance[(control >> 1) & 7]; step != 0) {
      // What fell due runs as the engine's loop would run it (the queries
      // too, which is most of a pass's work: only when time has moved).
      h->advance(step);
      h->driver.pass();
      h->check_replies();
    }
    if (control & 0x10) {
      h->toggle(h->resolve_on, 3);
    }
    if (control & 0x20) {
      h->toggle(h->query_on, 4);
    }
    h->driver.receive(data + pos, len, (control & 1) ? 2 : 1);
    pos += len;
  }
  h->advance(kPastEveryTtl);
  h->driver.pass();
  h->check_replies();
  for (const auto &[key, n] : h->added) {
    if (n != 0) {
      std::abort();  // an instance outlived every lifetime
    }
  }
  h->reset();
  return 0;
}
