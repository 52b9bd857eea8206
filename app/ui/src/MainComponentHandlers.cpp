// What the window's own controls do: the button, slider and combo-box
// listeners and the slider callbacks. A handler changes the window at once,
// or hands a device change to the worker: it copies the values the request
// reads into the seam's inputs (with the selected device's name) and raises
// the request, in that order.
#include "MainComponent.h"

namespace {

// A user's action takes one of two paths here. Clicks are matched by the button's address and
// either change a window directly or go through selectDspMode, selectPad or selectOrientation,
// which raise a request and redraw without waiting for the device. Slider movement keeps paired
// controls alike through sliderValueChanged, while the callbacks installed by
// attachSliderCallbacks raise the request once a drag ends. Controls are set without notification,
// so a value written by code does not come back as a user's action.
void toggle(juce::Component &panel) {
  panel.setVisible(!panel.isVisible());
}

}  // namespace

// The edit is empty, so a value the request needs must already be in the component before this
// call, as selectPad does with requestedPadButton.
void MainComponent::request(Flag &flag) {
  request(flag, [](ControlInputs &) {});
}

void MainComponent::buttonClicked(juce::Button *button) {
  if (button == &closeButton || button == &minimiseButton) {
    // Hiding the application is not available on this desktop: the close
    // button minimises, and the worker, timers and connection go on.
    if (auto *peer = getPeer(); peer != nullptr)
      peer->setMinimised(true);
  } else if (button == &identifyButton) {
    request(identifyRequested);
  } else if (button == &infoButton) {
    // The other two windows are hidden before the toggle, so at most one of log, settings and info
    // is open afterwards, and a second press closes it.
    logWindow.setVisible(false);
    settingsWindow.setVisible(false);
    toggle(infoWindow);
  } else if (button == &settingsButton) {
    logWindow.setVisible(false);
    infoWindow.setVisible(false);
    toggle(settingsWindow);
  } else if (button == &lockButton) {
    // The toggle state is flipped by hand and then copied to controlsLocked, which makes
    // selectDspMode return early.
    lockButton.setToggleState(!lockButton.getToggleState(), juce::dontSendNotification);
    controlsLocked = lockButton.getToggleState();
  } else if (button == &unprocessedModeButton || button == &dravelUnprocessedButton) {
    selectDspMode(1);
  } else if (button == &ambisonicsModeButton) {
    selectDspMode(2);
  } else if (button == &patternModeButton || button == &dravelPatternButton) {
    selectDspMode(3);
  } else if (button == &surroundModeButton) {
    selectDspMode(5);
  } else if (button == &muteButton) {
    request(dravelMutePending);
    muteButton.setToggleState(!muteButton.getToggleState(), juce::dontSendNotification);
  } else if (button == &padButton) {
    const auto record = davedControl.getDevice(currentDeviceName.toStdString());
    const int state = static_cast<int>(record.dravelPadState);
    // Steps through 0, 1, 2 and back to 0 from the state in the device's record, not from the
    // picture shown; any other state repeats the last requested one.
    selectPad(state == 0 ? 1 : state == 1 ? 2 : state == 2 ? 0 : requestedPadButton);
  } else if (button == &micOrientationButton) {
    const auto record = davedControl.getDevice(currentDeviceName.toStdString());
    const int o = static_cast<int>(record.micOrientation);
    const bool four = record.kind == KestovAudioDeviceType::Sferon && record.firmwareMajor >= 3 &&
                      record.firmwareMinor != 0;
    // With four positions the cycle is 0, 1, 2, 3, 0; with three, 2 goes straight back to 0. An
    // unknown value asks again for the orientation already in the inputs.
    selectOrientation(o == 0   ? 1
                      : o == 1 ? 2
                      : o == 2 ? (four ? 3 : 0)
                      : o == 3 ? 0
                               : copyInputs().requestedMicOrientation);
  } else if (button == &calibrationSaveButton) {
    request(calibrationSavePending);
  } else if (button == &registerSendButton) {
    // Both texts are parsed here and captured as plain numbers, so the edit does not touch the
    // editors.
    const int reg = registerByte(registerEditor.getText()), value = registerByte(valueEditor.getText());
    request(registerWritePending, [reg, value](ControlInputs &in) {
      in.requestedRegister = reg;
      in.requestedRegisterValue = value;
    });
  } else if (button == &networkStatusButton) {
    interfaceWindow.setVisible(true);
  } else {
    // The dots are arrays whose index is also the value to select: the third pad dot selects state
    // 2. A button that matches nothing has no effect.
    for (int k = 0; k < 3; ++k)
      if (button == &padLevelButtons[size_t(k)])
        selectPad(k);
    for (int k = 0; k < 4; ++k)
      if (button == &micOrientationButtons[size_t(k)])
        selectOrientation(k);
  }
}

void MainComponent::selectDspMode(int mode) {
  if (controlsLocked)
    return;
  const auto record = davedControl.getDevice(currentDeviceName.toStdString());
  request(dspModePending, [mode](ControlInputs &in) { in.requestedDspMode = mode; });
  updateMicControlsComponents(mode, static_cast<int>(record.kind));
}

// The member is set before the flag is raised, so the request cannot be seen with the previous
// state; buttonClicked also falls back on it.
void MainComponent::selectPad(int state) {
  requestedPadButton = state;
  request(padButtonPending);
  updatePadButtonImage(state);
}

void MainComponent::selectOrientation(int orientation) {
  request(micOrientationPending,
          [orientation](ControlInputs &in) { in.requestedMicOrientation = orientation; });
  updateMicButtonImage(orientation);
}

