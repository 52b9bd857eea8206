// The look and feel's own drawing, checked by pixels of snapshots at points
// where one flat colour must (or must not) show.
#include "OrvelaLookAndFeel.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Draws controls through Orvela_LookAndFeel into software images in memory and reads back single
// pixels. Background, track and thumb get pure red, green and blue, so a pixel's colour tells
// which part was painted last, and since the images start out cleared, alpha 0 means that nothing
// was painted there. Slider tests mostly go through SliderFixture, which paints the whole
// component; others call one drawing method directly to fix its arguments. The points checked are
// worked out from the component sizes, so a changed size needs new points.
const juce::Colour backgroundColour(0xffff0000), trackColour(0xff00ff00), thumbColour(0xff0000ff),
    clear(0x00000000);

// A pixel of `expected`'s colour, allowing for the edge smoothing's last
// few steps of alpha.
::testing::AssertionResult shows(const juce::Image &image, int x, int y, juce::Colour expected) {
  // Alpha may fall short by 15 steps, but red, green and blue must match exactly: 0xf0ff0000
  // passes as red, 0xefff0000 does not. The alpha of the expected colour is ignored.
  const auto c = image.getPixelAt(x, y);
  if (c.getAlpha() >= 0xf0 && (c.getARGB() & 0xffffff) == (expected.getARGB() & 0xffffff))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << c.toDisplayString(true)
                                       << ", not " << expected.toDisplayString(true);
}

// A slider drawn by the look and feel on a transparent ground.
struct SliderFixture {
  // Declared before the slider so that it is destroyed after it; the slider holds a plain pointer
  // to it.
  Orvela_LookAndFeel lookAndFeel;
  juce::Slider slider;

  SliderFixture(juce::Slider::SliderStyle style, int width, int height,
                std::initializer_list<const char *> flags) {
    slider.setLookAndFeel(&lookAndFeel);
    slider.setSliderStyle(style);
    // Without a text box the whole component is left to the track, which the pixel positions count
    // on.
    slider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    slider.setRange(0.0, 100.0, 1.0);
    slider.setColour(juce::Slider::backgroundColourId, backgroundColour);
    slider.setColour(juce::Slider::trackColourId, trackColour);
    slider.setColour(juce::Slider::thumbColourId, thumbColour);
    slider.setColour(juce::Slider::rotarySliderOutlineColourId, backgroundColour);
    slider.setColour(juce::Slider::rotarySliderFillColourId, trackColour);
    for (const char *flag : flags)
      slider.getProperties().set(flag, true);
    slider.setSize(width, height);
  }
  ~SliderFixture() { slider.setLookAndFeel(nullptr); }

