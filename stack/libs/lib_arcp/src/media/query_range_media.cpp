// The media range query (0x2400, 0x3400, 0x2600, 0x3600, 0x4100 requests).
#include "arcp_lists.h"
#include "arcp_media.h"

#include <cstring>

namespace {

// Counted from the end of the header, whereas kCountByte and kEntries are positions from the start
// of the message.
constexpr size_t kInitialData = 18;
constexpr size_t kCountByte = 17;
constexpr size_t kEntries = 18;
constexpr size_t kEntrySize = 6;

}  // namespace

extern "C" {

// Must run before the first range is added: it sets the exact size that
// arcp_media_query_range_add_range checks for and zeroes the count byte.
int arcp_media_query_range_init(dgcp_packet *context) {
  if (dgcp_set_data_size(context, kInitialData) == 0) {
    return 0;
  }
  std::memset(context->message.bytes + DGCP_HEADER_SIZE, 0, kInitialData);
  return 1;
}

int arcp_media_query_range_add_range(dgcp_packet *context, uint16_t media_type, uint16_t first,
                                     uint16_t last) {
  uint8_t *m = context->message.bytes;
  const unsigned count = m[kCountByte];
  const size_t size = dgcp_size(&context->message.header);
  // An all-zero range is refused. The size must match the count exactly, so nothing else may be
  // appended to the message between two ranges.
  if ((first == 0 && last == 0) || count >= DGCP_ARRAY_MAX_COUNT ||
      size != DGCP_HEADER_SIZE + kInitialData + count * kEntrySize) {
    return 0;
  }
  if (dgcp_increment_size(context, kEntrySize) == 0) {
    return 0;
  }
  std::memset(m + size, 0, kEntrySize);
  // The entry goes at 18 + count * 6 from the message start, so the third one is at byte 30. That
  // lies DGCP_HEADER_SIZE bytes before the old end, which leaves as many zero bytes after the last
  // entry.
  uint8_t *e = m + kEntries + count * kEntrySize;
  dgcp_put_be16(e, media_type);
  dgcp_put_be16(e + 2, first);
  dgcp_put_be16(e + 4, last);
  // Raised last, so a refused range leaves the count as it was.
  m[kCountByte] = static_cast<uint8_t>(count + 1);
  return 1;
}

unsigned arcp_media_query_range_count(const dgcp_header *message) {
  return lib_arcp::fitting_entries(message, kCountByte, kEntries, kEntrySize);
}

// Each output pointer may be null if that value isn't wanted. Outputs are left untouched when the
// index is out of range.
int arcp_media_query_range_at_index(const dgcp_header *message, unsigned index, uint16_t *media_type,
                                    uint16_t *first, uint16_t *last) {
  if (index >= arcp_media_query_range_count(message)) {
    return 0;
  }
  const uint8_t *e = reinterpret_cast<const uint8_t *>(message) + kEntries + index * kEntrySize;
  if (media_type) {
    *media_type = dgcp_be16(e);
  }
  if (first) {
    *first = dgcp_be16(e + 2);
  }
  if (last) {
    *last = dgcp_be16(e + 4);
  }
  return 1;
}

}  // extern "C"
