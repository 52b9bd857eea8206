// The lookup state shared by the Domain Manager sub-browsers.
#include "db_domain_sub_browser.h"

namespace {

// Touches the id and the state only after the registry has accepted the lookup, so a failed call
// leaves a waiting sub-browser waiting.
aud_error_t register_lookup(db_domain_sub_browser *sub) {
  uint32_t id = 0;
  const aud_error_t err = sub->ops->register_lookup(sub, &id);
  if (err != AUD_SUCCESS) {
    return err;
  }
  sub->ops->clear(sub->network, 0);
  sub->lookup_id = id;
  sub->state = DB_DOMAIN_STATE_REGISTERED;
  return AUD_SUCCESS;
}

// Deregistering closes the lookup, whose closed callback then finds no id left.
aud_error_t deregister(db_domain_sub_browser *sub) {
  if (sub->lookup_id == 0) {
    return AUD_SUCCESS;
  }
  const uint32_t id = sub->lookup_id;
  sub->lookup_id = 0;
  return sub->ops->deregister_lookup(sub, id);
}

}  // namespace

// Leaves config, state and lookup_id alone, so it relies on their member defaults (stopped, id 0)
// still being in place.
void db_domain_sub_browser_init(db_domain_sub_browser *sub, const db_domain_sub_browser_ops *ops,
                                db_browse *browse, db_browse_types types, db_browse_network *network) {
  sub->ops = ops;
  sub->env = db_browse_get_env(browse);
  sub->browse = browse;
  sub->types = types;
  sub->network = network;
}

// Success does not mean that a lookup exists: while the domain is unusable the sub-browser just
// waits, and check_state registers later. A failed registration puts it back to stopped, so start
// can be called again.
aud_error_t db_domain_sub_browser_start(db_domain_sub_browser *sub, const db_browse_config *config) {
  if (sub == nullptr || config == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (sub->state != DB_DOMAIN_STATE_STOPPED) {
    return AUD_ERR_INVALIDSTATE;
  }
  sub->state = DB_DOMAIN_STATE_WAITING;
  sub->config = *config;
  if (db_browse_domain_usable(sub->browse)) {
    const aud_error_t err = register_lookup(sub);
    if (err != AUD_SUCCESS) {
      sub->state = DB_DOMAIN_STATE_STOPPED;
      return err;
    }
  }
  return AUD_SUCCESS;
}

aud_error_t db_domain_sub_browser_stop(db_domain_sub_browser *sub, int report) {
  if (sub == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (sub->state == DB_DOMAIN_STATE_STOPPED) {
    return AUD_ERR_INVALIDSTATE;
  }
  // Cleared before deregistering because the closed callback clears with reporting on; with report
  // 0 it must find the entries already gone.
  sub->ops->clear(sub->network, report);
  const aud_error_t err = deregister(sub);
  sub->state = DB_DOMAIN_STATE_STOPPED;
  return err;
}

// Unlike stop, this keeps the state as it was and drops the deregistration error, so it suits a
// sub-browser that is about to go away. The pointer must not be null.
void db_domain_sub_browser_release(db_domain_sub_browser *sub, int report) {
  if (sub->state != DB_DOMAIN_STATE_STOPPED) {
    sub->ops->clear(sub->network, report);
    deregister(sub);
  }
}

void db_domain_sub_browser_check_state(db_domain_sub_browser *sub) {
  if (sub == nullptr) {
    return;
  }
  if (sub->state == DB_DOMAIN_STATE_REGISTERED && !db_browse_domain_usable(sub->browse)) {
    deregister(sub);  // its closed callback reports the entries removed
    sub->state = DB_DOMAIN_STATE_WAITING;
  } else if (sub->state == DB_DOMAIN_STATE_WAITING && db_browse_domain_usable(sub->browse)) {
    // An error needs no handling here: the state is still waiting, so the next check tries again.
    register_lookup(sub);
  }
}

void db_domain_sub_browser_lookup_closed(db_domain_sub_browser *sub) {
  sub->ops->clear(sub->network, 1);
  sub->lookup_id = 0;
}
