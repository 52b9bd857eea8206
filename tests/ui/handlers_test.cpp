// The window's own controls: what each click, drag end and choice does to
// the window and which request it hands to the worker with which values.
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

namespace {

// Drives a MainComponent whose worker is not started and whose timer is stopped, so a request
// raised by a click stays raised until the test takes it. Where the handler depends on a device,
// select() first stores a record and makes it current. The test then works a control and reads the
// outcome in two halves: the pending flag through take(), and the values that go with it through
// copyInputs() or a requested field. Because take() clears the flag it reads, each later check on
// that flag sees a fresh raise, not an old one.
class HandlersTest : public ::testing::Test {
 protected:
  // The GUI timer stays off: its mirror would set the controls back from
  // the record while these tests click.
  HandlersTest() {
    // A running worker could take a pending flag before the test looks at it.
    main.startsWorker = false;
    main.stopTimer();
  }

  // Replaces the whole "dev" record, so nothing from an earlier select() carries over. Orientation
  // and pad are cast without a range check, which lets a test store a state such as pad 7.
  void select(KestovAudioDeviceType kind, int major, int minor, int orientation = 0, int pad = 0) {
    KestovAudioDevice record;
    record.name = "dev";
    record.kind = kind;
    record.sampleRate = 48000;
    record.firmwareMajor = std::uint8_t(major);
    record.firmwareMinor = std::uint8_t(minor);
    record.responding = true;
    record.micOrientation = static_cast<SferonMicOrient>(orientation);
    record.dravelPadState = static_cast<DravelPadState>(pad);
    {
      std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
      main.davedControl.devices["dev"] = record;
    }
    // Assigned directly instead of through setCurrentDevice(), so the name changes and nothing
    // else that call might do takes place.
    main.currentDeviceName = "dev";
  }
  // triggerClick() just posts the click as a message. Delivering the messages here means the
  // handler has run by the time click() returns.
  void click(juce::Button &button) {
    button.triggerClick();
    deliverPendingMessages();
  }
  // Reads and clears in one atomic step.
  static bool take(std::atomic<bool> &flag) { return flag.exchange(false); }

