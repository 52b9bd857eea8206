/*
 * Draws the application's buttons, alert boxes, menus and sliders in one flat style. The
 * constructor sets the shared typeface and the default colours; the drawing methods then look
 * colours up through the component being drawn or this object, so a component can override them.
 * Sliders also choose variants by named properties set on the component, which are read afresh at
 * each drawing. The helpers at the top give the linear and rotary sliders the same arc geometry
 * and the same angle convention.
 */
#include "OrvelaLookAndFeel.h"

#include "OrvelaResources.h"

#include <cmath>

namespace {

using juce::Colour;
using juce::PathStrokeType;
constexpr float pi = juce::MathConstants<float>::pi;

// Presence is what counts, not the value: a property set to false still switches its variant on.
bool has(const juce::Component &component, const char *property) {
  return component.getProperties().contains(juce::Identifier(property));
}

// "Disabled" is the component's own state or any of its parents'.
bool disabled(const juce::Component &component) {
  return !component.isEnabled();
}

// Scales the alpha the colour already has, so a clear colour stays clear and an opaque one goes
// from 255 to 128.
Colour halfAlpha(Colour colour) {
  return colour.withAlpha(juce::uint8(juce::jmin(255, juce::roundToInt(colour.getAlpha() * 0.5f))));
}

// Angles run clockwise from twelve o'clock, as in JUCE's arcs. The quarter turn taken off converts
// them for cos and sin: angle 0 gives (0, -radius), the top. Thumbs placed here therefore land on
// the arcs that strokeArc draws with the same angles.
juce::Point<float> onCircle(juce::Point<float> centre, float radius, float angle) {
  return centre +
         juce::Point<float>(radius * std::cos(angle - pi / 2.0f), radius * std::sin(angle - pi / 2.0f));
}

// The angles may run either way; a "to" smaller than "from" draws anticlockwise, which the lower
// half-circle slider relies on.
void strokeArc(juce::Graphics &g, juce::Point<float> centre, float radius, float from, float to,
               const PathStrokeType &stroke, Colour colour) {
  juce::Path arc;
  arc.addCentredArc(centre.x, centre.y, radius, radius, 0.0f, from, to, true);
  g.setColour(colour);
  g.strokePath(arc, stroke);
}

}  // namespace

namespace {
// Holds the shared typeface until JUCE shuts down, so it goes before JUCE's
// own caches and leak checks do.
struct SharedTypeface : private juce::DeletedAtShutdown {
  // Clears the singleton pointer, so that nothing can reach the deleted object through it.
  ~SharedTypeface() override { clearSingletonInstance(); }
  juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor(
      OrvelaResources::Inter_Regular_otf, size_t(OrvelaResources::Inter_Regular_otfSize));
  // With false, a call after deletion creates the object anew, so the typeface can be had again if
  // JUCE is started a second time in the same process.
  JUCE_DECLARE_SINGLETON(SharedTypeface, false)
};
JUCE_IMPLEMENT_SINGLETON(SharedTypeface)
}  // namespace

juce::Typeface::Ptr Orvela_LookAndFeel::sharedTypeface() {
  return SharedTypeface::getInstance()->typeface;
}

Orvela_LookAndFeel::Orvela_LookAndFeel() {
  // Set on the default look and feel and not on this one, because JUCE resolves a font's typeface
  // through the default. The effect is therefore global: text drawn by components with another
  // look and feel changes too.
  juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface(sharedTypeface());
  setColour(juce::PopupMenu::backgroundColourId, lightGrey);
  setColour(juce::PopupMenu::highlightedBackgroundColourId, lightestGrey);
  // Alpha zero makes this fill invisible. drawMenuBarItem uses the same colour id behind an open
  // or hovered item, so there the highlight comes from the text colour unless the menu bar sets a
  // fill of its own.
  setColour(juce::TextButton::buttonOnColourId, darkestGrey.withAlpha(0.0f));
  const Colour clear(0x00232323);
  setColour(juce::Label::backgroundColourId, clear);
  setColour(juce::Label::outlineColourId, clear);
  setColour(juce::Label::backgroundWhenEditingColourId, clear);
  setColour(juce::Label::outlineWhenEditingColourId, clear);
  setColour(juce::AlertWindow::backgroundColourId, lightGrey);
  setColour(juce::AlertWindow::outlineColourId, red);
}

