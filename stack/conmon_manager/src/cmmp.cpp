/*
 * Translates between plain records and message bodies built from arrays of 16-bit entries, which
 * hold small values or offsets of other items. Writers allocate their own array before the items
 * it refers to, so in an empty message a body's root lands at offset 0, where the readers look for
 * it. Offsets are filled in once the items exist. Readers follow them and stop at the first
 * failure, possibly with a partly filled record, so a record should be used only after success.
 */
#include "cmmp.h"

#include <cstdio>
#include <cstring>

namespace {

// The root array of a body (or an item's array) with at least `minimum`
// entries; fewer give AUD_ERR_NODATA.
aud_error_t get_array(const dgcp2_message *m, uint16_t offset, uint16_t minimum, dgcp2_array16 *array) {
  const aud_error_t result = dgcp2_heap_get_array16(m, offset, array);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return array->count < minimum ? AUD_ERR_NODATA : AUD_SUCCESS;
}

// Reads a list of interfaces (an array of interface-record offsets) into at
// most `room` records; the count read comes back.
aud_error_t read_interface_list(const dgcp2_message *m, uint16_t offset, cmm_interface *interfaces,
                                unsigned room, uint16_t *count) {
  dgcp2_array16 list;
  aud_error_t result = dgcp2_heap_get_array16(m, offset, &list);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The caller's count is updated after each complete record, so a failure leaves it covering just
  // those before the bad one. An empty list doesn't write it at all; the 0 then comes from the
  // caller having zeroed its record.
  uint16_t read = 0;
  for (uint16_t i = 0; i < list.count && read < room; ++i) {
    result = cmmp_read_interface(m, dgcp2_array16_get(&list, i), &interfaces[read]);
    if (result != AUD_SUCCESS) {
      return result;
    }
    *count = ++read;
  }
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

const char *cmmp_status_to_string(uint16_t status) {
  switch (status) {
    case CMMP_STATUS_INVALID_API:
      return "Invalid API";
    case CMMP_STATUS_INVALID_DATA:
      return "Invalid Data";
    case CMMP_STATUS_INVALID_STATE:
      return "Invalid State";
    case CMMP_STATUS_SYSTEM_ERROR:
      return "System error";
    default:
      return dgcp2_status_to_string(status);
  }
}

// 256 and 257 both become AUD_ERR_INVALIDDATA, so a caller that must tell them apart needs the
// status itself or its text.
aud_error_t cmmp_status_to_error(uint16_t status) {
  switch (status) {
    case CMMP_STATUS_INVALID_API:
    case CMMP_STATUS_INVALID_DATA:
      return AUD_ERR_INVALIDDATA;
    case CMMP_STATUS_INVALID_STATE:
      return AUD_ERR_INVALIDSTATE;
    case CMMP_STATUS_SYSTEM_ERROR:
      return AUD_ERR_SYSTEM;
    default:
      return dgcp2_status_to_error(status);
  }
}

// Writes the array [name offset, id offset, lock]. The lock fits into an entry, while the 32-bit
// process id doesn't and becomes an item of its own. A null offset suits a caller that writes the
// array as the body's root.
aud_error_t cmmp_write_process(dgcp2_message *message, const cmm_process *process, uint16_t *offset) {
  if (message == nullptr || process == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A copy lets the last byte be forced to zero: a name that fills the whole field loses its last
  // character instead of being read past its end.
  char name[CMM_PROCESS_NAME_LENGTH];
  std::memcpy(name, process->name, sizeof name);
  name[sizeof name - 1] = '\0';
  dgcp2_array16 root;
  uint16_t name_at = 0, id_at = 0;
  aud_error_t result = dgcp2_heap_alloc_array16(message, 3, &root);
  if (result == AUD_SUCCESS) {
    result = dgcp2_heap_write_str(message, name, &name_at);
  }
  if (result == AUD_SUCCESS) {
    result = dgcp2_heap_write_uint32(message, process->process_id, &id_at);
  }
  if (result != AUD_SUCCESS) {
    return result;
  }
  dgcp2_array16_set(&root, 0, name_at);
  dgcp2_array16_set(&root, 1, id_at);
  dgcp2_array16_set(&root, 2, process->locking_configuration ? 1 : 0);
  if (offset != nullptr) {
    *offset = root.offset;
  }
  return AUD_SUCCESS;
}

aud_error_t cmmp_read_process(const dgcp2_message *message, uint16_t offset, cmm_process *process) {
  if (process == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(process, 0, sizeof *process);
  dgcp2_array16 rec;
  aud_error_t result = get_array(message, offset, 3, &rec);
  if (result != AUD_SUCCESS) {
    return result;
  }
  size_t size = sizeof process->name;
  result = dgcp2_heap_read_str(message, dgcp2_array16_get(&rec, 0), process->name, &size);
  if (result != AUD_SUCCESS) {
    return result;
  }
  result = dgcp2_heap_read_uint32(message, dgcp2_array16_get(&rec, 1), &process->process_id);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // Every nonzero entry becomes 1, so apply_state can compare lock flags by value.
  process->locking_configuration = dgcp2_array16_get(&rec, 2) != 0 ? 1 : 0;
  return AUD_SUCCESS;
}

aud_error_t cmmp_read_info(const dgcp2_message *message, cmm_info *info) {
  if (info == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(info, 0, sizeof *info);
  dgcp2_array16 root;
  const aud_error_t result = get_array(message, 0, 4, &root);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // Major and minor keep the low 8 bits of their entries: 0x0102 becomes 2.
  info->version.major = static_cast<uint8_t>(dgcp2_array16_get(&root, 0));
  info->version.minor = static_cast<uint8_t>(dgcp2_array16_get(&root, 1));
  info->version.build = dgcp2_array16_get(&root, 2);
  info->max_daved_networks = dgcp2_array16_get(&root, 3);
  return AUD_SUCCESS;
}

aud_error_t cmmp_read_interface(const dgcp2_message *message, uint16_t offset, cmm_interface *interface) {
  if (interface == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(interface, 0, sizeof *interface);
  dgcp2_array16 rec;
  aud_error_t result = get_array(message, offset, 2, &rec);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // Counted in 32-bit characters, not in bytes as for the narrow strings.
  size_t count = CMM_INTERFACE_NAME_LENGTH;
  result = dgcp2_heap_read_wcs32(message, dgcp2_array16_get(&rec, 0), interface->name, &count);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return dgcp2_heap_read_fixed_raw(message, dgcp2_array16_get(&rec, 1), CMM_MAC_ADDRESS_LENGTH,
                                   interface->mac_address);
}

// Writes a list of offsets, each leading to an array [name offset, MAC offset]. A count of 0 needs
// no interfaces pointer and gives an empty list. A failure midway leaves earlier items in the
// message and offset untouched, so the message should be dropped.
aud_error_t cmmp_write_interfaces(dgcp2_message *message, uint16_t count, const cmm_interface *interfaces,
                                  uint16_t *offset) {
  if (message == nullptr || (count != 0 && interfaces == nullptr)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dgcp2_array16 list;
  aud_error_t result = dgcp2_heap_alloc_array16(message, count, &list);
  for (uint16_t i = 0; i < count && result == AUD_SUCCESS; ++i) {
    wchar_t name[CMM_INTERFACE_NAME_LENGTH];
    std::memcpy(name, interfaces[i].name, sizeof name);
    name[CMM_INTERFACE_NAME_LENGTH - 1] = L'\0';
    dgcp2_array16 rec;
    uint16_t name_at = 0, mac_at = 0;
    result = dgcp2_heap_alloc_array16(message, 2, &rec);
    if (result == AUD_SUCCESS) {
      result = dgcp2_heap_write_wcs32(message, name, &name_at);
    }
    if (result == AUD_SUCCESS) {
      result =
          dgcp2_heap_write_fixed_raw(message, CMM_MAC_ADDRESS_LENGTH, interfaces[i].mac_address, &mac_at);
    }
    if (result == AUD_SUCCESS) {
      dgcp2_array16_set(&rec, 0, name_at);
      dgcp2_array16_set(&rec, 1, mac_at);
      dgcp2_array16_set(&list, i, rec.offset);
    }
  }
  if (result == AUD_SUCCESS && offset != nullptr) {
    *offset = list.offset;
  }
  return result;
}

aud_error_t cmmp_read_options(const dgcp2_message *message, cmm_options *options) {
  if (options == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(options, 0, sizeof *options);
  dgcp2_array16 root;
  const aud_error_t result = get_array(message, 0, 1, &root);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return read_interface_list(message, dgcp2_array16_get(&root, 0), options->interfaces,
                             CMM_OPTIONS_MAX_INTERFACES, &options->num_interfaces);
}

// A config is an array whose entry 0 leads to the interface list, one step more than a bare list.
// cmmp_write_system_config builds the same shape.
aud_error_t cmmp_read_config(const dgcp2_message *message, uint16_t offset, cmm_config *config) {
  if (config == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(config, 0, sizeof *config);
  dgcp2_array16 array;
  const aud_error_t result = get_array(message, offset, 1, &array);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return read_interface_list(message, dgcp2_array16_get(&array, 0), config->interfaces,
                             CMM_CONFIG_MAX_INTERFACES, &config->num_interfaces);
}

// The root is [status, device name, current config, pending config, processes]; the status is the
// value itself, the other four are offsets.
aud_error_t cmmp_read_state(const dgcp2_message *message, cmm_state *state) {
  if (state == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(state, 0, sizeof *state);
  dgcp2_array16 root;
  aud_error_t result = get_array(message, 0, 5, &root);
  if (result != AUD_SUCCESS) {
    return result;
  }
  state->system_status = dgcp2_array16_get(&root, 0);
  size_t size = sizeof state->daved_device_name;
  result = dgcp2_heap_read_str(message, dgcp2_array16_get(&root, 1), state->daved_device_name, &size);
  if (result == AUD_SUCCESS) {
    result = cmmp_read_config(message, dgcp2_array16_get(&root, 2), &state->current_config);
  }
  // 0 stands for no pending config, which is unambiguous because the root itself lies at offset 0.
  // The pending record then stays zeroed, with no interfaces.
  if (result == AUD_SUCCESS && dgcp2_array16_get(&root, 3) != 0) {
    result = cmmp_read_config(message, dgcp2_array16_get(&root, 3), &state->pending_config);
  }
  dgcp2_array16 processes;
  if (result == AUD_SUCCESS) {
    result = dgcp2_heap_get_array16(message, dgcp2_array16_get(&root, 4), &processes);
  }
  // The result is tested first because processes is filled in only on success. The count grows
  // with each complete record: a failure at index 2 leaves num_processes at 2.
  for (uint16_t i = 0; result == AUD_SUCCESS && i < processes.count && i < CMM_STATE_MAX_PROCESSES; ++i) {
    result = cmmp_read_process(message, dgcp2_array16_get(&processes, i), &state->processes[i]);
    if (result == AUD_SUCCESS) {
      state->num_processes = static_cast<uint16_t>(i + 1);
    }
  }
  return result;
}

// Writes [flags, config offset, lock]. A config flag with a null config is refused before the
// message is touched; without that flag entry 1 stays 0.
aud_error_t cmmp_write_system_config(dgcp2_message *message, const cmm_system_config *config,
                                     uint16_t *offset) {
  if (message == nullptr || config == nullptr ||
      ((config->flags & CMM_SYSTEM_CONFIG_FLAG_CONFIG) && config->config == nullptr)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The lock counts only together with its flag: 1 without CMM_SYSTEM_CONFIG_FLAG_LOCK is sent as
  // 0.
  const bool lock = (config->flags & CMM_SYSTEM_CONFIG_FLAG_LOCK) && config->lock != 0;
  dgcp2_array16 root;
  aud_error_t result = dgcp2_heap_alloc_array16(message, 3, &root);
  if (result != AUD_SUCCESS) {
    return result;
  }
  dgcp2_array16_set(&root, 0, config->flags);
  dgcp2_array16_set(&root, 1, 0);
  dgcp2_array16_set(&root, 2, lock ? 1 : 0);
  if (config->flags & CMM_SYSTEM_CONFIG_FLAG_CONFIG) {
    dgcp2_array16 array;
    uint16_t list_at = 0;
    const cmm_config *c = config->config;
    // Cut to the array's size, so a count that is too large can't make cmmp_write_interfaces read
    // past the records.
    const uint16_t count =
        c->num_interfaces < CMM_CONFIG_MAX_INTERFACES ? c->num_interfaces : CMM_CONFIG_MAX_INTERFACES;
    result = dgcp2_heap_alloc_array16(message, 1, &array);
    if (result == AUD_SUCCESS) {
      result = cmmp_write_interfaces(message, count, c->interfaces, &list_at);
    }
    if (result != AUD_SUCCESS) {
      return result;
    }
    // Linked from the inside out, the list into the config array and that into the root, once both
    // exist.
    dgcp2_array16_set(&array, 0, list_at);
    dgcp2_array16_set(&root, 1, array.offset);
  }
  if (config->flags & CMM_SYSTEM_CONFIG_FLAG_LOCK) {
    std::fprintf(stderr, "writing lock value %d\n", lock ? 1 : 0);
  }
  if (offset != nullptr) {
    *offset = root.offset;
  }
  return AUD_SUCCESS;
}

}  // extern "C"
