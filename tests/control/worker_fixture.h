// The worker against the simulated host in process: the manager and ConMon
// server stand-ins on their fixed ports (the test's own namespace), and
// simulated devices whose vendor logic answers through the server. The
// worker's passes run on the test thread, one at a time.
#pragma once

#include "ControlWorker.h"
#include "fake_conmon_manager.h"
#include "fake_conmon_server.h"
#include "log_lines.h"
#include "netns_check.h"
#include "sim_vendor_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace control_test {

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
  // A metering message straight to the client's metering socket is not
  // carried by the server; tests feed the metering handler directly.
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

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    juce::MessageManager::getInstance();
    g_isDavedEventLoopThread = true;
    documents_ = juce::File::createTempFile("worker-documents");
    documents_.createDirectory();
    worker_.documents = documents_;
    hostsim::FakeConmonManager::Settings m;
    m.interfaces = {{U"eth0", {0x02, 0x4b, 0, 0, 0, 1}}, {U"eth2", {0x02, 0x4b, 0, 0, 0, 3}}};
    m.configured = 1;
    m.max_networks = 1;
    m.change_delay = std::chrono::milliseconds(20);
    manager_ = std::make_unique<hostsim::FakeConmonManager>(m);
    hostsim::FakeConmonServer::Settings s;
    s.networks = {{1, true, inet_addr("127.0.0.1")}};
    server_ = std::make_unique<hostsim::FakeConmonServer>(s);
  }
  void TearDown() override {
    devices_.clear();
    control_.disconnect();
    aud_utime_test_set_timing_offset(nullptr);
    documents_.deleteRecursively();
    g_isDavedEventLoopThread = false;
  }

  // Passes until the connection is up and its first device-list refresh is
  // done (the browse finds nothing here; records are added by hand).
  void connect() {
    ASSERT_TRUE(passUntil([&] { return control_.state == 2 && !control_.refreshRequested.load(); }, 400))
        << joinedLog(control_);
  }
  SimConmonDevice &addDevice(hostsim::SimKind kind, unsigned index,
                             MicDSPMode mode = MicDSPMode::Unprocessed) {
    devices_.push_back(std::make_unique<SimConmonDevice>(*server_, kind, index));
    SimConmonDevice &device = *devices_.back();
    KestovAudioDevice record;
    record.name = device.name();
    record.kind = static_cast<KestovAudioDeviceType>(kind);
    record.dspMode = mode;
    record.responding = true;
    device.with([&](hostsim::SimVendorDevice &sim) {
      record.firmwareMajor = sim.config().firmware.major;
      record.firmwareMinor = sim.config().firmware.minor;
      record.macAddress = "02:4B:53:00:0" + juce::String(static_cast<int>(kind)) + ":0" + juce::String(index);
      return 0;
    });
    std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
    control_.devices[record.name] = record;
    return device;
  }
  void select(const std::string &name) {
    seam_.setInputs([&](ControlInputs &in) { in.currentDeviceName = name; });
  }
  // Each pass is woken first, so an idle runtime step does not wait out its
  // second for input.
  bool passUntil(const std::function<bool()> &done, int passes = 200) {
    for (int i = 0; i < passes && !done(); ++i) {
      seam_.wake();
      worker_.runPass();
    }
    return done();
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      seam_.wake();
      worker_.runPass();
    }
  }
  bool logged(const std::string &text) { return logIndexOf(control_, text) >= 0; }

  DavedControl control_;
  ControlSeam seam_;
  TemperatureLogger logger_{seam_};
  bool exit_ = false;
  ControlWorker worker_{control_, seam_, logger_, [this] { return exit_; }};
  juce::File documents_;
  std::unique_ptr<hostsim::FakeConmonManager> manager_;
  std::unique_ptr<hostsim::FakeConmonServer> server_;
  std::vector<std::unique_ptr<SimConmonDevice>> devices_;
};

}  // namespace control_test
