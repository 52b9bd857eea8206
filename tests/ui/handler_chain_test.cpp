// From a control of the window to the bytes a device receives: the window's
// handlers raise their requests, the main component's own worker pass takes
// them and sends them to a simulated device on the ConMon server stand-in.
// The passes run on the test thread, one at a time.
#include "MainComponent.h"
#include "aud_time.h"
#include "conmon_stand_ins.h"
#include "gui_test_support.h"
#include "netns_check.h"
#include "sim_conmon_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using daved_test::SimConmonDevice;
using hostsim::SimKind;
using Writes = std::vector<std::pair<int, int>>;

class HandlerChainTest : public ::testing::Test {
 protected:
  HandlerChainTest() {
    main.startsWorker = false;
    main.stopTimer();
    main.dfuWindow.stopTimer();
  }
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    g_isDavedEventLoopThread = true;
    manager = daved_test::makeConmonManagerStandIn();
    server = daved_test::makeConmonServerStandIn();
    ASSERT_TRUE(passUntil(
        [&] { return main.davedControl.state == 2 && !main.davedControl.refreshRequested.load(); }, 400));
  }
  void TearDown() override {
    devices.clear();
    main.davedControl.disconnect();
    aud_utime_test_set_timing_offset(nullptr);
    g_isDavedEventLoopThread = false;
  }

  // A simulated device of `kind`, listed as responding and selected.
  SimConmonDevice &selectNew(SimKind kind, unsigned index, const juce::String &mac = "02:4B:53:00:00:00") {
    devices.push_back(std::make_unique<SimConmonDevice>(*server, kind, index));
    SimConmonDevice &device = *devices.back();
    KestovAudioDevice record;
    record.name = device.name();
    record.kind = static_cast<KestovAudioDeviceType>(kind);
    record.dspMode = MicDSPMode::Unprocessed;
    record.sampleRate = 48000;
    record.responding = true;
    record.macAddress = mac;
    device.with([&](hostsim::SimVendorDevice &sim) {
      record.firmwareMajor = sim.config().firmware.major;
      record.firmwareMinor = sim.config().firmware.minor;
      return 0;
    });
    {
      std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
      main.davedControl.devices[record.name] = record;
      main.davedControl.markDevicesChanged();
    }
    main.setCurrentDevice(device.name());
    return device;
  }
  bool passUntil(const std::function<bool()> &done, int passes = 100) {
    for (int i = 0; i < passes && !done(); ++i) {
      main.wake();
      main.worker.runPass();
    }
    return done();
  }
  void click(juce::Button &button) {
    button.triggerClick();
    deliverPendingMessages();
  }
  // Passes until the device has `count` parameter writes, then those.
  Writes writesAfterPasses(SimConmonDevice &device, size_t count) {
    passUntil([&] { return device.parameterWrites().size() >= count; }, 50);
    return device.parameterWrites();
  }
  // A line of the log, without its time stamp.
  bool logged(const juce::String &text) {
    std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
    for (const juce::String &line : main.davedControl.logLines)
      if (line.substring(line.indexOf(": ")) == text)
        return true;
    return false;
  }

  MainComponent main;
  std::unique_ptr<hostsim::FakeConmonManager> manager;
  std::unique_ptr<hostsim::FakeConmonServer> server;
  std::vector<std::unique_ptr<SimConmonDevice>> devices;
};

TEST_F(HandlerChainTest, MicrophoneControlsReachTheDeviceWithTheValuesOfTheirRaise) {
  SimConmonDevice &dravel = selectNew(SimKind::Dravel, 1);
  main.dravelGainSlider.setValue(12.0, juce::sendNotificationSync);
  main.dravelGainSlider.onDragEnd();
  // Moved again after the raise: the request carries what its raise copied.
  main.dravelGainSlider.setValue(30.0, juce::dontSendNotification);
  EXPECT_EQ(writesAfterPasses(dravel, 1), (Writes{{4, 20}}));

  SimConmonDevice &sferon = selectNew(SimKind::Sferon, 2);
  main.micTrimSliders[4].setValue(-1.5, juce::sendNotificationSync);
  main.micTrimSliders[4].onDragEnd();
  EXPECT_EQ(writesAfterPasses(sferon, 1), (Writes{{24, 15}}));
}

TEST_F(HandlerChainTest, ChannelStripButtonsSendTheirPairAndTheLinkedGain) {
  SimConmonDevice &preamp = selectNew(SimKind::Octrel, 1);
  auto &strip = main.channelStrip;
  click(strip.phantomButtons[5]);
  EXPECT_EQ(writesAfterPasses(preamp, 1), (Writes{{15, 0x0C}}));
  click(strip.muteButtons[4]);
  EXPECT_EQ(writesAfterPasses(preamp, 2), (Writes{{15, 0x0C}, {15, 0x0E}}));
  strip.gainKnobs[2].setValue(54.0, juce::sendNotificationSync);
  click(strip.linkButtons[2]);
  EXPECT_EQ(writesAfterPasses(preamp, 3).back(), (std::pair<int, int>{7, 0xFE}));
}