  juce::Image draw() {
    // The fourth argument clears the image, which the alpha 0 checks rely on.
    juce::Image image(juce::Image::ARGB, slider.getWidth(), slider.getHeight(), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    slider.paintEntireComponent(g, true);
    return image;
  }
};

TEST(LookAndFeel, ArcSlidersFollowTheirPropertiesAndDisabledState) {
  // 110 x 35: the top arc's highest point is 7 px below the top edge, the
  // bottom arc's lowest 7 px above the bottom edge.
  {
    SCOPED_TRACE("both halves: the top arc wins");
    SliderFixture f(juce::Slider::LinearHorizontal, 110, 35, {"halfCircleTop", "halfCircleBottom"});
    f.slider.setValue(0.0);
    const auto image = f.draw();
    EXPECT_TRUE(shows(image, 55, 7, backgroundColour));
    // The bottom arc would pass here, at 35 - 7 = 28, if it were drawn as well.
    EXPECT_EQ(image.getPixelAt(55, 28).getAlpha(), 0);
  }
  {
    SCOPED_TRACE("a property stored as false still counts");
    SliderFixture f(juce::Slider::LinearHorizontal, 110, 35, {});
    f.slider.getProperties().set("halfCircleBottom", false);
    f.slider.setValue(0.0);
    const auto image = f.draw();
    // Row 27 ends at y = 28, the arc's lowest point.
    EXPECT_TRUE(shows(image, 55, 27, backgroundColour));
    EXPECT_EQ(image.getPixelAt(55, 7).getAlpha(), 0);
  }
  {
    SCOPED_TRACE("enabled at the maximum: value arc over the whole arc, thumb at its end");
    SliderFixture f(juce::Slider::LinearHorizontal, 110, 35, {"halfCircleTop"});
    f.slider.setValue(100.0);
    const auto image = f.draw();
    // x = 55 is the middle of the 110 px width, so green here means the value arc has reached at
    // least the top and covers the background arc.
    EXPECT_TRUE(shows(image, 55, 7, trackColour));
  }
  {
    SCOPED_TRACE("disabled: only the background arc");
    SliderFixture f(juce::Slider::LinearHorizontal, 110, 35, {"halfCircleTop"});
    f.slider.setValue(100.0);
    f.slider.setEnabled(false);
    const auto image = f.draw();
    EXPECT_TRUE(shows(image, 55, 7, backgroundColour));
  }
  {
    SCOPED_TRACE("fromCentre at the middle: the value arc is empty, the thumb sits on top");
    SliderFixture f(juce::Slider::LinearHorizontal, 110, 35, {"halfCircleTop", "fromCentre"});
    f.slider.setValue(50.0);
    const auto image = f.draw();
    // Half of the range puts the thumb at the top of the arc. Its centre is drawn in the look and
    // feel's own grey, not in the slider's thumb colour.
    EXPECT_TRUE(shows(image, 55, 7, f.lookAndFeel.darkestGrey));  // the thumb's centre
    // 15 px left of the top. A value arc starting at the left end would have turned this point
    // green.
    EXPECT_TRUE(shows(image, 40, 8, backgroundColour));
  }
}

TEST(LookAndFeel, BarsFillOnlyTheirTrackAndIgnoreEveryProperty) {
  SliderFixture f(juce::Slider::LinearBar, 100, 20, {"halfCircleTop", "noThumb", "squareTrackEnd"});
  juce::Image image(juce::Image::ARGB, 100, 20, true, juce::SoftwareImageType());
  {
    juce::Graphics g(image);
    // Called directly, so the position is given in pixels: 50 fills columns 0 to 49 of the 100.
    // That makes x = 49 the last filled column, and x = 60 must stay clear.
    f.lookAndFeel.drawLinearSlider(g, 0, 0, 100, 20, 50.0f, 0.0f, 100.0f, juce::Slider::LinearBar, f.slider);
  }
  EXPECT_TRUE(shows(image, 10, 10, trackColour));
  EXPECT_TRUE(shows(image, 49, 10, trackColour));
  // Nothing beyond the fill: no outline on any edge.
  for (const auto &[x, y] : {std::pair{60, 10}, {99, 10}, {75, 0}, {75, 19}})
    EXPECT_EQ(image.getPixelAt(x, y).getAlpha(), 0) << x << ", " << y;
  EXPECT_LT(image.getPixelAt(10, 0).getAlpha(), 0xff);  // the half-pixel inset
}

TEST(LookAndFeel, StraightSliderTrackStartsMidwayAndDarkensWhenDisabled) {
  SliderFixture f(juce::Slider::LinearHorizontal, 200, 20, {"squareTrackEnd"});
  f.slider.setValue(0.0);
  auto image = f.draw();
  // At the minimum the value track runs from the middle to the left end.
  EXPECT_TRUE(shows(image, 60, 10, trackColour));
  EXPECT_TRUE(shows(image, 150, 10, backgroundColour));
  f.slider.setEnabled(false);
  image = f.draw();
  // Unlike the arcs, a straight track keeps its value part when disabled. shows() compares colours
  // exactly, so the factor must be the 0.4 used in drawing: green 255 / 1.4 gives 182.
  EXPECT_TRUE(shows(image, 60, 10, trackColour.darker(0.4f)));
}

TEST(LookAndFeel, RotaryOfTwentyPixelsWithAndWithoutThumb) {
  {
    SCOPED_TRACE("noThumb: radius 10, line 2, arc radius 9 through (10, 1)");
    SliderFixture f(juce::Slider::RotaryHorizontalVerticalDrag, 20, 20, {"noThumb"});
    f.slider.setValue(0.0);
    const auto image = f.draw();
    EXPECT_TRUE(shows(image, 10, 0, backgroundColour));
    EXPECT_EQ(image.getPixelAt(10, 3).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(10, 10).getAlpha(), 0);
  }
  {
    SCOPED_TRACE("with a thumb the area shrinks to a point: only the thumb, at the centre");
    SliderFixture f(juce::Slider::RotaryHorizontalVerticalDrag, 20, 20, {});
    f.slider.setValue(100.0);
    const auto image = f.draw();
    EXPECT_TRUE(shows(image, 10, 10, backgroundColour));  // the dot in the outline colour
    EXPECT_TRUE(shows(image, 13, 10, thumbColour));
    // The same size without a thumb has its arc at this point; here it must be empty.
    EXPECT_EQ(image.getPixelAt(10, 1).getAlpha(), 0);
  }
  {
    SCOPED_TRACE("disabled: background arc and thumb, no value arc");
    SliderFixture f(juce::Slider::RotaryHorizontalVerticalDrag, 60, 60, {});
    f.slider.setValue(100.0);
    f.slider.setEnabled(false);
    const auto image = f.draw();
    // The centre is at 30, and 30 - 17.5 = 12.5 falls within pixel row 12. At value 100 an enabled
    // slider's value arc would cover this point.
    EXPECT_TRUE(shows(image, 30, 12, backgroundColour));  // top of the arc, radius 17.5
  }
}

TEST(LookAndFeel, ButtonConnectedOnlyAtTopOrBottomDrawsAsUnconnected) {
  Orvela_LookAndFeel lookAndFeel;
  juce::TextButton button;
  button.setLookAndFeel(&lookAndFeel);
  button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff808080));
  // White, so that an outline would stand out against the grey fill.
  button.setColour(juce::ComboBox::outlineColourId, juce::Colour(0xffffffff));
  button.setConnectedEdges(juce::Button::ConnectedOnTop | juce::Button::ConnectedOnBottom);
  button.setSize(40, 20);
  juce::Image image(juce::Image::ARGB, 40, 20, true, juce::SoftwareImageType());
  {
    juce::Graphics g(image);
    // The two false arguments mean neither highlighted nor pressed.
    lookAndFeel.drawButtonBackground(g, button, juce::Colour(0xff808080), false, false);
  }
  // Square corners, no outline while not highlighted.
  EXPECT_TRUE(shows(image, 1, 1, juce::Colour(0xff808080)));
  EXPECT_TRUE(shows(image, 20, 10, juce::Colour(0xff808080)));
  button.setLookAndFeel(nullptr);
}

