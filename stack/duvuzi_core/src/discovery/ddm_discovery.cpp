// Record discovery: unicast DNS first, then alternating with mDNS.
#include "ddm_discovery.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_interface.h"
#include "aud_log.h"
#include "aud_string.h"

// Looks for a record with up to two unicast DNS queries to the first IPv4 server and turns to mDNS
// when DNS cannot be used or stays silent, trying DNS again after a pause. ddm_discovery_run
// prepares the names and calls lookup_dns. One timer drives the rest through retry_dns_lookup, and
// state tells what its expiry means: the end of a DNS attempt or the end of the pause. Answers go
// straight to the owner's callbacks, so the owner has to end the cycle with
// ddm_discovery_mark_dns_complete or a stop.
struct ddm_discovery {
  aud_env *env = nullptr;
  dt_nslookup *ns = nullptr;
  // The lookup is given the addresses of these entries, so they must stay in place while active.
  dt_nslookup_request requests[2] = {};
  uint16_t type = 0;
  // The names asked for, with a final dot unless dotted_a_name is set. An empty second name means
  // a single query.
  char names[2][DDM_DISCOVERY_NAME_SIZE] = {};
  // The full names sent to the DNS server. Active requests point into these buffers, so
  // release_requests has to run before they are rewritten.
  char query_names[2][DDM_DISCOVERY_NAME_SIZE] = {};
  // Nonzero while the request of the same index holds a slot in ns and must be given back.
  int active[2] = {};
  unsigned state = DDM_DISCOVERY_STATE_STARTING;
  aud_timer_event *timer = nullptr;
  dt_nslookup_callback dns_fn = nullptr;
  void *context = nullptr;
  ddm_discovery_mdns *mdns = nullptr;
  // Set for an A lookup whose name already has a dot; neither the DNS domain nor "local" is then
  // appended.
  int dotted_a_name = 0;
  // Worked out for dotted A names alone; it sends the lookup to mDNS without asking a DNS server.
  int local_name = 0;
};

namespace {

constexpr unsigned k_max_dns_servers = 16;

aud_log_t *log_of(ddm_discovery *d) {
  return d->env != nullptr ? d->env->log : nullptr;
}

// Clearing the flag makes a repeated call harmless, so run, restart and stop can each call this
// without checking.
void release_requests(ddm_discovery *d) {
  for (int i = 0; i < 2; ++i) {
    if (d->active[i]) {
      dt_nslookup_query_done(d->ns, &d->requests[i]);
      d->active[i] = 0;
    }
  }
}

// The DNS timeout and the pause share this timer; state has to match the purpose it is armed for.
aud_error_t arm_timer(ddm_discovery *d, long seconds) {
  aud_utime_t delay = {seconds, 0};
  return aud_timer_event_update_single(d->timer, nullptr, &delay);
}

aud_error_t start_wait_timer(ddm_discovery *d) {
  aud_log(log_of(d), AUD_LOGLEVEL_DEBUG, "%s: DDM discovery DNS lookup wait for 10s\n", "start_wait_timer");
  aud_error_t result = arm_timer(d, DDM_DISCOVERY_DNS_WAIT_S);
  if (result != AUD_SUCCESS) {
    aud_errbuf_t buf;
    aud_log(log_of(d), AUD_LOGLEVEL_ERROR, "%s: Unable to set DDM discovery DNS lookup timeout: %s\n",
            "start_wait_timer", aud_error_message(result, buf));
  }
  return result;
}

// Reached when unicast DNS cannot be used: run mDNS and wait before the next DNS attempt.
aud_error_t mdns_step(ddm_discovery *d) {
  aud_errbuf_t buf;
  // mDNS looks for the first name; the second is tried over unicast DNS alone.
  aud_error_t result = ddm_discovery_mdns_run(d->mdns, d->names[0], d->type == DT_DNS_RR_A, d->dotted_a_name);
  // The error returns before the timer is armed, so no further DNS attempt follows by itself.
  if (result != AUD_SUCCESS) {
    aud_log(log_of(d), AUD_LOGLEVEL_ERROR, "%s: Unable to start mDNS SRV lookup: %s\n", "lookup_dns",
            aud_error_message(result, buf));
    return result;
  }
  // An A lookup over mDNS is answered within the call, and a dotted name is not tried again, so no
  // pause is armed.
  if (d->dotted_a_name) {
    return AUD_SUCCESS;
  }
  d->state = DDM_DISCOVERY_STATE_WAITING;
  result = start_wait_timer(d);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(d), AUD_LOGLEVEL_ERROR, "%s: Unable to start DDM discovery DNS wait timer: %s\n",
            "lookup_dns", aud_error_message(result, buf));
  }
  return result;
}

