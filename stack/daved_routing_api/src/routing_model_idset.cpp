// Id sets of the routing model: sets of 16-bit ids held in bitmaps.

#include <endian.h>

#include <cstdlib>
#include <cstring>

#include "routing_model.h"

namespace {

// Ids are 16-bit: a bitmap of 8192 bytes or more still holds no id above 65535.
uint16_t capacity_of(uint16_t length) {
  const uint32_t bits = uint32_t{length} * 8;
  return static_cast<uint16_t>(bits > UINT16_MAX ? UINT16_MAX : bits);
}

// Ids start at 1, so id 9 is bit 8: byte 1, bit 0. Callers check the id against 1 to capacity
// first, since id 0 would wrap to a huge offset.
bool has(const drm_idset *set, uint16_t id) {
  const unsigned bit = id - 1u;
  return (set->bitmap[bit / 8] >> (bit % 8)) & 1u;
}

}  // namespace

// Storage passed in stays the caller's and is zeroed here; without it a bitmap is allocated and
// marked as owned. A bitmap the set already holds is not freed, so release a used set first.
extern "C" aud_error_t drm_idset_initialise(drm_idset *set, uint16_t length, uint8_t *storage) {
  if (!set) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  set->count = 0;
  set->owns_bitmap = 0;
  set->bitmap = storage;
  if (length && storage) {
    std::memset(storage, 0, length);
  } else if (length) {
    set->bitmap = static_cast<uint8_t *>(std::calloc(length, 1));
    if (!set->bitmap) {
      set->capacity = 0;
      set->length = 0;
      return AUD_ERR_NOMEMORY;
    }
    set->owns_bitmap = 1;
  }
  set->length = length;
  set->capacity = capacity_of(length);
  return AUD_SUCCESS;
}

extern "C" void drm_idset_release(drm_idset *set) {
  if (!set) {
    return;
  }
  if (set->owns_bitmap) {
    std::free(set->bitmap);
  }
  std::memset(set, 0, sizeof *set);
}

extern "C" int drm_idset_equals(const drm_idset *a, const drm_idset *b) {
  if (!a || !b) {
    return 0;
  }
  if (a == b) {
    return 1;
  }
  // Equal lengths are required before the bitmaps are compared, so that memcmp stays inside both.
  if (a->count != b->count || a->length != b->length) {
    return 0;
  }
  return a->length == 0 || std::memcmp(a->bitmap, b->bitmap, a->length) == 0 ? 1 : 0;
}

// Copies members only: the destination keeps its own bitmap, capacity and ownership, and a
// different length is refused with 0.
extern "C" int drm_idset_copy(drm_idset *dst, const drm_idset *src) {
  if (!dst || !src || dst->length != src->length) {
    return 0;
  }
  if (dst != src && dst->length) {
    std::memcpy(dst->bitmap, src->bitmap, dst->length);
  }
  dst->count = src->count;
  return 1;
}

extern "C" void drm_idset_clear(drm_idset *set) {
  if (!set) {
    return;
  }
  set->count = 0;
  if (set->length) {
    std::memset(set->bitmap, 0, set->length);
  }
}

extern "C" int drm_idset_add(drm_idset *set, uint16_t id) {
  if (!set || id == 0 || id > set->capacity || has(set, id)) {
    return 0;
  }
  const unsigned bit = id - 1u;
  set->bitmap[bit / 8] = static_cast<uint8_t>(set->bitmap[bit / 8] | (1u << (bit % 8)));
  set->count++;
  return 1;
}

// Position n counts from 0 in ascending id order; 0 means there is no such member, as no set can
// hold id 0.
extern "C" uint16_t drm_idset_get_nth_element(const drm_idset *set, uint16_t n) {
  if (!set || n >= set->count) {
    return 0;
  }
  // A word at a time: empty words and words with too few members are skipped
  // by their population count, so walking all members stays linear.
  unsigned left = n;
  for (size_t offset = 0; offset < set->length; offset += 8) {
    uint64_t word = 0;
    const size_t bytes = set->length - offset < 8 ? set->length - offset : 8;
    std::memcpy(&word, set->bitmap + offset, bytes);
    // Byte 0 must supply the lowest bits on any host, to match the bit order used when adding.
    word = le64toh(word);
    const unsigned members = static_cast<unsigned>(__builtin_popcountll(word));
    if (left >= members) {
      left -= members;
      continue;
    }
    for (; left > 0; left--) {
      word &= word - 1;  // drops the lowest member
    }
    // For a first byte of 0x05 and n = 1, bit 0 is dropped, bit 2 remains and the id is 3. The
    // word cannot be 0 here, because left was below its member count.
    const uint64_t id = offset * 8 + static_cast<unsigned>(__builtin_ctzll(word)) + 1;
    return id <= set->capacity ? static_cast<uint16_t>(id) : 0;
  }
  return 0;
}
