// Wake-ups of a process that holds one browse and otherwise has nothing to
// do, as an idle control application would: the responder stand-in publishes
// one device, the browse finds it, then for the measuring window (60 s, or
// the seconds given as the first argument) the caller waits on the
// connection's descriptor. The context switches of the engine's thread and
// of the caller's thread, read from /proc, are the wake-ups; the responder's
// own thread stands for another host and is left out. Multicasts, so it runs
// in a private namespace: scripts/netns-run.sh build/bench/bench/dnssd_idle_bench
#include "daved_dns_sd.h"
#include "multicast_dns_responder.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Voluntary plus involuntary context switches of one thread.
long switches_of(const std::string &task) {
  std::ifstream status(task + "/status");
  long total = 0;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return total;
}

// The engine's thread (found by its name) and this one.
long wakeups() {
  long total = switches_of("/proc/self/task/" + std::to_string(syscall(SYS_gettid)));
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return total;
  }
  while (dirent *e = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::ifstream(task + "/comm") >> comm;
    if (comm == "mdns-engine") {
      total += switches_of(task);
    }
  }
  closedir(dir);
  return total;
}

void on_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err, const char *,
               const char *, const char *, void *ctx) {
  if (err == kDNSServiceErr_NoError && (flags & kDNSServiceFlagsAdd)) {
    ++*static_cast<int *>(ctx);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *mark = std::getenv("DAVED_IN_NETNS");
  if (mark == nullptr || std::strcmp(mark, "1") != 0) {
    std::fprintf(stderr, "dnssd_idle_bench multicasts: run it as scripts/netns-run.sh %s\n", argv[0]);
    return 1;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  daved_hostsim::MulticastDnsResponder responder;
  if (!responder.start()) {
    std::fprintf(stderr, "responder cannot start\n");
    return 1;
  }
  daved_hostsim::MdnsService s;
  s.instance = "device-0";
  s.type = "_netaudio-cmc._udp";
  s.host = "device-0";
  s.port = 8800;
  s.txt = {"txtvers=1"};
  responder.add_service(s);
  int found = 0;
  DNSServiceRef browse = nullptr;
  if (DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", "local", on_browse, &found) !=
      kDNSServiceErr_NoError) {
    std::fprintf(stderr, "browse failed\n");
    return 1;
  }
  auto wait_until = [&](std::chrono::steady_clock::time_point end, bool stop_when_found) {
    while (std::chrono::steady_clock::now() < end && !(stop_when_found && found > 0)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{DNSServiceRefSockFD(browse), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) == 1) {
        DNSServiceProcessResult(browse);
      }
    }
  };
  wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10), true);
  if (found == 0) {
    std::fprintf(stderr, "the device was not found\n");
    return 1;
  }
  // The first answers and back-off questions are over after a few seconds.
  wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), false);
  const long before = wakeups();
  const auto t0 = std::chrono::steady_clock::now();
  wait_until(t0 + std::chrono::seconds(seconds), false);
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60;
  const long woken = wakeups() - before;
  std::printf("idle with one browse: %ld wake-ups in %.1f s = %.1f a minute\n", woken, minutes * 60,
              static_cast<double>(woken) / minutes);
  DNSServiceRefDeallocate(browse);
  return 0;
}
