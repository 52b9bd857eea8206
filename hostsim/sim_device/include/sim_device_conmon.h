// The simulated devices' ConMon side: each device is known to the ConMon
// server stand-in under its name and instance id (its device id, big-endian,
// and its process id), answers what the host sends it, and sends metering
// while a client holds a metering subscription to it.
//
// Every ConMon message the server hands a device is split into head and body
// and given, with its vendor id, to the device's vendor logic
// (`SimDevice::vendor_protocol`, which answers both the maker's protocol and
// the standard Dizidaza queries); each answer goes back through the server as
// a status message of the device (its instance id, a rising sequence number,
// total size = body + 24, the answer's vendor id) at the time the logic gives.
// A device without vendor logic answers nothing.
//
// Metering goes by UDP from the device's own address on each of its networks
// to the host's address on the same network (the server's network record in
// the same /24, followed as the server's networks change), at the port of every metering subscription to the
// device or to all devices: vendor "Dizidaza", one sequence number per
// message on every network, format 1 or 3, one peak per channel. A device
// without addresses sends from and to 127.0.0.1. Nothing is sent while its
// vendor logic is offline; without subscriptions the sender sleeps.
//
// The vendor logic is shared with its owner (commands on standard input,
// tests), so this object takes the owner's lock around every use of it on its
// own threads; the owner holds that lock while it uses the logic, and while
// it calls remove() (the logic may go away with the device) and send().
//
//   std::mutex devices_lock;
//   daved_hostsim::SimDeviceConmon conmon(server, devices_lock);
//   conmon.add(device);                    // device.vendor_protocol set
//   conmon.set_metering_rate("", 1000);    // every device, messages per second
//   {
//     std::lock_guard<std::mutex> lock(devices_lock);
//     if (auto report = device.vendor_protocol->setParameter(5, 3, conmon.now_ms()))
//       conmon.send(device.name, *report);
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_conmon_server.h"
#include "sim_device.h"

namespace daved_hostsim {

struct SimMeteringSettings {
  uint32_t rate_hz = 10;  // messages per second, 0: none
  uint8_t format = 1;     // 1 or 3
  // Fault: the peak count says four more peaks than the body holds.
  bool counts_past_body = false;
  // Peak codes held steady, one per channel (channels past the list: 0);
  // empty: levels that move from message to message.
  std::vector<uint8_t> levels;
};

class SimDeviceConmon {
 public:
  struct Settings {
    int netns_fd = -1;  // the namespace of the devices' addresses (-1: the caller's)
    // The vendor logic's clock in milliseconds; null: milliseconds since creation.
    std::function<uint64_t()> now_ms;
    SimMeteringSettings metering;  // of every device added
  };

  SimDeviceConmon(hostsim::FakeConmonServer &server, std::mutex &device_lock, Settings settings);
  SimDeviceConmon(hostsim::FakeConmonServer &server, std::mutex &device_lock)
      : SimDeviceConmon(server, device_lock, Settings()) {}
  ~SimDeviceConmon();
  SimDeviceConmon(const SimDeviceConmon &) = delete;
  SimDeviceConmon &operator=(const SimDeviceConmon &) = delete;

  // The instance id the device speaks with.
  static hostsim::FakeConmonServer::Instance instance_of(const SimDevice &device);

  // Makes the device known to the server and opens its metering sockets;
  // false, with the reason, when a socket cannot be opened.
  bool add(const SimDevice &device, std::string *error = nullptr);
  // The device leaves the server (called with the device lock held).
  void remove(const std::string &name);
  // A message of the device's own (an unrequested report), sent at its time
  // (called with the device lock held).
  void send(const std::string &name, const hostsim::SimAnswer &message);

  // Metering of one device, or of every device (and those added later) for "".
  void set_metering(const std::string &name, const SimMeteringSettings &metering);
  void set_metering_rate(const std::string &name, uint32_t rate_hz);

  uint64_t now_ms() const;
  // Metering datagrams the device has sent (one per network and subscription).
  uint64_t metering_sent(const std::string &name) const;

 private:
  struct Entry;
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string device;
    std::vector<uint8_t> message;
  };

  void receive(const std::shared_ptr<Entry> &entry, const std::vector<uint8_t> &message);
  // The head and body of a message of the device; with the device lock held.
  std::vector<uint8_t> compose(Entry &entry, uint16_t message_class, const hostsim::SimAnswer &answer);
  void deliver(const std::string &device, uint64_t send_at_ms, std::vector<uint8_t> message);
  std::shared_ptr<Entry> find(const std::string &name) const;
  void run();
  void refresh_targets();
  void meter(Entry &entry);

  hostsim::FakeConmonServer &server_;
  std::mutex &device_lock_;
  Settings settings_;
  std::chrono::steady_clock::time_point epoch_;

  mutable std::mutex mutex_;  // guards what follows; never held while taking the device lock
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::vector<Pending> pending_;    // delayed answers, in no order
  std::vector<uint32_t> host_ips_;  // network order, by network
  bool targets_dirty_ = true;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace daved_hostsim
