// The device-wide answers of a routing device: the property chain (0x1100,
// 0x3300, 0x2320, 0x3320), the property-change answer, the rename, status
// and configuration answers, the transmit label answer and the continuation
// of a batch configuration.
#include "arcp.h"
#include "aud_log.h"
#include "aud_string.h"
#include "dr_batch_config.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

// Writes the field only when the value differs and tells whether it did. The comparison is made
// after narrowing to the field's type, so 0x10001 stored in a 16-bit field holding 1 counts as
// unchanged.
template <typename T, typename V>
bool store(T &field, V value) {
  if (field == static_cast<T>(value)) {
    return false;
  }
  field = static_cast<T>(value);
  return true;
}

bool status_not_supported(uint16_t status) {
  // The mask ignores the top and the lowest hex digit of the status: 0x0030, 0x003F and 0x1035 all
  // match, 0x0040 does not.
  return (status & 0xFF0) == 0x030;
}

aud_error_t mapped_error(const dr_device_response *response) {
  const aud_error_t mapped = dgcp_status_to_aud_error(response->status);
  // A zero mapping of an error status would report failure as success.
  return mapped != AUD_SUCCESS ? mapped : AUD_ERR_INVALIDDATA;
}

// Sends the next query of the property chain on the response's request.
void send_next(dr_device_response *response, uint16_t opcode) {
  dr_device *device = response->device;
  // The whole chain runs on one request slot: each step overwrites the slot's packet with the next
  // query, and the request completes once, at the end or at the first failure.
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  if (packet == nullptr) {
    dr_device_response_complete(response, AUD_ERR_INVALIDPARAMETER);
    return;
  }
  dr_device_init_packet(device, packet, opcode);
  // The result can be ignored because a failed resend has already completed the request with the
  // send's error.
  dr_device_response_resend(response);
}

void finish_chain(dr_device_response *response) {
  // The flag is cleared before the completion, so whoever is told of it finds the properties
  // fresh. Steps that end the chain with an error don't come through here and leave the component
  // stale, to be queried again.
  dr_device_clear_component_stale(response->device, DR_DEVICE_COMPONENT_PROPERTIES);
  dr_device_response_complete(response, AUD_SUCCESS);
}

uint32_t u32_of(const dgcp_header *message, uint16_t key, bool success) {
  uint32_t value = 0;
  // A failed answer gives 0 without reading the message, so storing the result resets the old
  // value instead of keeping it.
  if (success) {
    arcp_prop_value_u32(message, dgcp_props_by_key(message, key), &value);
  }
  return value;
}

uint16_t u16_of(const dgcp_header *message, uint16_t key, bool success) {
  const uint8_t *entry = success ? dgcp_props_by_key(message, key) : nullptr;
  // A missing key and a failed answer can't be told apart from a real 0 by the caller.
  return entry != nullptr ? dgcp_prop_valint(entry) : 0;
}

// The AES67 flag of a 0x2320 or 0x3320 answer: bit 0 of the word at 20 when the block reaches it.
uint32_t aes67_flag(const dgcp_header *message) {
  return arcp_aes67_state_enabled(message) ? 1u : 0u;
}

void mark_properties_stale(dr_device *device) {
  // The states are ordered, so this also leaves out a device that is deleting, in error or still
  // being resolved; such a device, or one without a model, has nothing to mark.
  if (device->state >= DR_DEVICE_INTERNAL_STATE_QUERYING && device->model != nullptr) {
    dr_device_mark_component_stale_inner(device, DR_DEVICE_COMPONENT_PROPERTIES, 0);
  }
}

// The value of a property entry in the message that holds it; false when an
// offset-carrying entry does not resolve.
bool entry_u32(const dgcp_header *message, const uint8_t *entry, uint32_t *value) {
  return arcp_prop_value_u32(message, entry, value) != 0;
}

// The response entry with the key, or null.
const uint8_t *response_entry(const dgcp_header *message, uint16_t key) {
  return dgcp_props_by_key(message, key);
}

}  // namespace

