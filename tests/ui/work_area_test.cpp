// The work area's layout tables: which controls show, where the movable
// ones go and which pictures the panels take, for each kind, mode, sample
// rate and firmware; and the header texts of the selection.
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <typeinfo>

namespace {

class WorkAreaTest : public ::testing::Test {
 protected:
  WorkAreaTest() { main.startsWorker = false; }

  // Puts a responding device of `kind` into the map and selects it by name.
  void select(KestovAudioDeviceType kind, std::uint32_t rate = 48000, int major = 3, int minor = 1,
              bool responding = true, bool locked = false) {
    KestovAudioDevice record;
    record.name = "dev";
    record.kind = kind;
    record.sampleRate = rate;
    record.encoding = 24;
    record.firmwareMajor = std::uint8_t(major);
    record.firmwareMinor = std::uint8_t(minor);
    record.responding = responding;
    record.locked = locked;
    record.unprocessedLevel = 7.0f;
    record.patternLevel = 11.0f;
    {
      std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
      main.davedControl.devices["dev"] = record;
    }
    main.currentDeviceName = "dev";
  }
  int metersShown() {
    return int(std::count_if(main.meters.begin(), main.meters.end(), [](auto &m) { return m.isVisible(); }));
  }
  std::vector<int> meterXs() {
    std::vector<int> xs;
    for (size_t k = 0; k < main.meters.size(); ++k)
      if (main.meters[k].isVisible()) {
        xs.push_back(main.meters[k].getX());
        EXPECT_EQ(main.meters[k].getBounds().withX(0), juce::Rectangle<int>(0, 235, 9, 220));
        EXPECT_EQ(main.peakLights[k].getBounds(), juce::Rectangle<int>(main.meters[k].getX() + 1, 221, 7, 7));
        EXPECT_TRUE(main.peakLights[k].isVisible());
      }
    return xs;
  }
  bool modeButtonsShown() {
    return main.unprocessedModeButton.isVisible() && main.ambisonicsModeButton.isVisible() &&
           main.surroundModeButton.isVisible() && main.patternModeButton.isVisible();
  }

