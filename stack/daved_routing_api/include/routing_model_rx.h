/*
 * The receive side of the routing model: a device's receive channels and
 * receive flows, each kind in a resource set (routing_model.h), with the
 * shared storage of their per-interface data, slot id sets and format lists.
 *
 * Besides the accessors it gives the operations that copy, merge and clear a
 * receive flow's configuration and status, and stand-alone storage for a
 * receive flow that lives outside the model (the routing layer's flow table
 * keeps one per flow). Each media type's receive flow set holds one extra
 * record, the scratch flow, into which a receive template is read before it
 * is merged into the flow table:
 *
 *   drm_rxflow *scratch = drm_rx__temp_rxflow_for_media(rx, DAVED_MEDIA_TYPE_AUDIO);
 *   ... read the template into scratch ...
 *   uint32_t changes, manual_changes;
 *   drm_rxflow_copy_config(&item->flow, scratch, &changes, &manual_changes);
 *
 * Every loop over slots or interfaces is bounded by the storage of each flow
 * it touches, so flows of different capacities may be copied onto each other;
 * a copied slot or interface count is cut to the destination's storage.
 */
#ifndef ROUTING_MODEL_RX_H
#define ROUTING_MODEL_RX_H

#include <stdint.h>

#include "aud_socket.h"
#include "routing_model.h"
#include "routing_model_tx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flow classes of a receive flow (audio flows only). */
enum {
  DRM_FLOW_CLASS_OTHER = 0,
  DRM_FLOW_CLASS_DAVED = 1,
  DRM_FLOW_CLASS_AES67 = 2,
  DRM_FLOW_CLASS_VIDEO = 4,
};

/* Bits of the field mask and the change mask of drm_rxflow_copy_config_masked. */
enum {
  DRM_RXFLOW_CONFIG_FLAG0 = 0x1,            /* flow flags bit 0 */
  DRM_RXFLOW_CONFIG_LABEL = 0x2,            /* the label name */
  DRM_RXFLOW_CONFIG_SAMPLE_RATE = 0x4,      /* audio sample rate */
  DRM_RXFLOW_CONFIG_ENCODING = 0x8,         /* audio encoding */
  DRM_RXFLOW_CONFIG_PARAM = 0x10,           /* the 16-bit param */
  DRM_RXFLOW_CONFIG_STATUS = 0x20,          /* the status value */
  DRM_RXFLOW_CONFIG_FIRST_NAME = 0x40,      /* names[0] */
  DRM_RXFLOW_CONFIG_SECOND_NAME = 0x80,     /* names[1] */
  DRM_RXFLOW_CONFIG_NUM_SLOTS = 0x100,      /* slot count */
  DRM_RXFLOW_CONFIG_NUM_INTERFACES = 0x200, /* interface count */
  DRM_RXFLOW_CONFIG_SLOTS = 0x400,          /* slot id sets */
  DRM_RXFLOW_CONFIG_ADDRESSES = 0x800,      /* interface addresses; in status copies, the status */
  DRM_RXFLOW_CONFIG_FLOW_CLASS = 0x8000,    /* flow class and AES67 details */
  DRM_RXFLOW_CONFIG_FLAG1 = 0x10000,        /* flow flags bit 1 */
  DRM_RXFLOW_CONFIG_PARAM2 = 0x100000,      /* param2 */
};

/* The field and manual-flags mask of drm_rxflow_copy_config. */
#define DRM_RXFLOW_CONFIG_ALL 0x178FFFu

typedef struct drm_rxchannel {
  drm_resource_identity identity;
  drm_rx *rx;
  uint16_t flags;              /* bit 0: device channel flag bit 3; bit 2: its bit 10 */
  uint16_t subscription_state; /* device channel flag bits 4 and 5, 0 to 3 */
  uint16_t flags3;             /* device flag bit 6 (media devices) */
  uint16_t flow_slot_id;       /* slot of the class 2 flow that carries the channel */
  daved_name_t subscribed_channel;
  daved_name_t subscribed_device;
  uint8_t subscription_status;
  daved_media_status media_status;
  uint32_t encryption_scheme;
  uint32_t flowsub_remove; /* set when the flow that carries the channel is cleared */
  uint8_t **interfaces;    /* one byte per interface: the channel's bit on it */
  daved_media_format media_format;
  daved_media_format_list format_list; /* 40-byte entries; flag bit 1: owns the storage */
  uint16_t parameter;                  /* 0x7FFF when none */
} drm_rxchannel;

