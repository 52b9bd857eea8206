/*
 * Helpers over plain records for network interfaces, a configuration made of them and the state a
 * manager reports. The accessors accept null and mostly hand out pointers into the caller's
 * record, which last no longer than that record. A config is built by copying entries out of
 * received options or by appending zeroed ones, with num_interfaces marking the used part of a
 * fixed array. The log functions cut counts to the array sizes before walking the records.
 */
#include "cmm_base.h"

#include "aud_string.h"

#include <cstring>
#include <cwchar>
#include <string>

// Stops the build where wchar_t has 16 bits, as on Windows: the protocol code reads 32-bit strings
// straight into the name arrays.
static_assert(sizeof(wchar_t) == 4, "interface names are 32-bit characters, as on the wire");

extern "C" {

const cmm_interface k_cmm_interface_zero = {};

const char *cmm_system_status_to_string(uint16_t status) {
  static const char *const texts[] = {"Unknown", "Ready", "Changing", "Invalid Config", "Options Changed"};
  return status < sizeof texts / sizeof texts[0] ? texts[status] : "???";
}

const wchar_t *cmm_interface_get_name(const cmm_interface *interface) {
  return interface != nullptr ? interface->name : nullptr;
}

const uint8_t *cmm_interface_get_mac_address(const cmm_interface *interface) {
  return interface != nullptr ? interface->mac_address : nullptr;
}

// Gives 0 only for a record whose MAC address is all zero and whose name is empty, which is what
// cmm_config_add_null_interface appends. A MAC alone or a name alone is enough for 1, and a null
// pointer gives 1 too.
int cmm_interface_is_configured(const cmm_interface *interface) {
  if (interface == nullptr) {
    return 1;
  }
  const bool zero_mac =
      std::memcmp(interface->mac_address, k_cmm_interface_zero.mac_address, CMM_MAC_ADDRESS_LENGTH) == 0;
  return zero_mac && interface->name[0] == L'\0' ? 0 : 1;
}

// Drops the count alone. Old records stay in the array, out of reach of
// cmm_config_interface_at_index, until a later add overwrites them.
void cmm_config_reset(cmm_config *config) {
  if (config != nullptr) {
    config->num_interfaces = 0;
  }
}

uint16_t cmm_config_num_interfaces(const cmm_config *config) {
  return config != nullptr ? config->num_interfaces : 0;
}

const cmm_interface *cmm_config_interface_at_index(const cmm_config *config, unsigned index) {
  return config != nullptr && index < config->num_interfaces ? &config->interfaces[index] : nullptr;
}

// Takes up a position in the list without naming an interface. A full config is refused before the
// count moves.
aud_error_t cmm_config_add_null_interface(cmm_config *config) {
  if (config == nullptr || config->num_interfaces >= CMM_CONFIG_MAX_INTERFACES) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  config->interfaces[config->num_interfaces++] = k_cmm_interface_zero;
  return AUD_SUCCESS;
}

// Copies the whole matching record from the options, so the name comes along with the MAC and the
// config doesn't depend on the options afterwards. A full config or a null argument gives
// AUD_ERR_INVALIDPARAMETER, an unlisted MAC AUD_ERR_INVALIDDATA; the config is unchanged in both
// cases.
aud_error_t cmm_config_add_interface(cmm_config *config, const cmm_options *options, const uint8_t *mac) {
  if (config == nullptr || options == nullptr || mac == nullptr ||
      config->num_interfaces >= CMM_CONFIG_MAX_INTERFACES) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The second bound keeps the walk inside the array if the record's count is too large. Of two
  // equal MACs the first wins.
  for (unsigned i = 0; i < options->num_interfaces && i < CMM_OPTIONS_MAX_INTERFACES; ++i) {
    if (std::memcmp(options->interfaces[i].mac_address, mac, CMM_MAC_ADDRESS_LENGTH) == 0) {
      config->interfaces[config->num_interfaces++] = options->interfaces[i];
      return AUD_SUCCESS;
    }
  }
  return AUD_ERR_INVALIDDATA;
}

uint16_t cmm_options_num_interfaces(const cmm_options *options) {
  return options != nullptr ? options->num_interfaces : 0;
}

const cmm_interface *cmm_options_interface_at_index(const cmm_options *options, unsigned index) {
  return options != nullptr && index < options->num_interfaces ? &options->interfaces[index] : nullptr;
}

const cmm_interface *cmm_options_interface_with_name(const cmm_options *options, const wchar_t *name) {
  if (options == nullptr || name == nullptr) {
    return nullptr;
  }
  for (unsigned i = 0; i < options->num_interfaces && i < CMM_OPTIONS_MAX_INTERFACES; ++i) {
    if (std::wcscmp(options->interfaces[i].name, name) == 0) {
      return &options->interfaces[i];
    }
  }
  return nullptr;
}

const char *cmm_process_get_name(const cmm_process *process) {
  return process != nullptr ? process->name : "";
}
uint32_t cmm_process_get_id(const cmm_process *process) {
  return process != nullptr ? process->process_id : 0;
}
uint32_t cmm_process_is_locking_configuration(const cmm_process *process) {
  return process != nullptr ? process->locking_configuration : 0;
}

void cmm_info_get_version(const cmm_info *info, cmm_version *version) {
  if (info != nullptr && version != nullptr) {
    *version = info->version;
  }
}

uint16_t cmm_info_max_daved_networks(const cmm_info *info) {
  return info != nullptr ? info->max_daved_networks : 0;
}

uint16_t cmm_state_get_system_status(const cmm_state *state) {
  return state != nullptr ? state->system_status : 0;
}

const char *cmm_state_get_daved_device_name(const cmm_state *state) {
  return state != nullptr ? state->daved_device_name : nullptr;
}

// Null also while the status is unknown, so callers must expect it even with a state at hand.
const cmm_config *cmm_state_get_current_config(const cmm_state *state) {
  return state != nullptr && state->system_status != CMM_SYSTEM_STATUS_UNKNOWN ? &state->current_config
                                                                               : nullptr;
}

// A pending config counts only during a change. In other statuses the field may be all zero, as
// cmmp_read_state leaves it when the message has none.
const cmm_config *cmm_state_get_pending_config(const cmm_state *state) {
  return state != nullptr && state->system_status == CMM_SYSTEM_STATUS_CHANGING ? &state->pending_config
                                                                                : nullptr;
}

uint16_t cmm_state_num_processes(const cmm_state *state) {
  return state != nullptr ? state->num_processes : 0;
}

const cmm_process *cmm_state_process_at_index(const cmm_state *state, unsigned index) {
  return state != nullptr && index < state->num_processes ? &state->processes[index] : nullptr;
}

}  // extern "C"

