// ARCP responses: classification by status, dispatch by opcode, and the
// transmit channel answers.
#include "arcp.h"
#include "arcp_channels.h"
#include "arcp_media.h"
#include "aud_log.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"

#include <vector>

namespace {

// Masks off the top nibble and the last digit, so the sixteen codes 0x030 to 0x03F match whatever
// the top nibble is. For example 0x1031 & 0xFF0 is 0x030 and matches, while 0x0022 gives 0x020 and
// does not. dr_device_handle_response_internal uses this to let such answers reach the handlers
// that have a fallback.
bool status_is_not_supported(uint16_t status) {
  return (status & 0xFF0) == 0x030;
}

// Re-queries the rest of a transmit channel exchange; true when the handling ends here.
bool requery_txchannels(dr_device_response *response) {
  dr_device *device = response->device;
  // The next query is written into the request's own packet, so the earlier query's contents are
  // gone once either branch has run. One request thus carries the whole exchange, page after page.
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  if (packet == nullptr) {
    return false;
  }
  // Without media support the query starts at the first stale channel. With it, the stale channels
  // are gathered into ranges. In both cases false means that nothing is stale, and the caller goes
  // on to its next step.
  if (!dr_device_is_media_supported(device)) {
    dr_txchannel *stale = dr_device_first_stale_txchannel(device, 0);
    if (stale == nullptr) {
      return false;
    }
    dr_device_prepare_resource_query(device, packet, response->request, dr_txchannel_get_global_id(stale),
                                     ARCP_OP_TX_CHANNELS, ARCP_OP_MEDIA_TX_CHANNELS);
  } else {
    dr_device_init_packet(device, packet, ARCP_OP_MEDIA_TX_CHANNELS);
    arcp_media_query_range_init(packet);
    const unsigned ranges = dr_media_device_add_stale_ranges(device, packet, DR_DEVICE_COMPONENT_TXCHANNELS);
    if (ranges == 0) {
      return false;
    }
  }
  // The result can be ignored: a failed send has already completed the request inside
  // dr_device_response_resend. Returning true in that case too keeps the caller from completing it
  // a second time.
  dr_device_response_resend(response);
  return true;
}

// The channel page rule for transmit channels, legacy (0x2000) and media (0x2400).
void handle_txchannel_page(dr_device_response *response, bool media) {
  dr_device *device = response->device;
  const dgcp_header *message = response->message;
  // Set by the update calls through a pointer and tested once after the loop, so a page of many
  // changed channels raises a single notification.
  uint32_t changed = 0;
  bool progressed = false;
  aud_error_t stop = AUD_SUCCESS;
  const unsigned count = media ? arcp_resource_count(message) : arcp_204_tx_channels_count(message);
  for (unsigned i = 0; i < count; i++) {
    const uint8_t *entry =
        media ? arcp_resource_at_index(message, i) : arcp_204_tx_channels_at_index(message, i);
    if (entry == nullptr) {
      stop = AUD_ERR_INVALIDDATA;
      break;
    }
    // The media entry holds the id in bytes 2 and 3, high byte first: 0x01 and 0x05 give 261. The
    // legacy layout differs and has its own reader.
    const uint16_t id =
        media ? static_cast<uint16_t>(entry[2] << 8 | entry[3]) : arcp_204_tx_channel_id(entry);
    // The channel array was sized from the capability answer, so a larger id means the device no
    // longer matches its model. That puts the whole device in the ERROR state, while a malformed
    // entry just fails the request. The check also keeps the index below inside the array.
    if (id > device->txchannel_count) {
      dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, DR_RESULT_CAPABILITIES_CHANGED,
                          "TxChannelQuery: invalid ID");
      stop = DR_RESULT_CAPABILITIES_CHANGED;
      break;
    }
    if (id == 0) {
      // Position 0 names no channel.
      stop = AUD_ERR_INVALIDDATA;
      break;
    }
    dr_txchannel *channel = device->txchannels[id - 1];
    // The stale mark is read before the update call, so it tells whether this entry answered
    // something still wanted. One such entry is enough for the page to count as progress.
    if (dr_txchannel_ext_of(channel)->stale) {
      progressed = true;
    }
    const aud_error_t result = media ? dr_txchannel_media_update(channel, entry, message, &changed)
                                     : dr_txchannel_update(channel, entry, message, &changed);
    if (result != AUD_SUCCESS) {
      stop = result;
      break;
    }
  }
  // Entries before a bad one have already been applied, so their changes are announced even when
  // the page then fails. This has to come before the completion below, which returns.
  if (changed) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_TXCHANNELS);
  }
  if (stop != AUD_SUCCESS) {
    dr_device_response_complete(response, stop);
    return;
  }
  if (arcp_status_is_page(response->status)) {
    if (dr_device_first_stale_txchannel(device, 0) != nullptr && !progressed) {
      // A partial page that brought no stale channel would be asked for again and again.
      dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
      return;
    }
    // False here means that no stale channel is left to ask for, or that the request has no
    // packet. Handling then falls through to the values query or to the final completion.
    if (requery_txchannels(response)) {
      return;
    }
  }
  // Devices with this capability need one more exchange on the same request. The component is
  // deliberately not cleared on this path, because handle_txchannel_values clears it and completes
  // the request when the values arrive.
  if (device->capability_flags & ARCP_CAPABILITY_TX_CHANNEL_VALUES) {
    dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
    if (packet != nullptr) {
      dr_device_init_packet(device, packet, ARCP_OP_TX_CHANNEL_VALUES);
      arcp_query_range_init(packet);
      arcp_query_range_add_range(packet, 1, 0);
      dr_device_response_resend(response);
      return;
    }
  }
  dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
  dr_device_response_complete(response, AUD_SUCCESS);
}