  MainComponent main;
};

TEST_F(WorkAreaTest, StepOneHidesTheWorkAreaUnlessTheDeviceCanBeWorked) {
  struct Case {
    const char *name;
    int mode;
    bool responding, networkValid;
    std::uint32_t rate;
    bool active, modeButtons;
  };
  const Case cases[] = {
      {"responding at 48 kHz", 1, true, true, 48000, true, true},
      {"at 96 kHz: no mode buttons", 1, true, true, 96000, true, false},
      {"not responding", 1, false, true, 48000, false, false},
      {"equal interfaces", 1, true, false, 48000, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    select(KestovAudioDeviceType::Sferon, c.rate, 3, 1, c.responding);
    main.networkSettingsValid = c.networkValid;
    main.updateMicControlsComponents(c.mode, 1);
    EXPECT_EQ(main.micGainPanel.isVisible(), c.active);
    EXPECT_EQ(main.meterPanel.isVisible(), c.active);
    EXPECT_EQ(metersShown(), c.active ? 8 : 0);
    EXPECT_EQ(modeButtonsShown(), c.modeButtons);
    EXPECT_EQ(main.lockButton.isVisible(), c.modeButtons);
    EXPECT_EQ(main.dividerLine.isVisible(), c.modeButtons);
  }
}

TEST_F(WorkAreaTest, MultiCapsuleModesPlacePanelsMetersAndGroups) {
  struct Case {
    int mode;
    juce::Rectangle<int> panel;
    int picture;
    std::vector<int> xs;
    bool orientation, surround, pattern;
  };
  const Case cases[] = {
      {1, {377, 150, 211, 360}, 0, {437, 452, 467, 482, 497, 512, 527, 542}, false, false, false},
      {2, {332, 150, 211, 360}, 1, {452, 467, 482, 497}, true, false, false},
      {5, {332, 150, 535, 360}, 2, {437, 452, 467, 482, 497, 512, 527, 542}, true, true, false},
      {3, {332, 150, 346, 360}, 3, {617, 632}, true, false, true},
  };
  select(KestovAudioDeviceType::Sferon);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    main.updateMicControlsComponents(c.mode, 1);
    EXPECT_EQ(main.meterPanel.getBounds(), c.panel);
    EXPECT_EQ(main.meterPanel.getImage(), main.meterPanelImages[size_t(c.picture)]);
    EXPECT_EQ(meterXs(), c.xs);
    EXPECT_EQ(main.micGainPanel.getBounds(), juce::Rectangle<int>(197, 150, 120, 360));
    EXPECT_EQ(main.muteButton.getBounds(), juce::Rectangle<int>(267, 235, 46, 46));
    EXPECT_FALSE(main.padButton.isVisible());
    EXPECT_FALSE(main.processedPanel.isVisible());
    EXPECT_EQ(main.micOrientationButton.isVisible(), c.orientation);
    EXPECT_EQ(main.headOrientationPanel.isVisible(), c.orientation);  // firmware 3.1
    EXPECT_EQ(main.surroundLayoutDiagram.isVisible(), c.surround);
    EXPECT_EQ(main.directivityDrawer.isVisible(), c.pattern);
    EXPECT_EQ(main.outputLevelSlider.isVisible(), c.pattern);
    if (c.pattern) {
      EXPECT_EQ(main.directivityDrawer.getBounds(), juce::Rectangle<int>(490, 300, 100, 100));
      EXPECT_EQ(main.angleBox.getBounds(), juce::Rectangle<int>(504, 477, 70, 20));
      EXPECT_EQ(main.outputLevelBox.getBounds(), juce::Rectangle<int>(420, 477, 70, 20));
    }
  }
}

TEST_F(WorkAreaTest, FirmwareDecidesTheNewerMultiCapsuleControls) {
  struct Case {
    int major, minor;
    bool full, format;
  };
  const Case cases[] = {{3, 0, false, false},
                        {4, 0, false, false},
                        {3, 1, true, false},
                        {3, 9, true, true},
                        {4, 12, true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(juce::String(c.major) + "." + juce::String(c.minor));
    select(KestovAudioDeviceType::Sferon, 48000, c.major, c.minor);
    main.updateMicControlsComponents(2, 1);
    EXPECT_EQ(main.headOrientationPanel.isVisible(), c.full);
    EXPECT_EQ(main.tiltKnob.isVisible(), c.full);
    EXPECT_EQ(main.micOrientationButtons[3].isEnabled(), c.full);
    EXPECT_EQ(main.ambisonicFormatCombo.isVisible(), c.format);
    main.updateMicButtonImage(0);
    EXPECT_EQ(main.micOrientationButtons[3].findColour(juce::TextButton::buttonColourId),
              c.full ? main.lookAndFeel.lightestGrey : main.lookAndFeel.lightestGrey.darker());
  }
}

TEST_F(WorkAreaTest, SingleCapsuleModes) {
  select(KestovAudioDeviceType::Dravel);
  main.updateMicControlsComponents(1, 2);
  EXPECT_FALSE(modeButtonsShown());
  EXPECT_TRUE(main.dravelModeSelector.isVisible());
  EXPECT_EQ(main.dravelModeSelector.getImage(), main.dravelModeImages[0]);
  EXPECT_EQ(main.micGainPanel.getBounds(), juce::Rectangle<int>(197, 150, 180, 360));
  EXPECT_EQ(main.padButton.getBounds(), juce::Rectangle<int>(267, 322, 46, 46));
  EXPECT_EQ(main.meterPanel.getBounds(), juce::Rectangle<int>(512, 150, 100, 360));
  EXPECT_EQ(main.processedPanel.getImage(), main.processedPanelImages[0]);
  EXPECT_EQ(main.padLevelButtons[2].getBounds(), juce::Rectangle<int>(323, 358, 7, 7));
  EXPECT_EQ(main.dravelGainSlider.getBounds(), juce::Rectangle<int>(239, 228, 13, 234));
  EXPECT_EQ(meterXs(), (std::vector<int>{551, 566, 714, 729}));
  // The mode level shows the device's level of its mode, placed even when
  // the pattern mode was never shown.
  EXPECT_TRUE(main.modeLevelSlider.isVisible());
  EXPECT_EQ(main.modeLevelSlider.getBounds(), juce::Rectangle<int>(660, 228, 14, 234));
  EXPECT_EQ(main.modeLevelBox.getValue(), 7.0);
  EXPECT_FALSE(main.directivityDrawer.isVisible());

  main.updateMicControlsComponents(3, 2);
  EXPECT_EQ(main.dravelModeSelector.getImage(), main.dravelModeImages[1]);
  EXPECT_EQ(main.muteButton.getBounds(), juce::Rectangle<int>(213, 235, 46, 46));
  EXPECT_EQ(main.meterPanel.getBounds(), juce::Rectangle<int>(439, 150, 173, 360));
  EXPECT_EQ(main.processedPanel.getBounds(), juce::Rectangle<int>(618, 150, 257, 360));
  EXPECT_EQ(main.dravelGainBox.getBounds(), juce::Rectangle<int>(452, 477, 70, 20));
  // The gain panel shows the pad scale only: the slider stands over its box
  // in the gain area of the meter panel, as tall as in the other views.
  EXPECT_EQ(main.dravelGainSlider.getBounds(), juce::Rectangle<int>(481, 228, 13, 234));
  EXPECT_EQ(meterXs(), (std::vector<int>{551, 566, 829}));
  EXPECT_EQ(main.directivityDrawer.getBounds(), juce::Rectangle<int>(695, 299, 100, 100));
  EXPECT_EQ(main.modeLevelBox.getValue(), 11.0);
  EXPECT_FALSE(main.angleSlider.isVisible());
}

TEST_F(WorkAreaTest, CalibrationScreenForEveryKindAndThePreamplifier) {
  for (const auto kind : {KestovAudioDeviceType::None, KestovAudioDeviceType::Sferon,
                          KestovAudioDeviceType::Dravel, KestovAudioDeviceType::Octrel}) {
    SCOPED_TRACE(int(kind));
    select(kind, 48000, 3, 1, /*responding=*/false);
    main.updateMicControlsComponents(4, int(kind));
    EXPECT_EQ(meterXs(), (std::vector<int>{210, 292, 374, 456, 538, 620, 702, 784}));
    EXPECT_FALSE(main.micGainPanel.isVisible());
  }
  select(KestovAudioDeviceType::Octrel);
  main.updateMicControlsComponents(1, 3);
  EXPECT_TRUE(main.preampBackground.isVisible());
  EXPECT_TRUE(main.channelStrip.isVisible());
  EXPECT_EQ(main.preampBackground.getBounds(), juce::Rectangle<int>(176, 105, 714, 415));
}

TEST_F(WorkAreaTest, PadAndOrientationPicturesAndHeaderTexts) {
  main.updatePadButtonImage(5);
  EXPECT_EQ(main.padButton.getNormalImage(), main.padImages[0]);
  EXPECT_EQ(main.padLevelButtons[0].findColour(juce::TextButton::buttonColourId), main.lookAndFeel.green);
  EXPECT_EQ(main.padLevelButtons[1].findColour(juce::TextButton::buttonColourId),
            main.lookAndFeel.lightestGrey);
  EXPECT_EQ(main.padLevelButtons[2].findColour(juce::TextButton::buttonColourId),
            main.lookAndFeel.lightestGrey);
  main.updatePadButtonImage(2);
  EXPECT_EQ(main.padButton.getNormalImage(), main.padImages[2]);
  main.updateMicButtonImage(7);
  EXPECT_EQ(main.micOrientationButton.getNormalImage(), main.micOrientationImages[0]);

  main.updateSampleRateLabel();
  EXPECT_EQ(main.sampleRateLabel.getText(), "Sample Rate: n/a kHz");
  select(KestovAudioDeviceType::Sferon, 44100);
  main.updateSampleRateLabel();
  main.updateBitDepthLabel();
  EXPECT_EQ(main.sampleRateLabel.getText(), "Sample Rate: 44 kHz");
  EXPECT_EQ(main.bitDepthLabel.getText(), "Bit Depth: 24 bits");
  main.currentDeviceName = "gone";
  main.updateSampleRateLabel();
  EXPECT_EQ(main.sampleRateLabel.getText(), "Sample Rate: 0 kHz");
}

TEST_F(WorkAreaTest, SlidersStartWhereTheirTableSays) {
  EXPECT_EQ(main.patternSlider.getValue(), 50.0);
  EXPECT_EQ(main.patternBox.getValue(), 50.0);
  EXPECT_EQ(main.angleSlider.getValue(), 0.0);
  for (auto *s : {&main.dravelGainSlider, &main.modeLevelSlider, &main.outputLevelBox, &main.rotationKnob,
                  &main.tiltBox, &main.rollKnob})
    EXPECT_EQ(s->getValue(), 0.0);
  main.rotationBox.setValue(12.0);
  EXPECT_EQ(main.rotationBox.getTextFromValue(12.0), juce::String(juce::CharPointer_UTF8("12\xc2\xb0")));
  main.surroundLayoutCombo.setText("4.0.4");
  EXPECT_EQ(main.surroundLayoutCombo.getSelectedItemIndex(), 3);
  main.ambisonicFormatCombo.setText("FuMa");
  EXPECT_EQ(main.ambisonicFormatCombo.getSelectedItemIndex(), 1);
}

}  // namespace

namespace {

// Every layout as the window paints it, written to build/<tree>/ui-shots/
// to be looked at, and checked at flat points.
TEST_F(WorkAreaTest, LayoutSnapshots) {
  struct Case {
    const char *file;
    KestovAudioDeviceType kind;
    int mode;
  };
  const Case cases[] = {
      {"sferon_unprocessed", KestovAudioDeviceType::Sferon, 1},
      {"sferon_ambisonics", KestovAudioDeviceType::Sferon, 2},
      {"sferon_pattern", KestovAudioDeviceType::Sferon, 3},
      {"sferon_surround", KestovAudioDeviceType::Sferon, 5},
      {"dravel_unprocessed", KestovAudioDeviceType::Dravel, 1},
      {"dravel_pattern", KestovAudioDeviceType::Dravel, 3},
      {"preamplifier", KestovAudioDeviceType::Octrel, 1},
      {"calibration", KestovAudioDeviceType::Sferon, 4},
  };
  const juce::File folder(UI_SHOTS_DIR);
  folder.createDirectory();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    select(c.kind, 48000, 3, 9);
    main.updateMicControlsComponents(c.mode, int(c.kind));
    for (size_t k = 0; k < main.meters.size(); ++k)
      main.meters[k].setLevel(-60.0f + 7.0f * float(k));
    main.peakLights[0].trigger();
    main.overlay.setVisible(c.mode == 4);
    const auto shot = main.createComponentSnapshot(main.getLocalBounds(), true, 1.0f);
    juce::FileOutputStream out(folder.getChildFile(juce::String(c.file) + ".png"));
    out.setPosition(0);
    out.truncate();
    juce::PNGImageFormat().writeImageToStream(shot, out);
    if (c.kind != KestovAudioDeviceType::Octrel) {
      const auto &light = main.peakLights[0];
      EXPECT_TRUE(coloursNear(shot.getPixelAt(light.getBounds().getCentreX(), light.getBounds().getCentreY()),
                              c.mode == 4 ? juce::Colour(0xffdc2b54).overlaidWith(juce::Colour(0x66808080))
                                          : juce::Colour(0xffdc2b54)));
      // Meter 2 at -46 dB: its lowest rows are blue, its top empty.
      const auto &meter = main.meters[2];
      if (meter.isVisible() && c.mode != 4) {
        EXPECT_EQ(shot.getPixelAt(meter.getX() + 4, meter.getBottom() - 2), juce::Colour(0xff4f94d2));
        EXPECT_EQ(shot.getPixelAt(meter.getX() + 4, meter.getY() + 2), juce::Colour(0xff232323));
      }
    }
    main.overlay.setVisible(false);
  }
}

}  // namespace

