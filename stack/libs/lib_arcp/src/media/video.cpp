// Media formats as chains of segments, and video formats.
#include "arcp_fields.h"
#include "arcp_media.h"

extern "C" {

// Returns 0 both for a null segments array and for an offset that does not resolve.
size_t arcp_get_media_format(const dgcp_header *m, dgcp_offset_t offset, const uint8_t **segments,
                             size_t maximum) {
  if (!segments) {
    return 0;
  }
  const uint8_t *first = dgcp_extensible_data_resolve(m, offset, 0, 1, 0);
  return first ? dgcp_extensible_data_get_segments(first, segments, maximum) : 0;
}

// The count is checked before format, so a short chain gives AUD_ERR_INVALIDDATA even if format is
// null.
aud_error_t arcp_extract_video_format(const uint8_t *const *segments, size_t count,
                                      daved_video_format *format) {
  if (!segments) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (count < 2) {
    return AUD_ERR_INVALIDDATA;
  }
  if (!format) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Success does not prove that an id was read: with a second segment under 6 words (12 bytes),
  // the format stays as this call set it.
  daved_video_format_init_invalid(format);
  const uint8_t *second = segments[1];
  if (second[0] >= 6) {
    format->id[0] = dgcp_be32(second + 4);
    format->id[1] = dgcp_be32(second + 8);
  }
  return AUD_SUCCESS;
}

// A failed lookup gives n = 0, which the extraction turns into AUD_ERR_INVALIDDATA and leaves
// format unwritten.
aud_error_t arcp_get_video_format(const dgcp_header *m, dgcp_offset_t offset, daved_video_format *format) {
  const uint8_t *segments[2] = {};
  const size_t n = arcp_get_media_format(m, offset, segments, 2);
  return arcp_extract_video_format(segments, n, format);
}

}  // extern "C"
