/*
 * Hands out the queued messages of a batch one by one, marks the components it changes as stale,
 * and frees it when its last holder lets go.
 */
#include "dr_batch_config.h"

#include "dr_device_private.h"

namespace {

// Maps each component bit of a batch's flags to the device component it makes stale.
constexpr struct {
  uint16_t bit;
  dr_device_component component;
} kStaleComponents[] = {
    {DR_BATCH_CONFIG_TXCHANNELS, DR_DEVICE_COMPONENT_TXCHANNELS},
    {DR_BATCH_CONFIG_RXCHANNELS, DR_DEVICE_COMPONENT_RXCHANNELS},
    {DR_BATCH_CONFIG_TXLABELS, DR_DEVICE_COMPONENT_TXLABELS},
    {DR_BATCH_CONFIG_TXFLOWS, DR_DEVICE_COMPONENT_TXFLOWS},
    {DR_BATCH_CONFIG_RXFLOWS, DR_DEVICE_COMPONENT_RXFLOWS},
    {DR_BATCH_CONFIG_PROPERTIES, DR_DEVICE_COMPONENT_PROPERTIES},
    {DR_BATCH_CONFIG_DISPLAY_GROUPS, DR_DEVICE_COMPONENT_DISPLAY_GROUPS},
};

}  // namespace

extern "C" {

// With holders 0x5, releasing 0x4 leaves 0x1 and the batch lives on; releasing 0x1 then frees it.
// A caller with no bit left must not use the pointer again.
aud_error_t dr_batch_config_release_internal(dr_batch_config *config, uint16_t holder_bits) {
  if (config == nullptr || config->device == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  config->holders = static_cast<uint16_t>(config->holders & ~holder_bits);
  if (config->holders == 0) {
    delete config;
  }
  return AUD_SUCCESS;
}

aud_error_t dr_batch_config_copy_next_pkt(dr_batch_config *config, dgcp_packet *packet, uint16_t opcode) {
  if (config == nullptr || packet == nullptr || config->device == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const size_t count = config->messages.size();
  // The last message is held back while continuation_count is 0: of three messages, those at 0 and
  // 1 are copied, and at 2 the answer is AUD_ERR_DONE.
  if (config->current >= count || (config->current + 1 == count && config->continuation_count == 0)) {
    return AUD_ERR_DONE;
  }
  const std::vector<uint8_t> &message = config->messages[config->current];
  // The size comes from the queued message's own header: it must cover the
  // header, lie within the stored bytes and fit the packet.
  if (message.size() < DGCP_HEADER_SIZE) {
    return AUD_ERR_INVALIDDATA;
  }
  const size_t size = dgcp_size(reinterpret_cast<const dgcp_header *>(message.data()));
  if (size < DGCP_HEADER_SIZE || size > message.size() || size > dgcp_packet_max_size(packet)) {
    return AUD_ERR_INVALIDDATA;
  }
  dr_device_init_packet(config->device, packet, opcode);
  std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(size), packet->message.bytes);
  // Moves on only after a copy, so a failed call leaves the same message next.
  config->current++;
  return AUD_SUCCESS;
}

// Flags of 0x05 mark the transmit channels and the transmit labels; the flags themselves stay set.
void dr_device_batch_config_mark_stale(dr_batch_config *config) {
  if (config == nullptr || config->device == nullptr) {
    return;
  }
  for (const auto &entry : kStaleComponents) {
    if (config->flags & entry.bit) {
      dr_device_mark_component_stale(config->device, entry.component);
    }
  }
}

}  // extern "C"
