// The browse object: configuration per domain, start and stop, and the
// component events that follow the Daved domain.
#include "db_browse.h"

#include <cstring>
#include <new>

#include "aud_log.h"
#include "dapi_component.h"
#include "dapi_core.h"
#include "dapi_domain_lookup.h"
#include "db_adhoc_browse.h"
#include "db_domain_browse.h"
#include "db_sap_browse.h"
#include "db_domain_sub_browser.h"
#include "sap_sdp.h"

// Owns the result network and up to four sub-browsers that fill it: ad-hoc, SAP, domain and domain
// SDP. configure_domain decides from the domain's policies and the requested types which of them
// exist, and start_common applies the filter and configuration and starts them. With a component,
// its events lead to domain_changed, which stops, rebuilds and restarts the sub-browsers, while
// received messages go to the lookups. Without one, the ad-hoc domain is configured once at
// creation. Settings are kept here because the sub-browsers are replaced, whereas the network
// lasts as long as the browse.
struct db_browse {
  aud_env *env = nullptr;
  bool running = false;
  daved_domain_uuid domain{};
  uint32_t domain_policy = 0;
  uint32_t access_policy = 0;
  // Null when the environment has no dapi core; the browse then stays in the ad-hoc domain.
  dapi_component *component = nullptr;
  dapi_domain_lookup *device_lookups = nullptr;
  dapi_domain_sdp_lookup *sdp_lookups = nullptr;
  db_browse_config config{};
  // Tells a configuration chosen or defaulted at start from the one filled in at creation.
  bool config_given = false;
  db_browse_types types = 0;
  db_browse_network *network = nullptr;
  // The number of ad-hoc browses for the types, used as the lower bound for the socket limit.
  uint32_t num_browses = 0;
  // Zero means that no limit was set and the ad-hoc browser keeps its own.
  uint32_t max_sockets = 0;
  int discover_port_zero = 0;
  uint32_t start_delay = 0;
  // Set on a change to the ad-hoc domain; makes the next ad-hoc start use start_delay.
  bool delayed_start = false;
  bool has_filter = false;
  daved_id64 filter{};
  db_adhoc_browse *adhoc = nullptr;
  db_sap_browse *sap = nullptr;
  db_domain_browse *domain_browse = nullptr;
  db_domain_sdp_browse *domain_sdp = nullptr;
  void *context = nullptr;
  db_browse_sockets_changed_fn sockets_changed = nullptr;
  db_browse_domain_change_fn domain_change = nullptr;
};

