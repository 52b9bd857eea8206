// The requests a routing device sends on its own account: the capability
// query, the ping and the re-queries of stale components.
#include "arcp.h"
#include "arcp_channels.h"
#include "arcp_media.h"
#include "aud_log.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"

#include <cstring>

namespace {

// Property keys of the properties query, in the order they are written.
constexpr uint16_t k_property_keys[] = {0x0201, 0x8204, 0x8205, 0x0210, 0x0211, 0x8218, 0x8219,
                                        0x8301, 0x8302, 0x8306, 0x0310, 0x0311, 0x0303, 0x8021,
                                        0x00F0, 0x8060, 0x0022, 0x0063, 0x0064};

// An id list holds one byte of count: 255 ranges at most.
constexpr unsigned k_max_id_list_ranges = 255;

// Gate for mark(): a component with nothing behind it must not turn stale. The two channel sides
// are tested differently. The tx side looks at txchannel_count on the device, the rx side at the
// model's capabilities, so the answer for rx does not depend on device->rxchannels. The model is
// dereferenced here, so the caller checks it first.
bool component_exists(const dr_device *device, dr_device_component component) {
  switch (component) {
    case DR_DEVICE_COMPONENT_TXCHANNELS:
    case DR_DEVICE_COMPONENT_TXLABELS:
    case DR_DEVICE_COMPONENT_TXFLOWS:
      return device->txchannel_count > 0;
    case DR_DEVICE_COMPONENT_RXCHANNELS:
    case DR_DEVICE_COMPONENT_RXFLOWS:
      return device->model->capabilities.rx_channels > 0;
    case DR_DEVICE_COMPONENT_DISPLAY_GROUPS:
      return drm_device_max_display_group_id(device->model) > 0;
    default:
      return true;
  }
}

// Sets the stale flag of a component and, when asked, those of its children. The result says
// whether at least one flag went from fresh to stale, which raise_stale() turns into an event. The
// order of the tests matters: the range check guards the stale[] index and the model check guards
// component_exists(). The state test relies on the numeric order of the states.
bool mark(dr_device *device, dr_device_component component, bool children) {
  if (device == nullptr || device->state < DR_DEVICE_INTERNAL_STATE_QUERYING ||
      static_cast<unsigned>(component) >= DR_DEVICE_COMPONENT_COUNT || device->model == nullptr ||
      !component_exists(device, component)) {
    return false;
  }
  bool changed = device->stale[component] == 0;
  device->stale[component] = 1;
  // Children are touched only on an active device; in earlier states just the component's own flag
  // is set. Flow tables and properties have no branch here, so for them the children argument
  // makes no difference.
  if (children && device->state == DR_DEVICE_INTERNAL_STATE_ACTIVE) {
    if (component == DR_DEVICE_COMPONENT_TXCHANNELS) {
      for (unsigned i = 0; i < device->txchannel_count; i++) {
        dr_txchannel_ext *ext = dr_txchannel_ext_of(device->txchannels[i]);
        // The old flag has to be read before the next line overwrites it. A channel that was
        // already stale adds nothing to changed.
        changed = changed || ext->stale == 0;
        ext->stale = 1;
      }
      device->txchannel_stale_from = 0;
    } else if (component == DR_DEVICE_COMPONENT_RXCHANNELS) {
      for (unsigned i = 0; i < device->rxchannel_count; i++) {
        changed = !dr_rxchannel_is_stale(device->rxchannels[i]) || changed;
        dr_rxchannel_set_stale(device->rxchannels[i]);
      }
    } else if (component == DR_DEVICE_COMPONENT_TXLABELS) {
      // The call stands left of the || on purpose: with changed already true, the other order
      // would short-circuit and leave the labels unmarked. The display groups below follow the
      // same rule.
      changed = dr_txlabels_mark_stale_inner(device) || changed;
    } else if (component == DR_DEVICE_COMPONENT_DISPLAY_GROUPS) {
      changed = dr_display_groups_mark_stale_inner(device) || changed;
    }
  }
  return changed;
}

// Bit 0 of manual tells that the mark was made by hand. Such a mark stays silent unless the device
// set has callbacks for manual events turned on; the stale flags remain set either way. With
// manual 0 a real change always fires.
void raise_stale(dr_device *device, bool changed, uint32_t manual) {
  if (!changed) {
    return;
  }
  if ((manual & 1) && !dr_devices_get_fire_callbacks_on_manual_events(device->set)) {
    return;
  }
  dr_device_fire_changes(device, DR_DEVICE_CHANGE_STALE);
}

// Asks for a channel component from its first stale channel (1-based position, 0 for none).
aud_error_t update_channels(dr_device *device, dr_response_callback callback, dr_request_id *out,
                            uint16_t count, uint16_t first_stale, dr_device_component component,
                            uint16_t legacy_opcode, uint16_t media_opcode) {
  // A side without channels has nothing to ask for: success is returned and no request goes out.
  if (count == 0) {
    return AUD_SUCCESS;
  }
  // With no stale channel left, the component flag is merely out of date. It is dropped here,
  // which can fire a stale event, and again no request is sent.
  if (first_stale == 0) {
    dr_device_clear_component_stale(device, component);
    return AUD_SUCCESS;
  }
  // The query starts at the first stale channel and has no upper bound. With channels 1 to 4 fresh
  // and 5 stale it asks from 5 on, including fresh channels that come later.
  return dr_device_send_request(device, callback, out, [&](dgcp_packet *packet, dr_request_id request) {
    return dr_device_prepare_resource_query(device, packet, request, first_stale, legacy_opcode,
                                            media_opcode);
  });
}

// The position to ask from: the channel's global id, 1 when it gives 0; 0 when no channel is stale.
template <typename Channel, typename IsStale, typename GlobalId>
uint16_t first_stale(Channel *const *channels, uint16_t count, IsStale is_stale, GlobalId global_id) {
  for (unsigned i = 0; i < count; i++) {
    if (is_stale(channels[i])) {
      const uint16_t id = global_id(channels[i]);
      // 0 is reserved for "none stale". Passing on a global id of 0 would make update_channels()
      // clear the component flag although this channel still waits for its data.
      return id != 0 ? id : 1;
    }
  }
  return 0;
}

// The flags of the channels decide here, not stale[DR_DEVICE_COMPONENT_TXCHANNELS];
// update_rxchannels() works the same way.
aud_error_t update_txchannels(dr_device *device, dr_response_callback callback, dr_request_id *out) {
  const uint16_t first = first_stale(
      device->txchannels, device->txchannel_count,
      [](const dr_txchannel *c) { return dr_txchannel_ext_of(c)->stale != 0; }, dr_txchannel_get_global_id);
  return update_channels(device, callback, out, device->txchannel_count, first,
                         DR_DEVICE_COMPONENT_TXCHANNELS, ARCP_OP_TX_CHANNELS, ARCP_OP_MEDIA_TX_CHANNELS);
}

aud_error_t update_rxchannels(dr_device *device, dr_response_callback callback, dr_request_id *out) {
  const uint16_t first = first_stale(
      device->rxchannels, device->rxchannel_count,
      [](const dr_rxchannel *c) { return dr_rxchannel_is_stale(c) != 0; }, dr_rxchannel_get_global_id);
  return update_channels(device, callback, out, device->rxchannel_count, first,
                         DR_DEVICE_COMPONENT_RXCHANNELS, ARCP_OP_RX_CHANNELS, ARCP_OP_MEDIA_RX_CHANNELS);
}

// Both flow tables are asked for from id 1 and emptied once the query went out.
aud_error_t update_flows(dr_device *device, dr_response_callback callback, dr_request_id *out, bool tx) {
  const dr_device_component component = tx ? DR_DEVICE_COMPONENT_TXFLOWS : DR_DEVICE_COMPONENT_RXFLOWS;
  // A missing flow table counts as nothing to do, just like a fresh component. This also guards
  // the clear call below against a null table.
  if ((tx ? device->txflows == nullptr : device->rxflows == nullptr) || !device->stale[component]) {
    return AUD_SUCCESS;
  }
  const aud_error_t result =
      dr_device_send_request(device, callback, out, [&](dgcp_packet *packet, dr_request_id request) {
        return tx ? dr_device_prepare_resource_query(device, packet, request, 1, ARCP_OP_TX_FLOWS,
                                                     ARCP_OP_MEDIA_TX_FLOWS)
                  : dr_device_prepare_resource_query(device, packet, request, 1, ARCP_OP_RX_FLOWS,
                                                     ARCP_OP_MEDIA_RX_FLOWS);
      });
  // The old entries go only after a successful send, so a failed one keeps the last known flows.
  // The component's stale flag is not cleared in this function.
  if (result == AUD_SUCCESS) {
    if (tx) {
      dr_txflows_clear(device->txflows);
    } else {
      dr_rxflows_clear(device->rxflows);
    }
  }
  return result;
}

aud_error_t update_txlabels(dr_device *device, dr_response_callback callback, dr_request_id *out) {
  if (!device->stale[DR_DEVICE_COMPONENT_TXLABELS]) {
    return AUD_SUCCESS;
  }
  // Holds a 1-based label id, so that 0 can mean "none". If txlabels[0] to txlabels[2] are fresh
  // and txlabels[3] is stale, first becomes 4.
  unsigned first = 0;
  // Without tx channels the loop never runs, first stays 0 and the component is cleared below
  // whatever the label flags say.
  for (unsigned i = 0; device->txchannel_count > 0 && i < device->txlabel_count; i++) {
    if (device->txlabels[i].stale) {
      first = i + 1;
      break;
    }
  }
  if (first == 0) {
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS);
    return AUD_SUCCESS;
  }
  return dr_device_send_request(device, callback, out, [&](dgcp_packet *packet, dr_request_id) {
    dr_device_init_packet(device, packet, ARCP_OP_TX_LABELS);
    arcp_query_range_init(packet);
    unsigned ranges = 0;
    // Labels are asked for one by one rather than as a range, so fresh ones in between are
    // skipped. With 300 stale labels the list takes ids 1 to 255; labels 256 to 300 keep their
    // flags and can be asked for by a later update.
    for (unsigned id = first; id <= device->txlabel_count && ranges < k_max_id_list_ranges; id++) {
      if (device->txlabels[id - 1].stale) {
        // A return of 0 means the id could not be added. That just shortens the list; the query
        // goes out with the ids collected so far.
        if (arcp_query_range_add_id(packet, static_cast<uint16_t>(id)) == 0) {
          break;
        }
        ranges++;
      }
    }
    return AUD_SUCCESS;
  });
}