// 0x2020 to 0x2023: a flag of every channel the request named.
void handle_txchannel_flag(dr_device_response *response, uint16_t mask, int on) {
  dr_device *device = response->device;
  // The answer is used just for its opcode. The channel ids come from the request as it was sent,
  // so its packet must not be rebuilt between sending and this point.
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  if (packet != nullptr) {
    const dgcp_header *request = &packet->message.header;
    const unsigned ranges = arcp_query_range_count(request);
    for (unsigned r = 0; r < ranges; r++) {
      uint16_t first = 0, last = 0;
      // A range that cannot be read or fails the check against the channel count is skipped, and
      // the remaining ranges are still applied.
      if (!arcp_query_range_at_index(request, r, &first, &last) ||
          !dr_check_arcp_range(&first, &last, device->txchannel_count)) {
        continue;
      }
      // The counter is wider than the 16-bit bounds, so a range ending at 65535 would still
      // terminate instead of wrapping to 0.
      for (unsigned id = first; id <= last; id++) {
        dr_txchannel_set_flag_internal(device->txchannels[id - 1], mask, on);
      }
    }
  }
  dr_device_fire_changes(device, DR_DEVICE_CHANGE_TXCHANNELS);
  dr_device_response_complete(response, AUD_SUCCESS);
}

// 0x2032 / 0x2033: the per-channel value of ranges of transmit channels.
void handle_txchannel_values(dr_device_response *response) {
  dr_device *device = response->device;
  bool changed = false;
  const unsigned count = arcp_tx_channel_values_count(response->message);
  for (unsigned i = 0; i < count; i++) {
    uint16_t first = 0, last = 0, value = 0;
    if (!arcp_tx_channel_values_at_index(response->message, i, &first, &last, &value) ||
        !dr_check_arcp_range(&first, &last, device->txchannel_count)) {
      continue;
    }
    for (unsigned id = first; id <= last; id++) {
      dr_txchannel *channel = device->txchannels[id - 1];
      // Comparing first means that an answer repeating known values raises no notification. With
      // values 5, 5, 7 stored and 5, 5, 5 received, the third channel alone sets the flag.
      if (channel->parameter != value) {
        channel->parameter = value;
        changed = true;
      }
    }
  }
  if (changed) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_TXCHANNELS);
  }
  // Last step of the sequence that handle_txchannel_page may start: the channels are current once
  // their values are in too. Skipped ranges do not prevent this.
  dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
  dr_device_response_complete(response, AUD_SUCCESS);
}

