/*
 * Drives a dapi and its device set on the calling thread, against simulated devices that live in
 * the same process. Each operation starts a request; open and ping then step the runtime in wait()
 * until a callback clears a flag in g_waits or the time bound passes. The callbacks match on
 * g_waits.target, so one wait runs at a time, and g_waits is shared by every RoutingRoad of the
 * process. Devices still in opened_ are closed by the destructor.
 */
#include "routing_road.h"

#include "stack_stepper.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace daved_test {
namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks report to the road's waits.
struct Waits {
  dr_device *target = nullptr;
  bool resolving = false;
  bool pinging = false;
  bool ping_ok = false;
};
// Plain bools without a lock: the callbacks have to run on the thread that steps the runtime.
Waits g_waits;

// Any state change of the awaited device ends the wait, whichever state it reached; changes of
// other devices are passed over.
void on_changed(dr_device *device, dr_device_change_flags flags) {
  if (device == g_waits.target && (flags & DR_DEVICE_CHANGE_STATE) != 0) {
    g_waits.resolving = false;
  }
}

void on_ping(dr_device *device, dr_request_id, aud_error_t result) {
  if (device == g_waits.target) {
    g_waits.ping_ok = result == AUD_SUCCESS;
    g_waits.pinging = false;
  }
}

// Completion for requests whose outcome the road does not wait for.
void ignore(dr_device *, dr_request_id, aud_error_t) {}

bool is_open(const dr_device *device) {
  if (device == nullptr) {
    return false;
  }
  const dr_device_state s = dr_device_get_state(device);
  return s == DR_DEVICE_STATE_RESOLVED || s == DR_DEVICE_STATE_QUERYING || s == DR_DEVICE_STATE_ACTIVE;
}

}  // namespace

RoutingRoad::RoutingRoad() {
  if (dapi_new(&api_) != AUD_SUCCESS || dr_devices_new_dapi(api_, &set_) != AUD_SUCCESS) {
    throw std::runtime_error("routing road: no dapi or device set");
  }
  daved_hostsim::MulticastDnsResponderOptions options;
  options.delay_shared_answers = false;
  mdns_ = std::make_unique<daved_hostsim::MulticastDnsResponder>(options);
  if (!mdns_->start()) {
    throw std::runtime_error("routing road: the multicast DNS responder did not start");
  }
  adverts_ = std::make_unique<daved_hostsim::SimDeviceAdverts>(*mdns_);
}

RoutingRoad::~RoutingRoad() {
  for (dr_device *device : opened_) {
    dr_device_close(device);
  }
  // Needs api_ and its runtime, so it runs before anything below is torn down.
  step_for(20);
  dr_devices_delete(set_);
  // The adverts were built on the responder, so they go before it.
  adverts_.reset();
  mdns_.reset();
  ports_.clear();
  dapi_delete(api_);
}

arcp_responder::ArcpResponder &RoutingRoad::add_device(const daved_hostsim::SimDevice &sim,
                                                       const arcp_bodies::Device &description) {
  // The device answers in the ARCP version its advert gives.
  arcp_bodies::Device speaking = description;
  speaking.arcp_version = sim.arcp_version;
  // The port exists before the advert is published, so whoever reacts to the advert finds it.
  // Holding the responders by pointer keeps the returned reference valid when ports_ grows.
  ports_.push_back(std::make_unique<arcp_responder::ArcpResponder>(speaking, "127.0.0.1", sim.arcp_port));
  adverts_->publish(sim);
  return *ports_.back();
}

void RoutingRoad::step_for(int ms) {
  daved_test::step_for(dapi_get_runtime(api_), ms);
}

// The flag is taken by reference because callbacks clear it during step_once. The time is checked
// only between steps, so a wait can run somewhat past 300 ms; a flag that is already false returns
// true without a step.
bool RoutingRoad::wait(const bool &waiting) {
  const auto start = Clock::now();
  while (waiting && Clock::now() - start < std::chrono::milliseconds(kRoadWaitMs)) {
    daved_test::step_once(dapi_get_runtime(api_), 10);
  }
  last_wait_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return !waiting;
}

