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

// The ids of the visible windows whose title is exactly `title`.
std::vector<std::string> windowsTitled(const std::string &title) {
  std::vector<std::string> ids;
  std::istringstream in(output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
  for (std::string id; in >> id;)
    ids.push_back(id);
  return ids;
}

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

// Opens a pop-up menu with a click at (x, y) of the main window (clicking
// again while none opens) and clicks its item `index` (0 first); false when
// no menu opened or it stayed open.
bool choose(AppWithHost &t, int x, int y, int index, int count) {
  // Under Xvfb a click can wait in the client's X queue until more input
  // arrives: the pointer moves by a pixel and back while we wait.
  int step = 0;
  const auto nudge = [&] {
    output(std::string("xdotool mousemove_relative -- ") + ((step ^= 1) ? "1" : "-1") + " 0");
  };
  std::vector<std::string> menus;
  for (int attempt = 0; attempt < 3 && menus.empty(); ++attempt) {
    t.click(x, y);
    eventually(
        [&] {
          menus = windowsTitled("menu");
          if (menus.empty())
            nudge();
          return !menus.empty();
        },
        std::chrono::seconds(3));
  }
  if (menus.empty())
    return false;
  auto m = t.app.geometry(menus.front());
  output("xdotool mousemove " + std::to_string(m["X"] + 40) + " " +
         std::to_string(m["Y"] + m["HEIGHT"] * (2 * index + 1) / (2 * count)) + " sleep 0.3 click 1");
  return eventually(
      [&] {
        if (windowsTitled("menu").empty())
          return true;
        nudge();
        return false;
      },
      std::chrono::seconds(5));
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
    ASSERT_TRUE(eventually(
        [&] {
          alerts = windowsTitled(c.title);
          return !alerts.empty();
        },
        std::chrono::seconds(10)));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts.front(), id) << "a window of its own";
    // The box, once drawn: a red outline round a grey body with the text in white.
    juce::Image box;
    const std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_alert_" + c.status;
    EXPECT_TRUE(eventually(
        [&] {
          // Grown after it was first laid out, it may show a frame or two
          // of its first size: wait for the outline round the whole box.
          box = screenshot(alerts.front(), name);
          if (!box.isValid())
            return false;
          const int bw = box.getWidth(), bh = box.getHeight();
          return countPixels(box, {bw / 2, bh / 2, 10, 10}, alertBody) == 100 &&
                 countPixels(box, {bw / 4, 0, bw / 2, 2}, alertOutline) >= bw / 2 &&
                 countPixels(box, {bw / 4, bh - 2, bw / 2, 2}, alertOutline) >= bw / 2;
        },
        std::chrono::seconds(5)));
    ASSERT_TRUE(box.isValid());
    const int w = box.getWidth(), h = box.getHeight();
    EXPECT_GT(w, 400);
    EXPECT_GE(countPixels(box, {w / 4, 0, w / 2, 2}, alertOutline), w / 2) << "outline at the top";
    EXPECT_GE(countPixels(box, {w / 4, h - 2, w / 2, 2}, alertOutline), w / 2) << "and at the bottom";
    EXPECT_GT(countPixels(box, {w / 2, h / 2, w / 2 - 4, h / 2 - 4}, alertBody), w * h / 8);
    EXPECT_GT(countPixels(box, {70, 20, w - 80, h / 2}, light), 300) << "the text";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(windowsTitled(c.title).size(), 1u) << "the same status alerts once";

    // OK closes it.
    auto a = app.geometry(alerts.front());
    output("xdotool mousemove " + std::to_string(a["X"] + a["WIDTH"] / 2) + " " +
           std::to_string(a["Y"] + a["HEIGHT"] - 41) + " click 1");
    EXPECT_TRUE(eventually([&] { return windowsTitled(c.title).empty(); }, std::chrono::seconds(5)));
  }

  // The log holds one ": " line per alert: the log window's Copy gives it.
  ASSERT_TRUE(choose(*this, 185, 22, 5, 7)) << "File, Log";
  // Its bottom margin, in the panel's grey (the window at (280, 60, 450, 420)).
  const juce::Rectangle<int> logMargin{280, 475, 450, 5};
  ASSERT_TRUE(eventually([&] { return countPixels(shot("log_window"), logMargin, panel) > 2000; },
                         std::chrono::seconds(5)));
  // Copy, then what the clipboard's owner gives (tried again while the log
  // window is still taking its pending lines).
  std::string log;
  EXPECT_TRUE(eventually(
      [&] {
        click(355, 462);
        int x = 0;
        log = clipboardText(std::chrono::seconds(5), [&] {
          output("xdotool mousemove " + std::to_string(g["X"] + 500 + (x ^= 1)) + " " +
                 std::to_string(g["Y"] + 300));
        });
        return bareLogLines(log) >= 2;
      },
      std::chrono::seconds(20)))
      << log.size() << " bytes: " << log;
  EXPECT_EQ(bareLogLines(log), 2) << log;
}

TEST_F(AppWithHost, AnInterfaceChosenInTheInterfaceWindowBecomesTheManagersConfiguration) {
  ASSERT_TRUE(listed());
  ASSERT_EQ(host.ask("manager"), std::vector<std::string>{"manager dvd0"});
  click(671, 59);
  const juce::Rectangle<int> window{330, 60, 410, 120};
  juce::Image before;
  ASSERT_TRUE(eventually(
      [&] {
        before = shot("interfaces");
        return countPixels(before, window.withHeight(5), panel) > 1500;
      },
      std::chrono::seconds(5)));
  // The primary box offers the manager's links and "None"; the user picks
  // the second link.
  ASSERT_TRUE(choose(*this, 585, 85, 1, 3)) << "dvd0, dvd1, None";
  std::vector<std::string> manager;
  EXPECT_TRUE(eventually(
      [&] {
        manager = host.ask("manager");
        return manager == std::vector<std::string>{"manager dvd1"};
      },
      std::chrono::seconds(15)))
      << (manager.empty() ? std::string("no answer") : manager.front());
  // Once applied the window shows the manager's pair; the box keeps dvd1.
  const juce::Rectangle<int> primary{445, 75, 280, 20};
  // The box repaints once the menu has gone; under Xvfb that can wait for
  // the next input, so the pointer moves a little while we look.
  juce::Image chosen;
  int x = 0;
  EXPECT_TRUE(eventually(
      [&] {
        output("xdotool mousemove " + std::to_string(g["X"] + 500 + (x ^= 1)) + " " +
               std::to_string(g["Y"] + 300));
        chosen = shot("interfaces_chosen");
        return differingPixels(chosen, before, primary) > 20;
      },
      std::chrono::seconds(5)))
      << "dvd1 in place of dvd0";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(differingPixels(shot("interfaces_applied"), chosen, primary), 0);

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
}

}  // namespace
