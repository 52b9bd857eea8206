// Device browsing through Domain Manager device lookups.
#include "db_domain_browse.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "aud_log.h"
#include "daved_adverts.h"
#include "db_browse.h"
#include "db_txt_record_parse.h"
#include "db_domain_sub_browser.h"

// Derives from the shared sub browser, which runs the lookup's life cycle and calls back through
// kDeviceLookupOps. Those callbacks downcast the base pointer, so that table must be used with
// this type alone.
struct db_domain_browse : db_domain_sub_browser {
  dapi_domain_lookup *lookups = nullptr;
  bool has_filter = false;
  daved_id64 filter{};
};

namespace {

// Network index under which the device adverts from the lookup are filed in the tree. Adding and
// removing must use the same index, or a removal would clear the wrong slot.
constexpr uint32_t kDeviceNetwork = 0;

// Yields null when there is no environment; the result is handed to aud_log as it is.
aud_log_t *log_of(const db_domain_browse *d) {
  return d->env != nullptr ? d->env->log : nullptr;
}

// Builds the query from the current domain and filter each time it is called, so a registration
// after a reconnect picks up values that changed in between.
aud_error_t register_device_lookup(db_domain_sub_browser *sub, uint32_t *id) {
  auto *d = static_cast<db_domain_browse *>(sub);
  ddp_domain_device_lookup_query query{};
  query.domain = db_browse_get_domain_uuid(d->browse);
  if (d->has_filter) {
    query.flags = DDP_DEVICE_LOOKUP_FLAG_ID64;
    query.id64 = d->filter;
  }
  // Passes d as the context, which both callbacks cast back to this type. It must therefore stay
  // alive as long as the lookup is registered.
  const aud_error_t err = dapi_domain_lookup_register_lookup(d->lookups, d, db_domain_browse_device_updated,
                                                             db_domain_browse_device_lookup_closed, &query);
  *id = query.lookup_id;
  return err;
}

aud_error_t deregister_device_lookup(db_domain_sub_browser *sub, uint32_t id) {
  return dapi_domain_lookup_deregister_lookup(static_cast<db_domain_browse *>(sub)->lookups, id);
}

// What the shared sub browser needs to know about device lookups: how to register one, how to
// withdraw it, and how to clear its results from the tree.
const db_domain_sub_browser_ops kDeviceLookupOps = {register_device_lookup, deregister_device_lookup,
                                                    db_browse_network_clear_devices};

// The lookup follows the Domain Manager connection: withdrawn when the domain
// is no longer usable, registered again when it is.
void db_domain_browse_check_state(db_domain_browse *d) {
  db_domain_sub_browser_check_state(d);
}

}  // namespace

