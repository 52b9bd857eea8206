/*
 * Draws the lettering and recurring shapes of the pictures straight onto the caller's Graphics.
 * Text goes through caption, which builds its font from one shared typeface, so setTypeface has to
 * run before a shape with lettering is drawn. Shapes are inset from the area they are given to
 * leave room for their outlines. Both panel frames hand their inset body to panelTitle, while
 * meterGroup takes window positions and shifts them into the panel's own coordinates.
 */
#include "ArtworkDrawing.h"

#include "OrvelaLayout.h"

namespace Artwork {

namespace {
// Created empty on first use and returned by reference, so setTypeface can fill the same pointer
// that captionFont reads.
juce::Typeface::Ptr &sharedTypeface() {
  static juce::Typeface::Ptr typeface;
  return typeface;
}
}  // namespace

void setTypeface(juce::Typeface::Ptr typeface) {
  sharedTypeface() = std::move(typeface);
}

juce::Font captionFont(float height, float kerning) {
  // jassert stops in debug builds only; a release build goes on with the null typeface.
  jassert(sharedTypeface() != nullptr);
  // Extra kerning is a fraction of the height: 0.15 at height 12 adds 1.8 pixels per character.
  return juce::Font(sharedTypeface()).withHeight(height).withExtraKerningFactor(kerning);
}

// Needed for text beyond ASCII, such as the minus sign in the pad scale, which juce::String's
// plain char constructor does not accept.
juce::String utf8(const char *text) {
  return juce::String(juce::CharPointer_UTF8(text));
}

void caption(juce::Graphics &g, const juce::String &text, juce::Rectangle<float> area, float height,
             juce::Colour colour, juce::Justification justification, float kerning) {
  g.setColour(colour);
  g.setFont(captionFont(height, kerning));
  // The final false means that text too wide for its area gets no ellipsis.
  g.drawText(text, area, justification, false);
}

void pill(juce::Graphics &g, juce::Rectangle<float> area, const juce::String &text, bool on,
          float textHeight) {
  const auto body = area.reduced(0.5f);
  // Half the inset height makes the ends semicircles: an area 20 high gives a body of 19 and a
  // radius of 9.5.
  const float corner = body.getHeight() / 2.0f;
  g.setColour(on ? Palette::blue : Palette::darkGrey);
  g.fillRoundedRectangle(body, corner);
  g.setColour(on ? Palette::blue.brighter(0.3f) : Palette::lightGrey);
  g.drawRoundedRectangle(body, corner, 1.0f);
  caption(g, text, area.translated(0.0f, -0.5f), textHeight, on ? juce::Colours::white : Palette::text);
}

void ringButton(juce::Graphics &g, int size, const juce::String &text, juce::Colour ring, bool filled) {
  // At size 46 the disc is 41 across; the 2 pixel ring reaches one pixel beyond it, still inside
  // the picture.
  const auto disc = juce::Rectangle<float>(0.0f, 0.0f, float(size), float(size)).reduced(2.5f);
  if (filled) {
    g.setColour(ring);
    g.fillEllipse(disc);
  } else {
    g.setColour(Palette::darkestGrey);
    g.fillEllipse(disc);
    g.setColour(ring);
    g.drawEllipse(disc, 2.0f);
  }
  caption(g, text, disc, 11.0f, filled ? juce::Colours::white : Palette::text, juce::Justification::centred,
          0.05f);
}

void squareButton(juce::Graphics &g, juce::Rectangle<float> area, juce::Colour colour, bool on) {
  const auto body = area.reduced(1.0f);
  g.setColour(on ? colour : Palette::darkestGrey);
  g.fillRoundedRectangle(body, 3.0f);
  g.setColour(on ? colour.brighter(0.2f) : Palette::lightGrey);
  g.drawRoundedRectangle(body, 3.0f, 1.0f);
}

void glow(juce::Graphics &g, juce::Rectangle<float> area, float corner, juce::Colour colour, int spread) {
  for (int i = spread; i >= 1; --i) {
    // Opacity rises towards the shape: with spread 4 the outermost ring has 0.0225 and the
    // innermost 0.09. The 2 pixel strokes lie one pixel apart, so they overlap and build up. A
    // spread of zero skips the loop, and with it the division.
    g.setColour(colour.withAlpha(0.09f * float(spread - i + 1) / float(spread)));
    g.drawRoundedRectangle(area.expanded(float(i)), corner + float(i), 2.0f);
  }
}

namespace {
void panelTitle(juce::Graphics &g, juce::Rectangle<float> body, const juce::String &title) {
  if (title.isNotEmpty()) {
    caption(g, title.toUpperCase(), {body.getX() + 10.0f, body.getY() + 5.0f, body.getWidth() - 20.0f, 18.0f},
            titleTextHeight, Palette::lightestGrey, juce::Justification::centredLeft, 0.15f);
    g.setColour(Palette::lightGrey.withAlpha(0.6f));
    g.fillRect(body.getX() + 10.0f, body.getY() + 26.0f, body.getWidth() - 20.0f, 1.0f);
  }
}
}  // namespace

void panelFrame(juce::Graphics &g, juce::Rectangle<float> area, const juce::String &title) {
  // Neighbouring frames rely on this inset to share a line: one ending at 104 and one starting at
  // 99 both put their edge at 101.5.
  const auto body = area.reduced(2.5f);
  g.setColour(Palette::darkGrey);
  g.fillRoundedRectangle(body, 6.0f);
  g.setColour(Palette::lightGrey);
  g.drawRoundedRectangle(body, 6.0f, 1.0f);
  panelTitle(g, body, title);
}

void notchedPanelFrame(juce::Graphics &g, juce::Rectangle<float> area, juce::Rectangle<float> notch,
                       const juce::String &title) {
  const auto body = area.reduced(2.5f);
  const float x0 = body.getX(), y0 = body.getY(), x1 = body.getRight(), y1 = body.getBottom();
  // A notch reaching above the frame is cut off at the body's top edge.
  const float ny = juce::jmax(y0, notch.getY());
  juce::Path outline;
  outline.startNewSubPath(x0, y0);
  outline.lineTo(x1, y0);
  // The notch's left edge alone picks the corner. Either way the step runs down to the body's
  // bottom, whatever the notch's own bottom is.
  if (notch.getX() <= x0) {
    // The notch takes the bottom left corner.
    const float nx = juce::jmin(x1, notch.getRight());
    outline.lineTo(x1, y1);
    outline.lineTo(nx, y1);
    outline.lineTo(nx, ny);
    outline.lineTo(x0, ny);
  } else {
    const float nx = notch.getX();
    outline.lineTo(x1, ny);
    outline.lineTo(nx, ny);
    outline.lineTo(nx, y1);
    outline.lineTo(x0, y1);
  }
  outline.closeSubPath();
  // Rounds the step's corners along with the outer ones, at the radius panelFrame uses.
  const auto rounded = outline.createPathWithRoundedCorners(6.0f);
  g.setColour(Palette::darkGrey);
  g.fillPath(rounded);
  g.setColour(Palette::lightGrey);
  g.strokePath(rounded, juce::PathStrokeType(1.0f));
  panelTitle(g, body, title);
}

// meterXs must hold at least one position and run from left to right, since its front and back set
// the group's extent.
void meterGroup(juce::Graphics &g, int panelX, const std::vector<int> &meterXs,
                const std::vector<juce::String> &labels, const juce::String &groupLabel, ScaleSide scale) {
  using namespace OrvelaLayout;
  const float top = float(meterTop - panelTop), height = float(meterHeight);
  const auto toPanelY = [](float db) { return meterLevelY(db) - float(panelTop); };
  // Guides every 10 dB across the group, ticks and figures left of it.
  const float first = float(meterXs.front() - panelX), last = float(meterXs.back() - panelX + meterWidth);
  // Guides come before the wells, which paint over them, so the lines show only between and beside
  // the meters.
  for (int db = 0; db >= -60; db -= 10) {
    const float y = toPanelY(float(db));
    g.setColour(Palette::lightGrey.withAlpha(0.45f));
    g.fillRect(first - 4.0f, y - 0.5f, last - first + 8.0f, 1.0f);
    // The lines at 0 and -60 get no figure. The others drop the sign, so -20 reads 20.
    if (scale != ScaleSide::none && db <= -10 && db >= -50) {
      const bool left = scale == ScaleSide::left;
      caption(g, juce::String(-db), {left ? first - 30.0f : last + 8.0f, y - 6.0f, 22.0f, 12.0f}, 10.0f,
              Palette::lightestGrey,
              left ? juce::Justification::centredRight : juce::Justification::centredLeft);
    }
  }
  for (size_t k = 0; k < meterXs.size(); ++k) {
    const float x = float(meterXs[k] - panelX);
    g.setColour(Palette::darkestGrey.darker(0.3f));
    g.fillRect(x - 1.0f, top - 1.0f, float(meterWidth) + 2.0f, height + 2.0f);
    g.setColour(Palette::darkestGrey);
    g.fillRect(x, top, float(meterWidth), height);
    // The peak light's socket, a ring just around the lamp.
    const float lampY = float(peakLightTop - panelTop);
    g.setColour(Palette::darkestGrey.darker(0.3f));
    g.fillEllipse(x, lampY - 1.0f, float(peakLightSize) + 2.0f, float(peakLightSize) + 2.0f);
    // Meters beyond the end of labels go without a caption.
    if (k < labels.size())
      caption(g, labels[k], {x - 5.0f, top + height + 5.0f, float(meterWidth) + 10.0f, 12.0f}, 10.0f,
              Palette::text);
  }
  if (groupLabel.isNotEmpty())
    caption(g, groupLabel, {first - 16.0f, top + height + 17.0f, last - first + 32.0f, 16.0f},
            titleTextHeight, Palette::lightestGrey);
}

void valueWell(juce::Graphics &g, juce::Rectangle<float> area) {
  // Value boxes write in darkestGrey: a light pill under them.
  g.setColour(Palette::lightestGrey);
  g.fillRoundedRectangle(area.reduced(0.5f), (area.getHeight() - 1.0f) / 2.0f);
}

void sliderSlot(juce::Graphics &g, juce::Rectangle<float> slider, const juce::String &title) {
  const float cx = slider.getCentreX();
  g.setColour(Palette::lightGrey.withAlpha(0.6f));
  for (int i = 0; i <= 10; ++i) {
    // Ticks keep 8 pixels off both ends: a slider 234 high has 218 between the first and last,
    // 21.8 per step.
    const float y = slider.getY() + 8.0f + (slider.getHeight() - 16.0f) * float(i) / 10.0f;
    const float length = (i % 5 == 0) ? 7.0f : 4.0f;
    // Ticks grow outwards from 9 pixels either side of the centre, leaving an 18 pixel channel
    // clear.
    g.fillRect(cx - 9.0f - length, y - 0.5f, length, 1.0f);
    g.fillRect(cx + 9.0f, y - 0.5f, length, 1.0f);
  }
  if (title.isNotEmpty())
    caption(g, title, {cx - 40.0f, slider.getY() - 20.0f, 80.0f, 14.0f}, 11.0f, Palette::lightestGrey);
}

}  // namespace Artwork
