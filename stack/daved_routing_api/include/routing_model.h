/*
 * The routing model of one device: the in-memory picture of its transmit
 * channels, labels and flows, its receive channels and flows, and its display
 * groups, each split by media type.
 *
 * The model knows no protocol. The routing device makes one per device once
 * the device's capabilities are known, sizes it from the limits the device
 * reports, and fills its records from the device's answers. Every record the
 * device could ever need is allocated when the limits are done; the number in
 * use is a current count that may change later without any allocation, and a
 * record never moves while the model lives.
 *
 *   drm_struct_sizes sizes;
 *   drm_struct_sizes_init_defaults(&sizes);
 *   sizes.txchannel = 192;                  // room for the routing layer's fields
 *   drm_device *model = NULL;
 *   aud_error_t e = drm_device_new(&sizes, &model);
 *   if (!e) e = drm_device__add_limits_for_media(model, DAVED_MEDIA_TYPE_AUDIO, &limits);
 *   if (!e) e = drm_device__add_limit_for_display_groups(model, groups);
 *   if (!e) e = drm_device__limits_done(model);
 *   if (!e) e = drm_device_update_capabilities_for_media(model, DAVED_MEDIA_TYPE_AUDIO, &limits);
 *   if (!e) drm_device_update_model(model);
 *   ...
 *   drm_device_delete(model);               // also after a failure part-way
 *
 * Record sizes are parameters: a layer above asks for larger transmit
 * channel, receive channel and receive flow records and keeps its own fields
 * behind the model's in the same memory. Every record is a standard-layout
 * struct that begins with the model's fields.
 *
 * The model's storage is bounded: the whole of it (records, shared per-flow
 * and per-channel storage, handle arrays, format lists) may not pass
 * DRM_DEVICE_STORAGE_CAP bytes, and the call that would pass it fails with
 * AUD_ERR_NOMEMORY before it allocates anything.
 *
 * Single-threaded: a model belongs to the thread that steps the runtime.
 * The transmit side is routing_model_tx.h, the receive side routing_model_rx.h.
 */
#ifndef ROUTING_MODEL_H
#define ROUTING_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "daved_media_formats.h"
#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Media types ---- */

/*
 * DAVED_MEDIA_TYPE_AUDIO (3), _VIDEO (4) or _ANCILLARY (5); operations that
 * take a media type also accept DRM_MEDIA_TYPE_ALL for all media together.
 */
typedef uint32_t drm_media_type;
#define DRM_MEDIA_TYPE_ALL 1u

/* Media types are kept in arrays indexed by media type minus 3. */
#define DRM_NUM_MEDIA_TYPES 3

/*
 * The most the model may allocate for one device, in bytes. A fuzz build
 * sets a smaller cap: answers claiming the largest counts would otherwise
 * make every such input allocate and touch tens of megabytes.
 */
#ifndef DRM_DEVICE_STORAGE_CAP
#define DRM_DEVICE_STORAGE_CAP ((uint64_t)64 * 1024 * 1024)
#endif

/* ---- Record sizes ---- */

/* Sizes in bytes of the model's records; each default is also its minimum. */
typedef struct drm_struct_sizes {
  size_t txchannel;           /* 160 */
  size_t txlabel;             /* 96 */
  size_t txflow_slot;         /* 8 */
  size_t txflow_interface;    /* 112 */
  size_t txflow;              /* 368 */
  size_t rxchannel_interface; /* 1 */
  size_t rxchannel;           /* 272 */
  size_t idset;               /* 16 */
  size_t rxflow_interface;    /* 112 */
  size_t rxflow;              /* 440 */
  size_t tx;                  /* 496 */
  size_t rx;                  /* 360 */
  size_t device;              /* 400 */
  size_t display_group;       /* 34 */
} drm_struct_sizes;

/* Fills the fourteen defaults. */
void drm_struct_sizes_init_defaults(drm_struct_sizes *sizes);

/* ---- Media capabilities ---- */

/*
 * Ten counts of one media type (or of all media). The same record serves as
 * limits (what is allocated, fixed once the limits are done) and as current
 * capabilities (what is in use, within the limits).
 */
typedef struct drm_media_capabilities {
  uint16_t interfaces; /* network interfaces for this media; 0: not supported */
  uint16_t tx_channels;
  uint16_t tx_labels;
  uint16_t tx_flows;
  uint16_t tx_slots; /* slots per transmit flow */
  uint16_t reserved; /* kept, compared and combined like the others */
  uint16_t rx_slots; /* slots per receive flow */
  uint16_t rx_channels;
  uint16_t rx_flows;
  uint16_t rx_channel_formats; /* formats per receive channel */
} drm_media_capabilities;

/* ---- Resource identity ---- */

/* The head of every resource record. */
typedef struct drm_resource_identity {
  uint16_t id; /* position from 1 in the all-media list of records in use; 0 when not in use */
  drm_media_type media_type;
  uint16_t media_id; /* position from 1 within its media type */
  uint16_t display_group_id;
  daved_name_t name;           /* the label (user-given name); empty when none */
  daved_name_t canonical_name; /* the device's default name */
} drm_resource_identity;

