// Calibration mode and the service controls: the code field, the switch in
// and out by the device's reported mode, the access-code setting, the trims
// and the register panel.
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Drives a real MainComponent without its worker and reads what the controls leave behind: the
// pending flags they raise and the values that copyInputs() returns. report() plants a device
// record first, since the code field, the command and the temperature button act on the selected
// device or its mode. Tests then type, click or call a handler, run the message loop where
// delivery is asynchronous, and take the flags, which clears them for the next step.
class CalibrationTest : public ::testing::Test {
 protected:
  // The member is built before this body runs, so the setting can only affect what happens after
  // construction.
  CalibrationTest() { main.startsWorker = false; }

  // Stores the same record in the shared device map and as the current selection, under one name,
  // so that code reading either place sees the same mode.
  void report(MicDSPMode mode) {
    KestovAudioDevice record;
    record.name = "mic";
    record.kind = KestovAudioDeviceType::Sferon;
    record.dspMode = mode;
    record.responding = true;
    {
      // The lock covers only the shared map; the inner block releases it before the component's
      // own fields are set.
      std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
      main.davedControl.devices["mic"] = record;
    }
    main.currentDeviceName = "mic";
    main.currentDevice = record;
  }
  // The field is shown first, so a later check that it is hidden proves that Return closed it.
  void enter(const juce::String &code) {
    main.calibrationCodeEditor.setVisible(true);
    main.calibrationCodeEditor.setText(code);
    press(juce::KeyPress::returnKey);
  }
  // The editor hands its Return and Escape to its listeners through the
  // message loop.
  void press(int key) {
    // Called directly, so the test needs neither a window on the desktop nor keyboard focus.
    main.calibrationCodeEditor.keyPressed(juce::KeyPress(key));
    deliverPendingMessages();
  }
  // Reads and clears in one step: a second take() is true only if something raised the flag again
  // in between.
  static bool take(std::atomic<bool> &flag) { return flag.exchange(false); }

  MainComponent main;
};

TEST_F(CalibrationTest, TheCodeSwitchesByTheReportedModeAndTheFieldStartsEmpty) {
  report(MicDSPMode::Surround);
  enter("quilltarnex");  // wrong case: nothing
  EXPECT_FALSE(take(main.dspModePending));
  EXPECT_FALSE(main.calibrationCodeEditor.isVisible());
  EXPECT_TRUE(main.calibrationCodeEditor.getText().isEmpty());

  enter("QuillTarnex");
  EXPECT_TRUE(take(main.dspModePending));
  EXPECT_EQ(main.copyInputs().requestedDspMode, 4);
  EXPECT_TRUE(main.calibrationMode);
  // The number of the Surround mode reported at the start, kept so that leaving calibration can
  // request it again.
  EXPECT_EQ(main.dspModeBeforeCalibration, 5);
  // A second code before the device switched requests mode 4 again and
  // keeps the mode to return to.
  enter("QuillTarnex");
  EXPECT_EQ(main.copyInputs().requestedDspMode, 4);
  EXPECT_EQ(main.dspModeBeforeCalibration, 5);

  // Once the device reports mode 4, the command asks for the way back.
  report(MicDSPMode::Calibration);
  EXPECT_TRUE(
      main.perform(juce::ApplicationCommandTarget::InvocationInfo(MainComponent::showCalibrationCommand)));
  EXPECT_TRUE(take(main.dspModePending));
  EXPECT_EQ(main.copyInputs().requestedDspMode, 5);
  EXPECT_FALSE(main.calibrationMode);
  // The way back asks for no code, so the field stays closed.
  EXPECT_FALSE(main.calibrationCodeEditor.isVisible());

  main.calibrationCodeEditor.setVisible(true);
  main.calibrationCodeEditor.setText("abc");
  press(juce::KeyPress::escapeKey);
  EXPECT_FALSE(main.calibrationCodeEditor.isVisible());
  EXPECT_TRUE(main.calibrationCodeEditor.getText().isEmpty());
  // JUCE returns 0 here for an editor that shows its text in clear; any other value is the masking
  // character.
  EXPECT_NE(main.calibrationCodeEditor.getPasswordCharacter(), 0);
}

