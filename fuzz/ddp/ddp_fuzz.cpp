// Walks any input through the DDP reader: packet and extension views, the
// routing decision, the demultiplexer's message walk and every body reader
// (including the heap references each body names).
#include "dapi_ddp_component.h"
#include "ddp_domain.h"
#include "ddp_lookup.h"
#include "ddp_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Reads every byte a reader hands out, so the sanitizers see any pointer that strays.
volatile uint8_t g_sink;

// Storing to a volatile keeps the compiler from dropping the reads. A null pointer reads nothing,
// whatever n is, so callers can pass on a reader's result unchecked.
void touch(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; p && i < n; ++i)
    g_sink = b[i];
}

// The terminator is read as well, hence the + 1; null stands for a string that is absent or was
// refused.
void touch_string(const char *s) {
  if (s)
    touch(s, std::strlen(s) + 1);
}

// The structure is looked at only after a successful read, as its fields are not set beforehand.
void read_lookup_device(const ddp_message_read_info *m, uint16_t ref) {
  ddp_domain_lookup_device d;
  if (ddp_domain_lookup_device_read(m, ref, &d) == AUD_SUCCESS) {
    for (const auto &s : d.services) {
      touch_string(s.type);
      touch(s.txt, s.txt_length);
    }
  }
}

// Runs every body reader on every message without looking at its type, so each reader also meets
// bodies meant for another one. Both the demultiplexer's callback and the direct walk end up here.
void read_bodies(const ddp_message_read_info *m) {
  uint16_t id, status;
  ddp_message_read_request_id(m, &id);
  ddp_message_read_status(m, &status);

  // Any 16-bit word of the payload may be taken for a heap reference; the first
  // 32 words cover every body layout there is.
  for (uint16_t i = 0; m->payload && i + 1 < m->payload_length && i < 64; i += 2) {
    // Big-endian: bytes 0x01 0x20 give the reference 0x0120. With a payload of 5 bytes i takes 0
    // and 2, and the odd last byte is never used as half a word.
    const uint16_t ref = static_cast<uint16_t>((m->payload[i] << 8) | m->payload[i + 1]);
    // The resolver is asked for 8 bytes, so a pointer it returns must be readable for all 8; null
    // is skipped by touch.
    touch(ddp_heap_resolve_sized(m, ref, 8), 8);
    touch_string(ddp_heap_read_string(m, ref));
    read_lookup_device(m, ref);
    ddp_domain_lookup_sdp sdp;
    if (ddp_domain_lookup_sdp_read(m, ref, &sdp) == AUD_SUCCESS) {
      touch_string(sdp.session_name);
      touch_string(sdp.sdp_text);
    }
    ddp_domain_list_item item;
    if (ddp_domain_list_item__read(m, ref, &item) == AUD_SUCCESS) {
      touch_string(item.name);
      touch_string(item.role_name);
    }
  }

  const uint8_t *arcp;
  uint16_t arcp_length;
  // The pointer and length have values only on success, so the touch stays inside the check.
  if (ddp_domain_read_arcp_response(m, &status, &id, &arcp, &arcp_length) == AUD_SUCCESS) {
    touch(arcp, arcp_length);
  }
  ddp_conmon_monitoring_message mon;
  if (ddp_domain_read_conmon_monitoring_request(m, &id, &mon) == AUD_SUCCESS) {
    touch_string(mon.device_name);
    touch(mon.conmon_message, mon.conmon_message_length);
  }
  ddp_conmon_subscription_status sub;
  if (ddp_domain_read_conmon_subscribe_response(m, &id, &sub) == AUD_SUCCESS)
    touch_string(sub.device_name);
  if (ddp_domain_read_conmon_subscription_status_request(m, &id, &sub) == AUD_SUCCESS) {
    touch_string(sub.device_name);
  }
  ddp_domain_list list;
  if (ddp_domain_list_msg__read(m, &list) == AUD_SUCCESS) {
    // The count comes from the message. An item that can't be read is skipped and the loop goes on
    // to the next one.
    for (uint16_t i = 0; i < list.num_items; ++i) {
      ddp_domain_list_item item;
      if (ddp_domain_list_item__read(m, ddp_domain_list_msg__item_ref(&list, i), &item) == AUD_SUCCESS) {
        touch_string(item.name);
        touch_string(item.role_name);
      }
    }
  }
  ddp_domain_lookup_update update;
  // record_ref is followed only when the reader succeeded and marked a record as present. The SDP
  // reader below fills the same structure anew.
  if (ddp_domain_device_lookup_update_payload_read(m, &update) == AUD_SUCCESS && update.record_present) {
    read_lookup_device(m, update.record_ref);
  }
  if (ddp_domain_sdp_lookup_update_payload_read(m, &update) == AUD_SUCCESS && update.record_present) {
    ddp_domain_lookup_sdp sdp;
    if (ddp_domain_lookup_sdp_read(m, update.record_ref, &sdp) == AUD_SUCCESS) {
      touch_string(sdp.session_name);
      touch_string(sdp.sdp_text);
    }
  }
}