aud_error_t lookup_dns(ddm_discovery *d) {
  static const char *fn = "lookup_dns";
  aud_errbuf_t buf;
  // A new run may interrupt an attempt or a pause. The old timer must be stopped, or its expiry
  // would be taken for that of the new attempt.
  if (d->state == DDM_DISCOVERY_STATE_DNS_RUNNING || d->state == DDM_DISCOVERY_STATE_WAITING) {
    aud_log(log_of(d), AUD_LOGLEVEL_NOTICE, "%s: DDM lookup query in progress (state %u), restarting", fn,
            d->state);
    aud_timer_event_stop(d->timer);
  }
  release_requests(d);

  // Names under "local" belong to mDNS, so the DNS server is not asked.
  if (d->dotted_a_name && d->local_name) {
    return mdns_step(d);
  }

  aud_sockaddr servers[k_max_dns_servers];
  // Goes in as the capacity of servers and comes back as the count found. The loop below checks
  // both limits, in case more are reported than fit.
  unsigned count = k_max_dns_servers;
  aud_error_t result = aud_inet_get_dns_servers(&count, servers);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(d), AUD_LOGLEVEL_INFO, "%s: Unable to get DNS servers: %s\n", fn,
            aud_error_message(result, buf));
    return mdns_step(d);
  }
  const aud_sockaddr *server = nullptr;
  for (unsigned i = 0; i < count && i < k_max_dns_servers; ++i) {
    // The lookup takes a 32-bit address, so servers of other families are passed over.
    if (servers[i].inet.family == AF_INET) {
      server = &servers[i];
      break;
    }
  }
  if (server == nullptr) {
    aud_log(log_of(d), AUD_LOGLEVEL_INFO, "%s: No IPv4 DNS servers\n", fn);
    return mdns_step(d);
  }
  uint32_t addr = server->inet.addr;
  // Later attempts reuse the lookup and just point it to the current server, which may have
  // changed since the last one.
  if (dt_nslookup_is_initialised(d->ns)) {
    aud_log(log_of(d), AUD_LOGLEVEL_INFO, "%s: Updating DNS address to %x\n", fn, addr);
    result = dt_nslookup_set_dns_addr(d->ns, addr);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(d), AUD_LOGLEVEL_ERROR, "%s: Unable to set DNS server address: %s\n", fn,
              aud_error_message(result, buf));
      return result;
    }
  } else {
    aud_log(log_of(d), AUD_LOGLEVEL_INFO, "%s: Setting DNS address to %x\n", fn, addr);
    result = dt_nslookup_init_with_port(d->ns, addr, DT_NSLOOKUP_DNS_PORT);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(d), AUD_LOGLEVEL_ERROR, "%s: Unable to initialize nslookup: %s\n", fn,
              aud_error_message(result, buf));
      return result;
    }
  }
  // Covers records that are delivered without a request, with the same function and context as the
  // queries below.
  dt_nslookup_set_default_callback(d->ns, d->dns_fn, d->context);

  // Stays empty for a dotted A name, which is therefore queried as given.
  char domain[DDM_DISCOVERY_NAME_SIZE] = "";
  if (!d->dotted_a_name) {
    result = aud_inet_get_dns_domain_name(domain, sizeof domain);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(d), AUD_LOGLEVEL_INFO, "%s: Unable to get DNS domain name: %s\n", fn,
              aud_error_message(result, buf));
      return mdns_step(d);
    }
  }
  const int num_names = d->names[1][0] != '\0' ? 2 : 1;
  for (int i = 0; i < num_names; ++i) {
    d->query_names[i][0] = '\0';
    // The stored "printer." with the domain "lan" gives "printer.lan"; a dotted "printer.lan"
    // stays as it is. The typed null ends the variable argument list.
    aud_strl_concat(d->query_names[i], sizeof d->query_names[i], d->names[i], domain,
                    static_cast<const char *>(nullptr));
    const char *type_name = dt_dns_rr_type_name(d->type);
    aud_log(log_of(d), AUD_LOGLEVEL_DEBUG, "%s: Searching for DNS %s %s\n", fn, type_name ? type_name : "?",
            d->query_names[i]);
  }

  // Stays at STARTING until the queries and the timer are in place, so a failure on the way does
  // not leave DNS_RUNNING behind.
  d->state = DDM_DISCOVERY_STATE_STARTING;
  for (int i = 0; i < num_names; ++i) {
    d->requests[i] = dt_nslookup_request{d->query_names[i], d->type, d->dns_fn, d->context, 0};
    result = dt_nslookup_query(d->ns, &d->requests[i]);
    // Recorded before the result is checked, so a slot taken by a failed query is still given back
    // by release_requests.
    d->active[i] = d->requests[i].slot_ref != 0;
    if (result != AUD_SUCCESS) {
      aud_log(log_of(d), result == AUD_ERR_ADDRNOTAVAIL ? AUD_LOGLEVEL_INFO : AUD_LOGLEVEL_WARNING,
              "%s: Unable to add DNS query: %s\n", fn, aud_error_message(result, buf));
      // If the second query fails, the first stays active and may still answer while mDNS runs.
      return mdns_step(d);
    }
  }
  result = arm_timer(d, DDM_DISCOVERY_DNS_TIMEOUT_S);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(d), AUD_LOGLEVEL_ERROR, "%s: Unable to set DNS lookup timeout: %s\n", fn,
            aud_error_message(result, buf));
    return result;
  }
  d->state = DDM_DISCOVERY_STATE_DNS_RUNNING;
  return AUD_SUCCESS;
}

