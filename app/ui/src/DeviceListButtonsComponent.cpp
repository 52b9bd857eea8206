/*
 * Shows a column of buttons, one for each responding device, and passes the name on a clicked one
 * to the owner. refreshButtonList throws the old buttons away and builds new ones; a button's
 * index in the array is its row, which resized and paint both rely on.
 */
#include "DeviceListButtonsComponent.h"

#include "MainComponent.h"

#include <mutex>
#include <string>
#include <vector>

DeviceListButtonsComponent::DeviceListButtonsComponent(MainComponent &ownerComponent)
    : owner(ownerComponent) {
  refreshButtonList();
}

DeviceListButtonsComponent::~DeviceListButtonsComponent() {
  buttons.clear(true);
}

void DeviceListButtonsComponent::refreshButtonList() {
  for (int i = buttons.size(); --i >= 0;) {
    buttons.remove(i, true);
  }
  buttons.clear(true);

  // The worker writes the map: take the names under its lock, build after.
  std::vector<std::string> names;
  {
    std::lock_guard<RecursivePriorityMutex> guard(owner.davedControl.lock);
    for (const auto &[name, record] : owner.davedControl.devices) {
      if (record.responding) {
        names.push_back(name);
      }
    }
  }

  for (const auto &name : names) {
    // The count before this button is added is its row: the third button gets k = 2 and starts two
    // heights down.
    const int k = buttons.size();
    auto *button = new juce::TextButton();
    button->setVisible(true);
    addAndMakeVisible(button);
    button->addListener(this);
    // The text is also the key: buttonClicked hands it to setCurrentDevice, so it must stay the
    // exact device name.
    button->setButtonText(juce::String(name));
    button->setColour(juce::TextButton::buttonColourId, juce::Colour(0x00000000));
    button->setColour(juce::TextButton::buttonOnColourId, juce::Colour(0x00000000));
    button->setColour(juce::TextButton::textColourOffId, lookAndFeel.lightestGrey);
    button->setColour(juce::TextButton::textColourOnId, lookAndFeel.blue);
    button->setBounds(0, buttonHeight * k, getWidth(), buttonHeight);
    buttons.add(button);
  }

  // On the first build getWidth() above is still 0; the change of size here calls resized, which
  // gives the buttons their real width.
  setBounds(getX(), getY(), listWidth, buttonHeight * buttons.size());
  repaint();
}

void DeviceListButtonsComponent::resized() {
  for (int i = 0; i < buttons.size(); ++i) {
    buttons[i]->setBounds(0, buttonHeight * i, getWidth(), buttonHeight);
  }
}

void DeviceListButtonsComponent::paint(juce::Graphics &g) {
  g.setColour(lookAndFeel.darkGrey);
  for (int i = 0; i < buttons.size(); ++i) {
    const float y = static_cast<float>(buttonHeight * (i + 1));
    g.drawLine(24.0f, y, 153.0f, y);
  }
}

void DeviceListButtonsComponent::buttonClicked(juce::Button *button) {
  for (auto *candidate : buttons) {
    if (candidate == button) {
      // The call may rebuild this list; nothing of it is touched afterwards.
      owner.setCurrentDevice(button->getButtonText().toStdString());
      return;
    }
  }
}
