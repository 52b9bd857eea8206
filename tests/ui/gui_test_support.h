// Helpers of the GUI tests.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>

// Runs the message loop until `done` holds or `limitMs` have passed; true
// when `done` held.
bool runMessagesUntil(const std::function<bool()> &done, int limitMs);

// Colours equal in every channel to within `tolerance` (blending rounds).
inline bool coloursNear(juce::Colour actual, juce::Colour expected, int tolerance = 1) {
  const auto close = [&](int a, int b) { return std::abs(a - b) <= tolerance; };
  return close(actual.getAlpha(), expected.getAlpha()) && close(actual.getRed(), expected.getRed()) &&
         close(actual.getGreen(), expected.getGreen()) && close(actual.getBlue(), expected.getBlue());
}