TEST(CalibrationAccessCode, IsTheUsersSettingWithTheDefaultWhenAbsent) {
  // createTempFile() only picks an unused name, so the folder still has to be created. Pointing
  // the configuration variable at it keeps the user's own settings out of the result.
  const auto folder = juce::File::createTempFile("config");
  folder.createDirectory();
  ::setenv("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
  EXPECT_EQ(MainComponent::readCalibrationAccessCode(), "QuillTarnex");  // no file
  const auto file = folder.getChildFile("OrvelaControl").getChildFile("OrvelaControl.settings");
  file.getParentDirectory().createDirectory();
  file.replaceWithText(
      "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"other\" val=\"x\"/></PROPERTIES>\n");
  EXPECT_EQ(MainComponent::readCalibrationAccessCode(), "QuillTarnex");  // no key
  // A value with a space in it must come back whole.
  file.replaceWithText(
      "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"calibrationAccessCode\" val=\"Other "
      "Code\"/></PROPERTIES>\n");
  EXPECT_EQ(MainComponent::readCalibrationAccessCode(), "Other Code");
  ::unsetenv("XDG_CONFIG_HOME");
  folder.deleteRecursively();
}

TEST_F(CalibrationTest, TrimsRegisterFieldsAndTheCalibrationScreen) {
  // 2.97 is off the slider's grid and must land on 3.0.
  main.micTrimSliders[4].setValue(2.97, juce::sendNotificationSync);
  EXPECT_DOUBLE_EQ(main.micTrimSliders[4].getValue(), 3.0);
  EXPECT_EQ(main.micTrimSliders[4].getTextFromValue(3.0), "3.0 dB");
  main.micTrimSliders[4].onDragEnd();
  // Only channel index 4 may have been raised; the exchange also clears all eight flags.
  for (size_t k = 0; k < 8; ++k)
    EXPECT_EQ(main.micTrimPending[k].exchange(false), k == 4) << k;
  // Labels count from one, so index 7 reads 8.
  EXPECT_EQ(main.micTrimLabels[7].getText(), "Ch. 8");

  struct Case {
    const char *text;
    int byte;
  };
  // Hex digits are accepted in either case, 1F being 1 * 16 + 15 = 31. A prefix, an empty text or
  // a non-hex digit gives 0, so a caller cannot tell bad input from a real zero.
  for (const auto &c : {Case{"1F", 0x1f}, Case{"ff", 0xff}, Case{"0x1F", 0}, Case{"", 0}, Case{"g1", 0}})
    EXPECT_EQ(MainComponent::registerByte(c.text), c.byte) << c.text;
  main.registerEditor.setText("1F");
  main.valueEditor.setText("ff");
  // triggerClick() only posts the click, so the flag is checked after the messages have been
  // delivered.
  main.registerSendButton.triggerClick();
  deliverPendingMessages();
  EXPECT_TRUE(take(main.registerWritePending));
  EXPECT_EQ(main.copyInputs().requestedRegister, 0x1f);
  EXPECT_EQ(main.copyInputs().requestedRegisterValue, 0xff);

  report(MicDSPMode::Calibration);
  main.updateMicControlsComponents(4, 1);
  EXPECT_EQ(main.micTrimSliders[1].getBounds(), juce::Rectangle<int>(312, 221, 50, 230));
  EXPECT_EQ(main.micTrimLabels[1].getBounds(), juce::Rectangle<int>(292, 485, 80, 25));
  EXPECT_TRUE(main.valueLabel.isVisible());
  EXPECT_TRUE(main.registerSendButton.isVisible());
  // The device record still reports calibration, so hiding the controls here follows from the
  // first argument alone.
  main.updateMicControlsComponents(1, 1);
  EXPECT_FALSE(main.micTrimSliders[1].isVisible());
  EXPECT_FALSE(main.valueLabel.isVisible());
}

}  // namespace

namespace {

// One button toggles polling, and its text names what the next click will do.
TEST_F(CalibrationTest, TheTemperatureButtonStartsAndStopsPollingTheSelectedDevice) {
  report(MicDSPMode::Calibration);
  main.requestTempButton.triggerClick();
  deliverPendingMessages();
  EXPECT_TRUE(main.temperatureLogger.isPollingDevice("mic"));
  EXPECT_TRUE(take(main.temperaturePollPending));
  EXPECT_EQ(main.requestTempButton.getButtonText(), "Stop Polling Device");
  main.requestTempButton.triggerClick();
  deliverPendingMessages();
  EXPECT_FALSE(main.temperatureLogger.isPollingDevice("mic"));
  // The first request was already taken above, so a raised flag here could only come from the
  // stopping click.
  EXPECT_FALSE(take(main.temperaturePollPending));
  EXPECT_EQ(main.requestTempButton.getButtonText(), "Start Polling Device");
}

}  // namespace