// Leaves nothing of the slider but its number: the bar style lays the text box over the whole
// slider, and the transparent colours hide the bar that drawLinearSlider still fills behind it.
// These colours are set on the slider itself and so win over those of its look and feel.
void Orvela_LookAndFeel::formatSliderAsTextBox(juce::Slider &slider) {
  if (slider.getSliderStyle() != juce::Slider::LinearBarVertical)
    slider.setSliderStyle(juce::Slider::LinearBarVertical);
  for (const auto id : {juce::Slider::backgroundColourId, juce::Slider::trackColourId,
                        juce::Slider::thumbColourId, juce::Slider::textBoxOutlineColourId})
    slider.setColour(id, juce::Colours::transparentBlack);
  slider.setColour(juce::Slider::textBoxTextColourId, darkestGrey);
}

void Orvela_LookAndFeel::drawButtonBackground(juce::Graphics &g, juce::Button &button,
                                              const juce::Colour &backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool) {
  // Half a pixel in from the edge, a one-pixel stroke covers whole pixels and is not cut off by
  // the component's bounds.
  const auto bounds = button.getLocalBounds().toFloat().reduced(0.5f);
  // Focus shows as stronger saturation, and focus held by a child counts as well. The halving for
  // a disabled button comes after this and touches the alpha alone.
  auto base = backgroundColour.withMultipliedSaturation(button.hasKeyboardFocus(true) ? 1.3f : 0.9f);
  if (disabled(button))
    base = halfAlpha(base);
  const auto outline = button.findColour(juce::ComboBox::outlineColourId);
  // Buttons joined to a neighbour keep a full outline at all times, which marks the borders within
  // the row, and return before the hover outline. A button standing alone is outlined while
  // highlighted, and more thinly.
  if (button.isConnectedOnLeft() || button.isConnectedOnRight()) {
    juce::Path path;
    path.addRectangle(bounds);
    g.setColour(base);
    g.fillPath(path);
    g.setColour(outline);
    g.strokePath(path, PathStrokeType(1.0f, PathStrokeType::mitered, PathStrokeType::butt));
    return;
  }
  g.setColour(base);
  g.fillRect(bounds);
  if (shouldDrawButtonAsHighlighted) {
    g.setColour(outline);
    g.drawRect(bounds, 0.5f);
  }
}

juce::AlertWindow *Orvela_LookAndFeel::createAlertWindow(
    const juce::String &title, const juce::String &message, const juce::String &button1,
    const juce::String &button2, const juce::String &button3, juce::MessageBoxIconType iconType,
    int numButtons, juce::Component *associatedComponent) {
  auto *window = LookAndFeel_V2::createAlertWindow(title, message, button1, button2, button3, iconType,
                                                   numButtons, associatedComponent);
  // Setting a look and feel lays the window out again, so it comes first.
  if (associatedComponent != nullptr)
    window->setLookAndFeel(&associatedComponent->getLookAndFeel());
  const auto bounds = window->getBounds();
  // Grows the window by 25 pixels on each side about its centre: 400 x 150 becomes 450 x 200.
  window->setBounds(bounds.getX() - 25, bounds.getY() - 25, bounds.getWidth() + 50, bounds.getHeight() + 50);
  for (auto *child : window->getChildren()) {
    // Child positions are relative to the window, whose corner has just moved up and left by 25.
    // Adding 25 across keeps the buttons where they were on the screen; adding 40 down puts them
    // 15 pixels lower there, within the added height. Children of other kinds keep their place
    // relative to the corner.
    if (dynamic_cast<juce::TextButton *>(child) != nullptr)
      child->setTopLeftPosition(child->getX() + 25, child->getY() + 40);
  }
  return window;
}

