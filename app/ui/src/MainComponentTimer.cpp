// The GUI timer: every tick brings the window up to date with what the
// worker has put into DavedControl. A control is touched only when the
// device's value differs from the one it was last set from (currentDevice),
// and always without notification, so mirroring never raises a request.
#include "MainComponent.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace {

template <typename T>
bool differs(const T &a, const T &b) {
  return !(a == b);
}
bool differs(float a, float b) {
  return std::isnan(a) || std::isnan(b) || a != b;
}

void setSliders(std::initializer_list<juce::Slider *> sliders, double value,
                juce::NotificationType notification = juce::dontSendNotification) {
  for (auto *slider : sliders)
    slider->setValue(value, notification);
}

void setImage(juce::ImageComponent &component, const juce::Image &image) {
  if (component.getImage() != image)
    component.setImage(image);
}

void setButtonPictures(juce::ImageButton &button, const juce::Image &normal, const juce::Image &over,
                       const juce::Image &down) {
  const juce::Colour clear(0x00000000);
  button.setImages(false, false, false, normal, 1.0f, clear, over, 1.0f, clear, down, 1.0f, clear);
}

juce::String lowerHex(unsigned value) {
  return "0x" + juce::String::toHexString(static_cast<int>(value));
}

}  // namespace

void MainComponent::invalidateMirrorBaseline() {
  // The next tick copies the record and sets every control from it, whatever
  // the controls showed before: no value of the last device counts as shown.
  mirrorBaselineValid = false;
  mirrorEveryField = true;
}

