/*
 * Builds and runs eight columns of channel controls. While a knob or slider moves,
 * sliderValueChanged() only keeps it and its value box equal; the request goes out when the drag
 * ends, and button clicks send theirs at once. Each request passes through owner.raise() with a
 * flag and a lambda that copies the device name and the channel's values into ControlInputs. The
 * meters work the other way: feed() takes in levels, smooths the bar, holds the maximum and
 * repaints what changed.
 */
#include "ChannelStrip.h"

#include "EmbeddedPicture.h"
#include "MainComponent.h"

#include <cmath>

MicPreMeter::MicPreMeter() {
  // Clicks pass through to the strip, whose mouseDown() looks for them in the read-out areas.
  setInterceptsMouseClicks(false, false);
}

int MicPreMeter::barTop() const {
  // Maps 0 dB to y 34 and floorLevel to the bottom edge. In a meter 172 high, a level at half the
  // floor gives r = 0.5 and a top of 172 - 69 = 103. The limit of 1 stops lower levels, such as
  // the reset value, from falling below the meter.
  const float r = std::min(level / floorLevel, 1.0f);
  return getHeight() - juce::roundToInt(float(getHeight() - 34) * (1.0f - r));
}

namespace {
juce::String readoutOf(float held) {
  // The reset in mouseDown() sets -100, so a meter that has had no higher level since then reads
  // -Inf.
  return held < -3.0f && held <= -100.0f ? juce::String("-Inf") : oneDecimalText(held);
}
}  // namespace

juce::String MicPreMeter::readout() const {
  return readoutOf(maxLevel);
}

void MicPreMeter::feed(float db) {
  // Taken before the level changes, to tell below whether the bar moved by a whole pixel.
  const int top = barTop();
  const float heldBefore = maxLevel;
  // The bar rises at once and falls gradually. If smoothing were 0.9, a level of -10 fed with -60
  // would go to -9 - 6 = -15.
  level = db > level ? db : level * smoothing + db * (1.0f - smoothing);
  // Keeps barTop() from rising into the read-out row. The held maximum takes db without this cap,
  // so the read-out can show values above 0.
  level = std::min(level, 0.0f);
  maxLevel = std::max(maxLevel, db);
  // Only what changed is drawn again: the bar, or the read-out row (its text
  // follows the held maximum alone, and is formatted only when that moved).
  if (barTop() != top)
    repaint(0, 34, getWidth(), getHeight() - 34);
  if (maxLevel != heldBefore && readoutOf(maxLevel) != readoutOf(heldBefore))
    repaint(0, 0, getWidth(), 34);
}

void MicPreMeter::paint(juce::Graphics &g) {
  const int w = getWidth(), h = getHeight();
  const int x0 = (w - 16) / 2;
  g.setColour(lookAndFeel.darkGrey);
  g.fillRect(x0, 34, 16, h - 34);
  g.setColour(levelColour);
  // The height is that of the full bar, so the rectangle runs past the bottom edge and the
  // component's bounds cut it off.
  g.fillRect(x0, barTop(), 16, h - 34);
  // feed() never lowers maxLevel, so the red stays after the level drops, until a reset.
  const bool clipped = maxLevel >= -3.0f;
  g.setColour(clipped ? lookAndFeel.red : lookAndFeel.green);
  g.drawText(readout(), 0, 0, w, 27, juce::Justification::centred, false);
  g.setColour(clipped ? lookAndFeel.red : lookAndFeel.darkGrey);
  g.fillRect(x0, 27, 16, 4);
}

bool GainKnob::hitTest(int x, int y) {
  // The look and feel draws the dial 10 pixels inside the square, its thumb
  // reaching 2 beyond that.
  const float radius = float(juce::jmin(getWidth(), getHeight())) / 2.0f - 8.0f;
  // Adding 0.5 measures from the pixel's centre. In an 88-pixel square the radius is 36, so the
  // corners let clicks through; the knob's top left corner lies over the last ten rows of the
  // low-cut button.
  const auto centre = getLocalBounds().toFloat().getCentre();
  return juce::Point<float>(float(x) + 0.5f, float(y) + 0.5f).getDistanceFrom(centre) <= radius &&
         juce::Slider::hitTest(x, y);
}