TEST(LookAndFeel, AlertWindowsGrowByTwentyFiveAndMoveTheirButtons) {
  Orvela_LookAndFeel lookAndFeel;
  // The framework's plain alert window, before any growing.
  juce::LookAndFeel_V2 plain;
  for (const bool associated : {false, true}) {
    SCOPED_TRACE(associated ? "with an associated component" : "without");
    juce::Component owner;
    owner.setLookAndFeel(&lookAndFeel);
    juce::Component *const target = associated ? &owner : nullptr;
    // Serves as the yardstick: sizes are compared with this window instead of fixed numbers, which
    // would depend on the fonts installed.
    std::unique_ptr<juce::AlertWindow> base(plain.createAlertWindow(
        "Title", "Message", "OK", {}, {}, juce::MessageBoxIconType::WarningIcon, 1, nullptr));
    std::unique_ptr<juce::AlertWindow> ours(lookAndFeel.createAlertWindow(
        "Title", "Message", "OK", {}, {}, juce::MessageBoxIconType::WarningIcon, 1, target));
    if (associated) {
      // The window takes its look from the associated component; with none it falls back to the
      // default one.
      EXPECT_EQ(&ours->getLookAndFeel(), &lookAndFeel);
    } else {
      EXPECT_EQ(&ours->getLookAndFeel(), &juce::LookAndFeel::getDefaultLookAndFeel());
    }
    EXPECT_EQ(ours->getWidth(), base->getWidth() + 50);
    EXPECT_EQ(ours->getHeight(), base->getHeight() + 50);
    // 50 px wider and 25 px further left, so the window grows equally on both sides.
    EXPECT_EQ(ours->getX(), base->getX() - 25);
    const auto buttonOf = [](juce::AlertWindow &w) -> juce::Component * {
      for (auto *child : w.getChildren())
        if (dynamic_cast<juce::TextButton *>(child) != nullptr)
          return child;
      return nullptr;
    };
    // Ends the test here if no button was found, since the position check below dereferences the
    // result.
    ASSERT_NE(buttonOf(*ours), nullptr);
    if (!associated) {
      // Same layout as the base before the move.
      EXPECT_EQ(buttonOf(*ours)->getPosition(), buttonOf(*base)->getPosition() + juce::Point<int>(25, 40));
    }
    // The window goes first, while the look and feel it may be using is still in place.
    ours.reset();
    owner.setLookAndFeel(nullptr);
  }
}