namespace {

TEST_F(WorkAreaTest, SelectingADeviceFollowsItsRecordAndMovesTheMetering) {
  EXPECT_TRUE(main.meteringSubscriptionPending.exchange(false));  // the constructor's empty selection
  select(KestovAudioDeviceType::Sferon, 48000, 3, 0);
  {
    std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
    auto &record = main.davedControl.devices["dev"];
    record.dspMode = MicDSPMode::Surround;
    record.surroundLayout = 2;
    record.ambisonicFormat = 1;
  }
  main.setCurrentDevice("dev");
  EXPECT_EQ(main.deviceNameLabel.getText(), "dev");
  EXPECT_EQ(main.sampleRateLabel.getText(), "Sample Rate: 48 kHz");
  EXPECT_TRUE(main.surroundLayoutDiagram.isVisible());
  EXPECT_EQ(main.surroundLayoutDiagram.getImage(), main.surroundLayoutImages[2]);
  EXPECT_EQ(main.channelOrderLegend.getImage(), main.channelOrderImages[2]);
  EXPECT_EQ(main.surroundLayoutCombo.getSelectedItemIndex(), 2);
  EXPECT_EQ(main.formatOrderLegend.getImage(), main.formatOrderImages[1]);
  EXPECT_FALSE(main.surroundLayoutCombo.isItemEnabled(4));  // "4.0.4" needs 3.1
  EXPECT_TRUE(main.meteringSubscriptionPending.exchange(false));
  EXPECT_EQ(main.davedControl.meteringDeviceName, "dev");
  EXPECT_EQ(main.copyInputs().currentDeviceName, "dev");

  main.setCurrentDevice("gone");
  EXPECT_EQ(main.currentDeviceName, "N/A");
  EXPECT_EQ(main.deviceNameLabel.getText(), "N/A");
  EXPECT_FALSE(main.meterPanel.isVisible());
  EXPECT_EQ(main.davedControl.meteringDeviceName, "N/A");
  EXPECT_TRUE(main.meteringSubscriptionPending.exchange(false));
}

}  // namespace

