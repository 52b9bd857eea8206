// A small recording routing device for the transport's tests: it gives the
// calls the device set, the Domain Manager path and the address slots make
// of a routing device, and records what reaches it.
#ifndef TESTS_ROUTING_TEST_DEVICE_H
#define TESTS_ROUTING_TEST_DEVICE_H

#include "dr_addresses.h"
#include "dr_device_private.h"
#include "dr_devices_internal.h"
#include "routing_model.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct dr_device {
  dr_devices *set = nullptr;
  std::string opened_name;
  dr_device_internal_state state = DR_DEVICE_INTERNAL_STATE_RESOLVING;
  uint32_t error_code = 0;
  std::string error_message;
  dr_device_addresses *addresses = nullptr;
  uint32_t lookup_id = 0;
  ddp_domain_routing_address routing_address{};
  uint32_t via_ddm = 0;
  bool safe_mode = false;

  // What the device answers.
  aud_error_t arcp_info_result = AUD_SUCCESS;
  // Called for each response after it was recorded; by default the request completes with 0.
  std::function<void(dr_request_id)> on_response;

  struct Response {
    dr_request_id request;
    aud_sockaddr source;
    std::vector<uint8_t> message;
    bool via_domain;
  };
  std::vector<Response> responses;
  std::vector<std::vector<uint8_t>> arcp_info_txts;
  std::vector<dr_device_internal_state> states;
  std::vector<dr_device_component> stale;
  std::vector<uint16_t> init_opcodes;
  int address_changes = 0;

  // What the flow tables read of their device, and the changes they fire.
  drm_device *model = nullptr;
  uint16_t request_version = 0x2810;
  std::vector<uint32_t> fired;
};

namespace routing_test {

// Opens a device on the set with count address slots, in RESOLVING.
dr_device *open_device(dr_devices *set, const char *name, unsigned count = 1);
// As the routing device closes: DELETING, resolves stopped, handed to the set.
void close_device(dr_device *device);
// Names of the devices freed so far (in order), for every test of the process.
std::vector<std::string> &deleted_devices();

}  // namespace routing_test

#endif
