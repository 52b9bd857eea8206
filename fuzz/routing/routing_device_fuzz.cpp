// The routing device as it takes answers from the network: any datagram as
// the answer to each query on the way to ACTIVE and after it, on a legacy
// and on a media device. The device is brought to the query with the
// simulated device's answers; the input is then handed to it as the answer.
//
// One device set serves every input. A query on the way to ACTIVE gets a
// device opened for the input; the queries after it share one ACTIVE device
// per profile, opened again only when an input has taken it out of ACTIVE.
// A closed device is deleted by the post-processing pass, as the runtime
// does after each of its passes.
//
// Input: byte 0 picks the profile (bit 0: media) and the query (the rest of
// the byte, modulo the number of queries); byte 1 bit 0 keeps the input's
// opcode instead of the query's. The rest is the answer; its seqnum is the
// request's and its size field its length.
#include "arcp_bodies.h"
#include "aud_env.h"
#include "aud_event_loop.h"
#include "dr_device.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"
#include "request_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using arcp_bodies::Bytes;

enum Query { kCapabilities, kPropAvail, kNames, kTxChannels, kTxLabels, kPing, kRename, kQueries };

// The request's last result, set by the callback.
struct Results {
  dr_request_id request = nullptr;
  bool done = false;
} g_results;

void on_result(dr_device *, dr_request_id request, aud_error_t) {
  if (request == g_results.request) {
    g_results.done = true;
  }
}

Bytes request_of(dr_devices *set, dr_request_id request) {
  if (request == nullptr || !request->in_use) {
    return {};
  }
  const dgcp_packet *packet = dr_devices_get_request_packet(set, request);
  return Bytes(packet->message.bytes, packet->message.bytes + dgcp_size(&packet->message.header));
}

void deliver(dr_device *device, dr_request_id request, Bytes message) {
  // The set hands on only datagrams of at least their size field, in a receive buffer of 1500 bytes.
  const size_t length = std::min<size_t>(message.size(), 1500);
  message.resize(1500, 0);
  message[2] = uint8_t(length >> 8);
  message[3] = uint8_t(length);
  dr_device_handle_response_internal(device, request, reinterpret_cast<const dgcp_header *>(message.data()),
                                     nullptr);
}

// Answers the request with the simulated device until it completes (or the answers run out).
void answer_well(dr_devices *set, dr_device *device, dr_request_id request, const arcp_bodies::Device &sim) {
  g_results = {request, false};
  for (int i = 0; i < 64 && !g_results.done; i++) {
    const auto parsed = arcp_bodies::read_request(request_of(set, request));
    if (!parsed) {
      return;
    }
    deliver(device, request, arcp_bodies::respond(sim, *parsed));
  }
}

// Runs the capability exchange, answered well, up to the step of query (to
// ACTIVE for the later queries); that step's request, or null.
dr_request_id capabilities(dr_devices *set, dr_device *device, const arcp_bodies::Device &sim, Query query) {
  dr_request_id request = nullptr;
  if (dr_device_query_capabilities(device, on_result, &request) != AUD_SUCCESS) {
    return nullptr;
  }
  // The capability exchange is answered well up to the step asked for.
  const uint16_t stop_at[] = {0x1000, 0x1102,
                              sim.capability_flags & 0x100 ? uint16_t(0x1003) : uint16_t(0x1002)};
  g_results = {request, false};
  for (int i = 0; i < 8 && !g_results.done; i++) {
    const auto parsed = arcp_bodies::read_request(request_of(set, request));
    if (!parsed) {
      return nullptr;
    }
    if (query < kTxChannels && parsed->opcode == stop_at[query]) {
      return request;
    }
    deliver(device, request, arcp_bodies::respond(sim, *parsed));
  }
  return nullptr;
}

