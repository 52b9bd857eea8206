/*
 * The ConMon manager's records: what a client knows of the host's choice of
 * Daved network interfaces.
 *
 * The manager offers interfaces (the options, at most 16), reports a system
 * state (status, the host's Daved device name, the current and the pending
 * configuration of at most two interfaces, and the processes that use Daved,
 * at most 16) and accepts a new configuration. The records are plain
 * structures owned by whoever holds them; a caller builds a configuration
 * from the options by MAC address:
 *
 *   cmm_config *config = cmm_client_get_temp_config(client);
 *   cmm_config_reset(config);
 *   cmm_config_add_interface(config, options, primary_mac);
 *   cmm_config_add_null_interface(config);   // no secondary
 *   cmm_system_config sc = {CMM_SYSTEM_CONFIG_FLAG_CONFIG, config, 0};
 *
 * Interface names are wide texts of 32-bit characters, as on the wire.
 */
#ifndef CMM_BASE_H
#define CMM_BASE_H

#include <stdint.h>
#include <wchar.h>

#include "aud_error.h"
#include "aud_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMM_INTERFACE_NAME_LENGTH 64
#define CMM_MAC_ADDRESS_LENGTH 6
#define CMM_CONFIG_MAX_INTERFACES 2
#define CMM_OPTIONS_MAX_INTERFACES 16
#define CMM_PROCESS_NAME_LENGTH 64
#define CMM_DEVICE_NAME_LENGTH 32
#define CMM_STATE_MAX_PROCESSES 16

typedef struct cmm_interface {
  wchar_t name[CMM_INTERFACE_NAME_LENGTH];
  uint8_t mac_address[CMM_MAC_ADDRESS_LENGTH];
} cmm_interface;

/* The empty name and zero MAC: no interface. */
extern const cmm_interface k_cmm_interface_zero;

typedef struct cmm_config {
  uint16_t num_interfaces;
  cmm_interface interfaces[CMM_CONFIG_MAX_INTERFACES];
} cmm_config;

typedef struct cmm_options {
  uint16_t num_interfaces;
  cmm_interface interfaces[CMM_OPTIONS_MAX_INTERFACES];
} cmm_options;

typedef struct cmm_process {
  char name[CMM_PROCESS_NAME_LENGTH];
  uint32_t process_id;
  uint32_t locking_configuration;
} cmm_process;

typedef struct cmm_version {
  uint8_t major;
  uint8_t minor;
  uint16_t build;
} cmm_version;

typedef struct cmm_info {
  cmm_version version;
  uint16_t max_daved_networks;
} cmm_info;

typedef enum cmm_system_status {
  CMM_SYSTEM_STATUS_UNKNOWN = 0,
  CMM_SYSTEM_STATUS_READY = 1,
  CMM_SYSTEM_STATUS_CHANGING = 2,
  CMM_SYSTEM_STATUS_INVALID_CONFIG = 3,
  CMM_SYSTEM_STATUS_OPTIONS_CHANGED = 4
} cmm_system_status;

typedef struct cmm_state {
  uint16_t system_status;
  char daved_device_name[CMM_DEVICE_NAME_LENGTH];
  cmm_config current_config;
  cmm_config pending_config;
  uint16_t num_processes;
  cmm_process processes[CMM_STATE_MAX_PROCESSES];
} cmm_state;

enum { CMM_SYSTEM_CONFIG_FLAG_CONFIG = 0x1, CMM_SYSTEM_CONFIG_FLAG_LOCK = 0x2 };

typedef struct cmm_system_config {
  uint16_t flags;
  const cmm_config *config;
  int lock; /* non-zero: lock */
} cmm_system_config;

const char *cmm_system_status_to_string(uint16_t status);

const wchar_t *cmm_interface_get_name(const cmm_interface *interface);
const uint8_t *cmm_interface_get_mac_address(const cmm_interface *interface);
int cmm_interface_is_configured(const cmm_interface *interface);

void cmm_config_reset(cmm_config *config);
uint16_t cmm_config_num_interfaces(const cmm_config *config);
const cmm_interface *cmm_config_interface_at_index(const cmm_config *config, unsigned index);
aud_error_t cmm_config_add_null_interface(cmm_config *config);
aud_error_t cmm_config_add_interface(cmm_config *config, const cmm_options *options, const uint8_t *mac);

uint16_t cmm_options_num_interfaces(const cmm_options *options);
const cmm_interface *cmm_options_interface_at_index(const cmm_options *options, unsigned index);
const cmm_interface *cmm_options_interface_with_name(const cmm_options *options, const wchar_t *name);

const char *cmm_process_get_name(const cmm_process *process);
uint32_t cmm_process_get_id(const cmm_process *process);
uint32_t cmm_process_is_locking_configuration(const cmm_process *process);

void cmm_info_get_version(const cmm_info *info, cmm_version *version);
uint16_t cmm_info_max_daved_networks(const cmm_info *info);

uint16_t cmm_state_get_system_status(const cmm_state *state);
const char *cmm_state_get_daved_device_name(const cmm_state *state);
const cmm_config *cmm_state_get_current_config(const cmm_state *state);
const cmm_config *cmm_state_get_pending_config(const cmm_state *state);
uint16_t cmm_state_num_processes(const cmm_state *state);
const cmm_process *cmm_state_process_at_index(const cmm_state *state, unsigned index);

/* Log dumps; a null prefix is the empty text. */
void cmm_log_options(aud_log_t *log, aud_loglevel_t level, const cmm_options *options, const char *prefix);
void cmm_log_system_config(aud_log_t *log, aud_loglevel_t level, const cmm_system_config *config,
                           const char *prefix);
void cmm_log_state(aud_log_t *log, aud_loglevel_t level, const cmm_state *state, const char *prefix);

#ifdef __cplusplus
}
#endif

#endif /* CMM_BASE_H */
