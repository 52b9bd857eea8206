// The preamplifier's channel strips: what each control raises and with which
// values, the twins, the meters' reset row and their drawing.
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

namespace {

class ChannelStripTest : public ::testing::Test {
 protected:
  ChannelStripTest() { main.startsWorker = false; }
  void click(juce::Button &button) {
    button.triggerClick();
    deliverPendingMessages();
  }
  static bool take(std::atomic<bool> &flag) { return flag.exchange(false); }

  MainComponent main;
  ChannelStrip &strip = main.channelStrip;
};

TEST_F(ChannelStripTest, LowCutStepsRoundAndRaisesEachTime) {
  for (int expected : {1, 2, 3, 0}) {
    click(strip.lowCutButtons[3]);
    EXPECT_TRUE(take(main.lowCutPending[3]));
    EXPECT_EQ(strip.lowCutSelection[3], expected);
    EXPECT_EQ(main.copyInputs().lowCut[3], expected);
    EXPECT_EQ(strip.lowCutButtons[3].getNormalImage(), strip.lowCutImages[size_t(expected)]);
  }
  EXPECT_FALSE(take(main.lowCutPending[2]));
}

TEST_F(ChannelStripTest, PairAndGainRequestsCarryBothChannelsAndTheLink) {
  click(strip.muteButtons[4]);
  EXPECT_TRUE(take(main.channelPairPending[2]));
  click(strip.phantomButtons[5]);
  EXPECT_TRUE(take(main.channelPairPending[2]));
  const auto in = main.copyInputs();
  EXPECT_TRUE(in.phantom[5]);
  EXPECT_FALSE(in.phantom[4]);
  EXPECT_TRUE(in.channelMuted[4]);
  EXPECT_FALSE(in.channelMuted[5]);

  strip.gainKnobs[2].setValue(54.0, juce::sendNotificationSync);
  EXPECT_EQ(strip.gainBoxes[2]->getValue(), 54.0);
  EXPECT_FALSE(take(main.channelGainPending[2]));
  click(strip.linkButtons[2]);
  EXPECT_TRUE(take(main.channelGainPending[2]));
  EXPECT_TRUE(main.copyInputs().channelLinked[2]);
  EXPECT_EQ(main.copyInputs().channelGains[2], 54.0);

  strip.trimBoxes[1].setValue(2.0, juce::sendNotificationSync);
  EXPECT_EQ(strip.trimSliders[1].getValue(), 2.0);
  EXPECT_FALSE(take(main.channelTrimPending[1]));
  strip.trimSliders[1].onDragEnd();
  EXPECT_TRUE(take(main.channelTrimPending[1]));
  EXPECT_EQ(main.copyInputs().channelTrims[1], 2.0);
  // The switch buttons exist but are never added.
  EXPECT_EQ(strip.switchButtons[0].getParentComponent(), nullptr);
}

TEST_F(ChannelStripTest, APressInTheReadOutRowResetsEveryMeter) {
  {
    // Before its first layout a strip has no read-out areas.
    ChannelStrip fresh(main);
    fresh.channelMeters[0].feed(-10.0f);
    const juce::MouseEvent event(juce::Desktop::getInstance().getMainMouseSource(), {30.0f, 10.0f},
                                 juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &fresh, &fresh,
                                 juce::Time::getCurrentTime(), {30.0f, 10.0f}, juce::Time::getCurrentTime(),
                                 1, false);
    fresh.mouseDown(event);
    EXPECT_EQ(fresh.channelMeters[0].maxLevel, -10.0f);
  }
  const auto press = [&](int x, int y) {
    const juce::MouseEvent event(juce::Desktop::getInstance().getMainMouseSource(), {float(x), float(y)},
                                 juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &strip, &strip,
                                 juce::Time::getCurrentTime(), {float(x), float(y)},
                                 juce::Time::getCurrentTime(), 1, false);
    strip.mouseDown(event);
  };
  const auto fill = [&] {
    for (auto &meter : strip.channelMeters)
      meter.feed(-10.0f);
  };
  fill();
  press(28 + 88 * 7 + 5, 33);
  for (auto &meter : strip.channelMeters)
    EXPECT_EQ(meter.maxLevel, -100.0f);
  fill();
  press(28 + 5, 34);  // below the row
  EXPECT_EQ(strip.channelMeters[0].maxLevel, -10.0f);
}

TEST_F(ChannelStripTest, AHeldMinusThreeIsRedWithTheClipBar) {
  MicPreMeter meter;
  meter.setSize(32, 172);
  EXPECT_EQ(meter.readout(), "-Inf");
  meter.feed(-3.0f);
  EXPECT_EQ(meter.readout(), "-3.0");
  juce::Image image(juce::Image::ARGB, 32, 172, true, juce::SoftwareImageType());
  {
    juce::Graphics g(image);
    meter.paintEntireComponent(g, true);
  }
  EXPECT_EQ(image.getPixelAt(16, 29), juce::Colour(0xffdc2b54));   // the clip bar
  EXPECT_EQ(image.getPixelAt(16, 170), juce::Colour(0xff00ab71));  // the bar
  meter.feed(-100.0f);
  EXPECT_LT(meter.level, -3.0f);
  EXPECT_EQ(meter.maxLevel, -3.0f);  // held
}

// Values that round to zero read "0.0": a held level just below 0 dB, and
// a trim stepped back to zero from -3 dB (a hair off zero in doubles), on
// the strip and on the calibration screen.
TEST_F(ChannelStripTest, ReadOutsNeverShowMinusZero) {
  MicPreMeter meter;
  meter.feed(-0.04f);
  EXPECT_EQ(meter.readout(), "0.0");
  meter.feed(-0.0f);
  EXPECT_EQ(meter.readout(), "0.0");
  auto &box = strip.trimBoxes[0];
  box.setValue(-3.0, juce::dontSendNotification);
  for (int step = 0; step < 30; ++step)
    box.setValue(box.getValue() + 0.1, juce::dontSendNotification);
  EXPECT_EQ(box.getTextFromValue(box.getValue()), "0.0 dB");
  EXPECT_EQ(box.getTextFromValue(-0.0), "0.0 dB");
  EXPECT_EQ(box.getTextFromValue(-1.5), "-1.5 dB");
  EXPECT_EQ(main.micTrimSliders[0].getTextFromValue(-0.04), "0.0 dB");
}

// The gain box over its knob, with the mouse as the window system delivers
// it: presses, drags and releases through the strip's own window.
class GainBoxGestureTest : public ChannelStripTest {
 protected:
  GainBoxGestureTest() {
    main.stopTimer();
    own.setBounds(0, 0, 704, 415);
    own.addToDesktop(0);
    own.setVisible(true);
  }
  ~GainBoxGestureTest() override { own.removeFromDesktop(); }
  void mouse(juce::Point<int> at, bool down) {
    const auto mods = down ? juce::ModifierKeys::leftButtonModifier : juce::ModifierKeys::noModifiers;
    own.getPeer()->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at.toFloat(),
                                    juce::ModifierKeys(mods), 1.0f, 0.0f, juce::Time::currentTimeMillis());
    ++steps;
    deliverPendingMessages();
  }
  // The box's text, and its editor while it is edited.
  juce::Label &boxLabel(int i) {
    auto *label = dynamic_cast<juce::Label *>(own.gainBoxes[size_t(i)]->getChildComponent(0));
    EXPECT_NE(label, nullptr);
    return *label;
  }