aud_error_t dr_media_device_set_tx_audio_delay(dr_media_device *view, uint32_t delay, uint32_t *changed) {
  // Only the audio view is accepted, though the delay itself lives in the device's shared
  // properties.
  if (view == nullptr || view->device == nullptr || view->media_type != DAVED_MEDIA_TYPE_AUDIO) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The flag is raised but never cleared here, so the caller has to start it at 0.
  if (store(view->device->properties.tx_audio_delay, delay) && changed != nullptr) {
    *changed = 1;
  }
  return AUD_SUCCESS;
}

void dr_device_handle_router_prop_query(dr_device_response *response) {
  dr_device *device = response->device;
  const dgcp_header *m = response->message;
  // An error status doesn't stop the chain at this step: every value read below becomes 0, the
  // text becomes empty, and the next query still goes out.
  const bool ok = response->status_low == ARCP_STATUS_SUCCESS;
  dr_device_properties &p = device->properties;
  bool any = false;
  // Each store stands to the left of the "or" so that it always runs; with the operands swapped,
  // the first change would short-circuit all later stores.
  any = store(p.value_8204, u32_of(m, 0x8204, ok)) || any;
  any = store(p.value_8205, u32_of(m, 0x8205, ok)) || any;
  any = store(p.value_0210, u16_of(m, 0x0210, ok)) || any;
  any = store(p.value_0211, u16_of(m, 0x0211, ok)) || any;
  // The division comes before the comparison, so an answer moving from 1000 to 1999 still stores 1
  // and reports no change.
  any = store(p.tx_audio_delay, u32_of(m, 0x8218, ok) / 1000) || any;
  any = store(p.value_8219, u32_of(m, 0x8219, ok) / 1000) || any;
  any = store(p.value_8301, u32_of(m, 0x8301, ok)) || any;
  any = store(p.value_8302, u32_of(m, 0x8302, ok)) || any;
  any = store(p.value_8306, u32_of(m, 0x8306, ok)) || any;
  any = store(p.value_8304, u32_of(m, 0x8304, ok)) || any;
  any = store(p.value_0310, u16_of(m, 0x0310, ok)) || any;
  any = store(p.value_0311, u16_of(m, 0x0311, ok)) || any;
  any = store(p.value_0303, u16_of(m, 0x0303, ok)) || any;
  char text[ARCP_PROP_TEXT_SIZE] = {};
  if (ok) {
    arcp_prop_value_text(m, dgcp_props_by_key(m, 0x8021), text);
  }
  if (std::strcmp(text, p.text_8021) != 0) {
    aud_strlcpy(p.text_8021, text, sizeof p.text_8021);
    any = true;
  }
  any = store(p.value_00f0, u16_of(m, 0x00F0, ok)) || any;
  any = store(p.value_0022, u16_of(m, 0x0022, ok)) || any;
  any = store(p.value_0201, u16_of(m, 0x0201, ok)) || any;
  any = store(p.value_8060, u32_of(m, 0x8060, ok)) || any;
  any = store(p.value_0063, u16_of(m, 0x0063, ok)) || any;
  any = store(p.value_0064, u16_of(m, 0x0064, ok)) || any;
  // All changes of the answer are gathered into one notification.
  if (any) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_PROPERTIES);
  }
  // Compares the packed version from the advert; devices below it are not asked the later queries,
  // and the chain ends here as complete.
  if (device->arcp_version < ARCP_VERSION_2_60) {
    finish_chain(response);
    return;
  }
  send_next(response, ARCP_OP_RX_PORT_RANGE);
}

