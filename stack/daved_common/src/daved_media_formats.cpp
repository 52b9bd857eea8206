/*
 * Hands out typed pointers into a media format record when its media type matches, and gives the
 * video and ancillary formats their compare, copy and reset helpers. The pointers alias the
 * record: they last only as long as it does, and writing through them changes it. A mismatch or a
 * null record gives null, so a caller can try one accessor after another.
 */
#include <cstddef>
#include <cstring>

#include "daved_media_formats.h"

// These checks stop the build when a changed field would move or resize the record.
static_assert(sizeof(daved_media_format) == 40, "a media format is a 40-byte record");
static_assert(offsetof(daved_media_format, format) == 8, "the format starts 8 bytes into the record");
static_assert(sizeof(daved_video_format) == 16, "a video format is 16 bytes");

// An audio record holds either one format or a list, told apart by is_list, so exactly one of the
// two audio accessors accepts it.
extern "C" daved_audio_format *daved_audio_format_from_media_format(daved_media_format *mf) {
  return mf && mf->media_type == DAVED_MEDIA_TYPE_AUDIO && !mf->is_list ? &mf->format.audio : nullptr;
}

extern "C" daved_formats *daved_audio_formats_from_media_format(daved_media_format *mf) {
  return mf && mf->media_type == DAVED_MEDIA_TYPE_AUDIO && mf->is_list ? &mf->format.audio_formats : nullptr;
}

extern "C" daved_video_format *daved_video_format_from_media_format(daved_media_format *mf) {
  return mf && mf->media_type == DAVED_MEDIA_TYPE_VIDEO ? &mf->format.video : nullptr;
}

extern "C" daved_ancillary_format *daved_ancillary_format_from_media_format(daved_media_format *mf) {
  return mf && mf->media_type == DAVED_MEDIA_TYPE_ANCILLARY ? &mf->format.ancillary : nullptr;
}

extern "C" int daved_video_format_equals(const daved_video_format *a, const daved_video_format *b) {
  if (!a || !b) {
    return 0;
  }
  // Only the two id words decide equality. Null equals nothing here, not even another null.
  return a == b || (a->id[0] == b->id[0] && a->id[1] == b->id[1]) ? 1 : 0;
}

extern "C" void daved_video_format_copy(daved_video_format *dst, const daved_video_format *src) {
  if (dst && src) {
    // memmove keeps the copy well defined when both pointers name the same format or overlap.
    std::memmove(dst, src, sizeof *dst);
  }
}

extern "C" void daved_video_format_init_invalid(daved_video_format *format) {
  if (format) {
    // All zero bytes is the invalid format, so two invalid video formats compare equal.
    std::memset(format, 0, sizeof *format);
  }
}

extern "C" int daved_ancillary_format_equals(const daved_ancillary_format *a,
                                             const daved_ancillary_format *b) {
  return a && b && (a == b || *a == *b) ? 1 : 0;
}

extern "C" void daved_ancillary_format_copy(daved_ancillary_format *dst, const daved_ancillary_format *src) {
  if (dst && src) {
    *dst = *src;
  }
}

extern "C" void daved_ancillary_format_init_invalid(daved_ancillary_format *format) {
  if (format) {
    *format = 0;
  }
}

extern "C" int daved_media_format_list__max_length(const daved_media_format_list *list) {
  return list ? list->max_length : 0;
}

extern "C" int drm_media_status_equal(const daved_media_status *a, const daved_media_status *b) {
  // Comparing the pointers first makes two nulls equal, unlike in the format comparisons above; a
  // single null is unequal to any status.
  if (a == b) {
    return 1;
  }
  if (!a || !b) {
    return 0;
  }
  return a->status1 == b->status1 && a->status2 == b->status2 && a->flags == b->flags ? 1 : 0;
}
