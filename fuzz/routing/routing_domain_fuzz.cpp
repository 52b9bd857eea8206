// DDP traffic from the Domain Manager into a routing device set in a managed
// domain, through the demultiplexer to the set's routing domain: relayed
// ARCP answers (matched by sequence number), transport errors (matched by
// DDP request id), and the device lookup's messages. One device, looked up
// by name and resolved through the Domain Manager, keeps a request
// outstanding: its capability exchange until it is ACTIVE, then a ping or
// an update of its transmit channels.
//
// Input: byte 0 bits 0-1 pick the form of the rest: 0 a DDP message (head,
// payload, heap) that the harness puts in a packet to the set's component;
// 1 a relayed ARCP answer, bytes 1-2 its DDP status and the rest the ARCP
// message; 2 and 3 a whole DDP packet, its destination component made the
// set's when it names one. Bit 2 stamps the outstanding request's DDP
// request id (forms 0 and 1), bit 3 its ARCP sequence number (form 1); bit
// 4 first answers the outstanding request well, as the simulated device
// would, through the relay; bit 5 makes the ACTIVE device's request a
// channel update rather than a ping; bit 6 sends forms 0 and 1 as requests
// rather than responses.
#include "arcp_bodies.h"
#include "aud_env.h"
#include "aud_event_loop.h"
#include "dapi_core.h"
#include "ddp_packet.h"
#include "dr_device_private.h"
#include "outstanding_request.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using arcp_bodies::Bytes;

