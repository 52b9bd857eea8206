// The GUI timer in process: ticks called directly on a filled device map,
// alerts caught before any message box, the clocks set by the test.
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class GuiTimerTest : public ::testing::Test {
 protected:
  GuiTimerTest() {
    main.startsWorker = false;
    main.stopTimer();  // the test ticks
    main.alertSink = [this](const juce::String &title, const juce::String &text) {
      alerts.add(title + "|" + text);
    };
    main.alertClock = [] { return juce::Time(2026, 11, 19, 7, 5, 3); };
    main.guiClockMs = [this] { return nowMs; };
    main.davedControl.state = 2;
    main.davedControl.connectedInterfaces = {"eth0", "eth1"};
  }
  // The caller holds the lock, as every writer of the map does.
  KestovAudioDevice &record(const std::string &name) {
    auto &r = main.davedControl.devices[name];
    r.name = name;
    main.davedControl.markDevicesChanged();
    return r;
  }
  void put(const std::string &name, KestovAudioDeviceType kind, int major = 3, int minor = 9) {
    std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
    auto &r = record(name);
    r.kind = kind;
    r.responding = true;
    r.sampleRate = 48000;
    r.encoding = 24;
    r.firmwareMajor = std::uint8_t(major);
    r.firmwareMinor = std::uint8_t(minor);
    r.dspMode = MicDSPMode(1);
    main.davedControl.browsedDeviceCount = int(main.davedControl.devices.size());
  }
  template <typename F>
  void edit(const std::string &name, F &&change) {
    std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
    change(main.davedControl.devices[name]);
    main.davedControl.markDevicesChanged();
  }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i)
      main.timerCallback();
  }

  MainComponent main;
  juce::StringArray alerts;
  double nowMs = 1000.0;
};

TEST_F(GuiTimerTest, AnUnchangedDeviceCostsNoControlUpdatesAndRaisesNothing) {
  put("mic", KestovAudioDeviceType::Sferon);
  main.deviceList.refreshButtonList();
  main.setCurrentDevice("mic");
  const auto raises = main.raiseCount();
  tick();
  const auto afterFirst = main.mirrorUpdates;
  EXPECT_GT(afterFirst, 0u);
  tick(50);
  EXPECT_EQ(main.mirrorUpdates, afterFirst);
  EXPECT_EQ(main.raiseCount(), raises);

  // Reports reach their controls, still without requests.
  edit("mic", [](auto &r) {
    r.outputLevel = 12.0f;
    r.channelNames = {"A", "B"};
    r.channelLinked[3] = true;
    r.headOrientation[1] = 30.0f;
  });
  tick();
  EXPECT_EQ(main.outputLevelSlider.getValue(), 12.0);
  EXPECT_EQ(main.channelStrip.nameLabels[1].getText(), "B");
  EXPECT_TRUE(main.channelStrip.linkButtons[3].getToggleState());
  EXPECT_EQ(main.tiltBox.getValue(), 30.0);
  EXPECT_EQ(main.tiltKnob.getValue(), -30.0);
  deliverPendingMessages();
  EXPECT_EQ(main.raiseCount(), raises);
  EXPECT_FALSE(main.channelGainPending[3].load());
}

// The record is copied only when the worker wrote one or the selection
// moved: idle ticks take no copy, and what a device reports still shows at
// the next tick.
TEST_F(GuiTimerTest, AnUnchangedDeviceIsCopiedOnceAndAReportShowsAtTheNextTick) {
  put("mic", KestovAudioDeviceType::Sferon);
  put("other", KestovAudioDeviceType::Dravel);
  main.deviceList.refreshButtonList();
  main.setCurrentDevice("mic");
  tick();
  const auto copies = main.mirrorChecks;
  tick(50);
  EXPECT_EQ(main.mirrorChecks, copies);

  // A report as the worker decodes it: output level (parameter 32) 17.
  std::vector<std::uint8_t> body(1028, 0);
  const std::uint8_t head[] = {0, 11, 0, 2, 0, 32, 0, 17};
  std::copy(std::begin(head), std::end(head), body.begin());
  main.davedControl.applyDeviceMessage("mic", &kKestovVendorId, body.data(), body.size());
  tick();
  EXPECT_EQ(main.mirrorChecks, copies + 1);
  EXPECT_EQ(main.outputLevelSlider.getValue(), 17.0);
  tick(5);
  EXPECT_EQ(main.mirrorChecks, copies + 1);

  // Another selection copies; so does going away and back between two
  // ticks, which mirrors every field again (the user's move is replaced).
  main.setCurrentDevice("other");
  tick();
  EXPECT_EQ(main.mirrorChecks, copies + 2);
  const double reported = main.davedControl.getDevice("other").outputLevel;
  EXPECT_EQ(main.outputLevelSlider.getValue(), reported);
  main.outputLevelSlider.setValue(reported + 5.0, juce::dontSendNotification);
  main.setCurrentDevice("mic");
  main.setCurrentDevice("other");
  tick();
  EXPECT_EQ(main.mirrorChecks, copies + 3);
  EXPECT_EQ(main.outputLevelSlider.getValue(), reported);
}

