/*
 * The ConMon manager protocol's message bodies over DGCP version 2 (format 2,
 * protocol word 0x1001): readers and writers between the records of
 * cmm_base.h and the heap of a dgcp2_message, and the manager's statuses.
 *
 * Each body's root is the array16 at body offset 0; its entries are values
 * or offsets of other heap items. Readers zero their record first, ignore
 * entries beyond those they know and cut lists to the records' sizes.
 */
#ifndef CMMP_H
#define CMMP_H

#include "aud_error.h"
#include "cmm_base.h"
#include "dgcp2_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMMP_PROTOCOL 0x1001

enum { CMMP_OPCODE_OPTIONS = 0x0100, CMMP_OPCODE_STATE = 0x0101, CMMP_OPCODE_SET_CONFIG = 0x0110 };

enum {
  CMMP_STATUS_INVALID_API = 256,
  CMMP_STATUS_INVALID_DATA = 257,
  CMMP_STATUS_INVALID_STATE = 258,
  CMMP_STATUS_SYSTEM_ERROR = 259
};

/* Manager statuses 256-259; the others as DGCP2's. */
const char *cmmp_status_to_string(uint16_t status);
aud_error_t cmmp_status_to_error(uint16_t status);

aud_error_t cmmp_write_process(dgcp2_message *message, const cmm_process *process, uint16_t *offset);
aud_error_t cmmp_read_process(const dgcp2_message *message, uint16_t offset, cmm_process *process);
aud_error_t cmmp_read_info(const dgcp2_message *message, cmm_info *info);
aud_error_t cmmp_read_interface(const dgcp2_message *message, uint16_t offset, cmm_interface *interface);
aud_error_t cmmp_write_interfaces(dgcp2_message *message, uint16_t count, const cmm_interface *interfaces,
                                  uint16_t *offset);
aud_error_t cmmp_read_options(const dgcp2_message *message, cmm_options *options);
aud_error_t cmmp_read_config(const dgcp2_message *message, uint16_t offset, cmm_config *config);
aud_error_t cmmp_read_state(const dgcp2_message *message, cmm_state *state);
aud_error_t cmmp_write_system_config(dgcp2_message *message, const cmm_system_config *config,
                                     uint16_t *offset);

#ifdef __cplusplus
}
#endif

#endif /* CMMP_H */
