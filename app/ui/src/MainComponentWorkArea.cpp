// Fitting the work area to the selected device's kind and DSP mode, and the
// header texts that follow the selection.
#include "MainComponent.h"

#include <optional>

namespace {

using Group = std::initializer_list<juce::Component *>;

// Only the first count entries of x are meaningful: each is the left edge of a meter, and
// placeMeters never reads past them. The array sets the ceiling of eight.
struct MeterPlacement {
  int count;
  std::array<int, 8> x;
};

// Builds an evenly spaced row at a 15 pixel pitch. meterRow(452, 4) gives 452, 467, 482 and 497
// and leaves the other entries zero. count must stay within 0 to 8, since the index is not
// checked.
MeterPlacement meterRow(int first, int count) {
  MeterPlacement p{count, {}};
  for (int k = 0; k < count; ++k)
    p.x[size_t(k)] = first + 15 * k;
  return p;
}

// An image component is given a new picture only when it differs.
void show(juce::ImageComponent &component, const juce::Image &image) {
  if (component.getImage() != image)
    component.setImage(image);
}

}  // namespace

// Major and minor are tested separately, not as one combined version: a Sferon at 3.1 passes, one
// at 3.0 or 2.5 does not.
bool MainComponent::isFullySupported(const KestovAudioDevice &record) {
  return record.kind == KestovAudioDeviceType::Sferon && record.firmwareMajor >= 3 &&
         record.firmwareMinor != 0;
}

