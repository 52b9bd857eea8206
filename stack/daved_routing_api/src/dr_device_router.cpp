// The answers that describe the device as a whole: capabilities, property
// availability and names, and the steps of the capability query.
#include "arcp.h"
#include "aud_log.h"
#include "aud_string.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The order matters: entry i describes limits[i] in a description and media_limits[i] in the
// model. read_description finds the same slot by subtracting the audio type, so the three types
// must stay consecutive and in this order.
constexpr unsigned k_media_types[] = {DAVED_MEDIA_TYPE_AUDIO, DAVED_MEDIA_TYPE_VIDEO,
                                      DAVED_MEDIA_TYPE_ANCILLARY};

// Holds what one capability answer says, parsed before the device is touched. The same values can
// then build a new model on the first query or be compared with the existing one on a later query.
struct description {
  uint32_t capability_flags = 0;
  uint32_t status_flags = 0;
  uint16_t max_display_group = 0;
  uint8_t media_types = 0;
  // False removes the NAMES step from the query sequence. names_from_advert additionally tells the
  // first query to take the device name from opened_name, since no names answer will supply it.
  bool keep_names_step = true;
  bool names_from_advert = false;
  drm_media_capabilities limits[3] = {};
};

description read_description(const dr_device *device, const dr_device_response *response, bool bare) {
  description d;
  const dgcp_header *m = response->message;
  // A bare answer has no body to read. The device's own media types are copied so that this part
  // of limits_match cannot differ, while capability flags and limits stay zero.
  if (bare) {
    d.status_flags = 2;
    d.media_types = device->media_types;
    d.keep_names_step = false;
    return d;
  }
  d.capability_flags = arcp_node_query_flags(m);
  d.max_display_group = arcp_node_query_max_display_group_id(m);
  if (d.capability_flags & ARCP_CAPABILITY_MEDIA_RESOURCES) {
    const uint8_t *segment = arcp_node_query_media_resources(m);
    while (segment != nullptr) {
      arcp_resource_counts counts{};
      const uint8_t *next = nullptr;
      const uint16_t type = arcp_resource_counts_read(segment, &next, &counts);
      // Segments of other types are skipped, but the walk goes on. An accepted type sets the bit
      // of its own number, so type 1 would set 0x02, and the limits slot is counted from the audio
      // type.
      if (type >= DAVED_MEDIA_TYPE_AUDIO && type <= DAVED_MEDIA_TYPE_ANCILLARY) {
        d.media_types |= static_cast<uint8_t>(1u << type);
        drm_media_capabilities &l = d.limits[type - DAVED_MEDIA_TYPE_AUDIO];
        l.interfaces = counts.intfs;
        l.tx_channels = counts.tx_channels;
        l.tx_flows = counts.tx_flows;
        l.tx_slots = counts.tx_slots;
        l.rx_slots = counts.rx_slots;
        l.rx_channels = counts.rx_channels;
        l.rx_flows = counts.rx_flows;
        l.rx_channel_formats = counts.rx_format_lists;
        // The answer has one label limit for the whole device, so it is credited to audio alone,
        // and just when audio has transmit channels.
        l.tx_labels =
            type == DAVED_MEDIA_TYPE_AUDIO && counts.tx_channels > 0 ? arcp_node_query_tx_max_aliases(m) : 0;
      }
      segment = next;
    }
  } else {
    d.media_types = 1u << DAVED_MEDIA_TYPE_AUDIO;
    drm_media_capabilities &l = d.limits[0];
    l.tx_channels = arcp_node_query_tx_channels(m);
    l.rx_channels = arcp_node_query_rx_channels(m);
    l.rx_slots = arcp_node_query_rx_slots(m);
    l.tx_slots = arcp_node_query_tx_slots(m);
    // Below this version the interface count, label limit and flow limits are not read: one
    // interface is assumed and the others stay zero.
    if (device->arcp_version >= ARCP_VERSION_2_60) {
      l.interfaces = arcp_node_query_intfs(m);
      l.tx_labels = l.tx_channels > 0 ? arcp_node_query_tx_max_aliases(m) : 0;
      l.tx_flows = arcp_node_query_tx_max_bund(m);
      l.rx_flows = arcp_node_query_rx_max_bund(m);
    } else {
      l.interfaces = 1;
    }
  }
  if (dgcp_version(m) >= ARCP_VERSION_2_703) {
    const uint32_t status = arcp_node_query_status(m);
    // Moves three status bits to the device's own positions. For example 0x20002 becomes 1 | 4 = 5
    // and keeps the names step, while 0x10000 becomes 2, drops that step and takes the name from
    // opened_name.
    d.status_flags = (status & 0x20000 ? 1u : 0u) | (status & 0x10000 ? 2u : 0u) | (status & 0x2 ? 4u : 0u);
    d.keep_names_step = (status & 0x20000) != 0;
    d.names_from_advert = !d.keep_names_step;
  } else if (!(d.capability_flags & ARCP_CAPABILITY_MEDIA_RESOURCES) && d.limits[0].tx_channels == 0 &&
             d.limits[0].rx_channels == 0) {
    d.status_flags = 2;
  }
  return d;
}

