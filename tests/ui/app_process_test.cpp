// The real program on the test's own X server: the window's place, size and
// dragging, and every way of quitting.
#include "EmbeddedPicture.h"
#include "app_process_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>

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

  // A press at y 45, below the title strip, does not move the window; a
  // press at y 44 does (x 600 is clear of the menu bar and buttons). Had
  // the first drag moved it by its (50, 50), it would not come to rest
  // where the second alone takes it. The window takes input once it shows.
  ASSERT_TRUE(firstPaintShown(id));
  output("xdotool mousemove 795 297 mousedown 1 mousemove 845 347 mouseup 1");
  EXPECT_TRUE(retryStep(
      [] { output("xdotool mousemove 795 296 mousedown 1 mousemove 825 316 mousemove 845 336 mouseup 1"); },
      [&] { return app.geometry(id)["X"] != 195; }));
  EXPECT_TRUE(eventually([&] {
    g = app.geometry(id);
    return g["X"] == 245 && g["Y"] == 292;
  })) << "at "
      << g["X"] << ", " << g["Y"];
  EXPECT_TRUE(keepsHolding([&] {
    g = app.geometry(id);
    return g["X"] == 245 && g["Y"] == 292;
  })) << "moved on to "
      << g["X"] << ", " << g["Y"];

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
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
    else
      EXPECT_TRUE(typeInto(id, 795, 400, c.how, [&] { return !app.running(); }));
    EXPECT_EQ(app.waitForExit(), 0);
  }
}

TEST(AppProcess, TheWindowShowsItsArtworkOnFlatAreas) {
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  // The background picture's flat fills: title strip, header, device column,
  // the column's edge and the (empty) work area; the button pictures' grounds.
  // The picture judged is one taken once the first paint shows them.
  const auto background = EMBEDDED_PICTURE(res32_background_png);
  const std::pair<int, int> flat[] = {{740, 20}, {620, 100}, {80, 300}, {174, 300}, {700, 300}, {865, 5}};
  juce::Image shot;
  EXPECT_TRUE(eventually([&] {
    shot = screenshot(id, "main_window");
    return shot.isValid() && std::all_of(std::begin(flat), std::end(flat), [&](const auto &p) {
             return shot.getPixelAt(p.first, p.second) == background.getPixelAt(p.first, p.second);
           });
  }));
  ASSERT_EQ(shot.getWidth(), 890);
  ASSERT_EQ(shot.getHeight(), 520);
  for (const auto &[x, y] : flat)
    EXPECT_EQ(shot.getPixelAt(x, y), background.getPixelAt(x, y)) << x << ", " << y;
  EXPECT_EQ(shot.getPixelAt(740, 20), juce::Colour(0xff232323));
  EXPECT_EQ(shot.getPixelAt(700, 300), juce::Colour(0xff4c4c4c));
  EXPECT_EQ(shot.getPixelAt(865, 5), juce::Colour(0xff232323));  // the close button's ground
  // At start the network icon shows the red arrows.
  EXPECT_EQ(shot.getPixelAt(664, 54), juce::Colour(0xffdc2b54));
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

TEST(AppProcess, UnderAWindowManagerMinimiseIconifiesAndCloseQuits) {
  WindowManager manager;
  ASSERT_GT(manager.pid, 0);
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  // The window manager frames the window once it is mapped: the button is
  // clicked where the window then stands, again while it is not minimised.
  ASSERT_TRUE(firstPaintShown(id));
  std::map<std::string, int> g;
  std::string state;
  EXPECT_TRUE(retryStep(
      [&] {
        g = app.geometry(id);
        // The minimise button at (790, 0, 50, 30) of the window.
        output("xdotool mousemove " + std::to_string(g["X"] + 815) + " " + std::to_string(g["Y"] + 15) +
               " click 1");
      },
      [&] {
        state = output("xprop -id " + id + " WM_STATE");
        return state.find("Iconic") != std::string::npos;
      }))
      << state;
  // Still running while minimised; the window manager's close quits.
  EXPECT_TRUE(app.running());
  output("wmctrl -i -c " + id);
  EXPECT_EQ(app.waitForExit(), 0);
}

}  // namespace
