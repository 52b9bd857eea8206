/*
 * Media formats and media status of the routing model.
 *
 * A channel or flow carries one daved_media_format: a media type and, in the
 * same 40-byte record, the format of that type. Audio holds either a single
 * format (sample rate and encoding) or a whole daved_formats set, told apart
 * by the list flag. Reach the format through the accessors, which give null
 * when the record holds another kind:
 *
 *   const daved_video_format *video = daved_video_format_from_media_format(&mf);
 *   if (video) { ... }
 */
#ifndef DAVED_MEDIA_FORMATS_H
#define DAVED_MEDIA_FORMATS_H

#include <stdint.h>

#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DAVED_MEDIA_TYPE_AUDIO = 3,
  DAVED_MEDIA_TYPE_VIDEO = 4,
  DAVED_MEDIA_TYPE_ANCILLARY = 5,
};

/* One audio format. */
typedef struct daved_audio_format {
  uint32_t sample_rate;
  uint16_t encoding;
} daved_audio_format;

/* A video format; the first two words identify it, all zero is invalid. */
typedef struct daved_video_format {
  uint32_t id[2];
  uint32_t detail[2];
} daved_video_format;

/* An ancillary format; 0 is invalid. */
typedef uint32_t daved_ancillary_format;

typedef struct daved_media_format {
  uint32_t media_type; /* DAVED_MEDIA_TYPE_* */
  uint8_t is_list;     /* audio: non-zero when audio_formats is used */
  union {
    daved_audio_format audio;
    daved_formats audio_formats;
    daved_video_format video;
    daved_ancillary_format ancillary;
  } format;
} daved_media_format;

/* The list owns the storage its entries point to. */
#define DAVED_MEDIA_FORMAT_LIST_FLAG_OWNS_STORAGE 0x02

/* A list of media formats with room for max_length entries. */
typedef struct daved_media_format_list {
  uint16_t count;
  uint16_t max_length;
  uint8_t flags; /* DAVED_MEDIA_FORMAT_LIST_FLAG_* */
  daved_media_format *formats;
} daved_media_format_list;

/* Two status words and a flag word, as a device reports them. */
typedef struct daved_media_status {
  uint16_t status1;
  uint16_t status2;
  uint32_t flags;
} daved_media_status;

/* The single audio format of an audio media format without the list flag, else null. */
daved_audio_format *daved_audio_format_from_media_format(daved_media_format *mf);

/* The formats set of an audio media format with the list flag, else null. */
daved_formats *daved_audio_formats_from_media_format(daved_media_format *mf);

/* The video format of a video media format, else null. */
daved_video_format *daved_video_format_from_media_format(daved_media_format *mf);

/* The ancillary format of an ancillary media format, else null. */
daved_ancillary_format *daved_ancillary_format_from_media_format(daved_media_format *mf);

/* 1 for the same pointer or the same first two words; 0 if either is null. */
int daved_video_format_equals(const daved_video_format *a, const daved_video_format *b);

/* Copies all 16 bytes; nothing happens for a null argument. */
void daved_video_format_copy(daved_video_format *dst, const daved_video_format *src);

/* Makes the format the invalid (all zero) one. */
void daved_video_format_init_invalid(daved_video_format *format);

/* 1 when both are not null and the same pointer or equal; else 0. */
int daved_ancillary_format_equals(const daved_ancillary_format *a, const daved_ancillary_format *b);

/* Copies the value; nothing happens for a null argument. */
void daved_ancillary_format_copy(daved_ancillary_format *dst, const daved_ancillary_format *src);

/* Makes the format the invalid one (0). */
void daved_ancillary_format_init_invalid(daved_ancillary_format *format);

/* The list's maximum length; 0 for a null list. */
int daved_media_format_list__max_length(const daved_media_format_list *list);

/* 1 for the same pointer or all three fields equal; 0 if either is null. */
int drm_media_status_equal(const daved_media_status *a, const daved_media_status *b);

#ifdef __cplusplus
}
#endif

#endif /* DAVED_MEDIA_FORMATS_H */