// Asks an ACTIVE device the query; its request, or null.
dr_request_id ask(dr_devices *set, dr_device *device, const arcp_bodies::Device &sim, Query query) {
  dr_request_id request = nullptr;
  switch (query) {
    case kTxChannels:
    case kTxLabels: {
      const auto component =
          query == kTxChannels ? DR_DEVICE_COMPONENT_TXCHANNELS : DR_DEVICE_COMPONENT_TXLABELS;
      dr_device_mark_component_stale(device, component);
      dr_device_update_component(device, on_result, &request, component);
      break;
    }
    case kPing:
      dr_device_ping(device, on_result, &request);
      break;
    case kRename: {
      // The channels' names first, so the rename has a channel to name.
      dr_request_id update = nullptr;
      if (dr_device_update_component(device, on_result, &update, DR_DEVICE_COMPONENT_TXCHANNELS) ==
              AUD_SUCCESS &&
          update != nullptr) {
        answer_well(set, device, update, sim);
      }
      dr_txchannel_set_name(dr_device_txchannel_with_id(device, 1), on_result, &request, "Lead");
      break;
    }
    default:
      break;
  }
  return request;
}

struct Rig {
  aud_env *env = nullptr;
  dr_devices *set = nullptr;
  routing_fuzz::Sink sink;
  arcp_bodies::Device profiles[2] = {legacy(), arcp_bodies::media_profile("mic", 4, 1)};
  dr_device *active[2] = {nullptr, nullptr};

  Rig() {
    if (aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env) != AUD_SUCCESS ||
        dr_devices_new_env(env, &set) != AUD_SUCCESS ||
        dr_devices_enable_protocol(set, DR_DEVICES_PROTOCOL_INET, nullptr) != AUD_SUCCESS) {
      __builtin_trap();
    }
  }

  static arcp_bodies::Device legacy() {
    arcp_bodies::Device d = arcp_bodies::legacy_profile("preamp", 8);
    d.labels = {{1, 2, "Vox"}, {2, 3, "Keys"}};
    return d;
  }

  dr_device *open() {
    dr_device_open_config config{};
    config.address_count = 1;
    config.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
    config.addresses[0].address = htonl(INADDR_LOOPBACK);
    config.addresses[0].port = sink.port;
    dr_device *device = nullptr;
    if (dr_device_open_with_config(set, &config, &device) != AUD_SUCCESS) {
      __builtin_trap();
    }
    return device;
  }

  void close(dr_device *device) {
    dr_device_close(device);
    aud_event_loop_postprocess_now(dr_devices_events(set), nullptr);
  }

  // The profile's ACTIVE device, opened again when it has left ACTIVE.
  dr_device *active_device(unsigned which) {
    dr_device *&device = active[which];
    if (device != nullptr && dr_device_get_state(device) == DR_DEVICE_STATE_ACTIVE) {
      return device;
    }
    if (device != nullptr) {
      close(device);
    }
    device = open();
    capabilities(set, device, profiles[which], kTxChannels);
    return device;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 + 10 || size > 2 + 1500) {
    return 0;
  }
  static Rig rig;
  const unsigned which = data[0] & 1;
  const Query query = Query((data[0] >> 1) % kQueries);
  const bool keep_opcode = data[1] & 1;
  const arcp_bodies::Device &sim = rig.profiles[which];

  const bool early = query < kTxChannels;
  dr_device *device = early ? rig.open() : rig.active_device(which);
  const dr_request_id request = early ? capabilities(rig.set, device, sim, query)
                                : dr_device_get_state(device) == DR_DEVICE_STATE_ACTIVE
                                    ? ask(rig.set, device, sim, query)
                                    : nullptr;
  const Bytes asked = request_of(rig.set, request);
  if (asked.size() >= 10) {
    Bytes answer(data + 2, data + size);
    answer[4] = asked[4];
    answer[5] = asked[5];
    if (!keep_opcode) {
      answer[6] = asked[6];
      answer[7] = asked[7];
    }
    g_results = {request, false};
    deliver(device, request, answer);
    // Whatever the device asks next gets a good answer: the rest of the road must still hold.
    if (!g_results.done) {
      answer_well(rig.set, device, request, sim);
    }
  }
  if (early) {
    rig.close(device);
  } else if (request != nullptr && request->in_use) {
    dr_devices_cancel_request(rig.set, request);
  }
  rig.sink.drain();
  return 0;
}
