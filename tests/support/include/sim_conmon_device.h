// A simulated device of the maker on the ConMon server stand-in, for the
// device-control tests and benchmarks that run the host in process: the
// control messages the server hands it go to its vendor logic, and its
// answers go back through the server as status messages with a ConMon head
// of its own (rising sequence numbers, the device's instance id).
#pragma once

#include "fake_conmon_server.h"
#include "sim_vendor_device.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace daved_test {

// A simulated device on the ConMon server stand-in: control messages go to
// its vendor logic, its answers come back as status messages.
class SimConmonDevice {
 public:
  SimConmonDevice(hostsim::FakeConmonServer &server, hostsim::SimKind kind, unsigned index)
      : server_(server), sim_(fastReboot(hostsim::simDefaultConfig(kind, index))) {
    instance_.device_id = {
        0x02, 0x4b, 0x53, 0, 0, 0, static_cast<uint8_t>(kind), static_cast<uint8_t>(index)};
    instance_.process_id = static_cast<uint16_t>(0x40 + static_cast<unsigned>(kind) * 16 + index);
    server_.add_device({sim_.name(), instance_},
                       [this](const std::vector<uint8_t> &message) { receive(message); });
  }
  ~SimConmonDevice() { server_.remove_device(sim_.name()); }
  SimConmonDevice(const SimConmonDevice &) = delete;
  SimConmonDevice &operator=(const SimConmonDevice &) = delete;
  const hostsim::FakeConmonServer::Instance &instance() const { return instance_; }

  const std::string &name() const { return sim_.name(); }
  template <typename F>
  auto with(F &&f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return f(sim_);
  }
  // The vendor messages of one type the device received, oldest first.
  std::vector<std::vector<uint8_t>> received(uint16_t type) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::vector<uint8_t>> out;
    for (const hostsim::SimReceived &r : sim_.received()) {
      if (r.vendor == hostsim::kSimKestovVendor && r.type == type) {
        out.push_back(r.bytes);
      }
    }
    return out;
  }
  // Every type-11 (id, value) the device received.
  std::vector<std::pair<int, int>> parameterWrites() {
    std::vector<std::pair<int, int>> out;
    for (const auto &bytes : received(11)) {
      out.emplace_back(bytes[5], bytes[7]);
    }
    return out;
  }
  static uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

 private:
  // Back at once after an install or a revert, so what follows reaches it.
  static hostsim::SimVendorConfig fastReboot(hostsim::SimVendorConfig config) {
    config.rebootMs = 0;
    return config;
  }
  void receive(const std::vector<uint8_t> &message) {
    if (message.size() < 24) {
      return;
    }
    hostsim::SimVendorId vendor{};
    std::memcpy(vendor.data(), message.data() + 16, 8);
    std::vector<hostsim::SimAnswer> answers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      answers = sim_.receive(vendor, message.data() + 24, message.size() - 24, nowMs());
    }
    for (const hostsim::SimAnswer &a : answers) {
      push(a);
    }
  }
  void push(const hostsim::SimAnswer &answer) {
    std::vector<uint8_t> m(24 + answer.body.size(), 0);
    const size_t total = m.size();
    m[2] = static_cast<uint8_t>(total >> 8);
    m[3] = static_cast<uint8_t>(total);
    ++seq_;
    m[4] = static_cast<uint8_t>(seq_ >> 8);
    m[5] = static_cast<uint8_t>(seq_);
    m[6] = static_cast<uint8_t>(instance_.process_id >> 8);
    m[7] = static_cast<uint8_t>(instance_.process_id);
    std::memcpy(&m[8], instance_.device_id.data(), 8);
    std::memcpy(&m[16], answer.vendor.data(), 8);
    std::memcpy(&m[24], answer.body.data(), answer.body.size());
    server_.push_monitoring(sim_.name(), 2, m);
  }

  hostsim::FakeConmonServer &server_;
  std::mutex mutex_;
  hostsim::SimVendorDevice sim_;
  hostsim::FakeConmonServer::Instance instance_;
  uint16_t seq_ = 0;
};

}  // namespace daved_test
