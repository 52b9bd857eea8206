// The routing device: opening, closing, states, change notification and
// getters.
#include "aud_log.h"
#include "aud_string.h"
#include "arcp.h"
#include "dr_addresses.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"
#include "dr_domain.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Creates routing devices inside a device set, moves them through their states and hands their
// fields to callers. Opening allocates a device, registers it with the set and then takes given
// addresses, starts address resolution or asks for a domain lookup. Later moves go through
// dr_device_set_state, which checks the direction and reports through dr_device_fire_changes.
// Address changes come in deferred over the event loop, and the flags raised while they are
// handled are merged into one callback. Closing silences the device and stops its outstanding work
// before telling the set; freeing the memory is the separate job of dr_device_delete.
constexpr uint16_t k_default_arcp_port = 4440;

// Compares every byte of the uuid with one value. Opening uses it for two special domains: all
// 0x00 is refused, all 0xFF selects ad hoc mode.
bool domain_is_all(const daved_domain_uuid &uuid, uint8_t byte) {
  for (uint8_t b : uuid.data) {
    if (b != byte) {
      return false;
    }
  }
  return true;
}

// Folds QUERYING and QUERIED into one public state, so the step between them stays invisible to
// users of the API and raises no state change.
dr_device_state public_state(dr_device_internal_state state) {
  switch (state) {
    case DR_DEVICE_INTERNAL_STATE_DELETING:
      return DR_DEVICE_STATE_DELETING;
    case DR_DEVICE_INTERNAL_STATE_RESOLVING:
      return DR_DEVICE_STATE_RESOLVING;
    case DR_DEVICE_INTERNAL_STATE_RESOLVED:
      return DR_DEVICE_STATE_RESOLVED;
    case DR_DEVICE_INTERNAL_STATE_QUERYING:
    case DR_DEVICE_INTERNAL_STATE_QUERIED:
      return DR_DEVICE_STATE_QUERYING;
    case DR_DEVICE_INTERNAL_STATE_ACTIVE:
      return DR_DEVICE_STATE_ACTIVE;
    // Covers the internal ERROR state as well as any value outside the enumeration.
    default:
      return DR_DEVICE_STATE_ERROR;
  }
}

// Mirrors the calloc and placement new of dr_device_open_with_config: the destructor has to be
// called by hand and the storage given back with free, not delete. The addresses go first, while
// the device they were created for still exists.
void free_device(dr_device *device) {
  dr_device_addresses_delete(device->addresses);
  device->~dr_device();
  std::free(device);
}

// Runs from the event loop after dr_device_socket_address_changed queued it. The handle is cleared
// first, even when the cause ends the call early, because a non-zero handle blocks the next
// address change from being queued.
void address_post_process(aud_event_cause_t cause, aud_event_loop *, unsigned, void *user) {
  auto *device = static_cast<dr_device *>(user);
  device->address_postproc = 0;
  if (cause != 0) {
    return;
  }
  // While in_callback is set, dr_device_fire_changes collects flags in pending instead of calling
  // out. A device going from RESOLVING to RESOLVED here therefore gives one callback with both the
  // address and the state flag, not two.
  device->in_callback = 1;
  device->pending = DR_DEVICE_CHANGE_ADDRESSES;
  // One valid address is enough to leave RESOLVING. In a later state the addresses are reported
  // without a state move.
  if (device->state == DR_DEVICE_INTERNAL_STATE_RESOLVING &&
      dr_device_addresses_num_valid_addresses(device->addresses) > 0) {
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_RESOLVED, 0, nullptr);
  }
  // Collecting ends and pending is emptied before the callback runs, so a change raised from
  // inside the callback is delivered directly and not left behind in pending. The device is not
  // touched after the callback returns.
  device->in_callback = 0;
  const uint32_t pending = device->pending;
  device->pending = 0;
  if (device->changed != nullptr) {
    device->changed(device, pending);
  }
}

}  // namespace