// As the framework's V4 box (outline, body, icon, text), but with the icon
// drawn whole inside the body, in the column left of the text, where the
// framework's stands out past the box's corner.
void Orvela_LookAndFeel::drawAlertBox(juce::Graphics &g, juce::AlertWindow &window,
                                      const juce::Rectangle<int> &, juce::TextLayout &layout) {
  constexpr float cornerSize = 4.0f;
  constexpr int iconColumn = 80;
  g.setColour(window.findColour(juce::AlertWindow::outlineColourId));
  // Half of this two-pixel stroke falls outside the window. The body starts one pixel in, so the
  // inner half stays visible as the border. The outline has to be drawn before the clip region
  // shrinks to the body, which would cut it away.
  g.drawRoundedRectangle(window.getLocalBounds().toFloat(), cornerSize, 2.0f);
  const auto bounds = window.getLocalBounds().reduced(1);
  g.reduceClipRegion(bounds);
  g.setColour(window.findColour(juce::AlertWindow::backgroundColourId));
  g.fillRoundedRectangle(bounds.toFloat(), cornerSize);

  int iconSpaceUsed = 0;
  const auto type = window.getAlertType();
  if (type != juce::MessageBoxIconType::NoIcon) {
    const int margin = 12;
    // The column of 80 less two margins of 12 leaves 56 pixels. A low window shrinks the icon
    // further, down to nothing but not below zero: a body 50 high gives 26.
    const int size = juce::jmax(0, juce::jmin(iconColumn - 2 * margin, bounds.getHeight() - 2 * margin));
    const juce::Rectangle<float> icon(float(bounds.getX() + margin), float(bounds.getY() + margin),
                                      float(size), float(size));
    juce::Path shape;
    juce::juce_wchar character = '!';
    juce::Colour colour(0x66ff2a00);
    if (type == juce::MessageBoxIconType::WarningIcon) {
      shape.addTriangle(icon.getCentreX(), icon.getY(), icon.getRight(), icon.getBottom(), icon.getX(),
                        icon.getBottom());
      // Rounded before the character is added, so that the rounding affects the triangle and not
      // the glyph's outline.
      shape = shape.createPathWithRoundedCorners(5.0f);
    } else {
      colour = juce::Colour(0xff00b0b9).withAlpha(0.4f);
      character = type == juce::MessageBoxIconType::InfoIcon ? 'i' : '?';
      shape.addEllipse(icon);
    }
    juce::GlyphArrangement glyph;
    glyph.addFittedText({icon.getHeight() * 0.9f, juce::Font::bold}, juce::String::charToString(character),
                        icon.getX(), icon.getY(), icon.getWidth(), icon.getHeight(),
                        juce::Justification::centred, false);
    // The character joins the same path as its background. Under the even-odd rule set next, the
    // area covered twice is left unfilled, so the character appears as a hole through which the
    // body shows. With non-zero winding it could vanish into the shape.
    glyph.createPath(shape);
    shape.setUsingNonZeroWinding(false);
    g.setColour(colour);
    g.fillPath(shape);
    iconSpaceUsed = iconColumn;
  }
  g.setColour(window.findColour(juce::AlertWindow::textColourId));
  // The text starts right of the icon column when there is an icon, else at the body's edge. The
  // height leaves out the button row and 20 pixels more. The text area passed in by the caller is
  // ignored.
  const juce::Rectangle<int> text(bounds.getX() + iconSpaceUsed, 30, bounds.getWidth(),
                                  bounds.getHeight() - getAlertWindowButtonHeight() - 20);
  layout.draw(g, text.toFloat());
}

void Orvela_LookAndFeel::drawPopupMenuBackground(juce::Graphics &g, int, int) {
  g.fillAll(findColour(juce::PopupMenu::backgroundColourId));
}

// Left empty so that whatever lies behind the menu bar shows through.
void Orvela_LookAndFeel::drawMenuBarBackground(juce::Graphics &, int, int, bool, juce::MenuBarComponent &) {}

void Orvela_LookAndFeel::drawMenuBarItem(juce::Graphics &g, int width, int height, int,
                                         const juce::String &itemText, bool isMouseOverItem, bool isMenuOpen,
                                         bool, juce::MenuBarComponent &menuBar) {
  // Tested first, so a disabled bar shows no highlight even under the mouse.
  if (!menuBar.isEnabled()) {
    g.setColour(halfAlpha(menuBar.findColour(juce::TextButton::textColourOffId)));
  } else if (isMenuOpen || isMouseOverItem) {
    g.fillAll(menuBar.findColour(juce::TextButton::buttonOnColourId));
    g.setColour(menuBar.findColour(juce::TextButton::textColourOnId));
  } else {
    g.setColour(menuBar.findColour(juce::TextButton::textColourOffId));
  }
  g.setFont(juce::Font(15.0f));
  g.drawText(itemText, 0, 0, width, height, juce::Justification::bottomLeft, false);
}

