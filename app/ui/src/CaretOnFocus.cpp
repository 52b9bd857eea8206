/*
 * Shows the caret in each listed text editor while it holds the keyboard focus and hides it in the
 * others.
 */
#include "CaretOnFocus.h"

CaretOnFocus::CaretOnFocus(std::initializer_list<juce::TextEditor *> list) : editors(list) {
  // Sets the carets once now, since the listener hears later changes only.
  globalFocusChanged(juce::Component::getCurrentlyFocusedComponent());
  juce::Desktop::getInstance().addFocusChangeListener(this);
}

CaretOnFocus::~CaretOnFocus() {
  juce::Desktop::getInstance().removeFocusChangeListener(this);
}

void CaretOnFocus::globalFocusChanged(juce::Component *) {
  for (auto *editor : editors)
    editor->setCaretVisible(editor->hasKeyboardFocus(true));
}