void retry_dns_lookup(aud_event_cause_t cause, aud_timer_event *timer) {
  if (cause != AUD_EVENT_CAUSE_FIRED) {
    return;
  }
  auto *d = static_cast<ddm_discovery *>(aud_timer_event_user(timer));
  aud_errbuf_t buf;
  aud_log(log_of(d), AUD_LOGLEVEL_DEBUG, "%s: DDM discovery DNS lookup timer expired\n", "retry_dns_lookup");
  // Covers an expiry that was already on its way when the search was completed or stopped.
  if (d->state == DDM_DISCOVERY_STATE_DONE) {
    return;
  }
  if (d->state == DDM_DISCOVERY_STATE_WAITING) {
    // Leaving WAITING first keeps lookup_dns from treating this planned attempt as an interrupted
    // one.
    d->state = DDM_DISCOVERY_STATE_STARTING;
    aud_error_t result = lookup_dns(d);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(d), AUD_LOGLEVEL_ERROR, "%s: Unable to re-start DDM discovery DNS SRV lookup: %s\n",
              "retry_dns_lookup", aud_error_message(result, buf));
    }
    return;
  }
  // The DNS attempt timed out, but its requests stay active until the next lookup_dns, so a late
  // reply still counts. State and timer are set before mDNS runs because an A lookup can deliver
  // its result inside that call; set afterwards, they would undo the DONE of an owner that ends
  // the search there.
  d->state = DDM_DISCOVERY_STATE_WAITING;
  start_wait_timer(d);
  ddm_discovery_mdns_run(d->mdns, d->names[0], d->type == DT_DNS_RR_A, d->dotted_a_name);
}

bool ends_with_local(const char *name) {
  size_t len = std::strlen(name);
  // "printer.local" has 13 characters and is compared from offset 8. The bare word "local" gives
  // false, as something must stand before it.
  return len > 5 && std::strcmp(name + len - 5, "local") == 0;
}

}  // namespace

extern "C" {

// Both callbacks receive the same context. Each failure frees what was made before it, and *out
// stays null until everything exists.
aud_error_t ddm_discovery_new(aud_env *env, ddm_discovery **out, void *context, dt_nslookup_callback dns_fn,
                              ddm_discovery_mdns_result_fn mdns_fn, unsigned mdns_flags) {
  static const char *fn = "ddm_discovery_new";
  if (env == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  aud_errbuf_t buf;
  auto *d = new (std::nothrow) ddm_discovery;
  if (d == nullptr) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: Error creating proxy lookup\n", fn);
    return AUD_ERR_NOMEMORY;
  }
  d->env = env;
  d->context = context;
  d->dns_fn = dns_fn;
  d->ns = dt_nslookup_alloc(env, nullptr, 4);
  if (d->ns == nullptr) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: failed to allocate nslookup\n", fn);
    delete d;
    return AUD_ERR_NOMEMORY;
  }
  aud_error_t result = aud_event_loop_timer_alloc(env->loop, retry_dns_lookup, d, &d->timer);
  if (result != AUD_SUCCESS) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: failed to allocate DNS lookup timer: %s\n", fn,
            aud_error_message(result, buf));
    dt_nslookup_free(d->ns);
    delete d;
    return result;
  }
  result = ddm_discovery_mdns_new(&d->mdns, mdns_fn, mdns_flags, context, env);
  if (result != AUD_SUCCESS) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: failed to allocate mDNS discovery: %s\n", fn,
            aud_error_message(result, buf));
    aud_timer_event_remove(d->timer);
    dt_nslookup_free(d->ns);
    delete d;
    return result;
  }
  *out = d;
  return AUD_SUCCESS;
}

