// The device list and the pop-up panels: information, interfaces, log,
// about and settings, in a main component whose device map the test fills.
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

namespace {

// Each test starts with a new main component and an empty device map. put() fills the map in the
// worker's place, settle() delivers what clicks have posted, and take() reads a request flag and
// lowers it.
class PanelsTest : public ::testing::Test {
 protected:
  // The GUI timer stays off: these tests look at the panels alone.
  PanelsTest() {
    main.startsWorker = false;
    // Without this, a tick delivered by settle() could change the panels between two checks.
    main.stopTimer();
  }

  // The map is keyed by name, so a second call with the same name replaces the whole record. The
  // lock is held as for any other user of the map.
  void put(const std::string &name, KestovAudioDeviceType kind, bool responding = true) {
    KestovAudioDevice record;
    record.name = name;
    record.kind = kind;
    record.responding = responding;
    record.sampleRate = 48000;
    record.encoding = 24;
    record.firmwareMajor = 3;
    record.firmwareMinor = 1;
    std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
    main.davedControl.devices[name] = record;
  }
  static void settle() { deliverPendingMessages(); }
  // Reads and lowers the flag in one step, so the next check sees only requests made since this
  // one.
  static bool take(std::atomic<bool> &flag) { return flag.exchange(false); }

  MainComponent main;
};

TEST_F(PanelsTest, DeviceListShowsAnsweringDevicesAndSelectsByName) {
  auto &list = main.deviceList;
  EXPECT_EQ(list.buttons.size(), 0);
  EXPECT_EQ(list.getHeight(), 0);
  // This device is in the map but does not respond, so it gets no button and the list keeps its
  // height of 0.
  put("quiet", KestovAudioDeviceType::Sferon, false);
  list.refreshButtonList();
  EXPECT_EQ(list.getHeight(), 0);

  for (int i = 0; i < 7; ++i)
    put("mic-" + std::to_string(i), KestovAudioDeviceType::Dravel);
  list.refreshButtonList();
  ASSERT_EQ(list.buttons.size(), 7);
  // Seven buttons of 60 make 420, more than the viewport's 416, so the list scrolls. Its position
  // is left out because the viewport sets it.
  EXPECT_EQ(list.getBounds().withPosition(0, 0), juce::Rectangle<int>(0, 0, 162, 420));
  // The viewport places the list: the first button stands at (0, 104) of the window.
  EXPECT_EQ(main.getLocalPoint(list.buttons[0], juce::Point<int>()), juce::Point<int>(0, 104));
  // The button with index 3 starts at 3 * 60 = 180.
  EXPECT_EQ(list.buttons[3]->getBounds(), juce::Rectangle<int>(0, 180, 162, 60));
  for (auto *b : list.buttons)
    EXPECT_EQ(b->findColour(juce::TextButton::textColourOffId), main.lookAndFeel.lightestGrey);

  auto *chosen = list.buttons[2];
  // The name is read from the button, so the test does not depend on the order of the list.
  const auto name = chosen->getButtonText();
  // triggerClick() only posts the click; settle() has to deliver it before the result can be
  // checked.
  chosen->triggerClick();
  settle();
  EXPECT_EQ(main.currentDeviceName, name);
  for (auto *b : list.buttons)
    EXPECT_EQ(b->findColour(juce::TextButton::textColourOffId),
              b == chosen ? main.lookAndFeel.blue : main.lookAndFeel.lightestGrey);

  // A button whose device left the map selects nothing.
  {
    std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
    // The list is not refreshed after this, so the button outlives its device.
    main.davedControl.devices.erase(list.buttons[4]->getButtonText().toStdString());
  }
  list.buttons[4]->triggerClick();
  settle();
  // The earlier choice is dropped as well; it does not stay selected.
  EXPECT_EQ(main.currentDeviceName, "N/A");
  for (auto *b : list.buttons)
    EXPECT_EQ(b->findColour(juce::TextButton::textColourOffId), main.lookAndFeel.lightestGrey);
}

TEST_F(PanelsTest, InformationPanelTexts) {
  auto &info = main.infoWindow;
  // No device has this name, so each value falls back to "n/a", while the rate and the bit depth
  // keep their units.
  main.setInfoWindowDetails("N/A");
  for (auto *value : {&info.nameValue, &info.modelValue, &info.firmwareValue, &info.ipAddressValue,
                      &info.macAddressValue, &info.pullUpValue, &info.syncValue})
    EXPECT_EQ(value->getText(), "n/a");
  EXPECT_EQ(info.sampleRateValue.getText(), "n/a kHz");
  EXPECT_EQ(info.bitDepthValue.getText(), "n/a bit");
  EXPECT_FALSE(info.networkOk);

  struct Case {
    KestovAudioDeviceType kind;
    std::uint32_t rate;
    int major, minor;
    const char *model, *rateText, *firmware;
  };
  // The rate is cut to whole kilohertz: 44100 shows as 44 and 88200 as 88. The firmware version is
  // two separate numbers, so minor 10 gives "3.10", not "3.1".
  const Case cases[] = {
      {KestovAudioDeviceType::None, 44100, 3, 10, "None", "44 kHz", "3.10"},
      {KestovAudioDeviceType::Sferon, 48000, 0, 0, "Sferon Daved", "48 kHz", "0.0"},
      {KestovAudioDeviceType::Dravel, 88200, 4, 2, "Dravel Daved", "88 kHz", "4.2"},
      {KestovAudioDeviceType::Octrel, 96000, 3, 9, "Orvela Octrel", "96 kHz", "3.9"},
  };
  main.davedControl.networkOk = true;
  for (const auto &c : cases) {
    put("dev", c.kind);
    {
      // put() has released the lock by now. It also stored a new record, so nothing is left over
      // from the previous case.
      std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
      auto &r = main.davedControl.devices["dev"];
      r.sampleRate = c.rate;
      r.firmwareMajor = std::uint8_t(c.major);
      r.firmwareMinor = std::uint8_t(c.minor);
      r.ipAddress = "10.0.0.7";
      r.clockStatus = "LOCKED";
    }
    main.setInfoWindowDetails("dev");
    EXPECT_EQ(info.nameValue.getText(), "dev");
    EXPECT_EQ(info.modelValue.getText(), c.model);
    EXPECT_EQ(info.firmwareValue.getText(), c.firmware);
    EXPECT_EQ(info.sampleRateValue.getText(), c.rateText);
    EXPECT_EQ(info.bitDepthValue.getText(), "24 bit");
    EXPECT_EQ(info.ipAddressValue.getText(), "10.0.0.7");
    EXPECT_EQ(info.syncValue.getText(), "LOCKED");
    EXPECT_TRUE(info.networkOk);
  }
  // Selecting fills the panel too.
  main.setCurrentDevice("nobody");
  // "nobody" is not in the map, so the values of "dev" must give way to the fallback.
  EXPECT_EQ(info.nameValue.getText(), "n/a");
}

TEST_F(PanelsTest, InformationPanelLayoutAndLamp) {
  // A panel of its own, without device data, so the test can set its size and lamp freely.
  InfoWindow info;
  info.setBounds(0, 0, 290, 344);
  EXPECT_EQ(info.infoTitle.getBounds(), juce::Rectangle<int>(10, 20, 260, 20));
  EXPECT_EQ(info.nameValue.getBounds(), info.nameCaption.getBounds());
  EXPECT_EQ(info.bitDepthValue.getBounds().getBottom(), 328);
  EXPECT_EQ(info.closeButton.getBounds(), juce::Rectangle<int>(265, 0, 25, 25));
  // Both circles share the centre (260, 170): 251 + 9 and 161 + 9 for the outer, 257 + 3 and 167 +
  // 3 for the inner. The pixel read below is that centre.
  EXPECT_EQ(info.outerLight, juce::Rectangle<int>(251, 161, 18, 18));
  EXPECT_EQ(info.innerLight, juce::Rectangle<int>(257, 167, 6, 6));

  const auto centre = [&] {
    return info.createComponentSnapshot(info.getLocalBounds()).getPixelAt(260, 170);
  };
  EXPECT_TRUE(coloursNear(centre(), info.lookAndFeel.lightestGrey));
  // The sixth argument is the network state, which turns the lamp from grey to green.
  info.setInfoParameters("a", "b", "c", "d", "e", true, "48", "f", "g", "24");
  EXPECT_TRUE(coloursNear(centre(), info.lookAndFeel.green));

  // A narrow panel shrinks the lamp with the row, never below nothing.
  info.setBounds(0, 0, 35, 344);
  EXPECT_EQ(info.outerLight.getWidth(), 3);
  // The inner circle is 12 narrower than the outer one, 6 against 18. With an outer width of 3
  // that would be -9, so it is held at 0.
  EXPECT_EQ(info.innerLight.getWidth(), 0);
  EXPECT_GE(info.innerLight.getHeight(), 0);

  info.setVisible(true);
  info.closeButton.triggerClick();
  settle();
  EXPECT_FALSE(info.isVisible());
}

TEST_F(PanelsTest, InterfacePanelRaisesOnlyForTheUsersChoice) {
  auto &panel = main.interfaceWindow;
  EXPECT_EQ(panel.interfaceNames, juce::StringArray{"None"});
  // The name list starts with "None", but the box stays empty until updateAvailableInterfaces()
  // fills it.
  EXPECT_EQ(panel.primaryBox.getNumItems(), 0);
  EXPECT_EQ(panel.primaryBox.getBounds(), juce::Rectangle<int>(115, 15, 280, 20));
  EXPECT_EQ(panel.secondaryBox.getBounds(), juce::Rectangle<int>(115, 55, 280, 20));
  EXPECT_EQ(panel.closeButton.getBounds(), juce::Rectangle<int>(155, 90, 100, 25));

  panel.updateAvailableInterfaces({"None", "eth0", "eth1"});
  panel.setCurrentInterfaces({"eth0", "eth1"});
  // A combo box can report a change later through a message, so the messages are delivered before
  // the flag is checked.
  settle();
  EXPECT_FALSE(take(main.interfacesChanged));
  EXPECT_EQ(panel.primaryBox.getText(), "eth0");

  // The user picks a secondary: both names go, the untouched one included.
  panel.secondaryBox.setSelectedItemIndex(0, juce::sendNotificationSync);
  EXPECT_TRUE(take(main.interfacesChanged));
  EXPECT_EQ(main.copyInputs().chosenInterfaces.primary, "eth0");
  EXPECT_EQ(main.copyInputs().chosenInterfaces.secondary, "None");

  // Refills, with or without the chosen names, apply nothing, also later.
  panel.updateAvailableInterfaces({"None", "eth0"});
  panel.updateAvailableInterfaces({"eth0", "eth1"});
  settle();
  EXPECT_FALSE(take(main.interfacesChanged));
  // The chosen secondary, "None", is missing from the last list. An id of 0 is JUCE's sign for no
  // selection.
  EXPECT_EQ(panel.secondaryBox.getSelectedId(), 0);

  // A primary that is not offered leaves its box; case-only matches select nothing.
  panel.setCurrentInterfaces({"wlan9", "ETH1"});
  EXPECT_EQ(panel.primaryBox.getText(), "eth0");
  // The panel keeps the name it was given even though its box cannot show it.
  EXPECT_EQ(panel.chosenInterfaces.secondary, "ETH1");
  EXPECT_EQ(panel.secondaryBox.getSelectedId(), 0);
  settle();
  EXPECT_FALSE(take(main.interfacesChanged));
}

TEST_F(PanelsTest, LogPanelKeepsTheLastLinesAndCopiesAndClears) {
  // The ring and the lock are declared before the window because it holds pointers to both. Locals
  // are destroyed in reverse order, so the window goes first.
  LogLineRing pending{500};
  RecursivePriorityMutex lock;
  LogWindow log(&pending, &lock);
  log.setBounds(0, 0, 450, 420);
  EXPECT_EQ(log.logView.getBounds(), juce::Rectangle<int>(5, 5, 440, 380));
  EXPECT_EQ(log.copyButton.getBounds(), juce::Rectangle<int>(5, 390, 140, 25));
  EXPECT_EQ(log.clearButton.getX(), 155);
  EXPECT_EQ(log.closeButton.getX(), 305);
  EXPECT_EQ(log.logView.getTextToShowWhenEmpty(), "No log messages");

  pending.add("early");
  log.timerCallback();  // hidden: the line waits in the log
  EXPECT_EQ(pending.size(), 1);
  EXPECT_FALSE(log.isTimerRunning());  // and no tick is spent on it

  // The view counts as showing only if its window is on the desktop, so setVisible() alone would
  // not do.
  log.addToDesktop(0);
  log.setVisible(true);
  EXPECT_TRUE(log.isTimerRunning());
  ASSERT_TRUE(runMessagesUntil([&] { return log.logView.isShowing(); }));
  log.timerCallback();
  EXPECT_EQ(log.logView.getText(), "early");
  for (int i = 0; i < 600; ++i) {
    {
      // The guard ends with the inner block, so timerCallback() runs without the test holding the
      // lock.
      std::lock_guard<RecursivePriorityMutex> guard(lock);
      pending.add("line " + juce::String(i));
    }
    // At most 97 lines wait between two ticks, well under the ring's 500, so the ring drops none.
    // The limit tested here is that of the window's own lines.
    if (i % 97 == 0)
      log.timerCallback();
  }
  log.timerCallback();
  EXPECT_TRUE(pending.isEmpty());
  ASSERT_EQ(log.lines.size(), 500);
  EXPECT_EQ(log.lines[0], "line 100");
  EXPECT_EQ(log.lines[499], "line 599");
  EXPECT_EQ(log.logView.getText(), log.lines.joinIntoString("\n"));

  log.copyButton.triggerClick();
  settle();
  EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), log.lines.joinIntoString("\n"));

  // This line is still in the ring when Clear is clicked. Clear must empty the ring too, or the
  // line would appear at the next tick.
  pending.add("unseen");
  log.clearButton.triggerClick();
  settle();
  EXPECT_TRUE(pending.isEmpty());
  EXPECT_TRUE(log.lines.isEmpty());
  EXPECT_TRUE(log.logView.isEmpty());
  pending.add("after");
  log.timerCallback();
  EXPECT_EQ(log.logView.getText(), "after");

  log.closeButton.triggerClick();
  settle();
  EXPECT_FALSE(log.isVisible());
  // Closing only hides the window: the line "after" is still there.
  EXPECT_EQ(log.lines.size(), 1);
  log.removeFromDesktop();
}