void dr_device_handle_rx_port_range_query(dr_device_response *response) {
  dr_device *device = response->device;
  dr_device_properties &p = device->properties;
  uint16_t first = 0, second = 0, unicast_first = 0, unicast_second = 0;
  // A "not supported" status keeps the four zeros and goes on as if the device had answered so.
  // Any other error ends the chain before anything is stored.
  if (response->status_low == ARCP_STATUS_SUCCESS) {
    arcp_rx_port_range(response->message, &first, &second);
    arcp_rx_port_range_unicast_ports(response->message, &unicast_first, &unicast_second);
  } else if (!status_not_supported(response->status)) {
    dr_device_response_complete(response, mapped_error(response));
    return;
  }
  bool any = store(p.rx_port_range[0], first);
  any = store(p.rx_port_range[1], second) || any;
  any = store(p.aes67_unicast_ports[0], unicast_first) || any;
  any = store(p.aes67_unicast_ports[1], unicast_second) || any;
  if (any) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_PROPERTIES);
  }
  // Relies on the 0x1100 answer handled earlier in the chain, which stored this word; without its
  // AES67 bit the last two queries are skipped.
  if (!(p.value_0064 & 1)) {
    finish_chain(response);
    return;
  }
  send_next(response, ARCP_OP_TX_AES67);
}

void dr_device_handle_tx_aes67_query(dr_device_response *response) {
  dr_device *device = response->device;
  uint32_t flag = 0;
  if (response->status_low == ARCP_STATUS_SUCCESS) {
    flag = aes67_flag(response->message);
  } else if (!status_not_supported(response->status)) {
    dr_device_response_complete(response, mapped_error(response));
    return;
  }
  // A device that doesn't support the query stores 0 here, and the chain still moves on to the
  // receive side.
  if (store(device->properties.tx_aes67, flag)) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_PROPERTIES);
  }
  send_next(response, ARCP_OP_RX_AES67);
}

void dr_device_handle_rx_aes67_query(dr_device_response *response) {
  dr_device *device = response->device;
  dr_device_properties &p = device->properties;
  bool any = false;
  if (response->status_low == ARCP_STATUS_SUCCESS) {
    any = store(p.rx_aes67, aes67_flag(response->message));
    uint16_t first = 0, second = 0;
    // These ports replace the ones from the port range answer, but only when this answer carries
    // them; otherwise the earlier pair stays.
    if (arcp_rx_aes67_unicast_ports(response->message, &first, &second)) {
      any = store(p.aes67_unicast_ports[0], first) || any;
      any = store(p.aes67_unicast_ports[1], second) || any;
    }
  } else if (status_not_supported(response->status)) {
    // Only the flag is reset; the unicast ports keep what the port range step stored.
    any = store(p.rx_aes67, 0u);
  } else {
    dr_device_response_complete(response, mapped_error(response));
    return;
  }
  if (any) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_PROPERTIES);
  }
  finish_chain(response);
}

