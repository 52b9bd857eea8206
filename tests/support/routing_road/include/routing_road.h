// The application's road through the routing interface, for end-to-end
// tests: a dapi in the ad-hoc domain stepped as the application's worker
// steps it (collect, select with a short cap, process), any number of
// simulated devices advertised over multicast DNS and answering ARCP on
// loopback, and the road's operations with the application's bounded waits
// (300 ms of real time each): open (close, renew the set when no device is
// open, open by name, wait for the state change, capability query), ping,
// read up to 8 transmit channel names after marking and updating component
// 0, rename. Runs inside a private network namespace (scripts/netns-run.sh).
//
//   daved_test::RoutingRoad road;
//   road.add_device(daved_hostsim::SimDevice::numbered(1, 2, true), description);
//   daved_test::RoadDevice mic = road.open("sferon-01");
//   road.ping(mic); road.names(mic); road.rename(mic, 0, "Vocals");
#pragma once

#include "arcp_bodies.h"
#include "arcp_responder.h"
#include "dapi.h"
#include "dr_device.h"
#include "dr_devices.h"
#include "multicast_dns_responder.h"
#include "sim_device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace daved_test {

constexpr int kRoadWaitMs = 300;

struct RoadDevice {
  dr_device *device = nullptr;
  bool resolved_in_time = false;  // the state change came within the wait
};

class RoutingRoad {
 public:
  RoutingRoad();
  ~RoutingRoad();
  RoutingRoad(const RoutingRoad &) = delete;
  RoutingRoad &operator=(const RoutingRoad &) = delete;

  // Starts the device's ARCP port (its own port on loopback) with the description and publishes its adverts.
  arcp_responder::ArcpResponder &add_device(const daved_hostsim::SimDevice &sim,
                                            const arcp_bodies::Device &description);

  // The road's operations.
  RoadDevice open(const std::string &name, RoadDevice previous = {});
  // True when the ping was answered with success within the wait.
  bool ping(const RoadDevice &device);
  // Marks and updates the transmit channels, then reads up to max names (entries beyond the count are
  // skipped).
  std::vector<std::string> names(const RoadDevice &device, size_t max = 8);
  aud_error_t rename(const RoadDevice &device, unsigned index, const std::string &name);
  void close(RoadDevice &device);

  // Steps as the worker does for ms of real time.
  void step_for(int ms);
  dr_devices *set() const { return set_; }
  dapi *api() const { return api_; }
  // Milliseconds of real time the last wait took.
  int64_t last_wait_ms() const { return last_wait_ms_; }

 private:
  bool wait(const bool &waiting);

  dapi *api_ = nullptr;
  dr_devices *set_ = nullptr;
  std::unique_ptr<daved_hostsim::MulticastDnsResponder> mdns_;
  std::unique_ptr<daved_hostsim::SimDeviceAdverts> adverts_;
  std::vector<std::unique_ptr<arcp_responder::ArcpResponder>> ports_;
  std::vector<dr_device *> opened_;
  int64_t last_wait_ms_ = 0;
};

}  // namespace daved_test