// Common exit for a capability query that cannot go on. The step text ends up in the state
// message, as in "Querying capabilities: TXC alloc"; the buffer leaves 40 characters for it and
// longer text is cut. The request is completed here, so callers must return at once.
void fail_build(dr_device_response *response, aud_error_t code, const char *step) {
  char message[64];
  std::snprintf(message, sizeof message, "Querying capabilities: %s", step);
  dr_device_delete_model(response->device);
  dr_device_set_state(response->device, DR_DEVICE_INTERNAL_STATE_ERROR, code, message);
  dr_device_response_complete(response, code);
}

// Builds the model, then the transmit arrays, then the receive side. On failure it returns with
// whatever was already attached to the device, and the caller must pass the error to fail_build,
// which deletes it. The step pointer is moved ahead of each phase so that the message names the
// one that failed.
aud_error_t build_model(dr_device *device, const description &d, const dgcp_header *capabilities,
                        const char **step) {
  *step = "setting limits";
  drm_struct_sizes sizes;
  drm_struct_sizes_init_defaults(&sizes);
  // The record sizes have to be replaced before drm_device_new, which receives them, because this
  // layer uses its own sizes for channels and receive flows.
  sizes.txchannel = DR_TXCHANNEL_RECORD_SIZE;
  sizes.rxchannel = DR_RXCHANNEL_RECORD_SIZE;
  sizes.rxflow = DR_RXFLOW_RECORD_SIZE;
  aud_error_t e = drm_device_new(&sizes, &device->model);
  // Once e holds an error, the loops and calls that follow are skipped, so the first failure is
  // the one returned. Limits for all media types and display groups must be added before
  // drm_device__limits_done.
  for (unsigned i = 0; e == AUD_SUCCESS && i < 3; i++) {
    if (!(d.media_types & (1u << k_media_types[i]))) {
      continue;
    }
    e = drm_device__add_limits_for_media(device->model, k_media_types[i], &d.limits[i]);
    if (e == AUD_SUCCESS && d.limits[i].rx_channel_formats != 0 && d.limits[i].rx_channels != 0) {
      e = drm_rxchannels_allocate_format_lists_for_media(device->model->rx, k_media_types[i],
                                                         d.limits[i].rx_channel_formats);
    }
  }
  if (e == AUD_SUCCESS) {
    e = drm_device__add_limit_for_display_groups(device->model, d.max_display_group);
  }
  if (e == AUD_SUCCESS) {
    e = drm_device__limits_done(device->model);
  }
  // A second pass, after the limits are closed, hands over the capabilities. Media types that
  // reported no interfaces are left out.
  for (unsigned i = 0; e == AUD_SUCCESS && i < 3; i++) {
    if ((d.media_types & (1u << k_media_types[i])) && d.limits[i].interfaces != 0) {
      e = drm_device_update_capabilities_for_media(device->model, k_media_types[i], &d.limits[i]);
    }
  }
  if (e == AUD_SUCCESS) {
    e = drm_device_update_model(device->model);
  }
  if (e != AUD_SUCCESS) {
    return e;
  }
  // The count is taken from the finished model and not from the description, so it covers the
  // channels of all media types. Without transmit channels, the arrays, flows and labels are not
  // created at all.
  const uint16_t tx_count = device->model->capabilities.tx_channels;
  if (tx_count > 0) {
    *step = "TXC alloc";
    device->txchannels = static_cast<dr_txchannel **>(std::calloc(tx_count, sizeof(dr_txchannel *)));
    if (device->txchannels == nullptr) {
      return AUD_ERR_NOMEMORY;
    }
    uint16_t position = 0;
    // The callback numbers the channels through a counter captured by reference: the first gets
    // position 0, the next 1. Ids on the wire start at 1, which is why the response handlers index
    // this array with id - 1.
    device->txchannel_count = dr_collect_media_channels(
        &device->model->tx->channel_set, device->txchannels, tx_count,
        [device, &position](dr_txchannel *channel) { dr_txchannel_init(device, channel, position++); });
    device->txchannel_stale_from = 0;
    *step = "TXF alloc";
    const drm_media_capabilities *all = drm_device_media_capabilities(device->model, DRM_MEDIA_TYPE_ALL);
    device->txflows =
        dr_txflows_new(device, dr_devices_get_handles(device->set), all != nullptr ? all->tx_slots : 0);
    if (device->txflows == nullptr) {
      return AUD_ERR_NOMEMORY;
    }
    if (drm_tx_num_labels(device->model->tx) > 0) {
      *step = "TX labels alloc";
      e = dr_txlabels_new(device);
      if (e != AUD_SUCCESS) {
        return e;
      }
    }
  }
  // Runs for devices without transmit channels too, and its result decides the whole build.
  return dr_device_build_receive_side(device, capabilities, step);
}

