// The large pictures: the window's background, the work area's panel frames
// with the scales and captions of the widgets placed on them, the speaker
// maps, the head-orientation frame and the preamplifier's panel. Panel
// pictures are drawn in their own coordinates; the window positions of the
// widgets on them come from the layout (OrvelaLayout.h and the placement
// tables of the work area), less the panel's own position.
#include "ArtworkDrawing.h"

#include "OrvelaLayout.h"

#include <algorithm>
#include <cmath>

namespace Artwork {

namespace {

using juce::Graphics;
using juce::Path;
using juce::PathStrokeType;
using R = juce::Rectangle<float>;
using namespace OrvelaLayout;
constexpr float pi = juce::MathConstants<float>::pi;

void background(Graphics &g) {
  g.fillAll(Palette::workArea);
  g.setColour(Palette::titleStrip);
  g.fillRect(0, 0, windowWidth, titleStripHeight);
  g.setColour(Palette::header);
  g.fillRect(0, titleStripHeight, windowWidth, headerBottom + 1 - titleStripHeight);
  g.setColour(Palette::darkGrey.darker(0.15f));
  g.fillRect(0, headerBottom + 1, deviceColumnWidth, windowHeight - headerBottom);
  g.setColour(Palette::darkestGrey);
  g.fillRect(deviceColumnWidth, headerBottom + 1, workAreaLeft - deviceColumnWidth,
             windowHeight - headerBottom);
  g.setColour(Palette::lightGrey.withAlpha(0.5f));
  g.fillRect(0, titleStripHeight - 1, windowWidth, 1);
  // The application's name at the left of the title strip, clear of the
  // menu bar at x 175.
  const auto nameFont = captionFont(14.0f, 0.18f);
  const float nameWidth = nameFont.getStringWidthFloat("ORVELA ");
  caption(g, "ORVELA", {14.0f, 0.0f, nameWidth, 44.0f}, 14.0f, Palette::text,
          juce::Justification::centredLeft, 0.18f);
  caption(g, "CONTROL", {14.0f + nameWidth, 0.0f, 160.0f - nameWidth, 44.0f}, 14.0f, Palette::lightestGrey,
          juce::Justification::centredLeft, 0.18f);
  // The maker's mark in the middle: a ring around a capsule, and the name.
  const float cx = 520.0f;
  g.setColour(Palette::blue);
  g.drawEllipse(cx - 10.0f, 12.0f, 20.0f, 20.0f, 2.0f);
  g.setColour(Palette::text);
  g.fillRoundedRectangle(cx - 2.5f, 16.0f, 5.0f, 12.0f, 2.5f);
  caption(g, "KESTOV AUDIO", {cx + 16.0f, 0.0f, 140.0f, 44.0f}, 13.0f, Palette::lightestGrey,
          juce::Justification::centredLeft, 0.25f);
  // The work area's heading, in the row of the mode buttons.
  caption(g, "OUTPUT", {float(workAreaLeft) + 16.0f, 124.0f, 100.0f, 24.0f}, 14.0f, Palette::lightestGrey,
          juce::Justification::centredLeft, 0.15f);
}

// Offsets into a panel picture from window coordinates.
struct Panel {
  int x;
  R at(float wx, float wy, float w, float h) const { return {wx - float(x), wy - float(panelTop), w, h}; }
};

void gainArea(Graphics &g, const Panel &p, float sliderX, float boxX, const juce::String &title) {
  sliderSlot(g, p.at(sliderX, 228.0f, 13.0f, 234.0f), title);
  valueWell(g, p.at(boxX, 477.0f, 70.0f, 20.0f));
}

void padScale(Graphics &g, const Panel &p, float dotsX) {
  const char *steps[] = {"0 dB",
                         "\xe2\x88\x92"
                         "10 dB",
                         "\xe2\x88\x92"
                         "20 dB"};
  for (int k = 0; k < 3; ++k) {
    const R dot = p.at(dotsX, 326.0f + 16.0f * float(k), 7.0f, 7.0f);
    g.setColour(Palette::darkestGrey);
    g.fillEllipse(dot.expanded(1.5f));
    caption(g, utf8(steps[k]), {dot.getRight() + 5.0f, dot.getCentreY() - 6.0f, 40.0f, 12.0f}, 10.0f,
            Palette::lightestGrey, juce::Justification::centredLeft);
  }
}

// Where the head-orientation group lies on a panel, with the clearance the
// panel keeps from it.
R headGroupNotch(const Panel &p) {
  const float c = float(headGroupClearance);
  return p.at(float(headGroupX) - c, float(headGroupY) - c, float(headGroupWidth) + 2.0f * c,
              float(headGroupHeight) + 2.0f * c);
}

void micGainPanel(Graphics &g, int width, bool gain, float muteX, float padDotsX, bool headGroup) {
  g.fillAll(Palette::workArea);
  const Panel p{197};
  const R area{0.0f, 0.0f, float(width), float(panelHeight)};
  if (headGroup)
    notchedPanelFrame(g, area, headGroupNotch(p), "mic");
  else
    panelFrame(g, area, "mic");
  if (gain)
    gainArea(g, p, 239.0f, 210.0f, "gain");
  if (padDotsX > 0.0f) {
    caption(g, "mute", p.at(muteX, 282.0f, 46.0f, 14.0f), 10.0f, Palette::lightestGrey);
    caption(g, "pad", p.at(muteX, 369.0f, 46.0f, 14.0f), 10.0f, Palette::lightestGrey);
    padScale(g, p, padDotsX);
  }
}

std::vector<int> meterRow(int first, int count) {
  std::vector<int> xs;
  for (int k = 0; k < count; ++k)
    xs.push_back(first + 15 * k);
  return xs;
}

std::vector<juce::String> numbers(int from, int count) {
  std::vector<juce::String> list;
  for (int k = 0; k < count; ++k)
    list.push_back(juce::String(from + k));
  return list;
}

// The orientation column of the multi-capsule panels: the four mounting dots
// with their captions and the orientation button's well. The captions are
// set as tall as the panels' titles and share one width, condensed so that
// the longest fits between the frame and the dots: two pixels clear of the
// frame's line, ending three short of the dots. Condensing thins the
// upright strokes by the same factor; a second pass, shifted by the width
// they lost, gives them back their weight.
void mounting(Graphics &g, const Panel &p) {
  const char *names[] = {"up", "down", "end up", "end down"};
  const float left = 6.0f, right = p.at(370.0f, 0.0f, 0.0f, 0.0f).getX() - 4.0f;
  juce::Font font = captionFont(titleTextHeight);
  const float stem = 0.065f * font.getHeightInPoints();  // the regular weight's upright stroke
  float scale = 1.0f;
  for (const char *name : names)
    scale = std::min(scale, (right - left - stem) / font.getStringWidthFloat(name));
  font.setHorizontalScale(scale);
  const float lost = stem * (1.0f - scale);
  g.setFont(font);
  for (int i = 0; i < 4; ++i) {
    const R dot = p.at(370.0f, 223.0f + 16.0f * float(i), 7.0f, 7.0f);
    g.setColour(Palette::darkestGrey);
    g.fillEllipse(dot.expanded(1.5f));
    g.setColour(Palette::text);
    const R area(left, dot.getCentreY() - 7.0f, right - left, 14.0f);
    for (const float shift : {0.0f, -lost})
      g.drawText(names[i], area.translated(shift, 0.0f), juce::Justification::centredRight, false);
  }
}

void meterPanelUnprocessed(Graphics &g) {
  g.fillAll(Palette::workArea);
  panelFrame(g, {0.0f, 0.0f, 211.0f, float(panelHeight)}, "unprocessed");
  meterGroup(g, 377, meterRow(437, 8), numbers(1, 8), "ch.", ScaleSide::left);
}

void meterPanelProcessed(Graphics &g) {
  const Panel p{332};
  notchedPanelFrame(g, {0.0f, 0.0f, 211.0f, float(panelHeight)}, headGroupNotch(p), "processed");
  mounting(g, p);
  // The format's channel order shows above the meters (its own legend).
  meterGroup(g, p.x, meterRow(452, 4), numbers(1, 4), "ch.", ScaleSide::left);
}

void meterPanelSurround(Graphics &g) {
  const Panel p{332};
  // The two frames share one line, right of the orientation button and
  // left of the first meter.
  notchedPanelFrame(g, {0.0f, 0.0f, 104.0f, float(panelHeight)}, headGroupNotch(p), "mode");
  mounting(g, p);
  panelFrame(g, {99.0f, 0.0f, 436.0f, float(panelHeight)}, "surround");
  // Left of the meters stands the orientation button: the figures go right.
  meterGroup(g, p.x, meterRow(437, 8), numbers(1, 8), "ch.", ScaleSide::right);
  valueWell(g, p.at(665.0f, 200.0f, 133.0f, 20.0f));
}

void meterPanelPattern(Graphics &g) {
  const Panel p{332};
  notchedPanelFrame(g, {0.0f, 0.0f, 346.0f, float(panelHeight)}, headGroupNotch(p), "pattern control");
  mounting(g, p);
  gainArea(g, p, 450.0f, 420.0f, "make up gain");
  caption(g, "pattern", p.at(504.0f, 218.0f, 70.0f, 14.0f), 10.0f, Palette::lightestGrey);
  valueWell(g, p.at(504.0f, 235.0f, 70.0f, 20.0f));
  caption(g, "width", p.at(504.0f, 460.0f, 70.0f, 14.0f), 10.0f, Palette::lightestGrey);
  valueWell(g, p.at(504.0f, 477.0f, 70.0f, 20.0f));
  meterGroup(g, p.x, meterRow(617, 2), {"L", "R"}, "", ScaleSide::left);
}

void singleMeterPanel(Graphics &g, int panelX, int width, const char *title, const std::vector<int> &xs,
                      const juce::String &group) {
  g.fillAll(Palette::workArea);
  panelFrame(g, {0.0f, 0.0f, float(width), float(panelHeight)}, title);
  meterGroup(g, panelX, xs, {"F", "B"}, group, ScaleSide::left);
}

void processedPanel(Graphics &g, bool pattern) {
  g.fillAll(Palette::workArea);
  const Panel p{618};
  panelFrame(g, {0.0f, 0.0f, pattern ? 257.0f : 160.0f, float(panelHeight)},
             pattern ? "processed" : "clip protection");
  gainArea(g, p, 660.0f, 632.0f, "gain");
  if (pattern) {
    caption(g, "pattern", p.at(708.0f, 460.0f, 70.0f, 14.0f), 10.0f, Palette::lightestGrey);
    valueWell(g, p.at(708.0f, 477.0f, 70.0f, 20.0f));
    const R circle = p.at(695.0f, 299.0f, 100.0f, 100.0f);
    g.setColour(Palette::darkestGrey);
    g.fillEllipse(circle);
    g.setColour(Palette::blue.withAlpha(0.35f));
    g.drawEllipse(circle.reduced(25.0f), 1.0f);
    g.drawLine(circle.getCentreX(), circle.getY(), circle.getCentreX(), circle.getBottom(), 1.0f);
    g.drawLine(circle.getX(), circle.getCentreY(), circle.getRight(), circle.getCentreY(), 1.0f);
    g.setColour(Palette::blue);
    g.drawEllipse(circle, 1.5f);
    meterGroup(g, p.x, {829}, {"out"}, "ch. 3", ScaleSide::left);
  } else {
    meterGroup(g, p.x, {714, 729}, {"F", "B"}, "ch. 3  4", ScaleSide::left);
  }
}

// The head-orientation frame: a knob well at the left of each row, and its
// caption over the row's value box, in the size of the panels' titles. The
// frame's line runs at the picture's edge, clear of the knobs (which start
// one pixel in).
void headPanel(Graphics &g) {
  const R body = R(0.0f, 0.0f, float(headGroupWidth), float(headGroupHeight)).reduced(0.5f);
  g.setColour(Palette::darkGrey);
  g.fillRoundedRectangle(body, 6.0f);
  g.setColour(Palette::lightGrey);
  g.drawRoundedRectangle(body, 6.0f, 1.0f);
  const char *names[] = {"tilt", "rotation", "roll"};
  for (int i = 0; i < 3; ++i) {
    const float knobY = 19.0f + 65.0f * float(i);
    const R box(58.0f, knobY + 24.0f, 46.0f, 20.0f);
    caption(g, names[i], {box.getCentreX() - 27.0f, box.getY() - 19.0f, 54.0f, 17.0f}, titleTextHeight,
            Palette::lightestGrey);
    const R well(1.0f, knobY, 52.0f, 52.0f);
    g.setColour(Palette::darkestGrey);
    g.fillEllipse(well.reduced(1.0f));
    valueWell(g, box);
  }
}

// A round speaker map: the listening circle, a head seen from above, and the
// speakers of a layout (angle clockwise from the front; height speakers on
// an inner ring in teal).
struct Speaker {
  const char *name;
  float degrees;
  bool height;
};

void speakerMap(Graphics &g, std::initializer_list<Speaker> speakers) {
  const float c = 120.0f;
  g.setColour(Palette::darkestGrey.withAlpha(0.85f));
  g.fillEllipse(6.0f, 6.0f, 228.0f, 228.0f);
  g.setColour(Palette::lightGrey);
  g.drawEllipse(24.0f, 24.0f, 192.0f, 192.0f, 1.0f);
  g.setColour(Palette::lightGrey.withAlpha(0.5f));
  g.drawEllipse(60.0f, 60.0f, 120.0f, 120.0f, 1.0f);
  // The head, nose to the front.
  g.setColour(Palette::lightestGrey);
  g.fillEllipse(c - 14.0f, c - 16.0f, 28.0f, 32.0f);
  Path nose;
  nose.addTriangle(c - 5.0f, c - 15.0f, c + 5.0f, c - 15.0f, c, c - 22.0f);
  g.fillPath(nose);
  g.fillEllipse(c - 18.0f, c - 5.0f, 6.0f, 10.0f);
  g.fillEllipse(c + 12.0f, c - 5.0f, 6.0f, 10.0f);
  for (const auto &s : speakers) {
    const float a = s.degrees * pi / 180.0f;
    const float r = s.height ? 60.0f : 96.0f;
    const float x = c + r * std::sin(a), y = c - r * std::cos(a);
    Path box;
    box.addRoundedRectangle(x - 8.0f, y - 6.0f, 16.0f, 12.0f, 2.5f);
    const auto turn = juce::AffineTransform::rotation(a, x, y);
    g.setColour(s.height ? Palette::teal : Palette::blue);
    g.fillPath(box, turn);
    const float lr = s.height ? 60.0f - 22.0f : 96.0f + 18.0f;
    const float lx = c + lr * std::sin(a), ly = c - lr * std::cos(a);
    caption(g, s.name, {lx - 16.0f, ly - 7.0f, 32.0f, 14.0f}, 10.0f, Palette::text);
  }
}

void preampPanel(Graphics &g) {
  const float w = 714.0f, h = 415.0f;
  // The channel meters' empty bars are darkGrey: the ground is a step lighter.
  g.setColour(Palette::midGrey);
  g.fillRoundedRectangle(R(0.5f, 0.5f, w - 1.0f, h - 1.0f), 6.0f);
  g.setColour(Palette::lightGrey);
  g.drawRoundedRectangle(R(0.5f, 0.5f, w - 1.0f, h - 1.0f), 6.0f, 1.0f);
  const float strip = float(stripLeft - preampLeft);
  for (int i = 0; i < 8; ++i) {
    const float x = strip + float(channelWidth * i);
    if (i > 0) {
      g.setColour(Palette::darkestGrey.withAlpha(0.6f));
      g.fillRect(x - 0.5f, 8.0f, 1.0f, h - 16.0f);
    }
    // The meter's scale, left of its bar: 0 dB at the bar's top, the floor
    // at the meter's bottom.
    const float meterX = x + float(channelMeterX);
    const float barX = meterX + float(channelMeterWidth - channelBarWidth) / 2.0f;
    const float top = float(channelBarTop), bottom = float(channelMeterHeight);
    for (int db = 0; db >= -60; db -= 10) {
      const float y = top + (bottom - top) * float(-db) / 60.0f;
      g.setColour(Palette::lightGrey);
      g.fillRect(barX - 5.0f, y - 0.5f, 4.0f, 1.0f);
      caption(g, juce::String(-db), {barX - 30.0f, y - 5.0f, 24.0f, 10.0f}, 9.0f, Palette::lightestGrey,
              juce::Justification::centredRight);
    }
    caption(g, juce::String(i + 1), {x, bottom, float(channelWidth), 14.0f}, 12.0f, Palette::text);
    // The gain knob's well.
    const float knobCx = x + float(channelKnobSize) / 2.0f,
                knobCy = float(channelKnobY) + float(channelKnobSize) / 2.0f;
    g.setColour(Palette::darkestGrey);
    g.fillEllipse(knobCx - 36.0f, knobCy - 36.0f, 72.0f, 72.0f);
    caption(g, "gain", {knobCx - 20.0f, knobCy + 14.0f, 40.0f, 12.0f}, 9.0f, Palette::lightestGrey);
    caption(g, "trim", {x + 4.0f, 366.0f, 28.0f, 14.0f}, 10.0f, Palette::lightestGrey,
            juce::Justification::centredLeft);
  }
}

}  // namespace

void addPanelPictures(std::vector<Picture> &list) {
  const auto add = [&](int index, const char *name, int w, int h, bool rgb, bool interlaced,
                       std::function<void(Graphics &)> draw) {
    list.push_back({index, name, w, h, rgb, interlaced, std::move(draw)});
  };
  add(23, "preamp_panel", 714, 415, false, true, preampPanel);
  add(26, "speakers_5_1", 240, 240, false, true, [](Graphics &g) {
    speakerMap(g, {{"L", -30, false},
                   {"R", 30, false},
                   {"C", 0, false},
                   {"LFE", 15, true},
                   {"Ls", -110, false},
                   {"Rs", 110, false}});
  });
  add(27, "speakers_7_1", 240, 240, false, true, [](Graphics &g) {
    speakerMap(g, {{"L", -30, false},
                   {"R", 30, false},
                   {"C", 0, false},
                   {"LFE", 15, true},
                   {"Lm", -90, false},
                   {"Rm", 90, false},
                   {"Ls", -140, false},
                   {"Rs", 140, false}});
  });
  add(28, "speakers_4_0_4", 240, 240, false, true, [](Graphics &g) {
    speakerMap(g, {{"L", -30, false},
                   {"R", 30, false},
                   {"Ls", -110, false},
                   {"Rs", 110, false},
                   {"Lt", -45, true},
                   {"Rt", 45, true},
                   {"Lts", -135, true},
                   {"Rts", 135, true}});
  });
  add(29, "speakers_5_1_2", 240, 240, false, true, [](Graphics &g) {
    speakerMap(g, {{"L", -30, false},
                   {"R", 30, false},
                   {"C", 0, false},
                   {"LFE", 15, true},
                   {"Ls", -110, false},
                   {"Rs", 110, false},
                   {"Ltm", -90, true},
                   {"Rtm", 90, true}});
  });
  add(32, "background", windowWidth, windowHeight, true, true, background);
  add(51, "mic_panel_scale", 120, panelHeight, true, false,
      [](Graphics &g) { micGainPanel(g, 120, false, 213, 268, false); });
  add(52, "mic_panel_gain_scale", 180, panelHeight, true, false,
      [](Graphics &g) { micGainPanel(g, 180, true, 267, 323, false); });
  add(53, "mic_panel_gain", 120, panelHeight, true, false,
      [](Graphics &g) { micGainPanel(g, 120, true, 267, 0, true); });
  add(67, "meters_front_back", 100, panelHeight, true, false, [](Graphics &g) {
    singleMeterPanel(g, 512, 100, "meters", {551, 566}, "ch. 1  2");
  });
  add(68, "clip_protection", 160, panelHeight, true, false, [](Graphics &g) { processedPanel(g, false); });
  add(69, "processed", 257, panelHeight, true, false, [](Graphics &g) { processedPanel(g, true); });
  // The gain area of the single-capsule pattern view: its slider stands
  // over its value box.
  add(70, "unprocessed_gain", 173, panelHeight, true, false, [](Graphics &g) {
    singleMeterPanel(g, 439, 173, "unprocessed", {551, 566}, "ch. 1  2");
    gainArea(g, Panel{439}, 481.0f, 452.0f, "gain");
  });
  add(71, "meters_processed", 211, panelHeight, false, true, meterPanelProcessed);
  add(72, "meters_pattern", 346, panelHeight, false, true, meterPanelPattern);
  add(73, "meters_surround", 535, panelHeight, false, true, meterPanelSurround);
  add(74, "meters_unprocessed", 211, panelHeight, true, true, meterPanelUnprocessed);
  add(80, "head_orientation", 112, 222, false, false, headPanel);
}

}  // namespace Artwork
