// The real program against the simulated host, as a user meets it: the host
// (daved-hostsim --all, its devices in a peer namespace) and the application
// share the test's private namespace and X server; the host's command channel
// changes the devices and its journal shows what each device received.
#include "app_process_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace app_process;

TEST_F(AppWithHost, TheThreeDevicesAppearAndEachKindIdentifiesAndShowsItsOwnControls) {
  ASSERT_TRUE(listed());
  const auto background = EMBEDDED_PICTURE(res32_background_png);
  EXPECT_LT(differingPixels(shot("e2e_device_list"), background, row(3).reduced(10)), 50)
      << "a fourth device";

  // Each kind draws controls of its own: the work area comes to differ from
  // every kind's shown before (it may still show the last one's at first).
  const juce::Rectangle<int> work{180, 110, 700, 400};
  std::map<std::string, juce::Image> controls;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(select(i));
    // Identify reaches the device shown: that names the row's device.
    const std::string identified = identify();
    ASSERT_FALSE(identified.empty());
    EXPECT_EQ(controls.count(identified), 0u) << identified << " was listed twice";
    juce::Image picture;
    int closest = -1;
    EXPECT_TRUE(eventually([&] {
      picture = shot("e2e_" + identified);
      closest = -1;
      for (const auto &[name, other] : controls) {
        const int d = differingPixels(picture, other, work);
        closest = closest < 0 ? d : std::min(closest, d);
      }
      return closest < 0 || closest > 5000;
    })) << identified
        << " differs from a kind before it in only " << closest << " pixels";
    controls[identified] = picture;
  }
  ASSERT_EQ(controls.size(), 3u);

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

// The height of the first meter's bar (the Sferon's W meter) in a screenshot.
int meterHeight(const juce::Image &s) {
  return countPixels(s, {455, 225, 5, 235}, blue) / 5;
}

TEST_F(AppWithHost, TheSferonEchoesASliderAndShowsSetLevels) {
  // Steady quiet levels before any metering reaches the window.
  ASSERT_EQ(host.ask("levels sim-sferon-1 101 101 101 101 101 101 101 101"),
            std::vector<std::string>{"levels sim-sferon-1 steady"});
  ASSERT_TRUE(listed());
  ASSERT_TRUE(selectDevice("sim-sferon-1"));

  // Dragging the gain slider's thumb up sends the device a parameter with
  // its value; the device's echo is what the box then shows.
  const juce::Rectangle<int> box{205, 475, 80, 28};
  const auto before = shot("e2e_slider_before");
  const size_t from = host.journal("sim-sferon-1").size();
  std::vector<SimulatedHost::Received> sets;
  const auto readSets = [&] {
    sets.clear();
    for (auto &r : host.journal("sim-sferon-1", from))
      if (r.type == 0x000b && r.bytes.size() >= 8)
        sets.push_back(r);
    return !sets.empty();
  };
  ASSERT_TRUE(retryStep(
      [&] {
        output("xdotool mousemove " + std::to_string(g["X"] + 245) + " " + std::to_string(g["Y"] + 455) +
               " mousedown 1 mousemove " + std::to_string(g["X"] + 245) + " " + std::to_string(g["Y"] + 400) +
               " mousemove " + std::to_string(g["X"] + 245) + " " + std::to_string(g["Y"] + 340) +
               " mouseup 1");
      },
      readSets));
  // The drag sends values as it goes: the last one is known once the box
  // shows the echo and no more are sent.
  juce::Image moved;
  EXPECT_TRUE(eventually([&] {
    moved = shot("e2e_slider_moved");
    const size_t sent = sets.size();
    return differingPixels(moved, before, box) > 30 &&
           keepsHolding([&] { return readSets() && sets.size() == sent; });
  })) << "parameter sets: "
      << sets.size();
  ASSERT_FALSE(sets.empty());
  const std::uint8_t parameter = sets.back().bytes[5];
  const std::uint8_t value = sets.back().bytes[7];
  for (const auto &r : sets)
    EXPECT_EQ(r.bytes[5], parameter) << "the drag moved one parameter";
  EXPECT_EQ(parameter, 4) << "the gain";
  EXPECT_TRUE(eventually([&] {
    const auto previous = moved;
    moved = shot("e2e_slider_moved");
    return differingPixels(moved, previous, box) == 0;
  }));
  // The box follows the device: a gain set on the device itself shows, and
  // setting the dragged value back shows exactly what the drag showed.
  const int other = value == 30 ? 38 : 30;
  ASSERT_EQ(host.ask("set sim-sferon-1 4 " + std::to_string(other)),
            std::vector<std::string>{"sim-sferon-1 parameter 4 = " + std::to_string(other)});
  EXPECT_TRUE(eventually([&] { return differingPixels(shot("e2e_slider_device"), moved, box) > 30; }));
  ASSERT_EQ(host.ask("set sim-sferon-1 4 " + std::to_string(value)).size(), 1u);
  EXPECT_TRUE(eventually([&] { return differingPixels(shot("e2e_slider_back"), moved, box) == 0; }));
  // The same parameter carries the mute switch, which the MUTE button shows.
  const juce::Rectangle<int> mute{268, 237, 44, 44};
  ASSERT_EQ(host.ask("set sim-sferon-1 4 128").size(), 1u);
  EXPECT_TRUE(eventually([&] { return differingPixels(shot("e2e_muted"), moved, mute) > 100; }));
  ASSERT_EQ(host.ask("set sim-sferon-1 4 64").size(), 1u);
  EXPECT_TRUE(eventually([&] { return differingPixels(shot("e2e_unmuted"), moved, mute) == 0; }));
  // Meters: -50 dB, then -10 dB on every channel.
  const int quiet = meterHeight(shot("e2e_meter_quiet"));
  ASSERT_EQ(host.ask("levels sim-sferon-1 21 21 21 21 21 21 21 21").size(), 1u);
  int loud = 0;
  EXPECT_TRUE(eventually([&] {
    loud = meterHeight(shot("e2e_meter_loud"));
    return loud > quiet + 50;
  })) << quiet
      << " px at -50 dB, " << loud << " px at -10 dB";

  ::kill(app.pid, SIGINT);
  EXPECT_EQ(app.waitForExit(), 0);
}

}  // namespace
