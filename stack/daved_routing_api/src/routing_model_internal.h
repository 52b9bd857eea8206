// Helpers shared by the routing model's sources: media indexes, checked
// sizes, and the shared storage kind (one block of records and one array of
// pointers into it, the array's first entry being the block's start).
#ifndef ROUTING_MODEL_INTERNAL_H
#define ROUTING_MODEL_INTERNAL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "routing_model.h"

namespace drm_internal {

// 0 to 2 for media types 3 to 5, nothing for any other value.
inline std::optional<unsigned> media_index(drm_media_type media) {
  if (media >= DAVED_MEDIA_TYPE_AUDIO && media <= DAVED_MEDIA_TYPE_ANCILLARY) {
    return media - DAVED_MEDIA_TYPE_AUDIO;
  }
  return std::nullopt;
}

inline drm_media_type media_type_of_index(unsigned index) {
  return DAVED_MEDIA_TYPE_AUDIO + index;
}

// Checked 64-bit arithmetic over sizes: nothing on overflow.
inline std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return std::nullopt;
  }
  return r;
}

inline std::optional<uint64_t> add(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  uint64_t r;
  if (!a || !b || __builtin_add_overflow(*a, *b, &r)) {
    return std::nullopt;
  }
  return r;
}

inline std::optional<uint64_t> mul(std::optional<uint64_t> a, uint64_t b) {
  return a ? mul(*a, b) : std::nullopt;
}

// Records are laid out at this stride so that every record is aligned for
// the pointers and 64-bit fields inside it, whatever size it was given.
inline uint64_t stride_of(uint64_t size, uint64_t align) {
  return (size + align - 1) / align * align;
}

// Zeroed memory for count elements of size bytes; null for 0 bytes or failure.
inline void *zeroed(uint64_t count, uint64_t size) {
  if (count == 0 || size == 0 || count > SIZE_MAX / size) {
    return nullptr;
  }
  return std::calloc(static_cast<size_t>(count), static_cast<size_t>(size));
}

// Bytes of a shared storage kind of count records at stride bytes each.
inline std::optional<uint64_t> shared_bytes(std::optional<uint64_t> count, uint64_t stride) {
  return add(mul(count, stride), mul(count, sizeof(void *)));
}

// A shared storage kind: count records at stride bytes in one zeroed block,
// and an array pointing at each in turn. Null for count 0 or on failure.
template <class T>
T **shared_alloc(uint64_t count, uint64_t stride) {
  if (count == 0) {
    return nullptr;
  }
  auto *block = static_cast<uint8_t *>(zeroed(count, stride));
  if (!block) {
    return nullptr;
  }
  auto **array = static_cast<T **>(zeroed(count, sizeof(T *)));
  if (!array) {
    std::free(block);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; i++) {
    array[i] = reinterpret_cast<T *>(block + i * stride);
  }
  return array;
}

template <class T>
void shared_free(T **&array) {
  if (array) {
    std::free(array[0]);
    std::free(array);
    array = nullptr;
  }
}

// The running total of a model's storage, checked against the cap.
inline bool storage_fits(const drm_device *device, std::optional<uint64_t> more) {
  auto total = add(device->storage_size, more);
  return total && *total <= DRM_DEVICE_STORAGE_CAP;
}

// One count of a media type's current capabilities (all media for 1); 0 for another value.
inline uint16_t current_count(const drm_device *device, drm_media_type media,
                              uint16_t drm_media_capabilities::*count) {
  const drm_media_capabilities *c = device ? drm_device_media_capabilities(device, media) : nullptr;
  return c ? c->*count : 0;
}

// The same for media 3 to 5 only; 0 for all media.
inline uint16_t current_media_count(const drm_device *device, drm_media_type media,
                                    uint16_t drm_media_capabilities::*count) {
  return media_index(media) ? current_count(device, media, count) : 0;
}

// The channel in use with that id: for media 1 its position in the all-media
// array, for 3 to 5 its media id within the media's current count.
inline void *channel_with_id(const drm_resource_media &set, const drm_device *device, drm_media_type media,
                             uint16_t id, uint16_t drm_media_capabilities::*count) {
  if (id == 0) {
    return nullptr;
  }
  if (media == DRM_MEDIA_TYPE_ALL) {
    return id <= set.all.curr ? set.all.handles[id - 1] : nullptr;
  }
  auto m = media_index(media);
  if (!m || id > current_count(device, media, count)) {
    return nullptr;
  }
  return set.media[*m].h.handles[id - 1];
}

// Media formats of channels and flows, shared by both sides.
inline void set_audio_formats(daved_media_format &mf, const daved_formats *formats) {
  mf.media_type = DAVED_MEDIA_TYPE_AUDIO;
  mf.is_list = 1;
  std::memcpy(&mf.format.audio_formats, formats, sizeof mf.format.audio_formats);
}

inline void set_video_format(daved_media_format &mf, const daved_video_format *format) {
  mf.media_type = DAVED_MEDIA_TYPE_VIDEO;
  mf.is_list = 0;
  std::memcpy(&mf.format.video, format, sizeof mf.format.video);
}

inline void set_ancillary_format(daved_media_format &mf, const daved_ancillary_format *format) {
  mf.media_type = DAVED_MEDIA_TYPE_ANCILLARY;
  mf.is_list = 0;
  mf.format.ancillary = *format;
}

// Makes the media format a single audio format; the value not set is left as it was.
inline daved_audio_format &single_audio_format(daved_media_format &mf) {
  mf.media_type = DAVED_MEDIA_TYPE_AUDIO;
  mf.is_list = 0;
  return mf.format.audio;
}

}  // namespace drm_internal

#endif  // ROUTING_MODEL_INTERNAL_H
