/*
 * Keeps an endpoint's callbacks and walks the messages of an inbound packet, calling the receive
 * callback once per message in packet order. The walk tolerates a callback that clears the
 * callback, deletes the endpoint or feeds it another packet.
 */
#include "dapi/dapi_ddp_internal.h"

dapi_ddp_component_common::~dapi_ddp_component_common() {
  if (deleted_during_walk_) {
    *deleted_during_walk_ = true;
  }
}

void dapi_ddp_component_common::set_on_recv_msg(dapi_ddp_component__on_recv_msg_fn fn, void *context) {
  on_recv_msg_ = fn;
  on_recv_msg_context_ = context;
}

void dapi_ddp_component_common::set_on_event(dapi_ddp_component__on_event_fn fn, void *context) {
  on_event_ = fn;
  on_event_context_ = context;
}

aud_error_t dapi_ddp_component_common::init_packet_to_ddm(ddp_packet_write_info *packet) {
  return init_packet_to_address(packet, ddp_domain_routing_address{DDP_DEVICE_ID_DDM, DDP_COMPONENT_ID_DDM});
}

aud_error_t dapi_ddp_component_common::on_inbound_packet(
    const ddp_packet_read_info *packet, const dpp_domain_packet_read_routing_headers *headers) {
  // Tested before the arguments, so without a callback even a null packet gives AUD_ERR_DONE.
  if (!on_recv_msg_) {
    return AUD_ERR_DONE;
  }
  if (!packet || !headers) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dapi_ddp_component__on_recv_msg received{};
  received.component = this;
  received.packet = packet;
  received.headers = headers;
  bool deleted = false;
  // The flag lives on the stack so it outlives the endpoint. Saving the outer pointer supports
  // nesting: the destructor sets just the innermost flag, and each walk passes it outward.
  bool *const outer_walk = deleted_during_walk_;
  deleted_during_walk_ = &deleted;
  aud_error_t result = AUD_SUCCESS;
  uint16_t offset = 0;
  for (;;) {
    // Offset 0 asks for the first message; running out of messages is the normal end and becomes
    // AUD_SUCCESS.
    result = ddp_packet_next_message_offset(packet, &offset, offset);
    if (result == AUD_ERR_NOTFOUND) {
      result = AUD_SUCCESS;
      break;
    }
    if (result == AUD_SUCCESS) {
      result = ddp_packet_read_message(packet, &received.message, offset);
    }
    if (result != AUD_SUCCESS || !on_recv_msg_) {
      // A callback may also have taken the receive callback away.
      break;
    }
    on_recv_msg_(on_recv_msg_context_, &received);
    if (deleted) {
      // Nothing of this endpoint may be touched any more; an enclosing walk stops too.
      if (outer_walk) {
        *outer_walk = true;
      }
      return AUD_SUCCESS;
    }
  }
  deleted_during_walk_ = outer_walk;
  return result;
}
