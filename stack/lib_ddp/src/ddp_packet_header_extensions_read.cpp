/*
 * Walks the header extensions of a packet view in place. The first call locates the area from
 * header byte 7 and the next calls step by the current extension's length, both decoding through
 * read_at. The walk must start with the first call and ends for good at any result other than
 * AUD_SUCCESS.
 */
#include "ddp_packet.h"

#include "ddp_bytes.h"

using lib_ddp::get_u16;

namespace {

// Takes the extension at walk->offset, or reports the end of the list.
aud_error_t read_at(ddp_header_extension_read_info *walk) {
  const size_t offset = walk->offset;
  if (offset + 3 > walk->header_length) {
    return AUD_ERR_NOTFOUND;
  }
  const uint8_t *extension = walk->packet->packet + offset;
  if (extension[0] == 0) {
    return AUD_ERR_NOTFOUND;
  }
  // The low two bits are dropped: a length byte of 10 gives 8, so an extension at offset 8 is
  // followed by one at 16.
  const size_t length = extension[0] & ~3u;
  // A length byte of 1 to 3 names no extension; taking it as a step of 0 would loop.
  if (length == 0 || offset + length > walk->header_length) {
    return AUD_ERR_INVALIDDATA;
  }
  walk->extension = extension;
  walk->length = static_cast<uint8_t>(length);
  walk->type = extension[1];
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

aud_error_t ddp_packet_header_extension_read_first(const ddp_packet_read_info *packet,
                                                   ddp_header_extension_read_info *walk) {
  if (!packet || !packet->packet || !walk) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  walk->packet = packet;
  walk->area_offset = packet->packet[7];
  walk->header_length = get_u16(packet->packet);
  walk->offset = 0;
  walk->extension = nullptr;
  walk->length = 0;
  walk->type = 0;
  if (walk->area_offset == 0) {
    return AUD_ERR_NOTFOUND;
  }
  // read_at checks against the header length alone, so the header must lie inside the packet.
  if (packet->length < walk->header_length) {
    return AUD_ERR_INVALIDDATA;
  }
  walk->offset = walk->area_offset;
  const aud_error_t result = read_at(walk);
  if (result != AUD_SUCCESS) {
    walk->extension = nullptr;
  }
  return result;
}

aud_error_t ddp_packet_header_extension_read_next(ddp_header_extension_read_info *walk) {
  if (!walk || !walk->packet) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (walk->offset == 0 || !walk->extension) {
    return AUD_ERR_INVALIDSTATE;
  }
  walk->offset = static_cast<uint16_t>(walk->offset + walk->length);
  const aud_error_t result = read_at(walk);
  if (result != AUD_SUCCESS) {
    // A null extension marks the walk as over; a further call gets AUD_ERR_INVALIDSTATE.
    walk->extension = nullptr;
  }
  return result;
}

}  // extern "C"
