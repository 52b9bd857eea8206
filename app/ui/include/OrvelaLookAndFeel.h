// Orvela_LookAndFeel: the application's palette, typeface and widget drawing.
//
// Every component that paints with the palette holds an instance of its own.
// The palette members are public so components can colour their widgets.
// Each construction installs the embedded typeface as the default sans-serif
// face of JUCE's default look and feel (all instances share one typeface).
// Sliders opt into drawing variants by holding one of the properties
// "halfCircleTop", "halfCircleBottom", "fromCentre", "squareTrackEnd" or
// "noThumb" (only the presence of the name counts).
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

class Orvela_LookAndFeel : public juce::LookAndFeel_V4 {
 public:
  Orvela_LookAndFeel();
  ~Orvela_LookAndFeel() override = default;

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

  // The typeface shared by every instance, made from the embedded font on
  // the first construction.
  static juce::Typeface::Ptr sharedTypeface();

  // Turns a slider into a borderless value box: a vertical bar whose text box
  // is all that shows.
  void formatSliderAsTextBox(juce::Slider &slider);

  void drawButtonBackground(juce::Graphics &g, juce::Button &button, const juce::Colour &backgroundColour,
                            bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
  juce::AlertWindow *createAlertWindow(const juce::String &title, const juce::String &message,
                                       const juce::String &button1, const juce::String &button2,
                                       const juce::String &button3, juce::MessageBoxIconType iconType,
                                       int numButtons, juce::Component *associatedComponent) override;
  void drawAlertBox(juce::Graphics &g, juce::AlertWindow &window, const juce::Rectangle<int> &textArea,
                    juce::TextLayout &layout) override;
  void drawPopupMenuBackground(juce::Graphics &g, int width, int height) override;
  void drawMenuBarBackground(juce::Graphics &g, int width, int height, bool isMouseOverBar,
                             juce::MenuBarComponent &menuBar) override;
  void drawMenuBarItem(juce::Graphics &g, int width, int height, int itemIndex, const juce::String &itemText,
                       bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                       juce::MenuBarComponent &menuBar) override;
  void drawLinearSlider(juce::Graphics &g, int x, int y, int width, int height, float sliderPos,
                        float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                        juce::Slider &slider) override;
  void drawRotarySlider(juce::Graphics &g, int x, int y, int width, int height, float sliderPos,
                        float rotaryStartAngle, float rotaryEndAngle, juce::Slider &slider) override;
};