extern "C" {

// Creates the browser without starting a lookup. Only browse and out are checked; network and
// lookups are stored as passed, and out is written on success alone.
aud_error_t db_domain_browse_new(db_browse *browse, db_browse_types types, db_browse_network *network,
                                 dapi_domain_lookup *lookups, db_domain_browse **out) {
  if (browse == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *d = new (std::nothrow) db_domain_browse;
  if (d == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  // The base part gets its operations table here. lookups must be set before the first start,
  // because the register callback reads it.
  db_domain_sub_browser_init(d, &kDeviceLookupOps, browse, types, network);
  d->lookups = lookups;
  *out = d;
  return AUD_SUCCESS;
}

aud_error_t db_domain_browse_start_config(db_domain_browse *d, const db_browse_config *config) {
  return db_domain_sub_browser_start(d, config);
}

aud_error_t db_domain_browse_stop(db_domain_browse *d, int report) {
  return db_domain_sub_browser_stop(d, report);
}

// Accepts null. The release has to come before the delete, because it works on the object and the
// deregister callback reads its lookups pointer.
void db_domain_browse_delete(db_domain_browse *d, int report) {
  if (d == nullptr) {
    return;
  }
  db_domain_sub_browser_release(d, report);
  delete d;
}

// Restricts the lookup to one device id, or lifts the restriction when id is null. The value is
// just stored: a lookup already registered keeps its old query, and the next registration uses the
// new one.
aud_error_t db_domain_browse_set_id64_filter(db_domain_browse *d, const daved_id64 *id) {
  if (d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  d->has_filter = id != nullptr;
  d->filter = id != nullptr ? *id : daved_id64{};
  return AUD_SUCCESS;
}

void db_domain_browse_on_ddm_connection_state_changed(db_domain_browse *d) {
  db_domain_browse_check_state(d);
}

// Turns one lookup record into changes of the result tree. A record can withdraw the whole device
// or update its services one by one; changed gathers the outcome of all these calls.
void db_domain_browse_device_updated(void *context, const ddp_domain_lookup_device *record) {
  static const char *const kFn = "db_domain_browse_device_updated";
  auto *d = static_cast<db_domain_browse *>(context);
  if (d == nullptr || record == nullptr) {
    return;
  }
  aud_log_t *log = log_of(d);
  int changed = 0;
  // Neither details nor services means that the device is gone, so it is removed as a whole,
  // whatever types are being browsed.
  if (!record->details_present && record->services_mask == 0) {
    db_browse_network_remove_device_on_network(d->network, kDeviceNetwork, record->name, &changed);
  } else if (record->name[0] != '\0' && record->host_name[0] != '\0') {
    const uint32_t address = record->routing_address.device_id;
    const char *host = record->host_name;
    const ddp_domain_lookup_service &arcp_service = record->services[DDP_LOOKUP_SERVICE_ARCP];
    // A service is handled if the caller browses for its type and the record carries its mask bit.
    // A service without its bit is left as it is in the tree, not removed.
    if ((d->types & DB_BROWSE_TYPE_MEDIA_DEVICE) && (record->services_mask & DDP_LOOKUP_SERVICES_ARCP)) {
      // A present bit with an empty text record withdraws that one service. If ARCP comes with
      // length 0 and CONMON with length 40, the media advert is removed and the conmon advert is
      // added or updated.
      if (arcp_service.txt_length == 0) {
        db_browse_network_remove_media_device_on_network(d->network, kDeviceNetwork, record->name, &changed);
      } else {
        daved_advert_txt_arcp arcp;
        // A text record that cannot be read is logged and skipped, leaving any earlier media
        // advert in place. The other services of the same record are still processed.
        if (daved_advert_txt_arcp_read(&arcp, arcp_service.txt, arcp_service.txt_length) != AUD_SUCCESS) {
          aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error parsing txt_record for media device \"%s\"\n", kFn,
                  record->name);
        } else if (db_browse_network_add_media_device_on_network(d->network, kDeviceNetwork, record->name,
                                                                 host, &address, 0, &arcp,
                                                                 &changed) != AUD_SUCCESS) {
          aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error adding media device \"%s\" to tree\n", kFn,
                  record->name);
        }
      }
    }
    const ddp_domain_lookup_service &cmc_service = record->services[DDP_LOOKUP_SERVICE_CONMON];
    // Same scheme as for the media service, but independent of its result: a failure there does
    // not keep the conmon advert from being updated.
    if ((d->types & DB_BROWSE_TYPE_CONMON_DEVICE) && (record->services_mask & DDP_LOOKUP_SERVICES_CONMON)) {
      if (cmc_service.txt_length == 0) {
        db_browse_network_remove_conmon_device_on_network(d->network, kDeviceNetwork, record->name, &changed);
      } else {
        daved_advert_txt_cmcp cmcp;
        if (daved_advert_txt_cmcp_read(&cmcp, cmc_service.txt, cmc_service.txt_length) != AUD_SUCCESS) {
          aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error parsing txt_record for conmon device \"%s\"\n", kFn,
                  record->name);
        } else if (db_browse_network_add_conmon_device_on_network(d->network, kDeviceNetwork, record->name,
                                                                  host, &address, 0, &cmcp,
                                                                  &changed) != AUD_SUCCESS) {
          aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error adding conmon device \"%s\" to tree\n", kFn,
                  record->name);
        }
      }
    }
    const ddp_domain_lookup_service &via_service = record->services[DDP_LOOKUP_SERVICE_VIA];
    if ((d->types & DB_BROWSE_TYPE_VIA_DEVICE) && (record->services_mask & DDP_LOOKUP_SERVICES_VIA)) {
      if (via_service.txt_length == 0) {
        db_browse_network_remove_via_device_on_network(d->network, kDeviceNetwork, record->name, &changed);
      } else {
        daved_instance_id instance{};
        daved_advert_version min{}, curr{};
        // The via advert needs an instance id and two versions from its text, and it is the one
        // service here whose port is passed on from the record.
        if (parse_via_txt_record(d->env, record->name, via_service.txt, via_service.txt_length, &instance,
                                 &min, &curr) != AUD_SUCCESS) {
          aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error parsing txt_record for via device \"%s\"\n", kFn,
                  record->name);
        } else if (db_browse_network_add_via_device_on_network(d->network, kDeviceNetwork, record->name, host,
                                                               &address, via_service.port, &instance, &min,
                                                               &curr, &changed) != AUD_SUCCESS) {
          aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error adding via device \"%s\" to tree\n", kFn, record->name);
        }
      }
    }
  }
  // Fired once after all services are handled, so a record that updates three services gives one
  // network notification. A record that changed nothing gives none.
  if (changed) {
    db_browse_network_fire_network_changed(d->network);
  }
}

// Called when the lookup is closed from the other side. The id and the reason-like last argument
// are ignored; the shared sub browser decides what follows.
void db_domain_browse_device_lookup_closed(void *context, uint32_t, uint16_t) {
  if (context != nullptr) {
    db_domain_sub_browser_lookup_closed(static_cast<db_domain_browse *>(context));
  }
}

// A null browser reads as state 0.
int db_domain_browse_get_state(const db_domain_browse *d) {
  return d != nullptr ? d->state : 0;
}
// Gives 0 for a null browser, otherwise the id held by the shared sub browser.
uint32_t db_domain_browse_get_lookup_id(const db_domain_browse *d) {
  return d != nullptr ? d->lookup_id : 0;
}

}  // extern "C"
