/*
 * Writes and reads messages that carry an ARCP block on the DDP message heap. The fixed payload
 * holds just the block's length and a reference to it, so the writer allocates the payload first
 * and then the data. The reader goes the other way: it validates the message, takes id and status,
 * and resolves the reference only when the status is zero.
 */
#include "ddp_domain.h"

#include "ddp_fields.h"

#include <cstring>

using duvuzi_ddp::get_u16;
using duvuzi_ddp::put_u16;

namespace {

constexpr uint16_t kArcpPayloadLength = 8;
constexpr uint16_t kArcpResponseMinimum = 12;
constexpr uint16_t kArcpResponseWithBodyMinimum = 20;

}  // namespace

extern "C" {

aud_error_t ddp_domain_write_arcp_message(ddp_message_write_info *message, const uint8_t *arcp,
                                          uint16_t length) {
  if (!message || !arcp || length == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_error_t result = ddp_message_allocate_payload(message, kArcpPayloadLength);
  if (result != AUD_SUCCESS) {
    return result;
  }
  uint8_t *payload = message->payload;
  // Clears bytes 4 to 7, which no later line fills.
  std::memset(payload, 0, kArcpPayloadLength);
  uint16_t ref = 0;
  if (!ddp_message_allocate_data(message, &ref, length, arcp)) {
    return AUD_ERR_NOMEMORY;
  }
  put_u16(payload, length);
  // The reference is copied as it stands, not through put_u16: the allocator's value is taken to
  // be in wire order already, and swapping it again would break it on a little-endian host.
  std::memcpy(payload + 2, &ref, 2);
  return AUD_SUCCESS;
}

// Success means the response was readable, not that the request worked: with a nonzero status the
// block stays null and its length 0. Callers must check both status and pointer. If the body is
// malformed, status and request id have already been written despite the error.
aud_error_t ddp_domain_read_arcp_response(const ddp_message_read_info *message, uint16_t *status,
                                          uint16_t *request_id, const uint8_t **arcp, uint16_t *arcp_length) {
  if (!message || !status || !request_id || !arcp || !arcp_length) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (message->opcode != DDP_OP_ARCP || message->length < kArcpResponseMinimum) {
    return AUD_ERR_INVALIDDATA;
  }
  uint16_t id = 0, code = 0;
  aud_error_t result = ddp_message_read_request_id(message, &id);
  if (result == AUD_SUCCESS) {
    result = ddp_message_read_status(message, &code);
  }
  if (result != AUD_SUCCESS) {
    return result;
  }
  *arcp = nullptr;
  *arcp_length = 0;
  *status = code;
  *request_id = id;
  if (code != 0) {
    return AUD_SUCCESS;
  }
  // The length and the reference must come from the payload itself.
  if (message->length < kArcpResponseWithBodyMinimum || message->payload_length < 4) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint16_t length = get_u16(message->payload);
  const uint16_t ref = get_u16(message->payload + 2);
  // A zero reference means no block, so the announced length is ignored and reported as 0.
  if (ref == 0) {
    return AUD_SUCCESS;
  }
  const auto *bytes = static_cast<const uint8_t *>(ddp_heap_resolve_sized(message, ref, length));
  if (!bytes) {
    return AUD_ERR_INVALIDDATA;
  }
  *arcp = bytes;
  *arcp_length = length;
  return AUD_SUCCESS;
}

}  // extern "C"