// A single press goes to the target, in the target's own coordinates, so dragging on the value
// text turns the control beneath. A double press stays with this slider.
void TopSlider::mouseDown(const juce::MouseEvent &event) {
  if (event.getNumberOfClicks() == 2)
    juce::Slider::mouseDown(event);
  else
    target.mouseDown(event.getEventRelativeTo(&target));
}

void TopSlider::mouseDrag(const juce::MouseEvent &event) {
  target.mouseDrag(event.getEventRelativeTo(&target));
}

void TopSlider::mouseUp(const juce::MouseEvent &event) {
  // The same test as in mouseDown(), so that whichever slider got the press also gets the release.
  if (event.getNumberOfClicks() == 2)
    juce::Slider::mouseUp(event);
  else
    target.mouseUp(event.getEventRelativeTo(&target));
}

ChannelStrip::ChannelStrip(MainComponent &ownerComponent) : owner(ownerComponent) {
  setLookAndFeel(&lookAndFeel);
  linkOffImage = EMBEDDED_PICTURE(res16_link_off_png);
  linkOnImage = EMBEDDED_PICTURE(res17_link_on_png);
  phantomOffImage = EMBEDDED_PICTURE(res8_phantom_off_png);
  phantomOnImage = EMBEDDED_PICTURE(res9_phantom_on_png);
  stripMuteOffImage = EMBEDDED_PICTURE(res18_mute_off_png);
  stripMuteOnImage = EMBEDDED_PICTURE(res19_mute_on_png);
  lowCutImages = {EMBEDDED_PICTURE(res10_lowcut_off_png), EMBEDDED_PICTURE(res11_lowcut_80_png),
                  EMBEDDED_PICTURE(res12_lowcut_120_png), EMBEDDED_PICTURE(res13_lowcut_160_png)};
  polarityOffImage = EMBEDDED_PICTURE(res20_polarity_off_png);
  polarityOnImage = EMBEDDED_PICTURE(res21_polarity_on_png);
  switchOffImage = EMBEDDED_PICTURE(res14_switch_off_png);
  switchOnImage = EMBEDDED_PICTURE(res15_switch_on_png);

  const auto imageButton = [this](juce::ImageButton &button, const juce::Image &off, const juce::Image &on,
                                  juce::Rectangle<int> bounds, bool add) {
    if (add)
      addAndMakeVisible(button);
    button.setBounds(bounds);
    // The first false keeps the bounds just set. The `on` picture takes the slot that JUCE draws
    // while a button is pressed or toggled on.
    button.setImages(false, true, false, off, 1.0f, overlayColour, noHoverImage, 1.0f, overlayColour, on,
                     1.0f, overlayColour);
    button.setClickingTogglesState(true);
    button.addListener(this);
  };
  for (size_t i = 0; i < 8; ++i) {
    const int x = channelWidth * int(i);
    auto &name = nameLabels[i];
    addAndMakeVisible(name);
    name.setText("Channel Name", juce::dontSendNotification);
    name.setBounds(x, 186, 88, 28);
    name.setColour(juce::Label::textColourId, lookAndFeel.lightestGrey);
    name.setJustificationType(juce::Justification::centred);
    // A double-click starts editing, and losing the focus keeps the typed text.
    name.setEditable(false, true, false);
    name.onTextChange = [this, i] {
      const juce::String text = nameLabels[i].getText();
      owner.raise(owner.channelNamePending[i], [&](ControlInputs &in) {
        in.currentDeviceName = owner.currentDeviceName;
        in.channelNames[i] = text;
      });
    };
    imageButton(linkButtons[i], linkOffImage, linkOnImage, {x + 7, 222, 20, 20}, true);
    imageButton(phantomButtons[i], phantomOffImage, phantomOnImage, {x + 34, 222, 20, 20}, true);
    imageButton(muteButtons[i], stripMuteOffImage, stripMuteOnImage, {x + 61, 222, 20, 20}, true);
    imageButton(lowCutButtons[i], lowCutImages[0], lowCutImages[1], {x + 5, 248, 24, 43}, true);
    imageButton(polarityButtons[i], polarityOffImage, polarityOnImage, {x + 34, 250, 20, 20}, true);
    // Placed and wired like the others, but not added to the strip here.
    imageButton(switchButtons[i], switchOffImage, switchOnImage, {x + 61, 250, 20, 20}, false);

    auto &trim = trimSliders[i];
    addAndMakeVisible(trim);
    trim.setTextBoxStyle(juce::Slider::NoTextBox, false, 75, 25);
    trim.setSliderStyle(juce::Slider::LinearHorizontal);
    trim.setRange(-3.0, 3.0, 0.1);
    trim.setColour(juce::Slider::thumbColourId, lookAndFeel.blue);
    trim.setColour(juce::Slider::trackColourId, lookAndFeel.blue);
    trim.setColour(juce::Slider::backgroundColourId, lookAndFeel.darkGrey);
    trim.onDragEnd = [this, i] { raiseTrim(i); };
    trim.addListener(this);
    trim.getProperties().set("squareTrackEnd", true);

    auto &trimBox = trimBoxes[i];
    addAndMakeVisible(trimBox);
    lookAndFeel.formatSliderAsTextBox(trimBox);
    trimBox.setTextValueSuffix(" dB");
    trimBox.setRange(-3.0, 3.0, 0.1);
    // The range's steps from -3 land a hair off zero.
    trimBox.textFromValueFunction = oneDecimalText;
    trimBox.onDragEnd = [this, i] { raiseTrim(i); };
    trimBox.addListener(this);

    auto &knob = gainKnobs[i];
    addAndMakeVisible(knob);
    knob.setTextBoxStyle(juce::Slider::NoTextBox, false, 75, 25);
    knob.setColour(juce::Slider::backgroundColourId, juce::Colour(0xffff00ff));
    knob.setSliderStyle(juce::Slider::RotaryVerticalDrag);
    knob.setRange(-8.0, 54.0, 1.0);
    knob.setColour(juce::Slider::thumbColourId, lookAndFeel.green);
    knob.setColour(juce::Slider::rotarySliderFillColourId, lookAndFeel.green);
    knob.setColour(juce::Slider::rotarySliderOutlineColourId, lookAndFeel.darkGrey);
    knob.onDragEnd = [this, i] { raiseGain(i); };
    knob.addListener(this);

    // Created after its knob, which it needs as target, and added after it so that it lies in
    // front and gets the mouse first.
    gainBoxes[i] = std::make_unique<TopSlider>(knob);
    auto &gainBox = *gainBoxes[i];
    addAndMakeVisible(gainBox);
    lookAndFeel.formatSliderAsTextBox(gainBox);
    gainBox.setColour(juce::Slider::textBoxTextColourId, lookAndFeel.lightestGrey);
    gainBox.setTextValueSuffix(" dB");
    gainBox.setRange(-8.0, 54.0, 1.0);
    gainBox.onDragEnd = [this, i] { raiseGain(i); };
    gainBox.addListener(this);

    addAndMakeVisible(channelMeters[i]);
    channelMeters[i].setBounds(x + 28, 0, 32, 172);
  }
}