TEST_F(GuiTimerTest, ModeLevelFollowsTheLevelOfTheReportedMode) {
  put("mic", KestovAudioDeviceType::Sferon);
  main.setCurrentDevice("mic");
  edit("mic", [](auto &r) {
    r.unprocessedLevel = 4.0f;
    r.patternLevel = 9.0f;
  });
  tick();
  EXPECT_EQ(main.modeLevelSlider.getValue(), 4.0);
  edit("mic", [](auto &r) { r.patternLevel = 10.0f; });
  tick();
  EXPECT_EQ(main.modeLevelSlider.getValue(), 4.0);
  edit("mic", [](auto &r) { r.dspMode = MicDSPMode(3); });
  tick();
  EXPECT_EQ(main.modeLevelSlider.getValue(), 10.0);
  edit("mic", [](auto &r) { r.unprocessedLevel = 6.0f; });
  tick();
  EXPECT_EQ(main.modeLevelSlider.getValue(), 10.0);
}

TEST_F(GuiTimerTest, MetersPeakLightsAndHeldMaximum) {
  auto &control = main.davedControl;
  const auto feed = [&](float level) {
    for (auto &l : control.meterLevels)
      l = level;
    control.metersUpdated = true;
    tick();
  };
  feed(-20.0f);
  EXPECT_FLOAT_EQ(main.meters[0].level, -20.0f);
  EXPECT_FLOAT_EQ(main.channelStrip.channelMeters[0].level, -20.0f);
  feed(-40.0f);
  EXPECT_NEAR(main.meters[0].level, -22.0f, 1e-4);
  EXPECT_NEAR(main.channelStrip.channelMeters[0].level, -21.0f, 1e-4);
  EXPECT_FALSE(control.metersUpdated.load());

  feed(-1.0f);
  EXPECT_FALSE(main.peakLights[2].lit);
  feed(-0.5f);
  EXPECT_TRUE(main.peakLights[2].lit);
  feed(3.0f);
  EXPECT_FLOAT_EQ(main.channelStrip.channelMeters[5].level, 0.0f);
  EXPECT_FLOAT_EQ(main.channelStrip.channelMeters[5].maxLevel, 3.0f);
}

TEST_F(GuiTimerTest, TemperatureAlertsOnceFromFirmwareThreeNineOn) {
  struct Case {
    int major, minor;
    bool alerted;
  };
  for (const Case c : {Case{3, 9, true}, Case{4, 0, true}, Case{3, 8, false}}) {
    SCOPED_TRACE(juce::String(c.major) + "." + juce::String(c.minor));
    alerts.clear();
    main.davedControl.devices.clear();
    put("pre", KestovAudioDeviceType::Octrel, c.major, c.minor);
    edit("pre", [](auto &r) {
      r.temperatureStatus = 0x15;
      r.temperatureLevels = {2, 2, 2};
    });
    tick();
    main.davedControl.logLines.clear();
    edit("pre", [](auto &r) {
      r.temperatureStatus = 0x1B;
      r.temperatureLevels = {4, 3, 2};
    });
    tick(3);
    ASSERT_EQ(alerts.size(), c.alerted ? 1 : 0);
    if (c.alerted) {
      EXPECT_EQ(alerts[0],
                "Critical Device Temperature!|Critical: pre overheating! Phantom power has been "
                "disabled.\n\nCurrent time: 7:05:03\n\nStatus code: 0x1b");
      ASSERT_EQ(main.davedControl.logLines.size(), 1);
      EXPECT_TRUE(main.davedControl.logLines[0].endsWith(": "));
    }
  }
}

TEST_F(GuiTimerTest, LowCutOfAnUnknownFrequencyKeepsThePicture) {
  put("pre", KestovAudioDeviceType::Octrel);
  main.setCurrentDevice("pre");
  edit("pre", [](auto &r) { r.lowCut[2] = 120; });
  tick();
  EXPECT_EQ(main.channelStrip.lowCutSelection[2], 2);
  edit("pre", [](auto &r) { r.lowCut[2] = 100; });
  tick();
  EXPECT_EQ(main.channelStrip.lowCutSelection[2], 2);
  EXPECT_EQ(main.channelStrip.lowCutButtons[2].getNormalImage(), main.channelStrip.lowCutImages[2]);
}