// Works in two passes. Step 1 puts every control handled here into a common state, then step 2
// takes one branch by mode and kind and overrides it. The last setVisible call wins, so a branch
// must hide what step 1 showed and it does not want. The device is looked up by currentDeviceName,
// which therefore has to be set before the call.
void MainComponent::updateMicControlsComponents(int mode, int kind) {
  // A local copy, so every decision below rests on the same readings.
  const KestovAudioDevice record = davedControl.getDevice(currentDeviceName.toStdString());
  // Kind 0 is what setCurrentDevice passes when no device was found. Mode 4 counts as inactive
  // because the calibration screen replaces the ordinary controls.
  const bool active = kind != 0 && mode != 4 && networkSettingsValid && record.responding;
  // 48000 still counts as a low rate, 96000 does not.
  const bool lowRate = record.sampleRate < 48001;
  const bool supported = isFullySupported(record);

  // Step 1.
  for (juce::Component *c :
       Group{&lockButton, &dravelModeSelector, &dravelUnprocessedButton, &dravelPatternButton,
             &unprocessedModeButton, &ambisonicsModeButton, &surroundModeButton, &patternModeButton})
    c->setVisible(active && lowRate);
  // These are shown for every active device, whatever its kind. The Sferon and Dravel branches
  // then hide the ones that do not belong to their view.
  std::vector<juce::Component *> activeGroup = {&micGainPanel,      &muteButton,
                                                &padButton,         &meterPanel,
                                                &processedPanel,    &micOrientationButton,
                                                &dravelGainSlider,  &dravelGainBox,
                                                &modeLevelSlider,   &modeLevelBox,
                                                &directivityDrawer, &patternSlider,
                                                &patternBox,        &angleSlider,
                                                &angleBox,          &headOrientationPanel,
                                                &rotationBox,       &tiltBox,
                                                &rollBox,           &rotationKnob,
                                                &tiltKnob,          &rollKnob,
                                                &tiltIcon,          &rotationIcon,
                                                &rollIcon};
  for (auto &dot : padLevelButtons)
    activeGroup.push_back(&dot);
  for (auto &dot : micOrientationButtons)
    activeGroup.push_back(&dot);
  // Meters and peak lights are paired by index, so peakLights needs at least as many entries as
  // meters.
  for (size_t k = 0; k < meters.size(); ++k) {
    activeGroup.push_back(&meters[k]);
    activeGroup.push_back(&peakLights[k]);
  }
  for (auto *c : activeGroup)
    c->setVisible(active);
  micOrientationButtons[3].setEnabled(supported);
  const std::vector<juce::Component *> surroundGroup = {&channelOrderLegend, &surroundArrow,
                                                        &surroundLayoutDiagram, &surroundLayoutCombo};
  const std::vector<juce::Component *> formatGroup = {&ambisonicFormatCombo, &ambisonicFormatBack,
                                                      &formatOrderLegend, &formatArrow};
  // Unlike the groups around it, this one is already part of activeGroup and is not in the hiding
  // loop below. The branches narrow it down.
  const std::vector<juce::Component *> headGroup = {&headOrientationPanel, &rotationBox, &tiltBox,  &rollBox,
                                                    &rotationKnob,         &tiltKnob,    &rollKnob, &tiltIcon,
                                                    &rotationIcon,         &rollIcon};
  std::vector<juce::Component *> calibrationGroupList = {
      &calibrationSaveButton, &temperatureStatusLabel, &digitalTempLabel, &analogTempLabel, &auxTempLabel,
      &requestTempButton,     &registerEditor,         &registerLabel,    &valueEditor,     &valueLabel,
      &registerSendButton};
  for (size_t k = 0; k < 8; ++k)
    calibrationGroupList.insert(calibrationGroupList.end(),
                                {&micTrimSliders[k], &micTrimLabels[k], &micTrimLevelLabels[k]});
  // The const reference gives this list the same pointer type as the other two groups. The braced
  // list in the loop below needs a single type to compile.
  const std::vector<juce::Component *> &calibrationGroup = calibrationGroupList;
  // Hidden without condition, so nothing from the previous mode or device stays on screen. The
  // branch that needs a group shows it again.
  for (auto *group : {&surroundGroup, &formatGroup, &calibrationGroup})
    for (auto *c : *group)
      c->setVisible(false);
  // The divider and the channel strip parts also start hidden. The output level pair comes back
  // only for Sferon mode 3.
  for (juce::Component *c :
       Group{&dividerLine, &outputLevelSlider, &outputLevelBox, &preampBackground, &channelStrip})
    c->setVisible(false);

  // Settles the visibility of every meter, not just the placed ones: with a count of 2, meters 2
  // and up are hidden along with their peak lights. Hidden ones keep their old bounds.
  const auto placeMeters = [&](const MeterPlacement &placement) {
    for (size_t k = 0; k < meters.size(); ++k) {
      const bool shown = int(k) < placement.count;
      meters[k].setVisible(shown);
      peakLights[k].setVisible(shown);
      if (shown) {
        const int x = placement.x[k];
        meters[k].setBounds(x, OrvelaLayout::meterTop, OrvelaLayout::meterWidth, OrvelaLayout::meterHeight);
        peakLights[k].setBounds(x + 1, OrvelaLayout::peakLightTop, OrvelaLayout::peakLightSize,
                                OrvelaLayout::peakLightSize);
      }
    }
  };

  // Step 2.
  const auto sferon = static_cast<int>(KestovAudioDeviceType::Sferon);
  const auto dravel = static_cast<int>(KestovAudioDeviceType::Dravel);
  // This has to come before the check of active, which is false in mode 4 and would return first.
  if (mode == 4) {
    // The calibration screen: meter k at 210 + 82 k, its trim beside it and
    // the level and caption under it.
    placeMeters({8, {210, 292, 374, 456, 538, 620, 702, 784}});
    // The formula must agree with the list above: k = 7 gives 210 + 574 = 784, its last entry. For
    // k = 0 the trim slider spans 230 to 280, which clears the next meter at 292.
    for (size_t k = 0; k < 8; ++k) {
      const int x = 210 + 82 * int(k);
      micTrimSliders[k].setBounds(x + 20, 221, 50, 230);
      micTrimLevelLabels[k].setBounds(x, 460, 80, 25);
      micTrimLabels[k].setBounds(x, 485, 80, 25);
    }
    for (auto *c : calibrationGroup)
      c->setVisible(true);
    return;
  }
  // Step 1 has already hidden the controls, so an inactive device needs nothing more.
  if (!active)
    return;
  if (kind == sferon && (mode == 1 || mode == 2 || mode == 3 || mode == 5)) {
    // A locked device never shows the divider. In mode 1 it also depends on the low rate, as the
    // mode buttons do.
    dividerLine.setVisible(mode == 1 ? lowRate && !record.locked : !record.locked);
    // Outside mode 1 this overrides step 1, so the mode buttons stay visible above 48 kHz too.
    for (auto *b : {&unprocessedModeButton, &ambisonicsModeButton, &surroundModeButton, &patternModeButton})
      b->setVisible(mode == 1 ? lowRate : true);
    // Step 1 showed these for any active device. Mode 3 brings the directivity, pattern and angle
    // controls back further down.
    for (juce::Component *c : Group{&dravelUnprocessedButton, &dravelPatternButton, &dravelModeSelector,
                                    &padButton, &processedPanel, &modeLevelSlider, &modeLevelBox,
                                    &directivityDrawer, &patternSlider, &patternBox, &angleSlider, &angleBox})
      c->setVisible(false);
    for (auto &dot : padLevelButtons)
      dot.setVisible(false);
    show(micGainPanel, micGainPanelImages[0]);
    micGainPanel.setBounds(197, 150, 120, 360);
    muteButton.setBounds(267, 235, 46, 46);
    dravelGainSlider.setBounds(239, 228, 13, 234);
    dravelGainBox.setBounds(210, 477, 70, 20);
    // One index picks the picture, the panel bounds and the meter row, so all three tables must
    // keep the same order. Mode 5 takes column 2: a panel from 332 to 867 with eight meters from
    // 437 to 542. Mode 3 takes column 3, with two meters at 617 and 632.
    const int column = mode == 1 ? 0 : mode == 2 ? 1 : mode == 5 ? 2 : 3;
    const juce::Rectangle<int> panels[] = {
        {377, 150, 211, 360}, {332, 150, 211, 360}, {332, 150, 535, 360}, {332, 150, 346, 360}};
    const MeterPlacement rows[] = {meterRow(437, 8), meterRow(452, 4), meterRow(437, 8), meterRow(617, 2)};
    show(meterPanel, meterPanelImages[size_t(column)]);
    meterPanel.setBounds(panels[column]);
    placeMeters(rows[column]);
    micOrientationButton.setVisible(mode != 1);
    for (auto &dot : micOrientationButtons)
      dot.setVisible(mode != 1);
    // Mode 1 hides the head controls for every Sferon. The other modes show them only when
    // isFullySupported holds.
    for (auto *c : headGroup)
      c->setVisible(mode != 1 && supported);
    for (auto *c : surroundGroup)
      c->setVisible(mode == 5);
    // Firmware 3.9 shows the format controls, 3.8 does not.
    for (auto *c : formatGroup)
      c->setVisible(mode == 2 && record.firmwareMajor >= 3 && record.firmwareMinor >= 9);
    // The bounds are set here because the Dravel pattern view places some of the same components
    // elsewhere. A switch between devices must move them back.
    if (mode == 3) {
      directivityDrawer.setBounds(490, 300, 100, 100);
      patternSlider.setBounds(485, 280, 110, 35);
      patternBox.setBounds(504, 235, 70, 20);
      angleSlider.setBounds(485, 385, 110, 35);
      angleBox.setBounds(504, 477, 70, 20);
      outputLevelSlider.setBounds(450, 228, 14, 234);
      outputLevelBox.setBounds(420, 477, 70, 20);
      for (juce::Component *c : Group{&directivityDrawer, &patternSlider, &patternBox, &angleSlider,
                                      &angleBox, &outputLevelSlider, &outputLevelBox})
        c->setVisible(true);
    }
    return;
  }
  if (kind == dravel && (mode == 1 || mode == 3)) {
    const bool pattern = mode == 3;
    dividerLine.setVisible(false);
    for (auto *b : {&unprocessedModeButton, &ambisonicsModeButton, &surroundModeButton, &patternModeButton})
      b->setVisible(false);
    // Shown at any sample rate, unlike in step 1, where they also needed the low rate.
    for (juce::Component *c : Group{&dravelUnprocessedButton, &dravelPatternButton, &dravelModeSelector})
      c->setVisible(true);
    show(dravelModeSelector, dravelModeImages[pattern ? 1 : 0]);
    // One slider serves both modes, so its value is reloaded from the record's matching level.
    // Without notification, the change does not reach listeners as if the user had moved it.
    modeLevelSlider.setValue(pattern ? record.patternLevel : record.unprocessedLevel,
                             juce::dontSendNotification);
    // Reads the value back from the slider, so the box shows it after the slider has fitted it to
    // its own range.
    modeLevelBox.setValue(modeLevelSlider.getValue(), juce::dontSendNotification);
    modeLevelSlider.setBounds(660, 228, 14, 234);
    modeLevelBox.setBounds(632, 477, 70, 20);
    modeLevelSlider.setVisible(true);
    modeLevelBox.setVisible(true);
    show(micGainPanel, micGainPanelImages[pattern ? 2 : 1]);
    micGainPanel.setBounds(197, 150, pattern ? 120 : 180, 360);
    const int left = pattern ? 213 : 267;
    muteButton.setBounds(left, 235, 46, 46);
    padButton.setBounds(left, 322, 46, 46);
    padButton.setVisible(true);
    show(meterPanel, meterPanelImages[pattern ? 5 : 4]);
    meterPanel.setBounds(pattern ? juce::Rectangle<int>(439, 150, 173, 360)
                                 : juce::Rectangle<int>(512, 150, 100, 360));
    show(processedPanel, processedPanelImages[pattern ? 1 : 0]);
    processedPanel.setBounds(618, 150, pattern ? 257 : 160, 360);
    processedPanel.setVisible(true);
    micOrientationButton.setVisible(false);
    for (auto &dot : micOrientationButtons)
      dot.setVisible(false);
    // The three dots are 16 pixels apart, at y 326, 342 and 358, beside the pad button.
    for (int k = 0; k < 3; ++k) {
      padLevelButtons[size_t(k)].setBounds(pattern ? 268 : 323, 326 + 16 * k, 7, 7);
      padLevelButtons[size_t(k)].setVisible(true);
    }
    // In the pattern view the gain panel shows the pad scale only, and the
    // gain area is on the meter panel's picture: the slider stands there
    // over its value box, clear of MUTE and PAD.
    dravelGainSlider.setBounds(pattern ? 481 : 239, 228, 13, 234);
    dravelGainBox.setBounds(pattern ? 452 : 210, 477, 70, 20);
    // The positions are listed by hand because the meters are split over two panels. In the
    // pattern view 551 and 566 fall on the meter panel, which ends at 612, and 829 falls on the
    // processed panel, which starts at 618.
    placeMeters(pattern ? MeterPlacement{3, {551, 566, 829}} : MeterPlacement{4, {551, 566, 714, 729}});
    directivityDrawer.setVisible(pattern);
    patternSlider.setVisible(pattern);
    patternBox.setVisible(pattern);
    if (pattern) {
      directivityDrawer.setBounds(695, 299, 100, 100);
      patternSlider.setBounds(690, 279, 110, 35);
      patternBox.setBounds(708, 477, 70, 20);
    }
    // Step 1 made the angle pair visible, and neither Dravel view uses it.
    angleSlider.setVisible(false);
    angleBox.setVisible(false);
    for (auto *c : headGroup)
      c->setVisible(false);
    return;
  }
  // Reached in any mode but 4, and only while active. The controls from step 1 stay as they are.
  if (kind == static_cast<int>(KestovAudioDeviceType::Octrel)) {
    preampBackground.setVisible(true);
    channelStrip.setVisible(true);
  }
}

