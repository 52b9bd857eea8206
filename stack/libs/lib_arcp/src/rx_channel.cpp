// Receive channel lists (0x3000).
#include "arcp_channels.h"
#include "arcp_fields.h"

namespace {

// Size of one entry. It is also passed to the array helpers, which need it to place the entries
// and the data behind them.
constexpr size_t kRxChannelEntry = 20;

// Reads the string whose offset is stored at byte at of the entry.
const char *entry_text(const dgcp_header *m, const uint8_t *entry, size_t at) {
  return dgcp_array_msg_buffer_get_string(m, dgcp_offset_at(entry + at), kRxChannelEntry);
}

}  // namespace

extern "C" {

unsigned arcp_204_rx_channels_count(const dgcp_header *m) {
  return dgcp_array_msg_count_fitting(m, kRxChannelEntry);
}

// The field readers below check neither for null nor for length, so test this result before
// passing it on. They read no further than byte 19, the end of an entry.
const uint8_t *arcp_204_rx_channels_at_index(const dgcp_header *m, unsigned index) {
  return dgcp_array_msg_entry_at_index(m, index, kRxChannelEntry);
}

uint16_t arcp_204_rx_channel_id(const uint8_t *entry) {
  return dgcp_be16(entry);
}

uint16_t arcp_204_rx_channel_flags(const uint8_t *entry) {
  return dgcp_be16(entry + 2);
}

// Asks for at least 8 bytes of format data, reached through the offset at byte 4.
const uint8_t *arcp_204_rx_channel_format(const dgcp_header *m, const uint8_t *entry) {
  return dgcp_array_msg_buffer_get_data(m, dgcp_offset_at(entry + 4), kRxChannelEntry, 2, 8);
}

const char *arcp_204_rx_channel_sub_channel(const dgcp_header *m, const uint8_t *entry) {
  return entry_text(m, entry, 6);
}

const char *arcp_204_rx_channel_sub_device(const dgcp_header *m, const uint8_t *entry) {
  return entry_text(m, entry, 8);
}

const char *arcp_204_rx_channel_name(const dgcp_header *m, const uint8_t *entry) {
  return entry_text(m, entry, 10);
}

uint8_t arcp_204_rx_channel_flow_mask(const uint8_t *entry) {
  return entry[12];
}

uint8_t arcp_204_rx_channel_flow_bits(const uint8_t *entry) {
  return entry[13];
}

uint8_t arcp_204_rx_channel_sub_status(const uint8_t *entry) {
  return entry[15];
}

// The value is stored outside the entry, in a record that starts with its length in words.
// ARCP_RX_CHANNEL_NO_VALUE is returned if the flag is clear or the record can't be read.
uint16_t arcp_204_rx_channel_value(const dgcp_header *m, const uint8_t *entry) {
  if ((arcp_204_rx_channel_flags(entry) & ARCP_RX_CHANNEL_FLAG_HAS_VALUE) == 0) {
    return ARCP_RX_CHANNEL_NO_VALUE;
  }
  const uint8_t *record =
      dgcp_offset_resolve(m, dgcp_offset_at(entry + 18), dgcp_array_msg_size(m, kRxChannelEntry), 2, 2);
  // The lookup above vouches for only 2 bytes of the record. The value at bytes 2 to 3 needs a
  // length of 2 words and, separately, room inside the message.
  if (!record || record[0] < 2 || !lib_arcp::fits(m, record, 2, 2)) {
    return ARCP_RX_CHANNEL_NO_VALUE;
  }
  return dgcp_be16(record + 2);
}

}  // extern "C"
