// Replies of a unicast DNS server driven through the lookup's reply handling
// as replies to the Domain Manager discovery's outstanding SRV question:
// source and id checks, record hand-out, owner matching and SRV selection.
// The lookup's socket is replaced by its send hook, and the DNS-SD provider
// by one that refuses everything, so nothing reaches a network.
//
// Input: chunks of [control][length, 2 bytes big-endian][reply]. Control bit
// 0 puts the outstanding question's id in place of the reply's first two
// bytes, bit 1 sends it from another port than the server's.
//
// Checked: the Domain Manager is named at most once per run, by a non-empty
// host name without a trailing dot.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aud_env.h"
#include "aud_interface.h"
#include "daved_dns_sd_seam.h"
#include "ddm_discovery.h"
#include "dt_nslookup.h"

namespace {

constexpr uint32_t kServer = 0x7F000001;  // as the resolver configuration names it

DNSServiceErrorType refuse_connection(DNSServiceRef *) {
  return kDNSServiceErr_ServiceNotRunning;
}
DNSServiceErrorType refuse_browse(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, const char *,
                                  DNSServiceBrowseReply, void *) {
  return kDNSServiceErr_ServiceNotRunning;
}
DNSServiceErrorType refuse_resolve(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, const char *,
                                   const char *, DNSServiceResolveReply, void *) {
  return kDNSServiceErr_ServiceNotRunning;
}
DNSServiceErrorType refuse_query(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, uint16_t, uint16_t,
                                 DNSServiceQueryRecordReply, void *) {
  return kDNSServiceErr_ServiceNotRunning;
}
DNSServiceErrorType refuse_process(DNSServiceRef) {
  return kDNSServiceErr_BadReference;
}
int no_fd(DNSServiceRef) {
  return -1;
}
void no_deallocate(DNSServiceRef) {}
DNSServiceErrorType refuse_reconfirm(DNSServiceFlags, uint32_t, const char *, uint16_t, uint16_t, uint16_t,
                                     const void *) {
  return kDNSServiceErr_ServiceNotRunning;
}
DNSServiceErrorType refuse_property(const char *, void *, uint32_t *) {
  return kDNSServiceErr_ServiceNotRunning;
}
const daved_dns_sd_provider kNoDnsSd = {refuse_connection, refuse_browse,    refuse_resolve,
                                        refuse_query,      refuse_process,   no_fd,
                                        no_deallocate,     refuse_reconfirm, refuse_property};

struct Run {
  dt_nslookup *lookup = nullptr;
  std::vector<uint16_t> ids;  // of the questions sent
  int found = 0;
};
Run *g_run = nullptr;

void on_question(dt_nslookup *lookup, const uint8_t *packet, size_t length, void *) {
  if (g_run != nullptr && length >= 2) {
    g_run->lookup = lookup;
    g_run->ids.push_back(static_cast<uint16_t>((packet[0] << 8) | packet[1]));
  }
}

void on_found(void *, const char *host, uint16_t) {
  const size_t n = std::strlen(host);
  if (g_run == nullptr || ++g_run->found > 1 || n == 0 || n > 255 || host[n - 1] == '.') {
    std::abort();
  }
}

aud_env *setup() {
  char path[] = "/tmp/daved-fuzz-resolv-XXXXXX";
  const int fd = mkstemp(path);
  const char text[] = "nameserver 127.0.0.1\nsearch example.com\n";
  if (fd < 0 || write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) {
    std::abort();
  }
  close(fd);
  aud_inet_set_resolver_config_path(path);  // read at every run; removed at exit
  static std::string keep(path);
  std::atexit([] { unlink(keep.c_str()); });
  daved_dns_sd_set_provider(&kNoDnsSd);
  dt_nslookup_set_send_hook_for_testing(on_question, nullptr);
  aud_env *env = nullptr;
  if (aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env) != AUD_SUCCESS) {
    std::abort();
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static aud_env *env = setup();
  Run run;
  g_run = &run;
  ddm_client_url_discovery *discovery = nullptr;
  if (ddm_client_url_discovery_new(env, &discovery, on_found, nullptr) != AUD_SUCCESS ||
      ddm_client_url_discovery_run(discovery) != AUD_SUCCESS || run.lookup == nullptr || run.ids.empty()) {
    std::abort();
  }
  aud_sockaddr server{}, other{};
  aud_sockaddr_init_inet(&server, htonl(kServer), DT_NSLOOKUP_DNS_PORT);
  aud_sockaddr_init_inet(&other, htonl(kServer), DT_NSLOOKUP_DNS_PORT + 1);
  size_t pos = 0;
  std::vector<uint8_t> reply;
  while (pos + 3 <= size) {
    const uint8_t control = data[pos];
    const size_t len = std::min<size_t>((size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    reply.assign(data + pos + 3, data + pos + 3 + len);
    pos += 3 + len;
    if ((control & 1) != 0 && reply.size() >= 2) {
      const uint16_t id = run.ids.back();
      reply[0] = static_cast<uint8_t>(id >> 8);
      reply[1] = static_cast<uint8_t>(id);
    }
    dt_nslookup_receive_for_testing(run.lookup, reply.data(), reply.size(), (control & 2) ? &other : &server);
  }
  ddm_client_url_discovery_delete(discovery);
  g_run = nullptr;
  return 0;
}