extern "C" {

aud_log_t *dr_device_log(const dr_device *device) {
  return device != nullptr && device->env != nullptr ? device->env->log : nullptr;
}

// Turns a missing name into an empty string, so the result can go straight to a %s in the log
// calls.
const char *dr_device_log_name(const dr_device *device) {
  const char *name = dr_device_get_name(device);
  return name != nullptr ? name : "";
}

// Opens a device in one of four ways: manual addresses, ad hoc per interface, ad hoc by name, or a
// lookup in a managed domain. The config is also written to: the address count and flags may be
// given defaults, and interface identifiers are filled in. Failures in the parameter and domain
// checks leave *out as it was; later ones leave it null.
aud_error_t dr_device_open_with_config(dr_devices *set, dr_device_open_config *config, dr_device **out) {
  aud_log_t *log = set != nullptr ? dr_devices_get_env(set)->log : nullptr;
  aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: starting\n", __func__);
  if (set == nullptr || config == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const daved_domain_uuid domain = dr_devices_get_domain_uuid(set);
  if (domain_is_all(domain, 0)) {
    return AUD_ERR_INVALIDSTATE;
  }
  const bool adhoc = domain_is_all(domain, 0xFF);
  const bool named = config->name != nullptr && config->name[0] != '\0';
  // The address record has two slots.
  if (config->address_count > 2) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Outside ad hoc mode the device is found through the domain, so the caller may not ask for
  // address slots.
  if (!adhoc) {
    if (config->address_count != 0) {
      return AUD_ERR_INVALIDPARAMETER;
    }
  } else if (named) {
    // A named ad hoc device without an address count gets one slot. Clearing the flags sends it to
    // the plain ad hoc branch below, whatever options were passed.
    if (config->address_count == 0) {
      config->address_count = 1;
      config->flags = 0;
    }
  } else if (!(config->flags & DR_DEVICE_OPEN_MANUAL_ADDRESSES) || config->address_count == 0) {
    // Without a name there is nothing to resolve, so an unnamed ad hoc device must bring at least
    // one manual address slot.
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  void *storage = std::calloc(1, sizeof(dr_device));
  if (storage == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  auto *device = new (storage) dr_device;
  device->addresses = dr_device_addresses_new(device, config->address_count);
  if (device->addresses == nullptr) {
    free_device(device);
    return AUD_ERR_NOMEMORY;
  }
  device->set = set;
  device->env = dr_devices_get_env(set);
  device->node.item = device;
  device->arcp_version = ARCP_VERSION_REQUEST_MAX;
  daved_advertised_name_copy(device->opened_name, named ? config->name : "");
  for (unsigned i = 0; i < 3; i++) {
    device->media[i] = {device, 3 + i};
  }
  // From here on the set knows the device, so its set, env, list node and name are filled in
  // beforehand, and each later failure has to be undone through dr_devices_on_device_deleting.
  dr_devices_on_device_created(set, device);

  aud_error_t result = AUD_SUCCESS;
  if (config->flags & DR_DEVICE_OPEN_MANUAL_ADDRESSES) {
    unsigned set_count = 0;
    for (unsigned i = 0; i < config->address_count; i++) {
      // An empty entry is skipped but keeps its slot: with only the second address given, that one
      // still lands at index 1.
      if (config->addresses[i].address == 0) {
        continue;
      }
      aud_sockaddr address;
      // Port 0 means the default: an entry without a port is reached at 4440.
      const uint16_t port = config->addresses[i].port != 0 ? config->addresses[i].port : k_default_arcp_port;
      aud_sockaddr_init_inet(&address, config->addresses[i].address, port);
      if (dr_device_addresses_set_address_at_index(device->addresses, i, &address) == AUD_SUCCESS) {
        set_count++;
      }
    }
    device->arcp_version = ARCP_VERSION_REQUEST_MAX;
    // Given addresses need no resolving. The state is written directly, not through
    // dr_device_set_state, as the caller does not have the device yet and no callback can be set.
    device->state = DR_DEVICE_INTERNAL_STATE_RESOLVED;
    if (set_count == 0) {
      result = AUD_ERR_NOTFOUND;
    }
  } else if (adhoc && (config->flags & DR_DEVICE_OPEN_PER_INTERFACE)) {
    // The limit of two on address_count, checked at the top, keeps the loops below inside this
    // array.
    aud_interface_identifier_request ids[2] = {};
    for (unsigned i = 0; i < config->address_count; i++) {
      ids[i].flags = static_cast<int>(config->interfaces[i].flags);
      aud_strlcpy(ids[i].name, config->interfaces[i].name, sizeof ids[i].name);
      ids[i].index = static_cast<int>(config->interfaces[i].index);
    }
    result = aud_interface_get_identifiers(nullptr, ids, config->address_count);
    device->state = DR_DEVICE_INTERNAL_STATE_RESOLVING;
    if (result == AUD_SUCCESS) {
      unsigned started = 0;
      for (unsigned i = 0; i < config->address_count; i++) {
        // The completed identifiers go back into the caller's config, also for interfaces on which
        // no resolve gets started.
        config->interfaces[i].flags = static_cast<uint32_t>(ids[i].flags);
        aud_strlcpy(config->interfaces[i].name, ids[i].name, sizeof config->interfaces[i].name);
        config->interfaces[i].index = static_cast<uint32_t>(ids[i].index);
        // An interface counts only if it was identified by a positive index and its resolve
        // started. With two interfaces of which one qualifies, started is 1 and the open succeeds.
        if ((ids[i].flags & AUD_INTERFACE_IDENTIFIER_INDEX) && ids[i].index > 0 &&
            dr_device_addresses_resolve_address_at_index(
                device->addresses, i, static_cast<uint32_t>(ids[i].index)) == AUD_SUCCESS) {
          started++;
        }
      }
      if (started == 0) {
        result = AUD_ERR_NOTFOUND;
      }
    }
  } else if (adhoc) {
    device->state = DR_DEVICE_INTERNAL_STATE_RESOLVING;
    // Uses slot 0 with interface index 0, which names no particular interface; the per-interface
    // branch above passes only positive indexes.
    if (dr_device_addresses_resolve_address_at_index(device->addresses, 0, 0) != AUD_SUCCESS) {
      result = AUD_ERR_NOTFOUND;
    }
  } else {
    device->state = DR_DEVICE_INTERNAL_STATE_RESOLVING;
    // Without a connection the open still succeeds: the device stays in RESOLVING and no lookup is
    // made here.
    if (dr_devices_get_ddm_is_connected(set)) {
      result = dr_device_create_lookup(device);
    }
  }
  // Undoes the opening: the set drops the device first, then a lookup that was already created is
  // cancelled, and the memory goes last because both steps still read the device.
  if (result != AUD_SUCCESS) {
    dr_devices_on_device_deleting(set, device);
    if (device->lookup_id != 0) {
      routing_domain_cancel_lookup(dr_devices_get_routing_domain(set), device->lookup_id);
    }
    free_device(device);
    return result;
  }
  *out = device;
  aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: finished\n", __func__);
  return AUD_SUCCESS;
}

// Opens by name with an otherwise zeroed config. In ad hoc mode that gives one address slot, in a
// managed domain a lookup; an empty or null name is refused in ad hoc mode.
aud_error_t dr_device_open_remote(dr_devices *set, const char *name, dr_device **out) {
  dr_device_open_config config{};
  config.name = name;
  return dr_device_open_with_config(set, &config, out);
}

// Shuts the device down without freeing it here. A second call finds the DELETING state and
// returns at once.
void dr_device_close(dr_device *device) {
  if (device == nullptr || device->state == DR_DEVICE_INTERNAL_STATE_DELETING) {
    return;
  }
  aud_log(dr_device_log(device), AUD_LOGLEVEL_DEBUG, "%s: starting, device '%s'\n", __func__,
          dr_device_log_name(device));
  // The callback is removed before the state move, so the user hears nothing of the close.
  // dr_device_set_changed_callback refuses a new one once the state is DELETING.
  device->changed = nullptr;
  dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_DELETING, 0, nullptr);
  // A queued postproc holds the bare device pointer and would run on freed memory if it outlived
  // the device.
  if (device->address_postproc != 0) {
    aud_event_loop_postproc_remove(dr_devices_events(device->set), device->address_postproc,
                                   address_post_process, device);
    device->address_postproc = 0;
  }
  if (device->lookup_id != 0) {
    routing_domain_cancel_lookup(dr_devices_get_routing_domain(device->set), device->lookup_id);
    device->lookup_id = 0;
  }
  dr_device_addresses_close(device->addresses);
  // Comes last, after the postproc, the lookup and the addresses have been stopped; the device is
  // not used here afterwards.
  dr_devices_on_device_closed(device->set, device);
}

// Drops all that was learned from the device, while the device itself and its addresses stay. The
// transmit count goes to 0 together with the array pointer, because the channel lookups test the
// index against the count and not the pointer against null.
void dr_device_delete_model(dr_device *device) {
  dr_device_delete_receive_side(device);
  dr_txlabels_delete(device);
  std::free(device->txchannels);
  device->txchannels = nullptr;
  device->txchannel_count = 0;
  device->txchannel_stale_from = 0;
  device->labels_in_use = 0;
  drm_device_delete(device->model);
  device->model = nullptr;
}

void dr_device_delete(dr_device *device) {
  if (device == nullptr) {
    return;
  }
  // The log is fetched up front, since the closing message is written after the device has been
  // freed.
  aud_log_t *log = dr_device_log(device);
  aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: starting, device '%s'\n", __func__, dr_device_log_name(device));
  dr_device_delete_model(device);
  free_device(device);
  aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: finished\n", __func__);
}

// The table is indexed by the enumeration's value, so its order and the bound of 7 must change
// along with the states. The cast to unsigned turns a negative value into a large one, which ends
// as UNKNOWN.
const char *dr_device_internal_state_to_string(dr_device_internal_state state) {
  static const char *const names[] = {"DELETING", "ERROR",   "RESOLVING", "RESOLVED",
                                      "QUERYING", "QUERIED", "ACTIVE"};
  const unsigned index = static_cast<unsigned>(state);
  return index < 7 ? names[index] : "UNKNOWN";
}

dr_device_state dr_device_get_state(const dr_device *device) {
  return device != nullptr ? public_state(device->state) : DR_DEVICE_STATE_ERROR;
}

// Moves the state forward, to ERROR or to DELETING. ERROR can be left only for DELETING, and
// DELETING not at all. Steps may be skipped, as from RESOLVING to QUERYING, but ACTIVE back to
// QUERYING is logged and refused. Setting the current state again does nothing, not even replace
// the error code or message.
void dr_device_set_state(dr_device *device, dr_device_internal_state state, uint32_t code,
                         const char *message) {
  if (device == nullptr || state == device->state) {
    return;
  }
  const dr_device_internal_state old = device->state;
  const bool allowed =
      old != DR_DEVICE_INTERNAL_STATE_DELETING &&
      (old == DR_DEVICE_INTERNAL_STATE_ERROR ? state == DR_DEVICE_INTERNAL_STATE_DELETING
                                             : state == DR_DEVICE_INTERNAL_STATE_DELETING ||
                                                   state == DR_DEVICE_INTERNAL_STATE_ERROR || state > old);
  // The upper bound is tested separately because a value beyond ACTIVE would pass the forward
  // rule.
  if (!allowed || static_cast<unsigned>(state) > DR_DEVICE_INTERNAL_STATE_ACTIVE) {
    aud_log(dr_device_log(device), AUD_LOGLEVEL_NOTICE, "%s(%s): Unable to set state from %s to %s\n",
            __func__, dr_device_log_name(device), dr_device_internal_state_to_string(old),
            dr_device_internal_state_to_string(state));
    return;
  }
  aud_log(dr_device_log(device), AUD_LOGLEVEL_DEBUG, "%s(%s): Setting state to %s (was %s)\n", __func__,
          dr_device_log_name(device), dr_device_internal_state_to_string(state),
          dr_device_internal_state_to_string(old));
  device->state = state;
  // Code and message are replaced with every accepted move, so one without an error clears them.
  // They are stored before the change is raised, so that the callback can read them.
  device->error_code = code;
  aud_strlcpy(device->error_message, message != nullptr ? message : "", sizeof device->error_message);
  // Compares what users can see: QUERYING to QUERIED stays silent, QUERIED to ACTIVE is reported.
  if (public_state(old) != public_state(state)) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_STATE);
  }
}

// Tests for a state or any later one: a QUERIED device passes for QUERYING and gives
// AUD_ERR_INVALIDSTATE for ACTIVE. A closing device gives AUD_ERR_CLOSING instead, so callers can
// tell it from one that is not ready. A device in ERROR passes only when ERROR or DELETING is
// asked for.
aud_error_t dr_device_check_state_at_least(const dr_device *device, dr_device_internal_state state) {
  if (device == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  if (device->state == DR_DEVICE_INTERNAL_STATE_DELETING && state != DR_DEVICE_INTERNAL_STATE_DELETING) {
    return AUD_ERR_CLOSING;
  }
  if (device->state < state ||
      (device->state == DR_DEVICE_INTERNAL_STATE_ERROR && state != DR_DEVICE_INTERNAL_STATE_ERROR &&
       state != DR_DEVICE_INTERNAL_STATE_DELETING)) {
    return AUD_ERR_INVALIDSTATE;
  }
  return AUD_SUCCESS;
}

// Needs an exact match, with the same separate answer for a device that is closing.
aud_error_t dr_device_check_state_equals(const dr_device *device, dr_device_internal_state state) {
  if (device == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  if (device->state == state) {
    return AUD_SUCCESS;
  }
  return device->state == DR_DEVICE_INTERNAL_STATE_DELETING ? AUD_ERR_CLOSING : AUD_ERR_INVALIDSTATE;
}

void dr_device_set_changed_callback(dr_device *device, dr_device_changed_callback callback) {
  if (device != nullptr && device->state != DR_DEVICE_INTERNAL_STATE_DELETING) {
    device->changed = callback;
  }
}

// Delivers at once, or merges into pending while address_post_process is at work. Outside that
// time, changes raised with no callback set are dropped, not kept for a later one.
void dr_device_fire_changes(dr_device *device, dr_device_change_flags changes) {
  if (device == nullptr) {
    return;
  }
  if (device->in_callback) {
    device->pending |= changes;
  } else if (device->changed != nullptr) {
    device->changed(device, changes);
  }
}

void dr_device_set_context(dr_device *device, void *context) {
  if (device != nullptr) {
    device->context = context;
  }
}

void *dr_device_get_context(const dr_device *device) {
  return device != nullptr ? device->context : nullptr;
}

uint32_t dr_device_get_error_code(const dr_device *device) {
  return device != nullptr ? device->error_code : 0;
}

const char *dr_device_get_error_message(const dr_device *device) {
  return device != nullptr ? device->error_message : "";
}

// Picks the first name that is not empty: advertised, then device name, then the one given at
// opening. The result can thus change during the device's life, and is null for a device opened by
// address that has no name yet.
const char *dr_device_get_name(const dr_device *device) {
  if (device == nullptr) {
    return nullptr;
  }
  if (device->advertised_name[0] != '\0') {
    return device->advertised_name;
  }
  if (device->device_name[0] != '\0') {
    return device->device_name;
  }
  return device->opened_name[0] != '\0' ? device->opened_name : nullptr;
}

aud_env *dr_device_get_env(const dr_device *device) {
  return device != nullptr ? device->env : nullptr;
}

aud_list_node *dr_device_get_list_node(dr_device *device) {
  return device != nullptr ? &device->node : nullptr;
}

drm_device *dr_device_get_model(const dr_device *device) {
  return device != nullptr ? device->model : nullptr;
}

uint16_t dr_device_get_arcp_version(const dr_device *device) {
  return device != nullptr ? device->arcp_version : 0;
}

// Caps the version at the highest one used for requests; a null device gets that maximum too,
// unlike dr_device_get_arcp_version, which gives 0.
uint16_t dr_device_get_request_version(const dr_device *device) {
  if (device == nullptr || device->arcp_version > ARCP_VERSION_REQUEST_MAX) {
    return ARCP_VERSION_REQUEST_MAX;
  }
  return device->arcp_version;
}

// Packs the version as major, minor and patch from the top byte down: 4, 2 and 1 give 0x04020001.
uint32_t dr_device_get_router_version(const dr_device *device) {
  if (device == nullptr) {
    return 0;
  }
  return static_cast<uint32_t>(device->router_major) << 24 |
         static_cast<uint32_t>(device->router_minor) << 16 | device->router_patch;
}

uint32_t dr_device_get_capability_flags(const dr_device *device) {
  return device != nullptr ? device->capability_flags : 0;
}

uint32_t dr_device_get_status_flags(const dr_device *device) {
  return device != nullptr ? device->status_flags : 0;
}

const char *dr_device_get_device_name(const dr_device *device) {
  return device != nullptr ? device->device_name : "";
}

const char *dr_device_get_default_name(const dr_device *device) {
  return device != nullptr ? device->default_name : "";
}

const char *dr_device_get_advertised_name(const dr_device *device) {
  return device != nullptr ? device->advertised_name : "";
}

int dr_device_is_media_supported(const dr_device *device) {
  return device != nullptr && (device->capability_flags & ARCP_CAPABILITY_MEDIA_RESOURCES) ? 1 : 0;
}

// The remainder keeps the shift within 32 bits, so types 32 apart share an answer: 35 tests bit 3.
int dr_device_is_media_type_supported(const dr_device *device, unsigned media_type) {
  return device != nullptr ? (device->media_types >> (media_type % 32)) & 1 : 0;
}

// Gives 0 until the device is QUERIED, even if a model already exists in QUERYING.
uint16_t dr_device_max_display_group_id(const dr_device *device) {
  if (device == nullptr || device->model == nullptr ||
      (device->state != DR_DEVICE_INTERNAL_STATE_QUERIED &&
       device->state != DR_DEVICE_INTERNAL_STATE_ACTIVE)) {
    return 0;
  }
  return drm_device_max_display_group_id(device->model);
}

// Queues at most one postproc: the handle stays non-zero until address_post_process runs, so
// several address changes in between end in a single notification.
void dr_device_socket_address_changed(dr_device *device) {
  if (device == nullptr || device->address_postproc != 0) {
    return;
  }
  aud_event_loop *loop = dr_devices_events(device->set);
  if (loop != nullptr) {
    aud_event_loop_postproc_add(loop, &device->address_postproc, address_post_process, device);
  }
}

// This getter and the ones below do not test for null, unlike those above; they need a valid
// device.
dr_device_internal_state dr_device_get_internal_state(const dr_device *device) {
  return device->state;
}

dr_devices *dr_device_get_devices(const dr_device *device) {
  return device->set;
}

const char *dr_device_get_opened_name(const dr_device *device) {
  return device->opened_name;
}

dr_device_addresses *dr_device_get_addresses(const dr_device *device) {
  return device->addresses;
}

void dr_device_set_safe_mode(dr_device *device) {
  device->safe_mode = 1;
}

uint32_t dr_device_get_lookup_id(const dr_device *device) {
  return device->lookup_id;
}

// An id of 0 stands for no lookup: closing and a failed open cancel only a non-zero one.
void dr_device_set_lookup_id(dr_device *device, uint32_t lookup_id) {
  device->lookup_id = lookup_id;
}

ddp_domain_routing_address dr_device_get_routing_address(const dr_device *device) {
  return device->routing_address;
}

void dr_device_set_routing_address(dr_device *device, ddp_domain_routing_address address) {
  device->routing_address = address;
}

uint32_t dr_device_get_via_ddm(const dr_device *device) {
  return device->via_ddm;
}

void dr_device_set_via_ddm(dr_device *device, uint32_t via_ddm) {
  device->via_ddm = via_ddm;
}

}  // extern "C"
