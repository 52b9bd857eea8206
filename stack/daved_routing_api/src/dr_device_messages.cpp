// The routing device's messages: building and sending requests, the ARCP
// versions from the advert, and the two ways responses reach it.
#include "aud_log.h"
#include "arcp.h"
#include "daved_dns_sd.h"
#include "dr_addresses.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"
#include "dr_domain.h"

#include <cstdio>
#include <cstring>

namespace {

// Reads key from the TXT data into a zeroed 64-byte buffer; false when it is missing, empty or too long.
bool txt_value(const uint8_t *txt, uint16_t length, const char *key, char (&out)[64]) {
  // Zeroing the whole buffer also ends the string: TXT values carry no terminator, and at most 63
  // of the 64 bytes are written below.
  std::memset(out, 0, sizeof out);
  if (txt == nullptr) {
    return false;
  }
  uint8_t value_length = 0;
  const void *value = TXTRecordGetValuePtr(length, txt, key, &value_length);
  // A value of 64 bytes is refused rather than cut, since it would leave no room for the closing
  // zero; 63 is the longest accepted.
  if (value == nullptr || value_length == 0 || value_length >= sizeof out) {
    return false;
  }
  std::memcpy(out, value, value_length);
  return true;
}

}  // namespace

extern "C" {

void dr_device_init_packet(dr_device *device, dgcp_packet *packet, uint16_t opcode) {
  arcp_msg_head_init_vers(&packet->message.header, dr_device_get_request_version(device), 0, opcode);
}

aud_error_t dr_device_send_message_to_device(dr_device *device, dr_request_id request, dgcp_packet *packet) {
  // A failed send leaves the request allocated, so the caller has to cancel or complete it, as
  // dr_device_send_request does.
  if (device->via_ddm) {
    return dr_devices_send_message_via_ddm(device->set, request, packet, device->routing_address);
  }
  return dr_devices_send_message(device->set, request, packet, device->addresses);
}

aud_error_t dr_device_extract_arcp_info(dr_device *device, const uint8_t *txt, uint16_t txt_length) {
  aud_log_t *log = dr_device_log(device);
  char value[64];
  if (!txt_value(txt, txt_length, "arcp_vers", value)) {
    aud_log(log, AUD_LOGLEVEL_ERROR, "%s: txt record has missing or empty field 'arcp_vers'\n", __func__);
    return AUD_ERR_NOTFOUND;
  }
  unsigned major = 0, minor = 0, patch = 0;
  // All three numbers must be present here, so "2.6" is an error; router_vers below is read more
  // leniently.
  if (std::sscanf(value, "%u.%u.%u", &major, &minor, &patch) != 3) {
    aud_log(log, AUD_LOGLEVEL_ERROR, "%s: error parsing txt record field 'arcp_vers'\n", __func__);
    return AUD_ERR_NOTFOUND;
  }
  // Packs the version so that plain integer comparison orders it: 2.6.3 becomes 2 << 12 | 6 << 8 |
  // 3 = 0x2603. Each part is masked to its field, so a minor of 16 would be stored as 0. The value
  // stays set even when router_vers then fails.
  device->arcp_version = static_cast<uint16_t>((major & 0xF) << 12 | (minor & 0xF) << 8 | (patch & 0xFF));
  aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: device %s has arcp version %u.%u.%u (0x%04x)\n", __func__,
          device->opened_name, major, minor, patch, device->arcp_version);
  if (!txt_value(txt, txt_length, "router_vers", value)) {
    aud_log(log, AUD_LOGLEVEL_ERROR, "%s: txt record has missing or empty field 'router_vers'\n", __func__);
    return AUD_ERR_NOTFOUND;
  }
  // The parts are cleared because sscanf leaves unmatched ones untouched: "4" reads as 4.0.0
  // instead of inheriting the ARCP minor and patch. Only a major of 0, parsed or left over from a
  // failed parse, is an error.
  major = minor = patch = 0;
  std::sscanf(value, "%u.%u.%u", &major, &minor, &patch);
  if (major == 0) {
    aud_log(log, AUD_LOGLEVEL_ERROR, "%s: error parsing txt record field 'router_vers'\n", __func__);
    return AUD_ERR_NOTFOUND;
  }
  device->router_major = static_cast<uint8_t>(major);
  device->router_minor = static_cast<uint8_t>(minor);
  device->router_patch = static_cast<uint16_t>(patch);
  aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: device %s has apec version %u.%u.%u\n", __func__, device->opened_name,
          major, minor, patch);
  return AUD_SUCCESS;
}

void dr_device_handle_socket_response(dr_device *device, dr_request_id request, const aud_sockaddr *source,
                                      const dgcp_header *message) {
  // An answer counts only when it comes from the address and port of one of the device's slots (or, for a
  // device behind the local datagram socket, from its path); anything else is dropped and the request keeps
  // waiting.
  bool known = false;
  // A null source skips the loop, so the message counts as unknown and is dropped.
  for (unsigned i = 0; source != nullptr && i < dr_device_addresses_num_addresses(device->addresses); i++) {
    const aud_sockaddr *slot = dr_device_addresses_address_at_index(device->addresses, i);
    if (slot == nullptr || slot->any.family != source->any.family) {
      continue;
    }
    // IPv4 slots are compared on address and port alone, local sockets through aud_sockaddr_equal;
    // a slot of another family can't match.
    if (slot->any.family == AF_INET
            ? slot->inet.addr == source->inet.addr && slot->inet.port == source->inet.port
            : slot->any.family == AF_UNIX && aud_sockaddr_equal(slot, source) != 0) {
      known = true;
      break;
    }
  }
  if (!known) {
    aud_log(dr_device_log(device), AUD_LOGLEVEL_ERROR,
            "%s: Message source port does not match any known addresses!\n", __func__);
    return;
  }
  // The null headers mark a response that came without domain routing headers.
  dr_device_handle_response_internal(device, request, message, nullptr);
}

void dr_device_handle_domain_response(dr_device *device, dr_request_id request, const dgcp_header *message,
                                      const dpp_domain_packet_read_routing_headers *headers) {
  // Unlike an unknown socket source, which leaves the request waiting, a domain response for a
  // device not reached through the Domain Manager ends the request at once and puts the device in
  // the error state.
  if (!device->via_ddm) {
    aud_log(dr_device_log(device), AUD_LOGLEVEL_ERROR, "%s: Message not requested via DDM!\n", __func__);
    dr_devices_complete_request(device->set, request, AUD_ERR_ADDRNOTAVAIL);
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, AUD_ERR_INVALIDDATA,
                        "Device domain address not set");
    return;
  }
  dr_device_handle_response_internal(device, request, message, headers);
}

}  // extern "C"