void MainComponent::sliderValueChanged(juce::Slider *slider) {
  const auto copy = [](const juce::Slider &from, juce::Slider &to) {
    // Notifying here would call sliderValueChanged for the twin, which would then copy the value
    // back.
    to.setValue(from.getValue(), juce::dontSendNotification);
  };
  // Each pair is copied in whichever direction the change came from. Both halves need the same
  // range, because setValue limits the value to the receiver's own.
  const std::pair<juce::Slider *, juce::Slider *> twins[] = {{&dravelGainSlider, &dravelGainBox},
                                                             {&modeLevelSlider, &modeLevelBox},
                                                             {&outputLevelSlider, &outputLevelBox},
                                                             {&patternSlider, &patternBox},
                                                             {&angleSlider, &angleBox}};
  for (const auto &[a, b] : twins) {
    if (slider == a)
      copy(*a, *b);
    else if (slider == b)
      copy(*b, *a);
  }
  for (size_t k = 0; k < micTrimSliders.size(); ++k)
    if (slider == &micTrimSliders[k])
      selectedMicTrim = int(k);
  // Only the sliders redraw the polar display; a typed box value does not.
  if (slider == &patternSlider || slider == &angleSlider)
    updateDirectivityDisplay(float(patternSlider.getValue()), float(angleSlider.getValue()));
}

void MainComponent::comboBoxChanged(juce::ComboBox *box) {
  // The index counts from 0 in the order the items were added, so "5.1.2" sends 2; JUCE gives -1
  // when nothing is selected.
  const int index = box->getSelectedItemIndex();
  if (box == &surroundLayoutCombo)
    request(surroundLayoutPending, [index](ControlInputs &in) { in.requestedSurroundLayout = index; });
  else if (box == &ambisonicFormatCombo)
    request(ambisonicFormatPending, [index](ControlInputs &in) { in.requestedAmbisonicFormat = index; });
}

void MainComponent::attachSliderCallbacks() {
  // The pointer to member lets one lambda serve different inputs. Slider and flag are captured by
  // reference to the objects themselves, so the callback stays valid after this helper returns.
  const auto onEnd = [this](juce::Slider &slider, Flag &flag, double ControlInputs::*field) {
    slider.onDragEnd = [this, &slider, &flag, field] {
      const double value = slider.getValue();
      request(flag, [&](ControlInputs &in) { in.*field = value; });
    };
  };
  // A slider and its box share one flag and one field, so whichever is released last decides the
  // value sent.
  onEnd(dravelGainSlider, dravelGainPending, &ControlInputs::dravelGain);
  onEnd(dravelGainBox, dravelGainPending, &ControlInputs::dravelGain);
  onEnd(modeLevelSlider, modeLevelPending, &ControlInputs::modeLevel);
  onEnd(modeLevelBox, modeLevelPending, &ControlInputs::modeLevel);
  onEnd(patternSlider, directivityPatternPending, &ControlInputs::pattern);
  onEnd(patternBox, directivityPatternPending, &ControlInputs::pattern);
  onEnd(angleSlider, patternAnglePending, &ControlInputs::angle);
  onEnd(angleBox, patternAnglePending, &ControlInputs::angle);
  onEnd(outputLevelSlider, outputLevelPending, &ControlInputs::outputLevel);
  onEnd(outputLevelBox, outputLevelPending, &ControlInputs::outputLevel);

  // Head orientation: each box and its knob (the tilt knob shows the negated
  // tilt); the worker sends the boxes' values.
  struct Pair {
    juce::Slider &box, &knob;
    double sign;
    size_t index;
  };
  // The sign is its own inverse, so one factor serves both directions: tilt 30 puts the knob at
  // -30, and knob -30 gives 30 back. The index selects both the pending flag and the
  // headOrientation entry.
  const Pair pairs[] = {
      {rotationBox, rotationKnob, 1.0, 0}, {tiltBox, tiltKnob, -1.0, 1}, {rollBox, rollKnob, 1.0, 2}};
  for (const auto &pair : pairs) {
    // The callbacks outlive the local pairs array, so they must capture these pointers and copied
    // values, never pair itself.
    juce::Slider *box = &pair.box, *knob = &pair.knob;
    const double sign = pair.sign;
    const size_t index = pair.index;
    const auto raiseHead = [this, box, index] {
      const double value = box->getValue();
      request(headOrientationPending[index], [&](ControlInputs &in) { in.headOrientation[index] = value; });
    };
    box->onDragEnd = [this, box, knob, sign, raiseHead] {
      knob->setValue(sign * box->getValue(), juce::dontSendNotification);
      updateHeadPictures();
      raiseHead();
    };
    // Runs throughout a drag and updates the window without raising a request; that waits for the
    // release.
    knob->onValueChange = [this, box, knob, sign] {
      box->setValue(sign * knob->getValue(), juce::dontSendNotification);
      updateHeadPictures();
    };
    knob->onDragEnd = [this, box, knob, sign, raiseHead] {
      // The box has to be written before raiseHead, which reads its value from the box.
      box->setValue(sign * knob->getValue(), juce::dontSendNotification);
      updateHeadPictures();
      raiseHead();
    };
  }
}

// Negating the tilt knob restores the real tilt, and updateHeadImageRotation negates it again for
// the picture: tilt 30 has its knob at -30, passes 30 on and turns the picture by -30.
void MainComponent::updateHeadPictures() {
  updateHeadImageRotation(float(rotationKnob.getValue()), float(-tiltKnob.getValue()),
                          float(rollKnob.getValue()));
}
