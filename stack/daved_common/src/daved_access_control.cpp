/*
 * Keeps a capability mask as two parallel bit arrays, one marking which bits are defined and one
 * marking which are on, plus a length in bytes. The functions that read a mask clamp its length
 * before touching the arrays. A bit is reported as set only when it is also valid. A destination
 * must have its length filled in before a copy, because the copy reads that length and leaves it
 * unchanged.
 */
#include <algorithm>
#include <cstring>

#include "daved_types.h"

namespace {

// The length may come from the network; the mask never holds more than its own bytes.
uint16_t usable_length(const daved_capability_mask *mask) {
  return std::min<uint16_t>(mask->length, DAVED_CAPABILITY_MASK_LENGTH);
}

bool bit_in(const uint8_t *bytes, uint16_t bit) {
  // Bits count from the least significant end of each byte: bit 10 is mask 0x04 of byte 1.
  return (bytes[bit / 8] >> (bit % 8)) & 1;
}

}  // namespace

extern "C" void daved_capability_mask_init(daved_capability_mask *mask) {
  if (!mask) {
    return;
  }
  // The last 0x1f ends the valid range at bit 28: three full bytes give 24 bits and this one adds
  // five.
  static const uint8_t valid[DAVED_CAPABILITY_MASK_LENGTH] = {0xff, 0xff, 0xff, 0x1f};
  mask->length = DAVED_CAPABILITY_MASK_LENGTH;
  std::memcpy(mask->valid, valid, sizeof valid);
  std::memset(mask->set, 0, sizeof mask->set);
}

extern "C" aud_error_t daved_capability_mask_copy(daved_capability_mask *dst,
                                                  const daved_capability_mask *src) {
  if (!dst || !src) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint16_t dst_len = usable_length(dst);
  const uint16_t src_len = usable_length(src);
  const uint16_t n = std::min(dst_len, src_len);
  std::memmove(dst->valid, src->valid, n);
  std::memmove(dst->set, src->set, n);
  // When the source is shorter, the rest of the destination is cleared, so those bits become
  // invalid instead of keeping old values. The result is then AUD_ERR_TRUNCATED, although the
  // shared part has been copied.
  if (src_len < dst_len) {
    std::memset(dst->valid + n, 0, DAVED_CAPABILITY_MASK_LENGTH - n);
    std::memset(dst->set + n, 0, DAVED_CAPABILITY_MASK_LENGTH - n);
    return AUD_ERR_TRUNCATED;
  }
  return AUD_SUCCESS;
}

extern "C" int daved_capability_mask_isvalid(const daved_capability_mask *mask, uint16_t bit) {
  if (!mask || bit >= usable_length(mask) * 8) {
    return 0;
  }
  return bit_in(mask->valid, bit) ? 1 : 0;
}

extern "C" int daved_capability_mask_isset(const daved_capability_mask *mask, uint16_t bit) {
  return daved_capability_mask_isvalid(mask, bit) && bit_in(mask->set, bit) ? 1 : 0;
}