TEST_F(GuiTimerTest, EqualInterfacesWarnAndClearTheHighlight) {
  put("mic", KestovAudioDeviceType::Dravel);
  main.deviceList.refreshButtonList();
  main.setCurrentDevice("mic");
  ASSERT_EQ(main.deviceList.buttons.size(), 1);
  main.davedControl.connectedInterfaces = {"None", "None"};
  tick();
  EXPECT_TRUE(main.networkWarningLabel.isVisible());
  EXPECT_FALSE(main.networkSettingsValid);
  EXPECT_EQ(main.deviceList.buttons[0]->findColour(juce::TextButton::textColourOffId),
            main.lookAndFeel.lightestGrey);
  main.davedControl.connectedInterfaces = {"eth0", "eth1"};
  tick();
  EXPECT_FALSE(main.networkWarningLabel.isVisible());
}

TEST_F(GuiTimerTest, TheDeviceListFollowsWhoAnswers) {
  put("a", KestovAudioDeviceType::Dravel);
  tick();
  ASSERT_EQ(main.deviceList.buttons.size(), 1);
  edit("a", [](auto &r) { r.responding = false; });
  tick();
  EXPECT_EQ(main.deviceList.buttons.size(), 0);
  EXPECT_EQ(main.deviceList.getHeight(), 0);
}

// With many devices, ticks with nothing new rebuild no list, copy no record
// and ask the worker for nothing; a change after them still shows at once.
TEST_F(GuiTimerTest, QuietTicksWithManyDevicesLeaveTheListAloneAndChangesStillShow) {
  for (int i = 0; i < 22; ++i)
    put("dev-" + std::to_string(i), KestovAudioDeviceType(1 + i % 3));
  main.setCurrentDevice("dev-4");
  tick();
  ASSERT_EQ(main.deviceList.buttons.size(), 22);
  const std::vector<juce::TextButton *> shown(main.deviceList.buttons.begin(), main.deviceList.buttons.end());
  const auto copies = main.mirrorChecks;
  const auto updates = main.mirrorUpdates;
  main.davedControl.refreshRequested = false;
  tick(50);
  EXPECT_EQ(std::vector<juce::TextButton *>(main.deviceList.buttons.begin(), main.deviceList.buttons.end()),
            shown);
  EXPECT_EQ(main.mirrorChecks, copies);
  EXPECT_EQ(main.mirrorUpdates, updates);
  EXPECT_FALSE(main.davedControl.refreshRequested.load());

  edit("dev-9", [](auto &r) { r.responding = false; });
  tick();
  EXPECT_EQ(main.deviceList.buttons.size(), 21);
  tick(5);
  edit("dev-9", [](auto &r) {
    r.responding = true;
    r.temperatureStatus = 0x1B;
    r.temperatureLevels = {4, 3, 2};
  });
  tick();
  EXPECT_EQ(main.deviceList.buttons.size(), 22);
  ASSERT_EQ(alerts.size(), 1);
  EXPECT_TRUE(alerts[0].startsWith("Critical Device Temperature!|Critical: dev-9 overheating!"));
}

TEST_F(GuiTimerTest, AFirmwareChangeRebuildsTheSelection) {
  put("mic", KestovAudioDeviceType::Sferon, 3, 0);
  main.setCurrentDevice("mic");
  tick();
  EXPECT_TRUE(main.settingsWindow.firmwareNoticeLabel.isVisible());
  edit("mic", [](auto &r) { r.firmwareMinor = 1; });
  tick();
  EXPECT_FALSE(main.settingsWindow.firmwareNoticeLabel.isVisible());
  EXPECT_TRUE(main.settingsWindow.networkLedsToggle.isVisible());
}

TEST_F(GuiTimerTest, AnotherSelectionMirrorsEveryFieldEvenWhereTheLastDeviceAgreed) {
  put("a", KestovAudioDeviceType::Dravel);
  put("b", KestovAudioDeviceType::Dravel);
  edit("a", [](auto &r) { r.dravelGain = 10.0f; });
  edit("b", [](auto &r) { r.dravelGain = 10.0f; });
  main.setCurrentDevice("a");
  tick();
  EXPECT_EQ(main.dravelGainSlider.getValue(), 10.0);
  main.dravelGainSlider.setValue(20.0, juce::dontSendNotification);  // the user moved it on a
  main.setCurrentDevice("b");
  tick();
  EXPECT_EQ(main.dravelGainSlider.getValue(), 10.0);
}

