// The real program on the test's own X server: the window's place, size and
// dragging, and every way of quitting.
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
    else
      output("xdotool mousemove 795 400 click 1 key --window " + id + " " + c.how);
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
  }
}

}  // namespace
