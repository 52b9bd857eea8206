/*
 * Domain Manager discovery.
 *
 * A Daved Domain Manager advertises the SRV record
 * "default._daved-ddm-c._tcp" in the network's DNS domain and by multicast
 * DNS in "local". Discovery asks the host's first IPv4 name server by unicast
 * DNS and falls back to, and keeps alternating with, an mDNS query (5 s of
 * unicast DNS, then mDNS and a 10 s wait, then DNS again) until one of them
 * answers with a host name and a port. Three layers:
 *
 * - ddm_client_url_discovery: the Domain Manager's SRV name and the result
 *   handed to the domain handler (the one most callers use);
 * - ddm_discovery: a generic DNS-then-mDNS record discovery with its timer;
 * - ddm_discovery_mdns: the mDNS part, on the DNS-SD client.
 *
 *   ddm_client_url_discovery *d;
 *   ddm_client_url_discovery_new(env, &d, on_found, ctx);
 *   ddm_client_url_discovery_run(d);
 *   ... step the runtime until on_found(ctx, host, port) ...
 *   ddm_client_url_discovery_stop_processing(d);
 *   ddm_client_url_discovery_delete(d);
 *
 * Only SRV records whose owner is the queried name are accepted. Everything
 * runs on the thread that steps the runtime.
 */
#ifndef DDM_DISCOVERY_H
#define DDM_DISCOVERY_H

#include <stdint.h>

#include "aud_error.h"
#include "dt_nslookup.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_env aud_env;
typedef struct ddm_discovery ddm_discovery;
typedef struct ddm_discovery_mdns ddm_discovery_mdns;
typedef struct ddm_client_url_discovery ddm_client_url_discovery;

#define DDM_DISCOVERY_SERVICE_NAME "default._daved-ddm-c._tcp"
#define DDM_DISCOVERY_NAME_SIZE 256
#define DDM_DISCOVERY_DNS_TIMEOUT_S 5
#define DDM_DISCOVERY_DNS_WAIT_S 10

/* Discovery states. */
enum {
  DDM_DISCOVERY_STATE_STARTING = 0,
  DDM_DISCOVERY_STATE_DNS_RUNNING = 1,
  DDM_DISCOVERY_STATE_WAITING = 2,
  DDM_DISCOVERY_STATE_DONE = 3
};

/* mDNS states. */
enum {
  DDM_DISCOVERY_MDNS_IDLE = 0,
  DDM_DISCOVERY_MDNS_RUNNING = 1,
  DDM_DISCOVERY_MDNS_DELIVERED = 2,
  DDM_DISCOVERY_MDNS_STOPPED = 3
};

/* mDNS flags: also resolve the found host's IPv4 address. */
#define DDM_DISCOVERY_MDNS_FLAG_RESOLVE_ADDRESS 0x1u

#define DDM_DISCOVERY_MDNS_HOST_SIZE 71

typedef struct ddm_discovery_mdns_result {
  uint32_t addr; /* network order; 0 unless resolved */
  char host[DDM_DISCOVERY_MDNS_HOST_SIZE];
  uint16_t port;
} ddm_discovery_mdns_result;

typedef void (*ddm_discovery_mdns_result_fn)(void *context, const ddm_discovery_mdns_result *result);

/* The URL discovery's result: the Domain Manager's host name and port. */
typedef void (*ddm_client_url_discovery_result_fn)(void *context, const char *host, uint16_t port);

/* URL discovery (the Domain Manager's SRV record). */
aud_error_t ddm_client_url_discovery_new(aud_env *env, ddm_client_url_discovery **out,
                                         ddm_client_url_discovery_result_fn result_fn, void *context);
aud_error_t ddm_client_url_discovery_run(ddm_client_url_discovery *discovery);
aud_error_t ddm_client_url_discovery_stop_processing(ddm_client_url_discovery *discovery);
aud_error_t ddm_client_url_discovery_delete(ddm_client_url_discovery *discovery);
/* Its record discovery, for diagnostics. */
ddm_discovery *ddm_client_url_discovery_get_discovery(ddm_client_url_discovery *discovery);

/* Generic record discovery. */
aud_error_t ddm_discovery_new(aud_env *env, ddm_discovery **out, void *context, dt_nslookup_callback dns_fn,
                              ddm_discovery_mdns_result_fn mdns_fn, unsigned mdns_flags);
/* type: DT_DNS_RR_A or DT_DNS_RR_SRV; second_name may be null. */
aud_error_t ddm_discovery_run(ddm_discovery *discovery, const char *name, const char *second_name,
                              uint16_t type);
aud_error_t ddm_discovery_stop(ddm_discovery *discovery);
aud_error_t ddm_discovery_stop_processing(ddm_discovery *discovery);
aud_error_t ddm_discovery_mark_dns_complete(ddm_discovery *discovery);
aud_error_t ddm_discovery_handle_dns_lookup_error(ddm_discovery *discovery);
aud_error_t ddm_discovery_delete(ddm_discovery *discovery);
unsigned ddm_discovery_get_state(const ddm_discovery *discovery);
/* The name as queried by unicast DNS (index 0 or 1), or null. */
const char *ddm_discovery_get_query_name(const ddm_discovery *discovery, unsigned index);
ddm_discovery_mdns *ddm_discovery_get_mdns(ddm_discovery *discovery);

/* mDNS part. */
aud_error_t ddm_discovery_mdns_new(ddm_discovery_mdns **out, ddm_discovery_mdns_result_fn result_fn,
                                   unsigned flags, void *context, aud_env *env);
aud_error_t ddm_discovery_mdns_run(ddm_discovery_mdns *mdns, const char *name, int a_query, int dotted_name);
aud_error_t ddm_discovery_mdns_stop(ddm_discovery_mdns *mdns);
aud_error_t ddm_discovery_mdns_stop_processing(ddm_discovery_mdns *mdns);
aud_error_t ddm_discovery_mdns_delete(ddm_discovery_mdns *mdns);
unsigned ddm_discovery_mdns_get_state(const ddm_discovery_mdns *mdns);

#ifdef __cplusplus
}
#endif

#endif /* DDM_DISCOVERY_H */