void MainComponent::timerCallback() {
  // 1. The selected device's record. Unless a record was written or the
  // selection moved since the last copy, the mirror would find nothing to
  // do, and neither is done. The interface lists are compared in place and
  // copied only when the window shows something else: a quiet tick copies
  // nothing.
  std::optional<KestovAudioDevice> snap;
  std::optional<juce::StringArray> names;
  std::optional<KestovAudioConnectedInterfaces> connected;
  std::uint64_t changes = 0;
  // The network flag is taken before the pair and the network state it
  // stands for are read: a raise the worker makes from here on stays up for
  // the next tick, where taking it after acting would wipe it out.
  const bool networkChangeTaken = davedControl.state == 2 && davedControl.networkChanged.exchange(false);
  {
    std::lock_guard<RecursivePriorityMutex> guard(davedControl.lock);
    changes = davedControl.deviceChanges.load(std::memory_order_relaxed);
    if (!mirrorBaselineValid || changes != mirroredDeviceChanges || currentDeviceName != mirroredDeviceName) {
      const auto it = davedControl.devices.find(currentDeviceName.toStdString());
      snap = it != davedControl.devices.end() ? it->second : KestovAudioDevice{};
      mirroredDeviceChanges = changes;
      mirroredDeviceName = currentDeviceName;
      mirrorBaselineValid = true;
    }
    if (interfaceWindow.interfaceNames != davedControl.interfaceNames)
      names = davedControl.interfaceNames;
    const auto &current = davedControl.connectedInterfaces;
    if (!interfacesChanged.load() && (interfaceWindow.chosenInterfaces.primary != current.primary ||
                                      interfaceWindow.chosenInterfaces.secondary != current.secondary))
      connected = current;
    // 3. Network settings: one interface named twice is no valid pair.
    networkSettingsValid = current.primary != current.secondary;
  }

  // 2. The interface window.
  if (names)
    interfaceWindow.updateAvailableInterfaces(*names);
  if (connected)
    interfaceWindow.setCurrentInterfaces(*connected);

  // 3. The warning and the list's highlight.
  networkWarningLabel.setVisible(!networkSettingsValid);
  if (!networkSettingsValid) {
    // What a rebuild shows: no button highlighted.
    for (auto *button : deviceList.buttons)
      button->setColour(juce::TextButton::textColourOffId, lookAndFeel.lightestGrey);
  }

  // 4. The connection.
  if (davedControl.state == 2) {
    // The buttons change only with a rebuild from the map, so the walk that
    // compares them with the map is needed only once the map was written;
    // its findings hold until then.
    bool listOutOfDate = false;
    if (!deviceWalkValid || changes != walkedDeviceChanges) {
      std::lock_guard<RecursivePriorityMutex> guard(davedControl.lock);
      walkedDeviceChanges = davedControl.deviceChanges.load(std::memory_order_relaxed);
      deviceWalkValid = true;
      walkedDeviceCount = davedControl.devices.size();
      walkedUndescribed = false;
      std::unordered_set<std::string> shown;
      for (auto *button : deviceList.buttons)
        shown.insert(button->getButtonText().toStdString());
      for (const auto &[name, record] : davedControl.devices) {
        if (shown.count(name) != 0 ? !record.responding : record.responding)
          listOutOfDate = true;
        if (record.kind == KestovAudioDeviceType::None)
          walkedUndescribed = true;
      }
    }
    const std::size_t deviceCount = walkedDeviceCount;
    const bool undescribed = walkedUndescribed;
    if (davedControl.deviceListChanged.exchange(false) || listOutOfDate) {
      deviceList.refreshButtonList();
      setCurrentDevice(currentDeviceName.toStdString());
    }

    // A device list that does not add up, or a device that never describes
    // itself, asks the worker for a refresh: at once, then at most every
    // 5 s while it lasts, backing off to once a minute.
    const bool wantsRefresh =
        davedControl.browsedDeviceCount.load() != static_cast<int>(deviceCount) || undescribed;
    if (!wantsRefresh) {
      refreshReraiseDelayMs = 0;
    } else {
      const double now = guiClockMs();
      if (refreshReraiseDelayMs == 0 || now >= nextRefreshReraiseMs) {
        davedControl.refreshRequested = true;
        refreshReraiseDelayMs = refreshReraiseDelayMs == 0
                                    ? refreshReraiseFirstDelayMs
                                    : juce::jmin(refreshReraiseDelayMs * 2, refreshReraiseMaxDelayMs);
        nextRefreshReraiseMs = now + refreshReraiseDelayMs;
        wake();
      }
    }

    if (networkChangeTaken) {
      const bool good = davedControl.networkOk.load() && networkSettingsValid;
      const auto &image = good ? networkOkImage : networkFailImage;
      setImage(networkStatusIcon, image);
      if (!good) {
        updateMicControlsComponents(1, 0);
        workAreaHiddenByNetwork = true;
      }
    }
    // After a blip of the network (a ConMon server or manager restart) the
    // selected device's controls come back on the first tick that finds the
    // network good and the device in the map again.
    if (workAreaHiddenByNetwork && davedControl.networkOk.load() && networkSettingsValid) {
      std::optional<KestovAudioDevice> selected;
      {
        std::lock_guard<RecursivePriorityMutex> guard(davedControl.lock);
        if (const auto it = davedControl.devices.find(currentDeviceName.toStdString());
            it != davedControl.devices.end())
          selected = it->second;
      }
      if (selected) {
        updateMicControlsComponents(static_cast<int>(selected->dspMode), static_cast<int>(selected->kind));
        workAreaHiddenByNetwork = false;
      }
    }

    if (davedControl.metersUpdated.exchange(false)) {
      for (size_t k = 0; k < 8; ++k) {
        const float x = davedControl.meterLevels[k].load();
        channelStrip.channelMeters[k].feed(x);
        meters[k].setLevel(x);
        if (x > -1.0f)
          peakLights[k].trigger();
        if (calibrationMode)
          micTrimLevelLabels[k].setText(oneDecimalText(x) + " dB", juce::dontSendNotification);
      }
    }
  } else if (startsWorker && !davedControl.abortRequested.load() && !isThreadRunning() &&
             !threadShouldExit()) {
    // Never once Quit has asked the worker to go: starting it again would
    // clear the thread's exit request.
    startThread(juce::Thread::Priority::highest);
  }

  // 5. The identify blink.
  if (identifyBlinkElapsedMs.load() < identifyBlinkDurationMs) {
    const int elapsed = identifyBlinkElapsedMs.load();
    identifyButton.setToggleState((elapsed / identifyBlinkHalfPeriodMs) % 2 == 0, juce::dontSendNotification);
    identifyBlinkElapsedMs += guiTimerIntervalMs;
  } else if (identifyButton.getToggleState()) {
    identifyButton.setToggleState(false, juce::dontSendNotification);
  }

  if (snap)
    mirrorSelectedDevice(*snap);
  // A status changes only with a write of the map.
  if (!alertWalkValid || changes != alertedDeviceChanges) {
    alertedDeviceChanges = changes;
    alertWalkValid = true;
    raiseTemperatureAlerts();
  }
  // A firmware action can begin, or its busy state come back, with the
  // firmware window hidden and its timer stopped.
  dfuWindow.keepTicking();
}

