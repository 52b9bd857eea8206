/*
 * The routing device's record and the calls its parts share: the device
 * itself, the response handling, the queries, the capability answers and
 * the transmit channels and labels.
 */
#ifndef DR_DEVICE_INTERNAL_H
#define DR_DEVICE_INTERNAL_H

#include "aud_env.h"
#include "aud_linked_list.h"
#include "daved_types.h"
#include "dgcp.h"
#include "dr_device.h"
#include "dr_device_private.h"
#include "dr_flows.h"
#include "dr_ident.h"
#include "dr_rxchannel.h"
#include "routing_model.h"
#include "routing_model_rx.h"
#include "routing_model_tx.h"

#include <cstdint>

struct dr_txlabel_entry {
  drm_txlabel *label;
  uint32_t stale;
  dr_txchannel *channel;
};

struct dr_txlabel_change {
  uint32_t changed;
  uint32_t keep_stale;
};

struct dr_media_device {
  dr_device *device;
  uint32_t media_type;
};

/* The routing layer's fields that follow the model's in a transmit channel record. */
struct dr_txchannel_ext {
  dr_device *device;
  uint16_t legacy_count;
  uint16_t legacy_encodings[8];
  uint32_t stale;
  uint16_t index;       /* position in the device's transmit channel array */
  uint16_t first_label; /* id of the channel's first label in the label table, 0 when none */
};

enum { DR_TXCHANNEL_RECORD_SIZE = 192, DR_RXFLOW_RECORD_SIZE = 488 };
constexpr size_t k_txchannel_ext_offset = (sizeof(drm_txchannel) + 7) & ~size_t{7};
static_assert(k_txchannel_ext_offset + sizeof(dr_txchannel_ext) <= DR_TXCHANNEL_RECORD_SIZE,
              "the routing fields fit the transmit channel record");

inline dr_txchannel_ext *dr_txchannel_ext_of(const dr_txchannel *channel) {
  return reinterpret_cast<dr_txchannel_ext *>(
      reinterpret_cast<uint8_t *>(const_cast<dr_txchannel *>(channel)) + k_txchannel_ext_offset);
}

enum { DR_QUERY_STEP_PROP_AVAIL = 0x1, DR_QUERY_STEP_NAMES = 0x2 };
enum { DR_DEVICE_ERROR_MESSAGE_SIZE = 128 };

struct dr_device_properties {
  uint32_t available;
  uint32_t available2;
  uint32_t value_8204;
  uint32_t value_8205;
  uint16_t value_0210;
  uint16_t value_0211;
  uint32_t tx_audio_delay; /* 0x8218, divided by 1000 */
  uint32_t value_8219;     /* divided by 1000 */
  uint32_t value_8301;
  uint32_t value_8302;
  uint32_t value_8306;
  uint32_t value_8304;
  uint16_t value_0310;
  uint16_t value_0311;
  uint16_t value_0303;
  char text_8021[16];
  uint32_t value_00f0;
  uint32_t value_0022;
  uint32_t value_0201;
  uint32_t value_8060;
  uint16_t value_0063;
  uint16_t value_0064; /* bit 0: the device has AES67 */
  uint16_t rx_port_range[2];
  uint32_t tx_aes67;
  uint32_t rx_aes67;
  uint16_t aes67_unicast_ports[2];
};

/* One display group of the device and its stale flag. */
struct dr_display_group_entry {
  drm_display_group *group;
  uint32_t stale;
};

/* The per-flow, per-interface error tables of the receive flows. */
enum { DR_RXFLOW_ERROR_FIELD_TABLES = 6 };
struct dr_rxflow_errors {
  uint16_t flag_kinds;
  uint16_t field_kinds;
  uint16_t flows;
  uint16_t interfaces;
  uint16_t *flags; /* flows x interfaces, when flag_kinds is not 0 */
  uint32_t flags_words[2];
  uint32_t *fields[DR_RXFLOW_ERROR_FIELD_TABLES]; /* per set bit of field_kinds */
  uint32_t fields_words[DR_RXFLOW_ERROR_FIELD_TABLES][2];
};

struct dr_device {
  drm_device *model;
  dr_devices *set;
  aud_env *env;
  aud_list_node node;
  void *context;
  uint32_t via_ddm;
  ddp_domain_routing_address routing_address;
  uint32_t lookup_id;
  dr_device_changed_callback changed;
  dr_device_addresses *addresses;
  unsigned address_postproc;
  dr_device_internal_state state;
  uint32_t stale[DR_DEVICE_COMPONENT_COUNT];
  uint8_t router_major, router_minor;
  uint16_t router_patch;
  uint16_t arcp_version;
  daved_advertised_name_t opened_name;
  daved_advertised_name_t advertised_name;
  daved_name_t device_name;
  daved_name_t default_name;
  uint32_t status_flags;
  uint32_t capability_flags;
  dr_txchannel **txchannels;
  uint16_t txchannel_count;
  /* The first-stale cursor: no transmit channel before this position is stale. */
  uint16_t txchannel_stale_from;
  uint16_t labels_in_use;
  dr_txlabel_entry *txlabels;
  uint16_t txlabel_count;
  dr_rxchannel **rxchannels;
  uint16_t rxchannel_count;
  dr_rxflows *rxflows;
  dr_txflows *txflows;
  dr_display_group_entry *display_groups;
  uint16_t display_group_count;
  dr_rxflow_errors errors;
  dr_device_properties properties;
  uint32_t in_callback;
  uint32_t pending;
  uint32_t query_steps;
  uint32_t error_code;
  char error_message[DR_DEVICE_ERROR_MESSAGE_SIZE];
  uint8_t media_types;
  uint32_t safe_mode;
  dr_media_device media[3];
};