aud_error_t ddm_discovery_run(ddm_discovery *d, const char *name, const char *second_name, uint16_t type) {
  if (d == nullptr || name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (type == DT_DNS_RR_SRV) {
    dt_nslookup_set_notify_end_of_packet(d->ns, 1);
  }
  // Has to come before the buffers are cleared, because active requests still point into
  // query_names.
  release_requests(d);
  std::memset(d->names, 0, sizeof d->names);
  std::memset(d->query_names, 0, sizeof d->query_names);
  d->dotted_a_name = 0;
  d->local_name = 0;
  // Room is left for the dot that makes each name absolute.
  aud_strlcpy(d->names[0], name, sizeof d->names[0] - 1);
  if (second_name != nullptr) {
    aud_strlcpy(d->names[1], second_name, sizeof d->names[1] - 1);
  }
  // An A lookup of "printer.local" sets both flags. A plain "printer" takes the other branch and
  // becomes "printer.", ready for a domain or "local" to be appended.
  if (type == DT_DNS_RR_A && std::strchr(d->names[0], '.') != nullptr) {
    d->dotted_a_name = 1;
    d->local_name = ends_with_local(d->names[0]);
  } else {
    for (auto &n : d->names) {
      // An empty second name must stay empty, since lookup_dns counts the queries by its first
      // character.
      if (n[0] != '\0') {
        std::strcat(n, ".");
      }
    }
  }
  d->type = type;
  return lookup_dns(d);
}

aud_error_t ddm_discovery_stop(ddm_discovery *d) {
  if (d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_log(log_of(d), AUD_LOGLEVEL_INFO, "%s: Stopping discovery\n", "ddm_discovery_stop");
  aud_timer_event_stop(d->timer);
  // Set so that a timer event still to be delivered returns without starting a lookup. A later
  // ddm_discovery_run can start the search again.
  d->state = DDM_DISCOVERY_STATE_DONE;
  release_requests(d);
  return ddm_discovery_mdns_stop(d->mdns);
}

aud_error_t ddm_discovery_stop_processing(ddm_discovery *d) {
  aud_error_t result = ddm_discovery_stop(d);
  // This error means d is null. After another failure d is still valid, and both halves have to
  // stop processing all the same.
  if (result != AUD_ERR_INVALIDPARAMETER) {
    dt_nslookup_stop_processing(d->ns);
    ddm_discovery_mdns_stop_processing(d->mdns);
  }
  return result;
}

// Ends the retry cycle but leaves the DNS requests held until the next run or stop, and leaves a
// running mDNS query alone.
aud_error_t ddm_discovery_mark_dns_complete(ddm_discovery *d) {
  if (d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_timer_event_stop(d->timer);
  d->state = DDM_DISCOVERY_STATE_DONE;
  return AUD_SUCCESS;
}

aud_error_t ddm_discovery_handle_dns_lookup_error(ddm_discovery *d) {
  if (d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // State and timer are left as they are, so the DNS timeout still runs its course. A service
  // query that is already running is not restarted, so errors for both names start it once.
  return ddm_discovery_mdns_run(d->mdns, d->names[0], d->type == DT_DNS_RR_A, d->dotted_a_name);
}

aud_error_t ddm_discovery_delete(ddm_discovery *d) {
  if (d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Has to come before the lookup is freed, since the active requests are given back through ns.
  ddm_discovery_stop(d);
  dt_nslookup_free(d->ns);
  d->ns = nullptr;
  aud_error_t result = ddm_discovery_mdns_delete(d->mdns);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(d), AUD_LOGLEVEL_ERROR, "%s: Unable to delete mDNS discovery\n", "ddm_discovery_delete");
    // d is not freed here: it still holds the timer and the mDNS half that could not be deleted.
    return result;
  }
  d->mdns = nullptr;
  aud_timer_event_remove(d->timer);
  delete d;
  return AUD_SUCCESS;
}

unsigned ddm_discovery_get_state(const ddm_discovery *d) {
  // A null discovery counts as finished.
  return d != nullptr ? d->state : static_cast<unsigned>(DDM_DISCOVERY_STATE_DONE);
}

// Gives null for an index above 1 and for a name not yet built by lookup_dns, as when no DNS
// server was found. The text lies inside d and changes with the next run.
const char *ddm_discovery_get_query_name(const ddm_discovery *d, unsigned index) {
  if (d == nullptr || index > 1 || d->query_names[index][0] == '\0') {
    return nullptr;
  }
  return d->query_names[index];
}

ddm_discovery_mdns *ddm_discovery_get_mdns(ddm_discovery *d) {
  return d != nullptr ? d->mdns : nullptr;
}

}  // extern "C"