void MainComponent::mirrorSelectedDevice(const KestovAudioDevice &s) {
  KestovAudioDevice &c = currentDevice;
  ++mirrorChecks;
  const auto touched = [this] { ++mirrorUpdates; };
  // A field is set when it differs from what was last shown, or on the pass
  // after another selection, when every field is set.
  const bool all = std::exchange(mirrorEveryField, false);
  const auto changed = [all](const auto &reported, const auto &shown) {
    return all || differs(reported, shown);
  };

  // 6. The microphone's settings.
  if (changed(s.dravelMuted, c.dravelMuted)) {
    muteButton.setToggleState(s.dravelMuted, juce::dontSendNotification);
    c.dravelMuted = s.dravelMuted;
    touched();
  }
  if (changed(s.dspMode, c.dspMode)) {
    const int mode = static_cast<int>(s.dspMode);
    updateMicControlsComponents(mode, static_cast<int>(s.kind));
    juce::ImageButton *modeButtons[] = {&unprocessedModeButton, &ambisonicsModeButton, &surroundModeButton,
                                        &patternModeButton};
    for (size_t i = 0; i < 4; ++i)
      setButtonPictures(*modeButtons[i], modeButtonImages[2 * i], modeButtonImages[2 * i],
                        modeButtonImages[2 * i + 1]);
    const int pressed = mode == 1 ? 0 : mode == 2 ? 1 : mode == 3 ? 3 : mode == 5 ? 2 : -1;
    if (pressed >= 0) {
      const auto &down = modeButtonImages[2 * size_t(pressed) + 1];
      setButtonPictures(*modeButtons[pressed], down, down, down);
    }
    c.dspMode = s.dspMode;
    touched();
  }
  if (changed(s.micOrientation, c.micOrientation)) {
    updateMicButtonImage(static_cast<int>(s.micOrientation));
    c.micOrientation = s.micOrientation;
    touched();
  }
  if (changed(s.dravelPadState, c.dravelPadState)) {
    updatePadButtonImage(static_cast<int>(s.dravelPadState));
    c.dravelPadState = s.dravelPadState;
    touched();
  }
  if (changed(s.directivityPattern, c.directivityPattern) || changed(s.patternAngle, c.patternAngle)) {
    setSliders({&patternSlider, &patternBox}, s.directivityPattern);
    setSliders({&angleSlider, &angleBox}, s.patternAngle);
    updateDirectivityDisplay(s.directivityPattern, s.patternAngle);
    c.directivityPattern = s.directivityPattern;
    c.patternAngle = s.patternAngle;
    touched();
  }
  if (changed(s.outputLevel, c.outputLevel)) {
    setSliders({&outputLevelSlider, &outputLevelBox}, s.outputLevel);
    c.outputLevel = s.outputLevel;
    touched();
  }
  if (changed(s.locked, c.locked)) {
    const bool enabled = !s.locked;
    std::vector<juce::Component *> switched{&dravelModeSelector,
                                            &dravelUnprocessedButton,
                                            &dravelPatternButton,
                                            &micGainPanel,
                                            &muteButton,
                                            &padButton,
                                            &meterPanel,
                                            &processedPanel,
                                            &micOrientationButton,
                                            &dravelGainSlider,
                                            &dravelGainBox,
                                            &modeLevelSlider,
                                            &modeLevelBox,
                                            &outputLevelSlider,
                                            &outputLevelBox,
                                            &directivityDrawer,
                                            &patternSlider,
                                            &patternBox,
                                            &angleSlider,
                                            &angleBox,
                                            &unprocessedModeButton,
                                            &ambisonicsModeButton,
                                            &surroundModeButton,
                                            &patternModeButton,
                                            &surroundLayoutCombo,
                                            &lockButton,
                                            &calibrationSaveButton,
                                            &requestTempButton,
                                            &registerEditor,
                                            &registerLabel,
                                            &valueEditor,
                                            &valueLabel,
                                            &registerSendButton};
    for (auto &b : padLevelButtons)
      switched.push_back(&b);
    for (auto &b : micOrientationButtons)
      switched.push_back(&b);
    for (size_t k = 0; k < 8; ++k) {
      switched.insert(switched.end(), {&meters[k], &peakLights[k], &micTrimSliders[k], &micTrimLabels[k],
                                       &micTrimLevelLabels[k]});
    }
    for (auto *component : switched)
      component->setEnabled(enabled);
    dividerLine.setVisible(enabled);
    c.locked = s.locked;
    touched();
  }
  if (changed(s.dravelGain, c.dravelGain)) {
    setSliders({&dravelGainSlider, &dravelGainBox}, s.dravelGain);
    c.dravelGain = s.dravelGain;
    touched();
  }
  if (s.dspMode == static_cast<MicDSPMode>(1) && changed(s.unprocessedLevel, c.unprocessedLevel)) {
    setSliders({&modeLevelSlider, &modeLevelBox}, s.unprocessedLevel);
    c.unprocessedLevel = s.unprocessedLevel;
    touched();
  }
  if (s.dspMode == static_cast<MicDSPMode>(3) && changed(s.patternLevel, c.patternLevel)) {
    setSliders({&modeLevelSlider, &modeLevelBox}, s.patternLevel);
    c.patternLevel = s.patternLevel;
    touched();
  }
  for (size_t k = 0; k < 8; ++k) {
    if (changed(s.micTrims[k], c.micTrims[k])) {
      micTrimSliders[k].setValue(s.micTrims[k], juce::dontSendNotification);
      c.micTrims[k] = s.micTrims[k];
      touched();
    }
  }
  if (changed(s.sampleRate, c.sampleRate)) {
    c.sampleRate = s.sampleRate;
    updateMicControlsComponents(static_cast<int>(s.dspMode), static_cast<int>(s.kind));
    updateSampleRateLabel();
    setInfoWindowDetails(currentDeviceName);
    channelStrip.sampleRate = static_cast<int>(s.sampleRate);
    for (auto &button : channelStrip.lowCutButtons)
      button.setVisible(s.sampleRate < 48001);
    touched();
  }
  if (changed(s.surroundLayout, c.surroundLayout)) {
    c.surroundLayout = s.surroundLayout;
    if (s.surroundLayout >= 0 && s.surroundLayout < 4) {
      setImage(channelOrderLegend, channelOrderImages[size_t(s.surroundLayout)]);
      setImage(surroundLayoutDiagram, surroundLayoutImages[size_t(s.surroundLayout)]);
      surroundLayoutCombo.setSelectedItemIndex(s.surroundLayout, juce::dontSendNotification);
    }
    touched();
  }
  if (changed(s.ambisonicFormat, c.ambisonicFormat)) {
    c.ambisonicFormat = s.ambisonicFormat;
    if (s.ambisonicFormat == 0 || s.ambisonicFormat == 1) {
      setImage(formatOrderLegend, formatOrderImages[size_t(s.ambisonicFormat)]);
      ambisonicFormatCombo.setSelectedItemIndex(s.ambisonicFormat, juce::dontSendNotification);
    }
    touched();
  }
  juce::Slider *headBoxes[] = {&rotationBox, &tiltBox, &rollBox};
  juce::Slider *headKnobs[] = {&rotationKnob, &tiltKnob, &rollKnob};
  for (size_t i = 0; i < 3; ++i) {
    if (changed(s.headOrientation[i], c.headOrientation[i])) {
      c.headOrientation[i] = s.headOrientation[i];
      const float value = s.headOrientation[i];
      headBoxes[i]->setValue(value, juce::dontSendNotification);
      headKnobs[i]->setValue(i == 1 ? -value : value, juce::dontSendNotification);
      // The same turn as the user's own move: the tilt knob runs the other way.
      updateHeadPictures();
      touched();
    }
  }
  if (changed(s.networkLedsOn, c.networkLedsOn)) {
    c.networkLedsOn = s.networkLedsOn;
    settingsWindow.networkLedsToggle.setValue(s.networkLedsOn ? 1.0 : 0.0, juce::dontSendNotification);
    settingsWindow.updateToggleColour(settingsWindow.networkLedsToggle);
    touched();
  }
  if (changed(s.uiLedsOn, c.uiLedsOn)) {
    c.uiLedsOn = s.uiLedsOn;
    settingsWindow.uiLedsToggle.setValue(s.uiLedsOn ? 1.0 : 0.0, juce::dontSendNotification);
    settingsWindow.updateToggleColour(settingsWindow.uiLedsToggle);
    settingsWindow.brightnessSlider.setEnabled(settingsWindow.uiLedsToggle.getValue() == 1.0);
    touched();
  }
  if (changed(s.brightness, c.brightness)) {
    c.brightness = s.brightness;
    settingsWindow.brightnessSlider.setValue(s.brightness, juce::sendNotificationAsync);
    touched();
  }
  // setCurrentDevice stored the version of the control set it built, so only
  // a version reported since then rebuilds it.
  if (differs(s.firmwareMajor, c.firmwareMajor) || differs(s.firmwareMinor, c.firmwareMinor)) {
    c.firmwareMajor = s.firmwareMajor;
    c.firmwareMinor = s.firmwareMinor;
    setCurrentDevice(currentDeviceName.toStdString());
    touched();
  }

  // 7. The preamplifier's channels.
  auto &strip = channelStrip;
  for (size_t k = 0; k < 8; ++k) {
    if (changed(s.lowCut[k], c.lowCut[k])) {
      c.lowCut[k] = s.lowCut[k];
      const int selection = s.lowCut[k] == 0     ? 0
                            : s.lowCut[k] == 80  ? 1
                            : s.lowCut[k] == 120 ? 2
                            : s.lowCut[k] == 160 ? 3
                                                 : -1;
      if (selection >= 0)
        strip.lowCutSelection[k] = selection;
      const auto &picture = strip.lowCutImages[size_t(strip.lowCutSelection[k])];
      strip.lowCutButtons[k].setImages(false, false, false, picture, 1.0f, strip.overlayColour,
                                       strip.noHoverImage, 1.0f, strip.overlayColour, picture, 1.0f,
                                       strip.overlayColour);
      touched();
    }
    if (changed(s.channelTrims[k], c.channelTrims[k])) {
      setSliders({&strip.trimSliders[k], &strip.trimBoxes[k]}, s.channelTrims[k]);
      c.channelTrims[k] = s.channelTrims[k];
      touched();
    }
    const auto toggle = [&](juce::Button &button, bool on, bool &stored, bool reported) {
      if (changed(reported, stored)) {
        button.setToggleState(on, juce::dontSendNotification);
        stored = reported;
        touched();
      }
    };
    bool polarity = c.polarityInverted[k], phantom = c.phantomPower[k], muted = c.channelMuted[k],
         linked = c.channelLinked[k];
    toggle(strip.polarityButtons[k], s.polarityInverted[k], polarity, s.polarityInverted[k]);
    toggle(strip.phantomButtons[k], s.phantomPower[k], phantom, s.phantomPower[k]);
    toggle(strip.muteButtons[k], s.channelMuted[k], muted, s.channelMuted[k]);
    toggle(strip.linkButtons[k], s.channelLinked[k], linked, s.channelLinked[k]);
    c.polarityInverted[k] = polarity;
    c.phantomPower[k] = phantom;
    c.channelMuted[k] = muted;
    c.channelLinked[k] = linked;
    if (changed(s.channelSwitches[k], c.channelSwitches[k])) {
      strip.switchButtons[k].setToggleState(s.channelSwitches[k] != 0, juce::dontSendNotification);
      c.channelSwitches[k] = s.channelSwitches[k];
      touched();
    }
    if (changed(s.channelGains[k], c.channelGains[k])) {
      strip.gainKnobs[k].setValue(s.channelGains[k], juce::sendNotificationAsync);
      strip.gainBoxes[k]->setValue(s.channelGains[k], juce::sendNotificationAsync);
      c.channelGains[k] = s.channelGains[k];
      touched();
    }
  }
  if (changed(s.channelNames, c.channelNames)) {
    for (size_t j = 0; j < strip.nameLabels.size(); ++j)
      strip.nameLabels[j].setText(
          j < s.channelNames.size() ? juce::String(s.channelNames[j]) : juce::String(),
          juce::dontSendNotification);
    c.channelNames = s.channelNames;
    touched();
  }

  // 8. The temperature read-outs.
  if (changed(s.temperatureStatus, c.temperatureStatus)) {
    temperatureStatusLabel.setText("Status: " + lowerHex(s.temperatureStatus), juce::dontSendNotification);
    c.temperatureStatus = s.temperatureStatus;
    touched();
  }
  juce::Label *tempLabels[] = {&digitalTempLabel, &analogTempLabel, &auxTempLabel};
  const char *tempTexts[] = {"Digital Temp: ", "Analog Temp: ", "Aux Temp: "};
  for (size_t i = 0; i < 3; ++i) {
    if (changed(s.temperatures[i], c.temperatures[i])) {
      tempLabels[i]->setText(tempTexts[i] + juce::String(double(s.temperatures[i])),
                             juce::dontSendNotification);
      c.temperatures[i] = s.temperatures[i];
      touched();
    }
  }
}

