/*
 * The transmit side of the routing model: a device's transmit channels,
 * labels and flows, each kind in a resource set (routing_model.h), and the
 * accessors through which the routing layer reads and writes them.
 *
 * The records exist once the limits are added; drm_tx__limits_done (run by
 * drm_device__limits_done) gives each its back pointer and initial media
 * format. Which records are in use follows the current capabilities:
 *
 *   drm_tx *tx = model->tx;
 *   for (uint16_t id = 1; id <= drm_tx_num_media_channels(tx, DAVED_MEDIA_TYPE_AUDIO); id++) {
 *     drm_txchannel *ch = drm_tx_media_channel_with_id(tx, DAVED_MEDIA_TYPE_AUDIO, id);
 *     const char *name = drm_txchannel_get_name(ch);   // label, else canonical, else null
 *   }
 */
#ifndef ROUTING_MODEL_TX_H
#define ROUTING_MODEL_TX_H

#include <stdint.h>

#include "aud_socket.h"
#include "routing_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per-interface record of a flow (transmit and receive alike). */
typedef struct drm_flow_interface {
  aud_sockaddr address; /* null (family 0) when none */
  uint8_t status;       /* the interface's status bit */
  uint16_t error_summary;
} drm_flow_interface;

/* AES67 details of a flow. */
typedef struct drm_aes67_details {
  uint64_t rtp_sdp_session_id;
  uint32_t rtp_transmitter_addr;
  uint32_t media_clock_offset;
} drm_aes67_details;

/* Transports of a transmit flow. */
enum {
  DRM_FLOW_TRANSPORT_OTHER = 0,
  DRM_FLOW_TRANSPORT_DAVED = 1,
  DRM_FLOW_TRANSPORT_AES67 = 2,
  DRM_FLOW_TRANSPORT_VIDEO = 4,
};

/* Room for a flow's group name: at most 48 characters and a terminator. */
#define DRM_GROUP_NAME_SIZE 49

typedef struct drm_txchannel {
  drm_resource_identity identity;
  drm_tx *tx;
  uint16_t flags;  /* bits 0-2: device channel flag bits 1-3; bit 5: its bit 4 */
  uint16_t flags2; /* bit 1: device flag bit 6 (media devices) */
  daved_media_status media_status;
  uint32_t encryption_scheme; /* 0 none, 1 or 2 */
  daved_media_format media_format;
  uint16_t parameter; /* 0x7FFF when the device reports none */
} drm_txchannel;

/* A transmit label: its media id is the label id, its name the label text. */
typedef struct drm_txlabel {
  drm_resource_identity identity;
  drm_tx *tx;
} drm_txlabel;

/* One slot of a transmit flow: the channel it carries, or null. */
typedef struct drm_txflow_slot {
  drm_txchannel *channel;
} drm_txflow_slot;

typedef struct drm_txflow {
  drm_resource_identity identity;
  drm_tx *tx;
  uint32_t flags;
  uint32_t flags2; /* bit 1: flags bit 6 on media devices */
  drm_flow_interface **interfaces;
  uint16_t num_interfaces;     /* in use */
  uint16_t interface_capacity; /* entries of interfaces */
  daved_name_t status_names[2];
  uint32_t status;
  daved_media_status media_status;
  daved_media_format media_format; /* audio: a single format, list flag 0 */
  drm_txflow_slot **slots;
  uint16_t num_slots;     /* in use */
  uint16_t slot_capacity; /* entries of slots */
  uint16_t frames_per_packet;
  uint16_t transport; /* DRM_FLOW_TRANSPORT_* */
  drm_aes67_details aes67;
  uint8_t encryption;
  char group_name[DRM_GROUP_NAME_SIZE];
} drm_txflow;

struct drm_tx {
  drm_device *device;
  /* The all-media handle arrays of the three sets, once finished. */
  void **channels;
  void **labels;
  void **flows;
  drm_resource_media channel_set;
  drm_resource_media flow_set;
  drm_resource_media label_set;
  /* Shared storage: pointer arrays whose first entry is the block of records. */
  drm_txflow_slot **slot_storage;
  drm_flow_interface **interface_storage;
};

/* ---- Channels ---- */

uint16_t drm_txchannel_get_id(const drm_txchannel *channel);
uint16_t drm_txchannel_get_media_id(const drm_txchannel *channel);
drm_media_type drm_txchannel_get_media_type(const drm_txchannel *channel);
uint16_t drm_txchannel_get_display_group_id(const drm_txchannel *channel);

/* The label if not empty, else the canonical name if not empty, else null. */
const char *drm_txchannel_get_name(const drm_txchannel *channel);

/* The format of that kind, or null when the media format is of another (audio: a formats set). */
daved_formats *drm_txchannel_get_audio_formats(drm_txchannel *channel);
daved_video_format *drm_txchannel_get_video_formats(drm_txchannel *channel);
daved_ancillary_format *drm_txchannel_get_ancillary_format(drm_txchannel *channel);

/* For a video channel the media status's flag word, for any other the encryption scheme. */
uint32_t drm_txchannel_get_encryption_scheme(const drm_txchannel *channel);

void drm_txchannel_set_audio_formats(drm_txchannel *channel, const daved_formats *formats);
void drm_txchannel_set_video_format(drm_txchannel *channel, const daved_video_format *format);
void drm_txchannel_set_ancil_format(drm_txchannel *channel, const daved_ancillary_format *format);

/* ---- Labels ---- */

/* The label text; never null, empty when the label has none. */
const char *drm_txlabel_get_name(const drm_txlabel *label);
uint16_t drm_txlabel_get_media_id(const drm_txlabel *label);
void drm_txlabel_clear_name(drm_txlabel *label);

/* ---- Flows ---- */

uint16_t drm_txflow_get_id(const drm_txflow *flow);

/* Each makes the media format a single audio format and sets the one value, leaving the other. */
void drm_txflow_set_audio_format_encoding(drm_txflow *flow, uint16_t encoding);
void drm_txflow_set_audio_format_samplerate(drm_txflow *flow, uint32_t sample_rate);

/* ---- The transmit model ---- */

/* Current counts of the sets, over all media. */
uint16_t drm_tx_num_channels(const drm_tx *tx);
uint16_t drm_tx_num_labels(const drm_tx *tx);
uint16_t drm_tx_num_flows(const drm_tx *tx);

/* From the current capabilities of a media type (all media for 1); 0 for another value. */
uint16_t drm_tx_num_media_channels(const drm_tx *tx, drm_media_type media);
uint16_t drm_tx_num_media_flows(const drm_tx *tx, drm_media_type media);

/* The current tx slots of media 3 to 5; 0 for any other value. */
uint16_t drm_tx_max_flow_slots(const drm_tx *tx, drm_media_type media);

/*
 * The channel in use with that id: for media 1 the model id (position in the
 * all-media list), for 3 to 5 the media id. Null for id 0, an id beyond the
 * current count or another media value.
 */
drm_txchannel *drm_tx_media_channel_with_id(drm_tx *tx, drm_media_type media, uint16_t id);

/* Sets up the records after allocation; called by drm_device__limits_done. */
void drm_tx__limits_done(drm_tx *tx);

#ifdef __cplusplus
}
#endif

#endif /* ROUTING_MODEL_TX_H */
