// The real window as the X server and a window manager see it: its fixed
// size and frame hints, a resize asked by another client, a window manager
// started after the program, maximise and full-screen requests, the icon;
// and the program's end when its X server goes away.
#include "app_process_support.h"
#include "x_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace app_process;

std::string property(const std::string &id, const std::string &name) {
  return output("xprop -id " + id + " " + name + " 2>/dev/null");
}

bool sized(RunningApp &app, const std::string &id) {
  auto g = app.geometry(id);
  return g["WIDTH"] == 890 && g["HEIGHT"] == 520;
}

// Where the program puts its window at start: the middle of the test's
// 1280 x 1024 screen.
bool centred(RunningApp &app, const std::string &id) {
  auto g = app.geometry(id);
  return g["X"] == (1280 - 890) / 2 && g["Y"] == (1024 - 520) / 2;
}

std::string where(RunningApp &app, const std::string &id) {
  auto g = app.geometry(id);
  return std::to_string(g["WIDTH"]) + " x " + std::to_string(g["HEIGHT"]) + " at " + std::to_string(g["X"]) +
         ", " + std::to_string(g["Y"]);
}

bool fixedHints(const std::string &id) {
  const auto hints = property(id, "WM_NORMAL_HINTS");
  return hints.find("program specified minimum size: 890 by 520") != std::string::npos &&
         hints.find("program specified maximum size: 890 by 520") != std::string::npos;
}

std::string state(const std::string &id) {
  return property(id, "_NET_WM_STATE");
}

bool enlarged(const std::string &id) {
  const auto s = state(id);
  return s.find("MAXIMIZED") != std::string::npos || s.find("FULLSCREEN") != std::string::npos;
}

// Openbox deals with the requests it is sent in order: once it has changed
// the window's stacking state (keep above, or not), it has dealt with every
// request sent before.
bool managerCaughtUp(const std::string &id) {
  const auto above = [&] { return state(id).find("_NET_WM_STATE_ABOVE") != std::string::npos; };
  const bool before = above();
  const std::string change = before ? "remove" : "add";
  return retryStep([&] { output("wmctrl -i -r " + id + " -b " + change + ",above"); },
                   [&] { return above() != before; });
}

