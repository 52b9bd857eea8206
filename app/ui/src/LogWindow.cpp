/*
 * Shows log lines in a read-only text view. While the panel is visible, a timer looks into the
 * source ring and moves waiting lines into `lines`, which keeps the newest maxLines of them; the
 * view mirrors `lines` joined by newlines. The ring is accessed under logLock when one is given.
 * Clearing empties the ring, `lines` and the view together.
 */
#include "LogWindow.h"

#include "EditorMouseListener.h"
#include "PanelStyle.h"

#include <mutex>

LogWindow::LogWindow(LogLineRing *source, RecursivePriorityMutex *lock)
    : logSource(source), dropShadower(panel_style::shadow()), logLock(lock) {
  addAndMakeVisible(logView);
  logView.clear();
  logView.setPopupMenuEnabled(false);
  logView.setReadOnly(true);
  logView.setCaretVisible(false);
  logView.setMultiLine(true, true);
  logView.setScrollbarsShown(true);
  logView.setTextToShowWhenEmpty("No log messages", lookAndFeel.lightestGrey);
  logView.setColour(juce::TextEditor::backgroundColourId, lookAndFeel.lightestGrey);
  withdrawGlobalMouseListener(logView);
  for (auto *button : {&copyButton, &clearButton, &closeButton}) {
    button->setColour(juce::TextButton::buttonColourId, lookAndFeel.darkestGrey);
    addAndMakeVisible(*button);
    button->addListener(this);
  }
  dropShadower.setOwner(this);
}

// Hidden, a tick would only find the view off screen: the timer runs while
// the panel is visible.
void LogWindow::visibilityChanged() {
  if (isVisible())
    startTimer(16);
  else
    stopTimer();
}

LogWindow::~LogWindow() {
  stopTimer();
  for (auto *button : {&copyButton, &clearButton, &closeButton}) {
    button->removeListener(this);
  }
}

void LogWindow::paint(juce::Graphics &g) {
  g.fillAll(lookAndFeel.lightestGrey);
}

void LogWindow::resized() {
  const int W = juce::jmax(getWidth() - 10, 0);
  const int H = juce::jmax(getHeight() - 10, 0);
  juce::Rectangle<int> inner(5, 5, W, H);
  auto row = inner.removeFromBottom(juce::jmin(30, inner.getHeight()));
  logView.setBounds(inner);
  row.removeFromTop(juce::jmin(5, row.getHeight()));
  // Three equal buttons with two gaps of 10: in a panel 450 wide, W is 440 and b is 140, so the
  // buttons start at 5, 155 and 305 and the last ends at 445.
  const int b = (W - 20) / 3;
  int x = row.getX();
  for (auto *button : {&copyButton, &clearButton, &closeButton}) {
    button->setBounds(x, row.getY(), b, 25);
    x += b + 10;
  }
}

juce::StringArray LogWindow::takePendingLines() {
  if (logSource == nullptr) {
    return {};
  }
  // Without a lock the guard stays empty and the ring is read unlocked; otherwise the lock is held
  // until takeAll() has returned.
  std::unique_lock<RecursivePriorityMutex> guard;
  if (logLock != nullptr) {
    guard = std::unique_lock<RecursivePriorityMutex>(*logLock);
  }
  return logSource->takeAll();
}

void LogWindow::timerCallback() {
  if (logSource == nullptr) {
    return;
  }
  {
    // This block frees the lock before the view is touched; takePendingLines() takes it again for
    // the actual removal.
    std::unique_lock<RecursivePriorityMutex> guard;
    if (logLock != nullptr) {
      guard = std::unique_lock<RecursivePriorityMutex>(*logLock);
    }
    if (logSource->isEmpty()) {
      return;
    }
  }
  // Lines stay in the ring while the view is off screen, for example when a parent is hidden.
  if (!logView.isShowing()) {
    return;
  }
  const auto fresh = takePendingLines();
  if (fresh.isEmpty()) {
    return;
  }

  // Only what changed is touched: the oldest lines that fall out are cut
  // from the front of the view, the new ones appended at its end.
  const bool wasEmpty = lines.isEmpty();
  lines.addArray(fresh);
  // With maxLines at 100, 98 lines shown and 5 fresh ones, 3 are dropped and oldShown is 98.
  // droppedChars counts the characters of those 3 plus one newline each, which is their length at
  // the front of the view.
  int dropped = juce::jmax(0, lines.size() - maxLines);
  int droppedChars = 0;
  const int oldShown = lines.size() - fresh.size();
  for (int i = 0; i < dropped && i < oldShown; ++i) {
    droppedChars += lines[i].length() + 1;
  }
  lines.removeRange(0, dropped);

  // If none of the shown lines survives, the whole text is replaced. This also covers the very
  // first lines, which need no newline in front.
  if (wasEmpty || dropped >= oldShown) {
    logView.setText(lines.joinIntoString("\n"), false);
  } else {
    if (droppedChars > 0) {
      // Inserting empty text over a selection deletes the selection.
      logView.setHighlightedRegion({0, droppedChars});
      logView.insertTextAtCaret({});
    }
    // Insertion happens at the caret and replaces any selection, such as the one the copy button
    // leaves. Moving the caret to the end first drops that selection, so the old text survives.
    logView.moveCaretToEnd();
    logView.insertTextAtCaret("\n" + fresh.joinIntoString("\n"));
  }
  logView.moveCaretToEnd();
  logView.moveCaretDown(true);
  repaint();
}

void LogWindow::buttonClicked(juce::Button *button) {
  if (button == &closeButton) {
    setVisible(false);
  } else if (button == &copyButton) {
    logView.selectAll();
    logView.copy();
  } else if (button == &clearButton) {
    // Waiting lines are thrown away too, or the next tick would show lines logged before the
    // clearing.
    takePendingLines();
    lines.clear();
    logView.clear();
  }
}
