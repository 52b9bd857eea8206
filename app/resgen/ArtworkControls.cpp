// The pictures of buttons and small marks: the window's chrome, the header's
// buttons, the mode pills, the round buttons, the channel strip's buttons,
// the heads and microphones, and the application icon.
#include "ArtworkDrawing.h"

#include <cmath>

namespace Artwork {

// Appends the remaining pictures. It is declared outside the unnamed namespace because it needs
// external linkage to be found in another source file.
void addPanelPictures(std::vector<Picture> &list);

namespace {

using juce::Colour;
using juce::Graphics;
using juce::Path;
using juce::PathStrokeType;
using R = juce::Rectangle<float>;
constexpr float pi = juce::MathConstants<float>::pi;

// Fills the whole area first because these pictures have no alpha channel. The cross spans x 20 to
// 30 and y 10 to 20, which centres it in the 50 x 30 picture; without cross a short bar is drawn
// for minimising.
void chromeButton(Graphics &g, bool light, bool cross) {
  g.fillAll(light ? Palette::lightGrey : Palette::titleStrip);
  g.setColour(light ? juce::Colours::white : Palette::lightestGrey);
  if (cross) {
    Path p;
    p.startNewSubPath(20.0f, 10.0f);
    p.lineTo(30.0f, 20.0f);
    p.startNewSubPath(30.0f, 10.0f);
    p.lineTo(20.0f, 20.0f);
    g.strokePath(p, PathStrokeType(1.6f, PathStrokeType::curved, PathStrokeType::rounded));
  } else {
    g.fillRoundedRectangle(19.0f, 18.0f, 12.0f, 1.6f, 0.8f);
  }
}

// Made for a 60 x 60 picture: the frame runs from 8.5 to 51.5, which leaves a margin for the glow.
void framedWord(Graphics &g, const char *word, bool on) {
  g.fillAll(Palette::header);
  const R frame(8.5f, 8.5f, 43.0f, 43.0f);
  // Drawn before the frame is filled, so that the fill covers whatever part of the glow falls
  // inside.
  if (on)
    glow(g, frame, 6.0f, Palette::green, 6);
  g.setColour(Palette::darkestGrey);
  g.fillRoundedRectangle(frame, 6.0f);
  g.setColour(on ? Palette::green : Palette::lightGrey);
  g.drawRoundedRectangle(frame, 6.0f, on ? 2.0f : 1.5f);
  caption(g, word, frame, 13.0f, on ? Palette::green.brighter(0.4f) : Palette::text,
          juce::Justification::centred, 0.1f);
}

// The outline is one closed path of 16 equal sectors that alternate between the outer and the
// inner radius, which makes eight teeth.
void gear(Graphics &g, bool on) {
  const Colour colour = on ? Palette::green : Palette::lightestGrey;
  const float cx = 26.0f, cy = 19.0f, outer = 14.0f, inner = 10.5f;
  Path p;
  const int teeth = 8;
  for (int i = 0; i < teeth * 2; ++i) {
    const float a0 = 2.0f * pi * float(i) / float(teeth * 2),
                a1 = 2.0f * pi * float(i + 1) / float(teeth * 2);
    const float r = (i % 2 == 0) ? outer : inner;
    // Each arc end is drawn in by 0.06 radians, so the line to the next radius runs at a slant and
    // forms the flank of a tooth.
    const float s0 = a0 + 0.06f, s1 = a1 - 0.06f;
    // Measures angles clockwise from the top, with y growing downwards: angle 0 at radius 14 is
    // the point (26, 5).
    const auto at = [&](float a, float rr) {
      return juce::Point<float>(cx + rr * std::sin(a), cy - rr * std::cos(a));
    };
    if (i == 0)
      p.startNewSubPath(at(s0, r));
    else
      p.lineTo(at(s0, r));
    p.lineTo(at(s1, r));
  }
  p.closeSubPath();
  p.addEllipse(cx - 4.5f, cy - 4.5f, 9.0f, 9.0f);
  // Switches to even-odd filling, so the circle inside the outline becomes a hole whichever way
  // the two shapes are wound.
  p.setUsingNonZeroWinding(false);
  g.setColour(colour);
  g.fillPath(p);
  caption(g, "Settings", {0.0f, 36.0f, 52.0f, 14.0f}, 11.0f, colour);
}

void arrows(Graphics &g, Colour colour) {
  g.setColour(colour);
  // The shaft stops 5 px before the tip while the head is 7 px long. For the right arrow the shaft
  // ends at 26 and the head starts at 24, so they overlap without the rounded end showing beyond
  // the tip.
  const auto arrow = [&](float y, bool right) {
    Path p;
    const float x0 = 4.0f, x1 = 31.0f;
    p.startNewSubPath(right ? x0 : x1, y);
    p.lineTo(right ? x1 - 5.0f : x0 + 5.0f, y);
    g.strokePath(p, PathStrokeType(2.0f, PathStrokeType::curved, PathStrokeType::rounded));
    Path head;
    if (right)
      head.addTriangle(x1, y, x1 - 7.0f, y - 4.0f, x1 - 7.0f, y + 4.0f);
    else
      head.addTriangle(x0, y, x0 + 7.0f, y - 4.0f, x0 + 7.0f, y + 4.0f);
    g.fillPath(head);
  };
  arrow(6.0f, true);
  arrow(14.0f, false);
}

void roundedOutlineWord(Graphics &g, R area, const char *word, Colour colour) {
  // Pulled in by 1 px so that the outline stays inside the picture. Half the height as radius
  // gives fully round ends: a 53 x 20 area leaves a body 51 x 18 with radius 9.
  const auto body = area.reduced(1.0f);
  g.setColour(Palette::darkestGrey.withAlpha(0.6f));
  g.fillRoundedRectangle(body, body.getHeight() / 2.0f);
  g.setColour(colour);
  g.drawRoundedRectangle(body, body.getHeight() / 2.0f, 1.2f);
  caption(g, word, area.translated(0.0f, -0.5f), 11.0f, colour);
}

// The two-part switch of the single-capsule microphone: segments at x 0..93
// and 100..193, matching the two click areas over them.
void modeSwitch(Graphics &g, bool rightLit) {
  // The dark trough lies under both segments and shows through the 7 px gap between them. Exactly
  // one side is lit, as both get their state from the same flag.
  const R left(0.0f, 0.0f, 93.0f, 20.0f), right(100.0f, 0.0f, 93.0f, 20.0f);
  g.setColour(Palette::darkestGrey);
  g.fillRoundedRectangle(R(0.5f, 0.5f, 192.0f, 19.0f), 9.5f);
  pill(g, left, "unprocessed", !rightLit);
  pill(g, right, "pattern control", rightLit);
}

void legend(Graphics &g, const std::vector<const char *> &names, float firstCentre, float height) {
  // Each name sits over its meter column (15 px apart), on the row next to
  // the meters; a long name that follows another long one takes the row
  // above, so neighbours never touch.
  const bool twoRows = height > 20.0f;
  const float row = twoRows ? height / 2.0f : height;
  bool previousLong = false, previousRaised = false;
  for (size_t k = 0; k < names.size(); ++k) {
    const juce::String text(names[k]);
    const bool isLong = text.length() > 2;
    // Take the last four of "Ls", "Rs", "Ltm", "Rtm" at height 35: "Ltm" follows a short name and
    // stays at y 17.5, while "Rtm" follows a long one and goes up to y 0. Testing previousRaised
    // makes a run of long names alternate between the rows.
    const bool raised = twoRows && isLong && previousLong && !previousRaised;
    const float cx = firstCentre + 15.0f * float(k);
    const float y = twoRows && !raised ? row : 0.0f;
    caption(g, text, {cx - 12.0f, y, 24.0f, row}, 10.0f, Palette::text);
    previousLong = isLong;
    previousRaised = raised;
  }
}

void triangle(Graphics &g) {
  Path p;
  p.addTriangle(1.0f, 3.0f, 9.0f, 3.0f, 5.0f, 8.0f);
  g.setColour(Palette::lightestGrey);
  g.fillPath(p);
}

// A microphone body: a rounded stem with a round grille at one end and a
// control mark on one side; drawn upright and turned by `angle`.
void microphone(Graphics &g, float angle, bool controlSideUp, bool glowBottom, bool glowRing) {
  // The ring is centred on (23, 23), the middle of the 46 x 46 picture and the point everything is
  // turned about below.
  const R ring(2.5f, 2.5f, 41.0f, 41.0f);
  g.setColour(Palette::darkestGrey);
  g.fillEllipse(ring);
  if (glowRing) {
    // Five faint rings, each 1 px further in but 1.5 px wide, overlap into a soft glow along the
    // inside of the edge.
    for (int i = 0; i < 5; ++i) {
      g.setColour(Palette::blue.withAlpha(0.12f));
      g.drawEllipse(ring.reduced(float(i) + 1.0f), 1.5f);
    }
  }
  if (glowBottom) {
    // Clear at y 20 and strongest at y 44, so only the lower half of the disc is lit.
    juce::ColourGradient shine(Palette::blue.withAlpha(0.0f), 23.0f, 20.0f, Palette::blue.withAlpha(0.55f),
                               23.0f, 44.0f, false);
    g.setGradientFill(shine);
    g.fillEllipse(ring);
  }
  g.setColour(Palette::blue);
  g.drawEllipse(ring, 2.0f);
  // Applied only to the parts of the microphone; ring and glow stay where they are. With an angle
  // of pi the grille moves from y 8..21 to y 25..38, into the glow at the bottom.
  const auto turn = juce::AffineTransform::rotation(angle, 23.0f, 23.0f);
  Path stem;
  stem.addRoundedRectangle(19.0f, 20.0f, 8.0f, 17.0f, 3.0f);
  Path grille;
  grille.addEllipse(16.5f, 8.0f, 13.0f, 13.0f);
  g.setColour(Palette::lightestGrey);
  g.fillPath(stem, turn);
  g.setColour(Palette::text);
  g.fillPath(grille, turn);
  g.setColour(Palette::darkGrey);
  for (int i = 0; i < 3; ++i) {
    Path bar;
    bar.addRectangle(18.0f, 11.0f + 3.0f * float(i), 10.0f, 1.0f);
    g.fillPath(bar, turn);
  }
  Path mark;
  mark.addEllipse(controlSideUp ? 21.5f : 21.5f, 27.0f, 3.0f, 3.0f);
  // The two lying pictures use the same angle and the same glow, so this colour alone tells them
  // apart.
  g.setColour(controlSideUp ? Palette::blue : Palette::darkestGrey);
  g.fillPath(mark, turn);
}

void headProfile(Graphics &g) {
  g.setColour(Palette::lightestGrey);
  // Head, nose and neck are collected in one path and filled together; the ear has to follow in
  // the darker colour to remain visible.
  Path p;
  p.addEllipse(11.0f, 8.0f, 24.0f, 26.0f);
  Path nose;
  nose.addTriangle(33.0f, 17.0f, 39.0f, 24.0f, 33.0f, 26.0f);
  p.addPath(nose);
  p.addRoundedRectangle(17.0f, 31.0f, 12.0f, 8.0f, 3.0f);
  g.fillPath(p);
  g.setColour(Palette::darkGrey);
  g.fillEllipse(18.0f, 18.0f, 4.0f, 6.0f);  // ear
}

// Everything is symmetrical about x 23, with the nose pointing to the top edge; the ears reach
// under the head's outline, so no gap shows between them.
void headAbove(Graphics &g) {
  g.setColour(Palette::lightestGrey);
  g.fillEllipse(10.0f, 9.0f, 26.0f, 30.0f);
  Path nose;
  nose.addTriangle(19.0f, 10.5f, 27.0f, 10.5f, 23.0f, 4.0f);
  g.fillPath(nose);
  g.fillEllipse(7.0f, 20.0f, 5.0f, 8.0f);
  g.fillEllipse(34.0f, 20.0f, 5.0f, 8.0f);
}

void headFront(Graphics &g) {
  g.setColour(Palette::lightestGrey);
  g.fillEllipse(11.0f, 6.0f, 24.0f, 29.0f);
  g.fillEllipse(8.0f, 17.0f, 5.0f, 8.0f);
  g.fillEllipse(33.0f, 17.0f, 5.0f, 8.0f);
  g.fillRoundedRectangle(17.0f, 32.0f, 12.0f, 9.0f, 3.0f);
  g.setColour(Palette::darkGrey);
  g.fillEllipse(16.5f, 17.0f, 3.5f, 3.5f);
  g.fillEllipse(26.0f, 17.0f, 3.5f, 3.5f);
  g.fillRoundedRectangle(19.0f, 27.0f, 8.0f, 1.6f, 0.8f);
}

// The button itself is always drawn in its off state; whether the link is on shows only in the
// colour of the chain.
void link(Graphics &g, bool on) {
  squareButton(g, {0.0f, 0.0f, 20.0f, 20.0f}, Palette::teal, false);
  g.setColour(on ? Palette::teal.brighter(0.3f) : Palette::lightestGrey);
  // The two capsules overlap by 3 px around the centre (10, 10). The negative angle turns the
  // chain to the left, so it rises from lower left to upper right.
  const auto turn = juce::AffineTransform::rotation(-pi / 4.0f, 10.0f, 10.0f);
  Path a, b;
  a.addRoundedRectangle(3.5f, 7.5f, 8.0f, 5.0f, 2.5f);
  b.addRoundedRectangle(8.5f, 7.5f, 8.0f, 5.0f, 2.5f);
  g.strokePath(a, PathStrokeType(1.4f), turn);
  g.strokePath(b, PathStrokeType(1.4f), turn);
}

// The default text height suits a single letter; the two-digit "48" passes a smaller one.
void letterButton(Graphics &g, const char *text, Colour onColour, bool on, float textHeight = 11.0f) {
  squareButton(g, {0.0f, 0.0f, 20.0f, 20.0f}, onColour, on);
  caption(g, text, {0.0f, -0.5f, 20.0f, 20.0f}, textHeight,
          on ? juce::Colours::white : Palette::lightestGrey);
}

void phase(Graphics &g, bool on) {
  squareButton(g, {0.0f, 0.0f, 20.0f, 20.0f}, Palette::green, on);
  g.setColour(on ? juce::Colours::white : Palette::lightestGrey);
  g.drawEllipse(5.5f, 5.5f, 9.0f, 9.0f, 1.3f);
  // Passes through the circle's centre (10, 10) and sticks out on both sides, giving the
  // struck-through circle for polarity.
  g.drawLine(6.0f, 15.0f, 14.0f, 5.0f, 1.3f);
}

// Low-cut: a high-pass curve in the top of the button, the corner frequency
// under it.
void lowCut(Graphics &g, const char *frequency, float height) {
  // A null frequency means that the filter is off: the button turns grey and has no caption.
  const bool on = frequency != nullptr;
  const R body(0.5f, 0.5f, 23.0f, height - 1.0f);
  g.setColour(Palette::darkestGrey);
  g.fillRoundedRectangle(body, 3.0f);
  g.setColour(on ? Palette::green : Palette::lightGrey);
  g.drawRoundedRectangle(body, 3.0f, 1.0f);
  Path curve;
  // Rises from the lower left and is flat from x 12 on. The points are fixed, so a different
  // height changes only the frame and the space for the caption.
  curve.startNewSubPath(4.0f, 18.0f);
  curve.cubicTo(7.0f, 9.0f, 9.0f, 7.0f, 12.0f, 7.0f);
  curve.lineTo(20.0f, 7.0f);
  g.setColour(on ? Palette::green : Palette::lightestGrey);
  g.strokePath(curve, PathStrokeType(1.5f, PathStrokeType::curved, PathStrokeType::rounded));
  if (on)
    caption(g, frequency, {0.0f, 22.0f, 24.0f, height - 26.0f}, 10.0f, Palette::green.brighter(0.3f));
}

// The drawing functions use fixed coordinates, so the size given for a picture must agree with
// what its function draws; changing one without the other crops the picture or leaves a margin.
void addControlPictures(std::vector<Picture> &list) {
  // Enters every picture as not interlaced.
  const auto add = [&](int index, const char *name, int w, int h, bool rgb,
                       std::function<void(Graphics &)> draw) {
    list.push_back({index, name, w, h, rgb, false, std::move(draw)});
  };
  add(8, "phantom_off", 20, 20, false,
      [](Graphics &g) { letterButton(g, "48", Palette::green, false, 10.0f); });
  add(9, "phantom_on", 20, 20, false,
      [](Graphics &g) { letterButton(g, "48", Palette::green, true, 10.0f); });
  add(10, "lowcut_off", 24, 43, false, [](Graphics &g) { lowCut(g, nullptr, 43.0f); });
  add(11, "lowcut_80", 24, 43, false, [](Graphics &g) { lowCut(g, "80", 43.0f); });
  add(12, "lowcut_120", 24, 43, false, [](Graphics &g) { lowCut(g, "120", 43.0f); });
  // One pixel taller than the other low-cut pictures. The height appears twice, for the picture
  // and for the drawing, and both must match.
  add(13, "lowcut_160", 24, 44, false, [](Graphics &g) { lowCut(g, "160", 44.0f); });
  add(14, "switch_off", 20, 20, false, [](Graphics &g) { letterButton(g, "L", Palette::green, false); });
  add(15, "switch_on", 20, 20, false, [](Graphics &g) { letterButton(g, "L", Palette::green, true); });
  add(16, "link_off", 20, 20, false, [](Graphics &g) { link(g, false); });
  add(17, "link_on", 20, 20, false, [](Graphics &g) { link(g, true); });
  add(18, "mute_off", 20, 20, false, [](Graphics &g) { letterButton(g, "M", Palette::red, false); });
  add(19, "mute_on", 20, 20, false, [](Graphics &g) { letterButton(g, "M", Palette::red, true); });
  add(20, "polarity_off", 20, 20, false, [](Graphics &g) { phase(g, false); });
  add(21, "polarity_on", 20, 20, false, [](Graphics &g) { phase(g, true); });
  // Four columns centred at 9.5, 24.5, 39.5 and 54.5. At a height of 15 the legend has a single
  // row; picture 36 has the same layout with the letters in another order.
  add(30, "ambix_order", 61, 15, false, [](Graphics &g) { legend(g, {"W", "Y", "Z", "X"}, 9.5f, 15.0f); });
  // Added directly, as it is the one picture here that is interlaced, which add can't express.
  list.push_back({31, "dropdown_arrow", 10, 10, false, true, triangle});
  add(33, "close", 50, 30, true, [](Graphics &g) { chromeButton(g, false, true); });
  add(34, "close_over", 50, 30, true, [](Graphics &g) { chromeButton(g, true, true); });
  add(35, "format_back", 107, 20, false, [](Graphics &g) {
    g.setColour(Palette::lightestGrey);
    g.fillRoundedRectangle(R(0.5f, 0.5f, 106.0f, 19.0f), 9.5f);
  });
  add(36, "fuma_order", 61, 15, false, [](Graphics &g) { legend(g, {"W", "X", "Y", "Z"}, 9.5f, 15.0f); });
  add(37, "identify", 60, 60, true, [](Graphics &g) { framedWord(g, "ID", false); });
  add(38, "identify_on", 60, 60, true, [](Graphics &g) { framedWord(g, "ID", true); });
  add(39, "info", 60, 60, true, [](Graphics &g) { framedWord(g, "INFO", false); });
  add(40, "info_on", 60, 60, true, [](Graphics &g) { framedWord(g, "INFO", true); });
  add(41, "lock", 53, 20, false, [](Graphics &g) {
    roundedOutlineWord(g, {0, 0, 53, 20}, "lock", Palette::lightestGrey);
  });
  add(42, "lock_on", 53, 20, false, [](Graphics &g) {
    roundedOutlineWord(g, {0, 0, 53, 20}, "lock", Palette::blue);
  });
  // Channel legends: each name over its meter (meters 5 px in from the legend).
  add(43, "order_5_1", 126, 35, false, [](Graphics &g) {
    legend(g, {"L", "R", "C", "LFE", "Ls", "Rs"}, 9.5f, 35.0f);
  });
  add(44, "order_7_1", 126, 35, false, [](Graphics &g) {
    legend(g, {"L", "R", "C", "LFE", "Lm", "Rm", "Ls", "Rs"}, 9.5f, 35.0f);
  });
  add(45, "order_4_0_4", 126, 35, false, [](Graphics &g) {
    legend(g, {"L", "R", "Ls", "Rs", "Lt", "Rt", "Lts", "Rts"}, 9.5f, 35.0f);
  });
  add(46, "order_5_1_2", 126, 35, false, [](Graphics &g) {
    legend(g, {"L", "R", "C", "LFE", "Ls", "Rs", "Ltm", "Rtm"}, 9.5f, 35.0f);
  });
  add(47, "orientation_upright", 46, 46, false, [](Graphics &g) { microphone(g, 0.0f, true, false, false); });
  add(48, "orientation_hanging", 46, 46, false, [](Graphics &g) { microphone(g, pi, true, true, false); });
  add(49, "orientation_lying_up", 46, 46, false,
      [](Graphics &g) { microphone(g, pi / 2.0f, true, false, true); });
  add(50, "orientation_lying_down", 46, 46, false,
      [](Graphics &g) { microphone(g, pi / 2.0f, false, false, true); });
  add(54, "dravel_mode_left", 193, 20, false, [](Graphics &g) { modeSwitch(g, false); });
  add(55, "dravel_mode_right", 193, 20, false, [](Graphics &g) { modeSwitch(g, true); });
  add(56, "divider", 221, 2, false, [](Graphics &g) {
    // Transparent at both ends and solid between 15 and 85 percent, about x 33 to 188, so the line
    // fades out towards the sides.
    juce::ColourGradient rule(Palette::lightGrey.withAlpha(0.0f), 0.0f, 0.0f,
                              Palette::lightGrey.withAlpha(0.0f), 221.0f, 0.0f, false);
    rule.addColour(0.15, Palette::lightestGrey);
    rule.addColour(0.85, Palette::lightestGrey);
    g.setGradientFill(rule);
    g.fillRect(0, 0, 221, 2);
  });
  // One mode pill with two pictures: the unlit one at index and the lit one at index + 1, which is
  // why the indexes below go up in twos.
  struct Mode {
    int index;
    const char *word, *onName;
  };
  for (const Mode &m : {Mode{57, "ambisonics", "ambisonics_on"}, Mode{59, "pattern", "pattern_on"},
                        Mode{61, "surround", "surround_on"}, Mode{63, "unprocessed", "unprocessed_on"}}) {
    // The drawing functions run after this loop has ended, so each captures its own copy of the
    // word; a reference to m would no longer be valid by then.
    const juce::String word(m.word);
    add(m.index, m.word, 93, 20, false, [word](Graphics &g) { pill(g, {0, 0, 93, 20}, word, false); });
    add(m.index + 1, m.onName, 93, 20, false, [word](Graphics &g) { pill(g, {0, 0, 93, 20}, word, true); });
  }
  add(65, "mute", 46, 46, false, [](Graphics &g) { ringButton(g, 46, "MUTE", Palette::lightGrey, false); });
  add(66, "mute_on", 46, 46, false, [](Graphics &g) { ringButton(g, 46, "MUTE", Palette::red, true); });
  add(75, "pad", 46, 46, false, [](Graphics &g) { ringButton(g, 46, "PAD", Palette::lightGrey, false); });
  // Both pad steps are green and differ only in the last argument, which is also what sets the lit
  // mute button apart along with its colour.
  add(76, "pad_10", 46, 46, false, [](Graphics &g) { ringButton(g, 46, "PAD", Palette::green, false); });
  add(77, "pad_20", 46, 46, false, [](Graphics &g) { ringButton(g, 46, "PAD", Palette::green, true); });
  add(78, "minimise", 50, 30, true, [](Graphics &g) { chromeButton(g, false, false); });
  add(79, "minimise_over", 50, 30, true, [](Graphics &g) { chromeButton(g, true, false); });
  add(81, "head_front", 46, 46, false, headFront);
  add(82, "head_above", 46, 46, false, headAbove);
  add(83, "settings", 52, 52, false, [](Graphics &g) { gear(g, false); });
  add(84, "settings_on", 52, 52, false, [](Graphics &g) { gear(g, true); });
  add(85, "network_good", 35, 20, false, [](Graphics &g) { arrows(g, Palette::green); });
  add(86, "network_bad", 35, 20, false, [](Graphics &g) { arrows(g, Palette::red); });
  add(87, "head_profile", 46, 46, false, headProfile);
}

}  // namespace

// The two lists are filled group by group, so the order by index that callers are promised comes
// from the sort. Equal indexes would end up in no particular order, so each must be used once.
std::vector<Picture> pictures() {
  std::vector<Picture> list;
  addControlPictures(list);
  addPanelPictures(list);
  std::sort(list.begin(), list.end(), [](const Picture &a, const Picture &b) { return a.index < b.index; });
  return list;
}

// Drawn in a 256 x 256 space and scaled: at size 64 the factor is 0.25 and the tile covers 2 to
// 62. The transform stays on g after the return, so anything drawn there later is scaled too.
void drawIcon(juce::Graphics &g, int size) {
  const float s = float(size) / 256.0f;
  g.addTransform(juce::AffineTransform::scale(s));
  const R tile(8.0f, 8.0f, 240.0f, 240.0f);
  juce::ColourGradient ground(Palette::lightGrey, 128.0f, 8.0f, Palette::darkestGrey, 128.0f, 248.0f, false);
  g.setGradientFill(ground);
  g.fillRoundedRectangle(tile, 44.0f);
  g.setColour(Palette::lightestGrey);
  // The 4 px line is centred 2 px inside the tile's edge, so it lies wholly within the tile; the
  // radius shrinks by the same 2 px to keep the corners parallel.
  g.drawRoundedRectangle(tile.reduced(2.0f), 42.0f, 4.0f);
  // A capsule in a polar ring.
  g.setColour(Palette::blue);
  g.drawEllipse(48.0f, 48.0f, 160.0f, 160.0f, 10.0f);
  g.setColour(Palette::green);
  // Centred at (128, 118), 10 units above the centre of the blue ring, so the two circles are
  // deliberately not concentric.
  g.drawEllipse(78.0f, 68.0f, 100.0f, 100.0f, 6.0f);
  g.setColour(Palette::text);
  g.fillRoundedRectangle(110.0f, 96.0f, 36.0f, 96.0f, 16.0f);
  g.setColour(Palette::darkGrey);
  // Four slots at y 104, 114, 124 and 134, all in the upper half of the capsule, which makes that
  // end look like the grille.
  for (int i = 0; i < 4; ++i)
    g.fillRect(114.0f, 104.0f + 10.0f * float(i), 28.0f, 4.0f);
}

}  // namespace Artwork
