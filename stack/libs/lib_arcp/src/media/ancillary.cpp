// Ancillary formats: one 32-bit value.
#include "arcp_media.h"

extern "C" {

aud_error_t arcp_get_ancil_format(const dgcp_header *m, dgcp_offset_t offset,
                                  daved_ancillary_format *format) {
  const uint8_t *p = dgcp_offset_resolve(m, offset, 0, 2, 4);
  // The value is resolved before format is checked, so a missing value reports AUD_ERR_NOTFOUND
  // even when format is null.
  if (!p) {
    return AUD_ERR_NOTFOUND;
  }
  if (!format) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *format = dgcp_be32(p);
  return AUD_SUCCESS;
}

}  // extern "C"
