// CaretOnFocus: text editors whose caret exists only while they hold the
// keyboard focus.
//
// The framework gives every editable text editor a caret from its
// construction on, and the caret blinks on a timer of its own whether the
// editor has the focus or not; the window's editors wait hidden most of the
// time, so each would wake the message thread three times a second for
// nothing. Built after the editors it names (and so destroyed before them),
// it hides their carets at once and gives an editor its caret back when the
// focus comes to it.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <initializer_list>
#include <vector>

class CaretOnFocus : private juce::FocusChangeListener {
 public:
  explicit CaretOnFocus(std::initializer_list<juce::TextEditor *> editors);
  ~CaretOnFocus() override;
  CaretOnFocus(const CaretOnFocus &) = delete;
  CaretOnFocus &operator=(const CaretOnFocus &) = delete;

 private:
  void globalFocusChanged(juce::Component *focused) override;

  std::vector<juce::TextEditor *> editors;
};