/* A response being handled. */
struct dr_device_response {
  dr_device *device;
  dr_request_id request;
  const dgcp_header *message;
  uint16_t status;
  uint16_t status_low;
  uint16_t status_top;
  uint16_t opcode;
};

extern "C" {

aud_log_t *dr_device_log(const dr_device *device);
/* The device's routing model; null until the capability answer built it. */
drm_device *dr_device_get_model(const dr_device *device);
/* The display name; "" rather than null, for log lines. */
const char *dr_device_log_name(const dr_device *device);
const char *dr_device_internal_state_to_string(dr_device_internal_state state);
aud_error_t dgcp_status_to_aud_error(uint16_t status);
int dr_check_arcp_range(uint16_t *first, uint16_t *last, uint16_t limit);

aud_error_t dr_device_check_state_at_least(const dr_device *device, dr_device_internal_state state);
aud_error_t dr_device_check_state_equals(const dr_device *device, dr_device_internal_state state);
aud_error_t dr_device_send_message_to_device(dr_device *device, dr_request_id request, dgcp_packet *packet);
/* Frees everything built from the capability answer, counts zeroed, pointers nulled. */
void dr_device_delete_model(dr_device *device);

void dr_device_handle_response_internal(dr_device *device, dr_request_id request, const dgcp_header *message,
                                        const dpp_domain_packet_read_routing_headers *headers);
void handle_success_response(dr_device_response *response);
/* Completes the response's request. */
void dr_device_response_complete(dr_device_response *response, aud_error_t result);
/* Sends the packet the request holds again; a failure completes it with the send's error. */
aud_error_t dr_device_response_resend(dr_device_response *response);

void dr_device_mark_component_and_children_stale(dr_device *device, dr_device_component component,
                                                 uint32_t manual);
void dr_device_mark_component_stale_inner(dr_device *device, dr_device_component component, uint32_t manual);
/* Clears a component's stale flag, raising 0x200 when it was set. */
void dr_device_clear_component_stale(dr_device *device, dr_device_component component);
struct dr_batch_data;
void dr_device_batch_tx_flow_fill_packet(dr_device *device, dgcp_packet *packet, uint8_t count,
                                         dr_batch_data *batch);
aud_error_t dr_device_prepare_resource_query(dr_device *device, dgcp_packet *packet, dr_request_id request,
                                             uint16_t first_id, uint16_t legacy_opcode,
                                             uint16_t media_opcode);

void dr_device_handle_router_query(dr_device_response *response);
void dr_device_handle_router_prop_query(dr_device_response *response);
void dr_device_handle_rx_port_range_query(dr_device_response *response);
void dr_device_handle_tx_aes67_query(dr_device_response *response);
void dr_device_handle_rx_aes67_query(dr_device_response *response);
void dr_device_handle_set_properties(dr_device_response *response);
void dr_device_handle_device_answer(dr_device_response *response);
void dr_device_handle_batch_config_on_response(dr_device_response *response, uint16_t opcode);
void dr_device_handle_label_answer(dr_device_response *response);

/* Receive channels, flows, templates, error reports and display groups. */
void dr_device_handle_rxchannel_page(dr_device_response *response, bool media);
void dr_device_handle_flow_page(dr_device_response *response);
void dr_device_handle_flow_change(dr_device_response *response);
aud_error_t dr_device_handle_rxtemplate(dr_device_response *response, uint16_t *last_flow_id);
void dr_device_handle_rxtemplate_page(dr_device_response *response);
void dr_device_handle_rxtemplate_change(dr_device_response *response);
void dr_device_handle_error_report(dr_device_response *response);
void dr_device_handle_display_group_page(dr_device_response *response);
/* Clears every receive channel's scheduled-removal mark, raising 0x2 when one was set. */
void dr_device_update_flowsub_channels(dr_device *device);
dr_rxchannel *dr_device_rxchannel_with_id(dr_device *device, uint16_t id);
/* Builds the receive side, the flow tables, display groups and error tables after the model. */
aud_error_t dr_device_build_receive_side(dr_device *device, const dgcp_header *capabilities,
                                         const char **step);
void dr_device_delete_receive_side(dr_device *device);

aud_error_t dr_display_groups_new(dr_device *device);
void dr_display_groups_delete(dr_device *device);
aud_error_t dr_display_group_update(dr_display_group_entry *entry, const uint8_t *element,
                                    const dgcp_header *message, uint32_t *changed);
int dr_display_group_is_stale(const dr_device *device, uint16_t id);
int dr_display_groups_mark_stale_inner(dr_device *device);
void dr_device_handle_router_identity(dr_device_response *response);
void dr_device_handle_prop_avail(dr_device_response *response);
void dr_device_progress_query(dr_device_response *response);

/* A channel at position index of the device's array; it starts stale. */
void dr_txchannel_init(dr_device *device, dr_txchannel *channel, uint16_t index);
/* Marks the channel stale (and moves the device's first-stale cursor back to it). */
void dr_txchannel_mark_stale(dr_txchannel *channel);
/* The first stale transmit channel at or after position from, or null; a scan from the cursor moves it. */
dr_txchannel *dr_device_first_stale_txchannel(dr_device *device, unsigned from);
void dr_txchannel_set_flag_internal(dr_txchannel *channel, uint16_t mask, int on);
aud_error_t dr_txchannel_update(dr_txchannel *channel, const uint8_t *entry, const dgcp_header *message,
                                uint32_t *changed);
aud_error_t dr_txchannel_media_update(dr_txchannel *channel, const uint8_t *entry, const dgcp_header *message,
                                      uint32_t *changed);
aud_error_t dr_txchannel_send_relabel_req(dr_txchannel *channel, dr_response_callback callback,
                                          dr_request_id *out, const char *name, uint16_t label_id);
int dr_txchannel_has_name(const dr_txchannel *channel, const char *name, unsigned flags);

aud_error_t dr_txlabels_new(dr_device *device);
void dr_txlabels_delete(dr_device *device);
aud_error_t dr_txlabel_set(dr_device *device, uint16_t label_id, uint16_t channel_id, const char *name,
                           dr_txlabel_change *change);
aud_error_t dr_txlabel_delete(dr_device *device, uint16_t label_id, dr_txlabel_change *change);
struct dr_txlabel_result {
  dr_txchannel *channel;
  uint16_t label_id;
  daved_name_t name;
};
aud_error_t dr_txlabels_get_for_channel(const dr_txchannel *channel, uint16_t *count,
                                        dr_txlabel_result *results);
void dr_txlabels_clear_labels_for_channel(dr_device *device, const dr_txchannel *channel);
uint16_t dr_txlabels_id_for_name(const dr_device *device, const char *name);
dr_txchannel *dr_txlabels_channel_for_name(const dr_device *device, const char *name, uint16_t *label_id);
int dr_txlabels_mark_stale_inner(dr_device *device);

int dr_media_device_first_stale_component(dr_media_device *view, dr_device_component component);
/* Adds to a media range query, per media type of the device, the range from its first stale channel
   of the component on; the number of ranges added. */
unsigned dr_media_device_add_stale_ranges(dr_device *device, dgcp_packet *packet,
                                          dr_device_component component);
/* Sets the transmit audio delay of the audio view; *changed = 1 when it changed. */
aud_error_t dr_media_device_set_tx_audio_delay(dr_media_device *view, uint32_t delay, uint32_t *changed);

}  // extern "C"

