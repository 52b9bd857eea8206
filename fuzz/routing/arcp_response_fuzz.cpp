// Any datagram as the answer to a routing device's request, for every opcode
// the device's response handling knows: two ACTIVE devices (a legacy one
// with receive channels, flows, labels and error tables; a media one with
// audio and video, flows and display groups) take each input as the answer
// to an outstanding request whose packet matches the opcode.
//
// Input: byte 0 picks the device and the request code, byte 1 the opcode;
// the rest is the message from its status on (the head is written here, so
// every input reaches the handler of its opcode).
#include "arcp.h"
#include "arcp_bodies.h"
#include "arcp_media.h"
#include "aud_env.h"
#include "aud_event_loop.h"
#include "dr_batch_config.h"
#include "dr_device_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint16_t k_opcodes[] = {
    0x0000, 0x1000, 0x1001, 0x1002, 0x1003, 0x1100, 0x1101, 0x1102, 0x1601, 0x1602, 0x1F11, 0x2000, 0x2010,
    0x2011, 0x2013, 0x2020, 0x2021, 0x2022, 0x2023, 0x2032, 0x2033, 0x2200, 0x2201, 0x2202, 0x2320, 0x2400,
    0x2438, 0x2600, 0x2602, 0x3000, 0x3001, 0x3010, 0x3200, 0x3201, 0x3202, 0x3240, 0x3241, 0x3300, 0x3320,
    0x3400, 0x3401, 0x3410, 0x3600, 0x3602, 0x4000, 0x4010, 0x4011, 0x4012, 0x4013, 0x4020, 0x4100};
constexpr uint32_t k_codes[] = {0, 1, 7, 8};

arcp_bodies::Device legacy_profile() {
  arcp_bodies::Device d;
  d.arcp_version = 0x2809;
  d.tx_channel_count = 4;
  d.rx_channel_count = 4;
  d.tx_slots = 4;
  d.rx_slots = 4;
  d.tx_flows = 4;
  d.rx_flows = 4;
  d.tx_labels = 8;
  d.interfaces = 2;
  d.status = 0x20000;
  d.error_flags = 1;
  d.error_fields = 0x1F;
  d.name = "fuzz-legacy";
  for (uint16_t i = 1; i <= 4; i++) {
    d.tx_channels.push_back({i, 0x100, {}, "Out" + std::to_string(i)});
  }
  return d;
}

arcp_bodies::Device media_profile() {
  arcp_bodies::Device d;
  d.arcp_version = 0x2809;
  d.capability_flags = ARCP_CAPABILITY_MEDIA_RESOURCES | ARCP_CAPABILITY_NAMES_1003;
  d.tx_labels = 2;
  d.status = 0x20000;
  d.name = "fuzz-media";
  d.max_display_group = 2;
  for (uint16_t type : {3, 4}) {
    arcp_bodies::MediaCounts c;
    c.media_type = type;
    c.intfs = 2;
    c.tx_channels = 2;
    c.rx_channels = 2;
    c.tx_flows = 2;
    c.rx_flows = 2;
    c.tx_slots = 2;
    c.rx_slots = 2;
    c.rx_format_lists = type == 4 ? 2 : 0;
    d.media.push_back(c);
  }
  return d;
}

void ignore(dr_device *, dr_request_id, aud_error_t) {}

struct Rig {
  aud_env *env = nullptr;
  dr_devices *set = nullptr;
  dr_device *devices[2] = {nullptr, nullptr};
  arcp_bodies::Device profiles[2] = {legacy_profile(), media_profile()};

  Rig() {
    if (aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env) != AUD_SUCCESS ||
        dr_devices_new_env(env, &set) != AUD_SUCCESS ||
        dr_devices_enable_protocol(set, DR_DEVICES_PROTOCOL_INET, nullptr) != AUD_SUCCESS) {
      std::abort();
    }
  }

  // Opens the device and answers its capability query from the profile until ACTIVE.
  dr_device *open(unsigned which) {
    dr_device_open_config config{};
    config.address_count = 1;
    config.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
    config.addresses[0].address = htonl(INADDR_LOOPBACK);
    config.addresses[0].port = static_cast<uint16_t>(4440 + which);
    dr_device *device = nullptr;
    dr_request_id request = nullptr;
    if (dr_device_open_with_config(set, &config, &device) != AUD_SUCCESS ||
        dr_device_query_capabilities(device, ignore, &request) != AUD_SUCCESS) {
      std::abort();
    }
    for (int i = 0; i < 16 && request->in_use && dr_device_get_state(device) != DR_DEVICE_STATE_ACTIVE; i++) {
      const dgcp_packet *packet = dr_devices_get_request_packet(set, request);
      const uint8_t *bytes = packet->message.bytes;
      const auto asked =
          arcp_bodies::read_request(arcp_bodies::Bytes(bytes, bytes + dgcp_size(&packet->message.header)));
      if (!asked) {
        break;
      }
      deliver(device, request, arcp_bodies::respond(profiles[which], *asked));
    }
    if (dr_device_get_state(device) != DR_DEVICE_STATE_ACTIVE) {
      std::abort();
    }
    return device;
  }

  void deliver(dr_device *device, dr_request_id request, std::vector<uint8_t> message) {
    const size_t size = message.size();
    message.resize(size < 1400 ? 1400 : size, 0);
    dr_device_handle_response_internal(device, request, reinterpret_cast<const dgcp_header *>(message.data()),
                                       nullptr);
  }
};