aud_error_t update_properties(dr_device *device, dr_response_callback callback, dr_request_id *out) {
  if (!device->stale[DR_DEVICE_COMPONENT_PROPERTIES]) {
    return AUD_SUCCESS;
  }
  return dr_device_send_request(device, callback, out, [&](dgcp_packet *packet, dr_request_id) {
    dr_device_init_packet(device, packet, ARCP_OP_PROPERTIES);
    dgcp_array_msg_init(packet);
    for (uint16_t key : k_property_keys) {
      // Unlike the label list, this query is all or nothing: one key that finds no room makes the
      // builder fail.
      if (dgcp_props_query_alloc(packet, key) == nullptr) {
        return AUD_ERR_NOMEMORY;
      }
    }
    return AUD_SUCCESS;
  });
}

aud_error_t update_display_groups(dr_device *device, dr_response_callback callback, dr_request_id *out) {
  if (!device->stale[DR_DEVICE_COMPONENT_DISPLAY_GROUPS]) {
    return AUD_SUCCESS;
  }
  return dr_device_send_request(device, callback, out, [&](dgcp_packet *packet, dr_request_id) {
    dr_device_init_packet(device, packet, ARCP_OP_DISPLAY_GROUPS);
    arcp_media_query_range_init(packet);
    // Asks from group 1 whichever groups are stale. The add call returns 0 when the range does not
    // fit.
    return arcp_media_query_range_add_range(packet, ARCP_MEDIA_TYPE_DISPLAY_GROUP, 1, 0) != 0
               ? AUD_SUCCESS
               : AUD_ERR_NOMEMORY;
  });
}

}  // namespace