namespace {

// Names are wide, so they are turned into narrow text or hex before %s can print them. The caller
// has to cut count to the array's size.
void log_interfaces(aud_log_t *log, aud_loglevel_t level, const cmm_interface *interfaces, unsigned count,
                    const char *prefix) {
  for (unsigned i = 0; i < count; ++i) {
    char name[1024];
    aud_wchar_print_to_ascii_or_hex(interfaces[i].name, name, sizeof name);
    const uint8_t *m = interfaces[i].mac_address;
    aud_log(log, level, "%sInterface %d: %s (%02x:%02x:%02x:%02x:%02x:%02x)\n", prefix, static_cast<int>(i),
            name, m[0], m[1], m[2], m[3], m[4], m[5]);
  }
}

// Entries are indented two spaces deeper than the heading printed by the caller.
void log_config(aud_log_t *log, aud_loglevel_t level, const cmm_config &config, const char *prefix) {
  const std::string indented = std::string(prefix) + "  ";
  const unsigned count =
      config.num_interfaces < CMM_CONFIG_MAX_INTERFACES ? config.num_interfaces : CMM_CONFIG_MAX_INTERFACES;
  log_interfaces(log, level, config.interfaces, count, indented.c_str());
}

}  // namespace

extern "C" {

void cmm_log_options(aud_log_t *log, aud_loglevel_t level, const cmm_options *options, const char *prefix) {
  if (options == nullptr) {
    return;
  }
  const unsigned count = options->num_interfaces < CMM_OPTIONS_MAX_INTERFACES ? options->num_interfaces
                                                                              : CMM_OPTIONS_MAX_INTERFACES;
  log_interfaces(log, level, options->interfaces, count, prefix != nullptr ? prefix : "");
}

// The flags decide what is printed: a lock value without its flag is left out, matching
// cmmp_write_system_config, which sends it as 0.
void cmm_log_system_config(aud_log_t *log, aud_loglevel_t level, const cmm_system_config *config,
                           const char *prefix) {
  if (config == nullptr) {
    return;
  }
  prefix = prefix != nullptr ? prefix : "";
  if (config->flags & CMM_SYSTEM_CONFIG_FLAG_CONFIG) {
    aud_log(log, level, "%sConfig:\n", prefix);
    if (config->config != nullptr) {
      log_config(log, level, *config->config, prefix);
    }
  }
  if (config->flags & CMM_SYSTEM_CONFIG_FLAG_LOCK) {
    aud_log(log, level, "%sLock: %s\n", prefix, config->lock ? "true" : "false");
  }
}

// Prints both configs whatever the status, unlike the two getters, so the pending list can be
// empty here.
void cmm_log_state(aud_log_t *log, aud_loglevel_t level, const cmm_state *state, const char *prefix) {
  if (state == nullptr) {
    return;
  }
  prefix = prefix != nullptr ? prefix : "";
  aud_log(log, level, "%sSystem status: %s\n", prefix, cmm_system_status_to_string(state->system_status));
  aud_log(log, level, "%sDevice Name: %s\n", prefix, state->daved_device_name);
  aud_log(log, level, "%sCurrent config:\n", prefix);
  log_config(log, level, state->current_config, prefix);
  aud_log(log, level, "%sPending config:\n", prefix);
  log_config(log, level, state->pending_config, prefix);
  aud_log(log, level, "%sProcesses:\n", prefix);
  const unsigned count =
      state->num_processes < CMM_STATE_MAX_PROCESSES ? state->num_processes : CMM_STATE_MAX_PROCESSES;
  for (unsigned i = 0; i < count; ++i) {
    const cmm_process &p = state->processes[i];
    aud_log(log, level, "%s  %d: %s %d %s\n", prefix, static_cast<int>(i), p.name,
            static_cast<int>(p.process_id), p.locking_configuration ? "true" : "false");
  }
}

}  // extern "C"
