// The calibration and service controls, the hidden code field and the switch
// into and out of the multi-capsule microphone's calibration mode.
#include "MainComponent.h"

namespace {

// The user's settings file: $XDG_CONFIG_HOME/OrvelaControl/OrvelaControl.settings
// (~/.config when the variable is unset or not absolute).
juce::File settingsFile() {
  juce::File base;
  const auto xdg = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
  if (juce::File::isAbsolutePath(xdg))
    base = juce::File(xdg);
  else
    base = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config");
  return base.getChildFile("OrvelaControl").getChildFile("OrvelaControl.settings");
}

}  // namespace

juce::String MainComponent::readCalibrationAccessCode() {
  juce::PropertiesFile::Options options;
  options.applicationName = "OrvelaControl";
  options.storageFormat = juce::PropertiesFile::storeAsXML;
  // The file is named explicitly, so the options do not decide its location. If the file or the
  // entry does not exist, getValue() returns the default code.
  const juce::PropertiesFile settings(settingsFile(), options);
  return settings.getValue("calibrationAccessCode", defaultCalibrationAccessCode);
}

void MainComponent::buildCalibrationControls() {
  auto &lf = lookAndFeel;
  for (size_t k = 0; k < 8; ++k) {
    auto &trim = micTrimSliders[k];
    addAndMakeVisible(trim);
    trim.setSliderStyle(juce::Slider::LinearVertical);
    trim.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 50, 20);
    trim.setTextValueSuffix(" dB");
    // From -3 to 3 dB in steps of 0.1, which gives 61 positions.
    trim.setRange(-3.0, 3.0, 0.1);
    trim.textFromValueFunction = oneDecimalText;
    trim.setColour(juce::Slider::thumbColourId, lf.green);
    trim.setColour(juce::Slider::trackColourId, lf.green);
    trim.setColour(juce::Slider::backgroundColourId, lf.darkestGrey);
    trim.addListener(this);
    // The value is sent once, when the drag ends, and not for each step in between. The callback
    // does not know its own k: it sends the trim that selectedMicTrim points at, so that index
    // must be valid and name the dragged slider by then.
    trim.onDragEnd = [this] {
      const size_t index = size_t(selectedMicTrim);
      const double value = micTrimSliders[index].getValue();
      request(micTrimPending[index], [&](ControlInputs &in) { in.micTrims[index] = value; });
    };
    addAndMakeVisible(micTrimLabels[k]);
    micTrimLabels[k].setText("Ch. " + juce::String(int(k) + 1), juce::dontSendNotification);
    micTrimLabels[k].setJustificationType(juce::Justification::centred);
    addAndMakeVisible(micTrimLevelLabels[k]);
    micTrimLevelLabels[k].setJustificationType(juce::Justification::centred);
  }
  addAndMakeVisible(calibrationSaveButton);
  calibrationSaveButton.setButtonText("SAVE");
  calibrationSaveButton.addListener(this);
  // Placeholder texts, shown until a reading replaces them.
  temperatureStatusLabel.setText("Temp. Status: Undefined", juce::dontSendNotification);
  digitalTempLabel.setText("Digital Temp: 0", juce::dontSendNotification);
  analogTempLabel.setText("Analog Temp: 0", juce::dontSendNotification);
  auxTempLabel.setText("Aux Temp: 0", juce::dontSendNotification);
  for (auto *label : {&temperatureStatusLabel, &digitalTempLabel, &analogTempLabel, &auxTempLabel}) {
    addAndMakeVisible(*label);
    label->setJustificationType(juce::Justification::centred);
    label->setColour(juce::Label::textColourId, lf.lightestGrey);
  }
  addAndMakeVisible(requestTempButton);
  requestTempButton.setButtonText("Request Temp.");
  requestTempButton.addListener(this);
  addAndMakeVisible(registerEditor);
  addAndMakeVisible(registerLabel);
  registerLabel.setText("Register : 0x", juce::dontSendNotification);
  registerLabel.setJustificationType(juce::Justification::centred);
  registerLabel.attachToComponent(&registerEditor, true);
  addAndMakeVisible(valueEditor);
  valueLabel.setText("Value : 0x", juce::dontSendNotification);
  valueLabel.setJustificationType(juce::Justification::centred);
  // An attached label joins its editor's parent, takes over the editor's visibility and follows it
  // to the left. That is why valueLabel is not added separately and why
  // layOutCalibrationControls() places neither of the two labels.
  valueLabel.attachToComponent(&valueEditor, true);
  addAndMakeVisible(registerSendButton);
  registerSendButton.setButtonText("Send");
  registerSendButton.addListener(this);
}