typedef struct drm_rxflow {
  drm_resource_identity identity;
  drm_rx *rx;
  uint32_t config_words[2]; /* cleared with the configuration */
  uint16_t flags;           /* bits 0 and 1: two of the device's flow flags */
  uint32_t manual_flags;    /* 0xF00 or 0 */
  uint32_t status;
  daved_name_t names[2]; /* the transmitting side's names */
  uint16_t num_interfaces;
  uint16_t interface_capacity; /* entries of interfaces */
  drm_flow_interface **interfaces;
  uint8_t flow_status;
  daved_media_status media_status;
  daved_media_format media_format; /* audio: a single format, list flag 0 */
  drm_idset **slots;               /* per slot: the receive channel ids it carries */
  uint16_t num_slots;
  uint16_t slot_capacity; /* entries of slots */
  uint32_t param;         /* 16 bits for audio, 32 for video */
  uint16_t param_status;
  union {
    aud_sockaddr video_transmitter; /* video flows */
    struct {
      uint16_t flow_class; /* DRM_FLOW_CLASS_* */
      drm_aes67_details aes67;
    } audio; /* audio flows */
  } source;
  uint16_t param2;
  /* Audio flows only. */
  uint32_t encryption_scheme;
  char group_name[DRM_GROUP_NAME_SIZE];
  uint32_t param3;
} drm_rxflow;

/* Storage of a receive flow that lives outside the model. */
typedef struct drm_rxflow_buffers {
  drm_rxflow *flow;
  drm_idset *idsets;
  drm_idset **idset_ptrs;
  uint8_t *bitmaps;
  drm_flow_interface *interfaces;
  drm_flow_interface **interface_ptrs;
} drm_rxflow_buffers;

struct drm_rx {
  drm_device *device;
  /* The all-media handle arrays of the two sets, once finished. */
  void **channels;
  void **flows;
  drm_resource_media channel_set;
  drm_resource_media flow_set; /* one extra record per media type: the scratch flow */
  /* Shared storage: pointer arrays whose first entry is the block of records. */
  uint8_t **channel_interface_storage;
  drm_idset **slot_storage;
  drm_flow_interface **interface_storage;
  uint8_t *bitmap_storage;
};

/* ---- Channels ---- */

uint16_t drm_rxchannel_get_id(const drm_rxchannel *channel);
uint16_t drm_rxchannel_get_media_id(const drm_rxchannel *channel);
uint16_t drm_rxchannel_get_display_group_id(const drm_rxchannel *channel);

/* The format of that kind, or null when the media format is of another (audio: a formats set). */
daved_formats *drm_rxchannel_get_audio_formats(drm_rxchannel *channel);
daved_video_format *drm_rxchannel_get_video_format(drm_rxchannel *channel);
daved_ancillary_format *drm_rxchannel_get_ancillary_format(drm_rxchannel *channel);

/* For a video channel the media status's flag word, for any other the encryption scheme. */
uint32_t drm_rxchannel_get_encryption_scheme(const drm_rxchannel *channel);

void drm_rxchannel_set_audio_formats(drm_rxchannel *channel, const daved_formats *formats);
void drm_rxchannel_set_video_format(drm_rxchannel *channel, const daved_video_format *format);
void drm_rxchannel_set_ancil_format(drm_rxchannel *channel, const daved_ancillary_format *format);

/* ---- Flows ---- */

uint16_t drm_rxflow_get_id(const drm_rxflow *flow);
uint16_t drm_rxflow_num_slots(const drm_rxflow *flow);
uint16_t drm_rxflow_num_interfaces(const drm_rxflow *flow);
uint32_t drm_rxflow_get_manual_flags(const drm_rxflow *flow);

/* The flow class of an audio flow, 0 for any other. */
uint16_t drm_rxflow_get_flow_class(const drm_rxflow *flow);

/* Each makes the media format a single audio format and sets the one value. */
void drm_rxflow_set_audio_format_encoding(drm_rxflow *flow, uint16_t encoding);
void drm_rxflow_set_audio_format_samplerate(drm_rxflow *flow, uint32_t sample_rate);
void drm_rxflow_set_video_format(drm_rxflow *flow, const daved_video_format *format);
void drm_rxflow_set_ancil_format(drm_rxflow *flow, const daved_ancillary_format *format);

/* AES67 details; each changes an audio flow only. */
void drm_rxflow_set_media_clock_offset(drm_rxflow *flow, uint32_t offset);
void drm_rxflow_set_rtp_sdp_session_id(drm_rxflow *flow, uint64_t session_id);
void drm_rxflow_set_rtp_transmitter_addr(drm_rxflow *flow, uint32_t address);

