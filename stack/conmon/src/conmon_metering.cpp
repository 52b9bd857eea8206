/*
 * Finds the two groups of peaks in a metering body. A format byte selects the layout, which
 * read_layout turns into counts and an offset for the other functions. The parse and the plain
 * getter trust the counts in the body, while conmon_metering_message_get_peaks_in_body also holds
 * them to the received size.
 */
#include "conmon_message.h"

#include "conmon_bytes.h"

using conmon_bytes::get_be16;

namespace {

struct MeteringLayout {
  uint8_t format;
  uint16_t first_count;
  uint16_t second_count;
  uint16_t peaks_offset;
};

// The layout of a body whose bytes up to the peaks are known to be readable.
bool read_layout(const uint8_t *b, MeteringLayout *out) {
  switch (b[0]) {
    case 1:
    // Bytes 1, 8, 4 mean 8 and 4 peaks: the first group starts at byte 3, the second at 11.
    case 2:
      *out = {b[0], b[1], b[2], 3};
      return true;
    // Here the counts are 16 bits wide and byte 1 is not read.
    case 3:
      *out = {3, get_be16(b + 2), get_be16(b + 4), 6};
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

// Each output may be null, and none is written on failure.
aud_error_t conmon_metering_message_parse(const conmon_message_body_t *body, uint8_t *format,
                                          uint16_t *first_count, uint16_t *second_count) {
  MeteringLayout layout;
  if (!read_layout(body->data, &layout)) {
    return AUD_ERR_INVALIDDATA;
  }
  if (format) {
    *format = layout.format;
  }
  if (first_count) {
    *first_count = layout.first_count;
  }
  if (second_count) {
    *second_count = layout.second_count;
  }
  return AUD_SUCCESS;
}

const uint8_t *conmon_metering_message_get_peaks_const(const conmon_message_body_t *body, int which) {
  MeteringLayout layout;
  if (!read_layout(body->data, &layout)) {
    return nullptr;
  }
  const uint8_t *first = body->data + layout.peaks_offset;
  return which == 0 ? first : first + layout.first_count;
}

const uint8_t *conmon_metering_message_get_peaks_in_body(const conmon_message_body_t *body,
                                                         uint16_t body_size, int which, uint16_t *count) {
  if (body_size < 1) {
    return nullptr;
  }
  const uint8_t format = body->data[0];
  // An unknown format also gets 3 here, but the next test rejects it.
  const uint16_t head = (format == 3) ? 6 : 3;
  if ((format < 1 || format > 3) || body_size < head) {
    return nullptr;
  }
  MeteringLayout layout;
  read_layout(body->data, &layout);
  // Sums in 32 bits: two 16-bit counts cannot wrap them.
  const uint32_t start = layout.peaks_offset + (which == 0 ? 0u : uint32_t{layout.first_count});
  const uint32_t wanted = which == 0 ? layout.first_count : layout.second_count;
  // For bytes 1, 8, 4 in a body of 10, the first group has room for 7 of its 8 peaks and the
  // second for none.
  const uint32_t room = start < body_size ? body_size - start : 0;
  if (count) {
    *count = static_cast<uint16_t>(wanted < room ? wanted : room);
  }
  // A group that starts past the end yields the end pointer with a count of 0, not null.
  return body->data + (start < body_size ? start : body_size);
}

}  // extern "C"
