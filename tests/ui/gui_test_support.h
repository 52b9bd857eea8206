// Helpers of the GUI tests.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// Runs the message loop until `done` holds or `limitMs` have passed; true
// when `done` held.
bool runMessagesUntil(const std::function<bool()> &done, int limitMs);