/*
 * Brings the label up to date with name (at most 31 characters kept):
 * a name equal to the label (ignoring case) changes nothing; a null or empty
 * name, or one equal to the canonical name (ignoring case), clears the label;
 * any other becomes the label. 1 when the record changed, else 0.
 */
int drm_resource_identity_apply_name(drm_resource_identity *record, const char *name);

/* ---- Resource sets ---- */

/*
 * A handle view: a count of records and an array of pointers to them. The
 * head of a resource set and each of its media parts begin with one, and
 * operations that list records take such a view.
 */
typedef struct drm_resource_handles {
  uint16_t max;   /* records counted */
  uint16_t curr;  /* records in use */
  uint16_t extra; /* records beyond max (a media part's only) */
  void **handles; /* record pointers */
} drm_resource_handles;

/* The records of one media type in a resource set. */
typedef struct drm_resource_media_part {
  drm_resource_handles h; /* handles: max + extra records in media-id order */
  void **in_use;          /* first of this media's records in the all-media array; null when none */
  size_t record_size;     /* the stride of the block */
  uint8_t *records;       /* the block that holds the records */
} drm_resource_media_part;

/*
 * All records of one kind (for example all transmit channels). The head's
 * handle array is allocated when the set is finished: the records in use of
 * audio, video and ancillary in turn, then the records not in use. A finished
 * set without records holds k_null_resource_handle there, so that it is told
 * apart from an unfinished one. Extra records are never listed in it.
 */
typedef struct drm_resource_media {
  drm_resource_handles all;
  drm_resource_media_part media[DRM_NUM_MEDIA_TYPES];
  uint32_t dirty; /* a current count changed since the last rebuild */
} drm_resource_media;

/* The handle array of a finished set that holds no records. */
extern void *const k_null_resource_handle[1];

/*
 * Allocates count + extra zeroed records of one media type, each given its
 * media id (from 1) and media type. AUD_ERR_INVALIDSTATE for a finished set,
 * AUD_ERR_ALREADY when the media already has records, AUD_ERR_INVALIDPARAMETER
 * for a media type outside 3 to 5 or a size that is 0 or not a multiple of 4,
 * AUD_ERR_INVALIDDATA when the set would count more than 65535 records,
 * AUD_ERR_NOMEMORY. A count of 0 allocates nothing and gives 0.
 */
aud_error_t drm_resource_media__alloc_media(drm_resource_media *set, drm_media_type media, size_t size,
                                            uint16_t count, uint16_t extra);

/*
 * Finishes the set: allocates its all-media handle array (or stores the
 * sentinel when it has no records). AUD_ERR_INVALIDSTATE when already
 * finished, AUD_ERR_NOMEMORY.
 */
aud_error_t drm_resource_media__alloc_final(drm_resource_media *set);

/*
 * Sets the number of records of one media type in use; the handle arrays are
 * rebuilt by drm_resource_media__update. AUD_ERR_INVALIDDATA when count
 * exceeds the media's maximum, AUD_ERR_INVALIDPARAMETER for a media type
 * outside 3 to 5.
 */
aud_error_t drm_resource_media__set_curr_for_media(drm_resource_media *set, drm_media_type media,
                                                   uint16_t count);

/*
 * Rebuilds a finished set's all-media handle array and the records' ids from
 * the current counts, and clears the dirty flag. Never allocates.
 */
void drm_resource_media__update(drm_resource_media *set);

/* The head for DRM_MEDIA_TYPE_ALL, a media's part if it has records, else null. */
drm_resource_handles *drm_resource_media__all_handles_for_media(drm_resource_media *set,
                                                                drm_media_type media);

/* The part of media index 0 to 2 if it has records, else null. */
drm_resource_handles *drm_resource_media__all_handles_for_media_index(drm_resource_media *set,
                                                                      unsigned index);

/* Frees the records and handle arrays; the set is left empty and unfinished. */
void drm_resource_media__free(drm_resource_media *set);

/* ---- Id sets ---- */

/*
 * A set of ids from 1 to capacity held in a bitmap: id k is bit (k - 1) mod 8,
 * counted from the least significant, of byte (k - 1) div 8. The bitmap is the
 * set's own or a slice of a larger block that somebody else owns.
 */
typedef struct drm_idset {
  uint16_t count;       /* members */
  uint16_t capacity;    /* 8 times the length, at most 65535 */
  uint16_t length;      /* bytes of bitmap */
  uint16_t owns_bitmap; /* 1 when drm_idset_initialise allocated it */
  uint8_t *bitmap;
} drm_idset;

/*
 * An empty set over length bytes: storage (zeroed here) or, for null, a
 * bitmap of its own, released with drm_idset_release. AUD_ERR_NOMEMORY leaves
 * capacity and length 0; AUD_ERR_INVALIDPARAMETER for a null set.
 */
aud_error_t drm_idset_initialise(drm_idset *set, uint16_t length, uint8_t *storage);

/* Frees a bitmap of the set's own and empties the set; a slice is left alone. */
void drm_idset_release(drm_idset *set);

