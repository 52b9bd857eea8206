/*
 * Lets the user choose a primary and a secondary network interface from two combo boxes.
 * updateAvailableInterfaces() refills both boxes and then puts the remembered choice back through
 * setCurrentInterfaces(). A change by the user is remembered in chosenInterfaces and passed to the
 * owner as a pair. The settingBoxes flag is up while code changes the boxes, so that such changes
 * are not passed on as the user's.
 */
#include "InterfaceWindow.h"

#include "MainComponent.h"
#include "PanelStyle.h"

#include <juce_events/juce_events.h>

namespace {

// Selects the item whose text is exactly `name`, or none.
void selectExactly(juce::ComboBox &box, const juce::String &name) {
  for (int i = 0; i < box.getNumItems(); ++i) {
    if (box.getItemText(i) == name) {
      box.setSelectedItemIndex(i, juce::dontSendNotification);
      return;
    }
  }
  // Id 0 stands for no selection in a ComboBox, which is also why fill() numbers its items from 1.
  box.setSelectedId(0, juce::dontSendNotification);
}

void fill(juce::ComboBox &box, const juce::StringArray &names) {
  box.clear(juce::dontSendNotification);
  for (int i = 0; i < names.size(); ++i) {
    box.addItem(names[i], i + 1);
  }
}

}  // namespace

InterfaceWindow::InterfaceWindow(MainComponent *ownerComponent)
    : owner(ownerComponent), dropShadower(panel_style::shadow()) {
  addAndMakeVisible(primaryBox);
  addAndMakeVisible(secondaryBox);
  addAndMakeVisible(primaryLabel);
  addAndMakeVisible(secondaryLabel);
  primaryLabel.setText("Interface" + juce::String(1), juce::dontSendNotification);
  secondaryLabel.setText("Interface" + juce::String(2), juce::dontSendNotification);
  primaryLabel.setJustificationType(juce::Justification::centredLeft);
  secondaryLabel.setJustificationType(juce::Justification::centredLeft);
  closeButton.setColour(juce::TextButton::buttonColourId, lookAndFeel.darkestGrey);
  addAndMakeVisible(closeButton);
  closeButton.addListener(this);
  dropShadower.setOwner(this);
}

InterfaceWindow::~InterfaceWindow() {
  closeButton.removeListener(this);
  primaryBox.removeListener(this);
  secondaryBox.removeListener(this);
}

void InterfaceWindow::paint(juce::Graphics &g) {
  g.fillAll(lookAndFeel.lightestGrey);
}

void InterfaceWindow::resized() {
  const int w = getWidth();
  const int h = getHeight();
  // The rows are placed from the middle: in a panel 120 high, m is 60, the rows start at 15 and 55
  // and the button at 90.
  const int m = h / 2;
  primaryLabel.setBounds(15, m - 45, 100, 20);
  primaryBox.setBounds(primaryLabel.getRight(), m - 45, w - 130, 20);
  primaryBox.setColour(juce::ComboBox::backgroundColourId, lookAndFeel.lightGrey);
  secondaryLabel.setBounds(15, m - 5, 100, 20);
  secondaryBox.setBounds(115, m - 5, w - 130, 20);
  secondaryBox.setColour(juce::ComboBox::backgroundColourId, lookAndFeel.lightGrey);
  closeButton.setBounds(w / 2 - 50, h - 30, 100, 25);
  // JUCE does not add a listener a second time, so repeated layouts do not lead to repeated
  // callbacks.
  primaryBox.addListener(this);
  secondaryBox.addListener(this);
}

void InterfaceWindow::updateAvailableInterfaces(const juce::StringArray &names) {
  const juce::ScopedValueSetter<bool> refilling(settingBoxes, true);
  fill(primaryBox, names);
  fill(secondaryBox, names);
  // The new names must be stored before setCurrentInterfaces() runs, as it looks the choice up in
  // interfaceNames.
  interfaceNames = names;
  setCurrentInterfaces(chosenInterfaces);
}

void InterfaceWindow::setCurrentInterfaces(const KestovAudioConnectedInterfaces &interfaces) {
  if (interfaceNames.isEmpty()) {
    return;
  }
  // When updateAvailableInterfaces() is the caller, the flag is already true; this setter restores
  // that value on leaving, so the outer guard stays in force.
  const juce::ScopedValueSetter<bool> setting(settingBoxes, true);
  // A name that is not in the list leaves chosenInterfaces alone, so the choice can come back once
  // a later list contains it.
  if (interfaceNames.contains(interfaces.primary, true)) {
    selectExactly(primaryBox, interfaces.primary);
    chosenInterfaces.primary = interfaces.primary;
  }
  if (interfaceNames.contains(interfaces.secondary, true)) {
    selectExactly(secondaryBox, interfaces.secondary);
    chosenInterfaces.secondary = interfaces.secondary;
  }
}

void InterfaceWindow::comboBoxChanged(juce::ComboBox *box) {
  if (settingBoxes || (box != &primaryBox && box != &secondaryBox)) {
    return;
  }
  // Both boxes are read even if only one changed, so the remembered pair is replaced as a whole.
  chosenInterfaces = {primaryBox.getText(), secondaryBox.getText()};
  if (owner != nullptr) {
    const auto pair = chosenInterfaces;
    owner->raise(owner->interfacesChanged, [&](ControlInputs &in) { in.chosenInterfaces = pair; });
  }
}

void InterfaceWindow::buttonClicked(juce::Button *button) {
  if (button == &closeButton) {
    setVisible(false);
  }
}
