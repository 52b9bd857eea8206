/*
 * Implements the endpoint side of the demultiplexer: a component starts packets in the
 * demultiplexer's buffer, sends them through it under its own component id, and receives what is
 * routed to that id. The C functions at the end create endpoints and reach them through the base
 * type. A packet has to be started with one of the init methods before it is filled and sent.
 */
#include "dapi/dapi_ddp_internal.h"

#include <new>

aud_error_t dapi_ddp_demux_component::send_packet(ddp_packet_write_info *packet) {
  return dapi_ddp_demux__process_outbound_packet(demux_, packet, component_id_);
}

aud_error_t dapi_ddp_demux_component::init_packet_to_address(ddp_packet_write_info *packet,
                                                             ddp_domain_routing_address address) {
  aud_error_t result = dapi_ddp_demux__init_packet(demux_, packet, nullptr);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The demultiplexer stamps this component into the source when the request is sent.
  return ddp_packet_write_add_destination_with_source(packet, address, ddp_domain_routing_address{0, 0});
}

aud_error_t dapi_ddp_demux_component::init_packet_response(ddp_packet_write_info *packet,
                                                           const ddp_domain_routing_extensions *request) {
  // A null request must be stopped here, because the demultiplexer takes null to mean a plain
  // packet and would build one without a response direction or addresses.
  if (!request) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return dapi_ddp_demux__init_packet(demux_, packet, request);
}

extern "C" {

dapi_ddp_component *dapi_ddp_component__new(dapi_ddp_demux *demux, uint16_t component_id) {
  return new (std::nothrow) dapi_ddp_demux_component(demux, component_id);
}

void dapi_ddp_component__set_component_id(dapi_ddp_component *component, uint16_t component_id) {
  if (auto *endpoint = dynamic_cast<dapi_ddp_demux_component *>(component)) {
    endpoint->set_component_id(component_id);
  }
}

aud_error_t dapi_ddp_demux_component__on_inbound_packet(
    dapi_ddp_component *component, const ddp_packet_read_info *packet,
    const dpp_domain_packet_read_routing_headers *headers) {
  // The cast yields null for a null pointer as well as for another kind of component, so both end
  // in AUD_ERR_INVALIDPARAMETER.
  auto *endpoint = dynamic_cast<dapi_ddp_demux_component *>(component);
  if (!endpoint) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return endpoint->on_inbound_packet(packet, headers);
}

}  // extern "C"
