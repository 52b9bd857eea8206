// The firmware window of the real program against the simulated host: a
// file chosen in JUCE's own dialog, driven as a user drives it, uploaded to
// the simulated microphone, the device's new version in the window's title;
// then a factory revert. What the window shows at each step is compared with
// the same window drawn in process in that state.
#include "ControlClock.h"
#include "MainComponent.h"
#include "app_process_support.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace app_process;

const char *const kSferon = "sim-sferon-1";
// Where the firmware window lies in the main window.
const juce::Rectangle<int> kPanel{310, 60, 450, 120};

// The panel's pixels, row by row, from a picture of it at `origin`.
using Panel = std::vector<juce::uint32>;
Panel panelPixels(const juce::Image &image, juce::Point<int> origin) {
  Panel pixels;
  pixels.reserve(size_t(kPanel.getWidth() * kPanel.getHeight()));
  const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
  for (int y = 0; y < kPanel.getHeight(); ++y)
    for (int x = 0; x < kPanel.getWidth(); ++x)
      pixels.push_back(data.getPixelColour(origin.x + x, origin.y + y).getARGB());
  return pixels;
}

// How many pixels differ by more than rounding.
int panelDifference(const Panel &a, const Panel &b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const juce::uint32 p = a[i], q = b[i];
    for (int shift = 0; shift < 32; shift += 8) {
      if (std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)) > 2) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The firmware window in a state, drawn here by the program's own code,
// for the selected simulated microphone.
class ExpectedPanels {
 public:
  ExpectedPanels() {
    main.startsWorker = false;
    main.stopTimer();
    main.dfuWindow.stopTimer();
    main.currentDeviceName = kSferon;
    main.dfuWindow.setVisible(true);
  }
  Panel draw(int major, int minor, const std::function<void(MainComponent &)> &state) {
    KestovAudioDevice record;
    record.name = kSferon;
    record.kind = KestovAudioDeviceType::Sferon;
    record.firmwareMajor = std::uint8_t(major);
    record.firmwareMinor = std::uint8_t(minor);
    {
      std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
      main.davedControl.devices[kSferon] = record;
      main.davedControl.markDevicesChanged();
    }
    // Every state starts from an idle window.
    DFUWindow &dfu = main.dfuWindow;
    dfu.targetName = kSferon;
    dfu.updateStage = dfu.revertStage = 0;
    dfu.lastActionWasRevert = false;
    main.firmwareUpdatePending = false;
    main.firmwareResetWaitStart = ControlSeam::TimePoint{};
    main.davedControl.dfuStartAcknowledged = 0;
    main.davedControl.awaitingFirmwareChange = false;
    main.davedControl.revertAcknowledged = false;
    state(main);
    dfu.timerCallback();
    return panelPixels(dfu.createComponentSnapshot(dfu.getLocalBounds(), true, 1.0f), {0, 0});
  }

 private:
  MainComponent main;
};

