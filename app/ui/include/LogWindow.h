// The pop-up panel that shows the application log: the most recent lines in
// a read-only view, with buttons to copy, clear and close. A 16 ms timer,
// running while the panel is visible, moves new lines from the application
// log into the view while it is on screen; hidden, the lines wait in the log.
#pragma once
#include "ApplicationLog.h"
#include "OrvelaLookAndFeel.h"
#include "RecursivePriorityMutex.h"

#include <juce_gui_basics/juce_gui_basics.h>

class LogWindow : public juce::Component, public juce::Timer, public juce::Button::Listener {
 public:
  static constexpr int maxLines = 500;

  // `logSource` is the application log's list of pending lines, appended to
  // under `logLock` from either thread.
  LogWindow(LogLineRing *logSource, RecursivePriorityMutex *logLock);
  ~LogWindow() override;

  void paint(juce::Graphics &g) override;
  void resized() override;
  void timerCallback() override;
  void visibilityChanged() override;
  void buttonClicked(juce::Button *button) override;

  Orvela_LookAndFeel lookAndFeel;
  LogLineRing *logSource;
  juce::TextEditor logView;
  juce::StringArray lines;
  juce::TextButton copyButton{"Copy Log"}, clearButton{"Clear Log"}, closeButton{"Close Log"};
  juce::DropShadower dropShadower;

 private:
  // Takes every pending line out of the log in one locked step.
  juce::StringArray takePendingLines();

  RecursivePriorityMutex *logLock;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LogWindow)
};
