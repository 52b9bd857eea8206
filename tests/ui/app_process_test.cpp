// The real program on the test's own X server: the window's place, size and
// dragging, and every way of quitting.
#include "EmbeddedPicture.h"
#include "app_process_support.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace app_process;

TEST(AppProcess, WindowIsCentredBorderlessAndDraggedByItsTitleStripOnly) {
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  auto g = app.geometry(id);
  // Centred on the 1280 x 1024 screen, no frame around the content.
  EXPECT_EQ(g["WIDTH"], 890);
  EXPECT_EQ(g["HEIGHT"], 520);
  EXPECT_EQ(g["X"], 195);
  EXPECT_EQ(g["Y"], 252);

  // A press at y 45, below the title strip, does not move the window...
  output("xdotool mousemove 795 297 mousedown 1 mousemove 845 347 mouseup 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g = app.geometry(id);
  EXPECT_EQ(g["X"], 195);
  EXPECT_EQ(g["Y"], 252);
  // ...a press at y 44 does (x 600 is clear of the menu bar and buttons).
  output("xdotool mousemove 795 296 mousedown 1 mousemove 825 316 mousemove 845 336 mouseup 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g = app.geometry(id);
  EXPECT_EQ(g["X"], 245);
  EXPECT_EQ(g["Y"], 292);

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
}

TEST(AppProcess, EveryQuitPathExitsCleanly) {
  struct Case {
    const char *name;
    std::string how;  // a signal number, or xdotool keys
  };
  const Case cases[] = {{"SIGTERM", "15"}, {"SIGINT", "2"}, {"Quit key", "shift+q"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunningApp app;
    const auto id = app.window();
    ASSERT_FALSE(id.empty());
    if (std::isdigit(static_cast<unsigned char>(c.how[0])))
      ::kill(app.pid, std::atoi(c.how.c_str()));
    else {
      // The key goes to the focused window: click into it, wait for the
      // focus (a loaded machine may take its time), then type.
      output("xdotool mousemove 795 400 click 1");
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::to_string(std::stoul("0" + output("xdotool getwindowfocus 2>/dev/null"))) != id &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // On a loaded machine a key typed while the window is still taking
      // the focus can be lost: type it again until it is taken.
      for (int attempt = 0; attempt < 4 && !app.waitForExit(std::chrono::milliseconds(attempt ? 1500 : 0));
           ++attempt)
        output("xdotool key " + c.how);
    }
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
  }
}

TEST(AppProcess, TheWindowShowsItsArtworkOnFlatAreas) {
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first paint
  const auto shot = screenshot(id, "main_window");
  ASSERT_EQ(shot.getWidth(), 890);
  ASSERT_EQ(shot.getHeight(), 520);
  // The background picture's flat fills: title strip, header, device column,
  // the column's edge and the (empty) work area; the button pictures' grounds.
  const auto background = EMBEDDED_PICTURE(res32_background_png);
  for (const auto &[x, y] : {std::pair{740, 20}, {620, 100}, {80, 300}, {174, 300}, {700, 300}, {865, 5}}) {
    EXPECT_EQ(shot.getPixelAt(x, y), background.getPixelAt(x, y)) << x << ", " << y;
  }
  EXPECT_EQ(shot.getPixelAt(740, 20), juce::Colour(0xff232323));
  EXPECT_EQ(shot.getPixelAt(700, 300), juce::Colour(0xff4c4c4c));
  EXPECT_EQ(shot.getPixelAt(865, 5), juce::Colour(0xff232323));  // the close button's ground
  // At start the network icon shows the red arrows.
  EXPECT_EQ(shot.getPixelAt(664, 54), juce::Colour(0xffdc2b54));
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
}

TEST(AppProcess, UnderAWindowManagerMinimiseIconifiesAndCloseQuits) {
  WindowManager manager;
  ASSERT_GT(manager.pid, 0);
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto g = app.geometry(id);
  // The minimise button at (790, 0, 50, 30) of the window.
  output("xdotool mousemove " + std::to_string(g["X"] + 815) + " " + std::to_string(g["Y"] + 15) +
         " click 1");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string state;
  while (state.find("Iconic") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = output("xprop -id " + id + " WM_STATE");
  }
  EXPECT_NE(state.find("Iconic"), std::string::npos) << state;
  // Still running while minimised; the window manager's close quits.
  EXPECT_EQ(app.waitForExit(std::chrono::milliseconds(300)), std::nullopt);
  output("wmctrl -i -c " + id);
  EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
}

}  // namespace