namespace {

// The pixels of `picture`, shown at `origin`, that lie in `area` (window
// coordinates): whether all are `colour`.
bool allPixelsAre(const juce::Image &picture, juce::Point<int> origin, juce::Rectangle<int> area,
                  juce::Colour colour) {
  const auto local = (area - origin).getIntersection(picture.getBounds());
  for (int y = local.getY(); y < local.getBottom(); ++y)
    for (int x = local.getX(); x < local.getRight(); ++x)
      if (picture.getPixelAt(x, y) != colour)
        return false;
  return true;
}

// The multi-capsule views with the head-orientation group: the gain panel
// and the meter panel step aside for its frame, and under the orientation
// button the meter panel shows its plain body (no figure of the scale).
TEST_F(WorkAreaTest, TheHeadGroupAndTheOrientationButtonHideNothingOfThePanels) {
  select(KestovAudioDeviceType::Sferon, 48000, 3, 9);
  for (const int mode : {2, 3, 5}) {
    SCOPED_TRACE(mode);
    main.updateMicControlsComponents(mode, 1);
    ASSERT_TRUE(main.headOrientationPanel.isVisible());
    const auto head = main.headOrientationPanel.getBounds();
    for (auto *panel : {&main.micGainPanel, &main.meterPanel}) {
      const auto &picture = panel->getImage();
      // The picture's own ground, outside its frame.
      EXPECT_TRUE(allPixelsAre(picture, panel->getPosition(), head, picture.getPixelAt(0, 0)))
          << (panel == &main.micGainPanel ? "gain panel" : "meter panel");
    }
    const auto button = main.micOrientationButton.getBounds();
    const auto &meters = main.meterPanel.getImage();
    const auto origin = main.meterPanel.getPosition();
    EXPECT_TRUE(allPixelsAre(meters, origin, button,
                             meters.getPixelAt(button.getX() - origin.x, button.getY() - origin.y)));
  }
}

// A caption's ink: a channel brighter than halfway between the panels' body
// and their captions' grey.
bool isInk(juce::Colour c) {
  return c.getAlpha() > 200 && std::max({c.getRed(), c.getGreen(), c.getBlue()}) > 0x60;
}

// The rows of `picture` within `area` (its own coordinates) that hold a
// caption's ink, outside `skip`, as runs of adjacent rows: their heights.
std::vector<int> inkRunHeights(const juce::Image &picture, juce::Rectangle<int> area,
                               const std::vector<juce::Rectangle<int>> &skip = {}) {
  std::vector<int> heights;
  int last = -2;
  for (int y = area.getY(); y < area.getBottom(); ++y) {
    bool ink = false;
    for (int x = area.getX(); x < area.getRight() && !ink; ++x) {
      if (std::any_of(skip.begin(), skip.end(), [&](auto &r) { return r.contains(x, y); }))
        continue;
      ink = isInk(picture.getPixelAt(x, y));
    }
    if (!ink)
      continue;
    if (y == last + 1)
      ++heights.back();
    else
      heights.push_back(1);
    last = y;
  }
  return heights;
}

// The head group's three captions are set at least as large as the panels'
// titles ("MIC" above them), which is the largest lettering of the panels.
TEST_F(WorkAreaTest, TheHeadGroupsCaptionsAreAsLargeAsThePanelTitles) {
  const auto title = inkRunHeights(main.micGainPanelImages[0], {5, 3, 110, 24});
  ASSERT_EQ(title.size(), 1u);
  const auto &picture = main.headOrientationPanel.getImage();
  const auto origin = main.headOrientationPanel.getPosition();
  std::vector<juce::Rectangle<int>> controls;
  for (auto *c : std::initializer_list<juce::Component *>{&main.tiltKnob, &main.rotationKnob, &main.rollKnob,
                                                          &main.tiltBox, &main.rotationBox, &main.rollBox})
    controls.push_back(c->getBounds() - origin);
  const auto captions = inkRunHeights(picture, picture.getBounds().reduced(3), controls);
  ASSERT_EQ(captions.size(), 3u);
  for (const int height : captions)
    EXPECT_GE(height, title[0]);
}

// The title's lettering of a panel picture (its first 24 rows).
int titleHeight(const juce::Image &picture) {
  const auto title = inkRunHeights(picture, {5, 3, picture.getWidth() - 10, 24});
  EXPECT_EQ(title.size(), 1u);
  return title.empty() ? 0 : title.front();
}

// The distance in pixels (along either axis) between the lettering in `area`
// of `picture` and its frame, within `reach` pixels around the area; 0 where
// they touch. The frame is every pixel other than the panel's `body` that is
// joined, pixel to pixel, to the ground outside it at `outside`; the
// lettering is every other pixel of the area that is not the body.
int distanceFromTheFrame(const juce::Image &picture, juce::Rectangle<int> area, juce::Point<int> outside,
                         juce::Colour body, int reach) {
  const auto box = area.expanded(reach).getIntersection(picture.getBounds());
  std::vector<char> frame(size_t(box.getWidth() * box.getHeight()), 0);
  const auto at = [&](juce::Point<int> q) -> char & {
    return frame[size_t((q.y - box.getY()) * box.getWidth() + q.x - box.getX())];
  };
  std::vector<juce::Point<int>> todo{outside};
  at(outside) = 1;
  while (!todo.empty()) {
    const auto q = todo.back();
    todo.pop_back();
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const juce::Point<int> n(q.x + dx, q.y + dy);
        if (box.contains(n) && at(n) == 0 && picture.getPixelAt(n.x, n.y) != body) {
          at(n) = 1;
          todo.push_back(n);
        }
      }
  }
  int nearest = reach + 1;
  for (int y = area.getY(); y < area.getBottom(); ++y)
    for (int x = area.getX(); x < area.getRight(); ++x) {
      const auto c = picture.getPixelAt(x, y);
      if (c == body)
        continue;
      if (at({x, y}) != 0) {
        if (isInk(c))
          return 0;
        continue;
      }
      for (int fy = box.getY(); fy < box.getBottom(); ++fy)
        for (int fx = box.getX(); fx < box.getRight(); ++fx)
          if (at({fx, fy}) != 0)
            nearest = std::min(nearest, std::max(std::abs(fx - x), std::abs(fy - y)));
    }
  return nearest;
}

