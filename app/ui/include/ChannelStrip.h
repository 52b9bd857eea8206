// ChannelStrip: the eight-channel preamplifier's controls, one column of
// 88 pixels per input channel, with a level meter (MicPreMeter) per channel.
//
// The strip never sends anything itself: each user action copies the values
// its request needs into the owner's seam inputs and raises the owner's
// per-channel request; the GUI timer writes the device's state back into
// the controls and feeds the meters.
#pragma once
#include "OrvelaLookAndFeel.h"

#include <array>
#include <memory>

class MainComponent;

class MicPreMeter : public juce::Component {
 public:
  MicPreMeter();
  void paint(juce::Graphics &g) override;
  void resized() override {}
  // One metering value: rises at once, falls a twentieth of the way,
  // shows at most 0 dB; the held maximum keeps the raw value.
  void feed(float db);

  // Where the bar's top is drawn, and the read-out's text.
  int barTop() const;
  juce::String readout() const;

  float level = -100.0f;
  float maxLevel = -100.0f;
  float floorLevel = -60.0f;
  float smoothing = 0.95f;
  Orvela_LookAndFeel lookAndFeel;
  juce::Colour levelColour = lookAndFeel.green;
};

// A channel's gain knob. Only its dial takes the mouse: the corners of its
// square reach over the low-cut button and the trim box beside the dial,
// which keep their clicks there.
class GainKnob : public juce::Slider {
 public:
  bool hitTest(int x, int y) override;
};

// A value box over its knob: drags and single presses turn the knob; a
// double click edits the box itself.
class TopSlider : public juce::Slider {
 public:
  explicit TopSlider(juce::Slider &knob) : target(knob) {}
  void mouseDown(const juce::MouseEvent &event) override;
  void mouseDrag(const juce::MouseEvent &event) override;
  void mouseUp(const juce::MouseEvent &event) override;

  juce::Slider &target;
};

class ChannelStrip : public juce::Component, private juce::Button::Listener, private juce::Slider::Listener {
 public:
  explicit ChannelStrip(MainComponent &owner);
  ~ChannelStrip() override;

  void mouseDown(const juce::MouseEvent &event) override;
  void paint(juce::Graphics &) override {}
  void resized() override;

  Orvela_LookAndFeel lookAndFeel;
  MainComponent &owner;
  const int channelWidth = 88;
  std::array<juce::Label, 8> nameLabels;
  juce::Image linkOffImage, linkOnImage;
  std::array<juce::ImageButton, 8> linkButtons;
  juce::Image phantomOffImage, phantomOnImage;
  std::array<juce::ImageButton, 8> phantomButtons;
  juce::Image stripMuteOffImage, stripMuteOnImage;
  std::array<juce::ImageButton, 8> muteButtons;
  std::array<juce::Image, 4> lowCutImages;
  std::array<juce::ImageButton, 8> lowCutButtons;
  std::array<int, 8> lowCutSelection{};
  juce::Image polarityOffImage, polarityOnImage;
  std::array<juce::ImageButton, 8> polarityButtons;
  juce::Image switchOffImage, switchOnImage;
  // Built and wired, never added: the user cannot reach them.
  std::array<juce::ImageButton, 8> switchButtons;
  std::array<juce::Slider, 8> trimSliders;
  std::array<juce::Slider, 8> trimBoxes;
  std::array<GainKnob, 8> gainKnobs;
  std::array<std::unique_ptr<TopSlider>, 8> gainBoxes;
  std::array<MicPreMeter, 8> channelMeters;
  std::array<juce::Rectangle<int>, 8> readoutAreas{};
  juce::Image noHoverImage;
  juce::Colour overlayColour{0x00000000};
  int sampleRate = 0;

  // Shows selection s (0 off, 1 80 Hz, 2 120 Hz, 3 160 Hz) on channel i.
  void showLowCut(size_t i, int s);

 private:
  void buttonClicked(juce::Button *button) override;
  void sliderValueChanged(juce::Slider *slider) override;
  void raiseGain(size_t i);
  void raisePair(size_t pair);
  void raiseTrim(size_t i);
};