// A demultiplexer with a single endpoint, kept for the whole process. Its callbacks hold this
// object's address, so it must not be copied or moved.
struct Target {
  uint8_t send_buffer[1500];
  // Allocated by the member initializer, so it exists before the constructor's body configures it
  // and attaches the endpoint.
  dapi_ddp_demux *demux = dapi_ddp_demux__alloc();
  dapi_ddp_component *endpoint = nullptr;

  Target() {
    dapi_ddp_demux__init(demux, send_buffer, sizeof send_buffer);
    dapi_ddp_demux__config_set_component_id(demux, 1);
    endpoint = dapi_ddp_component__new(demux, 2);
    dapi_ddp_component__set_on_recv_msg(endpoint, &Target::on_message, this);
    // Returns the one endpoint for any component id, so a message isn't lost because its id is
    // unknown.
    dapi_ddp_demux__set_get_component(
        demux, [](void *self, uint16_t) { return static_cast<Target *>(self)->endpoint; }, nullptr, this);
    // Drops the packet and reports success, so replies run through the send path but nothing
    // reaches a network.
    dapi_ddp_demux__set_on_send_packet(
        demux, [](void *, const uint8_t *, size_t) -> aud_error_t { return AUD_SUCCESS; }, nullptr);
  }

  // Called for messages the demultiplexer delivers. It needs nothing from the context pointer, as
  // the message and the component both come with rx.
  static void on_message(void *, const dapi_ddp_component__on_recv_msg *rx) {
    read_bodies(&rx->message);
    // Replies are built from the received addresses.
    ddp_packet_write_info pw;
    if (dapi_ddp_component__on_recv_msg_init_response_packet(rx, &pw) == AUD_SUCCESS) {
      dapi_ddp_component__send_packet(rx->component, &pw);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built on the first input and reused after that, so state the demultiplexer keeps carries over
  // to later inputs.
  static Target target;
  ddp_packet_read_info pr;
  // Everything below works on pr, so an input refused here ends the run.
  if (ddp_packet_init_read(&pr, data, size) != AUD_SUCCESS) {
    return 0;
  }
  ddp_header_extension_read_info walk;
  for (aud_error_t r = ddp_packet_header_extension_read_first(&pr, &walk); r == AUD_SUCCESS;
       r = ddp_packet_header_extension_read_next(&walk)) {
    touch(walk.extension, walk.length);
  }
  dpp_domain_packet_read_routing_headers headers;
  // The decision itself is ignored; the call is made for its reads of the packet. The numbers are
  // fixed, so only the input varies.
  duvuzi_ddp_route_inbound_packet(&pr, 7, 2, 5, &headers);

  // The message walk outside the demultiplexer, on every message even without routing.
  uint16_t offset = 0;
  ddp_message_read_info m;
  // offset is both the start and the result: it begins at 0 and each success moves it to the next
  // message, until the reader reports there is none.
  while (ddp_packet_next_message_offset(&pr, &offset, offset) == AUD_SUCCESS) {
    if (ddp_packet_read_message(&pr, &m, offset) != AUD_SUCCESS)
      break;
    touch(m.head, m.length);
    read_bodies(&m);
  }
  // Sets up pr again from the same bytes through the combined reader, and the demultiplexer then
  // takes that pr. Messages it delivers pass through read_bodies a second time, by way of
  // on_message.
  ddp_packet_init_read_first_message(&pr, &m, data, size);
  dapi_ddp_demux__process_inbound_packet(target.demux, &pr);
  return 0;
}
