// Extensible data: chains of segments measured in 16-bit words.
#include "dgcp.h"
#include "dt_log.h"

namespace {

// Lengths in bytes of a segment itself and of the chain from it on.
size_t own_bytes(const uint8_t *segment) {
  return size_t{segment[0]} * 2;
}
size_t rest_bytes(const uint8_t *segment) {
  return size_t{segment[1]} * 2;
}

}  // namespace

extern "C" {

const uint8_t *dgcp_extensible_data_resolve(const dgcp_header *message, dgcp_offset_t offset,
                                            size_t lower_bound, unsigned shift, size_t min_size) {
  size_t remaining = 0;
  // Asks only for the two length bytes at first, since the segment's real length is unknown until
  // they are read; min_size is tested against that length below.
  const uint8_t *segment = dgcp_offset_resolve_sized(message, offset, lower_bound, 0, shift, 2, &remaining);
  if (!segment) {
    return nullptr;
  }
  const size_t own = own_bytes(segment);
  // A rest of 0 marks a lone segment, whose chain is its own length. Length bytes 3 and 8 mean a
  // 6-byte segment in a 16-byte chain.
  const size_t chain = rest_bytes(segment) != 0 ? rest_bytes(segment) : own;
  if (own < min_size) {
    dt_log(DT_LOG_NOTICE, "%s: segment size %zu < min size %zu\n", __func__, own, min_size);
    return nullptr;
  }
  // The segment itself must fit as well as the chain it claims: a rest of
  // chain shorter than the segment would otherwise let it run past the end.
  if (chain > remaining || own > remaining) {
    dt_log(DT_LOG_NOTICE, "%s: chain size %zu passes the message end (%zu left)\n", __func__,
           chain > own ? chain : own, remaining);
    return nullptr;
  }
  return segment;
}

const uint8_t *dgcp_offset_array_resolve_extensible_element(const dgcp_header *message,
                                                            const uint8_t *offset_array, unsigned index,
                                                            unsigned shift, size_t min_size) {
  const dgcp_offset_t entry = dgcp_offset_array_entry(offset_array, index);
  // Covers both an index past the count and an element stored as none.
  if (entry == 0) {
    return nullptr;
  }
  return dgcp_extensible_data_resolve(message, entry, 0, shift, min_size);
}

// Steps by the length bytes alone, without the message's bounds, so the segment must come from
// dgcp_extensible_data_resolve or from an earlier step.
const uint8_t *dgcp_extensible_data_next_segment(const uint8_t *segment) {
  if (!segment) {
    return nullptr;
  }
  const size_t own = own_bytes(segment);
  const size_t rest = rest_bytes(segment);
  // A zero length would return the same segment forever. Past this check at least one word
  // remains, so the next length bytes can be read: lengths 2 and 5 put the next segment at byte 4
  // with 6 bytes left.
  if (own == 0 || own >= rest) {
    return nullptr;
  }
  const uint8_t *next = segment + own;
  const size_t remaining = rest - own;
  const size_t next_own = own_bytes(next);
  const size_t next_rest = rest_bytes(next);
  if (next_own == 0 || next_own > remaining) {
    return nullptr;
  }
  // The next segment may not claim more than what is left here, so the chain shrinks with each
  // step and the walk ends.
  if (next_rest != 0 && (next_rest < next_own || next_rest > remaining)) {
    return nullptr;
  }
  return next;
}

size_t dgcp_extensible_data_get_segments(const uint8_t *segment, const uint8_t **out, size_t maximum) {
  size_t n = 0;
  // A result equal to maximum may mean that further segments follow.
  for (const uint8_t *s = segment; s && n < maximum; s = dgcp_extensible_data_next_segment(s)) {
    out[n++] = s;
  }
  return n;
}

aud_error_t dgcp_extensible_data__get_seg_info(const uint8_t *segment, dgcp_extensible_seg_info *info) {
  if (!segment || !info) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The type is the second word, so a segment shorter than two words has none to read.
  if (segment[0] < 2) {
    return AUD_ERR_INVALIDDATA;
  }
  info->length = own_bytes(segment);
  info->type = dgcp_be16(segment + 2);
  return AUD_SUCCESS;
}

size_t dgcp_extensible_data_seg_length(const uint8_t *segment) {
  return segment ? own_bytes(segment) : 0;
}

}  // extern "C"