  ChannelStrip own{main};
  int steps = 0;
};

TEST_F(GainBoxGestureTest, ADragOnTheBoxTurnsTheKnobAndItsEndRaisesTheGain) {
  auto &knob = own.gainKnobs[3];
  knob.setValue(0.0, juce::sendNotificationSync);
  const auto centre = own.gainBoxes[3]->getBounds().getCentre();
  mouse(centre, true);
  for (int dy = 10; dy <= 100; dy += 10)
    mouse(centre.translated(0, -dy), true);
  EXPECT_FALSE(take(main.channelGainPending[3]));  // not before the drag ends
  mouse(centre.translated(0, -100), false);
  // 100 of the knob's 250 pixels of vertical drag: 0.4 of its 62 dB range.
  EXPECT_EQ(knob.getValue(), 25.0);
  EXPECT_EQ(own.gainBoxes[3]->getValue(), 25.0);
  EXPECT_TRUE(take(main.channelGainPending[3]));
  EXPECT_EQ(main.copyInputs().channelGains[3], 25.0);
  EXPECT_FALSE(boxLabel(3).isBeingEdited());
}

TEST_F(GainBoxGestureTest, ADoubleClickEditsTheBoxAndLeavesTheKnob) {
  auto &knob = own.gainKnobs[5];
  knob.setValue(10.0, juce::sendNotificationSync);
  const auto centre = own.gainBoxes[5]->getBounds().getCentre();
  for (int click = 0; click < 2; ++click) {
    mouse(centre, true);
    mouse(centre, false);
  }
  EXPECT_TRUE(boxLabel(5).isBeingEdited());
  auto *editor = boxLabel(5).getCurrentTextEditor();
  ASSERT_NE(editor, nullptr);
  editor->setText("20", false);
  boxLabel(5).hideEditor(false);
  EXPECT_EQ(own.gainBoxes[5]->getValue(), 20.0);
  EXPECT_EQ(knob.getValue(), 20.0);
}

}  // namespace
