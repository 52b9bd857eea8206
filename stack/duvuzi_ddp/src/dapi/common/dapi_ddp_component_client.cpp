/*
 * Turns the C handle functions into virtual calls on the endpoint object, so the same entry points
 * serve whichever kind of endpoint lies behind the handle. A null handle or record is caught here:
 * setters do nothing, packet functions return AUD_ERR_INVALIDPARAMETER and getters return null.
 * Packet, request and header pointers are mostly forwarded unchecked, which leaves their checks to
 * the endpoint methods.
 */
#include "dapi/dapi_ddp_internal.h"

extern "C" {

// The virtual destructor lets this free the derived endpoint through the base handle; null is a
// no-op. A receive callback may delete its own endpoint, since the destructor signals the running
// message walk.
void dapi_ddp_component__delete(dapi_ddp_component *component) {
  delete component;
}

void dapi_ddp_component__set_on_recv_msg(dapi_ddp_component *component, dapi_ddp_component__on_recv_msg_fn fn,
                                         void *context) {
  if (component) {
    component->set_on_recv_msg(fn, context);
  }
}

void dapi_ddp_component__set_on_event(dapi_ddp_component *component, dapi_ddp_component__on_event_fn fn,
                                      void *context) {
  if (component) {
    component->set_on_event(fn, context);
  }
}

aud_error_t dapi_ddp_component__init_packet_to_ddm(dapi_ddp_component *component,
                                                   ddp_packet_write_info *packet) {
  return component ? component->init_packet_to_ddm(packet) : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t dapi_ddp_component__init_packet_to_address(dapi_ddp_component *component,
                                                       ddp_packet_write_info *packet,
                                                       ddp_domain_routing_address address) {
  return component ? component->init_packet_to_address(packet, address) : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t dapi_ddp_component__init_packet_response(dapi_ddp_component *component,
                                                     ddp_packet_write_info *packet,
                                                     const ddp_domain_routing_extensions *request) {
  return component ? component->init_packet_response(packet, request) : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t dapi_ddp_component__send_packet(dapi_ddp_component *component, ddp_packet_write_info *packet) {
  return component ? component->send_packet(packet) : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t dapi_ddp_component__on_inbound_packet(dapi_ddp_component *component,
                                                  const ddp_packet_read_info *packet,
                                                  const dpp_domain_packet_read_routing_headers *headers) {
  return component ? component->on_inbound_packet(packet, headers) : AUD_ERR_INVALIDPARAMETER;
}

dapi_ddp_component *dapi_ddp_component__on_recv_msg_get_client(
    const dapi_ddp_component__on_recv_msg *received) {
  return received ? received->component : nullptr;
}

const ddp_packet_read_info *dapi_ddp_component__on_recv_msg_get_packet(
    const dapi_ddp_component__on_recv_msg *received) {
  return received ? received->packet : nullptr;
}

const ddp_message_read_info *dapi_ddp_component__on_recv_msg_get_message(
    const dapi_ddp_component__on_recv_msg *received) {
  // Points into the record itself, which the walk refills for each message, so a kept pointer
  // would show the next message or dangle after the walk.
  return received ? &received->message : nullptr;
}

aud_error_t dapi_ddp_component__on_recv_msg_init_response_packet(
    const dapi_ddp_component__on_recv_msg *received, ddp_packet_write_info *packet) {
  // The headers are tested because the call below takes the address of a member through them;
  // packet is left to the endpoint.
  if (!received || !received->component || !received->headers) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return received->component->init_packet_response(packet, &received->headers->extensions);
}

}  // extern "C"
