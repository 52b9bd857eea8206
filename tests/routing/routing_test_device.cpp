/*
 * Implements the routing device calls by appending what arrives to vectors in dr_device, which
 * tests then inspect, and by reading or writing its plain fields. A response is recorded first,
 * then completed with success unless the test's hook takes over. open_device builds a device and
 * registers it with its set; close_device marks it DELETING and hands it back, while the memory is
 * freed separately in dr_device_delete.
 */
#include "routing_test_device.h"

#include "arcp.h"

extern "C" {

void dr_device_handle_socket_response(dr_device *device, dr_request_id request, const aud_sockaddr *source,
                                      const dgcp_header *message) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(message);
  // Copies the whole message, dgcp_size bytes from the header on, so the record doesn't depend on
  // the caller's buffer.
  device->responses.push_back({request, *source, {bytes, bytes + dgcp_size(message)}, false});
  // With a hook set, nothing completes the request here: the hook must do so, or the request stays
  // pending.
  if (device->on_response) {
    device->on_response(request);
  } else {
    dr_devices_complete_request(device->set, request, AUD_SUCCESS);
  }
}

void dr_device_handle_domain_response(dr_device *device, dr_request_id request, const dgcp_header *message,
                                      const dpp_domain_packet_read_routing_headers *) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(message);
  // The source address stays zeroed and the flag is true, which is how a test tells this path from
  // the socket one.
  device->responses.push_back({request, {}, {bytes, bytes + dgcp_size(message)}, true});
  if (device->on_response) {
    device->on_response(request);
  } else {
    dr_devices_complete_request(device->set, request, AUD_SUCCESS);
  }
}

aud_error_t dr_device_extract_arcp_info(dr_device *device, const uint8_t *txt, uint16_t txt_length) {
  // A null txt records an empty entry whatever the length says, avoiding arithmetic on a null
  // pointer.
  device->arcp_info_txts.emplace_back(txt, txt + (txt != nullptr ? txt_length : 0));
  return device->arcp_info_result;
}

void dr_device_socket_address_changed(dr_device *device) {
  device->address_changes++;
}

void dr_device_init_packet(dr_device *device, dgcp_packet *packet, uint16_t opcode) {
  device->init_opcodes.push_back(opcode);
  arcp_msg_head_init_vers(&packet->message.header, ARCP_VERSION_REQUEST_MAX, 0, opcode);
}

void dr_device_set_state(dr_device *device, dr_device_internal_state state, uint32_t code,
                         const char *message) {
  // Repeating the current state does nothing, DELETING is final, and ERROR can only move to
  // DELETING. For example, ERROR followed by RESOLVING keeps ERROR with its first code and
  // message, and records one state, not two.
  if (state == device->state || device->state == DR_DEVICE_INTERNAL_STATE_DELETING ||
      (device->state == DR_DEVICE_INTERNAL_STATE_ERROR && state != DR_DEVICE_INTERNAL_STATE_DELETING)) {
    return;
  }
  device->state = state;
  device->error_code = code;
  // A std::string can't be assigned from a null pointer, so null becomes an empty message.
  device->error_message = message != nullptr ? message : "";
  device->states.push_back(state);
}

void dr_device_mark_component_stale(dr_device *device, dr_device_component component) {
  device->stale.push_back(component);
}

void dr_device_delete(dr_device *device) {
  // The name is saved before the device that holds it is freed.
  routing_test::deleted_devices().push_back(device->opened_name);
  dr_device_addresses_delete(device->addresses);
  delete device;
}

dr_device_internal_state dr_device_get_internal_state(const dr_device *device) {
  return device->state;
}

dr_devices *dr_device_get_devices(const dr_device *device) {
  return device->set;
}

const char *dr_device_get_opened_name(const dr_device *device) {
  return device->opened_name.c_str();
}

const char *dr_device_get_name(const dr_device *device) {
  // An empty name gives null here, whereas dr_device_get_opened_name gives an empty string.
  return device->opened_name.empty() ? nullptr : device->opened_name.c_str();
}

dr_device_addresses *dr_device_get_addresses(const dr_device *device) {
  return device->addresses;
}

void dr_device_set_safe_mode(dr_device *device) {
  device->safe_mode = true;
}

uint32_t dr_device_get_lookup_id(const dr_device *device) {
  return device->lookup_id;
}

void dr_device_set_lookup_id(dr_device *device, uint32_t lookup_id) {
  device->lookup_id = lookup_id;
}

ddp_domain_routing_address dr_device_get_routing_address(const dr_device *device) {
  return device->routing_address;
}

void dr_device_set_routing_address(dr_device *device, ddp_domain_routing_address address) {
  device->routing_address = address;
}

uint32_t dr_device_get_via_ddm(const dr_device *device) {
  return device->via_ddm;
}

void dr_device_set_via_ddm(dr_device *device, uint32_t via_ddm) {
  device->via_ddm = via_ddm;
}

drm_device *dr_device_get_model(const dr_device *device) {
  return device->model;
}

uint16_t dr_device_get_request_version(const dr_device *device) {
  return device->request_version;
}

void dr_device_fire_changes(dr_device *device, uint32_t changes) {
  device->fired.push_back(changes);
}

}  // extern "C"

namespace routing_test {

dr_device *open_device(dr_devices *set, const char *name, unsigned count) {
  auto *device = new dr_device;
  device->set = set;
  device->opened_name = name;
  device->addresses = dr_device_addresses_new(device, count);
  // Registration comes last so the set receives a device whose set, name and addresses are filled
  // in.
  dr_devices_on_device_created(set, device);
  return device;
}

void close_device(dr_device *device) {
  // DELETING goes first so that state changes arriving during the close are ignored. Don't use the
  // device after the final call, since the set has it by then.
  dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_DELETING, 0, nullptr);
  dr_device_addresses_close(device->addresses);
  dr_devices_on_device_closed(device->set, device);
}

std::vector<std::string> &deleted_devices() {
  // Built on first use and not cleared here, so a test should compare against the size it found at
  // its start.
  static std::vector<std::string> names;
  return names;
}

}  // namespace routing_test
