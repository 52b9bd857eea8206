// The window's text editors show a caret only while they hold the keyboard
// focus: the framework's caret blinks on a timer of its own, so a hidden
// editor with a caret would keep waking the message thread.
#include "CaretOnFocus.h"
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(CaretOnFocus, OnlyTheEditorWithTheFocusHasACaret) {
  {
    MainComponent main;
    main.startsWorker = false;
    main.stopTimer();
    for (auto *editor : {&main.calibrationCodeEditor, &main.registerEditor, &main.valueEditor})
      EXPECT_FALSE(editor->isCaretVisible());
  }

  juce::Component window;
  juce::TextEditor first, second;
  window.setBounds(0, 0, 200, 60);
  first.setBounds(0, 0, 200, 30);
  second.setBounds(0, 30, 200, 30);
  window.addAndMakeVisible(first);
  window.addAndMakeVisible(second);
  CaretOnFocus carets{&first, &second};
  EXPECT_FALSE(first.isCaretVisible());
  EXPECT_FALSE(second.isCaretVisible());

  window.addToDesktop(0);
  window.setVisible(true);
  first.grabKeyboardFocus();
  EXPECT_TRUE(runMessagesUntil([&] { return first.isCaretVisible(); }));
  EXPECT_FALSE(second.isCaretVisible());
  second.grabKeyboardFocus();
  EXPECT_TRUE(runMessagesUntil([&] { return second.isCaretVisible() && !first.isCaretVisible(); }));
  window.removeFromDesktop();
}

}  // namespace