TEST_F(HandlerChainTest, TheFirmwareWindowsUpdateIsUploadedInBlocksAndThenWatched) {
  SimConmonDevice &sferon = selectNew(SimKind::Sferon, 1, "02:4B:53:01:01:01");
  const juce::File folder = juce::File::createTempFile("firmware-chain");
  ASSERT_TRUE(folder.createDirectory());
  const juce::File image = folder.getChildFile("SFERON_DAVED_v_3_10_XTC_15_3.bin");
  const std::vector<char> data(2500, 'i');
  ASSERT_TRUE(image.replaceWithData(data.data(), data.size()));
  DFUWindow &dfu = main.dfuWindow;
  dfu.openFileDialog = [&] { dfu.checkChosenFile(image); };
  dfu.buttonClicked(&dfu.updateButton);
  ASSERT_EQ(dfu.updateStage, 1);
  dfu.buttonClicked(&dfu.updateButton);
  dfu.timerCallback();
  EXPECT_EQ(dfu.statusLabel.getText(), "Starting firmware update for " + juce::String(sferon.name()));

  main.wake();
  main.worker.runPass();  // the whole upload
  EXPECT_FALSE(main.firmwareUpdatePending.load());
  EXPECT_EQ(sferon.received(13).size(), 1u);
  const auto blocks = sferon.received(14);
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t k = 0; k < blocks.size(); ++k)
    EXPECT_EQ(blocks[k][2] << 8 | blocks[k][3], int(k));
  // The last block: 452 bytes of the image, then zeros.
  EXPECT_EQ(blocks[2][4 + 451], 'i');
  EXPECT_EQ(blocks[2][4 + 452], 0);
  EXPECT_EQ(sferon.received(15).size(), 1u);
  dfu.timerCallback();
  EXPECT_TRUE(main.overlay.isVisible());
  EXPECT_FALSE(dfu.closeButton.isEnabled());
  EXPECT_EQ(dfu.statusLabel.getText(), "Firmware uploaded. Processing...");

  // Without routing answers here the device never answers the watch's
  // ping, so the window stays busy.
  passUntil([] { return false; }, 1);
  dfu.timerCallback();
  EXPECT_TRUE(dfu.busy());
  EXPECT_TRUE(main.davedControl.awaitingFirmwareChange.load());
  folder.deleteRecursively();
}

TEST_F(HandlerChainTest, TheFirmwareWindowsRevertIsSentAndShownUntilTheDeviceIsBack) {
  SimConmonDevice &preamp = selectNew(SimKind::Octrel, 1);
  DFUWindow &dfu = main.dfuWindow;
  dfu.buttonClicked(&dfu.revertButton);
  dfu.buttonClicked(&dfu.revertButton);
  ASSERT_TRUE(passUntil([&] { return main.davedControl.revertAcknowledged.load(); }, 50));
  EXPECT_EQ(preamp.received(16).size(), 1u);
  dfu.timerCallback();
  EXPECT_TRUE(dfu.revertingLabel.isVisible());
  EXPECT_TRUE(main.overlay.isVisible());
  // Three seconds after the acknowledgement the change counts as seen.
  const aud_utime_t seen = {3, 100000};
  aud_utime_test_advance_timing(&seen);
  ASSERT_TRUE(passUntil([&] { return main.davedControl.postUpdateResetPending.load(); }, 20));
  dfu.timerCallback();
  EXPECT_FALSE(dfu.revertingLabel.isVisible());
  EXPECT_EQ(dfu.statusLabel.getText(), "Resetting device. Please wait.");
  EXPECT_TRUE(main.overlay.isVisible());
  // Five seconds later the device is reset and read again; the window is free.
  const aud_utime_t wait = {5, 100000};
  aud_utime_test_advance_timing(&wait);
  ASSERT_TRUE(passUntil([&] { return !main.davedControl.postUpdateResetPending.load(); }, 20));
  EXPECT_TRUE(logged(": Resetting " + juce::String(preamp.name()) + " after firmware change."));
  EXPECT_EQ(preamp.received(12).size(), 1u);
  dfu.timerCallback();
  EXPECT_FALSE(dfu.busy());
  EXPECT_FALSE(main.overlay.isVisible());
  EXPECT_TRUE(dfu.revertButton.isEnabled());
}

}  // namespace