#include "dr_devices_internal.h"

// Allocates a slot, lets write fill its packet, sends it; a failed send releases the slot.
template <typename Write>
aud_error_t dr_device_send_request(dr_device *device, dr_response_callback callback, dr_request_id *out,
                                   Write write) {
  dr_request_id request = nullptr;
  aud_error_t result = dr_devices_allocate_request(device->set, device, callback, &request);
  if (result != AUD_SUCCESS) {
    return result;
  }
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, request);
  result = packet != nullptr ? write(packet, request) : AUD_ERR_INVALIDPARAMETER;
  if (result == AUD_SUCCESS) {
    result = dr_device_send_message_to_device(device, request, packet);
  }
  if (result != AUD_SUCCESS) {
    dr_devices_cancel_request(device->set, request);
    return result;
  }
  if (out != nullptr) {
    *out = request;
  }
  return AUD_SUCCESS;
}

// Fills array with the channels of a resource set in media order (audio, video,
// ancillary), each handed to init first; the number filled.
template <typename Channel, typename Init>
uint16_t dr_collect_media_channels(drm_resource_media *set, Channel **array, uint16_t count, Init init) {
  unsigned n = 0;
  for (unsigned type = DAVED_MEDIA_TYPE_AUDIO; type <= DAVED_MEDIA_TYPE_ANCILLARY; type++) {
    drm_resource_handles *handles = drm_resource_media__all_handles_for_media(set, type);
    for (unsigned i = 0; handles != nullptr && i < handles->curr && n < count; i++) {
      auto *channel = static_cast<Channel *>(handles->handles[i]);
      init(channel);
      array[n++] = channel;
    }
  }
  return static_cast<uint16_t>(n);
}

#endif /* DR_DEVICE_INTERNAL_H */