// The mounting captions left of the orientation dots ("up" to "end down")
// are as large as the panel's title, and between them and the frame's lines
// (its left side, and the step it takes for the head group below them) the
// panel shows at least two pixels of its plain body.
TEST_F(WorkAreaTest, TheMountingCaptionsAreAsLargeAsThePanelTitlesAndClearOfTheFrame) {
  select(KestovAudioDeviceType::Sferon, 48000, 3, 9);
  for (const int mode : {2, 3, 5}) {
    SCOPED_TRACE(mode);
    main.updateMicControlsComponents(mode, 1);
    const auto &picture = main.meterPanel.getImage();
    const auto origin = main.meterPanel.getPosition();
    const auto first = main.micOrientationButtons.front().getBounds() - origin;
    const auto last = main.micOrientationButtons.back().getBounds() - origin;
    // From the picture's left edge to the dots' sockets, from just above the
    // first dot down to the head group.
    const juce::Rectangle<int> column(0, first.getY() - 8, first.getX() - 2,
                                      main.headOrientationPanel.getY() - origin.y - (first.getY() - 8));
    ASSERT_GT(column.getBottom(), last.getBottom());
    const auto body = picture.getPixelAt(10, first.getY() - 10);
    EXPECT_GE(distanceFromTheFrame(picture, column, {0, first.getCentreY()}, body, 6), 3);
    const auto heights = inkRunHeights(picture, column);
    ASSERT_EQ(heights.size(), 4u);
    for (const int height : heights)
      EXPECT_GE(height, titleHeight(picture));
  }
}