// Writes a request the answer can be matched against.
void prepare(dr_device *device, dgcp_packet *packet, uint16_t opcode) {
  dr_device_init_packet(device, packet, opcode);
  switch (opcode) {
    case ARCP_OP_TX_LABELS:
      arcp_query_range_init(packet);
      for (uint16_t id = 1; id <= 4; id++) {
        arcp_query_range_add_id(packet, id);
      }
      return;
    case ARCP_OP_TX_LABEL_ADD:
      arcp_tx_aliases_init(packet, 1);
      arcp_tx_aliases_alloc_with_label(packet, 2, 1, "Vox");
      return;
    case ARCP_OP_SET_PROPERTIES: {
      dgcp_array_msg_init(packet);
      for (uint16_t key : {0x8204, 0x0210, 0x8218, 0x0311, 0x00F0}) {
        uint8_t *entry = dgcp_array_msg_alloc_entry(packet, 4);
        if (entry != nullptr) {
          dgcp_put_be16(entry, key);
          dgcp_put_be16(entry + 2, 1);
        }
      }
      return;
    }
    case ARCP_OP_TX_CHANNEL_FLAG2_SET:
    case ARCP_OP_TX_CHANNEL_FLAG2_CLEAR:
    case ARCP_OP_TX_CHANNEL_FLAG4_SET:
    case ARCP_OP_TX_CHANNEL_FLAG4_CLEAR:
    case ARCP_OP_TX_CHANNELS:
    case ARCP_OP_RX_CHANNELS:
    case ARCP_OP_TX_FLOWS:
    case ARCP_OP_RX_FLOWS:
    case ARCP_OP_RX_TEMPLATES:
      arcp_query_range_init(packet);
      arcp_query_range_add_range(packet, 1, 0);
      return;
    case ARCP_OP_MEDIA_TX_CHANNELS:
    case ARCP_OP_MEDIA_RX_CHANNELS:
    case ARCP_OP_MEDIA_TX_FLOWS:
    case ARCP_OP_MEDIA_RX_FLOWS:
    case ARCP_OP_DISPLAY_GROUPS:
      arcp_media_query_range_init(packet);
      arcp_media_query_range_add_range(packet, ARCP_MEDIA_TYPE_ALL, 1, 0);
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  if (size < 4) {
    return 0;
  }
  const unsigned which = data[0] & 1;
  const uint32_t code = k_codes[(data[0] >> 1) & 3];
  const uint16_t opcode = k_opcodes[data[1] % (sizeof k_opcodes / sizeof k_opcodes[0])];
  dr_device *&device = rig.devices[which];
  if (device == nullptr || dr_device_get_state(device) != DR_DEVICE_STATE_ACTIVE) {
    if (device != nullptr) {
      // As the runtime does after every pass: the closed device is deleted.
      dr_device_close(device);
      aud_event_loop_postprocess_now(dr_devices_events(rig.set), nullptr);
    }
    device = rig.open(which);
  }
  dr_request_id request = nullptr;
  if (dr_devices_allocate_request(rig.set, device, ignore, &request) != AUD_SUCCESS) {
    return 0;
  }
  prepare(device, dr_devices_get_request_packet(rig.set, request), opcode);
  dr_devices_set_request_code(rig.set, request, code);
  if (code == 7) {
    dr_batch_data *batch = dr_devices_get_batch_data(rig.set, request);
    batch->entries.assign(40, dr_batch_tx_flow_entry{});
    for (uint16_t i = 0; i < 40; i++) {
      batch->entries[i].flow_id = static_cast<uint16_t>(i % 4 + 1);
      batch->entries[i].channel_count = 1;
      batch->entries[i].channel_ids[0] = 1;
    }
    batch->total = 40;
    batch->next = data[2] % 41;
  }
  dr_batch_config *config = nullptr;
  if (code == 8) {
    // Holder 1 is the fuzzer's own, so the configuration outlives the handling.
    config = new dr_batch_config;
    config->device = device;
    config->holders = 4 | 1;
    config->flags = static_cast<uint16_t>(data[2] & 0x7F);
    config->continuation_count = data[3] & 1;
    for (int i = 0; i < (data[3] >> 1) % 4; i++) {
      arcp_bodies::MessageWriter w(0x2809, 0, ARCP_OP_RX_CHANNEL_CHANGE, 0);
      config->messages.push_back(w.finish());
    }
    dr_devices_set_req_batch_config(rig.set, request, config);
  }
  // Head: version, size, seqnum, opcode; then the input's status and body.
  std::vector<uint8_t> message(8 + (size - 2), 0);
  dgcp_put_be16(message.data(), 0x2809);
  dgcp_put_be16(message.data() + 2, static_cast<uint16_t>(message.size() > 0xFFFF ? 0xFFFF : message.size()));
  dgcp_put_be16(message.data() + 6, opcode);
  std::copy(data + 2, data + size, message.begin() + 8);
  if (message.size() < DGCP_HEADER_SIZE) {
    message.resize(DGCP_HEADER_SIZE, 0);
    dgcp_put_be16(message.data() + 2, DGCP_HEADER_SIZE);
  }
  rig.deliver(device, request, message);
  if (request->in_use) {
    // A re-query went out: nothing will answer it here.
    dr_devices_set_req_batch_config(rig.set, request, nullptr);
    dr_devices_cancel_request(rig.set, request);
  }
  if (config != nullptr) {
    dr_batch_config_release_internal(config, config->holders);
  }
  return 0;
}