void dr_device_handle_set_properties(dr_device_response *response) {
  dr_device *device = response->device;
  // The slot still holds the request as it was sent, which is what the answer is matched against.
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  if (packet == nullptr) {
    dr_device_response_complete(response, AUD_ERR_INVALIDPARAMETER);
    return;
  }
  const dgcp_header *request = &packet->message.header;
  const dgcp_header *answer = response->message;
  dr_device_properties &p = device->properties;
  aud_error_t result = AUD_SUCCESS;
  bool requery = false;
  bool first_group = false, second_group = false, third_group = false;
  // Keeps the first error: a later refusal doesn't replace a result that is already set.
  auto refuse = [&]() {
    if (result == AUD_SUCCESS) {
      result = AUD_ERR_INVALIDDATA;
    }
  };
  const unsigned count = dgcp_array_msg_count_fitting(request, 4);
  // The request is rewritten by the follow-up sends: take its entries first.
  struct wanted {
    uint16_t key;
    uint16_t raw;
    uint32_t value;
    bool resolves;
  };
  std::vector<wanted> entries;
  for (unsigned i = 0; i < count; i++) {
    const uint8_t *asked = dgcp_array_msg_entry_at_index(request, i, 4);
    if (asked == nullptr) {
      break;
    }
    const uint16_t key = dgcp_prop_key(asked);
    // A refusal: an entry of key 0, 1 or 2 whose value is the requested key.
    bool refused = false;
    const unsigned answers = dgcp_array_msg_count_fitting(answer, 4);
    for (unsigned j = 0; j < answers && !refused; j++) {
      const uint8_t *e = dgcp_array_msg_entry_at_index(answer, j, 4);
      // For example, a request to set 0x8204 is refused by an answer entry with key 1 and value
      // 0x8204.
      refused = e != nullptr && dgcp_prop_key(e) <= 2 && dgcp_prop_valint(e) == key;
    }
    if (refused) {
      refuse();
      // The device's actual value is unknown after a refusal, so the properties are marked for
      // another query. The remaining entries are still applied, and the request ends with an
      // error.
      mark_properties_stale(device);
      continue;
    }
    // The value the device reports wins over the one asked for; when the answer leaves the key
    // out, the requested value is taken as accepted.
    const uint8_t *given = response_entry(answer, key);
    // An offset points into the message that carries it, so the entry and its message have to be
    // chosen together; mixing them would read the wrong bytes.
    const dgcp_header *holder = given != nullptr ? answer : request;
    const uint8_t *entry = given != nullptr ? given : asked;
    wanted w{key, dgcp_prop_valint(entry), 0, false};
    if (arcp_prop_is_u32_offset(key)) {
      // A zero offset means there is no value to read: the entry is kept with value 0 and marked
      // unresolved, and the loop below decides what follows.
      w.resolves = dgcp_prop_offset(entry) != 0 && entry_u32(holder, entry, &w.value);
    } else {
      w.value = w.raw;
      w.resolves = true;
    }
    entries.push_back(w);
  }
  // The groups sort the changes by what follows them: the first asks for a device refresh, the
  // second for a receive refresh, and the third only for the notification.
  for (const wanted &w : entries) {
    switch (w.key) {
      case 0x8204:
        // A zero or unreadable value isn't taken as final: it is stored, but the properties are
        // queried again.
        if (!w.resolves || w.value == 0) {
          requery = true;
        }
        first_group = store(p.value_8204, w.value) || first_group;
        break;
      // This key sets two fields that lie in different groups, so one entry can call for both
      // refreshes.
      case 0x8301:
        second_group = store(p.value_8301, w.value) || second_group;
        first_group = store(p.value_8205, w.value) || first_group;
        break;
      case 0x8304:
      case 0x8060:
        second_group = store(p.value_8304, w.value) || second_group;
        break;
      case 0x8218: {
        uint32_t changed = 0;
        // The delay is scaled by 1000 as in the property query, so both paths store the same unit
        // and an unchanged delay isn't reported as a change.
        if (!w.resolves ||
            dr_media_device_set_tx_audio_delay(dr_media_device_for_media_type(device, DAVED_MEDIA_TYPE_AUDIO),
                                               w.value / 1000, &changed) != AUD_SUCCESS) {
          requery = true;
        }
        first_group = changed != 0 || first_group;
        break;
      }
      case 0x0210:
      case 0x0211:
        requery = requery || w.value == 0;
        first_group = store(w.key == 0x0210 ? p.value_0210 : p.value_0211, w.value) || first_group;
        break;
      case 0x0303:
      case 0x0310:
        requery = requery || w.value == 0;
        second_group = store(w.key == 0x0303 ? p.value_0303 : p.value_0310, w.value) || second_group;
        break;
      case 0x0311:
        // Only devices from ARCP 2.6.3 (0x2603) on are queried again after a 0; for older ones the
        // 0 is taken as it is.
        requery = requery || (w.value == 0 && device->arcp_version >= 0x2603);
        second_group = store(p.value_0311, w.value) || second_group;
        break;
      case 0x00F0:
        // Any value other than 0 is reduced to 1 before the comparison.
        third_group = store(p.value_00f0, w.value != 0 ? 1u : 0u) || third_group;
        break;
      case 0x0022:
        third_group = store(p.value_0022, w.value) || third_group;
        break;
      case 0x0201:
        third_group = store(p.value_0201, w.value) || third_group;
        break;
      default:
        // Continues the entry loop, not the switch, so an unhandled key also skips the check below
        // and can't fail the request.
        continue;
    }
    // An offset value that couldn't be read makes the whole request report an error, even though
    // its case above has already run.
    if (arcp_prop_is_u32_offset(w.key) && !w.resolves) {
      refuse();
    }
  }
  // Marked once after the loop, however many entries asked for it.
  if (requery) {
    mark_properties_stale(device);
  }
  if (first_group || second_group || third_group) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_PROPERTIES);
  }
  const uint32_t code = dr_devices_get_request_code(device->set, response->request);
  // Devices with the media resources capability get no follow-ups, nor do requests whose code is
  // 0.
  if (!(device->capability_flags & ARCP_CAPABILITY_MEDIA_RESOURCES) && code != 0) {
    // The follow-ups are sent on this request, which then completes: their answers find nothing outstanding.
    for (const auto &[wanted_group, opcode] : {std::pair<bool, uint16_t>{first_group, ARCP_OP_DEVICE_REFRESH},
                                               {second_group, ARCP_OP_RX_REFRESH}}) {
      if (!wanted_group) {
        continue;
      }
      // This overwrites the original request, so nothing after this point may read it through the
      // earlier pointer.
      dr_device_init_packet(device, packet, opcode);
      arcp_query_range_init(packet);
      arcp_query_range_add_range(packet, 1, 0);
      const aud_error_t sent = dr_device_send_message_to_device(device, response->request, packet);
      // A failed follow-up doesn't stop the second one, and an error found earlier is kept as the
      // request's result.
      if (sent != AUD_SUCCESS && result == AUD_SUCCESS) {
        result = sent;
      }
    }
  }
  dr_device_response_complete(response, result);
}