ChannelStrip::~ChannelStrip() {
  setLookAndFeel(nullptr);
}

void ChannelStrip::resized() {
  for (size_t i = 0; i < 8; ++i) {
    const int x = channelWidth * int(i);
    trimSliders[i].setBounds(x + 9, 384, 70, 15);
    trimBoxes[i].setBounds(x + 33, 366, 50, 14);
    gainKnobs[i].setBounds(x, 281, 88, 88);
    gainBoxes[i]->setBounds(x + 19, 318, 50, 14);
    // Relies on the meter bounds set in the constructor. For i = 2 the meter is at x 176 + 28 =
    // 204, and its top 34 rows take the click.
    readoutAreas[i] = {channelMeters[i].getX(), 0, channelMeters[i].getWidth(), 34};
  }
}

void ChannelStrip::mouseDown(const juce::MouseEvent &event) {
  const juce::Point<int> at(int(event.position.x), int(event.position.y));
  for (const auto &area : readoutAreas) {
    if (area.contains(at)) {
      // One click resets all eight meters. The bar's level drops too, so the next level above -100
      // shows at once.
      for (auto &meter : channelMeters) {
        meter.level = -100.0f;
        meter.maxLevel = -100.0f;
        meter.repaint();
      }
      return;
    }
  }
}