// The label page rule (0x2010): the request carried an id list.
void handle_txlabel_page(dr_device_response *response) {
  dr_device *device = response->device;
  const dgcp_header *message = response->message;
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  if (packet == nullptr) {
    return;
  }
  // The requested ids are copied out first, because the same packet is reinitialised further down
  // to ask for the next page.
  std::vector<uint16_t> ids;
  const dgcp_header *request = &packet->message.header;
  const unsigned ranges = arcp_query_range_count(request);
  for (unsigned r = 0; r < ranges; r++) {
    uint16_t first = 0, last = 0;
    if (!arcp_query_range_at_index(request, r, &first, &last)) {
      continue;
    }
    // A range with first equal to 0 stands for the single id in last. So (0, 7) yields 7, (3, 5)
    // yields 3, 4, 5, and a reversed pair such as (5, 3) yields nothing.
    if (first == 0) {
      ids.push_back(last);
    } else {
      for (unsigned id = first; last >= first && id <= last; id++) {
        ids.push_back(static_cast<uint16_t>(id));
      }
    }
  }
  const unsigned labels = arcp_tx_aliases_count(message);
  unsigned next = 0;
  const uint8_t *label = labels > 0 ? arcp_tx_aliases_at_index(message, 0) : nullptr;
  // A label id beyond the device's label count means that the model no longer fits, so the device
  // goes to ERROR. The same test is repeated each time the loop moves to another label, so no
  // unchecked id is ever matched.
  if (label != nullptr && arcp_tx_alias_id(label) > device->txlabel_count) {
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, DR_RESULT_CAPABILITIES_CHANGED,
                        "TxLabelQuery: invalid ID in response");
    dr_device_response_complete(response, DR_RESULT_CAPABILITIES_CHANGED);
    return;
  }
  dr_txlabel_change change{0, 0};
  bool set_any = false;
  // Walks the requested ids and the answered labels side by side, which relies on both being in
  // the same order. If 3, 4, 5 were asked and labels came for 3 and 5, then 4 is set to channel 0
  // with no name, and 5 still matches because the label position did not move at 4.
  for (size_t i = 0; i < ids.size(); i++) {
    const uint16_t id = ids[i];
    if (label != nullptr && arcp_tx_alias_id(label) == id) {
      dr_txlabel_set(device, id, arcp_tx_alias_channel_id(label), arcp_tx_alias_label(message, label),
                     &change);
      set_any = true;
      label = ++next < labels ? arcp_tx_aliases_at_index(message, next) : nullptr;
      if (label != nullptr && arcp_tx_alias_id(label) > device->txlabel_count) {
        dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, DR_RESULT_CAPABILITIES_CHANGED,
                            "TxChannelQuery: invalid ID in request");
        dr_device_response_complete(response, DR_RESULT_CAPABILITIES_CHANGED);
        return;
      }
      // The last label of a partial page has been used. The ids after it are unanswered rather
      // than empty, so they must not reach the clearing branch below and are asked for again
      // instead.
      if (label == nullptr && arcp_status_is_page(response->status)) {
        // The resend path returns before the notification at the end of the function, so what this
        // page changed has to be announced here.
        if (change.changed) {
          dr_device_fire_changes(device, DR_DEVICE_CHANGE_TXLABELS);
        }
        dr_device_init_packet(device, packet, ARCP_OP_TX_LABELS);
        arcp_query_range_init(packet);
        unsigned added = 0;
        // Starts just after the last label received and takes stale labels alone. If 40 was the
        // last one, the search begins at 41. It stops after 255 successful additions, and a later
        // check finds whatever did not fit.
        for (unsigned later = id + 1u; later <= device->txlabel_count && added < 255; later++) {
          if (device->txlabels[later - 1].stale &&
              arcp_query_range_add_id(packet, static_cast<uint16_t>(later)) != 0) {
            added++;
          }
        }
        // With no stale label after this id there is nothing to ask, so the loop ends and the
        // request completes normally below.
        if (added == 0) {
          break;
        }
        dr_device_response_resend(response);
        return;
      }
    } else if (label == nullptr && arcp_status_is_page(response->status) && !set_any) {
      // A partial page without a label would be asked for again and again.
      dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
      return;
    } else {
      // The device named no label for this id, so any stored one is cleared. On a final answer
      // this also covers all ids after the last label.
      dr_txlabel_set(device, id, 0, nullptr, &change);
    }
  }
  // An id list holds at most 255 ranges: labels it left out keep the component stale.
  bool left_out = false;
  for (unsigned i = 0; i < device->txlabel_count && !left_out; i++) {
    left_out = device->txlabels[i].stale != 0;
  }
  if (!left_out) {
    dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS);
  }
  dr_device_fire_changes(device, DR_DEVICE_CHANGE_TXLABELS);
  dr_device_response_complete(response, AUD_SUCCESS);
}

}  // namespace

void dr_device_response_complete(dr_device_response *response, aud_error_t result) {
  dr_devices_complete_request(response->device->set, response->request, result);
}