  MainComponent main;
};

TEST_F(HandlersTest, TheLockStopsAllSixModeButtonsAndOnlyThem) {
  select(KestovAudioDeviceType::Sferon, 3, 1);
  click(main.lockButton);
  EXPECT_TRUE(main.controlsLocked);
  for (juce::Button *b : {static_cast<juce::Button *>(&main.unprocessedModeButton),
                          static_cast<juce::Button *>(&main.ambisonicsModeButton),
                          static_cast<juce::Button *>(&main.surroundModeButton),
                          static_cast<juce::Button *>(&main.patternModeButton),
                          static_cast<juce::Button *>(&main.dravelUnprocessedButton),
                          static_cast<juce::Button *>(&main.dravelPatternButton)}) {
    click(*b);
    // Taking the flag, not just reading it, keeps the six checks independent: one button that
    // raised would not make the next one fail too.
    EXPECT_FALSE(take(main.dspModePending));
  }
  click(main.muteButton);  // other controls still work
  EXPECT_TRUE(take(main.dravelMutePending));
  click(main.lockButton);
  click(main.surroundModeButton);
  EXPECT_TRUE(take(main.dspModePending));
  EXPECT_EQ(main.copyInputs().requestedDspMode, 5);
  EXPECT_EQ(main.copyInputs().currentDeviceName, "dev");
  EXPECT_TRUE(main.surroundLayoutDiagram.isVisible());  // the new mode shows at once
}

TEST_F(HandlersTest, SteppingOrientationAndPad) {
  struct Case {
    KestovAudioDeviceType kind;
    int major, minor, reported, expected;
  };
  // The last position depends on both kind and firmware. A Sferon from 3.1 steps 0 to 1, 2 to 3
  // and 3 back to 0, while Sferon 3.0 and 2.9 and a Dravel with 3.1 go from 2 straight to 0. The
  // 2.9 case has a high minor under a lower major, so comparing the minor alone would fail here.
  const Case cases[] = {
      {KestovAudioDeviceType::Sferon, 3, 1, 2, 3}, {KestovAudioDeviceType::Sferon, 3, 0, 2, 0},
      {KestovAudioDeviceType::Sferon, 2, 9, 2, 0}, {KestovAudioDeviceType::Dravel, 3, 1, 2, 0},
      {KestovAudioDeviceType::Sferon, 3, 1, 0, 1}, {KestovAudioDeviceType::Sferon, 3, 1, 3, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(juce::String(c.major) + "." + juce::String(c.minor) + " from " + juce::String(c.reported));
    select(c.kind, c.major, c.minor, c.reported);
    click(main.micOrientationButton);
    EXPECT_TRUE(take(main.micOrientationPending));
    EXPECT_EQ(main.copyInputs().requestedMicOrientation, c.expected);
    // The picture shows the requested position at once, before any worker pass.
    EXPECT_EQ(main.micOrientationButton.getNormalImage(), main.micOrientationImages[size_t(c.expected)]);
  }
  select(KestovAudioDeviceType::Dravel, 3, 1, 0, 2);
  click(main.padButton);
  EXPECT_TRUE(take(main.padButtonPending));
  EXPECT_EQ(main.requestedPadButton, 0);
  click(main.padLevelButtons[1]);
  EXPECT_EQ(main.requestedPadButton, 1);
  // Pad state 7 has no next step, so the request keeps the 1 left by the level button. Without
  // that earlier click it would still hold 0 and the check would prove less.
  select(KestovAudioDeviceType::Dravel, 3, 1, 0, 7);
  click(main.padButton);
  EXPECT_EQ(main.requestedPadButton, 1);  // kept
}

TEST_F(HandlersTest, HeadKnobsAndBoxesStayTwinsAndRaiseOnlyAtTheEnd) {
  // Knob and box carry opposite signs for tilt: 30 on the knob is -30 in the box, and the request
  // takes the box's sign.
  main.tiltKnob.setValue(30.0, juce::sendNotificationSync);
  EXPECT_EQ(main.tiltBox.getValue(), -30.0);
  EXPECT_FALSE(take(main.headOrientationPending[1]));
  main.tiltKnob.onDragEnd();
  EXPECT_TRUE(take(main.headOrientationPending[1]));
  EXPECT_EQ(main.copyInputs().headOrientation[1], -30.0);

  // No notification is sent, so the knob can follow only when onDragEnd runs.
  main.tiltBox.setValue(30.0, juce::dontSendNotification);
  main.tiltBox.onDragEnd();
  EXPECT_EQ(main.tiltKnob.getValue(), -30.0);

  // For roll the signs agree. The knob stops at 90, yet box and request keep 150, so the request
  // must not be read back from the knob.
  main.rollBox.setValue(150.0, juce::dontSendNotification);
  main.rollBox.onDragEnd();
  EXPECT_EQ(main.rollKnob.getValue(), 90.0);  // the knob's own limit
  EXPECT_EQ(main.rollBox.getValue(), 150.0);
  EXPECT_TRUE(take(main.headOrientationPending[2]));
  EXPECT_EQ(main.copyInputs().headOrientation[2], 150.0);
  EXPECT_FALSE(take(main.headOrientationPending[0]));
}

TEST_F(HandlersTest, SlidersHandTheirValueWithTheirRequest) {
  main.dravelGainSlider.setValue(12.0, juce::sendNotificationSync);
  EXPECT_EQ(main.dravelGainBox.getValue(), 12.0);  // twin follows
  EXPECT_FALSE(take(main.dravelGainPending));      // no request while dragging
  main.dravelGainSlider.onDragEnd();
  EXPECT_TRUE(take(main.dravelGainPending));
  EXPECT_EQ(main.copyInputs().dravelGain, 12.0);

  // A typed pattern value moves the slider without redrawing the display.
  const auto before = main.directivityDrawer.firstPattern;
  main.patternBox.setValue(80.0, juce::sendNotificationSync);
  EXPECT_EQ(main.patternSlider.getValue(), 80.0);
  EXPECT_EQ(main.directivityDrawer.firstPattern, before);
  main.angleSlider.setValue(90.0, juce::sendNotificationSync);
  main.patternSlider.setValue(50.0, juce::sendNotificationSync);
  EXPECT_NE(main.directivityDrawer.firstPattern, before);
  const auto &first = main.directivityDrawer.firstPattern;
  // At an angle of 90 the two patterns peak half the angle to either side of zero: index 90 / 2 =
  // 45 here, and 360 - 45 = 315 for the second. On a tie max_element gives the lowest index.
  EXPECT_EQ(std::max_element(first.begin(), first.end()) - first.begin(), 45);
  const auto &second = main.directivityDrawer.secondPattern;
  EXPECT_EQ(std::max_element(second.begin(), second.end()) - second.begin(), 315);

  main.surroundLayoutCombo.setSelectedItemIndex(3, juce::sendNotificationSync);
  EXPECT_TRUE(take(main.surroundLayoutPending));
  EXPECT_EQ(main.copyInputs().requestedSurroundLayout, 3);
}

TEST_F(HandlersTest, InfoAndSettingsButtonsToggleTheirPanels) {
  click(main.infoButton);
  EXPECT_TRUE(main.infoWindow.isVisible());
  click(main.infoButton);
  EXPECT_FALSE(main.infoWindow.isVisible());
  // Opened by hand so that the settings click has another panel to close.
  main.logWindow.setVisible(true);
  click(main.settingsButton);
  EXPECT_FALSE(main.logWindow.isVisible());
  EXPECT_TRUE(main.settingsWindow.isVisible());
  click(main.infoButton);
  EXPECT_FALSE(main.settingsWindow.isVisible());
  EXPECT_TRUE(main.infoWindow.isVisible());
  click(main.networkStatusButton);
  EXPECT_TRUE(main.interfaceWindow.isVisible());
}

}  // namespace
