// Orvela_LookAndFeel: the application's palette and widget drawing.
//
// Every component that paints with the palette holds an instance of its own.
// The palette members are public so components can colour their widgets.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

class Orvela_LookAndFeel : public juce::LookAndFeel_V4 {
 public:
  Orvela_LookAndFeel();

  const juce::Colour darkestGrey{0xff232323};
  const juce::Colour darkGrey{0xff3f3f3f};
  const juce::Colour midGrey{0xff4c4c4c};
  const juce::Colour lightGrey{0xff5e5e5e};
  const juce::Colour lightestGrey{0xff828282};
  const juce::Colour blue{0xff4f94d2};
  const juce::Colour green{0xff00ab71};
  const juce::Colour red{0xffdc2b54};
  const juce::Colour teal{0xff009f98};
  const float titleKerning = 0.15f;
};