// Each kind in turn reports the opposite of what the device before it showed
// (and the first the opposite of a fresh window's): every on/off control
// still shows its own device's state.
TEST_F(GuiTimerTest, EachSelectionShowsItsOwnOnOffStatesWhateverTheLastDeviceShowed) {
  put("pre", KestovAudioDeviceType::Octrel);
  put("mic", KestovAudioDeviceType::Sferon);
  put("dra", KestovAudioDeviceType::Dravel);
  edit("pre", [](auto &r) {
    r.phantomPower[0] = r.polarityInverted[0] = r.channelLinked[0] = r.channelMuted[0] = true;
  });
  const auto set = [&](const std::string &name, bool on) {
    edit(name, [on](auto &r) { r.dravelMuted = r.locked = r.networkLedsOn = r.uiLedsOn = on; });
  };
  set("mic", true);
  set("dra", false);
  struct Step {
    const char *device;
    bool on;
  };
  for (const Step step : {Step{"pre", true}, Step{"mic", true}, Step{"dra", false}, Step{"mic", true}}) {
    SCOPED_TRACE(step.device);
    main.setCurrentDevice(step.device);
    tick();
    if (std::string(step.device) == "pre") {
      auto &strip = main.channelStrip;
      for (juce::Button *b :
           {(juce::Button *)&strip.phantomButtons[0], (juce::Button *)&strip.polarityButtons[0],
            (juce::Button *)&strip.linkButtons[0], (juce::Button *)&strip.muteButtons[0]})
        EXPECT_TRUE(b->getToggleState()) << b->getName();
      continue;
    }
    EXPECT_EQ(main.muteButton.getToggleState(), step.on);
    EXPECT_EQ(main.dravelGainSlider.isEnabled(), !step.on);  // locked
    EXPECT_EQ(main.settingsWindow.networkLedsToggle.getValue(), step.on ? 1.0 : 0.0);
    EXPECT_EQ(main.settingsWindow.uiLedsToggle.getValue(), step.on ? 1.0 : 0.0);
  }
}

// The temperature button names what it would do for the device now
// selected, not for the one before.
TEST_F(GuiTimerTest, TheTemperatureButtonFollowsTheSelection) {
  put("a", KestovAudioDeviceType::Sferon);
  put("b", KestovAudioDeviceType::Sferon);
  main.setCurrentDevice("a");
  main.requestTempButton.triggerClick();
  ASSERT_TRUE(runMessagesUntil([&] { return main.temperatureLogger.isPollingDevice("a"); }));
  EXPECT_EQ(main.requestTempButton.getButtonText(), "Stop Polling Device");
  main.setCurrentDevice("b");
  EXPECT_EQ(main.requestTempButton.getButtonText(), "Start Polling Device");
  main.setCurrentDevice("a");
  EXPECT_EQ(main.requestTempButton.getButtonText(), "Stop Polling Device");
}

// A tilt the device reports turns the head picture as the same tilt typed
// into its box does.
TEST_F(GuiTimerTest, AReportedTiltTurnsTheHeadPictureAsTheTypedTilt) {
  put("mic", KestovAudioDeviceType::Sferon, 3, 1);
  main.setCurrentDevice("mic");
  tick();
  main.tiltBox.setValue(30.0, juce::dontSendNotification);
  main.tiltBox.onDragEnd();
  const auto typed = main.tiltIcon.getTransform();
  main.tiltBox.setValue(0.0, juce::dontSendNotification);
  main.tiltBox.onDragEnd();
  ASSERT_FALSE(main.tiltIcon.getTransform() == typed);
  edit("mic", [](auto &r) { r.headOrientation[1] = 30.0f; });
  tick();
  EXPECT_EQ(main.tiltBox.getValue(), 30.0);
  EXPECT_TRUE(main.tiltIcon.getTransform() == typed);
}

// A ConMon server restart as the window sees it: the networks go (the work
// area is emptied), the device stays in the map, the networks come back.
TEST_F(GuiTimerTest, TheSelectedDevicesControlsComeBackWithTheNetwork) {
  put("dra", KestovAudioDeviceType::Dravel);
  main.deviceList.refreshButtonList();
  main.setCurrentDevice("dra");
  const auto network = [&](bool ok) {
    main.davedControl.networkOk = ok;
    main.davedControl.networkChanged = true;
    tick();
  };
  network(true);
  ASSERT_TRUE(main.dravelGainSlider.isVisible());
  network(false);
  EXPECT_FALSE(main.dravelGainSlider.isVisible());
  tick(3);
  EXPECT_FALSE(main.dravelGainSlider.isVisible());
  network(true);
  EXPECT_TRUE(main.dravelGainSlider.isVisible());
  EXPECT_TRUE(main.muteButton.isVisible());
  EXPECT_EQ(main.currentDeviceName, "dra");
}