void MainComponent::setUpCalibrationCodeEditor() {
  calibrationCodeEditor.addListener(this);
  calibrationCodeEditor.setTextToShowWhenEmpty("Enter password", juce::Colours::lightgrey);
  calibrationCodeEditor.setColour(juce::TextEditor::backgroundColourId, juce::Colours::darkgrey);
  // The code is never shown.
  calibrationCodeEditor.setPasswordCharacter(juce::juce_wchar(0x2022));
}

void MainComponent::layOutCalibrationControls() {
  calibrationSaveButton.setBounds(473, 150, 80, 40);
  temperatureStatusLabel.setBounds(290, 110, 150, 20);
  digitalTempLabel.setBounds(290, 130, 150, 20);
  analogTempLabel.setBounds(290, 150, 150, 20);
  auxTempLabel.setBounds(290, 170, 150, 20);
  requestTempButton.setBounds(290, 190, 150, 20);
  registerEditor.setBounds(700, 125, 80, 25);
  valueEditor.setBounds(700, 150, 80, 25);
  registerSendButton.setBounds(700, 175, 80, 25);
}

// Switches calibration on or off, going by the mode in the device's record and not by the
// calibrationMode member. A device in mode 2, say, has 2 remembered and mode 4 requested; once its
// record reports Calibration, the next call requests 2 again. Until the record changes, a repeated
// call takes the same branch and sends the same request.
void MainComponent::updateCalibrationMode() {
  const auto record = davedControl.getDevice(currentDeviceName.toStdString());
  int mode = 4;
  if (record.dspMode == MicDSPMode::Calibration) {
    mode = dspModeBeforeCalibration;
    calibrationMode = false;
  } else {
    dspModeBeforeCalibration = static_cast<int>(record.dspMode);
    // The member changes as soon as the request is made, ahead of the device's record.
    calibrationMode = true;
  }
  request(dspModePending, [mode](ControlInputs &in) { in.requestedDspMode = mode; });
}

void MainComponent::hideCalibrationCodeEditor() {
  // Hiding comes first: when the loss of focus is then reported, the field is no longer visible
  // and textEditorFocusLost() does nothing more. Clearing makes the next opening start with an
  // empty field.
  calibrationCodeEditor.setVisible(false);
  calibrationCodeEditor.clear();
}

void MainComponent::textEditorReturnKeyPressed(juce::TextEditor &editor) {
  if (&editor != &calibrationCodeEditor)
    return;
  // The comparison has to come before the field is hidden, because hiding also clears the text. A
  // wrong code just closes the field.
  const bool matches = calibrationCodeEditor.getText() == calibrationAccessCode;
  hideCalibrationCodeEditor();
  if (matches)
    updateCalibrationMode();
}

void MainComponent::textEditorEscapeKeyPressed(juce::TextEditor &editor) {
  if (&editor == &calibrationCodeEditor)
    hideCalibrationCodeEditor();
}

void MainComponent::textEditorFocusLost(juce::TextEditor &editor) {
  if (&editor == &calibrationCodeEditor && calibrationCodeEditor.isVisible())
    hideCalibrationCodeEditor();
}

// The register panel's two fields: the digits typed after the "0x" of the
// labels, read as a hexadecimal byte; a field without a leading hexadecimal
// digit, or one that brings its own "0x", reads 0.
int MainComponent::registerByte(const juce::String &text) {
  const juce::String prefixed = "0x" + text;
  int value = 0;
  // Masking after each digit keeps the last two digits: "1F" gives 31, while "123" runs through
  // 0x1 and 0x12 to 0x23, which is 35. Reading stops at the first character that is no hexadecimal
  // digit, so "12G4" gives 18, and "0x1F" stops at its x and gives 0.
  for (int i = 2; i < prefixed.length() && juce::CharacterFunctions::getHexDigitValue(prefixed[i]) >= 0; ++i)
    value = (value * 16 + juce::CharacterFunctions::getHexDigitValue(prefixed[i])) & 0xff;
  return value;
}
