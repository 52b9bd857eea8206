/*
 * Translates conmon messages between DDP wire form and C records. Writers allocate a fixed
 * payload, clear it, fill its big-endian fields and put variable data such as names or message
 * bytes on the message heap, storing a reference to it. Readers check opcode and length before
 * touching fields, then resolve the references, where zero means absent and a nonzero one that
 * does not resolve is an error. Pointers in the records come from those heap lookups and are not
 * copied here, so treat them as tied to the received message.
 */
#include "ddp_domain.h"

#include "ddp_fields.h"

#include <cstring>

using duvuzi_ddp::get_u16;
using duvuzi_ddp::get_u32;
using duvuzi_ddp::put_u16;
using duvuzi_ddp::put_u32;

namespace {

constexpr uint16_t kControlPayloadLength = 12;
constexpr uint16_t kMonitoringMinimum = 24;
constexpr uint16_t kMonitoringFieldsLength = 8;
constexpr uint16_t kRegisterPayloadLength = 32;
constexpr uint16_t kSubscribePayloadLength = 36;
// Covers the whole status record counted from the message head, so the shared reader below can
// form its pointer without running past the end.
constexpr uint16_t kSubscriptionStatusMinimum =
    DDP_CONMON_SUBSCRIPTION_STATUS_OFFSET + DDP_CONMON_SUBSCRIPTION_STATUS_SIZE;

// Both types are copied to and from the wire with memcpy using literal sizes, so a change in their
// layout must stop the build.
static_assert(sizeof(daved_domain_uuid) == 16, "a domain UUID is 16 bytes on the wire");
static_assert(sizeof(daved_id64) == 8, "an id64 is 8 bytes on the wire");

// Stores a heap reference that is already in wire order; put_u16 would swap its bytes a second
// time on a little-endian host.
void copy_ref(uint8_t *field, uint16_t ref_be) {
  std::memcpy(field, &ref_be, 2);
}

// Shared by monitoring requests and events, which are checked against the same opcode and layout.
// Fields sit at 0 for length, 2 for the message reference, 4 for channel type and 6 for the name
// reference, which makes up the 8 bytes required. Outputs are written only at the end, so a
// failure leaves them untouched.
aud_error_t read_monitoring(const ddp_message_read_info *message, uint16_t *request_id,
                            ddp_conmon_monitoring_message *record) {
  if (!message || !request_id || !record) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (message->opcode != DDP_OP_CONMON_MONITORING || message->length < kMonitoringMinimum ||
      message->payload_length < kMonitoringFieldsLength) {
    return AUD_ERR_INVALIDDATA;
  }
  uint16_t id = 0;
  const aud_error_t result = ddp_message_read_request_id(message, &id);
  if (result != AUD_SUCCESS) {
    return result;
  }
  const uint8_t *payload = message->payload;
  const uint16_t length = get_u16(payload);
  const uint16_t message_ref = get_u16(payload + 2);
  const uint16_t name_ref = get_u16(payload + 6);
  ddp_conmon_monitoring_message out{};
  out.channel_type = get_u16(payload + 4);
  if (message_ref != 0) {
    out.conmon_message = static_cast<const uint8_t *>(ddp_heap_resolve_sized(message, message_ref, length));
    if (!out.conmon_message) {
      return AUD_ERR_INVALIDDATA;
    }
    // Set only with a resolved message, so a null message is paired with length 0 even if the wire
    // announced more.
    out.conmon_message_length = length;
  }
  if (name_ref != 0) {
    out.device_name = ddp_heap_read_string(message, name_ref);
    if (!out.device_name) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  *request_id = id;
  *record = out;
  return AUD_SUCCESS;
}

// The caller passes the opcode, since subscribe responses and status requests carry the same
// record at the same offset. The request id is stored before the record is parsed, so it may be
// set even when an error is returned.
aud_error_t read_status_message(const ddp_message_read_info *message, uint16_t opcode, uint16_t *request_id,
                                ddp_conmon_subscription_status *status) {
  if (!message || !request_id || !status) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (message->opcode != opcode || message->length < kSubscriptionStatusMinimum) {
    return AUD_ERR_INVALIDDATA;
  }
  uint16_t id = 0;
  const aud_error_t result = ddp_message_read_request_id(message, &id);
  if (result != AUD_SUCCESS) {
    return result;
  }
  *request_id = id;
  return ddp_conmon_read_conmon_subscription_status(
      message, message->head + DDP_CONMON_SUBSCRIPTION_STATUS_OFFSET, status);
}

}  // namespace

extern "C" {

aud_error_t ddp_domain_write_conmon_set_domain_payload(ddp_message_write_info *message,
                                                       const daved_domain_uuid *domain) {
  if (!message || !domain) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const aud_error_t result = ddp_message_allocate_payload(message, sizeof *domain);
  if (result != AUD_SUCCESS) {
    return result;
  }
  std::memcpy(message->payload, domain, sizeof *domain);
  return AUD_SUCCESS;
}

// Joins head and body into one heap block. The head is required; the body may be null if its
// length is 0.
aud_error_t ddp_domain_write_conmon_control_payload(ddp_message_write_info *message, uint16_t channel_type,
                                                    const uint8_t *head, uint16_t head_length,
                                                    const uint8_t *body, uint16_t body_length) {
  if (!message || !head || head_length == 0 || (body_length != 0 && !body)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The sum is taken in size_t because it may exceed the 16-bit length field: 65000 + 600 is
  // 65600, which would be cut to 64 and then overrun the allocated block.
  const size_t total = static_cast<size_t>(head_length) + body_length;
  if (total > 0xffff) {
    return AUD_ERR_NOMEMORY;
  }
  aud_error_t result = ddp_message_allocate_payload(message, kControlPayloadLength);
  if (result != AUD_SUCCESS) {
    return result;
  }
  uint8_t *payload = message->payload;
  std::memset(payload, 0, kControlPayloadLength);
  uint16_t ref = 0;
  auto *data = static_cast<uint8_t *>(
      ddp_message_allocate_on_heap_no_zero(message, &ref, static_cast<uint16_t>(total)));
  if (!data) {
    return AUD_ERR_NOMEMORY;
  }
  std::memcpy(data, head, head_length);
  if (body_length) {
    std::memcpy(data + head_length, body, body_length);
  }
  // The padding would otherwise carry whatever the send buffer held from an earlier packet.
  std::memset(data + total, 0, ((total + 3) & ~static_cast<size_t>(3)) - total);
  put_u16(payload, static_cast<uint16_t>(total));
  copy_ref(payload + 2, ref);
  put_u16(payload + 4, channel_type);
  return AUD_SUCCESS;
}

aud_error_t ddp_domain_read_conmon_monitoring_request(const ddp_message_read_info *message,
                                                      uint16_t *request_id,
                                                      ddp_conmon_monitoring_message *record) {
  return read_monitoring(message, request_id, record);
}

aud_error_t ddp_domain_read_conmon_monitoring_event(const ddp_message_read_info *message,
                                                    uint16_t *request_id,
                                                    ddp_conmon_monitoring_message *record) {
  return read_monitoring(message, request_id, record);
}

// Numbers are written big-endian, while the domain and multicast group are copied byte for byte
// and must therefore already be in wire order.
aud_error_t ddp_domain_write_conmon_register_payload(ddp_message_write_info *message,
                                                     const ddp_conmon_registration *registration) {
  if (!message || !registration) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const aud_error_t result = ddp_message_allocate_payload(message, kRegisterPayloadLength);
  if (result != AUD_SUCCESS) {
    return result;
  }
  uint8_t *payload = message->payload;
  std::memset(payload, 0, kRegisterPayloadLength);
  put_u16(payload + 0, registration->enable ? 1 : 0);
  put_u16(payload + 2, registration->channel_type);
  put_u16(payload + 4, registration->direction);
  put_u16(payload + 6, registration->port);
  std::memcpy(payload + 8, &registration->domain, 16);
  put_u32(payload + 24, 1);
  // For other channel types these four bytes keep the zeros from the memset, whatever the
  // registration holds.
  if (registration->channel_type == DDP_CONMON_CHANNEL_TYPE_VENDOR_BROADCAST) {
    std::memcpy(payload + 28, &registration->multicast_group, 4);
  }
  return AUD_SUCCESS;
}

// An empty or null device name leaves the reference at zero, the same value the readers here treat
// as no name. The local address is copied raw, so it must be in wire order. If the name does not
// fit the heap, the call fails with the payload already allocated, and the message should not be
// sent.
aud_error_t ddp_domain_write_conmon_subscribe_payload(ddp_message_write_info *message,
                                                      const ddp_conmon_subscription *subscription) {
  if (!message || !subscription) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const aud_error_t result = ddp_message_allocate_payload(message, kSubscribePayloadLength);
  if (result != AUD_SUCCESS) {
    return result;
  }
  uint8_t *payload = message->payload;
  std::memset(payload, 0, kSubscribePayloadLength);
  put_u16(payload + 0, subscription->first_word);
  put_u16(payload + 2, subscription->enable ? 1 : 0);
  put_u16(payload + 4, subscription->channel_type);
  put_u16(payload + 6, subscription->port);
  if (subscription->device_name && subscription->device_name[0]) {
    uint16_t ref = 0;
    if (!ddp_message_allocate_string(message, &ref, subscription->device_name)) {
      return AUD_ERR_NOBUFS;
    }
    copy_ref(payload + 8, ref);
  }
  std::memcpy(payload + 12, &subscription->domain, 16);
  std::memcpy(payload + 28, &subscription->local_address, 4);
  return AUD_SUCCESS;
}

aud_error_t ddp_domain_read_conmon_subscribe_response(const ddp_message_read_info *message,
                                                      uint16_t *request_id,
                                                      ddp_conmon_subscription_status *status) {
  return read_status_message(message, DDP_OP_CONMON_SUBSCRIBE, request_id, status);
}

aud_error_t ddp_domain_read_conmon_subscription_status_request(const ddp_message_read_info *message,
                                                               uint16_t *request_id,
                                                               ddp_conmon_subscription_status *status) {
  return read_status_message(message, DDP_OP_CONMON_SUBSCRIPTION_STATUS, request_id, status);
}

// Parses one record at a position the caller chooses inside the message. The message itself is
// needed too, because the device name is a heap reference and not part of the record. The result
// is built in a local and copied out on success, so an error leaves status as it was.
aud_error_t ddp_conmon_read_conmon_subscription_status(const ddp_message_read_info *message,
                                                       const uint8_t *raw,
                                                       ddp_conmon_subscription_status *status) {
  if (!message || !message->head || !raw || !status) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The whole record must lie between the message head and its end, since the reads below use
  // fixed offsets up to byte 45 without further checks.
  if (raw < message->head || raw + DDP_CONMON_SUBSCRIPTION_STATUS_SIZE > message->head + message->length) {
    return AUD_ERR_INVALIDDATA;
  }
  ddp_conmon_subscription_status out{};
  out.index = get_u16(raw + 0);
  out.channel_type = get_u16(raw + 2);
  out.port = get_u16(raw + 4);
  const uint16_t name_ref = get_u16(raw + 6);
  if (name_ref != 0) {
    out.device_name = ddp_heap_read_string(message, name_ref);
    if (!out.device_name) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  std::memcpy(&out.domain, raw + 8, 16);
  out.status = get_u16(raw + 24);
  out.process_id = get_u16(raw + 26);
  std::memcpy(&out.device_id, raw + 28, 8);
  std::memcpy(&out.reserved, raw + 36, 4);
  out.flags = get_u32(raw + 40);
  // Each count is meaningful only if its flag bit is set; with flags 0x2 the available count is
  // reported as 0 and the active one is read from byte 45.
  out.connections_available = (out.flags & 0x1) ? raw[44] : 0;
  out.connections_active = (out.flags & 0x2) ? raw[45] : 0;
  *status = out;
  return AUD_SUCCESS;
}

}  // extern "C"