// The temperature alerts' box: the warning sign lies whole inside the body,
// clear of the outline, left of the text.
TEST(LookAndFeel, TheAlertsWarningSignLiesWholeInsideTheBox) {
  Orvela_LookAndFeel lookAndFeel;
  juce::Component owner;
  owner.setLookAndFeel(&lookAndFeel);
  std::unique_ptr<juce::AlertWindow> box(
      lookAndFeel.createAlertWindow("High Device Temperature!", "Warning: mic temperature too high.", "OK",
                                    {}, {}, juce::MessageBoxIconType::WarningIcon, 1, &owner));
  juce::Image image(juce::Image::ARGB, box->getWidth(), box->getHeight(), true, juce::SoftwareImageType());
  {
    juce::Graphics g(image);
    box->paintEntireComponent(g, true);
  }
  const auto body = lookAndFeel.findColour(juce::AlertWindow::backgroundColourId);
  // A band of plain body inside the outline along the top and the left.
  for (int i = 3; i < 10; ++i)
    for (int j = 6; j < 70; ++j) {
      // Swapping the indices checks two bands in one loop: rows 3 to 9 along the top and columns 3
      // to 9 along the left. The comparison includes alpha, so even a faint trace of outline or
      // sign fails.
      ASSERT_EQ(image.getPixelAt(j, i), body) << j << ", " << i;
      ASSERT_EQ(image.getPixelAt(i, j), body) << i << ", " << j;
    }
  // The sign itself, reddened body, in the column left of the text.
  int sign = 0;
  for (int y = 10; y < 75; ++y)
    for (int x = 10; x < 75; ++x) {
      const auto c = image.getPixelAt(x, y);
      // Counts pixels clearly redder and less green than the body. The sum is an int and cannot
      // wrap, but with a body red of 215 or more, or a body green of 0, no pixel could count, so a
      // new body colour may need a new rule.
      sign += c.getRed() > body.getRed() + 40 && c.getGreen() < body.getGreen() ? 1 : 0;
    }
  // Out of 65 x 65 = 4225 pixels searched, more than 500 must belong to the sign, so a few stray
  // edge pixels are not enough.
  EXPECT_GT(sign, 500);
  box.reset();
  owner.setLookAndFeel(nullptr);
}

TEST(LookAndFeel, DisabledMenuBarItemsAreNeverFilledAndDrawAtHalfAlpha) {
  Orvela_LookAndFeel lookAndFeel;
  juce::MenuBarComponent bar;
  bar.setColour(juce::TextButton::textColourOffId, juce::Colour(0xffffffff));
  bar.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff00ff00));
  bar.setEnabled(false);
  juce::Image image(juce::Image::ARGB, 60, 30, true, juce::SoftwareImageType());
  {
    juce::Graphics g(image);
    // Forty bars give the text plenty of pixels to measure. Mouse over the item, menu open and
    // mouse over the bar are all set, so the disabled state has to win over each of them.
    lookAndFeel.drawMenuBarItem(g, 60, 30, 0, juce::String::repeatedString("|", 40), true, true, true, bar);
  }
  int maxAlpha = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 60; ++x) {
      // The white text has red wherever it has green, so green without red can come only from the
      // fill colour.
      EXPECT_NE(image.getPixelAt(x, y).getGreen() > 0 && image.getPixelAt(x, y).getRed() == 0, true);
      maxAlpha = std::max(maxAlpha, int(image.getPixelAt(x, y).getAlpha()));
    }
  // Shows that text was drawn at all; an empty image would pass the upper limit too.
  EXPECT_GT(maxAlpha, 0);
  // Half of 255 is 127.5, so 128 leaves room for rounding up.
  EXPECT_LE(maxAlpha, 128);
}

}  // namespace