struct AppFirmware : ::testing::Test {
  void SetUp() override {
    ASSERT_GE(host.fd, 0) << "daved-hostsim's command channel did not open";
    ASSERT_TRUE(window.find());
  }
  // A click at a point of the main window; the pointer then leaves the
  // panel, so that no button is drawn hovered.
  void click(int x, int y) {
    window.click(x, y);
    output("xdotool mousemove " + std::to_string(window.g["X"] + 850) + " " +
           std::to_string(window.g["Y"] + 500));
  }
  // True when the main window's picture `shot` shows one of `expected` in
  // the panel (to within rounding); `best` keeps the closest difference.
  static bool showsIn(const juce::Image &shot, const std::vector<Panel> &expected, int &best) {
    if (!shot.isValid())
      return false;
    const Panel shown = panelPixels(shot, kPanel.getPosition());
    for (size_t i = 0; i < expected.size(); ++i) {
      const int d = panelDifference(shown, expected[i]);
      best = best < 0 ? d : std::min(best, d);
      if (d <= kTolerance)
        return true;
    }
    return false;
  }
  // True once the panel shows one of `expected` and `alsoShown` holds for
  // the same picture.
  bool shows(const std::vector<Panel> &expected, const std::string &name,
             std::chrono::milliseconds limit = kPatience,
             const std::function<bool(const juce::Image &)> &alsoShown = {}) {
    int best = -1;
    const bool seen = eventually(
        [&] {
          const juce::Image shot = window.shot(name);
          return showsIn(shot, expected, best) && (!alsoShown || alsoShown(shot));
        },
        limit);
    if (!seen)
      ADD_FAILURE() << name << ": at best " << best << " pixels differ";
    return seen;
  }
  bool shows(const Panel &expected, const std::string &name, std::chrono::milliseconds limit = kPatience) {
    return shows(std::vector<Panel>{expected}, name, limit);
  }
  // Does `step` again until the panel shows `expected`.
  bool showsAfter(const std::function<void()> &step, const Panel &expected) {
    int best = -1;
    const bool seen = retryStep(step, [&] { return showsIn(window.shot("step"), {expected}, best); });
    if (!seen)
      ADD_FAILURE() << "at best " << best << " pixels differ";
    return seen;
  }
  // Does `step` again until the panel no longer shows `shown`.
  bool leavesAfter(const std::function<void()> &step, const Panel &shown) {
    return retryStep(step, [&] {
      const juce::Image shot = window.shot("step");
      int best = -1;
      return shot.isValid() && !showsIn(shot, {shown}, best);
    });
  }
  std::vector<SimulatedHost::Received> received(unsigned type, size_t from) {
    std::vector<SimulatedHost::Received> out;
    for (auto &r : host.journal(kSferon, from))
      if (r.type == type)
        out.push_back(std::move(r));
    return out;
  }
  // Where the panel's three buttons are.
  static constexpr int kButtonsY = 162, kUpdateX = 385, kRevertX = 535;
  static constexpr int kTolerance = 20;

  // The simulated microphone answers every request 20 ms late, so that an
  // upload lasts long enough to be watched; an install or a revert keeps it
  // silent for 300 ms.
  SimulatedHost host{{"--fault", std::string("late:20@") + kSferon, "--reboot-ms", "300"}};
  RunningApp app;
  AppWindow window{host, app};
  ExpectedPanels panels;
};