TEST(AppWindow, FixedSizeHintsAndIconAreOnTheWindowAndAResizeIsRefused) {
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  // Published once the window is up (JUCE writes its own hints until then).
  EXPECT_TRUE(eventually([&] { return fixedHints(id); })) << property(id, "WM_NORMAL_HINTS");
  const auto icon = property(id, "_NET_WM_ICON");
  EXPECT_NE(icon.find("Icon (48 x 48)"), std::string::npos) << icon.substr(0, 200);
  EXPECT_NE(icon.find("Icon (128 x 128)"), std::string::npos);

  // Without a window manager the server grants another client's resize at
  // once; the program sets its size back. Under Xvfb the program may hold
  // the news in its X queue until more input comes: the pointer is nudged
  // meanwhile, and the resize asked again while the size has not come back.
  EXPECT_TRUE(
      retryStep([&] { output("xdotool windowsize " + id + " 1000 640"); }, [&] { return sized(app, id); }))
      << app.geometry(id)["WIDTH"] << " x " << app.geometry(id)["HEIGHT"];
  // JUCE's own hints of the move come first, the fixed ones after them.
  EXPECT_TRUE(retryStep([] {}, [&] { return fixedHints(id); }, kPatience, 1))
      << property(id, "WM_NORMAL_HINTS");

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

TEST(AppWindow, AWindowManagerStartedAfterTheProgramGetsTheFixedSizeAndRefusesResizeAndMaximise) {
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  // Settled: painted, and the hints published after the first paint.
  ASSERT_TRUE(firstPaintShown(id));
  ASSERT_TRUE(eventually([&] { return fixedHints(id); })) << property(id, "WM_NORMAL_HINTS");
  WindowSizes sizes(std::stoul(id));
  ASSERT_TRUE(sizes.listening());
  // JUCE writes hints of its own, without the limits, whenever it places
  // the window, and on its first paint after a pause: what a manager that
  // starts at any later time may find.
  writeSizeHintsWithoutLimits(std::stoul(id));

  WindowManager manager;
  ASSERT_GT(manager.pid, 0);
  // Taken over: the manager tells the window its frame, which is none.
  std::string extents;
  ASSERT_TRUE(eventually([&] {
    extents = property(id, "_NET_FRAME_EXTENTS");
    return extents.find("=") != std::string::npos;
  }));
  EXPECT_NE(extents.find("= 0, 0, 0, 0"), std::string::npos) << extents;
  // The fixed hints are there for the manager, and come back after JUCE
  // writes its own again once the manager has the window.
  EXPECT_TRUE(eventually([&] { return fixedHints(id); })) << property(id, "WM_NORMAL_HINTS");
  writeSizeHintsWithoutLimits(std::stoul(id));
  ASSERT_TRUE(eventually([&] { return fixedHints(id); })) << property(id, "WM_NORMAL_HINTS");

  // Refused by the manager itself: the window is never given another size,
  // not even for a moment, and stays where it was put at start.
  const auto refusesResizeAndMaximise = [&](const std::string &manager) {
    for (const std::string &request : {"xdotool windowsize " + id + " 1000 640",
                                       "wmctrl -i -r " + id + " -b add,maximized_vert,maximized_horz"}) {
      sizes.since();
      output(request);
      ASSERT_TRUE(managerCaughtUp(id)) << manager << ", " << request;
      for (const auto &[width, height] : sizes.since())
        EXPECT_TRUE(width == 890 && height == 520)
            << manager << ", " << request << ": given " << width << " x " << height;
      EXPECT_TRUE(sized(app, id) && centred(app, id)) << manager << ", " << request << ": " << where(app, id);
      EXPECT_FALSE(enlarged(id)) << manager << ", " << request << ": " << state(id);
    }
    EXPECT_NE(property(id, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos) << manager;
    EXPECT_TRUE(fixedHints(id)) << manager << ": " << property(id, "WM_NORMAL_HINTS");
  };
  refusesResizeAndMaximise("the first manager");

  // The session restarts its manager: the new one takes the window over
  // from the old, into a frame of its own, and finds the fixed hints.
  const unsigned long firstFrame = frameOf(std::stoul(id));
  WindowManager restarted(true);
  ASSERT_GT(restarted.pid, 0);
  ASSERT_TRUE(eventually([&] {
    const unsigned long frame = frameOf(std::stoul(id));
    return frame != 0 && frame != firstFrame;
  }));
  EXPECT_TRUE(eventually([&] { return fixedHints(id); })) << property(id, "WM_NORMAL_HINTS");
  refusesResizeAndMaximise("the restarted manager");

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

TEST(AppWindow, MaximiseAndFullScreenRequestsLeaveTheWindowAtItsFixedSizeAndPlace) {
  // The manager first: the window starts under it, centred all the same.
  WindowManager manager;
  ASSERT_GT(manager.pid, 0);
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return fixedHints(id) && sized(app, id) && centred(app, id); }))
      << where(app, id) << "\n"
      << property(id, "WM_NORMAL_HINTS");

  // As a task bar or a key of the manager asks. The manager may grant the
  // state (openbox moves a window of fixed size to the corner for full
  // screen); the window has it dropped and is back at its size and place.
  for (const char *request : {"maximized_vert,maximized_horz", "fullscreen"}) {
    output("wmctrl -i -r " + id + " -b add," + request);
    ASSERT_TRUE(managerCaughtUp(id)) << request;
    const auto back = [&] { return !enlarged(id) && sized(app, id) && centred(app, id); };
    EXPECT_TRUE(eventually(back)) << request << ": " << state(id) << ", " << where(app, id);
    // The manager and the window do not go on fighting over it.
    EXPECT_TRUE(keepsHolding(back)) << request << ": " << state(id) << ", " << where(app, id);
  }

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

// Moves window `id` to (x, y) as another client would, until it is there.
bool moveAndWait(RunningApp &app, const std::string &id, int x, int y) {
  return retryStep(
      [&] { output("xdotool windowmove " + id + " " + std::to_string(x) + " " + std::to_string(y)); },
      [&] {
        auto g = app.geometry(id);
        return g["X"] == x && g["Y"] == y && g["WIDTH"] == 890 && g["HEIGHT"] == 520;
      });
}

TEST(AppWindow, AWindowManagerStartedLaterKeepsTheWindowWhereItWasMovedAtItsSize) {
  RunningApp app;
  const auto id = app.window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return fixedHints(id); })) << property(id, "WM_NORMAL_HINTS");
  // With nobody to refuse it, another client's resize takes effect; the
  // program sets its size back. Then the window is moved, twice, all while
  // the program is still settling in.
  ASSERT_TRUE(
      retryStep([&] { output("xdotool windowsize " + id + " 1000 640"); }, [&] { return sized(app, id); }))
      << where(app, id);
  ASSERT_TRUE(moveAndWait(app, id, 100, 100)) << where(app, id);
  ASSERT_TRUE(moveAndWait(app, id, 300, 200)) << where(app, id);

  WindowManager manager;
  ASSERT_GT(manager.pid, 0);
  ASSERT_TRUE(eventually([&] { return property(id, "_NET_FRAME_EXTENTS").find("=") != std::string::npos; }));
  const auto kept = [&] {
    auto g = app.geometry(id);
    return g["WIDTH"] == 890 && g["HEIGHT"] == 520 && g["X"] == 300 && g["Y"] == 200;
  };
  // Without any input to wake the program: it must not wait for one to
  // put its window right.
  EXPECT_TRUE(eventually(kept)) << where(app, id);
  EXPECT_TRUE(keepsHolding(kept)) << where(app, id);
  EXPECT_TRUE(fixedHints(id)) << property(id, "WM_NORMAL_HINTS");

  // Once the manager is done taking the window over, a move alone stands
  // again. (One that comes while the program has yet to hear that it is
  // done is set back as the manager's placing: it is made again.)
  ASSERT_TRUE(eventually([&] { return property(id, "WM_STATE").find("Normal") != std::string::npos; }));
  EXPECT_TRUE(retryStep([&] { output("xdotool windowmove " + id + " 400 300"); },
                        [&] {
                          return keepsHolding([&] {
                            auto g = app.geometry(id);
                            return g["X"] == 400 && g["Y"] == 300 && g["WIDTH"] == 890 && g["HEIGHT"] == 520;
                          });
                        }))
      << where(app, id);

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