// Needs a model, which the caller checks first. Just the media types named in the answer are
// compared slot by slot; the test at the end catches a type that appeared or vanished. Label
// limits count for audio alone, and receive format lists and display groups are not compared.
bool limits_match(const dr_device *device, const description &d) {
  const drm_device *model = device->model;
  for (unsigned i = 0; i < 3; i++) {
    if (!(d.media_types & (1u << k_media_types[i]))) {
      continue;
    }
    const drm_media_capabilities &a = d.limits[i];
    const drm_media_capabilities &b = model->media_limits[i];
    if (a.interfaces != b.interfaces || (i == 0 && a.tx_labels != b.tx_labels) ||
        a.tx_channels != b.tx_channels || a.rx_channels != b.rx_channels || a.tx_flows != b.tx_flows ||
        a.rx_flows != b.rx_flows || a.tx_slots != b.tx_slots || a.rx_slots != b.rx_slots) {
      return false;
    }
  }
  return d.media_types == device->media_types;
}

void mark_all_stale(dr_device *device) {
  for (unsigned c = 0; c < DR_DEVICE_COMPONENT_COUNT; c++) {
    dr_device_mark_component_and_children_stale(device, static_cast<dr_device_component>(c), 0);
  }
}

// Sends the next step's query on the response's request; false when the send failed.
bool send_step(dr_device_response *response, uint16_t opcode, const char *failure) {
  dr_device *device = response->device;
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  aud_error_t result = AUD_ERR_INVALIDPARAMETER;
  if (packet != nullptr) {
    dr_device_init_packet(device, packet, opcode);
    // Code 0 marks the request as part of the query sequence. dr_device_handle_router_identity
    // reads it to decide whether to go on with the next step or to finish the request.
    dr_devices_set_request_code(device->set, response->request, 0);
    result = dr_device_send_message_to_device(device, response->request, packet);
  }
  if (result != AUD_SUCCESS) {
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, static_cast<uint32_t>(result), failure);
    // An ERROR device sends nothing more: the request ends here rather than waiting for ever.
    dr_device_response_complete(response, result);
    return false;
  }
  return true;
}

}  // namespace

