/*
 * A remote device seen through the routing interface.
 *
 * The application opens a device by its advertised name on a device set
 * (dr_devices.h); the device resolves, is asked for its capabilities and
 * becomes ACTIVE. Its transmit channels can then be listed, renamed and
 * brought up to date. Everything runs on the thread that steps the set's
 * event loop.
 *
 *   dr_device *device = NULL;
 *   dr_device_open_remote(set, "Stage-Left", &device);
 *   dr_device_set_changed_callback(device, on_changed);
 *   ... once RESOLVED: dr_device_query_capabilities(device, on_done, NULL);
 *   ... once ACTIVE:   dr_device_get_txchannels(device, &count, &channels);
 *   dr_device_close(device);
 */
#ifndef DR_DEVICE_H
#define DR_DEVICE_H

#include "aud_error.h"
#include "aud_linked_list.h"
#include "dr_devices.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct drm_txchannel dr_txchannel;
typedef struct drm_rxchannel dr_rxchannel;

typedef enum dr_device_state {
  DR_DEVICE_STATE_DELETING = 0,
  DR_DEVICE_STATE_ERROR = 1,
  DR_DEVICE_STATE_RESOLVING = 2,
  DR_DEVICE_STATE_RESOLVED = 3,
  DR_DEVICE_STATE_QUERYING = 4,
  DR_DEVICE_STATE_ACTIVE = 5
} dr_device_state;

/* Bits handed to the changed callback. */
enum {
  DR_DEVICE_CHANGE_TXCHANNELS = 0x1,
  DR_DEVICE_CHANGE_RXCHANNELS = 0x2,
  DR_DEVICE_CHANGE_TXLABELS = 0x4,
  DR_DEVICE_CHANGE_TXFLOWS = 0x8,
  DR_DEVICE_CHANGE_RXFLOWS = 0x10,
  DR_DEVICE_CHANGE_PROPERTIES = 0x20,
  DR_DEVICE_CHANGE_DISPLAY_GROUPS = 0x40,
  DR_DEVICE_CHANGE_NAMES = 0x80,
  DR_DEVICE_CHANGE_STATE = 0x100,
  DR_DEVICE_CHANGE_STALE = 0x200,
  DR_DEVICE_CHANGE_STATUS = 0x400,
  DR_DEVICE_CHANGE_ADDRESSES = 0x800
};
typedef uint32_t dr_device_change_flags;
typedef void (*dr_device_changed_callback)(dr_device *device, dr_device_change_flags changes);

/* Routing result codes besides aud_error_t. */
enum {
  DR_RESULT_INVALID_HANDLE = 0x100,
  DR_RESULT_NO_MORE_HANDLES = 0x101,
  DR_RESULT_CAPABILITIES_CHANGED = 0x140,
  DR_RESULT_LABEL_IS_OWN_CANONICAL = 0x150,
  DR_RESULT_LABEL_IS_OTHER_CANONICAL = 0x151,
  DR_RESULT_LABEL_ON_OTHER_CHANNEL = 0x152,
  DR_RESULT_LABEL_MISSING = 0x153
};

enum { DR_DEVICE_OPEN_MANUAL_ADDRESSES = 0x1, DR_DEVICE_OPEN_PER_INTERFACE = 0x2 };
enum { DR_DEVICE_OPEN_IDENTIFIER_NAME = 0x1, DR_DEVICE_OPEN_IDENTIFIER_INDEX = 0x2 };

typedef struct dr_device_open_config {
  const char *name;
  uint32_t address_count; /* 0 (by name), 1 or 2 */
  uint32_t flags;
  struct {
    uint32_t flags;
    char name[64];
    uint32_t index;
  } interfaces[2];
  struct {
    uint32_t address; /* IPv4, network order */
    uint16_t port;    /* 0: 4440 */
  } addresses[2];
} dr_device_open_config;

aud_error_t dr_device_open_with_config(dr_devices *set, dr_device_open_config *config, dr_device **out);
aud_error_t dr_device_open_remote(dr_devices *set, const char *name, dr_device **out);
void dr_device_close(dr_device *device);

dr_device_state dr_device_get_state(const dr_device *device);
void dr_device_set_changed_callback(dr_device *device, dr_device_changed_callback callback);
void dr_device_fire_changes(dr_device *device, dr_device_change_flags changes);
void dr_device_set_context(dr_device *device, void *context);
void *dr_device_get_context(const dr_device *device);
/* The code and message of the last state change. */
uint32_t dr_device_get_error_code(const dr_device *device);
const char *dr_device_get_error_message(const dr_device *device);