// The worker reports the networks back while a tick still acts on its last
// report (the networks gone: the work area being hidden). That report is
// the newest and must be shown by the next tick; the icon must not stay red
// with the controls back. A lost network still turns the icon red.
TEST_F(GuiTimerTest, ANetworkReportMadeWhileATickActsOnTheLastIsShownByTheNext) {
  put("dra", KestovAudioDeviceType::Dravel);
  main.deviceList.refreshButtonList();
  main.setCurrentDevice("dra");
  auto &control = main.davedControl;
  const auto iconIsGood = [&] { return main.networkStatusIcon.getImage() == main.networkOkImage; };
  control.networkOk = true;
  control.networkChanged = true;
  tick();
  ASSERT_TRUE(iconIsGood());
  control.networkOk = false;
  control.networkChanged = true;
  tick();
  EXPECT_FALSE(iconIsGood());
  EXPECT_FALSE(main.dravelGainSlider.isVisible());
  control.networkOk = true;
  control.networkChanged = true;
  tick();
  ASSERT_TRUE(iconIsGood());

  // Plays the worker on the message thread: the moment the tick hides the
  // work area, the networks are reported up again.
  struct WorkerReportsBack : juce::ComponentListener {
    explicit WorkerReportsBack(DavedControl &c) : control(c) {}
    void componentVisibilityChanged(juce::Component &component) override {
      if (!component.isVisible() && !reported) {
        reported = true;
        control.networkOk = true;
        control.networkChanged = true;
      }
    }
    DavedControl &control;
    bool reported = false;
  } worker(control);
  main.dravelGainSlider.addComponentListener(&worker);
  control.networkOk = false;
  control.networkChanged = true;
  tick();
  main.dravelGainSlider.removeComponentListener(&worker);
  ASSERT_TRUE(worker.reported);
  tick();
  EXPECT_TRUE(iconIsGood());
  EXPECT_TRUE(main.dravelGainSlider.isVisible());
  EXPECT_FALSE(control.networkChanged.load());
}

TEST_F(GuiTimerTest, IdentifyBlinksEveryTwentyFiveTicksAndEndsDark) {
  main.identifyBlinkElapsedMs = 0;
  std::vector<bool> states;
  for (int i = 0; i < 520; ++i) {
    tick();
    states.push_back(main.identifyButton.getToggleState());
  }
  EXPECT_TRUE(states[0]);
  EXPECT_TRUE(states[24]);
  EXPECT_FALSE(states[25]);
  EXPECT_TRUE(states[50]);
  EXPECT_FALSE(states.back());
  int changes = 0;
  for (size_t i = 1; i < states.size(); ++i)
    changes += states[i] != states[i - 1];
  EXPECT_EQ(changes, 19);  // twenty half periods
}

TEST_F(GuiTimerTest, AnUndescribedDeviceAsksForARefreshWithBackOff) {
  put("mystery", KestovAudioDeviceType::None);
  auto &flag = main.davedControl.refreshRequested;
  flag = false;
  tick();
  EXPECT_TRUE(flag.exchange(false));
  tick(100);
  EXPECT_FALSE(flag.load());
  nowMs += 5000.0;
  tick();
  EXPECT_TRUE(flag.exchange(false));
  nowMs += 5000.0;  // the next wait is 10 s
  tick();
  EXPECT_FALSE(flag.load());
  nowMs += 5000.0;
  tick();
  EXPECT_TRUE(flag.exchange(false));
  for (int i = 0; i < 10; ++i) {  // never more than a minute apart
    nowMs += 60000.0;
    tick();
    EXPECT_TRUE(flag.exchange(false));
  }
  // Described at last: no more refreshes; the next trouble asks at once.
  edit("mystery", [](auto &r) { r.kind = KestovAudioDeviceType::Dravel; });
  tick();
  EXPECT_FALSE(flag.load());
  main.davedControl.browsedDeviceCount = 5;
  tick();
  EXPECT_TRUE(flag.load());
}

TEST_F(GuiTimerTest, NoWorkerStartsOnceQuitWasAsked) {
  main.startsWorker = true;
  main.davedControl.state = 0;
  main.davedControl.abortRequested = true;
  tick();
  EXPECT_FALSE(main.isThreadRunning());
}

}  // namespace
