// The worker against the simulated host in process: the manager and ConMon
// server stand-ins on their fixed ports (the test's own namespace), and
// simulated devices whose vendor logic answers through the server. The
// worker's passes run on the test thread, one at a time.
#pragma once

#include "ControlWorker.h"
#include "conmon_stand_ins.h"
#include "log_lines.h"
#include "netns_check.h"
#include "sim_conmon_device.h"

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

using daved_test::SimConmonDevice;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    g_isDavedEventLoopThread = true;
    documents_ = juce::File::createTempFile("worker-documents");
    documents_.createDirectory();
    worker_.documents = documents_;
    manager_ = daved_test::makeConmonManagerStandIn();
    server_ = daved_test::makeConmonServerStandIn();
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