// The meter groups' "ch." captions, under the meters' own captions, are as
// large as their panel's title, in every view that shows them.
TEST_F(WorkAreaTest, TheChannelCaptionsAreAsLargeAsThePanelTitles) {
  struct View {
    KestovAudioDeviceType kind;
    int mode;
    juce::ImageComponent MainComponent::*panel;
  };
  const View views[] = {
      {KestovAudioDeviceType::Sferon, 1, &MainComponent::meterPanel},
      {KestovAudioDeviceType::Sferon, 2, &MainComponent::meterPanel},
      {KestovAudioDeviceType::Sferon, 5, &MainComponent::meterPanel},
      {KestovAudioDeviceType::Dravel, 1, &MainComponent::meterPanel},
      {KestovAudioDeviceType::Dravel, 1, &MainComponent::processedPanel},
      {KestovAudioDeviceType::Dravel, 3, &MainComponent::meterPanel},
      {KestovAudioDeviceType::Dravel, 3, &MainComponent::processedPanel},
  };
  for (const auto &view : views) {
    SCOPED_TRACE(testing::Message() << int(view.kind) << " mode " << view.mode);
    select(view.kind);
    main.updateMicControlsComponents(view.mode, int(view.kind));
    const auto &panel = main.*view.panel;
    ASSERT_TRUE(panel.isVisible());
    const auto &picture = panel.getImage();
    // The value boxes' wells share the rows: they lie under the boxes.
    std::vector<juce::Rectangle<int>> boxes;
    for (auto *child : main.getChildren())
      if (child->isVisible() && dynamic_cast<juce::Slider *>(child) != nullptr)
        boxes.push_back(child->getBounds() - panel.getPosition());
    const int below = OrvelaLayout::meterTop + OrvelaLayout::meterHeight + 16 - panel.getY();
    const auto captions =
        inkRunHeights(picture, {3, below, picture.getWidth() - 6, picture.getHeight() - 3 - below}, boxes);
    ASSERT_EQ(captions.size(), 1u);
    EXPECT_GE(captions.front(), titleHeight(picture));
  }
}

// What a user can click on: buttons, sliders (value boxes too), choosers,
// text fields, the menu bar, scroll bars and editable labels.
bool isControl(juce::Component &c) {
  if (dynamic_cast<juce::Button *>(&c) != nullptr || dynamic_cast<juce::Slider *>(&c) != nullptr ||
      dynamic_cast<juce::ComboBox *>(&c) != nullptr || dynamic_cast<juce::TextEditor *>(&c) != nullptr ||
      dynamic_cast<juce::MenuBarComponent *>(&c) != nullptr || dynamic_cast<juce::ScrollBar *>(&c) != nullptr)
    return true;
  const auto *label = dynamic_cast<juce::Label *>(&c);
  return label != nullptr && (label->isEditableOnSingleClick() || label->isEditableOnDoubleClick());
}

// A control or a picture as the window shows it, in window coordinates,
// clipped to the components that hold it.
struct Shown {
  juce::Component *component;
  juce::Rectangle<int> bounds;
  bool control;
};

void collectShown(juce::Component &window, juce::Component &parent, juce::Rectangle<int> clip,
                  std::vector<Shown> &out) {
  for (auto *child : parent.getChildren()) {
    if (!child->isVisible())
      continue;
    const auto bounds = window.getLocalArea(&parent, child->getBounds()).getIntersection(clip);
    if (bounds.isEmpty())
      continue;
    if (isControl(*child))
      out.push_back({child, bounds, true});
    else if (dynamic_cast<juce::ImageComponent *>(child) != nullptr)
      out.push_back({child, bounds, false});
    else
      collectShown(window, *child, bounds, out);
  }
}

