// The mDNS half of discovery: one DNS-SD query for the name in "local".
#include <cstdio>
#include <cstring>
#include <new>

#include "aud_env.h"
#include "aud_log.h"
#include "aud_string.h"
#include "ddm_discovery.h"
#include "ddm_discovery_mdns_parser.h"
#include "dt_dnssd.h"

// Looks a name up over mDNS in one of two ways. A service lookup starts a DNS-SD query and
// returns; handle_dnssd_query_result later parses each result, adds an address if the flags ask
// for one, and calls result_fn. An address lookup blocks and calls result_fn before
// ddm_discovery_mdns_run returns. The state ties these together: RUNNING and DELIVERED keep a new
// run from starting, while STOPPED silences the handler and allows one.
struct ddm_discovery_mdns {
  aud_env *env = nullptr;
  dt_dnssd *dnssd = nullptr;
  struct dt_dnssd_query_service *query = nullptr;
  ddm_discovery_mdns_result_fn result_fn = nullptr;
  void *context = nullptr;
  unsigned state = DDM_DISCOVERY_MDNS_IDLE;
  unsigned flags = 0;
};

namespace {

// Longest mDNS query name.
constexpr size_t k_query_name_size = 1009;
// How long an address resolution of a found host may block the stepping thread.
constexpr aud_utime_t k_resolve_timeout = {1, 0};

aud_log_t *log_of(ddm_discovery_mdns *m) {
  return m->env != nullptr ? m->env->log : nullptr;
}

// Clearing the pointer lets stop and delete both come through here without deleting the query
// twice.
void delete_query(ddm_discovery_mdns *m) {
  if (m->query != nullptr) {
    dt_dnssd_query_delete(m->query);
    m->query = nullptr;
  }
}

void handle_dnssd_query_result(struct dt_dnssd_query_service *query, void *user, unsigned flags) {
  auto *m = static_cast<ddm_discovery_mdns *>(user);
  // DELIVERED does not end the query: further results are passed on too, and the receiver has to
  // drop those it does not want.
  if (m == nullptr || m->state == DDM_DISCOVERY_MDNS_STOPPED) {
    return;
  }
  // Zeroed, so that an addr of 0 after parsing means that no address was found.
  ddm_discovery_mdns_result result{};
  if (ddm_discovery_mdns_parse_query_results(query, flags, &result) != AUD_SUCCESS) {
    return;
  }
  if ((m->flags & DDM_DISCOVERY_MDNS_FLAG_RESOLVE_ADDRESS) != 0 && result.addr == 0) {
    uint8_t addr[4];
    // Blocks for up to the one second of k_resolve_timeout. On failure the result is dropped with
    // the state unchanged, and a later result can still be delivered.
    if (dt_dnssd_gethostbyname_inet(result.host, addr, &k_resolve_timeout, 0) != AUD_SUCCESS) {
      return;
    }
    std::memcpy(&result.addr, addr, 4);
  }
  // Set before the callback, so that a stop called from within it keeps its STOPPED state.
  m->state = DDM_DISCOVERY_MDNS_DELIVERED;
  if (m->result_fn != nullptr) {
    m->result_fn(m->context, &result);
  }
}

}  // namespace

