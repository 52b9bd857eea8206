// Datagrams as the routing device set's ARCP socket receives them: the
// whole-message check, the matching of an answer to its request by sequence
// number and the device's check of the sender, then the answer's handling.
// One legacy device, opened on a loopback port of our own that is only
// drained, keeps a request outstanding: its capability exchange until it is
// ACTIVE, then a ping or an update of its transmit channels.
//
// Input: byte 0 bits 0-1 pick the sender (the device's address and port,
// its address on another port, another address, a local datagram path);
// bit 2 stamps the outstanding request's sequence number into the datagram;
// bit 3 first answers the outstanding request well, as the simulated device
// would, through the same front door, so inputs carry the device along its
// road; bit 4 makes the ACTIVE device's request a channel update rather
// than a ping. The rest is the datagram.
#include "arcp_bodies.h"
#include "aud_env.h"
#include "aud_event_loop.h"
#include "outstanding_request.h"
#include "request_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace {

using arcp_bodies::Bytes;

struct Rig {
  aud_env *env = nullptr;
  dr_devices *set = nullptr;
  routing_fuzz::Sink sink;  // where the device's requests go
  aud_sockaddr device_address{};
  const arcp_bodies::Device sim = arcp_bodies::legacy_profile("preamp", 8);
  dr_device *device = nullptr;
  routing_fuzz::OutstandingRequest outstanding;

  Rig() {
    if (aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env) != AUD_SUCCESS ||
        dr_devices_new_env(env, &set) != AUD_SUCCESS ||
        dr_devices_enable_protocol(set, DR_DEVICES_PROTOCOL_INET, nullptr) != AUD_SUCCESS) {
      __builtin_trap();
    }
    outstanding.set = set;
    device_address.inet.len = sizeof device_address.inet;
    device_address.inet.family = AF_INET;
    device_address.inet.port = htons(sink.port);
    device_address.inet.addr = htonl(INADDR_LOOPBACK);
  }

  // A device that can still take answers, opened again once an input has
  // put it in ERROR or left it querying with nothing outstanding.
  void keep_device() {
    const int state = device != nullptr ? dr_device_get_state(device) : DR_DEVICE_STATE_ERROR;
    if (state == DR_DEVICE_STATE_ACTIVE || state == DR_DEVICE_STATE_RESOLVED ||
        (state == DR_DEVICE_STATE_QUERYING && outstanding.on(device))) {
      return;
    }
    if (device != nullptr) {
      // As the runtime does after every pass: the closed device is deleted.
      dr_device_close(device);
      aud_event_loop_postprocess_now(dr_devices_events(set), nullptr);
    }
    dr_device_open_config config{};
    config.address_count = 1;
    config.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
    config.addresses[0].address = device_address.inet.addr;
    config.addresses[0].port = ntohs(device_address.inet.port);
    if (dr_device_open_with_config(set, &config, &device) != AUD_SUCCESS) {
      __builtin_trap();
    }
  }

  void answer_well() {
    const auto parsed = arcp_bodies::read_request(outstanding.asked());
    if (parsed) {
      const Bytes answer = arcp_bodies::respond(sim, *parsed);
      dr_devices_receive_datagram(set, answer.data(), answer.size(), &device_address);
    }
  }
};

aud_sockaddr sender(const Rig &rig, unsigned which) {
  aud_sockaddr from = rig.device_address;
  switch (which) {
    case 1:
      from.inet.port = htons(static_cast<uint16_t>(ntohs(from.inet.port) + 1));
      break;
    case 2:
      from.inet.addr = htonl(INADDR_LOOPBACK + 1);
      break;
    case 3:
      std::memset(&from, 0, sizeof from);
      from.local.family = AF_UNIX;
      std::strcpy(from.local.path, "/tmp/dr_devices.peer");
      from.local.len = static_cast<uint8_t>(3 + std::strlen(from.local.path));
      break;
    default:
      break;
  }
  return from;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  if (size < 1) {
    return 0;
  }
  const uint8_t control = data[0];
  const bool update = control & 0x10;
  rig.keep_device();
  rig.outstanding.keep(rig.device, update);
  if ((control & 0x08) && rig.outstanding.on(rig.device)) {
    rig.answer_well();
    rig.keep_device();
    rig.outstanding.keep(rig.device, update);
  }
  Bytes datagram(data + 1, data + size);
  if ((control & 0x04) && rig.outstanding.on(rig.device) && datagram.size() >= 6) {
    const Bytes asked = rig.outstanding.asked();
    datagram[4] = asked[4];
    datagram[5] = asked[5];
  }
  const aud_sockaddr from = sender(rig, control & 3);
  dr_devices_receive_datagram(rig.set, datagram.data(), datagram.size(), &from);
  rig.sink.drain();
  return 0;
}