/*
 * Merges source's configuration into destination: the manual flags under
 * manual_mask, then each field whose bit is in field_mask and whose value
 * differs. The fields copied go to *changes, the manual flags that changed to
 * *manual_changes; either may be null.
 */
void drm_rxflow_copy_config_masked(drm_rxflow *destination, const drm_rxflow *source, uint32_t field_mask,
                                   uint32_t manual_mask, uint32_t *changes, uint32_t *manual_changes);

/* drm_rxflow_copy_config_masked with DRM_RXFLOW_CONFIG_ALL as both masks. */
void drm_rxflow_copy_config(drm_rxflow *destination, const drm_rxflow *source, uint32_t *changes,
                            uint32_t *manual_changes);

/* Copies the interface status bits and the flow status; any difference gives 0x800 in *changes. */
void drm_rxflow_copy_status(drm_rxflow *destination, const drm_rxflow *source, uint32_t *changes);

/* Empties the configuration, slot id sets and interface addresses. */
void drm_rxflow_clear_config(drm_rxflow *flow);

/* Zeroes param_status, the interface status bits, the flow status and the media status. */
void drm_rxflow_clear_status(drm_rxflow *flow);

/* ---- Stand-alone flow storage ---- */

/*
 * Gives flow slots id sets over channels ids and interfaces interface records
 * of its own, held in buffers (whatever flow and buffers held is forgotten,
 * not freed). A failure frees everything again and returns the error.
 */
aud_error_t drm_rxflow_buffers_alloc(drm_rxflow *flow, drm_rxflow_buffers *buffers, uint16_t slots,
                                     uint16_t interfaces, uint16_t channels);

/*
 * Gives the flow slots id sets of ceil(channels / 8) bytes each.
 * AUD_ERR_INVALIDPARAMETER when either is 0; with sets already there, 0 when
 * their number is slots, else AUD_ERR_INVALIDSTATE; AUD_ERR_NOMEMORY.
 */
aud_error_t drm_rxflow_buffers_update_slots(drm_rxflow_buffers *buffers, uint16_t slots, uint16_t channels);

/*
 * Gives the flow interfaces interface records and that interface count.
 * AUD_ERR_INVALIDPARAMETER for 0; with records already there, 0 when their
 * number is interfaces, else AUD_ERR_INVALIDSTATE; AUD_ERR_NOMEMORY.
 */
aud_error_t drm_rxflow_buffers_update_interfaces(drm_rxflow_buffers *buffers, uint16_t interfaces);

/* Frees the storage, zeroes the flow and empties the buffers; null does nothing. */
void drm_rxflow_buffers_delete(drm_rxflow_buffers *buffers);

/* ---- The receive model ---- */

/* Current counts of the sets, over all media. */
uint16_t drm_rx_num_channels(const drm_rx *rx);
uint16_t drm_rx_num_flows(const drm_rx *rx);

/* From the current capabilities of a media type (all media for 1); 0 for another value. */
uint16_t drm_rx_num_media_channels(const drm_rx *rx, drm_media_type media);
uint16_t drm_rx_num_media_flows(const drm_rx *rx, drm_media_type media);

/* The current rx slots of media 3 to 5; 0 for any other value. */
uint16_t drm_rx_max_flow_slots(const drm_rx *rx, drm_media_type media);

/* As drm_tx_media_channel_with_id, for receive channels. */
drm_rxchannel *drm_rx_media_channel_with_id(drm_rx *rx, drm_media_type media, uint16_t id);

/*
 * The media's scratch flow, with media id 0 and as many slots as the media's
 * current rx slots; null when the media has no receive flows.
 */
drm_rxflow *drm_rx__temp_rxflow_for_media(drm_rx *rx, drm_media_type media);

/*
 * Gives every receive channel of the media a format list of capacity n, all
 * in one block that the media's first channel owns. Called after the media's
 * limits are added. AUD_ERR_INVALIDPARAMETER for a media type outside 3 to 5,
 * AUD_ERR_NOTFOUND when the media has no receive channels, AUD_ERR_ALREADY
 * when they have lists, AUD_ERR_NOMEMORY (also when the cap would be
 * passed). n = 0 does nothing.
 */
aud_error_t drm_rxchannels_allocate_format_lists_for_media(drm_rx *rx, drm_media_type media, uint16_t n);

/* Frees every format list. */
void drm_rxchannels_free_format_lists(drm_rx *rx);

/* Sets up the records after allocation; called by drm_device__limits_done. */
void drm_rx__limits_done(drm_rx *rx);

#ifdef __cplusplus
}
#endif

#endif /* ROUTING_MODEL_RX_H */
