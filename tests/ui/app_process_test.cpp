// The real program on the test's own X server: the window's place, size and
// dragging, and every way of quitting.
#include "EmbeddedPicture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

extern char **environ;

namespace {

std::string output(const std::string &command) {
  std::string text;
  if (FILE *pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
      text += buffer;
    ::pclose(pipe);
  }
  return text;
}

class RunningApp {
 public:
  RunningApp() {
    char *const argv[] = {const_cast<char *>(ORVELA_CONTROL_BINARY), nullptr};
    if (::posix_spawn(&pid, ORVELA_CONTROL_BINARY, nullptr, nullptr, argv, environ) != 0)
      pid = -1;
  }
  ~RunningApp() {
    if (pid > 0 && !exitStatus) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The main window's id, waiting at most 10 s for it to be mapped.
  std::string window() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string id;
    while (id.empty() && std::chrono::steady_clock::now() < end) {
      std::istringstream ids(output("xdotool search --onlyvisible --name '^OrvelaControl$' 2>/dev/null"));
      ids >> id;
      if (id.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return id;
  }
  std::map<std::string, int> geometry(const std::string &id) {
    std::map<std::string, int> values;
    std::istringstream lines(output("xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(lines, line);) {
      if (const auto eq = line.find('='); eq != std::string::npos)
        values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return values;
  }
  // The exit status once the program ended within `limit`, else nothing.
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exitStatus && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        exitStatus = status;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (exitStatus && WIFEXITED(*exitStatus))
      return WEXITSTATUS(*exitStatus);
    return std::nullopt;
  }

  pid_t pid = -1;
  std::optional<int> exitStatus;
};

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
      output("xdotool key " + c.how);
    }
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
  }
}

// A screenshot of window `id` under build/<tree>/ui-shots/<name>.png.
juce::Image screenshot(const std::string &id, const std::string &name) {
  const juce::File folder(UI_SHOTS_DIR);
  folder.createDirectory();
  const auto file = folder.getChildFile(juce::String(name) + ".png");
  output(std::string(XSHOT_BINARY) + " " + id + " '" + file.getFullPathName().toStdString() + "'");
  return juce::ImageFileFormat::loadFrom(file);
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

// A window manager for the test's X server, stopped with the test.
class WindowManager {
 public:
  WindowManager() {
    char *const argv[] = {const_cast<char *>("openbox"), const_cast<char *>("--sm-disable"), nullptr};
    if (::posix_spawnp(&pid, "openbox", nullptr, nullptr, argv, environ) != 0)
      pid = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && output("wmctrl -m 2>/dev/null").find("Openbox") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~WindowManager() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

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