void MainComponent::raiseTemperatureAlerts() {
  struct Alert {
    juce::String title, text;
  };
  std::vector<Alert> alerts;
  int checked = 0;
  {
    std::lock_guard<RecursivePriorityMutex> guard(davedControl.lock);
    for (auto &[name, r] : davedControl.devices) {
      if (r.temperatureStatus == r.alertedTemperatureStatus)
        continue;
      r.alertedTemperatureStatus = r.temperatureStatus;
      // Firmware 3.9 and every later version report the levels; the pair is
      // compared as a version, so 4.0 qualifies too.
      if (std::make_pair(r.firmwareMajor, r.firmwareMinor) < std::make_pair(std::uint8_t(3), std::uint8_t(9)))
        continue;
      ++checked;
      const auto &levels = r.temperatureLevels;
      const bool critical = std::find(levels.begin(), levels.end(), 4) != levels.end();
      const bool high = std::find(levels.begin(), levels.end(), 3) != levels.end();
      if (!critical && !high)
        continue;
      const auto time = alertClock();
      const juce::String clock = juce::String(time.getHours()) + ":" +
                                 juce::String(time.getMinutes()).paddedLeft('0', 2) + ":" +
                                 juce::String(time.getSeconds()).paddedLeft('0', 2);
      const juce::String device(r.name.empty() ? name : r.name);
      juce::String text =
          critical ? "Critical: " + device + " overheating! Phantom power has been disabled."
                   : "Warning: " + device +
                         " temperature too high. Consider moving to cooler location or reducing load.";
      text << "\n\nCurrent time: " << clock << "\n\nStatus code: " << lowerHex(r.temperatureStatus);
      alerts.push_back({critical ? "Critical Device Temperature!" : "High Device Temperature!", text});
    }
  }
  for (int i = 0; i < checked; ++i)
    davedControl.log(": ");
  for (const auto &alert : alerts) {
    if (alertSink)
      alertSink(alert.title, alert.text);
    else
      juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, alert.title, alert.text,
                                             "OK", this);
  }
}
