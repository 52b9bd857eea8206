// A burst of announcements, as when every device of a large network powers
// up at once: N devices (10,000, or the count given as the first argument)
// announce themselves once each, one datagram apiece (PTR, subtype PTR, SRV,
// TXT and A, as a device announces), sent back to back from port 5353 to the
// group while a subtype browse runs. Nobody answers the browse's questions,
// so what is filed came from the announcements alone; a datagram lost to a
// full socket buffer stays lost. Printed per run: the devices filed (browse
// adds), the time from the first datagram to the last add, and the CPU time
// of the engine's thread. A second run also resolves every instance it hears
// of on the same connection, as device browsing does, answered from what the
// announcements left in the cache. Multicasts, so it runs in a private
// namespace: scripts/netns-run.sh build/bench/bench/dnssd_burst_bench
#include "daved_dns_sd.h"
#include "engine_thread_time.h"
#include "dns_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using daved::mdns::MessageWriter;
using daved::mdns::WireName;

constexpr uint16_t kCacheFlushIN = 0x8001;

WireName wire(const std::string &text) {
  WireName n;
  daved::mdns::name_from_text(text, n);
  return n;
}

std::vector<uint8_t> bytes_of(const WireName &n) {
  return std::vector<uint8_t>(n.begin(), n.end());
}

// One device's announcement, with the TTLs a device gives its records.
std::vector<uint8_t> announcement(int i) {
  const std::string label = "device-" + std::to_string(i);
  const WireName type = wire("_netaudio-cmc._udp.local.");
  const WireName sub = wire("KestovAu._sub._netaudio-cmc._udp.local.");
  const WireName full = wire(label + "._netaudio-cmc._udp.local.");
  const WireName host = wire(label + ".local.");
  const uint16_t port = static_cast<uint16_t>(8800 + i % 1000);
  std::vector<uint8_t> srv = {0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  srv.insert(srv.end(), host.begin(), host.end());
  std::vector<uint8_t> txt;
  const std::string id = "00112233" + std::to_string(10000000 + i);
  for (const std::string &item : {std::string("txtvers=1"), "id=" + id, std::string("model=Dravel")}) {
    txt.push_back(static_cast<uint8_t>(item.size()));
    txt.insert(txt.end(), item.begin(), item.end());
  }
  MessageWriter w(1440, 0x8400);
  w.add_answer(type, daved::mdns::kTypePTR, daved::mdns::kClassIN, 4500, bytes_of(full));
  w.add_answer(sub, daved::mdns::kTypePTR, daved::mdns::kClassIN, 4500, bytes_of(full));
  w.add_answer(full, daved::mdns::kTypeSRV, kCacheFlushIN, 120, srv);
  w.add_answer(full, daved::mdns::kTypeTXT, kCacheFlushIN, 4500, txt);
  w.add_answer(host, daved::mdns::kTypeA, kCacheFlushIN, 120,
               {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  return w.bytes();
}

// A device's socket: port 5353, to the group, looped back to the engine.
int open_sender() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const unsigned char loop = 1;
  const unsigned char ttl = 255;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    return -1;
  }
  // What the group loops back to this socket is never read.
  ::shutdown(fd, SHUT_RD);
  return fd;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

struct Run {
  DNSServiceRef conn = nullptr;
  bool resolve = false;
  int added = 0;
  int resolved = 0;
  Clock::time_point last_change;
};

void on_resolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType err, const char *,
                const char *, uint16_t, uint16_t, const unsigned char *, void *ctx) {
  auto *run = static_cast<Run *>(ctx);
  if (err == kDNSServiceErr_NoError) {
    ++run->resolved;
    run->last_change = Clock::now();
  }
  DNSServiceRefDeallocate(ref);  // one answer ends a resolve
}

void on_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType err,
               const char *name, const char *type, const char *domain, void *ctx) {
  auto *run = static_cast<Run *>(ctx);
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd)) {
    return;
  }
  ++run->added;
  run->last_change = Clock::now();
  if (run->resolve) {
    DNSServiceRef r = run->conn;
    DNSServiceResolve(&r, kDNSServiceFlagsShareConnection, ifindex, name, type, domain, on_resolve, run);
  }
}

bool burst(const std::vector<std::vector<uint8_t>> &datagrams, bool resolve) {
  const int sender = open_sender();
  if (sender < 0) {
    std::fprintf(stderr, "dnssd_burst_bench: cannot open the devices' socket: %s\n", std::strerror(errno));
    return false;
  }
  Run run;
  run.resolve = resolve;
  DNSServiceCreateConnection(&run.conn);
  DNSServiceRef browse = run.conn;
  DNSServiceBrowse(&browse, kDNSServiceFlagsShareConnection, 0, "_netaudio-cmc._udp.,KestovAu", "local",
                   on_browse, &run);
  // The browse's first question has gone out before the devices speak.
  pollfd p{DNSServiceRefSockFD(run.conn), POLLIN, 0};
  ::poll(&p, 1, 100);
  const long rss0 = rss_kib();
  const int64_t cpu0 = engine_thread_cpu_ns();
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  group.sin_addr.s_addr = htonl(0xE00000FB);
  const auto t0 = Clock::now();
  run.last_change = t0;
  for (const auto &d : datagrams) {
    ::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
  }
  const auto sent = Clock::now();
  const int devices = static_cast<int>(datagrams.size());
  auto done = [&] { return resolve ? run.resolved >= devices : run.added >= devices; };
  // Until all are filed, or nothing new has come for 3 s (the rest is lost),
  // at most 40 s.
  while (!done() && Clock::now() - run.last_change < std::chrono::seconds(3) &&
         Clock::now() - t0 < std::chrono::seconds(40)) {
    if (::poll(&p, 1, 10) == 1) {
      DNSServiceProcessResult(run.conn);
    }
  }
  const double seconds = std::chrono::duration<double>(run.last_change - t0).count();
  const double cpu_s = static_cast<double>(engine_thread_cpu_ns() - cpu0) / 1e9;
  std::printf("%-16s devices %6d  filed %6d", resolve ? "browse+resolve" : "browse", devices, run.added);
  if (resolve) {
    std::printf("  resolved %6d", run.resolved);
  }
  std::printf("  time %7.3f s  (sent in %.3f s)  engine cpu %7.3f s  rss +%ld KiB\n", seconds,
              std::chrono::duration<double>(sent - t0).count(), cpu_s, rss_kib() - rss0);
  std::fflush(stdout);
  DNSServiceRefDeallocate(run.conn);
  ::close(sender);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *mark = std::getenv("DAVED_IN_NETNS");
  if (mark == nullptr || std::strcmp(mark, "1") != 0) {
    std::fprintf(stderr, "dnssd_burst_bench multicasts: run it as scripts/netns-run.sh %s\n", argv[0]);
    return 1;
  }
  const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (devices <= 0 || devices > 1000000) {
    std::fprintf(stderr, "dnssd_burst_bench: device count out of range\n");
    return 2;
  }
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(static_cast<size_t>(devices));
  for (int i = 0; i < devices; ++i) {
    datagrams.push_back(announcement(i));
  }
  // Each run has an engine of its own (the last reference stops it), so the
  // second starts from an empty cache.
  for (bool resolve : {false, true}) {
    if (!burst(datagrams, resolve)) {
      return 1;
    }
  }
  return 0;
}