namespace {

// Either of these types calls for the SAP sub-browser, and so for one socket of the limit.
constexpr uint32_t kSapTypes = DB_BROWSE_TYPE_SAP | DB_BROWSE_TYPE_DDM_SDP;

// The ad-hoc domain is marked by an identifier with all bytes 0xFF, distinct from the all-zero one
// left after a failed configuration.
daved_domain_uuid adhoc_domain() {
  daved_domain_uuid d;
  std::memset(d.data, 0xFF, sizeof d.data);
  return d;
}

bool same_domain(const daved_domain_uuid &a, const daved_domain_uuid &b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

aud_log_t *log_of(const db_browse *b) {
  return b->env != nullptr ? b->env->log : nullptr;
}

// Clears the pointers as well, since the rest of the code takes null to mean that a sub-browser
// does not exist.
void delete_sub_browsers(db_browse *b) {
  db_adhoc_browse_delete(b->adhoc);
  b->adhoc = nullptr;
  db_domain_browse_delete(b->domain_browse, 0);
  b->domain_browse = nullptr;
  db_domain_sdp_browse_delete(b->domain_sdp, 0);
  b->domain_sdp = nullptr;
  db_sap_browse_delete(b->sap);
  b->sap = nullptr;
}

// Passes the ad-hoc browser's notice on to the owner's callback. The context is the browse, set in
// configure_domain right after the ad-hoc browser is made.
void impl_adhoc_sockets_changed_cb(db_adhoc_browse *adhoc) {
  auto *b = static_cast<db_browse *>(db_adhoc_browse_get_context(adhoc));
  if (b != nullptr && b->sockets_changed != nullptr) {
    b->sockets_changed(b);
  }
}

// db_browse_configure_domain
aud_error_t configure_domain(db_browse *b, const daved_domain_uuid &domain, uint32_t policy,
                             uint32_t access) {
  // Records the domain, empties the network and replaces all sub-browsers, without starting any.
  // Each needs its policy bit and a matching type; without browse access none is made and the call
  // still succeeds. The domain argument may be b->domain itself, so it must not be cleared before
  // it has been copied.
  static const char *const kFn = "db_browse_configure_domain";
  b->domain = domain;
  b->domain_policy = policy;
  b->access_policy = access;
  db_browse_network_clear(b->network, 0);
  delete_sub_browsers(b);
  if (!(access & DB_ACCESS_POLICY_BROWSE)) {
    return AUD_SUCCESS;
  }
  aud_error_t err = AUD_SUCCESS;
  if ((policy & DB_DOMAIN_POLICY_ADHOC) && (b->types & DB_BROWSE_DEVICE_TYPES)) {
    err = db_adhoc_browse_new(b->env, b->types, b->network, &b->adhoc);
    if (err != AUD_SUCCESS) {
      aud_log(log_of(b), AUD_LOGLEVEL_WARNING, "%s: Error constructing Adhoc browsing : %d\n", kFn, err);
      goto failed;
    }
    // A new ad-hoc browser knows nothing of earlier settings, so the callback and the port-zero
    // choice are given again.
    db_adhoc_browse_set_context(b->adhoc, b);
    db_adhoc_browse_set_sockets_changed_callback(b->adhoc, impl_adhoc_sockets_changed_cb);
    db_adhoc_browse_set_discover_port_zero(b->adhoc, b->discover_port_zero);
  }
  if ((policy & DB_DOMAIN_POLICY_SAP) && (b->types & kSapTypes)) {
    err = db_sap_browse_new(b->env, b->network, &b->sap);
    if (err != AUD_SUCCESS) {
      aud_log(log_of(b), AUD_LOGLEVEL_WARNING, "%s: Error constructing SAP browsing : %d\n", kFn, err);
      // A SAP failure is not fatal: it is logged, and the ad-hoc browser made above remains.
      return AUD_SUCCESS;
    }
  }
  if ((policy & DB_DOMAIN_POLICY_DDM_LOOKUP) && (b->types & DB_BROWSE_DEVICE_TYPES)) {
    err = db_domain_browse_new(b, b->types, b->network, b->device_lookups, &b->domain_browse);
    if (err != AUD_SUCCESS) {
      goto failed;
    }
  }
  if ((policy & DB_DOMAIN_POLICY_DDM_SDP) && (b->types & DB_BROWSE_TYPE_DDM_SDP)) {
    err = db_domain_sdp_browse_new(b, b->types, b->network, b->sdp_lookups, &b->domain_sdp);
    if (err != AUD_SUCCESS) {
      goto failed;
    }
  }
  return AUD_SUCCESS;
failed:
  // Nothing half-built is left behind: the sub-browsers made so far go, and the stored domain is
  // zeroed.
  delete_sub_browsers(b);
  b->domain = daved_domain_uuid{};
  return err;
}

// A null id stands for no filter. Called on each change and again at start, since configure_domain
// may have made new sub-browsers that lack it.
void hand_filter(db_browse *b) {
  const daved_id64 *id = b->has_filter ? &b->filter : nullptr;
  if (b->adhoc != nullptr) {
    db_adhoc_browse_set_id64_filter(b->adhoc, id);
  }
  if (b->domain_browse != nullptr) {
    db_domain_browse_set_id64_filter(b->domain_browse, id);
  }
}

// Stops every sub-browser that runs (the ad-hoc and domain ones without
// reports) and empties the result network without reports: for a stop, and
// for a start that fails part-way, so that nothing reports while the browse
// is stopped.
void stop_sub_browsers(db_browse *b) {
  if (b->adhoc != nullptr) {
    db_adhoc_browse_stop(b->adhoc, 0);
  }
  if (b->domain_browse != nullptr &&
      db_domain_browse_get_state(b->domain_browse) != DB_DOMAIN_STATE_STOPPED) {
    db_domain_browse_stop(b->domain_browse, 0);
  }
  if (b->domain_sdp != nullptr && db_domain_sdp_browse_get_state(b->domain_sdp) != DB_DOMAIN_STATE_STOPPED) {
    db_domain_sdp_browse_stop(b->domain_sdp, 0);
  }
  if (b->sap != nullptr) {
    db_sap_browse_stop(b->sap);
  }
  db_browse_network_clear(b->network, 0);
}

// db_browse_start_common
aud_error_t start_common(db_browse *b) {
  // Covers a start through a domain change before the owner has given any configuration.
  if (!b->config_given) {
    db_browse_config_init_defaults(&b->config);
    b->config_given = true;
  }
  aud_error_t err = AUD_SUCCESS;
  // With a component the sub-browsers are rebuilt at each start from its current domain. Without
  // one, those made at creation are used again after a stop. The masks match those in
  // domain_changed, so that stored and incoming policies compare equal.
  if (b->component != nullptr) {
    err = configure_domain(b, dapi_component_get_domain_uuid(b->component),
                           dapi_component_get_domain_policy(b->component) & 0xF,
                           dapi_component_get_domain_access_policy(b->component) & 0x1);
    if (err != AUD_SUCCESS) {
      return err;
    }
  }
  hand_filter(b);
  // Kept apart from err because a failed ad-hoc start need not fail the whole start; it is judged
  // at the end.
  aud_error_t adhoc_result = AUD_SUCCESS;
  if (b->adhoc != nullptr) {
    if (b->max_sockets != 0) {
      err = db_adhoc_browse_set_max_sockets(b->adhoc, b->max_sockets);
      if (err != AUD_SUCCESS) {
        return err;
      }
    }
    // The delay applies after a change to the ad-hoc domain. The flag is cleared on success, so a
    // failed start keeps the delay for the next try.
    adhoc_result = db_adhoc_browse_start_config(b->adhoc, &b->config, b->delayed_start ? b->start_delay : 0);
    if (adhoc_result == AUD_SUCCESS) {
      b->delayed_start = false;
    }
  }
  if (b->sap != nullptr) {
    // SAP listens on the interface of the first network only.
    err = db_sap_browse_open(b->sap, b->config.interface_indexes[0], SAP_GROUP_AES67);
    if (err != AUD_SUCCESS) {
      stop_sub_browsers(b);
      return err;
    }
  }
  if (b->domain_browse != nullptr) {
    err = db_domain_browse_start_config(b->domain_browse, &b->config);
  }
  // Skipped if the domain browser failed. With no domain browser, err is still success from the
  // steps above.
  if (err == AUD_SUCCESS && b->domain_sdp != nullptr) {
    err = db_domain_sdp_browse_start_config(b->domain_sdp, &b->config);
  }
  if (err != AUD_SUCCESS) {
    stop_sub_browsers(b);
    return err;
  }
  // The ad-hoc failure counts when no domain sub-browser exists. With a domain browser running,
  // the start succeeds despite it.
  if (b->domain_browse == nullptr && b->domain_sdp == nullptr && adhoc_result != AUD_SUCCESS) {
    stop_sub_browsers(b);
    return adhoc_result;
  }
  // Set after all starts have succeeded; events are enabled last, so that a domain change meets a
  // browse that is fully started.
  b->running = true;
  if (b->component != nullptr) {
    dapi_component_set_events_enable(b->component, 1);
  }
  return AUD_SUCCESS;
}

// db_browse_dapi_domain_changed
void domain_changed(db_browse *b, const daved_domain_uuid &domain, uint32_t policy, uint32_t access) {
  // Masked as in start_common, for comparison with the stored values.
  policy &= 0xF;
  access &= 0x1;
  if (!same_domain(domain, b->domain)) {
    if (policy == b->domain_policy && access == b->access_policy) {
      return;
    }
    // Moving to the ad-hoc domain from another one makes the next ad-hoc start wait for
    // start_delay.
    if (same_domain(domain, adhoc_domain())) {
      b->delayed_start = true;
    }
  }
  // The owner is called twice: with 0 while the old sub-browsers still exist, and with 1 after the
  // new ones have been set up.
  if (b->domain_change != nullptr) {
    const db_browse_domain_change change{b, 0};
    b->domain_change(&change);
  }
  // Noted now, because configure_domain deletes these sub-browsers before the answer is needed.
  const bool had_local = b->adhoc != nullptr || b->sap != nullptr;
  if (b->adhoc != nullptr) {
    // Stopped with reports, unlike in stop_sub_browsers, as the browse itself goes on in the new
    // domain.
    db_adhoc_browse_stop(b->adhoc, 1);
  }
  if (b->sap != nullptr) {
    db_sap_browse_stop(b->sap);
  }
  if (b->domain_browse != nullptr &&
      db_domain_browse_get_state(b->domain_browse) != DB_DOMAIN_STATE_STOPPED) {
    db_domain_browse_stop(b->domain_browse, 1);
  }
  if (b->domain_sdp != nullptr && db_domain_sdp_browse_get_state(b->domain_sdp) != DB_DOMAIN_STATE_STOPPED) {
    db_domain_sdp_browse_stop(b->domain_sdp, 1);
  }
  // Stays false if configuring or starting fails below; start_common sets it again on success.
  b->running = false;
  if (b->device_lookups != nullptr) {
    dapi_domain_lookup_deregister_all(b->device_lookups);
  }
  if (configure_domain(b, domain, policy, access) == AUD_SUCCESS) {
    start_common(b);
  }
  if (b->domain_change != nullptr) {
    const db_browse_domain_change change{b, 1};
    b->domain_change(&change);
  }
  // The sockets may differ if local sub-browsers existed before or the browse is now in the ad-hoc
  // domain.
  if ((had_local || same_domain(b->domain, adhoc_domain())) && b->sockets_changed != nullptr) {
    b->sockets_changed(b);
  }
}

// Turns component events into calls with full arguments: a policy event carries one value, so the
// domain and the other policy are taken from what is stored.
void db_browse__on_event(dapi_component *component, const dapi_component_event *event) {
  auto *b = static_cast<db_browse *>(dapi_component_get_context(component));
  if (b == nullptr || event == nullptr) {
    return;
  }
  switch (event->type) {
    case DAPI_COMPONENT_EVENT_DOMAIN_CHANGED:
      domain_changed(b, event->domain_uuid, event->domain_policy, event->access_policy);
      break;
    case DAPI_COMPONENT_EVENT_DDM_CONNECTION:
      db_domain_browse_on_ddm_connection_state_changed(b->domain_browse);
      db_domain_sdp_browse_on_ddm_connection_state_changed(b->domain_sdp);
      break;
    case DAPI_COMPONENT_EVENT_DOMAIN_POLICY:
      domain_changed(b, b->domain, event->domain_policy, b->access_policy);
      break;
    case DAPI_COMPONENT_EVENT_ACCESS_POLICY:
      domain_changed(b, b->domain, b->domain_policy, event->access_policy);
      break;
    default:
      break;
  }
}

// Here the context is the browse itself, not the component. Messages reach a lookup only while the
// sub-browser that uses it exists.
void db_browse__on_recv_msg(void *context, const dapi_ddp_component__on_recv_msg *received) {
  auto *b = static_cast<db_browse *>(context);
  if (b == nullptr) {
    return;
  }
  if (b->domain_browse != nullptr) {
    dapi_domain_lookup_process_message(b->device_lookups, received);
  }
  if (b->domain_sdp != nullptr) {
    dapi_domain_sdp_lookup_process_message(b->sdp_lookups, received);
  }
}

// Also cleans up a partly built browse. Sub-browsers go first, since they were given the lookups
// and the network; the lookups go before the component they were made with.
void free_browse(db_browse *b) {
  delete_sub_browsers(b);
  dapi_domain_lookup_delete(b->device_lookups);
  dapi_domain_sdp_lookup_delete(b->sdp_lookups);
  db_browse_network_delete(b->network);
  if (b->component != nullptr) {
    dapi_component_delete(b->component);
  }
  delete b;
}

}  // namespace

// True for a connected domain that is neither unset nor ad-hoc. A null browse or one without a
// component reports the ad-hoc domain and so gives false.
bool db_browse_domain_usable(const db_browse *b) {
  const daved_domain_uuid d = db_browse_get_domain_uuid(b);
  return !same_domain(d, daved_domain_uuid{}) && !same_domain(d, adhoc_domain()) &&
         db_browse_get_ddm_connection_state(b) == DAPI_DDM_CONNECTION_STATE_CONNECTED;
}

namespace {

aud_error_t db_browse_new_internal(aud_env *env, db_browse_types types, db_browse **out) {
  // Only the low eight bits count: types 0x100 is refused like 0, and 0x101 is stored as 0x1.
  if ((types & 0xFFu) == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *b = new (std::nothrow) db_browse;
  if (b == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  b->env = env;
  b->types = types & 0xFFu;
  b->num_browses = db_adhoc_browse_num_browses_for_types(b->types);
  db_browse_config_init_defaults(&b->config);
  b->network = db_browse_network_new(&b->config, b->types);
  if (b->network == nullptr) {
    free_browse(b);
    return AUD_ERR_NOMEMORY;
  }
  db_browse_network_set_context(b->network, b);
  dapi_core *core = aud_env_get_dapi_core(env);
  // With a core, the sub-browsers wait for start_common, which asks the component for the domain.
  // Without one there is nobody to ask, so the ad-hoc domain is configured here.
  if (core != nullptr) {
    b->component = dapi_component_new(core, b, db_browse__on_event, db_browse__on_recv_msg);
    if (b->component == nullptr) {
      free_browse(b);
      return AUD_ERR_NOMEMORY;
    }
    aud_error_t err = dapi_domain_lookup_new(env, b->component, &b->device_lookups);
    if (err == AUD_SUCCESS) {
      err = dapi_domain_sdp_lookup_new(env, b->component, &b->sdp_lookups);
    }
    if (err != AUD_SUCCESS) {
      free_browse(b);
      return err;
    }
  } else {
    const aud_error_t err = configure_domain(b, adhoc_domain(), DB_DOMAIN_POLICY_ADHOC | DB_DOMAIN_POLICY_SAP,
                                             DB_ACCESS_POLICY_BROWSE);
    if (err != AUD_SUCCESS) {
      free_browse(b);
      return err;
    }
  }
  *out = b;
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

// After the parameter check, the output is null on failure and set on success.
aud_error_t db_browse_new(aud_env *env, db_browse_types types, db_browse **out) {
  if (env == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  return db_browse_new_internal(env, types, out);
}

// Stops first, so that events are disabled before the sub-browsers are taken apart.
void db_browse_delete(db_browse *b) {
  if (b == nullptr) {
    return;
  }
  db_browse_stop(b);
  free_browse(b);
}

// Copies the configuration, or takes the defaults for null, and refuses while running.
aud_error_t db_browse_start_config(db_browse *b, const db_browse_config *config) {
  if (b == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (b->running) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (config != nullptr) {
    b->config = *config;
  } else {
    db_browse_config_init_defaults(&b->config);
  }
  b->config_given = true;
  return start_common(b);
}

void db_browse_stop(db_browse *b) {
  if (b == nullptr) {
    return;
  }
  // Done even when the browse is not running, because events can still be enabled after a failed
  // restart and would start it again.
  if (b->component != nullptr) {
    dapi_component_set_events_enable(b->component, 0);
  }
  b->delayed_start = false;
  if (!b->running) {
    return;
  }
  stop_sub_browsers(b);
  b->running = false;
}

// Copies the id, so the caller need not keep it, and may be called while running.
aud_error_t db_browse_set_id64_filter(db_browse *b, const daved_id64 *id) {
  if (b == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  b->has_filter = id != nullptr;
  b->filter = id != nullptr ? *id : daved_id64{};
  hand_filter(b);
  return AUD_SUCCESS;
}

// Sets the limit that the next start gives to the ad-hoc browser, which must exceed the number of
// browses. With a SAP type and 4 browses, a count of 5 leaves 4 and is refused, while 6 leaves 5
// and is stored.
aud_error_t db_browse_set_max_sockets(db_browse *b, uint32_t count) {
  if (b == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (b->running) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (b->types & kSapTypes) {
    if (count == 0) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    --count;  // the SAP socket
  }
  if (count <= b->num_browses) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  b->max_sockets = count;
  return AUD_SUCCESS;
}

void *db_browse_get_context(const db_browse *b) {
  return b != nullptr ? b->context : nullptr;
}
void db_browse_set_context(db_browse *b, void *context) {
  if (b != nullptr) {
    b->context = context;
  }
}
db_browse_network *db_browse_get_network(const db_browse *b) {
  return b != nullptr ? b->network : nullptr;
}
// Kept by the network, so it outlives the replacement of the sub-browsers.
void db_browse_set_network_changed_callback(db_browse *b, db_browse_network_changed_callback cb) {
  if (b != nullptr) {
    db_browse_network_set_network_changed_callback(b->network, cb);
  }
}
void db_browse_set_node_changed_callback(db_browse *b, db_browse_node_changed_callback cb) {
  if (b != nullptr) {
    db_browse_network_set_node_changed_callback(b->network, cb);
  }
}

// Concerns the ad-hoc browser alone; without one, or with a null browse, it is not supported.
aud_error_t db_browse_rediscover(db_browse *b, uint32_t flags) {
  if (b == nullptr || b->adhoc == nullptr) {
    return AUD_ERR_NOTSUPPORTED;
  }
  return db_adhoc_browse_rediscover(b->adhoc, flags);
}

aud_env *db_browse_get_env(const db_browse *b) {
  return b != nullptr ? b->env : nullptr;
}

uint32_t db_browse_get_ddm_connection_state(const db_browse *b) {
  if (b == nullptr || b->component == nullptr) {
    return DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED;
  }
  return dapi_component_get_ddm_connection_state(b->component);
}

daved_domain_uuid db_browse_get_domain_uuid(const db_browse *b) {
  if (b == nullptr || b->component == nullptr) {
    return adhoc_domain();
  }
  return dapi_component_get_domain_uuid(b->component);
}

void db_browse_set_sockets_changed_callback(db_browse *b, db_browse_sockets_changed_fn fn) {
  if (b != nullptr) {
    b->sockets_changed = fn;
  }
}
void db_browse_set_domain_change_callback(db_browse *b, db_browse_domain_change_fn fn) {
  if (b != nullptr) {
    b->domain_change = fn;
  }
}
// Stored as 0 or 1 for ad-hoc browsers made later, and passed to the present one.
void db_browse_set_discover_port_zero(db_browse *b, int on) {
  if (b != nullptr) {
    b->discover_port_zero = on ? 1 : 0;
    db_adhoc_browse_set_discover_port_zero(b->adhoc, b->discover_port_zero);
  }
}
// Has no effect on a start unless delayed_start is set by a change to the ad-hoc domain.
void db_browse_set_start_delay(db_browse *b, uint32_t seconds) {
  if (b != nullptr) {
    b->start_delay = seconds;
  }
}

int db_browse_is_running(const db_browse *b) {
  return b != nullptr && b->running ? 1 : 0;
}
// The sub-browser pointers here and below may be null and become invalid when the domain is
// configured again, so callers should fetch them anew.
db_adhoc_browse *db_browse_get_adhoc(const db_browse *b) {
  return b != nullptr ? b->adhoc : nullptr;
}
db_sap_browse *db_browse_get_sap(const db_browse *b) {
  return b != nullptr ? b->sap : nullptr;
}
db_domain_browse *db_browse_get_domain_browse(const db_browse *b) {
  return b != nullptr ? b->domain_browse : nullptr;
}
db_domain_sdp_browse *db_browse_get_domain_sdp_browse(const db_browse *b) {
  return b != nullptr ? b->domain_sdp : nullptr;
}

}  // extern "C"