aud_error_t dr_device_query_capabilities(dr_device *device, dr_response_callback callback,
                                         dr_request_id *out) {
  if (device == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  // Deleting is tested before the other unsuitable states so that the caller gets the distinct
  // closing error.
  if (device->state == DR_DEVICE_INTERNAL_STATE_DELETING) {
    return AUD_ERR_CLOSING;
  }
  if (device->state == DR_DEVICE_INTERNAL_STATE_ERROR ||
      device->state == DR_DEVICE_INTERNAL_STATE_RESOLVING) {
    return AUD_ERR_INVALIDSTATE;
  }
  const aud_error_t result =
      dr_device_send_request(device, callback, out, [&](dgcp_packet *packet, dr_request_id) {
        dr_device_init_packet(device, packet, ARCP_OP_CAPABILITIES);
        return AUD_SUCCESS;
      });
  if (result != AUD_SUCCESS) {
    return result;
  }
  // Set only after the request was sent. A failed send therefore leaves steps and state as they
  // were, and the query can be started again.
  device->query_steps = DR_QUERY_STEP_PROP_AVAIL | DR_QUERY_STEP_NAMES;
  // Only a resolved device advances to querying. One that is already further along keeps its
  // state, so a repeated query does not throw it back.
  if (device->state == DR_DEVICE_INTERNAL_STATE_RESOLVED) {
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_QUERYING, 0, nullptr);
  }
  return AUD_SUCCESS;
}

