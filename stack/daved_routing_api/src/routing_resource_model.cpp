// Resource sets of the routing model and the identity every record begins with.

#include <cstring>

#include "aud_string.h"
#include "routing_model.h"
#include "routing_model_internal.h"

using drm_internal::media_index;

// Keeps records grouped by media type, with one joined handle list across all types. Each type
// gets its own zeroed block and handle array from drm_resource_media__alloc_media;
// drm_resource_media__alloc_final then builds the joined list and closes the set to further
// allocation. After that, changing an in-use count only marks the set dirty, and
// drm_resource_media__update reorders the joined list and renumbers the ids. This one-element
// array stands in for the joined list of a set with no records, so it must never be written or
// freed.
extern "C" void *const k_null_resource_handle[1] = {nullptr};

namespace {

// Every record holds pointers and 64-bit fields; a size that is a multiple of
// 4 but not of 8 is laid out at the next multiple of 8.
constexpr uint64_t k_record_align = 8;

void **sentinel() {
  return const_cast<void **>(k_null_resource_handle);
}

// A non-null joined list is the only mark of a finished set, which is why even an empty set needs
// a pointer there.
bool is_finished(const drm_resource_media *set) {
  return set->all.handles != nullptr;
}

drm_resource_identity *identity_of(void *record) {
  return static_cast<drm_resource_identity *>(record);
}

}  // namespace

