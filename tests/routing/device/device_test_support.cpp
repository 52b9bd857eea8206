/*
 * Drives real routing devices through a simulated conversation without waiting for replies from a
 * network. A test issues a request, answer() reads the packet in its slot, builds a reply from the
 * simulated device and delivers it straight to the device's response handling, repeating until the
 * request ends. Completion is seen through the shared recorder, which on_result and on_changed
 * fill, so SetUp must clear it before a test opens devices, and handed_out_ marks where the
 * current request's results begin.
 */
#include "device_test_support.h"

#include "arcp.h"
#include "dr_addresses.h"

namespace routing_device_test {

Recorder &recorder() {
  static Recorder r;
  return r;
}

void on_result(dr_device *, dr_request_id request, aud_error_t result) {
  recorder().results.emplace_back(request, result);
}

void on_changed(dr_device *device, dr_device_change_flags changes) {
  // Recorded before the hook runs, so a hook already finds its own flags at the back of changes.
  recorder().changes.push_back(changes);
  if (recorder().on_change) {
    recorder().on_change(device, changes);
  }
}

arcp_bodies::Device legacy_device() {
  return arcp_bodies::legacy_profile("preamp-1");
}

arcp_bodies::Device media_device(uint16_t audio, uint16_t video) {
  arcp_bodies::Device d = arcp_bodies::media_profile("mic-1", audio, video);
  d.default_name = "mic-default";
  return d;
}

Bytes txt_record(std::initializer_list<std::string> items) {
  Bytes out;
  for (const std::string &item : items) {
    // The length must fit one byte, so an item may have at most 255 bytes; "a=1" becomes 03 61 3d
    // 31.
    out.push_back(uint8_t(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

std::vector<std::string> names_of(dr_device *device) {
  uint16_t count = 0;
  dr_txchannel **channels = nullptr;
  EXPECT_EQ(AUD_SUCCESS, dr_device_get_txchannels(device, &count, &channels));
  std::vector<std::string> names;
  for (unsigned i = 0; i < count; i++) {
    const char *name = dr_txchannel_get_name(channels[i]);
    names.push_back(name != nullptr ? name : "(null)");
  }
  return names;
}

void DeviceTest::SetUp() {
  RoutingTransport::SetUp();
  recorder() = Recorder{};
  ASSERT_EQ(AUD_SUCCESS, dr_devices_enable_protocol(set_, DR_DEVICES_PROTOCOL_INET, nullptr));
}

void DeviceTest::TearDown() {
  RoutingTransport::TearDown();
  // Cleared after the base teardown, so nothing recorded during it, nor an on_change hook with its
  // captures, reaches the next test.
  recorder() = Recorder{};
}

dr_device *DeviceTest::open_manual(uint16_t port, unsigned slots, const char *name) {
  dr_device_open_config config{};
  config.name = name;
  config.address_count = slots;
  config.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
  // Fills at most two entries, though address_count passes slots on as given. The address is in
  // network byte order, the port in host order.
  for (unsigned i = 0; i < slots && i < 2; i++) {
    config.addresses[i].address = htonl(INADDR_LOOPBACK);
    config.addresses[i].port = port;
  }
  dr_device *device = nullptr;
  EXPECT_EQ(AUD_SUCCESS, dr_device_open_with_config(set_, &config, &device));
  if (device != nullptr) {
    dr_device_set_changed_callback(device, on_changed);
  }
  return device;
}

bool DeviceTest::outstanding(dr_request_id request) {
  // A slot is used again by later requests: only results since it was last handed out count.
  const auto &results = recorder().results;
  // With handed_out_ at 3, a result for the same slot at index 1 belongs to an earlier use and is
  // passed over; one at index 3 ends this request.
  for (size_t i = handed_out_; i < results.size(); i++) {
    if (results[i].first == request) {
      return false;
    }
  }
  return request != nullptr && request->in_use;
}

Bytes DeviceTest::request_bytes(dr_request_id request) {
  if (!outstanding(request)) {
    return {};
  }
  const dgcp_packet *packet = dr_devices_get_request_packet(set_, request);
  const uint8_t *bytes = packet->message.bytes;
  return Bytes(bytes, bytes + dgcp_size(&packet->message.header));
}

void DeviceTest::deliver(dr_device *device, dr_request_id request, const Bytes &message) {
  // The set hands on only whole messages of at least their size field.
  std::vector<uint8_t> copy(message);
  // Pads short answers with zeros: 40 bytes become 1400, while longer ones keep their length. The
  // header's size field is untouched, and the buffer lives only for this call.
  copy.resize(std::max<size_t>(copy.size(), 1400), 0);
  dr_device_handle_response_internal(device, request, reinterpret_cast<const dgcp_header *>(copy.data()),
                                     nullptr);
}

std::vector<uint16_t> DeviceTest::answer(dr_device *device, dr_request_id request,
                                         const arcp_bodies::Device &sim, int limit) {
  std::vector<uint16_t> opcodes;
  // Must precede the first outstanding() call, or an old result for a reused slot would end the
  // loop before anything was answered.
  handed_out_ = recorder().results.size();
  for (int i = 0; i < limit && outstanding(request); i++) {
    // Read afresh each round, because handling one answer can put the request's next packet into
    // the same slot.
    const Bytes sent = request_bytes(request);
    const auto parsed = arcp_bodies::read_request(sent);
    EXPECT_TRUE(parsed.has_value()) << "request the builder cannot read";
    if (!parsed) {
      break;
    }
    opcodes.push_back(parsed->opcode);
    deliver(device, request, arcp_bodies::respond(sim, *parsed));
  }
  return opcodes;
}

dr_device *DeviceTest::open_active(const arcp_bodies::Device &sim) {
  dr_device *device = open_manual();
  dr_request_id request = nullptr;
  EXPECT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &request));
  answer(device, request, sim);
  EXPECT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device)) << dr_device_get_error_message(device);
  return device;
}

void DeviceTest::make_unreachable(dr_device *device) {
  aud_sockaddr unreachable{};
  aud_sockaddr_init(&unreachable, AF_INET, "10.255.255.1", 4440);
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), 0, &unreachable));
}

void DeviceTest::refresh_txchannels(dr_device *device, const arcp_bodies::Device &sim) {
  for (unsigned component : {DR_DEVICE_COMPONENT_TXCHANNELS, DR_DEVICE_COMPONENT_TXLABELS}) {
    dr_request_id request = nullptr;
    ASSERT_EQ(AUD_SUCCESS, dr_device_update_component(device, on_result, &request, component));
    // Success with a null request leaves nothing to answer, and last_result() would then report an
    // earlier request.
    if (request != nullptr) {
      answer(device, request, sim);
      EXPECT_EQ(AUD_SUCCESS, last_result());
    }
  }
}

}  // namespace routing_device_test
