// The fake Domain Manager's answers to device lookups (DDP 0x2009 register,
// 0x200A deregister): the simulated devices' records with details, routing
// address, host and their ARCP and ConMon services with TXT data. Plugged in
// as the channel's DDP handler; it has a DDP codec of its own.
//
//   daved_hostsim::DdmLookupResponder lookups;
//   lookups.set_devices({SimDevice::numbered(1, 1), ...});
//   server.set_ddp_handler([&](DdmChannelSession &s, const std::vector<uint8_t> &p) { lookups.handle(s, p);
//   });
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ddm_channel_session.h"
#include "sim_device.h"

namespace daved_hostsim {

class DdmLookupResponder {
 public:
  void set_devices(std::vector<SimDevice> devices);
  // A register request is answered with status `status` (0: the records).
  void set_register_status(uint16_t status);
  // Handles one DDP packet from a client; packets of other opcodes are left alone.
  void handle(hostsim::DdmChannelSession &session, const std::vector<uint8_t> &packet);
  int registers() const;
  int deregisters() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SimDevice> devices_;
  uint16_t status_ = 0;
  int registers_ = 0;
  int deregisters_ = 0;
};

}  // namespace daved_hostsim
