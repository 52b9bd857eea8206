// Transmit channel lists (0x2000) and transmit channel values (0x2032).
#include "arcp_channels.h"
#include "arcp_fields.h"

namespace {

// An entry is four big-endian 16-bit fields: id at byte 0, flags at 2, format offset at 4 and
// label offset at 6. This size must match those positions, since it sets both the count and the
// step between entries.
constexpr size_t kTxChannelEntry = 8;
// Three 16-bit fields: first at byte 0, last at 2, value at 4.
constexpr size_t kTxValueEntry = 6;

}  // namespace

extern "C" {

unsigned arcp_204_tx_channels_count(const dgcp_header *m) {
  return dgcp_array_msg_count_fitting(m, kTxChannelEntry);
}

const uint8_t *arcp_204_tx_channels_at_index(const dgcp_header *m, unsigned index) {
  return dgcp_array_msg_entry_at_index(m, index, kTxChannelEntry);
}

uint16_t arcp_204_tx_channel_id(const uint8_t *entry) {
  return dgcp_be16(entry);
}

uint16_t arcp_204_tx_channel_flags(const uint8_t *entry) {
  return dgcp_be16(entry + 2);
}

// The entry holds only an offset, so m must be the message that entry came from.
const uint8_t *arcp_204_tx_channel_format(const dgcp_header *m, const uint8_t *entry) {
  return dgcp_array_msg_buffer_get_data(m, dgcp_offset_at(entry + 4), kTxChannelEntry, 2, 8);
}

const char *arcp_204_tx_channel_label(const dgcp_header *m, const uint8_t *entry) {
  return dgcp_array_msg_buffer_get_string(m, dgcp_offset_at(entry + 6), kTxChannelEntry);
}

unsigned arcp_tx_channel_values_count(const dgcp_header *m) {
  return dgcp_array_msg_count_fitting(m, kTxValueEntry);
}

// Returns 0 with the outputs untouched when there is no entry at index; outputs the caller doesn't
// want may be null.
int arcp_tx_channel_values_at_index(const dgcp_header *m, unsigned index, uint16_t *first, uint16_t *last,
                                    uint16_t *value) {
  const uint8_t *e = dgcp_array_msg_entry_at_index(m, index, kTxValueEntry);
  if (!e) {
    return 0;
  }
  if (first) {
    *first = dgcp_be16(e);
  }
  if (last) {
    *last = dgcp_be16(e + 2);
  }
  if (value) {
    *value = dgcp_be16(e + 4);
  }
  return 1;
}

}  // extern "C"