TEST_F(AppFirmware, AFileChosenInTheDialogIsUploadedAndTheNewVersionShowsThenARevertGoesBack) {
  constexpr int blocks = 60;
  const juce::File image = juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                               .getChildFile("SFERON_DAVED_v_3_10_XTC_15_3.bin");
  const std::vector<char> bytes(blocks * 1024, 'x');
  ASSERT_TRUE(image.replaceWithData(bytes.data(), bytes.size()));
  ASSERT_TRUE(window.listed());
  ASSERT_TRUE(window.selectDevice(kSferon));

  // "Update Device Firmware" opens the panel for the selected microphone.
  const Panel idle = panels.draw(3, 9, [](MainComponent &) {});
  int best = -1;
  ASSERT_TRUE(window.type("shift+d", [&] { return showsIn(window.shot("idle"), {idle}, best); }))
      << "at best " << best << " pixels differ";

  // The first click opens JUCE's file dialog in the home folder: the file
  // is chosen in its list and opened. Opening with no file chosen does
  // nothing, so a lost click is made good by doing both again.
  const auto dialogTitle = "Select the firmware binary file";
  ASSERT_TRUE(
      retryStep([&] { click(kUpdateX, kButtonsY); }, [&] { return !windowsTitled(dialogTitle).empty(); }));
  const std::string dialog = windowsTitled(dialogTitle).front();
  auto d = window.app.geometry(dialog);
  ASSERT_TRUE(retryStep(
      [&] {
        output("xdotool mousemove " + std::to_string(d["X"] + 150) + " " + std::to_string(d["Y"] + 95) +
               " click 1");
        output("xdotool mousemove " + std::to_string(d["X"] + 545) + " " + std::to_string(d["Y"] + 476) +
               " click 1");
      },
      [&] { return windowsTitled(dialogTitle).empty(); }));
  const Panel confirm = panels.draw(3, 9, [](MainComponent &m) { m.dfuWindow.updateStage = 1; });
  ASSERT_TRUE(shows(confirm, "confirm"));

  // The confirming click starts the upload: the progress shows while the
  // overlay covers the main window.
  const auto beforeShot = window.shot("before");
  const size_t from = host.journal(kSferon).size();
  std::vector<Panel> progress;
  for (int k = 1; k <= blocks; ++k)
    progress.push_back(panels.draw(3, 9, [&](MainComponent &m) {
      m.firmwareUpdatePending = true;
      m.davedControl.dfuStartAcknowledged = 1;
      m.davedControl.dfuProgress = double(k) / blocks;
    }));
  EXPECT_TRUE(leavesAfter([&] { click(kUpdateX, kButtonsY); }, confirm));
  const auto overlaid = beforeShot.getPixelAt(850, 480).overlaidWith(juce::Colour(0x66808080));
  EXPECT_TRUE(shows(progress, "progress", kPatience, [&](const juce::Image &shot) {
    return coloursNear(shot.getPixelAt(850, 480), overlaid, 2);
  })) << "the progress, with the overlay over the main window";
  // The device may be read again with its new version while the window
  // still waits: either title goes with the text.
  const auto processing = [](MainComponent &m) { m.davedControl.awaitingFirmwareChange = true; };
  EXPECT_TRUE(shows({panels.draw(3, 9, processing), panels.draw(3, 10, processing)}, "processing"));
  EXPECT_EQ(received(13, from).size(), 1u);
  const auto sent = received(14, from);
  ASSERT_EQ(sent.size(), size_t(blocks));
  for (int k = 0; k < blocks; ++k)
    EXPECT_EQ(sent[size_t(k)].bytes[2] << 8 | sent[size_t(k)].bytes[3], k);
  EXPECT_EQ(received(15, from).size(), 1u);

  // The device comes back with 3.10; after the reset wait the panel is
  // free again and its title says so.
  const Panel updated = panels.draw(3, 10, [](MainComponent &) {});
  ASSERT_GT(panelDifference(updated, panels.draw(3, 9, [](MainComponent &) {})), kTolerance)
      << "the titles of 3.9 and 3.10 must tell apart";
  EXPECT_TRUE(shows(updated, "updated", 2 * kPatience));
  EXPECT_FALSE(received(12, from).empty());

  // The factory revert: a choice, a confirming click, the device's answer,
  // the reset wait, then the factory version.
  const Panel revertConfirm = panels.draw(3, 10, [](MainComponent &m) { m.dfuWindow.revertStage = 1; });
  EXPECT_TRUE(showsAfter([&] { click(kRevertX, kButtonsY); }, revertConfirm)) << "revert_confirm";
  const size_t beforeRevert = host.journal(kSferon).size();
  EXPECT_TRUE(leavesAfter([&] { click(kRevertX, kButtonsY); }, revertConfirm));
  const auto reverting = [](MainComponent &m) {
    m.dfuWindow.lastActionWasRevert = true;
    m.davedControl.awaitingFirmwareChange = true;
    m.davedControl.revertAcknowledged = true;
  };
  EXPECT_TRUE(shows({panels.draw(3, 10, reverting), panels.draw(3, 0, reverting)}, "reverting"));
  EXPECT_EQ(received(16, beforeRevert).size(), 1u);
  const auto resetting = [](MainComponent &m) {
    m.dfuWindow.lastActionWasRevert = true;
    m.firmwareResetWaitStart = controlClockNow();
  };
  EXPECT_TRUE(shows({panels.draw(3, 10, resetting), panels.draw(3, 0, resetting)}, "resetting"));
  EXPECT_TRUE(shows(panels.draw(3, 0, [](MainComponent &m) { m.dfuWindow.lastActionWasRevert = true; }),
                    "reverted", 2 * kPatience));
  image.deleteFile();
}

}  // namespace
