// The real program against the simulated host when the device or the
// network changes under it: a device's temperature alarm raises an alert box
// of its own, and a choice in the Interface window becomes the ConMon
// manager's configuration.
#include "app_process_support.h"
#include "x_clipboard.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace app_process;

bool alertOutline(juce::Colour c) {
  return c.getRed() > 180 && c.getGreen() < 90 && c.getBlue() > 50 && c.getBlue() < 130;
}
bool alertBody(juce::Colour c) {
  return c.getRed() == 0x5e && c.getGreen() == 0x5e && c.getBlue() == 0x5e;
}
bool light(juce::Colour c) {
  return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200;
}
// The panels' background (the look and feel's lightest grey).
bool panel(juce::Colour c) {
  return c.getRed() == 0x82 && c.getGreen() == 0x82 && c.getBlue() == 0x82;
}

// Log lines of the application's own ": " entries (stamp, then ": " alone).
int bareLogLines(const std::string &log) {
  static const std::regex bare("^[0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2}:[0-9]{3}: $");
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    n += std::regex_match(line, bare) ? 1 : 0;
  return n;
}

TEST_F(AppWithHost, ATemperatureAlarmShowsItsAlertBoxOnceAndLogsIt) {
  ASSERT_TRUE(listed());
  struct Case {
    const char *status;  // the alarm byte: digital, analog and auxiliary code
    const char *title;
  };
  const Case cases[] = {
      {"27", "Critical Device Temperature!"},  // 0x1B: levels 4, 3, 2
      {"26", "High Device Temperature!"},      // 0x1A: levels 3, 3, 2
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    // The device reports the new alarm itself; nobody polls it here.
    ASSERT_EQ(host.ask(std::string("temp sim-sferon-1 ") + c.status),
              std::vector<std::string>{std::string("sim-sferon-1 temperature status ") + c.status});
    std::vector<std::string> alerts;
    ASSERT_TRUE(eventually([&] {
      alerts = windowsTitled(c.title);
      return !alerts.empty();
    }));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts.front(), id) << "a window of its own";
    // The box, once drawn: a red outline round a grey body with the text in
    // white. Grown after it was first laid out, it may show a frame or two
    // of its first size: the picture judged is one that shows it all.
    juce::Image box;
    const std::string name = window.shotName(std::string("alert_") + c.status);
    const auto drawn = [&] {
      const int w = box.getWidth(), h = box.getHeight();
      return w > 400 && countPixels(box, {w / 4, 0, w / 2, 2}, alertOutline) >= w / 2 &&
             countPixels(box, {w / 4, h - 2, w / 2, 2}, alertOutline) >= w / 2 &&
             countPixels(box, {w / 2, h / 2, w / 2 - 4, h / 2 - 4}, alertBody) > w * h / 8 &&
             countPixels(box, {70, 20, w - 80, h / 2}, light) > 300;
    };
    EXPECT_TRUE(eventually([&] {
      box = screenshot(alerts.front(), name);
      return box.isValid() && drawn();
    }));
    ASSERT_TRUE(box.isValid());
    const int w = box.getWidth(), h = box.getHeight();
    EXPECT_GT(w, 400);
    EXPECT_GE(countPixels(box, {w / 4, 0, w / 2, 2}, alertOutline), w / 2) << "outline at the top";
    EXPECT_GE(countPixels(box, {w / 4, h - 2, w / 2, 2}, alertOutline), w / 2) << "and at the bottom";
    EXPECT_GT(countPixels(box, {w / 2, h / 2, w / 2 - 4, h / 2 - 4}, alertBody), w * h / 8);
    EXPECT_GT(countPixels(box, {70, 20, w - 80, h / 2}, light), 300) << "the text";
    // The same status alerts once (the log's count below confirms it).
    EXPECT_TRUE(keepsHolding([&] { return windowsTitled(c.title).size() == 1; }));

    // OK closes it.
    auto a = app.geometry(alerts.front());
    EXPECT_TRUE(retryStep(
        [&] {
          output("xdotool mousemove " + std::to_string(a["X"] + a["WIDTH"] / 2) + " " +
                 std::to_string(a["Y"] + a["HEIGHT"] - 41) + " click 1");
        },
        [&] { return windowsTitled(c.title).empty(); }));
  }

  // The log holds one ": " line per alert: the log window's Copy gives it.
  // Its bottom margin shows in the panel's grey (the window at (280, 60,
  // 450, 420)) once it is open.
  const juce::Rectangle<int> logMargin{280, 475, 450, 5};
  ASSERT_TRUE(choose(185, 22, 5, 7, [&] { return countPixels(shot("log_window"), logMargin, panel) > 2000; }))
      << "File, Log";
  // Copy, then what the clipboard's owner gives (tried again while the log
  // window is still taking its pending lines).
  std::string log;
  EXPECT_TRUE(eventually(
      [&] {
        click(355, 462);
        int x = 0;
        log = clipboardText(std::chrono::seconds(10), [&] {
          output("xdotool mousemove " + std::to_string(g["X"] + 500 + (x ^= 1)) + " " +
                 std::to_string(g["Y"] + 300));
        });
        return bareLogLines(log) >= 2;
      },
      2 * kPatience))
      << log.size() << " bytes: " << log;
  EXPECT_EQ(bareLogLines(log), 2) << log;
}

TEST_F(AppWithHost, AnInterfaceChosenInTheInterfaceWindowBecomesTheManagersConfiguration) {
  ASSERT_TRUE(listed());
  ASSERT_EQ(host.ask("manager"), std::vector<std::string>{"manager dvd0"});
  const juce::Rectangle<int> panelArea{330, 60, 410, 120};
  juce::Image before;
  ASSERT_TRUE(retryStep([&] { click(671, 59); },
                        [&] {
                          before = shot("interfaces");
                          return countPixels(before, panelArea.withHeight(5), panel) > 1500;
                        }))
      << "the Interface window did not open";
  // The primary box offers the manager's links and "None"; the user picks
  // the second link, and the manager takes it.
  std::vector<std::string> manager;
  EXPECT_TRUE(choose(585, 85, 1, 3,
                     [&] {
                       manager = host.ask("manager");
                       return manager == std::vector<std::string>{"manager dvd1"};
                     }))
      << "dvd0, dvd1, None: the manager has "
      << (manager.empty() ? std::string("no answer") : manager.front());
  // Once applied the window shows the manager's pair; the box keeps dvd1.
  // The pointer leaves the window, so that nothing is drawn hovered.
  const juce::Rectangle<int> primary{445, 75, 280, 20};
  output("xdotool mousemove " + std::to_string(g["X"] + 500) + " " + std::to_string(g["Y"] + 300));
  juce::Image chosen;
  EXPECT_TRUE(eventually([&] {
    nudgePointer();
    chosen = shot("interfaces_chosen");
    return differingPixels(chosen, before, primary) > 20;
  })) << "dvd1 in place of dvd0";
  EXPECT_TRUE(
      keepsHolding([&] { return differingPixels(shot("interfaces_applied"), chosen, primary) == 0; }));

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

}  // namespace
