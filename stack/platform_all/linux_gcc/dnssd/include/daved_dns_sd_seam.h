/*
 * Seams of the DNS-SD provider for tests.
 *
 * The DNSService* calls of daved_dns_sd.h go through a provider table. By
 * default it is the in-process multicast DNS engine; a test of a DNS-SD user
 * installs a scripted fake in its place and restores the engine afterwards:
 *
 *   const daved_dns_sd_provider *prev = daved_dns_sd_set_provider(&fake_table);
 *   ... exercise the code under test ...
 *   daved_dns_sd_set_provider(prev);
 *
 * The engine keeps its timers on the monotonic clock plus a test offset, so
 * TTL expiry, goodbyes and reconfirmation are tested without waiting.
 */
#ifndef DAVED_DNS_SD_SEAM_H
#define DAVED_DNS_SD_SEAM_H

#include "daved_dns_sd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct daved_dns_sd_provider {
  DNSServiceErrorType (*create_connection)(DNSServiceRef *sdRef);
  DNSServiceErrorType (*browse)(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                const char *regtype, const char *domain, DNSServiceBrowseReply callBack,
                                void *context);
  DNSServiceErrorType (*resolve)(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                 const char *name, const char *regtype, const char *domain,
                                 DNSServiceResolveReply callBack, void *context);
  DNSServiceErrorType (*query_record)(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                      DNSServiceQueryRecordReply callBack, void *context);
  DNSServiceErrorType (*process_result)(DNSServiceRef sdRef);
  int (*ref_sock_fd)(DNSServiceRef sdRef);
  void (*ref_deallocate)(DNSServiceRef sdRef);
  DNSServiceErrorType (*reconfirm_record)(DNSServiceFlags flags, uint32_t interfaceIndex,
                                          const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                          uint16_t rdlen, const void *rdata);
  DNSServiceErrorType (*get_property)(const char *property, void *result, uint32_t *size);
} daved_dns_sd_provider;

/* Installs a provider (null: the engine) and returns the one it replaces.
 * Only while no reference of the replaced provider is alive. */
const daved_dns_sd_provider *daved_dns_sd_set_provider(const daved_dns_sd_provider *provider);

/* The multicast DNS engine's table. */
const daved_dns_sd_provider *daved_dns_sd_engine_provider(void);

/* Moves the engine's clock forward and lets it act on what fell due. */
void daved_dns_sd_test_advance_clock(uint64_t microseconds);

/* How long the engine would sleep now, in milliseconds, until its nearest
 * deadline; -1 when no engine runs. */
int64_t daved_dns_sd_test_next_wakeup_ms(void);

/* Runs fn on the engine's thread and waits for it: what fn changes (links
 * removed and made anew, say) reaches the engine as one burst once fn
 * returns. 0, or -1 when no engine runs. */
int daved_dns_sd_test_on_engine_thread(void (*fn)(void *context), void *context);

#ifdef __cplusplus
}
#endif

#endif
