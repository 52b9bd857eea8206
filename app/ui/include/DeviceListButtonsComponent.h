// The column of device buttons at the left of the main window: one button
// per answering device of the maker, labelled with its Daved name; a click
// selects that device. The selected button's highlight is the main
// component's (setCurrentDevice), not this component's.
#pragma once
#include "OrvelaLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

class DeviceListButtonsComponent : public juce::Component, public juce::Button::Listener {
 public:
  static constexpr int buttonHeight = 60;
  static constexpr int listWidth = 162;

  explicit DeviceListButtonsComponent(MainComponent &owner);
  ~DeviceListButtonsComponent() override;

  // Rebuilds the buttons from the owner's device map, in the map's own
  // order, skipping devices that do not answer.
  void refreshButtonList();
  void buttonClicked(juce::Button *button) override;
  void paint(juce::Graphics &g) override;
  void resized() override;

  juce::OwnedArray<juce::TextButton> buttons;
  MainComponent &owner;
  Orvela_LookAndFeel lookAndFeel;

 private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceListButtonsComponent)
};
