// The pop-up panel in which the user chooses the primary and the secondary
// network interface. A choice is not applied here: the pair is handed to
// the worker with the main component's interfacesChanged flag, and the
// worker gives it to DavedControl::setNetworkInterfaces. The GUI timer keeps
// the offered names and the shown pair in step with DavedControl.
#pragma once
#include "DavedControl.h"
#include "OrvelaLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

class InterfaceWindow : public juce::Component,
                        public juce::ComboBox::Listener,
                        public juce::Button::Listener {
 public:
  explicit InterfaceWindow(MainComponent *owner);
  ~InterfaceWindow() override;

  void paint(juce::Graphics &g) override;
  void resized() override;
  void comboBoxChanged(juce::ComboBox *box) override;
  void buttonClicked(juce::Button *button) override;

  // Replaces the offered names and selects the window's own pair again
  // where the new list still holds it. A refill is not a choice: it never
  // raises interfacesChanged.
  void updateAvailableInterfaces(const juce::StringArray &names);
  // Shows a pair as the current choice without raising anything.
  void setCurrentInterfaces(const KestovAudioConnectedInterfaces &interfaces);

  MainComponent *owner;
  Orvela_LookAndFeel lookAndFeel;
  juce::StringArray interfaceNames{"None"};
  juce::Label primaryLabel, secondaryLabel;
  juce::ComboBox primaryBox, secondaryBox;
  KestovAudioConnectedInterfaces chosenInterfaces{{}, {}};
  juce::TextButton closeButton{"Close"};
  juce::DropShadower dropShadower;

 private:
  // Set while the boxes are refilled or set from DavedControl, so that the
  // box callbacks of those changes are not taken for a user's choice.
  bool settingBoxes = false;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(InterfaceWindow)
};