void dr_device_handle_device_answer(dr_device_response *response) {
  dr_device *device = response->device;
  switch (response->opcode) {
    case ARCP_OP_DEVICE_RENAME:
      if (response->status_low == ARCP_STATUS_SUCCESS) {
        // A successful rename also ends in the error state: AUD_ERR_DONE, given both as the
        // state's code and as the request's result, is what tells it from a failure, so callers
        // must not treat that code as one.
        dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, AUD_ERR_DONE, "Device re-name done");
        dr_device_response_complete(response, AUD_ERR_DONE);
      } else {
        const aud_error_t code = mapped_error(response);
        dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, static_cast<uint32_t>(code),
                            "DeviceRename: Error renaming");
        dr_device_response_complete(response, code);
      }
      return;
    case ARCP_OP_DEVICE_STATUS_SET:
    case ARCP_OP_DEVICE_STATUS_CLEAR: {
      const bool set = response->opcode == ARCP_OP_DEVICE_STATUS_SET;
      // The condition holds only when flag 4 really has to flip, which is what lets the
      // exclusive-or below both set and clear it. A repeated answer changes nothing and notifies
      // nobody.
      if (set ? response->status_low == ARCP_STATUS_SUCCESS && !(device->status_flags & 4)
              : (device->status_flags & 4) != 0) {
        device->status_flags ^= 4;
        dr_device_fire_changes(device, DR_DEVICE_CHANGE_STATUS);
      }
      dr_device_response_complete(response, AUD_SUCCESS);
      return;
    }
    default:  // configuration changed
      // A change of configuration can touch anything, so every component is marked, each together
      // with its children.
      for (unsigned c = 0; c < DR_DEVICE_COMPONENT_COUNT; c++) {
        dr_device_mark_component_and_children_stale(device, static_cast<dr_device_component>(c), 0);
      }
      dr_device_response_complete(response, AUD_SUCCESS);
      return;
  }
}

