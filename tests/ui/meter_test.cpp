// The Meter family: bar fill, falling and clamping, the peak light's hold,
// the polar display's curves, the overlay and the selector dots, by value
// and by the pixels they paint.
#include "Meter.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Paints the component into an image in memory, so no window is needed. The image starts out
// transparent, which lets a test tell unpainted pixels by their alpha. It is at least 1 x 1, so a
// component without a size can be painted too.
juce::Image snapshot(juce::Component &component) {
  juce::Image image(juce::Image::ARGB, std::max(1, component.getWidth()), std::max(1, component.getHeight()),
                    true, juce::SoftwareImageType());
  juce::Graphics g(image);
  component.paintEntireComponent(g, true);
  return image;
}

TEST(Meter, FillIsLinearInDecibelsRoundedHalfToEven) {
  struct Case {
    int height;
    float level;
    int filled;
  };
  // The filled part is height * (level + 60) / 60, held between 0 and the height: 220 px at -30 dB
  // gives 110. The heights 9 and 7 give 4.5 and 3.5, and both round to the even 4.
  const Case cases[] = {{220, -100.0f, 0}, {220, -80.0f, 0}, {220, -60.0f, 0}, {220, -30.0f, 110},
                        {220, 0.0f, 220},  {9, -30.0f, 4},   {7, -30.0f, 4},   {220, 3.0f, 220}};
  for (const auto &c : cases) {
    SCOPED_TRACE(juce::String(c.height) + " px at " + juce::String(c.level) + " dB");
    // A new meter for each case, since a kept one would fall only part of the way to a lower
    // level.
    Meter meter;
    meter.setSize(9, c.height);
    meter.setLevel(c.level);
    // The bar grows from the bottom, so its top edge is the height less the filled part.
    EXPECT_EQ(meter.barBounds().getY(), c.height - c.filled);
    EXPECT_LE(meter.level, 0.0f);  // above 0 dB shows as 0 dB
  }
}

TEST(Meter, RisesAtOnceFallsATenthAndAnEqualLevelCountsAsFalling) {
  Meter meter;
  meter.setSize(9, 220);
  meter.setLevel(-10.0f);
  EXPECT_FLOAT_EQ(meter.level, -10.0f);
  meter.setLevel(-60.0f);
  // A tenth of the way from -10 to -60 is 5 dB, which gives -15.
  EXPECT_FLOAT_EQ(meter.level, -15.0f);
  meter.setLevel(-15.0f);
  EXPECT_FLOAT_EQ(meter.level, -15.0f);
}

TEST(Meter, AMinusThirtyMeterPaintsItsLowerHalfBlue) {
  Meter meter;
  meter.levelColour = meter.lookAndFeel.blue;
  meter.setSize(9, 220);
  meter.setLevel(-30.0f);
  const auto image = snapshot(meter);
  EXPECT_EQ(image.getPixelAt(4, 219), juce::Colour(0xff4f94d2));
  // The filled half starts at row 220 - 110 = 110, so row 109 is the last one of the background.
  EXPECT_EQ(image.getPixelAt(4, 110), juce::Colour(0xff4f94d2));
  EXPECT_EQ(image.getPixelAt(4, 109), juce::Colour(0xff232323));
}

TEST(PeakLight, StaysLitForSixTicksAndARetriggerRestartsTheHold) {
  PeakLight light;
  light.setSize(7, 7);
  EXPECT_FALSE(light.isTimerRunning());  // a dark lamp costs no ticks
  light.trigger();
  EXPECT_TRUE(light.isTimerRunning());
  EXPECT_EQ(light.getTimerInterval(), 500);
  // The ticks are called by hand, so the test does not wait for the 500 ms timer.
  for (int tick = 1; tick <= 6; ++tick) {
    light.timerCallback();
    EXPECT_TRUE(light.lit) << "tick " << tick;
  }
  // Six ticks are used up by now. If the hold did not restart here, the next tick would put the
  // lamp out, as the seventh does below.
  light.trigger();
  for (int tick = 1; tick <= 6; ++tick)
    light.timerCallback();
  EXPECT_TRUE(light.lit);
  EXPECT_TRUE(light.isTimerRunning());
  light.timerCallback();
  EXPECT_FALSE(light.lit);
  EXPECT_FALSE(light.isTimerRunning());

  light.trigger();
  EXPECT_TRUE(light.isTimerRunning());
  EXPECT_EQ(snapshot(light).getPixelAt(3, 3), juce::Colour(0xffdc2b54));
}

TEST(DirectivityPatternDrawer, CurvesPointWhereTheirPeaksAre) {
  DirectivityPatternDrawer drawer;
  drawer.setSize(100, 100);
  // Pattern 50 at an included angle of 90: peaks at 45 and 315 degrees.
  for (int i = 0; i <= 360; ++i) {
    // The index is the angle in degrees, clockwise from the top. It runs to 360 inclusive, so the
    // last point meets the first.
    drawer.firstPattern[size_t(i)] = 0.5f + 0.5f * std::cos(juce::degreesToRadians(float(i) - 45.0f));
    drawer.secondPattern[size_t(i)] = 0.5f + 0.5f * std::cos(juce::degreesToRadians(float(i) + 45.0f));
  }
  // The paths are read only after a paint, so each change to the patterns needs a new snapshot
  // first.
  snapshot(drawer);
  const auto first = drawer.firstPath.getBounds(), second = drawer.secondPath.getBounds();
  EXPECT_GT(first.getCentreX(), 50.0f);  // upper right
  EXPECT_LT(first.getCentreY(), 50.0f);
  EXPECT_LT(second.getCentreX(), 50.0f);  // upper left
  EXPECT_LT(second.getCentreY(), 50.0f);

  // Pattern 0: circles of radius R = 45 about the centre.
  std::fill(drawer.firstPattern.begin(), drawer.firstPattern.end(), 1.0f);
  snapshot(drawer);
  EXPECT_NEAR(drawer.firstPath.getBounds().getWidth(), 90.0f, 0.5f);
  EXPECT_NEAR(drawer.firstPath.getBounds().getCentreX(), 50.0f, 0.5f);

  DirectivityPatternDrawer empty;
  snapshot(empty);  // 0 x 0: draws without failing
  EXPECT_TRUE(empty.firstPath.getBounds().isEmpty());
}

TEST(MeterFamily, OverlayAndDotsPaintTheirOneColour) {
  TransparentOverlay overlay;
  overlay.setSize(10, 10);
  // The image stores colours multiplied by their alpha, so a half-transparent grey can come back
  // slightly rounded.
  EXPECT_TRUE(coloursNear(snapshot(overlay).getPixelAt(5, 5), juce::Colour(0x66808080)))
      << snapshot(overlay).getPixelAt(5, 5).toDisplayString(true);
  CircleButton dot;
  dot.setSize(7, 7);
  dot.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff00ab71));
  // A painted text would show in the centre pixel, which is expected to keep the button's plain
  // colour.
  dot.setButtonText("x");
  const auto image = snapshot(dot);
  EXPECT_EQ(image.getPixelAt(3, 3), juce::Colour(0xff00ab71));
  EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);  // a circle, no frame
}

}  // namespace
