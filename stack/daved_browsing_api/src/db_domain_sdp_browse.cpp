// Stream descriptions through Domain Manager SDP lookups.
#include <cstring>
#include <new>

#include "aud_log.h"
#include "db_browse.h"
#include "db_domain_browse.h"
#include "db_domain_sub_browser.h"
#include "sap_sdp.h"

// The counterpart of the device browser for stream descriptions. It shares the same base and life
// cycle and adds just the lookup service it registers with.
struct db_domain_sdp_browse : db_domain_sub_browser {
  dapi_domain_sdp_lookup *lookups = nullptr;
};

namespace {

// Descriptions from the lookup are filed under this index. The tree compares it on each add and
// remove, so both must pass the same value.
constexpr uint32_t kSdpNetwork = 1;

// Called by the shared sub browser whenever a lookup is to be registered. The domain is read anew
// each time, and d goes along as the context that the callbacks cast back.
aud_error_t register_sdp_lookup(db_domain_sub_browser *sub, uint32_t *id) {
  auto *d = static_cast<db_domain_sdp_browse *>(sub);
  ddp_domain_sdp_lookup_query query{};
  query.domain = db_browse_get_domain_uuid(d->browse);
  query.flags = 1;
  query.value = 1;
  const aud_error_t err = dapi_domain_sdp_lookup_register_lookup(
      d->lookups, d, db_domain_sdp_browse_sdp_updated, db_domain_sdp_browse_sdp_lookup_closed, &query);
  *id = query.lookup_id;
  return err;
}

aud_error_t deregister_sdp_lookup(db_domain_sub_browser *sub, uint32_t id) {
  return dapi_domain_sdp_lookup_deregister_lookup(static_cast<db_domain_sdp_browse *>(sub)->lookups, id);
}

// Lets the shared sub browser drive SDP lookups; its clear operation covers the session
// descriptions and not the devices.
const db_domain_sub_browser_ops kSdpLookupOps = {register_sdp_lookup, deregister_sdp_lookup,
                                                 db_browse_network_clear_sdp_descriptors};

// The lookup follows the Domain Manager connection: withdrawn when the domain
// is no longer usable, registered again when it is.
void db_domain_sdp_browse_check_state(db_domain_sdp_browse *d) {
  db_domain_sub_browser_check_state(d);
}

}  // namespace

extern "C" {

// Creates an idle browser; a lookup needs a later start. Only browse and out are checked, and out
// stays untouched on failure.
aud_error_t db_domain_sdp_browse_new(db_browse *browse, db_browse_types types, db_browse_network *network,
                                     dapi_domain_sdp_lookup *lookups, db_domain_sdp_browse **out) {
  if (browse == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *d = new (std::nothrow) db_domain_sdp_browse;
  if (d == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  db_domain_sub_browser_init(d, &kSdpLookupOps, browse, types, network);
  d->lookups = lookups;
  *out = d;
  return AUD_SUCCESS;
}

aud_error_t db_domain_sdp_browse_start_config(db_domain_sdp_browse *d, const db_browse_config *config) {
  return db_domain_sub_browser_start(d, config);
}

aud_error_t db_domain_sdp_browse_stop(db_domain_sdp_browse *d, int report) {
  return db_domain_sub_browser_stop(d, report);
}

// Accepts null. The release runs first because it still uses the object, including the lookups
// pointer read by the deregister callback.
void db_domain_sdp_browse_delete(db_domain_sdp_browse *d, int report) {
  if (d == nullptr) {
    return;
  }
  db_domain_sub_browser_release(d, report);
  delete d;
}

void db_domain_sdp_browse_on_ddm_connection_state_changed(db_domain_sdp_browse *d) {
  db_domain_sdp_browse_check_state(d);
}

// Applies one lookup record to the tree: a record with text adds or replaces a description, one
// without text removes it. Records without a session name are ignored, since the name is needed in
// both cases.
void db_domain_sdp_browse_sdp_updated(void *context, const ddp_domain_lookup_sdp *record) {
  static const char *const kFn = "db_domain_sdp_browse_sdp_updated";
  auto *d = static_cast<db_domain_sdp_browse *>(context);
  if (d == nullptr || record == nullptr || record->session_name == nullptr) {
    return;
  }
  aud_log_t *log = d->env != nullptr ? d->env->log : nullptr;
  int changed = 0;
  // Missing text and empty text both give 0 and so both mean removal.
  const size_t len = record->sdp_text != nullptr ? std::strlen(record->sdp_text) : 0;
  if (len > 0) {
    // Filled by the parser, which gets one character less than the text has: 119 of 120. A text of
    // a single character would leave nothing to parse, so it is treated as a parse error.
    sdp_parsed_buffer *buffer = nullptr;
    // The text comes with a final line break that the description does not include.
    if (len < 2 || sdp_parsed_buffer__new(record->sdp_text, len - 1, &buffer) != AUD_SUCCESS) {
      aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error parsing sdp \"%s\"\n", kFn, record->session_name);
    } else if (db_browse_network_add_sdp_on_network(d->network, kSdpNetwork, record->session_name, buffer,
                                                    &changed) != AUD_SUCCESS) {
      aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error adding sdp \"%s\" to tree\n", kFn, record->session_name);
      // The tree takes the buffer over on success alone, so it must be deleted here after any
      // other result. That includes AUD_ERR_DONE, returned for a description the tree already
      // knows; changed then stays 0.
      sdp_parsed_buffer__delete(buffer);
    }
  } else {
    // The record gives no session key, so the entry is found by name and network index alone.
    db_browse_network_remove_sdp_on_network(d->network, kSdpNetwork, record->session_name, nullptr, &changed);
  }
  // Refused, unparsable and unknown descriptions leave changed at 0, so listeners are not notified
  // for them.
  if (changed) {
    db_browse_network_fire_network_changed(d->network);
  }
}

// The shared sub browser handles the closed lookup; the id and the last argument are not used.
void db_domain_sdp_browse_sdp_lookup_closed(void *context, uint32_t, uint16_t) {
  if (context != nullptr) {
    db_domain_sub_browser_lookup_closed(static_cast<db_domain_sdp_browse *>(context));
  }
}

// Reads 0 for a null browser, as the device browser does.
int db_domain_sdp_browse_get_state(const db_domain_sdp_browse *d) {
  return d != nullptr ? d->state : 0;
}

}  // extern "C"
