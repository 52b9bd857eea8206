// What the main window's pop-up panels share: their drop shadow and the
// small "x" button in their top right corner.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

namespace panel_style {

// Black at alpha 0x80, radius 20, offset (10, 10).
inline juce::DropShadow shadow() {
  return juce::DropShadow(juce::Colour(0x80000000), 20, {10, 10});
}

// Transparent button faces, the text in `textColour` both off and on.
inline void styleCloseButton(juce::TextButton &button, juce::Colour textColour) {
  button.setColour(juce::TextButton::buttonColourId, juce::Colour(0x00000000));
  button.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0x00000000));
  button.setColour(juce::TextButton::textColourOffId, textColour);
  button.setColour(juce::TextButton::textColourOnId, textColour);
}

}  // namespace panel_style
