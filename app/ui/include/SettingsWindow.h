// The settings pop-up panel: the selected device's LED settings (a Network
// LEDs switch, a UI LEDs switch and a Brightness slider), each shown only
// for the device kinds that have it. Its controls raise the main
// component's ledSettingsPending and brightnessPending requests.
#pragma once
#include "ControlSeam.h"
#include "KestovAudioDevice.h"
#include "OrvelaLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>

// A two-state switch drawn as a pill with a round thumb.
class ToggleSlider : public juce::Slider {
 public:
  ~ToggleSlider() override;
  void paint(juce::Graphics &g) override;
};

class SettingsWindow : public juce::Component, public juce::Button::Listener, private juce::Slider::Listener {
 public:
  SettingsWindow(std::atomic<bool> &ledSettingsPending, std::atomic<bool> &brightnessPending);
  ~SettingsWindow() override;

  // Each row's label stands this wide at the row's left.
  static constexpr int rowLabelWidth = 75;

  void paint(juce::Graphics &g) override;
  void resized() override;
  void buttonClicked(juce::Button *button) override;

  // Shows the rows the kind has; `supported` is the multi-capsule
  // microphone's firmware test. Type 0 is "no device selected".
  void setDeviceType(KestovAudioDeviceType type, bool supported);
  // The values the worker sends for the two requests, copied at the raise.
  void writeInputs(ControlInputs &inputs) const;
  // Recolours a toggle's thumb by its value.
  void updateToggleColour(ToggleSlider &toggle);

  Orvela_LookAndFeel lookAndFeel;
  int deviceType = 0;
  juce::DropShadower dropShadower;
  juce::TextButton closeButton{"x"};
  juce::Label titleLabel{{}, "SETTINGS"};
  juce::Label networkLedsLabel{{}, "Network LEDs"};
  ToggleSlider networkLedsToggle;
  juce::Label uiLedsLabel{{}, "UI LEDs"};
  ToggleSlider uiLedsToggle;
  juce::Label brightnessLabel{{}, "Brightness"};
  juce::Slider brightnessSlider;
  juce::Label firmwareNoticeLabel{
      {}, "Your device's firmware does not support these settings. Please update the firmware."};
  juce::Label selectDeviceLabel{{}, "Please select a device."};
  std::atomic<bool> &ledSettingsPending;
  std::atomic<bool> &brightnessPending;

  // How a request is raised; the main component hands the values over with
  // it (writeInputs). Left empty, the flag is only set.
  std::function<void(std::atomic<bool> &flag)> raiseRequest;

 private:
  void sliderValueChanged(juce::Slider *slider) override;
  void raise(std::atomic<bool> &flag);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SettingsWindow)
};