// Sends the rebuilt packet on the same request, which stays open for the next answer. On failure,
// including a request without a packet, it completes the request itself, so a caller must return
// afterwards and not complete it again.
aud_error_t dr_device_response_resend(dr_device_response *response) {
  dgcp_packet *packet = dr_devices_get_request_packet(response->device->set, response->request);
  const aud_error_t result =
      packet != nullptr ? dr_device_send_message_to_device(response->device, response->request, packet)
                        : AUD_ERR_INVALIDPARAMETER;
  if (result != AUD_SUCCESS) {
    dr_device_response_complete(response, result);
  }
  return result;
}

// Each handler called here takes over responsibility for the request. An opcode without a case is
// completed as a success, so a new query whose answer carries data needs its own case.
void handle_success_response(dr_device_response *response) {
  switch (response->opcode) {
    case ARCP_OP_CAPABILITIES:
      dr_device_handle_router_query(response);
      return;
    case ARCP_OP_NAMES_LEGACY:
    case ARCP_OP_NAMES:
      dr_device_handle_router_identity(response);
      return;
    case ARCP_OP_PROP_AVAIL:
      dr_device_handle_prop_avail(response);
      return;
    case ARCP_OP_TX_CHANNELS:
      handle_txchannel_page(response, false);
      return;
    case ARCP_OP_MEDIA_TX_CHANNELS:
      handle_txchannel_page(response, true);
      return;
    case ARCP_OP_TX_LABELS:
      handle_txlabel_page(response);
      return;
    case ARCP_OP_TX_CHANNEL_FLAG2_SET:
    case ARCP_OP_TX_CHANNEL_FLAG2_CLEAR:
      // The set and clear opcodes share one handler. The comparison yields 1 for set and 0 for
      // clear, and 2 is the bit to alter.
      handle_txchannel_flag(response, 2, response->opcode == ARCP_OP_TX_CHANNEL_FLAG2_SET);
      return;
    case ARCP_OP_TX_CHANNEL_FLAG4_SET:
    case ARCP_OP_TX_CHANNEL_FLAG4_CLEAR:
      handle_txchannel_flag(response, 4, response->opcode == ARCP_OP_TX_CHANNEL_FLAG4_SET);
      return;
    case ARCP_OP_TX_CHANNEL_VALUES:
    case ARCP_OP_TX_CHANNEL_VALUES + 1:
      handle_txchannel_values(response);
      return;
    case ARCP_OP_DEVICE_RENAME:
    case ARCP_OP_DEVICE_STATUS_SET:
    case ARCP_OP_DEVICE_STATUS_CLEAR:
    case ARCP_OP_DEVICE_REFRESH:
      dr_device_handle_device_answer(response);
      return;
    case ARCP_OP_PROPERTIES:
      dr_device_handle_router_prop_query(response);
      return;
    case ARCP_OP_SET_PROPERTIES:
      dr_device_handle_set_properties(response);
      return;
    case ARCP_OP_RX_PORT_RANGE:
      dr_device_handle_rx_port_range_query(response);
      return;
    case ARCP_OP_TX_AES67:
      dr_device_handle_tx_aes67_query(response);
      return;
    case ARCP_OP_RX_AES67:
      dr_device_handle_rx_aes67_query(response);
      return;
    case ARCP_OP_TX_LABEL_ADD:
      dr_device_handle_label_answer(response);
      return;
    case ARCP_OP_TX_LABEL_REPLACE:
    case ARCP_OP_TX_FLOW_CHANGE:
    case ARCP_OP_MEDIA_RESOURCE_LABEL:
    case ARCP_OP_MEDIA_TX_FLOW_CHANGE:
    case ARCP_OP_RX_FLOW_CHANGE:
    case ARCP_OP_MEDIA_RX_CHANNEL_CHANGE:
    case ARCP_OP_MEDIA_RX_CHANNEL_CHANGE2:
    case ARCP_OP_MEDIA_RX_FLOW_CHANGE:
    case ARCP_OP_RX_CHANNEL_CHANGE:
    case ARCP_OP_RX_CHANNEL_CHANGE2:
      dr_device_handle_batch_config_on_response(response, response->opcode);
      return;
    case ARCP_OP_RX_CHANNELS:
      dr_device_handle_rxchannel_page(response, false);
      return;
    case ARCP_OP_MEDIA_RX_CHANNELS:
      dr_device_handle_rxchannel_page(response, true);
      return;
    case ARCP_OP_TX_FLOWS:
    case ARCP_OP_MEDIA_TX_FLOWS:
    case ARCP_OP_RX_FLOWS:
    case ARCP_OP_MEDIA_RX_FLOWS:
      dr_device_handle_flow_page(response);
      return;
    case ARCP_OP_TX_FLOW_ADD:
    case ARCP_OP_RX_FLOW_ADD:
      dr_device_handle_flow_change(response);
      return;
    case ARCP_OP_RX_TEMPLATES:
      dr_device_handle_rxtemplate_page(response);
      return;
    case ARCP_OP_RX_TEMPLATE_CHANGE:
      dr_device_handle_rxtemplate_change(response);
      return;
    case ARCP_OP_RX_FLOW_ERROR_FLAGS:
    case ARCP_OP_RX_FLOW_ERROR_FIELD0:
    case ARCP_OP_RX_FLOW_ERROR_FIELD1:
    case ARCP_OP_RX_FLOW_ERROR_FIELD3:
    case ARCP_OP_RX_FLOW_ERROR_FIELD2:
    case ARCP_OP_RX_FLOW_ERROR_FIELD4:
      dr_device_handle_error_report(response);
      return;
    case ARCP_OP_DISPLAY_GROUPS:
      dr_device_handle_display_group_page(response);
      return;
    default:
      // Pings, change answers outside a batch configuration, and opcodes without a rule.
      dr_device_response_complete(response, AUD_SUCCESS);
      return;
  }
}