// Runs one step per call, and the handler of each answer calls it again. With both steps pending
// the order is PROP_AVAIL, then NAMES, then completion. Each bit is cleared before its query is
// sent, otherwise the answer would trigger the same query again.
void dr_device_progress_query(dr_device_response *response) {
  dr_device *device = response->device;
  if (device->query_steps & DR_QUERY_STEP_PROP_AVAIL) {
    device->query_steps &= ~DR_QUERY_STEP_PROP_AVAIL;
    send_step(response, ARCP_OP_PROP_AVAIL, "QueryCapabilities: Error sending PROP_AVAIL query");
    return;
  }
  if (device->query_steps & DR_QUERY_STEP_NAMES) {
    device->query_steps &= ~DR_QUERY_STEP_NAMES;
    send_step(response,
              (device->capability_flags & ARCP_CAPABILITY_NAMES_1003) ? ARCP_OP_NAMES : ARCP_OP_NAMES_LEGACY,
              "QueryCapabilities: Error sending NAMES query");
    return;
  }
  // Just a device still in QUERIED moves to ACTIVE. A repeated query on an ACTIVE device leaves
  // the state alone and completes the request.
  if (device->state == DR_DEVICE_INTERNAL_STATE_QUERIED) {
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ACTIVE, 0, nullptr);
  }
  dr_device_response_complete(response, AUD_SUCCESS);
}

// Acts by state. In QUERYING the answer is used to build the model; in QUERIED or ACTIVE it is
// checked against what was built, and a mismatch throws the model away. In both cases everything
// is then marked stale and the remaining steps continue.
void dr_device_handle_router_query(dr_device_response *response) {
  dr_device *device = response->device;
  const bool bare = !arcp_status_is_success(response->status);
  const description d = read_description(device, response, bare);
  if (device->state == DR_DEVICE_INTERNAL_STATE_QUERYING) {
    // The device fields are filled in before the build, because the model and the later steps
    // depend on this description. dr_device_progress_query, for one, picks the names opcode from
    // capability_flags.
    device->status_flags = d.status_flags;
    device->capability_flags = d.capability_flags;
    device->media_types = d.media_types;
    if (bare) {
      device->query_steps = 0;
    } else if (!d.keep_names_step) {
      device->query_steps &= ~DR_QUERY_STEP_NAMES;
    }
    if (d.names_from_advert) {
      daved_name_copy(device->device_name, device->opened_name);
    }
    const char *step = nullptr;
    const aud_error_t e = build_model(device, d, response->message, &step);
    if (e != AUD_SUCCESS) {
      fail_build(response, e, step);
      return;
    }
    mark_all_stale(device);
    // The state must be QUERIED before the next step starts: dr_device_handle_prop_avail stores
    // its bits in that state, and dr_device_progress_query raises just that state to ACTIVE.
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_QUERIED, 0, nullptr);
    dr_device_progress_query(response);
    return;
  }
  if (device->state == DR_DEVICE_INTERNAL_STATE_QUERIED || device->state == DR_DEVICE_INTERNAL_STATE_ACTIVE) {
    // Tested before the limits. A bare answer carries zero flags, so it fails here for a device
    // that reported any capability earlier.
    if (d.capability_flags != device->capability_flags) {
      fail_build(response, DR_RESULT_CAPABILITIES_CHANGED, "capabilities changed");
      return;
    }
    if (device->model == nullptr || !limits_match(device, d)) {
      // A device without a model passes if the answer names no media type either. Otherwise a
      // missing model counts as changed limits.
      if (device->model != nullptr || d.media_types != 0) {
        fail_build(response, DR_RESULT_CAPABILITIES_CHANGED, "limits changed");
        return;
      }
    }
    if (bare) {
      device->query_steps = 0;
    } else if (!d.keep_names_step) {
      device->query_steps &= ~DR_QUERY_STEP_NAMES;
    }
    mark_all_stale(device);
    // Status flags may change on a live device, unlike capabilities and limits, so a difference is
    // stored and announced instead of failing the query.
    if (device->status_flags != d.status_flags) {
      device->status_flags = d.status_flags;
      dr_device_fire_changes(device, DR_DEVICE_CHANGE_STATUS);
    }
    dr_device_progress_query(response);
    return;
  }
  // An answer in another state has nothing to apply to. The model is deleted and the device goes
  // to ERROR before the request is completed.
  dr_device_delete_model(device);
  dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, AUD_ERR_INVALIDSTATE,
                      "Querying capabilities: ");
  dr_device_response_complete(response, AUD_ERR_INVALIDSTATE);
}