// Three ways of drawing, tried in this order: a bar filled up to the value, an arc chosen by the
// half-circle properties, and a straight track. The first two return early. For the bar and the
// straight track the positions passed in are pixel coordinates; the arc works from the slider's
// value instead.
void Orvela_LookAndFeel::drawLinearSlider(juce::Graphics &g, int x, int y, int width, int height,
                                          float sliderPos, float minSliderPos, float maxSliderPos,
                                          juce::Slider::SliderStyle style, juce::Slider &slider) {
  const float fx = float(x), fy = float(y), fw = float(width), fh = float(height);
  if (slider.isBar()) {
    g.setColour(slider.findColour(juce::Slider::trackColourId));
    // A horizontal bar fills from the left edge to the value, a vertical one from the value down
    // to the bottom.
    g.fillRect(slider.isHorizontal()
                   ? juce::Rectangle<float>(fx, fy + 0.5f, sliderPos - fx, fh - 1.0f)
                   : juce::Rectangle<float>(fx + 0.5f, sliderPos, fw - 1.0f, fy + fh - sliderPos));
    return;
  }
  const auto end = has(slider, "squareTrackEnd") ? PathStrokeType::butt : PathStrokeType::rounded;
  const PathStrokeType stroke(5.0f, PathStrokeType::curved, end);
  const bool top = has(slider, "halfCircleTop");
  if (top || has(slider, "halfCircleBottom")) {
    const float W = float(slider.getWidth()), H = float(slider.getHeight());
    // The proportion comes from the slider itself, so a skewed or otherwise mapped range moves the
    // thumb along the arc just as it would along a straight track.
    const float proportion = float(slider.valueToProportionOfLength(slider.getValue()));
    // Both arcs span a quarter circle and run from left to right with a rising value. The upper
    // goes clockwise from 315 to 405 degrees, over the top; the lower goes anticlockwise from 225
    // to 135, through the bottom at 180.
    const float start = top ? 7.0f * pi / 4.0f : 5.0f * pi / 4.0f,
                stop = top ? 9.0f * pi / 4.0f : 3.0f * pi / 4.0f;
    // The centre lies one component height beyond the edge opposite the arc's crest, which makes
    // the curve shallow. The 7 taken off the radius is half the thumb: with H = 40 the upper
    // centre is at 80, the radius is 73 and the crest is at y = 7, so the 14-pixel thumb just
    // touches the edge.
    const juce::Point<float> centre(W / 2.0f, top ? 2.0f * H : -H);
    const float radius = 2.0f * H - 7.0f;
    strokeArc(g, centre, radius, start, stop, stroke, slider.findColour(juce::Slider::backgroundColourId));
    // Disabled, an arc slider shows its empty track without value or thumb, unlike the straight
    // one, which keeps both and darkens them.
    if (disabled(slider))
      return;
    const float value = start + proportion * (stop - start);
    // For values with a neutral middle: the coloured part grows from there to either side, and has
    // no length at the centre.
    const float from = has(slider, "fromCentre") ? (start + stop) / 2.0f : start;
    strokeArc(g, centre, radius, from, value, stroke, slider.findColour(juce::Slider::trackColourId));
    const auto thumb = onCircle(centre, radius, value);
    g.setColour(slider.findColour(juce::Slider::thumbColourId));
    g.fillEllipse(juce::Rectangle<float>(14.0f, 14.0f).withCentre(thumb));
    g.setColour(darkestGrey);
    g.fillEllipse(juce::Rectangle<float>(7.0f, 7.0f).withCentre(thumb));
    return;
  }

  const bool horizontal = slider.isHorizontal();
  const bool twoValue = style == juce::Slider::TwoValueVertical || style == juce::Slider::TwoValueHorizontal;
  const bool threeValue =
      style == juce::Slider::ThreeValueVertical || style == juce::Slider::ThreeValueHorizontal;
  const auto dim = [&](Colour c) { return disabled(slider) ? c.darker(0.4f) : c; };
  juce::Path background;
  if (horizontal) {
    background.startNewSubPath(fx, fy + fh / 2.0f);
    background.lineTo(fx + fw, fy + fh / 2.0f);
  } else {
    background.startNewSubPath(fx + fw / 2.0f, fy + fh);
    background.lineTo(fx + fw / 2.0f, fy);
  }
  g.setColour(slider.findColour(juce::Slider::backgroundColourId));
  g.strokePath(background, stroke);

  juce::Point<float> from, to, thumb;
  if (twoValue || threeValue) {
    from = horizontal ? juce::Point<float>(minSliderPos, fh / 2.0f)
                      : juce::Point<float>(fw / 2.0f, minSliderPos);
    const auto maxPoint = horizontal ? juce::Point<float>(maxSliderPos, fh / 2.0f)
                                     : juce::Point<float>(fw / 2.0f, maxSliderPos);
    thumb = horizontal ? juce::Point<float>(sliderPos, fh / 2.0f) : juce::Point<float>(fw / 2.0f, sliderPos);
    // With three values the coloured track ends at the middle thumb and not at the maximum.
    to = threeValue ? thumb : maxPoint;
  } else {
    // The value track starts at the middle of a horizontal track.
    from = horizontal ? juce::Point<float>(fx + fw / 2.0f, fy + fh / 2.0f)
                      : juce::Point<float>(fx + fw / 2.0f, fy + fh);
    thumb = to = horizontal ? juce::Point<float>(sliderPos, fy + fh / 2.0f)
                            : juce::Point<float>(fx + fw / 2.0f, sliderPos);
  }
  juce::Path value;
  value.startNewSubPath(from);
  value.lineTo(to);
  g.setColour(dim(slider.findColour(juce::Slider::trackColourId)));
  g.strokePath(value, stroke);
  // A two-value slider has no current value to mark, so it gets the pointers below and no round
  // thumb.
  if (!twoValue) {
    g.setColour(dim(slider.findColour(juce::Slider::thumbColourId)));
    // The 5-pixel stroke on a 6.5 circle reaches out to a diameter of 11.5. The disc of 5 drawn
    // afterwards covers its inner part, leaving a ring 3.25 wide around a centre in the track's
    // colour.
    g.drawEllipse(juce::Rectangle<float>(6.5f, 6.5f).withCentre(thumb), 5.0f);
    g.setColour(slider.findColour(juce::Slider::backgroundColourId));
    g.fillEllipse(juce::Rectangle<float>(5.0f, 5.0f).withCentre(thumb));
  }
  if (twoValue || threeValue) {
    const float s = juce::jmin(5.0f, 0.4f * (horizontal ? fh : fw));
    const auto colour = slider.findColour(juce::Slider::thumbColourId);
    if (horizontal) {
      // The minimum's pointer sits above the track and the maximum's below, so both can still be
      // told apart when the values meet. The limits keep them inside a thin slider: with y = 0 and
      // a height of 16 they start at 0 and 6, where the unlimited positions would be -2 and 8.
      drawPointer(g, minSliderPos - s, juce::jmax(0.0f, fy + fh / 2.0f - 10.0f), 10.0f, colour, 2);
      drawPointer(g, maxSliderPos - 5.0f, juce::jmin(fy + fh - 10.0f, fy + fh / 2.0f), 10.0f, colour, 4);
    } else {
      drawPointer(g, juce::jmax(0.0f, fx + fw / 2.0f - 10.0f), minSliderPos - 5.0f, 10.0f, colour, 1);
      drawPointer(g, juce::jmin(fx + fw - 10.0f, fx + fw / 2.0f), maxSliderPos - s, 10.0f, colour, 3);
    }
  }
}