aud_error_t dr_device_ping(dr_device *device, dr_response_callback callback, dr_request_id *out) {
  if (device == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  aud_log(dr_device_log(device), AUD_LOGLEVEL_DEBUG, "%s: pinging device '%s'\n", __func__,
          dr_device_log_name(device));
  return dr_device_send_request(device, callback, out, [&](dgcp_packet *packet, dr_request_id) {
    dr_device_init_packet(device, packet, ARCP_OP_PING);
    return AUD_SUCCESS;
  });
}

// Re-queries one component of an active device. Success does not prove that a request went out:
// the helpers also return it when nothing is stale.
aud_error_t dr_device_update_component(dr_device *device, dr_response_callback callback, dr_request_id *out,
                                       unsigned component) {
  if (device == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  if (device->state == DR_DEVICE_INTERNAL_STATE_DELETING) {
    return AUD_ERR_CLOSING;
  }
  if (device->state != DR_DEVICE_INTERNAL_STATE_ACTIVE) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (component >= DR_DEVICE_COMPONENT_COUNT) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (component == DR_DEVICE_COMPONENT_DISPLAY_GROUPS &&
      drm_device_max_display_group_id(device->model) == 0) {
    return AUD_SUCCESS;
  }
  // Cleared before the helpers run, so a caller of one that had nothing to send finds a null
  // request id instead of an old value.
  if (out != nullptr) {
    *out = nullptr;
  }
  switch (component) {
    case DR_DEVICE_COMPONENT_TXCHANNELS:
      return update_txchannels(device, callback, out);
    case DR_DEVICE_COMPONENT_TXLABELS:
      return update_txlabels(device, callback, out);
    case DR_DEVICE_COMPONENT_PROPERTIES:
      return update_properties(device, callback, out);
    case DR_DEVICE_COMPONENT_DISPLAY_GROUPS:
      return update_display_groups(device, callback, out);
    case DR_DEVICE_COMPONENT_RXCHANNELS:
      return update_rxchannels(device, callback, out);
    case DR_DEVICE_COMPONENT_TXFLOWS:
      return update_flows(device, callback, out, true);
    // Whatever has no case above is handled as rx flows. A component added to the enum needs its
    // own case, or it would query the wrong table.
    default:
      return update_flows(device, callback, out, false);
  }
}

// Counts as a manual mark (manual is 1), so its event depends on the device set's setting.
void dr_device_mark_component_stale(dr_device *device, dr_device_component component) {
  dr_device_mark_component_and_children_stale(device, component, 1);
}

void dr_device_mark_component_and_children_stale(dr_device *device, dr_device_component component,
                                                 uint32_t manual) {
  raise_stale(device, mark(device, component, true), manual);
}

// Leaves the children alone. Marking the tx channels this way keeps the channels' own flags, so an
// update would still find no stale channel and clear the component again.
void dr_device_mark_component_stale_inner(dr_device *device, dr_device_component component, uint32_t manual) {
  raise_stale(device, mark(device, component, false), manual);
}

// Fires only on the change from stale to fresh, so repeated calls are quiet. Flags of children are
// not touched. Neither argument is checked.
void dr_device_clear_component_stale(dr_device *device, dr_device_component component) {
  if (device->stale[component]) {
    device->stale[component] = 0;
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_STALE);
  }
}

aud_error_t dr_device_prepare_resource_query(dr_device *device, dgcp_packet *packet, dr_request_id,
                                             uint16_t first_id, uint16_t legacy_opcode,
                                             uint16_t media_opcode) {
  if (packet == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Opcode and range format go together: a media opcode takes a typed media range, a legacy opcode
  // a plain one. Changing one without the other gives a mismatched query.
  if (dr_device_is_media_supported(device)) {
    dr_device_init_packet(device, packet, media_opcode);
    arcp_media_query_range_init(packet);
    arcp_media_query_range_add_range(packet, ARCP_MEDIA_TYPE_ALL, first_id, 0);
  } else {
    dr_device_init_packet(device, packet, legacy_opcode);
    arcp_query_range_init(packet);
    arcp_query_range_add_range(packet, first_id, 0);
  }
  return AUD_SUCCESS;
}

// Packs up to count flow entries into one packet. The position lives in batch->next, so successive
// calls continue where the last one stopped: five entries with count 2 move it from 0 to 2, 4 and
// 5.
void dr_device_batch_tx_flow_fill_packet(dr_device *device, dgcp_packet *packet, uint8_t count,
                                         dr_batch_data *batch) {
  dgcp_array_msg_buffer_init(packet, count, 2);
  unsigned written = 0;
  while (written < count && batch->next < batch->total && batch->next < batch->entries.size()) {
    const dr_batch_tx_flow_entry &entry = batch->entries[batch->next];
    uint8_t *bundle = arcp_204_tx_bundles_alloc(packet, entry.flow_id, nullptr, 0, entry.channel_count);
    // The packet is full. next has not moved yet, so this entry is the first one of the following
    // packet.
    if (bundle == nullptr) {
      break;
    }
    bundle[2] = 0x00;
    bundle[3] = 0x02;
    const unsigned slots = entry.channel_count < 16 ? entry.channel_count : 16;
    for (unsigned i = 0; i < slots; i++) {
      // Channel ids are written high byte first from offset 16, two bytes each. Id 0x0102 in slot
      // 3 puts 0x01 at bundle[22] and 0x02 at bundle[23].
      bundle[16 + 2 * i] = static_cast<uint8_t>(entry.channel_ids[i] >> 8);
      bundle[16 + 2 * i + 1] = static_cast<uint8_t>(entry.channel_ids[i]);
    }
    batch->next++;
    written++;
  }
  // The flows held locally may no longer match the device, so they are flagged for a re-query.
  // This bypasses mark() and raise_stale(), and the event does not depend on the manual setting.
  if (device->state == DR_DEVICE_INTERNAL_STATE_ACTIVE && device->txchannel_count > 0 &&
      !device->stale[DR_DEVICE_COMPONENT_TXFLOWS]) {
    device->stale[DR_DEVICE_COMPONENT_TXFLOWS] = 1;
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_STALE);
  }
}
