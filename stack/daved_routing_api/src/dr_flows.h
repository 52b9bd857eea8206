/*
 * The flow tables of a routing device: receive flows, whose items hold flows
 * of their own, and transmit flows, whose entries point at the model's
 * transmit flow records. The flow answers add to them; clearing empties them
 * before a flow component is queried again from the start.
 *
 * A flow that breaks the device's limits, or the storage of the flow that
 * would hold it, puts the device into its ERROR state with code 0x140.
 */
#ifndef DR_FLOWS_H
#define DR_FLOWS_H

#include "arcp_channels.h"
#include "aud_error.h"
#include "dgcp.h"
#include "dr_handle.h"
#include "routing_model_rx.h"
#include "routing_model_tx.h"

#include <cstdint>

typedef struct dr_device dr_device;

/* The device's result for counts that break its limits. */
enum { DR_FLOW_LIMIT_ERROR = 0x140 };

/* A handle record starts with the object it names: detaching nulls it. */
typedef void *dr_flow_handle;

/*
 * Positions of a table's flows by media type and media id (position + 1, 0
 * for none), so that finding a flow never scans the table. Media ids are
 * bounded by the flow limits, so the arrays stay small.
 */
struct dr_flow_index {
  uint16_t *positions[3]; /* audio, video, ancillary */
  uint32_t sizes[3];
};

struct dr_rxflow {
  dr_flow_handle *handle;
  dr_device *device;
  drm_rxflow flow;
  drm_rxflow_buffers buffers;
  uint32_t buffers_allocated;
  uint16_t block_size; /* the first item of each block: the items in the block */
};

struct dr_rxflows {
  dr_device *device;
  dr_handles *handles;
  uint16_t count;
  uint16_t capacity;
  dr_rxflow **items;
  uint16_t max_slots;
  dr_flow_index index;
};

struct dr_txflow {
  dr_flow_handle *handle;
  dr_device *device;
  drm_txflow *flow;
};

struct dr_txflows {
  dr_device *device;
  dr_handles *handles;
  uint16_t count;
  uint16_t capacity;
  dr_txflow *entries; /* moved when the array grows: nothing may keep pointers to entries */
  uint16_t max_slots;
  dr_flow_index index;
};

extern "C" {

/* What the flow tables need of their device (the routing device gives them). */
drm_device *dr_device_get_model(const dr_device *device);
uint16_t dr_device_get_request_version(const dr_device *device);
void dr_device_fire_changes(dr_device *device, uint32_t changes);

dr_rxflows *dr_rxflows_new(dr_device *device, dr_handles *handles, uint16_t max_slots);
void dr_rxflows_delete(dr_rxflows *table);
void dr_rxflows_clear(dr_rxflows *table);
aud_error_t dr_rxflow_ensure_space(dr_rxflows *table);
/* One bundle of a receive flow list, in the form the list reader found (2.04 or 2.80). */
aud_error_t dr_rxflows_add_flow_internal(dr_rxflows *table, const arcp_rx_bundle_view *entry,
                                         const dgcp_header *message);
aud_error_t dr_rxflows_add_template_internal(dr_rxflows *table, const drm_rxflow *source, dr_rxflow **item);
/* One flow element of a media receive flow list. */
aud_error_t dr_rxflows_add_media_flow_internal(dr_rxflows *table, const uint8_t *entry,
                                               const dgcp_header *message);
/* The audio item in use with the flow id, or null. */
dr_rxflow *dr_rxflows_find(const dr_rxflows *table, uint16_t id);
/* The item in use with the media type and media id, or null. */
dr_rxflow *dr_rxflows_find_media(const dr_rxflows *table, unsigned media_type, uint16_t media_id);

dr_txflows *dr_txflows_new(dr_device *device, dr_handles *handles, uint16_t max_slots);
void dr_txflows_delete(dr_txflows *table);
void dr_txflows_clear(dr_txflows *table);
aud_error_t dr_txflows_add_flow_internal(dr_txflows *table, const uint8_t *entry, const dgcp_header *message);
/* One flow element of a media transmit flow list; AUD_ERR_DONE when its segments cannot be read. */
aud_error_t dr_txflows_add_media_flow_internal(dr_txflows *table, const uint8_t *entry,
                                               const dgcp_header *message);
/* The audio entry in use with the flow id, or null. */
dr_txflow *dr_txflows_find(const dr_txflows *table, uint16_t id);
dr_txflow *dr_txflows_find_media(const dr_txflows *table, unsigned media_type, uint16_t media_id);

}  // extern "C"

#endif /* DR_FLOWS_H */