// The lock covers only the test itself, so the answer describes that moment.
bool MainComponent::deviceMapEmpty() {
  std::lock_guard<RecursivePriorityMutex> guard(davedControl.lock);
  return davedControl.devices.empty();
}

// Reads currentDeviceName, so it must run after a new selection is stored. A rate of 48000 reads
// "48 kHz"; with no devices the text is "n/a kHz".
void MainComponent::updateSampleRateLabel() {
  juce::String text = "n/a";
  if (!deviceMapEmpty())
    text = juce::String(davedControl.getDevice(currentDeviceName.toStdString()).sampleRate / 1000u);
  sampleRateLabel.setText("Sample Rate: " + text + " kHz", juce::dontSendNotification);
}

void MainComponent::updateBitDepthLabel() {
  juce::String text = "n/a";
  if (!deviceMapEmpty())
    text = juce::String(davedControl.getDevice(currentDeviceName.toStdString()).encoding);
  bitDepthLabel.setText("Bit Depth: " + text + " bits", juce::dontSendNotification);
}

// The caption follows the logger's state for the current device, so it must be refreshed whenever
// the selection changes. The text is set only when it differs.
void MainComponent::updateTempPollingButton() {
  const juce::String text =
      temperatureLogger.isPollingDevice(currentDeviceName) ? "Stop Polling Device" : "Start Polling Device";
  if (requestTempButton.getButtonText() != text)
    requestTempButton.setButtonText(text);
}

