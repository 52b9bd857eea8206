/*
 * Builds and reads the routing part of DDP packet headers and decides which component a received
 * packet goes to. Addresses travel as destination and source header extensions; writers insert
 * them into a header that was initialised with room reserved, and responses take theirs swapped
 * from the request. On the way in, the extensions are located, decoded into device and component
 * ids, and then judged by the routing rules. Decoded headers keep pointers into the packet, so
 * they are valid only while its buffer is, and one function here writes back through them.
 */
#include "ddp_domain.h"

#include "ddp_fields.h"

using duvuzi_ddp::get_u16;
using duvuzi_ddp::get_u32;
using duvuzi_ddp::put_u16;
using duvuzi_ddp::put_u32;

namespace {

aud_error_t insert_address(ddp_packet_write_info *packet, uint8_t type, ddp_domain_routing_address address) {
  uint8_t *extension = nullptr;
  const aud_error_t result =
      ddp_packet_insert_hdr_extension(packet->buf, type, DDP_ROUTING_EXTENSION_LENGTH, &extension);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The address follows two leading bytes of the extension: device id at 2 to 5, component id at 6
  // to 7. The readers skip the same two bytes.
  put_u32(extension + 2, address.device_id);
  put_u16(extension + 6, address.component_id);
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

aud_error_t ddp_domain_packet_header_init(ddp_packet_write_info *packet, uint8_t *buf, size_t capacity,
                                          uint16_t extra_extension_bytes) {
  // Keeps the sum within 16 bits; otherwise the cast below would wrap and reserve far too little
  // room.
  if (extra_extension_bytes > 0xffff - DDP_DOMAIN_ROUTING_AREA_LENGTH) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return ddp_packet_init_write_with_extension(
      packet, buf, capacity, static_cast<uint16_t>(extra_extension_bytes + DDP_DOMAIN_ROUTING_AREA_LENGTH));
}

aud_error_t ddp_domain_packet_header_init_response(ddp_packet_write_info *packet, uint8_t *buf,
                                                   size_t capacity, uint16_t extra_extension_bytes,
                                                   const ddp_domain_routing_extensions *request) {
  const aud_error_t result = ddp_domain_packet_header_init(packet, buf, capacity, extra_extension_bytes);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The direction is set even when no request is given; in that case the caller has to add the
  // addresses.
  ddp_packet_write_apply_direction(packet, DDP_DIRECTION_RESPONSE);
  if (!request) {
    return AUD_SUCCESS;
  }
  return ddp_packet_write_add_reverse_address(packet, request);
}

aud_error_t ddp_packet_write_add_destination_with_source(ddp_packet_write_info *packet,
                                                         ddp_domain_routing_address destination,
                                                         ddp_domain_routing_address source) {
  if (!packet || !packet->buf) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const aud_error_t result = insert_address(packet, DDP_HEADER_EXTENSION_DESTINATION, destination);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return insert_address(packet, DDP_HEADER_EXTENSION_SOURCE, source);
}

// A request from 7:3 to 9:5, written as device:component, gets a reply with destination 7:3 and
// source 9:5. An address the request lacks is left out of the reply without an error. The
// request's pointers are read while the new packet is being written, so they must not point into
// the same buffer.
aud_error_t ddp_packet_write_add_reverse_address(ddp_packet_write_info *packet,
                                                 const ddp_domain_routing_extensions *request) {
  if (!packet || !packet->buf || !request) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_error_t result = AUD_SUCCESS;
  if (request->source) {
    result = insert_address(packet, DDP_HEADER_EXTENSION_DESTINATION,
                            ddp_domain_routing_address_from_raw(request->source + 2));
    if (result != AUD_SUCCESS) {
      return result;
    }
  }
  if (request->destination) {
    result = insert_address(packet, DDP_HEADER_EXTENSION_SOURCE,
                            ddp_domain_routing_address_from_raw(request->destination + 2));
  }
  return result;
}

ddp_domain_routing_address ddp_domain_routing_address_from_raw(const uint8_t raw[6]) {
  return ddp_domain_routing_address{get_u32(raw), get_u16(raw + 4)};
}

// Finds the first destination and the first source extension and ignores later ones of the same
// type, though a too short duplicate still fails the call. The results point at the start of the
// extension, so the address begins 2 bytes in. Without any extensions the error from the first
// step is returned, with both pointers null.
aud_error_t ddp_domain_packet_get_routing_extensions(const ddp_packet_read_info *packet,
                                                     ddp_domain_routing_extensions *extensions) {
  if (!packet || !extensions) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  extensions->destination = nullptr;
  extensions->source = nullptr;
  ddp_header_extension_read_info walk;
  // A first step that finds nothing means the packet has no extensions.
  aud_error_t result = ddp_packet_header_extension_read_first(packet, &walk);
  if (result != AUD_SUCCESS) {
    return result;
  }
  while (result == AUD_SUCCESS) {
    const bool routing =
        walk.type == DDP_HEADER_EXTENSION_DESTINATION || walk.type == DDP_HEADER_EXTENSION_SOURCE;
    if (routing && walk.length < DDP_ROUTING_EXTENSION_LENGTH) {
      // Its address would be read from whatever follows it.
      return AUD_ERR_INVALIDDATA;
    }
    if (walk.type == DDP_HEADER_EXTENSION_DESTINATION && !extensions->destination) {
      extensions->destination = walk.extension;
    } else if (walk.type == DDP_HEADER_EXTENSION_SOURCE && !extensions->source) {
      extensions->source = walk.extension;
    }
    result = ddp_packet_header_extension_read_next(&walk);
  }
  // Running out of extensions is the normal end of the walk; any other code is a real error and is
  // passed on.
  return result == AUD_ERR_NOTFOUND ? AUD_SUCCESS : result;
}

// The destination is mandatory and the source optional, so callers that need a source must check
// its pointer: a missing one decodes as 0:0, just like an address of zeros. The source is filled
// in first and is available even when AUD_ERR_NOTFOUND is returned.
aud_error_t ddp_domain_packet_read_routing_headers(const ddp_packet_read_info *packet,
                                                   dpp_domain_packet_read_routing_headers *headers) {
  if (!packet || !packet->packet || !headers) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *headers = dpp_domain_packet_read_routing_headers{};
  headers->direction = ddp_packet_read_direction(packet);
  const aud_error_t result = ddp_domain_packet_get_routing_extensions(packet, &headers->extensions);
  if (result != AUD_SUCCESS) {
    return result;
  }
  if (headers->extensions.source) {
    headers->source = ddp_domain_routing_address_from_raw(headers->extensions.source + 2);
  }
  if (!headers->extensions.destination) {
    return AUD_ERR_NOTFOUND;
  }
  headers->destination = ddp_domain_routing_address_from_raw(headers->extensions.destination + 2);
  return AUD_SUCCESS;
}

// Fills in the sender's component id when the source was left at 0, in the packet and in the
// decoded copy so that the two agree. The device id is not touched. Use it only on headers read
// from a writable buffer, since it casts away const.
void duvuzi_ddp_apply_return_path_from_local(dpp_domain_packet_read_routing_headers *headers,
                                             uint16_t local_component_id) {
  if (!headers || !headers->extensions.source || headers->source.component_id != 0) {
    return;
  }
  // The headers were read back from the send buffer, which is ours to write.
  put_u16(const_cast<uint8_t *>(headers->extensions.source) + 6, local_component_id);
  headers->source.component_id = local_component_id;
}

// Works in two modes. With equal local and default ids the destination component is used directly;
// otherwise packets for other devices go to the default component. Headers may be partly filled
// when an error is returned.
aud_error_t duvuzi_ddp_route_inbound_packet(const ddp_packet_read_info *packet, uint32_t local_device_id,
                                            uint16_t local_component_id, uint16_t default_component_id,
                                            dpp_domain_packet_read_routing_headers *headers) {
  if (!packet || !headers) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const aud_error_t result = ddp_domain_packet_read_routing_headers(packet, headers);
  if (result != AUD_SUCCESS) {
    return result;
  }
  const ddp_domain_routing_address &destination = headers->destination;
  if (destination.component_id == DDP_COMPONENT_ID_INVALID) {
    return AUD_ERR_INVALIDDATA;
  }
  if (local_component_id == default_component_id) {
    // Here the device must be named explicitly, as 0 is refused. It is compared with the local
    // device only if that is known, so a local id of 0 accepts any nonzero device.
    if (destination.device_id == 0) {
      return AUD_ERR_INVALIDDATA;
    }
    if (local_device_id != 0 && local_device_id != destination.device_id) {
      return AUD_ERR_HOSTUNREACH;
    }
    headers->routed_component_id = destination.component_id;
    return AUD_SUCCESS;
  }
  // With local device 16, local component 2 and default 1, a packet to 16:5 or 0:5 is routed to 5,
  // one to 32:5 goes to 1, and one to 16:2 is refused because it would return to the local
  // component.
  if (destination.device_id == 0 || destination.device_id == local_device_id) {
    if (destination.component_id == local_component_id) {
      return AUD_ERR_INVALIDDATA;
    }
    headers->routed_component_id = destination.component_id;
  } else {
    headers->routed_component_id = default_component_id;
  }
  // In this mode a request must come from the local component itself. Zero in either half of the
  // source counts as not filled in and is accepted; responses and packets without a source are not
  // checked.
  if (headers->direction == DDP_DIRECTION_REQUEST && headers->extensions.source) {
    const ddp_domain_routing_address &source = headers->source;
    if ((source.device_id != 0 && source.device_id != local_device_id) ||
        (source.component_id != 0 && source.component_id != local_component_id)) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  return AUD_SUCCESS;
}

}  // extern "C"