void dr_device_handle_prop_avail(dr_device_response *response) {
  dr_device *device = response->device;
  if (response->status_low != ARCP_STATUS_SUCCESS) {
    aud_error_t code = dgcp_status_to_aud_error(response->status);
    if (code == AUD_SUCCESS) {
      code = AUD_ERR_INVALIDDATA;
    }
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, static_cast<uint32_t>(code),
                        "QueryCapabilities: Error handling PROP_AVAIL");
    dr_device_response_complete(response, code);
    return;
  }
  // Entries are four bytes: a property number and its flags, both high byte first. Properties
  // without a bit of their own are skipped, so a device may list more than this code knows.
  const unsigned count = dgcp_array_msg_count_fitting(response->message, 4);
  for (unsigned i = 0; i < count; i++) {
    const uint8_t *entry = dgcp_array_msg_entry_at_index(response->message, i, 4);
    if (entry == nullptr) {
      break;
    }
    const int bit = arcp_prop_avail_bit(static_cast<uint16_t>(entry[0] << 8 | entry[1]));
    if (bit < 0) {
      continue;
    }
    const uint16_t flags = static_cast<uint16_t>(entry[2] << 8 | entry[3]);
    const uint32_t mask = 1u << bit;
    // Flag 1 goes to the available mask and flag 2 to available2. For bit 5 the mask is 0x20:
    // flags of 3 set it in both words, and flags of 2 set it in the second and clear it in the
    // first.
    const uint32_t first = flags & 1 ? mask : 0;
    const uint32_t second = flags & 2 ? mask : 0;
    // In QUERIED the bits are recorded. In other states they are compared, and a single difference
    // puts the device in ERROR, because availability must not change once it is established.
    if (device->state == DR_DEVICE_INTERNAL_STATE_QUERIED) {
      device->properties.available = (device->properties.available & ~mask) | first;
      device->properties.available2 = (device->properties.available2 & ~mask) | second;
    } else if ((device->properties.available & mask) != first ||
               (device->properties.available2 & mask) != second) {
      dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, DR_RESULT_CAPABILITIES_CHANGED,
                          "QueryCapabilities: Error updating PROP_AVAIL");
      dr_device_response_complete(response, DR_RESULT_CAPABILITIES_CHANGED);
      return;
    }
  }
  dr_device_progress_query(response);
}

