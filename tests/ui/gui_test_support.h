// Helpers of the GUI tests.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>

// The bound of a wait for the message loop, in milliseconds: it only ends
// a wait that would otherwise never end, so it is many times what an idle
// machine needs.
inline constexpr int kMessagePatienceMs = 30000;

// Runs the message loop until `done` holds or `limitMs` have passed; true
// when `done` held.
bool runMessagesUntil(const std::function<bool()> &done, int limitMs = kMessagePatienceMs);

// Runs the message loop until the messages posted before the call have been
// delivered, and those they posted in turn (`rounds` deep): a message posted
// now is delivered after every one posted before it. True when they were.
bool deliverPendingMessages(int rounds = 3);

// Colours equal in every channel to within `tolerance` (blending rounds).
inline bool coloursNear(juce::Colour actual, juce::Colour expected, int tolerance = 1) {
  const auto close = [&](int a, int b) { return std::abs(a - b) <= tolerance; };
  return close(actual.getAlpha(), expected.getAlpha()) && close(actual.getRed(), expected.getRed()) &&
         close(actual.getGreen(), expected.getGreen()) && close(actual.getBlue(), expected.getBlue());
}