// previous is a copy: the caller's own RoadDevice still holds the closed pointer and should be
// overwritten with the result. When the open fails, the result has a null device, which ping() and
// names() accept.
RoadDevice RoutingRoad::open(const std::string &name, RoadDevice previous) {
  close(previous);
  // A set with no open device is renewed, as the application renews it.
  if (dr_devices_delete(set_) == AUD_SUCCESS) {
    // Cleared first, so set_ does not keep the deleted set if the renewal fails.
    set_ = nullptr;
    if (dr_devices_new_dapi(api_, &set_) != AUD_SUCCESS) {
      throw std::runtime_error("routing road: the device set could not be renewed");
    }
  }
  RoadDevice opened;
  if (dr_device_open_remote(set_, name.c_str(), &opened.device) != AUD_SUCCESS) {
    return {};
  }
  opened_.push_back(opened.device);
  dr_device_set_changed_callback(opened.device, on_changed);
  g_waits.target = opened.device;
  g_waits.resolving = true;
  opened.resolved_in_time = wait(g_waits.resolving);
  g_waits.resolving = false;
  dr_request_id id = nullptr;
  // Sent even when the wait timed out, and not waited for: its answer comes in during later steps.
  dr_device_query_capabilities(opened.device, ignore, &id);
  return opened;
}

bool RoutingRoad::ping(const RoadDevice &device) {
  if (!is_open(device.device)) {
    return false;
  }
  g_waits.target = device.device;
  g_waits.pinging = true;
  // Reset before the request goes out, so a timeout returns false and not the previous ping's
  // result.
  g_waits.ping_ok = false;
  dr_request_id id = nullptr;
  if (dr_device_ping(device.device, on_ping, &id) != AUD_SUCCESS) {
    g_waits.pinging = false;
    return false;
  }
  wait(g_waits.pinging);
  g_waits.pinging = false;
  return g_waits.ping_ok;
}

std::vector<std::string> RoutingRoad::names(const RoadDevice &device, size_t max) {
  std::vector<std::string> out;
  if (!is_open(device.device)) {
    return out;
  }
  dr_device_mark_component_stale(device.device, DR_DEVICE_COMPONENT_TXCHANNELS);
  dr_request_id id = nullptr;
  dr_device_update_component(device.device, ignore, &id, DR_DEVICE_COMPONENT_TXCHANNELS);
  uint16_t count = 0;
  dr_txchannel **channels = nullptr;
  if (dr_device_get_txchannels(device.device, &count, &channels) != AUD_SUCCESS) {
    return out;
  }
  // With max 8, a count of 2 gives 2 names and a count of 64 gives 8. Nothing here steps the
  // runtime after the update request.
  for (size_t i = 0; i < max && i < count; i++) {
    const char *text =
        dr_txchannel_get_name(dr_device_txchannel_at_index(device.device, static_cast<unsigned>(i)));
    // A channel without a name still gets an entry, so positions in the result stay equal to
    // channel indexes.
    out.push_back(text != nullptr ? text : "");
  }
  return out;
}

// The result tells only whether the request could be started; the device's answer goes to
// ignore().
aud_error_t RoutingRoad::rename(const RoadDevice &device, unsigned index, const std::string &name) {
  dr_txchannel *channel = dr_device_txchannel_at_index(device.device, index);
  if (channel == nullptr) {
    return AUD_ERR_RANGE;
  }
  dr_request_id id = nullptr;
  return dr_txchannel_set_name(channel, ignore, &id, name.c_str());
}

void RoutingRoad::close(RoadDevice &device) {
  if (device.device != nullptr) {
    // Taken out of opened_ so the destructor does not close it a second time.
    opened_.erase(std::remove(opened_.begin(), opened_.end(), device.device), opened_.end());
    dr_device_close(device.device);
    device.device = nullptr;
  }
}

}  // namespace daved_test