aud_env *dr_device_get_env(const dr_device *device);
aud_list_node *dr_device_get_list_node(dr_device *device);
uint16_t dr_device_get_arcp_version(const dr_device *device);
uint16_t dr_device_get_request_version(const dr_device *device);
/* The router version: major << 24 | minor << 16 | patch. */
uint32_t dr_device_get_router_version(const dr_device *device);
uint32_t dr_device_get_capability_flags(const dr_device *device);
uint32_t dr_device_get_status_flags(const dr_device *device);
const char *dr_device_get_device_name(const dr_device *device);
const char *dr_device_get_default_name(const dr_device *device);
const char *dr_device_get_advertised_name(const dr_device *device);
int dr_device_is_media_supported(const dr_device *device);
int dr_device_is_media_type_supported(const dr_device *device, unsigned media_type);
uint16_t dr_device_max_display_group_id(const dr_device *device);

dr_txchannel *dr_device_get_txchannel_by_id(dr_device *device, uint16_t id);
aud_error_t dr_device_get_txchannels__all(dr_device *device, uint16_t *count, dr_txchannel ***array);
aud_error_t dr_device_get_txchannels(dr_device *device, uint16_t *count, dr_txchannel ***array);
dr_txchannel *dr_device_txchannel_at_index(dr_device *device, unsigned index);
dr_txchannel *dr_device_txchannel_with_id(dr_device *device, uint16_t id);
dr_txchannel *dr_device_txchannel_with_name(dr_device *device, const char *name, unsigned flags);

/* Receive channels, by 0-based index of the whole array: none below QUERIED. */
uint16_t dr_device_get_num_rxchannels(const dr_device *device);
dr_rxchannel *dr_device_get_rxchannel(dr_device *device, uint16_t index);

typedef enum dr_device_component {
  DR_DEVICE_COMPONENT_TXCHANNELS = 0,
  DR_DEVICE_COMPONENT_RXCHANNELS = 1,
  DR_DEVICE_COMPONENT_TXLABELS = 2,
  DR_DEVICE_COMPONENT_TXFLOWS = 3,
  DR_DEVICE_COMPONENT_RXFLOWS = 4,
  DR_DEVICE_COMPONENT_PROPERTIES = 5,
  DR_DEVICE_COMPONENT_DISPLAY_GROUPS = 6,
  DR_DEVICE_COMPONENT_COUNT = 7
} dr_device_component;

/* Marks a component (and what depends on it) for re-query by the next update. */
void dr_device_mark_component_stale(dr_device *device, dr_device_component component);
/* The name reported by the device's identity query, else the name it was opened with; may be null. */
const char *dr_device_get_name(const dr_device *device);

/* Requests. */
aud_error_t dr_device_query_capabilities(dr_device *device, dr_response_callback callback,
                                         dr_request_id *out);
aud_error_t dr_device_ping(dr_device *device, dr_response_callback callback, dr_request_id *out);
/* component: 0 transmit channels ... 6 display groups (dr_device_component). */
aud_error_t dr_device_update_component(dr_device *device, dr_response_callback callback, dr_request_id *out,
                                       unsigned component);

/* Transmit channels. */
const char *dr_txchannel_get_name(const dr_txchannel *channel);
aud_error_t dr_txchannel_set_name(dr_txchannel *channel, dr_response_callback callback, dr_request_id *out,
                                  const char *name);
uint16_t dr_txchannel_get_id(const dr_txchannel *channel);
uint16_t dr_txchannel_get_global_id(const dr_txchannel *channel);
unsigned dr_txchannel_get_media_type(const dr_txchannel *channel);
int dr_txchannel_is_stale(const dr_txchannel *channel);
/* The device's transmit channels of one media type (1: all of them). */
aud_error_t dr_device_get_media_txchannels(dr_device *device, unsigned media_type, uint16_t *count,
                                           dr_txchannel ***array);

/*
 * A device's view of one media type (3 audio, 4 video, 5 ancillary; null for
 * any other). Its channels are a run of the device's array, numbered by media
 * id from 1. Listing needs QUERYING or later, a channel by id needs ACTIVE
 * (AUD_ERR_INVALIDSTATE otherwise); each out-pointer of a listing is optional.
 */
typedef struct dr_media_device dr_media_device;
dr_media_device *dr_media_device_for_media_type(dr_device *device, unsigned media_type);
aud_error_t dr_media_device_get_txchannels(dr_media_device *view, uint16_t *count, dr_txchannel ***array);
aud_error_t dr_media_device_txchannel_by_id(dr_media_device *view, uint16_t id, dr_txchannel **out);
aud_error_t dr_media_device_get_rxchannels(dr_media_device *view, uint16_t *count, dr_rxchannel ***array);
aud_error_t dr_media_device_rxchannel_by_id(dr_media_device *view, uint16_t id, dr_rxchannel **out);
/* The media's receive channel count from QUERYING on, else 0 (also for a null view). */
uint16_t dr_media_device_num_rxchannels(const dr_media_device *view);

/* Result texts. */
enum { DR_ERROR_MESSAGE_SIZE = 513 };
char *dr_error_message(int code, char *buffer);

#ifdef __cplusplus
}
#endif

#endif /* DR_DEVICE_H */