void dr_device_handle_router_identity(dr_device_response *response) {
  dr_device *device = response->device;
  // Cleared whatever the outcome, so an answer to a names request made outside the sequence also
  // spares the sequence its own query.
  device->query_steps &= ~DR_QUERY_STEP_NAMES;
  const uint32_t code = dr_devices_get_request_code(device->set, response->request);
  const dgcp_header *m = response->message;
  uint32_t changes = 0;
  if (response->status_low == ARCP_STATUS_SUCCESS && response->opcode == ARCP_OP_NAMES_LEGACY) {
    const char *name = arcp_names_legacy_name(m);
    if (name == nullptr) {
      // A name that does not end inside the message is a corrupt name record.
      dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, AUD_ERR_INVALIDDATA,
                          "Identity query: name record corrupt or missing");
      dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
      return;
    }
    if (std::strcmp(name, device->device_name) != 0) {
      daved_name_copy(device->device_name, name);
      changes |= DR_DEVICE_CHANGE_NAMES;
    }
    // Bit 0 of the status flags says that the device name and the advertised name differ. Case is
    // ignored here, though the test above treats a change of case as a new name to store.
    const uint32_t differs = strcasecmp(device->device_name, device->advertised_name) != 0 ? 1u : 0u;
    if ((device->status_flags & 1) != differs) {
      device->status_flags = (device->status_flags & ~1u) | differs;
      changes |= DR_DEVICE_CHANGE_STATUS;
    }
  } else if (response->status_low == ARCP_STATUS_SUCCESS && response->opcode == ARCP_OP_NAMES) {
    const uint8_t *record = arcp_names_name_record(m);
    if (record == nullptr) {
      dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, AUD_ERR_INVALIDDATA,
                          "Identity query: name record corrupt or missing");
      dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
      return;
    }
    const char *name = arcp_names_device_name(m, record);
    const char *default_name = arcp_names_default_name(m, record);
    const char *advertised = arcp_names_advertised_name(m, record);
    // The name gets its fallback first, because the other two fall back to it. The string
    // functions below then never receive a null pointer.
    if (name == nullptr) {
      name = "";
    }
    if (default_name == nullptr) {
      default_name = name;
    }
    if (advertised == nullptr) {
      advertised = name;
    }
    if (std::strcmp(name, device->device_name) != 0) {
      daved_name_copy(device->device_name, name);
      changes |= DR_DEVICE_CHANGE_NAMES;
    }
    if (std::strcmp(default_name, device->default_name) != 0) {
      daved_name_copy(device->default_name, default_name);
      changes |= DR_DEVICE_CHANGE_NAMES;
    }
    uint32_t differs = 0;
    // The pointer test recognises the fallback without comparing text. An advertised name is
    // stored just when it really differs; otherwise the field is emptied, so an empty
    // advertised_name after this answer means that it equals the device name.
    if (advertised != name && strcasecmp(advertised, name) != 0) {
      if (std::strcmp(advertised, device->advertised_name) != 0) {
        daved_advertised_name_copy(device->advertised_name, advertised);
        changes |= DR_DEVICE_CHANGE_NAMES;
      }
      differs = 1;
    } else if (device->advertised_name[0] != '\0') {
      device->advertised_name[0] = '\0';
      changes |= DR_DEVICE_CHANGE_NAMES;
    }
    if ((device->status_flags & 1) != differs) {
      device->status_flags = (device->status_flags & ~1u) | differs;
      changes |= DR_DEVICE_CHANGE_STATUS;
    }
    const uint8_t *version = arcp_names_version_record(m);
    if (version != nullptr) {
      const uint32_t router = arcp_names_router_version(version);
      // Unpacks major, minor and patch from one word and drops the lowest byte: 0x04020300 gives
      // 4, 2 and 3. The ARCP version stored beside them decides which fields read_description
      // reads from a later capability answer.
      device->router_major = static_cast<uint8_t>(router >> 24);
      device->router_minor = static_cast<uint8_t>(router >> 16);
      device->router_patch = static_cast<uint16_t>((router >> 8) & 0xFF);
      device->arcp_version = arcp_names_arcp_version(version);
    }
  } else if ((response->status_low & 0xFF0) == 0x030 && code == 0) {
    // Within the sequence, a device that does not support the names query is no failure: it keeps
    // the name it was opened with and the steps go on. With a nonzero request code the same status
    // ends in the error branch below.
    daved_name_copy(device->device_name, device->opened_name);
    dr_device_progress_query(response);
    return;
  } else {
    aud_error_t mapped = dgcp_status_to_aud_error(response->status);
    dr_device_response_complete(response, mapped != AUD_SUCCESS ? mapped : AUD_ERR_INVALIDDATA);
    return;
  }
  // In the sequence the request is still needed for the next step, so it is passed on rather than
  // completed, and the collected changes are not fired.
  if (code == 0) {
    dr_device_progress_query(response);
    return;
  }
  dr_device_fire_changes(device, changes);
  dr_device_response_complete(response, dgcp_status_to_aud_error(response->status));
}