// Whether `a` is drawn before (under) `b`: their order in the first parent
// they share.
bool liesUnder(juce::Component &window, juce::Component *a, juce::Component *b) {
  const auto chain = [&](juce::Component *c) {
    std::vector<juce::Component *> list;
    for (; c != nullptr && c != &window; c = c->getParentComponent())
      list.insert(list.begin(), c);
    return list;
  };
  const auto ca = chain(a), cb = chain(b);
  size_t i = 0;
  while (i < ca.size() && i < cb.size() && ca[i] == cb[i])
    ++i;
  if (i == ca.size() || i == cb.size())
    return false;
  auto *parent = ca[i]->getParentComponent();
  return parent->getIndexOfChildComponent(ca[i]) < parent->getIndexOfChildComponent(cb[i]);
}

// Whether a pixel of the window lies where both controls take the mouse.
bool bothTakeAPixel(juce::Component &window, const Shown &a, const Shown &b) {
  const auto shared = a.bounds.getIntersection(b.bounds);
  for (int y = shared.getY(); y < shared.getBottom(); ++y)
    for (int x = shared.getX(); x < shared.getRight(); ++x) {
      const auto pa = a.component->getLocalPoint(&window, juce::Point<int>(x, y));
      const auto pb = b.component->getLocalPoint(&window, juce::Point<int>(x, y));
      if (a.component->hitTest(pa.x, pa.y) && b.component->hitTest(pb.x, pb.y))
        return true;
    }
  return false;
}

// A preamplifier channel's gain box lies over its knob on purpose and turns
// it.
bool isGainBoxOver(juce::Component *box, juce::Component *knob) {
  const auto *top = dynamic_cast<TopSlider *>(box);
  return top != nullptr && &top->target == knob;
}

class LayoutOverlapTest : public WorkAreaTest {
 protected:
  std::string nameOf(juce::Component *c) {
    if (names.empty()) {
      auto &m = names;
#define NAMED(member) m[&main.member] = #member
      NAMED(closeButton), NAMED(minimiseButton), NAMED(identifyButton), NAMED(infoButton);
      NAMED(settingsButton), NAMED(networkStatusIcon), NAMED(networkStatusButton), NAMED(lockButton);
      NAMED(dividerLine), NAMED(unprocessedModeButton), NAMED(ambisonicsModeButton);
      NAMED(surroundModeButton), NAMED(patternModeButton), NAMED(dravelModeSelector);
      NAMED(dravelUnprocessedButton), NAMED(dravelPatternButton), NAMED(channelOrderLegend);
      NAMED(surroundLayoutDiagram), NAMED(surroundArrow), NAMED(surroundLayoutCombo);
      NAMED(ambisonicFormatCombo), NAMED(ambisonicFormatBack), NAMED(formatOrderLegend), NAMED(formatArrow);
      NAMED(micGainPanel), NAMED(muteButton), NAMED(padButton), NAMED(meterPanel), NAMED(processedPanel);
      NAMED(micOrientationButton), NAMED(dravelGainSlider), NAMED(dravelGainBox);
      NAMED(headOrientationPanel), NAMED(rotationBox), NAMED(rotationKnob), NAMED(tiltBox), NAMED(tiltKnob);
      NAMED(rollBox), NAMED(rollKnob), NAMED(tiltIcon), NAMED(rotationIcon), NAMED(rollIcon);
      NAMED(modeLevelSlider), NAMED(modeLevelBox), NAMED(outputLevelSlider), NAMED(outputLevelBox);
      NAMED(patternSlider), NAMED(patternBox), NAMED(angleSlider), NAMED(angleBox);
      NAMED(preampBackground), NAMED(calibrationSaveButton), NAMED(requestTempButton);
      NAMED(registerEditor), NAMED(valueEditor), NAMED(registerSendButton), NAMED(calibrationCodeEditor);
#undef NAMED
      m[main.menuBar.get()] = "menuBar";
      for (size_t k = 0; k < 8; ++k)
        m[&main.micTrimSliders[k]] = "micTrimSliders[" + std::to_string(k) + "]";
      for (size_t k = 0; k < 3; ++k)
        m[&main.padLevelButtons[k]] = "padLevelButtons[" + std::to_string(k) + "]";
      for (size_t k = 0; k < 4; ++k)
        m[&main.micOrientationButtons[k]] = "micOrientationButtons[" + std::to_string(k) + "]";
      auto &strip = main.channelStrip;
      for (size_t k = 0; k < 8; ++k) {
        const auto n = "[" + std::to_string(k) + "]";
        m[&strip.nameLabels[k]] = "channel nameLabels" + n;
        m[&strip.linkButtons[k]] = "channel linkButtons" + n;
        m[&strip.phantomButtons[k]] = "channel phantomButtons" + n;
        m[&strip.muteButtons[k]] = "channel muteButtons" + n;
        m[&strip.lowCutButtons[k]] = "channel lowCutButtons" + n;
        m[&strip.polarityButtons[k]] = "channel polarityButtons" + n;
        m[&strip.trimSliders[k]] = "channel trimSliders" + n;
        m[&strip.trimBoxes[k]] = "channel trimBoxes" + n;
        m[&strip.gainKnobs[k]] = "channel gainKnobs" + n;
        m[strip.gainBoxes[k].get()] = "channel gainBoxes" + n;
      }
    }
    const auto it = names.find(c);
    return it != names.end() ? it->second
                             : typeid(*c).name() + (" at " + c->getBounds().toString()).toStdString();
  }

