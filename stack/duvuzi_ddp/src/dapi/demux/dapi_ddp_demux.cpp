/*
 * Connects many components to one transport. Outbound packets are built in a single shared send
 * buffer, read back for checking, completed with the sender's component id and handed to the send
 * callback. Inbound packets are routed by destination component id, and the get-component callback
 * turns that id into the endpoint that receives them. The buffer must be set before a packet is
 * started and the send callback before one is sent; otherwise the calls return
 * AUD_ERR_NOTINITIALISED.
 */
#include "dapi/dapi_ddp_internal.h"

#include <new>

extern "C" {

// Allocation failure comes back as null, because an exception must not cross the C interface.
dapi_ddp_demux *dapi_ddp_demux__alloc(void) {
  return new (std::nothrow) dapi_ddp_demux();
}

void dapi_ddp_demux__free(dapi_ddp_demux *demux) {
  delete demux;
}

// The buffer is kept by pointer, so it must stay valid for as long as packets are built in it.
aud_error_t dapi_ddp_demux__init(dapi_ddp_demux *demux, uint8_t *send_buffer, size_t size) {
  if (!demux || !send_buffer || size == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  demux->send_buffer = send_buffer;
  demux->send_buffer_size = size;
  return AUD_SUCCESS;
}

void dapi_ddp_demux__config_set_component_id(dapi_ddp_demux *demux, uint16_t component_id) {
  if (demux) {
    demux->component_id = component_id;
  }
}

uint16_t dapi_ddp_demux__get_component_id(const dapi_ddp_demux *demux) {
  return demux ? demux->component_id : 0;
}

void dapi_ddp_demux__set_get_component(dapi_ddp_demux *demux, dapi_ddp_demux_get_component_fn fn,
                                       void *reserved, void *context) {
  if (demux) {
    demux->get_component = fn;
    demux->reserved = reserved;
    demux->get_component_context = context;
  }
}

void dapi_ddp_demux__set_on_send_packet(dapi_ddp_demux *demux, dapi_ddp_demux_send_packet_fn fn,
                                        void *context) {
  if (demux) {
    demux->send_packet = fn;
    demux->send_packet_context = context;
  }
}

// Each packet starts at the beginning of the same buffer, so finish with one before starting the
// next. A non-null request yields a response with the addresses already swapped in; with null the
// caller still has to add them.
aud_error_t dapi_ddp_demux__init_packet(dapi_ddp_demux *demux, ddp_packet_write_info *packet,
                                        const ddp_domain_routing_extensions *request) {
  if (!demux || !packet) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!demux->send_buffer) {
    return AUD_ERR_NOTINITIALISED;
  }
  if (request) {
    return ddp_domain_packet_header_init_response(packet, demux->send_buffer, demux->send_buffer_size, 0,
                                                  request);
  }
  return ddp_domain_packet_header_init(packet, demux->send_buffer, demux->send_buffer_size, 0);
}

aud_error_t dapi_ddp_demux__process_outbound_packet(dapi_ddp_demux *demux, ddp_packet_write_info *packet,
                                                    uint16_t sender_component_id) {
  if (!demux || !packet) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!demux->send_packet) {
    return AUD_ERR_NOTINITIALISED;
  }
  // Parsing the written packet in place checks the bytes that will really go out and lets the
  // source id be patched directly into them.
  ddp_packet_read_info view;
  aud_error_t result = ddp_packet_init_read_from_write(&view, packet);
  if (result != AUD_SUCCESS) {
    return result;
  }
  dpp_domain_packet_read_routing_headers headers;
  result = ddp_domain_packet_read_routing_headers(&view, &headers);
  if (result != AUD_SUCCESS) {
    return result;
  }
  if (!headers.extensions.source) {
    return AUD_ERR_INVALIDDATA;
  }
  // For sender 5, a request may carry source component 0, which becomes 5, or 5 itself; 6 is
  // refused. Responses skip this, as their source is copied from the request's destination.
  if (headers.direction == DDP_DIRECTION_REQUEST) {
    if (headers.source.component_id == 0) {
      duvuzi_ddp_apply_return_path_from_local(&headers, sender_component_id);
    } else if (headers.source.component_id != sender_component_id) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  return demux->send_packet(demux->send_packet_context, packet->buf, packet->length);
}

aud_error_t dapi_ddp_demux__process_inbound_packet(dapi_ddp_demux *demux,
                                                   const ddp_packet_read_info *packet) {
  if (!demux || !packet) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dpp_domain_packet_read_routing_headers headers;
  // Passing the same component id twice selects routing by destination component alone, and device
  // id 0 switches off the comparison with the local device.
  const aud_error_t result =
      duvuzi_ddp_route_inbound_packet(packet, 0, demux->component_id, demux->component_id, &headers);
  if (result != AUD_SUCCESS) {
    return result;
  }
  if (!headers.extensions.source) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint16_t routed = headers.routed_component_id;
  if (routed == 0 || routed == DDP_COMPONENT_ID_INVALID) {
    return AUD_ERR_INVALIDDATA;
  }
  if (routed == demux->component_id) {
    // Addressed to the demultiplexer itself: nothing here consumes such packets.
    return AUD_SUCCESS;
  }
  dapi_ddp_component *endpoint =
      demux->get_component ? demux->get_component(demux->get_component_context, routed) : nullptr;
  if (!endpoint) {
    return AUD_ERR_NOTFOUND;
  }
  return dapi_ddp_demux_component__on_inbound_packet(endpoint, packet, &headers);
}

}  // extern "C"