// Only shows and remembers the choice; the caller raises the request. `s` indexes the four
// pictures, so it must be 0 to 3.
void ChannelStrip::showLowCut(size_t i, int s) {
  lowCutSelection[i] = s;
  const auto &image = lowCutImages[size_t(s)];
  // The button toggles at each click, but the choice has four steps, so both slots get the same
  // picture and the toggle state does not show.
  lowCutButtons[i].setImages(false, true, false, image, 1.0f, overlayColour, noHoverImage, 1.0f,
                             overlayColour, image, 1.0f, overlayColour);
}

// Serves the knob, its box and the link button, so a click on the link also sends the gain.
// Reading the knob alone is enough because sliderValueChanged() keeps the box equal to it.
void ChannelStrip::raiseGain(size_t i) {
  const double gain = gainKnobs[i].getValue();
  const bool linked = linkButtons[i].getToggleState();
  // The lambda holds locals by reference, so owner.raise() must run it before returning; this goes
  // for the other requests too.
  owner.raise(owner.channelGainPending[i], [&](ControlInputs &in) {
    in.currentDeviceName = owner.currentDeviceName;
    in.channelGains[i] = gain;
    in.channelLinked[i] = linked;
  });
}

// Phantom and mute of two neighbouring channels share one flag, so a click on any of the four
// buttons sends all four states. Pair 1 covers indexes 2 and 3.
void ChannelStrip::raisePair(size_t pair) {
  const size_t a = 2 * pair, b = a + 1;
  const bool phantomA = phantomButtons[a].getToggleState(), phantomB = phantomButtons[b].getToggleState();
  const bool muteA = muteButtons[a].getToggleState(), muteB = muteButtons[b].getToggleState();
  owner.raise(owner.channelPairPending[pair], [&](ControlInputs &in) {
    in.currentDeviceName = owner.currentDeviceName;
    in.phantom[a] = phantomA;
    in.phantom[b] = phantomB;
    in.channelMuted[a] = muteA;
    in.channelMuted[b] = muteB;
  });
}

void ChannelStrip::raiseTrim(size_t i) {
  const double trim = trimSliders[i].getValue();
  owner.raise(owner.channelTrimPending[i], [&](ControlInputs &in) {
    in.currentDeviceName = owner.currentDeviceName;
    in.channelTrims[i] = trim;
  });
}

void ChannelStrip::buttonClicked(juce::Button *button) {
  for (size_t i = 0; i < 8; ++i) {
    if (button == &linkButtons[i]) {
      raiseGain(i);
    } else if (button == &phantomButtons[i] || button == &muteButtons[i]) {
      raisePair(i / 2);
    } else if (button == &lowCutButtons[i]) {
      // Steps 0, 1, 2, 3 and back to 0.
      showLowCut(i, (lowCutSelection[i] + 1) % 4);
      const int selection = lowCutSelection[i];
      owner.raise(owner.lowCutPending[i], [&](ControlInputs &in) {
        in.currentDeviceName = owner.currentDeviceName;
        in.lowCut[i] = selection;
      });
    } else if (button == &polarityButtons[i]) {
      // JUCE flips the toggle state before it calls the listener, so this is already the new
      // state.
      const bool on = polarityButtons[i].getToggleState();
      owner.raise(owner.polarityPending[i], [&](ControlInputs &in) {
        in.currentDeviceName = owner.currentDeviceName;
        in.polarity[i] = on;
      });
    } else if (button == &switchButtons[i]) {
      const bool on = switchButtons[i].getToggleState();
      owner.raise(owner.channelSwitchPending[i], [&](ControlInputs &in) {
        in.currentDeviceName = owner.currentDeviceName;
        in.channelSwitch[i] = on;
      });
    }
  }
}

// Without dontSendNotification, each control of a pair would notify the strip again when set by
// the other.
void ChannelStrip::sliderValueChanged(juce::Slider *slider) {
  for (size_t i = 0; i < 8; ++i) {
    if (slider == &trimSliders[i])
      trimBoxes[i].setValue(trimSliders[i].getValue(), juce::dontSendNotification);
    else if (slider == &trimBoxes[i])
      trimSliders[i].setValue(trimBoxes[i].getValue(), juce::dontSendNotification);
    else if (slider == &gainKnobs[i])
      gainBoxes[i]->setValue(gainKnobs[i].getValue(), juce::dontSendNotification);
    else if (slider == gainBoxes[i].get())
      gainKnobs[i].setValue(gainBoxes[i]->getValue(), juce::dontSendNotification);
  }
}