Bytes u16(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}
Bytes u32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}
Bytes str(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// One DDP message: head, payload, then heap pieces at the offsets add() hands out.
struct DdpMessage {
  uint16_t opcode, request_id, status;
  Bytes payload;
  Bytes heap;

  uint16_t add(const Bytes &piece) {
    const auto ref = static_cast<uint16_t>(12 + payload.size() + heap.size());
    heap.insert(heap.end(), piece.begin(), piece.end());
    heap.resize((heap.size() + 3) & ~size_t{3}, 0);
    return ref;
  }
  Bytes bytes() const {
    return cat({u16(static_cast<uint16_t>(12 + payload.size() + heap.size())), u16(opcode), u16(4),
                u16(static_cast<uint16_t>(payload.size())), u16(request_id), u16(status), payload, heap});
  }
};

// A relayed ARCP answer: payload {length, reference}; an empty message has reference 0.
DdpMessage relay(uint16_t request_id, uint16_t status, const Bytes &message) {
  DdpMessage m{0x2004, request_id, status, cat({u16(static_cast<uint16_t>(message.size())), u16(0)}), {}};
  if (!message.empty()) {
    const uint16_t ref = m.add(message);
    m.payload[2] = uint8_t(ref >> 8);
    m.payload[3] = uint8_t(ref);
  }
  return m;
}

Bytes txt_record(std::initializer_list<std::string> items) {
  Bytes out;
  for (const std::string &item : items) {
    out.push_back(static_cast<uint8_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

struct Rig {
  aud_env *env = nullptr;
  dapi_core core{};
  dapi_ddp_demux *demux = nullptr;
  uint8_t send_buffer[1500] = {};
  daved_domain_uuid domain{};
  dr_devices *set = nullptr;
  uint16_t component = 0;
  const arcp_bodies::Device sim = arcp_bodies::legacy_profile("preamp", 8);
  dr_device *device = nullptr;
  dr_device *looking = nullptr;
  routing_fuzz::OutstandingRequest outstanding;
  // The opcode and request id of the last message the set sent.
  uint16_t sent_opcode = 0;
  uint16_t sent_request_id = 0;

  Rig() {
    if (aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env) != AUD_SUCCESS) {
      __builtin_trap();
    }
    demux = dapi_ddp_demux__alloc();
    dapi_ddp_demux__init(demux, send_buffer, sizeof send_buffer);
    dapi_ddp_demux__config_set_component_id(demux, 1);
    dapi_ddp_demux__set_get_component(demux, &Rig::endpoint_of, nullptr, this);
    dapi_ddp_demux__set_on_send_packet(demux, &Rig::sent, this);
    const dapi_core_callbacks cb{this,    &Rig::env_kind, &Rig::demux_of, &Rig::domain_info,
                                 nullptr, &Rig::ddm_state};
    std::memset(domain.data, 0x5a, sizeof domain.data);
    if (dapi_core_initialise(&core, env, &cb) != AUD_SUCCESS) {
      __builtin_trap();
    }
    dapi_core_set_component_id_bounds(&core, 1, 0);
    if (dr_devices_new_env(env, &set) != AUD_SUCCESS) {
      __builtin_trap();
    }
    component = dapi_component_get_id(dr_devices_get_component(set));
    outstanding.set = set;
    dapi_core_on_active_domain_changed(&core);
    dapi_core_on_ddm_connection_state_changed(&core);
  }

  static int32_t env_kind(void *) { return 2; }
  static dapi_ddp_demux *demux_of(void *self) { return static_cast<Rig *>(self)->demux; }
  static void domain_info(void *self, dapi_active_domain_info *info) {
    info->domain_uuid = static_cast<Rig *>(self)->domain;
    info->access_policy = 5;
    info->domain_policy = 3;
  }
  static uint32_t ddm_state(void *) { return DAPI_DDM_CONNECTION_STATE_CONNECTED; }
  static dapi_ddp_component *endpoint_of(void *self, uint16_t id) {
    return dapi_component_get_ddp_component(dapi_core_component_with_id(&static_cast<Rig *>(self)->core, id));
  }
  static aud_error_t sent(void *self, const uint8_t *bytes, size_t length) {
    auto *rig = static_cast<Rig *>(self);
    ddp_packet_read_info packet;
    ddp_message_read_info message;
    if (ddp_packet_init_read_first_message(&packet, &message, bytes, length) == AUD_SUCCESS) {
      rig->sent_opcode = message.opcode;
      ddp_message_read_request_id(&message, &rig->sent_request_id);
    }
    return AUD_SUCCESS;
  }

  // Hands one DDP message to the set's component as the Domain Manager would.
  void inbound(uint8_t direction, const Bytes &message) {
    const Bytes bytes = cat({{0x00, 0x18, 0x00, 0x01, 0x10, 0x00, direction, 0x08, 0x08, 0x40, 0, 0, 0, 9},
                             u16(component),
                             {0x08, 0x41, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00},
                             message});
    inbound_packet(bytes);
  }
  void inbound_packet(const Bytes &bytes) {
    ddp_packet_read_info packet;
    if (ddp_packet_init_read(&packet, bytes.data(), bytes.size()) == AUD_SUCCESS) {
      dapi_ddp_demux__process_inbound_packet(demux, &packet);
    }
  }

  // The Domain Manager's answer to the device's lookup: one record of its ARCP service.
  void answer_lookup() {
    DdpMessage m{0x2009,
                 sent_request_id,
                 0,
                 cat({Bytes(16, 0x5a), u32(dr_device_get_lookup_id(device)), u16(0x2), u16(0)}),
                 {}};
    const Bytes txt = txt_record({"arcp_vers=2.8.9", "router_vers=1.0.0"});
    const uint16_t name_ref = m.add(str("mic-1"));
    const uint16_t host_ref = m.add(str("host-1"));
    const uint16_t route_ref = m.add(cat({u32(0x0a000009), u16(0x0002)}));
    const uint16_t details_ref = m.add(cat(
        {u16(0x01 | 0x08 | 0x10 | 0x20), u16(host_ref), u16(0), u16(0), u16(route_ref), {0, 0x02}, u32(0)}));
    const uint16_t type_ref = m.add(str("_netaudio-arc._udp"));
    const uint16_t txt_ref = m.add(txt);
    const uint16_t service_ref = m.add(cat(
        {u16(0x7), u16(type_ref), u16(txt_ref), u16(static_cast<uint16_t>(txt.size())), u16(4440), u16(0)}));
    const uint16_t services_ref = m.add(cat({u16(1), u16(0), u16(service_ref)}));
    const uint16_t record = m.add(cat({u16(name_ref), u16(0x3), u16(details_ref), u16(services_ref)}));
    m.payload[22] = uint8_t(record >> 8);
    m.payload[23] = uint8_t(record);
    inbound(DDP_DIRECTION_RESPONSE, m.bytes());
  }

  void close(dr_device *closing) {
    if (closing != nullptr) {
      // As the runtime does after every pass: the closed device is deleted.
      dr_device_close(closing);
      aud_event_loop_postprocess_now(env->loop, nullptr);
    }
  }

  dr_device *open(const char *name) {
    dr_device *opened = nullptr;
    sent_opcode = 0;
    if (dr_device_open_remote(set, name, &opened) != AUD_SUCCESS || sent_opcode != 0x2009) {
      __builtin_trap();
    }
    return opened;
  }

  // A device resolved through the Domain Manager, opened and looked up again
  // once an input has put it in ERROR, back to resolving, or left it
  // querying with nothing outstanding.
  void keep_device() {
    const int state = device != nullptr ? dr_device_get_state(device) : DR_DEVICE_STATE_ERROR;
    if (state == DR_DEVICE_STATE_ACTIVE || state == DR_DEVICE_STATE_RESOLVED ||
        (state == DR_DEVICE_STATE_QUERYING && outstanding.on(device))) {
      return;
    }
    close(device);
    device = open("mic-1");
    answer_lookup();
  }

  // A second device whose lookup the harness never answers, so the lookup's
  // messages have one to match; opened again once it has left it.
  void keep_looking() {
    if (looking != nullptr && dr_device_get_state(looking) == DR_DEVICE_STATE_RESOLVING &&
        dr_device_get_lookup_id(looking) != 0) {
      return;
    }
    close(looking);
    looking = open("mic-2");
  }

  void answer_well() {
    const auto parsed = arcp_bodies::read_request(outstanding.asked());
    if (parsed) {
      inbound(DDP_DIRECTION_RESPONSE,
              relay(outstanding.request->ddp_request_id, 0, arcp_bodies::respond(sim, *parsed)).bytes());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  if (size < 1 || size > 1500) {
    return 0;
  }
  const uint8_t control = data[0];
  const bool update = control & 0x20;
  rig.keep_looking();
  rig.keep_device();
  rig.outstanding.keep(rig.device, update);
  if ((control & 0x10) && rig.outstanding.on(rig.device)) {
    rig.answer_well();
    rig.keep_device();
    rig.outstanding.keep(rig.device, update);
  }
  const uint16_t ddp_id = rig.outstanding.on(rig.device) ? rig.outstanding.request->ddp_request_id : 0;
  const uint8_t direction = (control & 0x40) ? DDP_DIRECTION_REQUEST : DDP_DIRECTION_RESPONSE;
  Bytes rest(data + 1, data + size);
  switch (control & 3) {
    case 0:
      if ((control & 0x04) && rest.size() >= 10) {
        rest[8] = uint8_t(ddp_id >> 8);
        rest[9] = uint8_t(ddp_id);
      }
      rig.inbound(direction, rest);
      break;
    case 1: {
      if (rest.size() < 2) {
        break;
      }
      const auto status = static_cast<uint16_t>(rest[0] << 8 | rest[1]);
      Bytes arcp(rest.begin() + 2, rest.end());
      if ((control & 0x08) && rig.outstanding.on(rig.device) && arcp.size() >= 6) {
        const Bytes asked = rig.outstanding.asked();
        arcp[4] = asked[4];
        arcp[5] = asked[5];
      }
      rig.inbound(direction, relay((control & 0x04) ? ddp_id : 0, status, arcp).bytes());
      break;
    }
    default:
      // A destination extension first: addressed to the set's component.
      if (rest.size() >= 16 && rest[7] == 8 && rest[8] == 8 && rest[9] == 0x40) {
        rest[14] = uint8_t(rig.component >> 8);
        rest[15] = uint8_t(rig.component);
      }
      rig.inbound_packet(rest);
      break;
  }
  aud_event_loop_postprocess_now(rig.env->loop, nullptr);
  return 0;
}