/* 1 when counts, lengths and bitmaps are equal, else 0. */
int drm_idset_equals(const drm_idset *a, const drm_idset *b);

/* Copies count and bitmap: 1, or 0 without change when the lengths differ. */
int drm_idset_copy(drm_idset *dst, const drm_idset *src);

/* Empties the set. */
void drm_idset_clear(drm_idset *set);

/* 1 when id was added; 0 for id 0, an id above the capacity or one already present. */
int drm_idset_add(drm_idset *set, uint16_t id);

/* The n-th member (from 0) in ascending order, 0 when n is not below the count. */
uint16_t drm_idset_get_nth_element(const drm_idset *set, uint16_t n);

/* ---- Display groups ---- */

/* Filled by the routing layer; the model only allocates them. */
typedef struct drm_display_group {
  uint16_t id;
  daved_name_t name;
} drm_display_group;

uint16_t drm_display_group_get_id(const drm_display_group *group);

/* ---- Device model ---- */

typedef struct drm_tx drm_tx;
typedef struct drm_rx drm_rx;

typedef struct drm_device {
  drm_struct_sizes sizes;
  drm_media_capabilities limits;                                  /* all media, combined */
  drm_media_capabilities media_limits[DRM_NUM_MEDIA_TYPES];       /* audio, video, ancillary */
  drm_media_capabilities capabilities;                            /* all media, current */
  drm_media_capabilities media_capabilities[DRM_NUM_MEDIA_TYPES]; /* per media, current */
  uint32_t model_changed; /* set when limits are done and when current capabilities change */
  drm_tx *tx;
  drm_rx *rx;
  uint16_t max_display_group_id; /* also the number of display groups */
  drm_display_group **display_groups;
  /* The model's own bookkeeping. */
  uint8_t media_limits_added; /* bit m: the limits of media index m were added */
  uint8_t limits_done;
  uint64_t storage_size; /* bytes allocated by the model */
} drm_device;

/*
 * A new model with the given record sizes. AUD_ERR_INVALIDPARAMETER for a
 * null argument, AUD_ERR_INVALIDDATA for a size below its minimum,
 * AUD_ERR_NOMEMORY.
 */
aud_error_t drm_device_new(const drm_struct_sizes *sizes, drm_device **device);

/*
 * Stores the limits of one media type (3 to 5) and allocates its records:
 * transmit channels, flows and labels, receive channels, receive flows (with
 * one extra, the scratch flow). Called once per supported media type before
 * the limits are done. AUD_ERR_INVALIDPARAMETER for a null argument or
 * another media type; AUD_ERR_INVALIDSTATE once the limits are done;
 * AUD_ERR_ALREADY when that media's limits were added before;
 * AUD_ERR_INVALIDDATA when an all-media sum would pass 65535;
 * AUD_ERR_NOMEMORY when the storage would pass the cap or allocation fails.
 * The first three failures, the sums and the cap change nothing.
 */
aud_error_t drm_device__add_limits_for_media(drm_device *device, drm_media_type media,
                                             const drm_media_capabilities *limits);

/* Stores the maximum display group id: 0, or AUD_ERR_INVALIDSTATE once the limits are done. */
aud_error_t drm_device__add_limit_for_display_groups(drm_device *device, uint16_t max_display_group_id);

/*
 * Allocates the shared per-flow and per-channel storage and hands it out,
 * finishes the five resource sets, sets up every record and allocates the
 * display groups. AUD_ERR_INVALIDSTATE when already done (or tried),
 * AUD_ERR_NOMEMORY when the storage would pass the cap (nothing allocated)
 * or an allocation fails.
 */
aud_error_t drm_device__limits_done(drm_device *device);

/*
 * New current capabilities of one media type. AUD_ERR_INVALIDPARAMETER for a
 * null argument or a media type outside 3 to 5, AUD_ERR_NOTSUPPORTED when the
 * media's interfaces limit is 0, AUD_ERR_INVALIDDATA when a count (the rx
 * channel formats aside) passes its limit; then nothing changes. The same
 * counts as before change nothing either.
 */
aud_error_t drm_device_update_capabilities_for_media(drm_device *device, drm_media_type media,
                                                     const drm_media_capabilities *capabilities);

/* After a change: recombines the all-media current capabilities and rebuilds the sets. Always 0. */
aud_error_t drm_device_update_model(drm_device *device);

/* Frees the model and everything it owns; null does nothing. */
void drm_device_delete(drm_device *device);

/* The current capabilities of a media type, of all media for 1; null for anything else. */
const drm_media_capabilities *drm_device_media_capabilities(const drm_device *device, drm_media_type media);

uint16_t drm_device_max_display_group_id(const drm_device *device);

/* The display group at index 0 to max - 1; null outside the table. */
drm_display_group *drm_display_group_at_index(const drm_device *device, uint16_t index);

/* Bytes the model has allocated so far (never more than DRM_DEVICE_STORAGE_CAP). */
uint64_t drm_device_storage_size(const drm_device *device);

#ifdef __cplusplus
}
#endif

#endif /* ROUTING_MODEL_H */
