#include "OrvelaLookAndFeel.h"

Orvela_LookAndFeel::Orvela_LookAndFeel() {
  using juce::Colour;
  setColour(juce::PopupMenu::backgroundColourId, lightGrey);
  setColour(juce::PopupMenu::highlightedBackgroundColourId, lightestGrey);
  setColour(juce::TextButton::buttonOnColourId, darkestGrey.withAlpha(0.0f));
  const Colour clear(0x00232323);
  setColour(juce::Label::backgroundColourId, clear);
  setColour(juce::Label::outlineColourId, clear);
  setColour(juce::Label::backgroundWhenEditingColourId, clear);
  setColour(juce::Label::outlineWhenEditingColourId, clear);
  setColour(juce::AlertWindow::backgroundColourId, lightGrey);
  setColour(juce::AlertWindow::outlineColourId, red);
}