TEST_F(PanelsTest, SettingsPanelShowsTheRowsOfTheKind) {
  auto &s = main.settingsWindow;
  struct Case {
    int kind;
    bool supported;
    bool network, ui, notice, select;
  };
  // Kind 0 asks for a device. Kind 1 shows the network row if supported and the firmware notice if
  // not. Kind 2 shows none of these, and kind 3 shows its rows even with supported false. One
  // panel serves the cases in turn, so each must also hide what the last one showed.
  const Case cases[] = {
      {0, false, false, false, false, true}, {1, true, true, false, false, false},
      {1, false, false, false, true, false}, {2, true, false, false, false, false},
      {3, false, true, true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    s.setDeviceType(static_cast<KestovAudioDeviceType>(c.kind), c.supported);
    EXPECT_EQ(s.networkLedsToggle.isVisible(), c.network);
    EXPECT_EQ(s.networkLedsLabel.isVisible(), c.network);
    EXPECT_EQ(s.uiLedsToggle.isVisible(), c.ui);
    EXPECT_EQ(s.brightnessSlider.isVisible(), c.ui);
    EXPECT_EQ(s.firmwareNoticeLabel.isVisible(), c.notice);
    EXPECT_EQ(s.selectDeviceLabel.isVisible(), c.select);
  }
  // An unknown kind changes nothing.
  s.setDeviceType(static_cast<KestovAudioDeviceType>(7), true);
  // The rows of kind 3, the last case, stay up, although the new number is stored.
  EXPECT_TRUE(s.uiLedsToggle.isVisible());
  EXPECT_EQ(s.deviceType, 7);

  EXPECT_EQ(s.networkLedsToggle.getBounds(), juce::Rectangle<int>(200, 55, 50, 25));
  EXPECT_EQ(s.uiLedsToggle.getBounds(), juce::Rectangle<int>(200, 85, 50, 25));
  EXPECT_EQ(s.brightnessSlider.getBounds(), juce::Rectangle<int>(125, 115, 200, 25));

  // Selecting a device tells the panel its kind.
  put("pre", KestovAudioDeviceType::Octrel);
  main.setCurrentDevice("pre");
  EXPECT_EQ(s.deviceType, 3);
  main.setCurrentDevice("nobody");
  // A name that is not in the map gives kind 0, and so the request to select a device.
  EXPECT_EQ(s.deviceType, 0);
  EXPECT_TRUE(s.selectDeviceLabel.isVisible());
}

// A label narrows and shrinks a text wider than itself: each row label's
// text fits its label, and all three are one size.
TEST_F(PanelsTest, SettingsRowLabelsAreOneSizeAndFitUnsqueezed) {
  auto &s = main.settingsWindow;
  // Kind 3 is the one that shows both the network and the UI rows.
  s.setDeviceType(KestovAudioDeviceType::Octrel, false);
  for (auto *label : {&s.networkLedsLabel, &s.uiLedsLabel, &s.brightnessLabel}) {
    SCOPED_TRACE(label->getText());
    EXPECT_EQ(label->getFont().getHeight(), s.networkLedsLabel.getFont().getHeight());
    // The room for the text is the label's width less its left and right border.
    EXPECT_LE(label->getFont().getStringWidthFloat(label->getText()),
              float(label->getWidth() - label->getBorderSize().getLeftAndRight()));
  }
  // A lower bound, so that the fit cannot be reached by making the font tiny.
  EXPECT_GE(s.networkLedsLabel.getFont().getHeight(), 11.0f);
}

TEST_F(PanelsTest, SettingsRequestsCarryTheirValues) {
  auto &s = main.settingsWindow;
  put("pre", KestovAudioDeviceType::Octrel);
  main.setCurrentDevice("pre");
  // The toggle is a slider with the values 0 and 1, so it is switched through setValue().
  s.uiLedsToggle.setValue(1.0, juce::sendNotificationSync);
  EXPECT_TRUE(take(main.ledSettingsPending));
  EXPECT_TRUE(s.brightnessSlider.isEnabled());
  auto in = main.copyInputs();
  EXPECT_EQ(in.uiLedOn, 1);
  // The request carries the kind and the name of the device along with the new value.
  EXPECT_EQ(in.settingsDeviceKind, 3);
  EXPECT_EQ(in.currentDeviceName, "pre");

  s.uiLedsToggle.setValue(0.0, juce::sendNotificationSync);
  EXPECT_TRUE(take(main.ledSettingsPending));
  EXPECT_FALSE(s.brightnessSlider.isEnabled());
  EXPECT_EQ(main.copyInputs().uiLedOn, 0);

  // The brightness goes at the drag's end only.
  s.uiLedsToggle.setValue(1.0, juce::sendNotificationSync);
  // Lowers the flag that the toggle has just raised.
  take(main.ledSettingsPending);
  s.brightnessSlider.setValue(200.0, juce::sendNotificationSync);
  EXPECT_FALSE(take(main.brightnessPending));
  // Called by hand, because setValue() changes the value without a drag and so never ends one.
  s.brightnessSlider.onDragEnd();
  EXPECT_TRUE(take(main.brightnessPending));
  EXPECT_EQ(main.copyInputs().brightness, 200.0);
}

TEST_F(PanelsTest, ToggleThumbSitsLeftDarkenedAtZeroAndRightBlueAtOne) {
  // A separate panel that shares main's two request flags by reference, so main must outlive it.
  SettingsWindow s(main.ledSettingsPending, main.brightnessPending);
  auto &toggle = s.networkLedsToggle;
  toggle.setBounds(0, 0, 50, 25);
  const auto pixel = [&](int x) {
    // The toggle is 50 x 25, so x = 12 and x = 37 lie in the middle of its left and right halves,
    // and y = 12 is its middle row. The thumb covers one of the two points and leaves the track
    // visible at the other.
    return toggle.createComponentSnapshot(toggle.getLocalBounds()).getPixelAt(x, 12);
  };
  EXPECT_TRUE(coloursNear(pixel(12), s.lookAndFeel.blue.darker(0.4f)));
  EXPECT_TRUE(coloursNear(pixel(37), s.lookAndFeel.darkestGrey));
  toggle.setValue(1.0, juce::sendNotificationSync);
  EXPECT_TRUE(coloursNear(pixel(37), s.lookAndFeel.blue));
  EXPECT_TRUE(coloursNear(pixel(12), s.lookAndFeel.darkestGrey));
}

TEST_F(PanelsTest, AboutPanelClosesWithItsButton) {
  auto &about = main.aboutWindow;
  // The button sits in the top right corner: 325 + 25 = 350, the width of the panel.
  EXPECT_EQ(about.closeButton.getBounds(), juce::Rectangle<int>(325, 0, 25, 25));
  about.setVisible(true);
  about.closeButton.triggerClick();
  settle();
  EXPECT_FALSE(about.isVisible());
}

}  // namespace
