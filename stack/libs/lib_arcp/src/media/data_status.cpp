// Raw data status of media flows: one 16-bit value per interface.
#include "arcp_fields.h"
#include "arcp_media.h"

extern "C" {

const uint8_t *arcp_raw_data_status_get(const dgcp_header *m, dgcp_offset_t offset) {
  return dgcp_extensible_data_resolve(m, offset, 0, 1, 6);
}

unsigned arcp_raw_data_status__summary(const dgcp_header *m, const uint8_t *status, uint32_t *values,
                                       unsigned capacity) {
  // Three words are 6 bytes, enough for the count byte at 2 and the array offset at 4.
  if (!status || status[0] < 3 || status[2] == 0 || !values) {
    return 0;
  }
  size_t remaining = 0;
  const uint8_t *array =
      dgcp_offset_resolve_sized(m, lib_arcp::seg_offset(status, 4), 0, 0, 1, 2, &remaining);
  if (!array) {
    return 0;
  }
  size_t n = status[2];
  // The claimed count is cut first to what the message holds and then to the caller's capacity: a
  // count of 4 with 6 bytes remaining gives 3 values.
  if (n > remaining / 2) {
    n = remaining / 2;
  }
  if (n > capacity) {
    n = capacity;
  }
  for (size_t i = 0; i < n; i++) {
    values[i] = dgcp_be16(array + 2 * i);
  }
  return static_cast<unsigned>(n);
}

}  // extern "C"
