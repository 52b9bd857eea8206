// The "About" pop-up panel: the product's name, a notice and its version.
#pragma once
#include "OrvelaLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

// Holds the panel's texts as compile-time constants beside its close button, and is itself a
// button listener, so clicks can arrive in buttonClicked.
class AboutWindow : public juce::Component, public juce::Button::Listener {
 public:
  static constexpr const char *productName = "Kestov Audio Orvela Control";
  static constexpr const char *notice = "Copyright 2026 Kestov Audio. All rights reserved.";
  static constexpr const char *version = "1.1.5";

  AboutWindow();
  ~AboutWindow() override;

  void paint(juce::Graphics &g) override;
  void resized() override;
  void buttonClicked(juce::Button *button) override;

  // Declared before the button and so destroyed after it: a look-and-feel must outlive its users.
  Orvela_LookAndFeel lookAndFeel;
  juce::DropShadower dropShadower;
  juce::TextButton closeButton{"x"};

 private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutWindow)
};