void dr_device_handle_batch_config_on_response(dr_device_response *response, uint16_t opcode) {
  dr_device *device = response->device;
  // Only requests with code 8 are continued as a batch; for others this answer is the end.
  if (dr_devices_get_request_code(device->set, response->request) != 8) {
    dr_device_response_complete(response, AUD_SUCCESS);
    return;
  }
  dr_batch_config *config = dr_devices_get_req_batch_config(device->set, response->request);
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  // The next packet of the batch is written into the same request slot; AUD_ERR_DONE means that
  // none is left.
  const aud_error_t result =
      packet != nullptr ? dr_batch_config_copy_next_pkt(config, packet, opcode) : AUD_ERR_INVALIDPARAMETER;
  if (result == AUD_SUCCESS) {
    // After a successful send the request stays outstanding, and the answer to this packet brings
    // control back here for the next one.
    if (dr_device_send_message_to_device(device, response->request, packet) != AUD_SUCCESS) {
      dr_devices_cancel_request(device->set, response->request);
    }
    return;
  }
  if (result == AUD_ERR_DONE) {
    // The order matters: marking reads the configuration and so comes before the request's hold on
    // it is released, and the slot's pointer is cleared before completion so that nobody reaches
    // the configuration through it afterwards.
    dr_device_batch_config_mark_stale(config);
    dr_batch_config_release_internal(config, DR_BATCH_CONFIG_HOLDER_REQUEST);
    dr_devices_set_req_batch_config(device->set, response->request, nullptr);
    dr_device_response_complete(response, AUD_SUCCESS);
    return;
  }
  dr_device_response_complete(response, result);
}

void dr_device_handle_label_answer(dr_device_response *response) {
  dr_device *device = response->device;
  // A label packet sent as part of a batch isn't applied here; it only moves the batch on.
  if (dr_devices_get_request_code(device->set, response->request) == 8) {
    dr_device_handle_batch_config_on_response(response, response->opcode);
    return;
  }
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  const dgcp_header *request = packet != nullptr ? &packet->message.header : nullptr;
  if (request == nullptr || arcp_tx_aliases_count(request) != 1 ||
      arcp_tx_aliases_at_index(request, 0) == nullptr) {
    // Without exactly one entry the answer cannot be matched: left outstanding it would wait for ever.
    dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
    return;
  }
  // The answer brings back only label ids, so the channel and the name have to come from the
  // request.
  const uint8_t *asked = arcp_tx_aliases_at_index(request, 0);
  const uint16_t label_id = arcp_tx_alias_id(asked);
  const uint16_t channel_id = arcp_tx_alias_channel_id(asked);
  const char *text = arcp_tx_alias_label(request, asked);
  dr_txlabel_change change{0, 0};
  aud_error_t result = AUD_ERR_INVALIDDATA;
  // The request has two valid forms: a name sets a label, while an empty name with channel 0 and a
  // label id deletes that label.
  if (text != nullptr && text[0] != '\0') {
    uint16_t first = 0, last = 0;
    // The count is checked first, so the range at index 0 is read only when it exists.
    const bool one_range = arcp_query_range_count(response->message) == 1 &&
                           arcp_query_range_at_index(response->message, 0, &first, &last);
    // The label's id is the end of the range. A request with id 0 accepts the id the device
    // answers with: 0 to 5 and 5 to 5 both give label 5. A request for label 3 answered with 5 is
    // rejected.
    if (one_range && last != 0 && (first == 0 || first == last) && (label_id == 0 || label_id == last)) {
      // A name belongs to one label at a time: if another id still holds it, that label is deleted
      // before the name is set. When the holder is the answered id itself, the label is simply
      // updated.
      const uint16_t holder = dr_txlabels_id_for_name(device, text);
      if (holder != 0 && holder != last) {
        dr_txlabel_delete(device, holder, &change);
      }
      result = dr_txlabel_set(device, last, channel_id, text, &change);
    } else {
      // Nothing was stored and the result stays an error, but listeners are still told, because
      // the device's labels may no longer match the table.
      change.changed = 1;
    }
  } else if (channel_id == 0 && label_id != 0) {
    result = dr_txlabel_delete(device, label_id, &change);
  } else {
    change.changed = 1;
  }
  // Listeners hear of the change before the request completes, and a deletion of the name's former
  // holder is recorded in the same change.
  if (change.changed) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_TXLABELS);
  }
  dr_device_response_complete(response, result);
}
