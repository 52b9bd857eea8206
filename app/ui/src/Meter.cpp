/*
 * Draws a bar meter, a peak lamp, a two-curve polar plot, a dimming layer and a round button. New
 * values change stored state first, and a repaint is requested where the visible result changes:
 * the meter compares its bar in whole pixels, the lamp its lit flag. The lamp's trigger and timer
 * callback share that flag and the elapsed time.
 */
#include "Meter.h"

#include <cmath>

// Values that would round to zero are set to it first, so -0.04 gives "0.0" and not "-0.0".
juce::String oneDecimalText(double value) {
  return juce::String(std::abs(value) < 0.05 ? 0.0 : value, 1);
}

namespace {
// Rounding to the nearest integer, exact halves to the even neighbour.
int nearestEven(float v) {
  return int(std::nearbyint(v));
}
}  // namespace

juce::Rectangle<int> Meter::barBounds() const {
  const int w = getWidth(), h = getHeight();
  // The filled share: with a floor of -60, a level of -15 gives 1 - 0.25 = 0.75. Levels below the
  // floor are held at 0.
  const float f = 1.0f - std::min(level / floorLevel, 1.0f);
  if (orientation == 0)
    return {0, h - nearestEven(f * float(h)), w, h};
  if (orientation == 2)
    return {0, 0, nearestEven(f * float(w)), h};
  return {w - nearestEven(f * float(w)), 0, w, h};
}

void Meter::paint(juce::Graphics &g) {
  g.fillAll(lookAndFeel.darkestGrey);
  g.setColour(levelColour);
  g.fillRect(barBounds());
}

void Meter::setLevel(float db) {
  const auto before = barBounds();
  // Rises are taken at once, falls are smoothed: at smoothing 0.9, going from -10 towards -20
  // gives -11.
  if (db > level)
    level = db;
  else
    level = smoothing * level + (1.0f - smoothing) * db;
  level = std::min(level, 0.0f);
  if (barBounds() != before)
    repaint();
}

void PeakLight::paint(juce::Graphics &g) {
  g.setColour(lit ? litColour : unlitColour);
  g.fillEllipse(getLocalBounds().toFloat());
}

void PeakLight::trigger() {
  elapsedMs = 0;
  if (!lit) {
    lit = true;
    repaint();
  }
  // A retrigger keeps the running timer's phase: the hold is counted in its
  // whole intervals either way.
  if (!isTimerRunning())
    startTimer(intervalMs);
}

void PeakLight::timerCallback() {
  if (lit)
    elapsedMs += intervalMs;
  // The comparison is strict: with 100 ms ticks and a 1000 ms hold, the eleventh tick darkens the
  // lamp.
  if (!lit || elapsedMs > holdMs) {
    // A dark lamp has nothing to count: its timer rests until the next trigger.
    stopTimer();
    if (lit) {
      lit = false;
      repaint();
    }
  }
}

void DirectivityPatternDrawer::paint(juce::Graphics &g) {
  firstPath.clear();
  secondPath.clear();
  const int w = getWidth(), h = getHeight();
  const float radius = float(std::min(w, h)) * 0.9f * 0.5f;
  const float cx = float(w / 2), cy = float(h / 2);
  g.setColour(lookAndFeel.blue);
  g.drawEllipse(0.5f, 0.5f, float(std::max(w - 1, 0)), float(std::max(h - 1, 0)), 1.0f);
  const auto build = [&](juce::Path &path, const std::vector<float> &pattern) {
    const int count = std::min(numPoints, int(pattern.size()));
    if (count < 2)
      return;
    const auto point = [&](int i) {
      // The index is the angle in degrees, clockwise from the top; negative gains are drawn by
      // magnitude.
      const float r = std::abs(pattern[size_t(i)]) * radius;
      const float a = juce::degreesToRadians(float(i));
      return juce::Point<float>(cx + r * std::sin(a), cy - r * std::cos(a));
    };
    path.startNewSubPath(point(1));
    for (int i = 2; i < count; ++i)
      path.lineTo(point(i));
    path.closeSubPath();
  };
  const juce::PathStrokeType stroke(1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
  build(firstPath, firstPattern);
  g.setColour(firstColour);
  g.strokePath(firstPath, stroke);
  build(secondPath, secondPattern);
  g.setColour(secondColour);
  g.strokePath(secondPath, stroke);
}

void TransparentOverlay::paint(juce::Graphics &g) {
  g.fillAll(juce::Colour(0xff808080).withAlpha(juce::uint8(0x66)));
}

void CircleButton::paintButton(juce::Graphics &g, bool, bool) {
  g.setColour(findColour(juce::TextButton::buttonColourId));
  g.fillEllipse(getLocalBounds().toFloat());
}