extern "C" aud_error_t drm_resource_media__alloc_media(drm_resource_media *set, drm_media_type media,
                                                       size_t size, uint16_t count, uint16_t extra) {
  if (!set) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (is_finished(set)) {
    return AUD_ERR_INVALIDSTATE;
  }
  auto m = media_index(media);
  if (!m) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  drm_resource_media_part &part = set->media[*m];
  // Each media type can be allocated once. A zero count leaves the handles null, so that type may
  // still be allocated later.
  if (part.h.handles) {
    return AUD_ERR_ALREADY;
  }
  // Succeeds before the record size is looked at, and ignores extra: a type without regular
  // records gets no extra ones either.
  if (count == 0) {
    part.h.max = 0;
    return AUD_SUCCESS;
  }
  if (size == 0 || size % 4 != 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Ids are 16-bit: a set never counts more records than they can name.
  if (uint32_t{set->all.max} + count > UINT16_MAX || uint32_t{set->all.extra} + extra > UINT16_MAX) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint64_t total = uint64_t{count} + extra;
  // A record size of 20 gives a stride of 24, so the 64-bit fields of every record in the block
  // stay aligned.
  const uint64_t stride = drm_internal::stride_of(size, k_record_align);
  auto *block = static_cast<uint8_t *>(drm_internal::zeroed(total, stride));
  auto **handles = static_cast<void **>(drm_internal::zeroed(total, sizeof(void *)));
  // Either allocation may have failed alone; freeing a null pointer does nothing. The set has not
  // been touched yet, so the call can be repeated.
  if (!block || !handles) {
    std::free(block);
    std::free(handles);
    return AUD_ERR_NOMEMORY;
  }
  part.record_size = static_cast<size_t>(stride);
  part.records = block;
  part.h.handles = handles;
  part.h.max = count;
  part.h.extra = extra;
  part.h.curr = 0;
  part.in_use = nullptr;
  for (uint64_t i = 0; i < total; i++) {
    void *record = block + i * stride;
    // Media ids start at 1 and run on through the extra records: count 4 and extra 2 give 1 to 6.
    // They stay fixed, unlike id, which the update reassigns.
    identity_of(record)->media_id = static_cast<uint16_t>(i + 1);
    identity_of(record)->media_type = media;
    handles[i] = record;
  }
  set->all.max = static_cast<uint16_t>(set->all.max + count);
  set->all.extra = static_cast<uint16_t>(set->all.extra + extra);
  return AUD_SUCCESS;
}

extern "C" aud_error_t drm_resource_media__alloc_final(drm_resource_media *set) {
  if (!set) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (is_finished(set)) {
    return AUD_ERR_INVALIDSTATE;
  }
  uint32_t max = 0;
  // Extra records are left out, so they never appear in the joined list. The sum fits 16 bits
  // because alloc_media limits the running total.
  for (const drm_resource_media_part &part : set->media) {
    max += part.h.max;
  }
  if (max == 0) {
    set->all.max = 0;
    set->all.handles = sentinel();
    return AUD_SUCCESS;
  }
  auto **handles = static_cast<void **>(drm_internal::zeroed(max, sizeof(void *)));
  if (!handles) {
    return AUD_ERR_NOMEMORY;
  }
  set->all.max = static_cast<uint16_t>(max);
  set->all.handles = handles;
  // Lists every record, none in use yet, so the array never holds a null.
  drm_resource_media__update(set);
  return AUD_SUCCESS;
}

// Records the new count only. The joined list, the ids and the total in use keep their old values
// until drm_resource_media__update runs; in_use is cleared because its position in the list may
// move.
extern "C" aud_error_t drm_resource_media__set_curr_for_media(drm_resource_media *set, drm_media_type media,
                                                              uint16_t count) {
  auto m = media_index(media);
  if (!set || !m) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  drm_resource_media_part &part = set->media[*m];
  if (count > part.h.max) {
    return AUD_ERR_INVALIDDATA;
  }
  part.h.curr = count;
  part.in_use = nullptr;
  set->dirty = 1;
  return AUD_SUCCESS;
}

extern "C" void drm_resource_media__update(drm_resource_media *set) {
  if (!set) {
    return;
  }
  // Also keeps the shared null handle of an empty set from being written.
  if (set->all.max == 0) {
    set->dirty = 0;
    return;
  }
  if (!is_finished(set)) {
    return;  // nothing to rebuild into yet
  }
  void **all = set->all.handles;
  uint32_t pos = 0;
  // Records in use come first, grouped by media type, then the spare ones. With A holding 3
  // records, 2 in use, and B holding 2, 1 in use, the list becomes A1 A2 B1 A3 B2 with ids 1, 2,
  // 3, 0, 0.
  for (drm_resource_media_part &part : set->media) {
    part.in_use = part.h.curr ? all + pos : nullptr;
    for (uint16_t i = 0; i < part.h.curr; i++) {
      all[pos++] = part.h.handles[i];
      // The position has already moved on, so ids start at 1 and 0 is left to mean not in use.
      identity_of(part.h.handles[i])->id = static_cast<uint16_t>(pos);
    }
  }
  set->all.curr = static_cast<uint16_t>(pos);
  for (drm_resource_media_part &part : set->media) {
    for (uint16_t i = part.h.curr; i < part.h.max; i++) {
      all[pos++] = part.h.handles[i];
      identity_of(part.h.handles[i])->id = 0;
    }
  }
  set->dirty = 0;
}

// The joined list is returned even when empty, whereas a single media type without records gives
// null.
extern "C" drm_resource_handles *drm_resource_media__all_handles_for_media(drm_resource_media *set,
                                                                           drm_media_type media) {
  if (!set) {
    return nullptr;
  }
  if (media == DRM_MEDIA_TYPE_ALL) {
    return &set->all;
  }
  auto m = media_index(media);
  return m ? drm_resource_media__all_handles_for_media_index(set, *m) : nullptr;
}

extern "C" drm_resource_handles *drm_resource_media__all_handles_for_media_index(drm_resource_media *set,
                                                                                 unsigned index) {
  if (!set || index >= DRM_NUM_MEDIA_TYPES || set->media[index].h.max == 0) {
    return nullptr;
  }
  return &set->media[index].h;
}

// Frees the contents but not the set itself, which is left zeroed and can be allocated again. All
// handles and records obtained from it become invalid.
extern "C" void drm_resource_media__free(drm_resource_media *set) {
  if (!set) {
    return;
  }
  for (drm_resource_media_part &part : set->media) {
    std::free(part.records);
    std::free(part.h.handles);
  }
  if (set->all.handles != sentinel()) {
    std::free(set->all.handles);
  }
  std::memset(set, 0, sizeof *set);
}

// Returns 1 if the stored name changed, else 0. A null or empty name, or one equal to the
// canonical name, removes the assigned name: with canonical "01" and name "Mic", applying "01"
// clears "Mic" and returns 1, and applying it again returns 0.
extern "C" int drm_resource_identity_apply_name(drm_resource_identity *record, const char *name) {
  if (!record) {
    return 0;
  }
  // Compared as it would be kept, so a long name equal to the label once cut changes nothing.
  daved_name_t cut = "";
  if (name) {
    aud_strlcpy(cut, name, sizeof cut);
  }
  if (cut[0] && daved_name_equals(cut, record->name)) {
    return 0;
  }
  if (cut[0] && !daved_name_equals(cut, record->canonical_name)) {
    // Copies the whole array, which is sound because cut started out zeroed and has no undefined
    // bytes after its text.
    std::memcpy(record->name, cut, sizeof record->name);
    return 1;
  }
  if (record->name[0]) {
    std::memset(record->name, 0, sizeof record->name);
    return 1;
  }
  return 0;
}
