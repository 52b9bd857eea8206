// The worker end to end against the simulated host: devices found by
// browsing, described over ConMon, answering ARCP; every request goes from a
// raise in the seam to the device and back into its record.
#include "ControlWorker.h"
#include "log_lines.h"
#include "netns_check.h"
#include "sim_host.h"

#include "aud_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace {

using control_test::SimHost;
using hostsim::SimKind;

void advanceMs(int ms) {
  const aud_utime_t delta = {ms / 1000, (ms % 1000) * 1000};
  aud_utime_test_advance_timing(&delta);
}

class WorkerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    ASSERT_TRUE(host_.ok());
    g_isDavedEventLoopThread = true;
    documents_ = juce::File::createTempFile("worker-e2e");
    documents_.createDirectory();
    worker_.documents = documents_;
  }
  void TearDown() override {
    control_.disconnect();
    aud_utime_test_set_timing_offset(nullptr);
    documents_.deleteRecursively();
    EXPECT_TRUE(host_.server().violations().empty()) << testing::PrintToString(host_.server().violations());
    g_isDavedEventLoopThread = false;
  }
  // Woken passes until done() holds, for at most bound of real time.
  bool passUntil(const std::function<bool()> &done,
                 std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end) {
      seam_.wake();
      worker_.runPass();
    }
    return done();
  }
  // Up, with every device listed and described.
  void startWith(size_t count) {
    ASSERT_TRUE(passUntil([&] {
      std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
      if (control_.state != 2 || control_.devices.size() != count) {
        return false;
      }
      for (const auto &[name, record] : control_.devices) {
        if (record.kind == KestovAudioDeviceType::None || !record.responding) {
          return false;
        }
      }
      return true;
    })) << control_test::joinedLog(control_);
  }
  // What the device selection does: the seam's name and the metering name.
  void select(const std::string &name) {
    seam_.setInputs([&](ControlInputs &in) { in.currentDeviceName = name; });
    {
      std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
      control_.meteringDeviceName = juce::String(name);
    }
    seam_.raise(seam_.meteringSubscriptionPending);
  }
  // The metering port the server was given for `name`, once subscribed.
  uint16_t meteringPort(const std::string &name) {
    uint16_t port = 0;
    passUntil([&] {
      for (const std::string &s : host_.server().subscriptions()) {
        const std::string prefix = "1/" + name + "/";
        if (s.rfind(prefix, 0) == 0) {
          port = static_cast<uint16_t>(std::stoi(s.substr(prefix.size())));
        }
      }
      return port != 0;
    });
    return port;
  }
  std::vector<std::uint8_t> meteringBody(const std::string &name, std::span<const std::uint8_t> peaks) {
    return host_.withVendor(name, [&](hostsim::SimVendorDevice &d) { return d.meteringBody(peaks); });
  }
  int count(const std::string &prefix) {
    int n = 0;
    for (const std::string &line : control_test::logLines(control_)) {
      n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }

  SimHost host_;
  DavedControl control_;
  ControlSeam seam_;
  TemperatureLogger logger_{seam_};
  ControlWorker worker_{control_, seam_, logger_, [] { return false; }};
  juce::File documents_;
};

TEST_F(WorkerEndToEnd, EachKindIsControlledAndOnlyTheSelectedDeviceIsMetered) {
  const std::string sferon = host_.add(SimKind::Sferon, 1);
  const std::string dravel = host_.add(SimKind::Dravel, 1);
  const std::string octrel = host_.add(SimKind::Octrel, 1);
  startWith(3);

  struct Case {
    std::string name;
    std::function<void()> raise;
    std::function<bool(const KestovAudioDevice &)> echo;
  };
  const Case cases[] = {
      {sferon,
       [&] {
         seam_.raise(seam_.headOrientationPending[1], [](ControlInputs &in) { in.headOrientation[1] = -90; });
       },
       [](const KestovAudioDevice &r) { return r.headOrientation[1] == -90.0f; }},
      {dravel, [&] { seam_.raise(seam_.dravelGainPending, [](ControlInputs &in) { in.dravelGain = 20; }); },
       [](const KestovAudioDevice &r) { return r.dravelGain == 20.0f; }},
      {octrel,
       [&] {
         seam_.raise(seam_.channelGainPending[0], [](ControlInputs &in) {
           in.channelGains[0] = 54;
           in.channelLinked[0] = true;
         });
       },
       [](const KestovAudioDevice &r) { return r.channelGains[0] == 54.0f && r.channelLinked[0]; }},
  };
  const std::uint8_t peaks[] = {0, 2, 254, 1, 1, 1, 1, 1};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    select(c.name);
    const uint16_t port = meteringPort(c.name);
    ASSERT_NE(port, 0);
    c.raise();
    EXPECT_TRUE(passUntil([&] { return c.echo(control_.getDevice(c.name)); }))
        << control_test::joinedLog(control_);
    // Save, identify and a register write reach the device too.
    const int identified =
        host_.withVendor(c.name, [](hostsim::SimVendorDevice &d) { return d.identifyCount(); });
    seam_.raise(seam_.saveStatePending);
    seam_.raise(seam_.identifyRequested);
    EXPECT_TRUE(passUntil([&] {
      return host_.withVendor(c.name, [](hostsim::SimVendorDevice &d) { return d.identifyCount(); }) ==
             identified + 1;
    }));
    EXPECT_EQ(seam_.identifyBlinkElapsedMs.load(), 0);
    // Only the selected device's levels are taken.
    for (const std::string &other : {sferon, dravel, octrel}) {
      if (other != c.name) {
        host_.sendMetering(other, meteringBody(other, peaks), hostsim::kSimDizidazaVendor, port);
      }
    }
    for (int i = 0; i < 3; ++i) {
      seam_.wake();
      worker_.runPass();
    }
    control_.metersUpdated.store(false);
    ASSERT_TRUE(host_.sendMetering(c.name, meteringBody(c.name, peaks), hostsim::kSimDizidazaVendor, port));
    EXPECT_TRUE(passUntil([&] { return control_.metersUpdated.load(); }));
    EXPECT_EQ(control_.meterLevels[2].load(), -200.0f);
  }
  EXPECT_GE(count(": Successfully saved device state"), 3);
}