void Orvela_LookAndFeel::drawRotarySlider(juce::Graphics &g, int x, int y, int width, int height,
                                          float sliderPos, float rotaryStartAngle, float rotaryEndAngle,
                                          juce::Slider &slider) {
  const auto outline = slider.findColour(juce::Slider::rotarySliderOutlineColourId);
  const auto fill = slider.findColour(juce::Slider::rotarySliderFillColourId);
  const bool noThumb = has(slider, "noThumb");
  // The 10-pixel margin leaves room for the thumb, which reaches beyond the arc. Without a thumb
  // the arc may use the whole area.
  const auto area =
      noThumb ? juce::Rectangle<float>(float(x), float(y), float(width), float(height))
              : juce::Rectangle<float>(float(x + 10), float(y + 10), float(juce::jmax(0, width - 20)),
                                       float(juce::jmax(0, height - 20)));
  const float radius = juce::jmin(area.getWidth(), area.getHeight()) / 2.0f;
  const float lineWidth = juce::jmin(radius / 2.0f, noThumb ? 2.0f : 5.0f);
  // The stroke is centred on its path, so half its width is taken off to keep the outer edge on
  // the radius. A 60 x 60 slider with a thumb has radius 20, line width 5 and arc radius 17.5.
  const float arcRadius = radius - lineWidth / 2.0f;
  const auto centre = area.getCentre();
  const PathStrokeType stroke(lineWidth, PathStrokeType::curved, PathStrokeType::butt);
  strokeArc(g, centre, arcRadius, rotaryStartAngle, rotaryEndAngle, stroke, outline);
  // Here the position is a proportion from 0 to 1, not a pixel coordinate as in drawLinearSlider.
  const float value = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);
  // Disabled, the value arc is dropped, but the thumb still shows where the value stands.
  if (!disabled(slider)) {
    const float from =
        has(slider, "fromCentre") ? (rotaryStartAngle + rotaryEndAngle) / 2.0f : rotaryStartAngle;
    strokeArc(g, centre, arcRadius, from, value, stroke, fill);
  }
  if (!noThumb) {
    const auto thumb = onCircle(centre, arcRadius, value);
    g.setColour(slider.findColour(juce::Slider::thumbColourId));
    g.fillEllipse(juce::Rectangle<float>(9.0f, 9.0f).withCentre(thumb));
    g.setColour(outline);
    g.fillEllipse(juce::Rectangle<float>(3.0f, 3.0f).withCentre(thumb));
  }
}