// Copies the record, stores the selection, then refreshes whatever depends on it. An unknown name
// is not an error: the selection becomes "N/A" and the view is cleared.
void MainComponent::setCurrentDevice(const std::string &name) {
  std::optional<KestovAudioDevice> found;
  {
    // The lock is held just long enough to copy the record, so the interface work below runs
    // without it.
    std::lock_guard<RecursivePriorityMutex> guard(davedControl.lock);
    if (const auto it = davedControl.devices.find(name); it != davedControl.devices.end())
      found = it->second;
  }
  const juce::String selected = found ? juce::String(name) : juce::String("N/A");
  // Another device: its every field is mirrored at the next tick, even where
  // it equals what the last device reported.
  if (selected != currentDeviceName)
    invalidateMirrorBaseline();
  // Must come after the comparison above, which needs the old name, and before the label and
  // control updates, which look the device up by this one.
  currentDeviceName = selected;
  // The control set is built for this firmware right here.
  currentDevice.firmwareMajor = found ? found->firmwareMajor : std::uint8_t(0);
  currentDevice.firmwareMinor = found ? found->firmwareMinor : std::uint8_t(0);
  // Buttons are matched by their text. Testing found first means no button turns blue when nothing
  // is selected.
  for (auto *button : deviceList.buttons)
    button->setColour(juce::TextButton::textColourOffId, found && button->getButtonText() == currentDeviceName
                                                             ? lookAndFeel.blue
                                                             : lookAndFeel.lightestGrey);
  updateSampleRateLabel();
  updateBitDepthLabel();
  deviceNameLabel.setText(currentDeviceName, juce::dontSendNotification);
  if (found) {
    const auto &r = *found;
    updateMicControlsComponents(static_cast<int>(r.dspMode), static_cast<int>(r.kind));
    // The value indexes the picture arrays, so anything outside 0 to 3 is skipped and the previous
    // pictures and choice stay.
    if (r.surroundLayout >= 0 && r.surroundLayout <= 3) {
      show(channelOrderLegend, channelOrderImages[size_t(r.surroundLayout)]);
      show(surroundLayoutDiagram, surroundLayoutImages[size_t(r.surroundLayout)]);
      surroundLayoutCombo.setSelectedItemIndex(r.surroundLayout, juce::dontSendNotification);
    }
    if (r.ambisonicFormat == 0 || r.ambisonicFormat == 1) {
      show(formatOrderLegend, formatOrderImages[size_t(r.ambisonicFormat)]);
      ambisonicFormatCombo.setSelectedItemIndex(r.ambisonicFormat, juce::dontSendNotification);
    }
    const bool supported = isFullySupported(r);
    settingsWindow.setDeviceType(r.kind, supported);
    // This 4 is an item ID, whereas setSelectedItemIndex above counts from zero.
    surroundLayoutCombo.setItemEnabled(4, supported);
    // The colour goes with the enabled state that updateMicControlsComponents gave the same
    // button, by the same support test.
    micOrientationButtons[3].setColour(
        juce::TextButton::buttonColourId,
        supported ? lookAndFeel.lightestGrey : lookAndFeel.lightestGrey.darker());
    updateTempPollingButton();
  } else {
    // Kind 0 makes the view inactive, and mode 1 keeps it out of the calibration branch, so the
    // device controls all end up hidden.
    updateMicControlsComponents(1, 0);
    settingsWindow.setDeviceType(KestovAudioDeviceType::None, false);
  }
  // The worker moves the metering subscription to the new selection: the
  // name is written before the request is raised.
  {
    std::lock_guard<RecursivePriorityMutex> guard(davedControl.lock);
    davedControl.meteringDeviceName = currentDeviceName;
  }
  request(meteringSubscriptionPending);
  setInfoWindowDetails(currentDeviceName);
}
