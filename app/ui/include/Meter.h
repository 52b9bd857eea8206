// The Meter family: the small display components of the work area.
//
// Meter is a level bar in dB, PeakLight the clip lamp beside it,
// DirectivityPatternDrawer the polar diagram of the two virtual microphones,
// TransparentOverlay the grey backdrop behind a pop-up panel and CircleButton
// a selector dot. Each paints itself completely; a meter or lamp repaints
// only when what it shows changes, so a steady level costs no paints once
// the bar has settled, and a lamp's timer runs only while it is lit.
#pragma once
#include "OrvelaLookAndFeel.h"

#include <vector>

// A level or trim with one decimal, as the read-outs show it: a value that
// rounds to zero shows "0.0", never "-0.0".
juce::String oneDecimalText(double value);

class Meter : public juce::Component {
 public:
  void paint(juce::Graphics &g) override;
  void resized() override {}
  // A higher level shows at once; a lower one moves the bar a tenth of the
  // way per update. Levels above 0 dB show as 0 dB.
  void setLevel(float db);

  float level = -100.0f;
  float floorLevel = -60.0f;
  float smoothing = 0.9f;
  juce::Colour levelColour{0x00000000};
  // 0: vertical, filling from the bottom; 2: horizontal from the left; any
  // other value: horizontal from the right.
  int orientation = 0;
  Orvela_LookAndFeel lookAndFeel;

  // The filled rectangle for the current level.
  juce::Rectangle<int> barBounds() const;
};

class PeakLight : public juce::Component, public juce::Timer {
 public:
  void paint(juce::Graphics &g) override;
  void resized() override {}
  void timerCallback() override;
  // Lights the lamp and restarts its hold time.
  void trigger();

  Orvela_LookAndFeel lookAndFeel;
  bool lit = false;
  juce::Colour litColour = lookAndFeel.red;
  juce::Colour unlitColour = lookAndFeel.darkestGrey;
  int intervalMs = 500;
  int holdMs = 3000;
  int elapsedMs = 0;
};

class DirectivityPatternDrawer : public juce::Component {
 public:
  void paint(juce::Graphics &g) override;
  void resized() override {}

  Orvela_LookAndFeel lookAndFeel;
  int numPoints = 361;
  // Entry i is the pattern's value in the direction i degrees clockwise
  // from straight up.
  std::vector<float> firstPattern = std::vector<float>(size_t(numPoints), 0.0f);
  std::vector<float> secondPattern = std::vector<float>(size_t(numPoints), 0.0f);
  juce::Path firstPath, secondPath;
  juce::Colour firstColour = lookAndFeel.blue;
  juce::Colour secondColour = lookAndFeel.green;
};

class TransparentOverlay : public juce::Component {
 public:
  void paint(juce::Graphics &g) override;
  void resized() override {}
};

class CircleButton : public juce::TextButton {
 public:
  void paintButton(juce::Graphics &g, bool highlighted, bool down) override;
};