extern "C" {

aud_error_t ddm_discovery_mdns_new(ddm_discovery_mdns **out, ddm_discovery_mdns_result_fn result_fn,
                                   unsigned flags, void *context, aud_env *env) {
  if (out == nullptr || env == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  auto *m = new (std::nothrow) ddm_discovery_mdns;
  if (m == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  m->env = env;
  m->result_fn = result_fn;
  m->context = context;
  m->flags = flags;
  int rc = dt_dnssd_new_with_size(static_cast<aud_event_loop *>(env->loop), &m->dnssd, 0, 0);
  // Both the code and the pointer are checked; either failure is reported as lack of memory.
  if (rc != 0 || m->dnssd == nullptr) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: Failed to initialise dnssd: %d\n", "ddm_discovery_mdns_new",
            rc);
    delete m;
    return AUD_ERR_NOMEMORY;
  }
  *out = m;
  return AUD_SUCCESS;
}

aud_error_t ddm_discovery_mdns_run(ddm_discovery_mdns *m, const char *name, int a_query, int dotted_name) {
  static const char *fn = "ddm_discovery_mdns_run";
  if (m == nullptr || name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // ddm_discovery calls this in each round of its retry cycle; a query started in an earlier round
  // goes on undisturbed.
  if (m->state == DDM_DISCOVERY_MDNS_RUNNING || m->state == DDM_DISCOVERY_MDNS_DELIVERED) {
    aud_log(log_of(m), AUD_LOGLEVEL_INFO, "%s: mDNS lookup in progress not restarting\n", fn);
    return AUD_SUCCESS;
  }
  m->state = DDM_DISCOVERY_MDNS_IDLE;
  char query_name[k_query_name_size] = "";
  // The caller supplies the dot: "printer." becomes "printer.local". A dotted A name such as
  // "printer.local" is used as it is.
  aud_strl_concat(query_name, sizeof query_name, name, (a_query && dotted_name) ? "" : "local",
                  static_cast<const char *>(nullptr));
  aud_log(log_of(m), AUD_LOGLEVEL_INFO, "%s: Searching for mDNS record %s\n", fn, query_name);
  if (a_query) {
    ddm_discovery_mdns_result result{};
    uint8_t addr[4];
    // Blocks the calling thread for up to one second, and a failure leaves the state at IDLE, so
    // the next run tries again.
    if (dt_dnssd_gethostbyname_inet(query_name, addr, &k_resolve_timeout, 0) != AUD_SUCCESS) {
      return AUD_ERR_DNSSDFAIL;
    }
    std::memcpy(&result.addr, addr, 4);
    aud_strlcpy(result.host, query_name, sizeof result.host);
    // STOPPED rather than DELIVERED, so a later run may resolve the name again. The result carries
    // a host and an address, while its port stays 0.
    m->state = DDM_DISCOVERY_MDNS_STOPPED;
    if (m->result_fn != nullptr) {
      m->result_fn(m->context, &result);
    }
    return AUD_SUCCESS;
  }
  // A query left from before must go before its pointer is overwritten, or it could no longer be
  // deleted.
  delete_query(m);
  m->query = dt_dnssd_query_service(m->dnssd, query_name, handle_dnssd_query_result, m);
  if (m->query == nullptr) {
    aud_log(log_of(m), AUD_LOGLEVEL_ERROR, "%s: Failed to initialise dnssd query", fn);
    return AUD_ERR_NOMEMORY;
  }
  m->state = DDM_DISCOVERY_MDNS_RUNNING;
  return AUD_SUCCESS;
}

aud_error_t ddm_discovery_mdns_stop(ddm_discovery_mdns *m) {
  if (m == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Set first, so a result that arrives while the query is being deleted is ignored.
  m->state = DDM_DISCOVERY_MDNS_STOPPED;
  delete_query(m);
  return AUD_SUCCESS;
}

aud_error_t ddm_discovery_mdns_stop_processing(ddm_discovery_mdns *m) {
  aud_error_t result = ddm_discovery_mdns_stop(m);
  if (result == AUD_SUCCESS && m->dnssd != nullptr) {
    dt_dnssd_stop_processing(m->dnssd);
  }
  return result;
}

aud_error_t ddm_discovery_mdns_delete(ddm_discovery_mdns *m) {
  if (m == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Deletes the query while the dnssd object it was created from still exists.
  ddm_discovery_mdns_stop(m);
  if (m->dnssd != nullptr) {
    dt_dnssd_release(m->dnssd);
  }
  delete m;
  return AUD_SUCCESS;
}

unsigned ddm_discovery_mdns_get_state(const ddm_discovery_mdns *m) {
  // A null object counts as stopped.
  return m != nullptr ? m->state : static_cast<unsigned>(DDM_DISCOVERY_MDNS_STOPPED);
}

}  // extern "C"