TEST(AppWindow, AManagerThatKeepsAStateItWasAskedToDropIsAskedAgainOnlyAfterAPause) {
  for (const std::vector<std::string> &kept :
       {std::vector<std::string>{"_NET_WM_STATE_FULLSCREEN"},
        {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}}) {
    SCOPED_TRACE(kept.front());
    RunningApp app;
    const auto id = app.window();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(firstPaintShown(id));
    // Where the user put it: where it goes back to, once the program has
    // taken the move (its hints give the place it keeps). On a busy machine
    // the program may hear of the move only after the manager's state.
    ASSERT_TRUE(moveAndWait(app, id, 300, 200)) << where(app, id);
    ASSERT_TRUE(eventually([&] {
      return property(id, "WM_NORMAL_HINTS").find("user specified location: 300, 200") != std::string::npos;
    })) << property(id, "WM_NORMAL_HINTS");

    StateKeeper keeper(std::stoul(id), kept);
    ASSERT_TRUE(keeper.listening());
    ASSERT_TRUE(eventually([&] { return keeper.requests() > 0; })) << state(id) << ", " << where(app, id);
    // The program asks once, then again only after a pause: the few seconds
    // counted here hold a handful of requests at most, never a stream. The
    // span of time is what is measured, so it is waited out; the pointer is
    // moved meanwhile, so the program has events to answer.
    const auto counted = std::chrono::seconds(4);
    const auto end = std::chrono::steady_clock::now() + counted;
    while (std::chrono::steady_clock::now() < end) {
      nudgePointer();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(keeper.requests(), 5) << "in " << counted.count() << " s";
    EXPECT_TRUE(app.running());

    // Once the state has gone the window is back at its size and place.
    keeper.release();
    const auto back = [&] {
      auto g = app.geometry(id);
      return !enlarged(id) && g["WIDTH"] == 890 && g["HEIGHT"] == 520 && g["X"] == 300 && g["Y"] == 200;
    };
    EXPECT_TRUE(retryStep([] {}, back, kPatience, 1)) << state(id) << ", " << where(app, id);
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0);
  }
}