TEST_F(WorkerEndToEnd, AnUploadIsWatchedUntilTheNewVersionThenResetAndReadAgain) {
  const std::string sferon = host_.add(SimKind::Sferon, 1);
  startWith(1);
  const juce::File image = documents_.getChildFile("SFERON_DAVED_v_3_10_XTC_15_3.bin");
  image.replaceWithText(juce::String::repeatedString("firmware", 400));
  seam_.tryFirmwareUpdate(sferon, image);
  seam_.wake();
  worker_.runPass();
  EXPECT_TRUE(control_.awaitingFirmwareChange.load()) << control_test::joinedLog(control_);
  // Watched until the device answers with its new version.
  ASSERT_TRUE(passUntil([&] { return control_.postUpdateResetPending.load(); }))
      << control_test::joinedLog(control_);
  EXPECT_EQ(control_.getDevice(sferon).firmwareMinor, 10);
  advanceMs(5001);
  seam_.wake();
  worker_.runPass();
  EXPECT_EQ(count(": Resetting " + sferon + " after firmware change."), 1);
  EXPECT_FALSE(control_.postUpdateResetPending.load());
}

TEST_F(WorkerEndToEnd, TemperatureAlertsComeOnceAndEveryPollWritesALine) {
  const std::string octrel = host_.add(SimKind::Octrel, 1);
  startWith(1);
  logger_.startPollingDevice(octrel);
  host_.withVendor(octrel, [](hostsim::SimVendorDevice &d) {
    d.setTemperatures(0x15, {80, 76, 70});
    return 0;
  });
  logger_.timerCallback();
  passUntil([] { return false; }, std::chrono::milliseconds(200));
  // The state image read with the device list may have brought 0x15 already.
  const int before = count(": Temperature Alert!\n");
  host_.withVendor(octrel, [](hostsim::SimVendorDevice &d) {
    d.setTemperatures(0x1B, {95, 84, 0});
    return 0;
  });
  for (int cycle = 0; cycle < 2; ++cycle) {
    logger_.timerCallback();
    seam_.wake();
    worker_.runPass();
  }
  EXPECT_EQ(control_.getDevice(octrel).temperatureLevels, (std::array<int, 3>{4, 3, 2}));
  EXPECT_EQ(count(": Temperature Alert!\n"), before + 1);  // 0x15 -> 0x1B once, not again
  juce::StringArray lines;
  documents_.getChildFile("KestovAudio").getChildFile(octrel + "_temp_log.txt").readLines(lines);
  lines.removeEmptyStrings();
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].endsWith(": Status: 0x15; Digital temp: 40; Analog temp: 38; Aux temp: 35"))
      << lines[0];
  EXPECT_TRUE(lines[2].endsWith(": Status: 0x1b; Digital temp: 47.5; Analog temp: 42; Aux temp: 0"))
      << lines[2];
}

TEST_F(WorkerEndToEnd, AfterAServerRestartRequestsAndMetersWorkAgain) {
  const std::string dravel = host_.add(SimKind::Dravel, 1);
  startWith(1);
  select(dravel);
  ASSERT_NE(meteringPort(dravel), 0);
  const int registered = count(": Conmon control registration successful");
  // The stack subscribes metering again for the last request's target.
  std::strcpy(control_.networkInfo.vendorClient.targetName, "sferon-013897");
  host_.server().restart();
  ASSERT_TRUE(passUntil([&] { return count(": Conmon control registration successful") > registered; },
                        std::chrono::seconds(40)))
      << control_test::joinedLog(control_);
  // Metering follows the selection again, not the last request's target.
  const uint16_t port = meteringPort(dravel);
  ASSERT_NE(port, 0) << testing::PrintToString(host_.server().subscriptions());
  seam_.raise(seam_.dravelGainPending, [](ControlInputs &in) { in.dravelGain = 30; });
  EXPECT_TRUE(passUntil([&] { return control_.getDevice(dravel).dravelGain == 30.0f; }));
  control_.metersUpdated.store(false);
  const std::uint8_t peaks[] = {0, 0};
  ASSERT_TRUE(host_.sendMetering(dravel, meteringBody(dravel, peaks), hostsim::kSimDizidazaVendor, port));
  EXPECT_TRUE(passUntil([&] { return control_.metersUpdated.load(); }));
}

}  // namespace

namespace {

// Every unsubscription holds one of the client's request slots until the
// server answers: with ten browsed devices the selected one is still
// subscribed, the refused calls waiting for a slot.
TEST_F(WorkerEndToEnd, WithTenBrowsedDevicesTheSelectedOneIsStillSubscribedForMetering) {
  std::vector<std::string> names;
  for (unsigned i = 1; i <= 10; ++i) {
    names.push_back(host_.add(i % 2 == 0 ? SimKind::Octrel : SimKind::Dravel, i));
  }
  startWith(10);
  select(names[9]);
  EXPECT_NE(meteringPort(names[9]), 0) << testing::PrintToString(host_.server().subscriptions());
}

}  // namespace
