// Discovery of the Domain Manager's SRV record, handed to the domain handler.
#include <cstring>
#include <new>
#include <string>

#include "aud_env.h"
#include "aud_log.h"
#include "ddm_discovery.h"

// Finds one SRV target and port and reports them through result_fn. The object owns a
// ddm_discovery, which brings DNS records to handle_nslookup_result and mDNS answers to
// handle_mdns_result. The first usable answer from either sets done, and later ones are dropped
// until ddm_client_url_discovery_run clears it. Stopping and deleting set done as well, so nothing
// is reported while the discovery is being taken down.
struct ddm_client_url_discovery {
  aud_env *env = nullptr;
  ddm_discovery *discovery = nullptr;
  ddm_client_url_discovery_result_fn result_fn = nullptr;
  int done = 0;
  void *context = nullptr;
};

namespace {

aud_log_t *log_of(ddm_client_url_discovery *u) {
  return u->env != nullptr ? u->env->log : nullptr;
}

void handle_nslookup_result(dt_nslookup *lookup, dt_nslookup_request *request, unsigned rcode,
                            const dt_dns_resource *record) {
  // A record that arrives without a request has no context of its own; ddm_discovery registers the
  // same object as the lookup's default context.
  void *context = request != nullptr ? request->context : dt_nslookup_get_default_context(lookup);
  auto *u = static_cast<ddm_client_url_discovery *>(context);
  if (u == nullptr || u->done) {
    return;
  }
  // A DNS error does not end the search: mDNS is started and done stays 0.
  if (rcode != 0) {
    ddm_discovery_handle_dns_lookup_error(u->discovery);
    return;
  }
  if (record == nullptr || record->type != DT_DNS_RR_SRV || record->rr.srv.target == nullptr) {
    return;
  }
  // Only the record of the name that was asked for may name the Domain
  // Manager; any other SRV record in the reply is someone else's.
  bool owner_queried = false;
  // ddm_discovery can ask for two names. This client passes one, so the second slot gives null.
  for (unsigned i = 0; i < 2; ++i) {
    const char *queried = ddm_discovery_get_query_name(u->discovery, i);
    if (queried != nullptr && dt_dns_name_equal(queried, record->name)) {
      owner_queried = true;
    }
  }
  if (!owner_queried) {
    return;
  }
  std::string target = record->rr.srv.target;
  // DNS writes absolute names with a final dot: "host.lan." becomes "host.lan". A target of "."
  // becomes empty and is refused below.
  if (!target.empty() && target.back() == '.') {
    target.pop_back();
  }
  if (target.empty()) {
    return;
  }
  // Set before the callback, so that a result_fn which starts a new run does not have its cleared
  // flag overwritten afterwards.
  u->done = 1;
  // Stops the timer that would otherwise start mDNS or another DNS attempt.
  ddm_discovery_mark_dns_complete(u->discovery);
  if (u->result_fn != nullptr) {
    // The text lives in a local string, so the receiver must copy it to keep it.
    u->result_fn(u->context, target.c_str(), record->rr.srv.port);
  }
}

void handle_mdns_result(void *context, const ddm_discovery_mdns_result *result) {
  auto *u = static_cast<ddm_client_url_discovery *>(context);
  if (u == nullptr || u->done || result == nullptr || result->port == 0 || result->host[0] == '\0') {
    return;
  }
  u->done = 1;
  if (u->result_fn != nullptr) {
    u->result_fn(u->context, result->host, result->port);
  }
}

}  // namespace

extern "C" {

aud_error_t ddm_client_url_discovery_new(aud_env *env, ddm_client_url_discovery **out,
                                         ddm_client_url_discovery_result_fn result_fn, void *context) {
  if (env == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  auto *u = new (std::nothrow) ddm_client_url_discovery;
  if (u == nullptr) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: Unable to create DDM path discovery\n",
            "ddm_client_url_discovery_new");
    return AUD_ERR_NOMEMORY;
  }
  u->env = env;
  u->result_fn = result_fn;
  u->context = context;
  // u is the context of both handlers, which cast it back to this type.
  aud_error_t result =
      ddm_discovery_new(env, &u->discovery, u, handle_nslookup_result, handle_mdns_result, 6);
  if (result != AUD_SUCCESS) {
    // ddm_discovery_new frees its own parts when it fails, so u is all that is left.
    delete u;
    return result;
  }
  *out = u;
  return AUD_SUCCESS;
}

aud_error_t ddm_client_url_discovery_run(ddm_client_url_discovery *u) {
  if (u == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Must come before the start, as both handlers drop everything while done is set.
  u->done = 0;
  return ddm_discovery_run(u->discovery, DDM_DISCOVERY_SERVICE_NAME, nullptr, DT_DNS_RR_SRV);
}

aud_error_t ddm_client_url_discovery_stop_processing(ddm_client_url_discovery *u) {
  if (u == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  u->done = 1;
  return ddm_discovery_stop_processing(u->discovery);
}

aud_error_t ddm_client_url_discovery_delete(ddm_client_url_discovery *u) {
  static const char *fn = "ddm_client_url_discovery_delete";
  if (u == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  u->done = 1;
  aud_error_t result = ddm_discovery_stop(u->discovery);
  // When stopping or deleting fails, u stays allocated and muted; it is not freed under a
  // discovery that still points to it.
  if (result != AUD_SUCCESS) {
    aud_log(log_of(u), AUD_LOGLEVEL_ERROR, "%s: Unable to stop URL discovery\n", fn);
    return result;
  }
  result = ddm_discovery_delete(u->discovery);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(u), AUD_LOGLEVEL_ERROR, "%s: Unable to delete DDM discovery\n", fn);
    return result;
  }
  delete u;
  return AUD_SUCCESS;
}

// The discovery remains owned by u and must not be used after u is deleted.
ddm_discovery *ddm_client_url_discovery_get_discovery(ddm_client_url_discovery *u) {
  return u != nullptr ? u->discovery : nullptr;
}

}  // extern "C"
