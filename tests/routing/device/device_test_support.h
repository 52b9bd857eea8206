// A device set with real routing devices, and a simulated device that answers
// every request a device writes into its request slot: the tests read the
// slot's packet, answer it from hostsim's ARCP body builder and hand the
// answer to the device's response handling.
#ifndef TESTS_ROUTING_DEVICE_TEST_SUPPORT_H
#define TESTS_ROUTING_DEVICE_TEST_SUPPORT_H

#include "arcp_bodies.h"
#include "dr_device.h"
#include "dr_device_internal.h"
#include "routing_transport_fixture.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace routing_device_test {

using arcp_bodies::Bytes;

// What the callbacks saw, for every device of a test.
struct Recorder {
  std::vector<std::pair<dr_request_id, aud_error_t>> results;
  std::vector<uint32_t> changes;
  std::function<void(dr_device *, uint32_t)> on_change;
};
Recorder &recorder();

void on_result(dr_device *device, dr_request_id request, aud_error_t result);
void on_changed(dr_device *device, dr_device_change_flags changes);

// The preamplifier's legacy profile: 8 transmit channels, labels, no media resources.
arcp_bodies::Device legacy_device();
// A media profile: audio channels described as media resources, names by 0x1003.
arcp_bodies::Device media_device(uint16_t audio, uint16_t video = 0);

// TXT data as DNS-SD carries it: each item after its length byte.
Bytes txt_record(std::initializer_list<std::string> items);

// The names of the device's audio transmit channels, in order ("(null)" for none).
std::vector<std::string> names_of(dr_device *device);

class DeviceTest : public routing_test::RoutingTransport {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a device with manual addresses on loopback (each of its slots 127.0.0.1:port), with its name if
  // given: RESOLVED.
  dr_device *open_manual(uint16_t port = 4440, unsigned slots = 1, const char *name = nullptr);
  // The request's packet as bytes; empty when the request is no longer outstanding.
  Bytes request_bytes(dr_request_id request);
  bool outstanding(dr_request_id request);
  // Answers the request's current packet with sim until it completes (at most limit answers); the opcodes
  // asked.
  std::vector<uint16_t> answer(dr_device *device, dr_request_id request, const arcp_bodies::Device &sim,
                               int limit = 64);
  // Hands one answer to the device.
  void deliver(dr_device *device, dr_request_id request, const Bytes &message);
  // Opens, queries and answers until ACTIVE.
  dr_device *open_active(const arcp_bodies::Device &sim);
  // Brings the transmit channels and labels up to date.
  void refresh_txchannels(dr_device *device, const arcp_bodies::Device &sim);
  // Points the device's only address where the test's namespace has no route: every send fails.
  void make_unreachable(dr_device *device);
  size_t handed_out_ = 0;
  aud_error_t last_result() const {
    return recorder().results.empty() ? AUD_ERR_FAULT : recorder().results.back().second;
  }
};

}  // namespace routing_device_test

#endif
