/*
 * A batch configuration: a queue of prepared ARCP change messages that one
 * request sends one after another, continued from each response. Its owners
 * hold it by bits of a 16-bit mask; the last release frees it.
 */
#ifndef DR_BATCH_CONFIG_H
#define DR_BATCH_CONFIG_H

#include "aud_error.h"
#include "dgcp.h"
#include "dr_devices.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/* Component bits of dr_batch_config::flags: the components the batch changes. */
enum {
  DR_BATCH_CONFIG_TXCHANNELS = 0x01,
  DR_BATCH_CONFIG_RXCHANNELS = 0x02,
  DR_BATCH_CONFIG_TXLABELS = 0x04,
  DR_BATCH_CONFIG_TXFLOWS = 0x08,
  DR_BATCH_CONFIG_RXFLOWS = 0x10,
  DR_BATCH_CONFIG_PROPERTIES = 0x20,
  DR_BATCH_CONFIG_DISPLAY_GROUPS = 0x40
};

/* The holder bit of the request that carries the configuration: it goes when the request ends. */
enum { DR_BATCH_CONFIG_HOLDER_REQUEST = 0x4 };

/* Made with new by its owner; freed by the last dr_batch_config_release_internal. */
struct dr_batch_config {
  dr_device *device = nullptr;
  uint16_t holders = 0;
  uint16_t flags = 0;
  uint32_t continuation_count = 0;
  std::vector<std::vector<uint8_t>> messages;
  size_t current = 0;
};

extern "C" {
aud_error_t dr_batch_config_release_internal(dr_batch_config *config, uint16_t holder_bits);
aud_error_t dr_batch_config_copy_next_pkt(dr_batch_config *config, dgcp_packet *packet, uint16_t opcode);
void dr_device_batch_config_mark_stale(dr_batch_config *config);
}

#endif /* DR_BATCH_CONFIG_H */