// An X server of the test's own, which it can take away. Servers of
// parallel tests share the folder of their compiled keymaps, named after
// the display: each gets a number of its own (above those of
// scripts/xvfb-run.sh), and a failed start is tried again on another.
class OwnXServer {
 public:
  OwnXServer() {
    for (int attempt = 1; attempt <= 5 && display.empty(); ++attempt) {
      const int number = 30100 + int((::getpid() + attempt * 7919) % 30000);
      start(":" + std::to_string(number));
    }
  }
  ~OwnXServer() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (numberFd >= 0) {
      ::close(numberFd);
      numberFd = -1;
    }
  }
  pid_t pid = -1;
  std::string display;

 private:
  void start(const std::string &name) {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    const std::string fd = std::to_string(fds[1]);
    // -noreset: a server that resets when its last client leaves (a probe
    // of xdotool before the program connects) would write its number again.
    const char *argv[] = {"Xvfb",         name.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                          "1280x1024x24", "-nolisten",  "tcp",        "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Xvfb writes its display number once it is ready, then a line end in a
    // write of its own; end of file when it gave up. The read end stays open
    // with the server: a write to a pipe nobody holds kills it ("Cannot
    // write display number").
    numberFd = fds[0];
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid > 0 && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{numberFd, POLLIN, 0};
      char buffer[32];
      if (::poll(&p, 1, 1000) <= 0)
        continue;
      const ssize_t got = ::read(numberFd, buffer, sizeof buffer);
      if (got <= 0)
        break;
      number.append(buffer, static_cast<size_t>(got));
    }
    if (number.find('\n') != std::string::npos)
      display = name;
    else
      stop();
  }
  int numberFd = -1;
};

// Starts the program on `display` with its standard error written to
// `errorPath`; the pid, or -1.
pid_t startProgramOn(const std::string &display, const std::string &errorPath) {
  std::vector<std::string> environment;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0)
      environment.emplace_back(*e);
  environment.push_back("DISPLAY=" + display);
  std::vector<char *> envp;
  for (auto &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  char *const argv[] = {const_cast<char *>(ORVELA_CONTROL_BINARY), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, ORVELA_CONTROL_BINARY, &actions, nullptr, argv, envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the program to end (killing it when it does not); its status.
std::optional<int> endOf(pid_t pid) {
  int status = 0;
  if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
    return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::string textOf(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t countOf(const std::string &text, const std::string &line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    ++count;
  return count;
}

TEST(AppWindow, AnXServerThatGoesAwayEndsTheProgramWithOneLineAndStatusOne) {
  OwnXServer server;
  ASSERT_FALSE(server.display.empty());
  const juce::TemporaryFile errors;
  const std::string errorPath = errors.getFile().getFullPathName().toStdString();
  const pid_t pid = startProgramOn(server.display, errorPath);
  ASSERT_GT(pid, 0);

  const bool shown = eventually(
      [&] {
        return !output("DISPLAY=" + server.display +
                       " xdotool search --onlyvisible --name '^OrvelaControl$' 2>/dev/null")
                    .empty();
      },
      kStartPatience);
  server.stop();
  const std::optional<int> status = endOf(pid);
  ASSERT_TRUE(shown) << textOf(errorPath);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string text = textOf(errorPath);
  EXPECT_EQ(countOf(text, "lost the display"), 1u) << text;
  EXPECT_EQ(text.find("JUCE Assertion"), std::string::npos) << text;
}

TEST(AppWindow, ADisplayThatCannotBeOpenedEndsTheProgramWithOneLineAndStatusOne) {
  // A display number with no server behind it in this namespace nor a
  // socket file of another's.
  int number = 29000 + int(::getpid() % 900);
  while (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0)
    ++number;
  const juce::TemporaryFile errors;
  const std::string errorPath = errors.getFile().getFullPathName().toStdString();
  const pid_t pid = startProgramOn(":" + std::to_string(number), errorPath);
  ASSERT_GT(pid, 0);
  const std::optional<int> status = endOf(pid);
  ASSERT_TRUE(status.has_value()) << textOf(errorPath);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string text = textOf(errorPath);
  EXPECT_EQ(countOf(text, "cannot open the display"), 1u) << text;
}

}  // namespace