  std::map<juce::Component *, std::string> names;

  // The overlaps of the layout shown now, one line each.
  std::vector<std::string> overlaps() {
    // The pictures and panels that lie behind the controls placed on them,
    // each on purpose: the panel frames, the rule that joins the mode
    // buttons, the mode switch's picture under its two click areas, the format chooser's pill, the drop-down
    // marks inside their choosers, the network icon under its invisible button and the head pictures inside
    // their knobs.
    const std::set<juce::Component *> behind = {&main.micGainPanel,         &main.meterPanel,
                                                &main.processedPanel,       &main.dividerLine,
                                                &main.headOrientationPanel, &main.preampBackground,
                                                &main.dravelModeSelector,   &main.ambisonicFormatBack,
                                                &main.surroundArrow,        &main.formatArrow,
                                                &main.networkStatusIcon,    &main.tiltIcon,
                                                &main.rotationIcon,         &main.rollIcon};
    std::vector<Shown> shown;
    collectShown(main, main, main.getLocalBounds(), shown);
    // The microphone controls stay visible under the preamplifier's panel,
    // which covers them.
    const auto &cover = main.preampBackground;
    std::erase_if(shown, [&](const Shown &s) {
      return cover.isVisible() && s.component != &cover && cover.getBounds().contains(s.bounds) &&
             liesUnder(main, s.component, const_cast<juce::ImageComponent *>(&cover));
    });
    std::vector<std::string> found;
    for (size_t i = 0; i < shown.size(); ++i)
      for (size_t j = i + 1; j < shown.size(); ++j) {
        const auto &a = shown[i], &b = shown[j];
        if ((!a.control && !b.control) || !a.bounds.intersects(b.bounds))
          continue;
        if (a.control && b.control &&
            (!bothTakeAPixel(main, a, b) || isGainBoxOver(a.component, b.component) ||
             isGainBoxOver(b.component, a.component)))
          continue;
        if (!a.control && behind.count(a.component) != 0 && liesUnder(main, a.component, b.component))
          continue;
        if (!b.control && behind.count(b.component) != 0 && liesUnder(main, b.component, a.component))
          continue;
        found.push_back(nameOf(a.component) + " " + a.bounds.toString().toStdString() + " and " +
                        nameOf(b.component) + " " + b.bounds.toString().toStdString());
      }
    return found;
  }
};

// Every kind, every view of it (the calibration screen too), visited one
// after the other on one window so that what an earlier view placed is
// there too, forwards and backwards: no two controls share a pixel, and no
// picture lies over a control or under one unless it is a panel made to.
TEST_F(LayoutOverlapTest, NoTwoShownControlsOverlapInAnyViewOfAnyKind) {
  struct View {
    const char *name;
    KestovAudioDeviceType kind;
    int mode;
    std::uint32_t rate;
  };
  const View views[] = {
      {"no device", KestovAudioDeviceType::None, 1, 48000},
      {"Sferon unprocessed", KestovAudioDeviceType::Sferon, 1, 48000},
      {"Sferon unprocessed at 96 kHz", KestovAudioDeviceType::Sferon, 1, 96000},
      {"Sferon ambisonics", KestovAudioDeviceType::Sferon, 2, 48000},
      {"Sferon surround", KestovAudioDeviceType::Sferon, 5, 48000},
      {"Sferon pattern", KestovAudioDeviceType::Sferon, 3, 48000},
      {"Sferon calibration", KestovAudioDeviceType::Sferon, 4, 48000},
      {"Dravel unprocessed", KestovAudioDeviceType::Dravel, 1, 48000},
      {"Dravel pattern", KestovAudioDeviceType::Dravel, 3, 48000},
      {"Dravel calibration", KestovAudioDeviceType::Dravel, 4, 48000},
      {"Octrel", KestovAudioDeviceType::Octrel, 1, 48000},
      {"Octrel calibration", KestovAudioDeviceType::Octrel, 4, 48000},
      {"no device, calibration", KestovAudioDeviceType::None, 4, 48000},
  };
  const auto visit = [&](const View &v) {
    SCOPED_TRACE(v.name);
    // Firmware 3.9 shows every control of the multi-capsule microphone.
    select(v.kind, v.rate, 3, 9);
    main.updateMicControlsComponents(v.mode, int(v.kind));
    EXPECT_EQ(overlaps(), std::vector<std::string>{});
  };
  for (const auto &v : views)
    visit(v);
  for (auto it = std::rbegin(views); it != std::rend(views); ++it)
    visit(*it);
}

}  // namespace
