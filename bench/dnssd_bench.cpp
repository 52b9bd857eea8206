// Figures of the DNS-SD provider against the responder stand-in, in a private
// network namespace (scripts/netns-run.sh):
// - PublishToResolve22: from the responder publishing 22 ConMon devices
//   (subtype "KestovAu") to the 22nd resolve reply of a subtype browse that
//   resolves every instance it hears of, as device browsing does;
// - BrowseToResolve/N: N devices already present (22, 100, 1,000), from the
//   start of a cold engine's browse to the last resolve; the counter cpu_ms
//   is the CPU time of the engine's thread and of the caller's thread (the
//   responder's own is left out);
// - ProcessResultRate: replies per second delivered by DNSServiceProcessResult
//   (time spent inside it only), for bursts of browse adds.
#include "daved_dns_sd.h"
#include "engine_thread_time.h"
#include "multicast_dns_responder.h"

#include <benchmark/benchmark.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Discovery {
  DNSServiceRef conn = nullptr;
  int resolved = 0;
  int added = 0;
  bool resolve = true;
};

void on_resolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType err, const char *,
                const char *, uint16_t, uint16_t, const unsigned char *, void *ctx) {
  auto *d = static_cast<Discovery *>(ctx);
  if (err == kDNSServiceErr_NoError) {
    ++d->resolved;
  }
  DNSServiceRefDeallocate(ref);  // one answer ends a resolve
}

void on_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType err,
               const char *name, const char *type, const char *domain, void *ctx) {
  auto *d = static_cast<Discovery *>(ctx);
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd)) {
    return;
  }
  ++d->added;
  if (d->resolve) {
    DNSServiceRef r = d->conn;
    DNSServiceResolve(&r, kDNSServiceFlagsShareConnection, ifindex, name, type, domain, on_resolve, d);
  }
}

daved_hostsim::MdnsService device(int i) {
  daved_hostsim::MdnsService s;
  s.instance = "device-" + std::to_string(i);
  s.type = "_netaudio-cmc._udp";
  s.subtypes = {"KestovAu"};
  s.host = "device-" + std::to_string(i);
  s.port = static_cast<uint16_t>(8800 + i);
  s.txt = {"txtvers=1", "id=00112233445566" + std::to_string(10 + i), "model=Dravel"};
  return s;
}

int64_t this_thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Processes replies until done or the bound passes; the time spent inside
// DNSServiceProcessResult is added to *inside.
template <typename Done>
bool pump(DNSServiceRef conn, Done done, std::chrono::nanoseconds *inside = nullptr) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    pollfd p{DNSServiceRefSockFD(conn), POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      const auto t0 = Clock::now();
      DNSServiceProcessResult(conn);
      if (inside != nullptr) {
        *inside += Clock::now() - t0;
      }
    }
  }
  return true;
}

void run_discovery(benchmark::State &state, bool publish_first, int devices) {
  double cpu_ns = 0;
  for (auto _ : state) {
    daved_hostsim::MulticastDnsResponderOptions opt;
    daved_hostsim::MulticastDnsResponder responder(opt);
    if (!responder.start()) {
      state.SkipWithError("responder cannot start");
      return;
    }
    if (publish_first) {
      for (int i = 0; i < devices; ++i) {
        responder.add_service(device(i));
      }
    }
    Discovery d;
    DNSServiceCreateConnection(&d.conn);
    const int64_t main_cpu0 = this_thread_cpu_ns();
    const int64_t engine_cpu0 = engine_thread_cpu_ns();
    const auto t0 = Clock::now();
    DNSServiceRef browse = d.conn;
    DNSServiceBrowse(&browse, kDNSServiceFlagsShareConnection, 0, "_netaudio-cmc._udp.,KestovAu", "local",
                     on_browse, &d);
    const auto t_publish = Clock::now();
    if (!publish_first) {
      for (int i = 0; i < devices; ++i) {
        responder.add_service(device(i));
      }
    }
    const bool ok = pump(d.conn, [&] { return d.resolved >= devices; });
    const auto t1 = Clock::now();
    cpu_ns += static_cast<double>(this_thread_cpu_ns() - main_cpu0 + engine_thread_cpu_ns() - engine_cpu0);
    DNSServiceRefDeallocate(d.conn);
    if (!ok) {
      state.SkipWithError("not every device resolved in 10 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - (publish_first ? t0 : t_publish)).count());
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ns / 1e6, benchmark::Counter::kAvgIterations);
}

void PublishToResolve22(benchmark::State &state) {
  run_discovery(state, false, 22);
}
void BrowseToResolve(benchmark::State &state) {
  run_discovery(state, true, static_cast<int>(state.range(0)));
}

void ProcessResultRate(benchmark::State &state) {
  const int devices = static_cast<int>(state.range(0));
  daved_hostsim::MulticastDnsResponderOptions opt;
  opt.announce = false;
  daved_hostsim::MulticastDnsResponder responder(opt);
  if (!responder.start()) {
    state.SkipWithError("responder cannot start");
    return;
  }
  for (int i = 0; i < devices; ++i) {
    responder.add_service(device(i));
  }
  int64_t replies = 0;
  for (auto _ : state) {
    Discovery d;
    d.resolve = false;
    DNSServiceCreateConnection(&d.conn);
    DNSServiceRef browse = d.conn;
    DNSServiceBrowse(&browse, kDNSServiceFlagsShareConnection, 0, "_netaudio-cmc._udp", "local", on_browse,
                     &d);
    std::chrono::nanoseconds inside{0};
    const bool ok = pump(
        d.conn, [&] { return d.added >= devices; }, &inside);
    DNSServiceRefDeallocate(d.conn);
    if (!ok) {
      state.SkipWithError("not every device seen in 10 s");
      return;
    }
    replies += d.added;
    state.SetIterationTime(std::chrono::duration<double>(inside).count());
  }
  state.SetItemsProcessed(replies);
}

BENCHMARK(PublishToResolve22)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BrowseToResolve)->Arg(22)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BrowseToResolve)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ProcessResultRate)
    ->Arg(22)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

}  // namespace

int main(int argc, char **argv) {
  const char *mark = std::getenv("DAVED_IN_NETNS");
  if (mark == nullptr || std::strcmp(mark, "1") != 0) {
    std::fprintf(stderr, "dnssd_bench multicasts: run it as scripts/netns-run.sh %s\n", argv[0]);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
