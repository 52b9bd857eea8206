// What the window's text editors cost while they wait hidden: a caret only
// while they hold the keyboard focus (the framework's caret blinks on a
// timer of its own, so a hidden editor with a caret would keep waking the
// message thread), and no global mouse listener keeping the desktop's
// pointer poll running.
#include "CaretOnFocus.h"
#include "EditorMouseListener.h"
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

// A text editor registers a global mouse listener of its own, and while any
// is registered the desktop asks the X server for the pointer ten times a
// second. The window's editors withdraw theirs: built, the window leaves no
// such poll running, and an editor without it still takes the focus and text.
TEST(EditorMouseListener, TheWindowLeavesTheDesktopNoPointerPoll) {
  // The desktop's timer is a private base of it; the cast notation reaches it.
  auto &pointerPoll = (juce::Timer &)juce::Desktop::getInstance();
  {
    juce::Component window;
    juce::TextEditor editor;
    EXPECT_TRUE(pointerPoll.isTimerRunning());
    withdrawGlobalMouseListener(editor);
    EXPECT_FALSE(pointerPoll.isTimerRunning());

    window.setBounds(0, 0, 200, 30);
    editor.setBounds(0, 0, 200, 30);
    window.addAndMakeVisible(editor);
    window.addToDesktop(0);
    window.setVisible(true);
    editor.grabKeyboardFocus();
    ASSERT_TRUE(runMessagesUntil([&] { return editor.hasKeyboardFocus(false); }));
    editor.insertTextAtCaret("abc");
    EXPECT_EQ(editor.getText(), "abc");
    window.removeFromDesktop();
  }
  EXPECT_FALSE(pointerPoll.isTimerRunning());
  {
    MainComponent main;
    main.startsWorker = false;
    main.stopTimer();
    EXPECT_FALSE(pointerPoll.isTimerRunning());
  }
}

}  // namespace
