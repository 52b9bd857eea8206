// Device browsing through Domain Manager device lookups.
#include "db_domain_browse.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "aud_log.h"
#include "daved_adverts.h"
#include "db_browse.h"
#include "db_txt_record_parse.h"
#include "domain_usable.h"

struct db_domain_browse {
  aud_env *env = nullptr;
  db_browse *browse = nullptr;
  db_browse_types types = 0;
  db_browse_config config{};
  db_browse_network *network = nullptr;
  dapi_domain_lookup *lookups = nullptr;
  int state = DB_DOMAIN_STATE_STOPPED;
  uint32_t lookup_id = 0;
  bool has_filter = false;
  daved_id64 filter{};
};

namespace {

constexpr uint32_t kDeviceNetwork = 0;

aud_log_t *log_of(const db_domain_browse *d) {
  return d->env != nullptr ? d->env->log : nullptr;
}

aud_error_t register_lookup(db_domain_browse *d) {
  ddp_domain_device_lookup_query query{};
  query.domain = db_browse_get_domain_uuid(d->browse);
  if (d->has_filter) {
    query.flags = DDP_DEVICE_LOOKUP_FLAG_ID64;
    query.id64 = d->filter;
  }
  const aud_error_t err = dapi_domain_lookup_register_lookup(d->lookups, d, db_domain_browse_device_updated,
                                                             db_domain_browse_device_lookup_closed, &query);
  if (err != AUD_SUCCESS) {
    return err;
  }
  db_browse_network_clear_devices(d->network, 0);
  d->lookup_id = query.lookup_id;
  d->state = DB_DOMAIN_STATE_REGISTERED;
  return AUD_SUCCESS;
}

void deregister(db_domain_browse *d) {
  if (d->lookup_id != 0) {
    const uint32_t id = d->lookup_id;
    d->lookup_id = 0;
    dapi_domain_lookup_deregister_lookup(d->lookups, id);
  }
}

}  // namespace

extern "C" {

aud_error_t db_domain_browse_new(db_browse *browse, db_browse_types types, db_browse_network *network,
                                 dapi_domain_lookup *lookups, db_domain_browse **out) {
  if (browse == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *d = new (std::nothrow) db_domain_browse;
  if (d == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  d->env = db_browse_get_env(browse);
  d->browse = browse;
  d->types = types;
  d->network = network;
  d->lookups = lookups;
  *out = d;
  return AUD_SUCCESS;
}

aud_error_t db_domain_browse_start_config(db_domain_browse *d, const db_browse_config *config) {
  if (d == nullptr || config == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (d->state != DB_DOMAIN_STATE_STOPPED) {
    return AUD_ERR_INVALIDSTATE;
  }
  d->state = DB_DOMAIN_STATE_WAITING;
  d->config = *config;
  if (db_browse_domain_usable(d->browse)) {
    const aud_error_t err = register_lookup(d);
    if (err != AUD_SUCCESS) {
      d->state = DB_DOMAIN_STATE_STOPPED;
      return err;
    }
  }
  return AUD_SUCCESS;
}

aud_error_t db_domain_browse_stop(db_domain_browse *d, int report) {
  if (d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (d->state == DB_DOMAIN_STATE_STOPPED) {
    return AUD_ERR_INVALIDSTATE;
  }
  db_browse_network_clear_devices(d->network, report);
  aud_error_t err = AUD_SUCCESS;
  if (d->lookup_id != 0) {
    const uint32_t id = d->lookup_id;
    d->lookup_id = 0;
    err = dapi_domain_lookup_deregister_lookup(d->lookups, id);
  }
  d->state = DB_DOMAIN_STATE_STOPPED;
  return err;
}

void db_domain_browse_delete(db_domain_browse *d, int report) {
  if (d == nullptr) {
    return;
  }
  if (d->state != DB_DOMAIN_STATE_STOPPED) {
    db_browse_network_clear_devices(d->network, report);
    deregister(d);
  }
  delete d;
}

aud_error_t db_domain_browse_set_id64_filter(db_domain_browse *d, const daved_id64 *id) {
  if (d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  d->has_filter = id != nullptr;
  d->filter = id != nullptr ? *id : daved_id64{};
  return AUD_SUCCESS;
}

void db_domain_browse_on_ddm_connection_state_changed(db_domain_browse *d) {
  if (d == nullptr) {
    return;
  }
  if (d->state == DB_DOMAIN_STATE_REGISTERED && !db_browse_domain_usable(d->browse)) {
    deregister(d);  // its closed callback reports the devices removed
    d->state = DB_DOMAIN_STATE_WAITING;
  } else if (d->state == DB_DOMAIN_STATE_WAITING && db_browse_domain_usable(d->browse)) {
    register_lookup(d);
  }
}

void db_domain_browse_device_updated(void *context, const ddp_domain_lookup_device *record) {
  static const char *const kFn = "db_domain_browse_device_updated";
  auto *d = static_cast<db_domain_browse *>(context);
  if (d == nullptr || record == nullptr) {
    return;
  }
  aud_log_t *log = log_of(d);
  int changed = 0;
  if (!record->details_present && record->services_mask == 0) {
    db_browse_network_remove_device_on_network(d->network, kDeviceNetwork, record->name, &changed);
  } else if (record->name[0] != '\0' && record->host_name[0] != '\0') {
    const uint32_t address = record->routing_address.device_id;
    const char *host = record->host_name;
    const ddp_domain_lookup_service &arcp_service = record->services[DDP_LOOKUP_SERVICE_ARCP];
    if ((d->types & DB_BROWSE_TYPE_MEDIA_DEVICE) && (record->services_mask & DDP_LOOKUP_SERVICES_ARCP)) {
      if (arcp_service.txt_length == 0) {
        db_browse_network_remove_media_device_on_network(d->network, kDeviceNetwork, record->name, &changed);
      } else {
        daved_advert_txt_arcp arcp;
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
  if (changed) {
    db_browse_network_fire_network_changed(d->network);
  }
}

void db_domain_browse_device_lookup_closed(void *context, uint32_t, uint16_t) {
  auto *d = static_cast<db_domain_browse *>(context);
  if (d == nullptr) {
    return;
  }
  db_browse_network_clear_devices(d->network, 1);
  d->lookup_id = 0;
}

int db_domain_browse_get_state(const db_domain_browse *d) {
  return d != nullptr ? d->state : 0;
}
uint32_t db_domain_browse_get_lookup_id(const db_domain_browse *d) {
  return d != nullptr ? d->lookup_id : 0;
}

}  // extern "C"