void dr_device_handle_response_internal(dr_device *device, dr_request_id request, const dgcp_header *message,
                                        const dpp_domain_packet_read_routing_headers *) {
  // While this is set, change bits gather in pending, which starts at zero, and they are reported
  // together at the end. The response object lives on this function's stack, so handlers must not
  // keep its address.
  device->in_callback = 1;
  device->pending = 0;
  dr_device_response response{};
  response.device = device;
  response.request = request;
  response.message = message;
  response.status = dgcp_status(message);
  // Splits the status into its low twelve bits and its top nibble: 0x1030 becomes 0x030 and 1.
  // Handlers that compare status_low therefore ignore the top nibble.
  response.status_low = response.status & 0x0FFF;
  response.status_top = response.status >> 12;
  response.opcode = dgcp_opcode(message);
  const aud_error_t mapped = dgcp_status_to_aud_error(response.status);

  if (arcp_status_is_success(response.status)) {
    handle_success_response(&response);
  } else if (response.opcode == ARCP_OP_CAPABILITIES &&
             (response.status == 0x000F || response.status == 0x0601)) {
    // A capability answer with one of these two statuses and nothing but a header is still usable:
    // dr_device_handle_router_query treats it as a bare description. With a body it is an ordinary
    // failure.
    if (dgcp_size(message) == sizeof(dgcp_header)) {
      dr_device_handle_router_query(&response);
    } else {
      dr_device_response_complete(&response, mapped);
    }
  } else if ((response.status & 0xF00) == 0 && !status_is_not_supported(response.status)) {
    // A zero mapping would report failure as success.
    dr_device_response_complete(&response, mapped != AUD_SUCCESS ? mapped : AUD_ERR_INVALIDDATA);
  } else if (response.opcode == ARCP_OP_NAMES_LEGACY) {
    // From here on the status is either in the 0x03x group or has a nonzero third digit, such as
    // 0x0601. These queries get their own handler even on failure, so that it can choose a
    // fallback.
    dr_device_handle_router_identity(&response);
  } else if (response.opcode == ARCP_OP_PROPERTIES) {
    dr_device_handle_router_prop_query(&response);
  } else if (response.opcode == ARCP_OP_RX_PORT_RANGE) {
    dr_device_handle_rx_port_range_query(&response);
  } else if (response.opcode == ARCP_OP_TX_AES67) {
    dr_device_handle_tx_aes67_query(&response);
  } else if (response.opcode == ARCP_OP_RX_AES67) {
    dr_device_handle_rx_aes67_query(&response);
  } else {
    dr_device_response_complete(&response, mapped != AUD_SUCCESS ? mapped : AUD_ERR_INVALIDDATA);
  }

  // The flag is dropped and pending is copied and zeroed before the callback runs. Changes caused
  // from inside the callback are then not mixed with this batch or wiped afterwards.
  device->in_callback = 0;
  const uint32_t pending = device->pending;
  device->pending = 0;
  if (pending != 0 && device->changed != nullptr) {
    device->changed(device, pending);
  }
}
