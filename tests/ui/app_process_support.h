// The real program on the test's own X server, for the out-of-process GUI
// tests: starting it and finding its window, its exit, screenshots, a window
// manager; the simulated host (daved-hostsim) beside it, driven through its
// command channel; a window driven as a user drives it.
//
// These tests run beside many others on machines that are busy with other
// work, so they never wait for a time and never judge one screenshot taken
// at one moment: every step is followed by a wait for what it must bring
// about (a window property, a picture that shows it, the simulated device's
// journal, the host's answer), bounded generously (`kPatience`). A step that
// a busy program can lose (a click, a key) is done through `retryStep`,
// which does it again while it has visibly not taken effect, so a test
// retries the step and never the whole test.
#pragma once

#include "EmbeddedPicture.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace app_process {

inline std::string output(const std::string &command) {
  std::string text;
  if (FILE *pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
      text += buffer;
    ::pclose(pipe);
  }
  return text;
}

// The bound of a wait for something an idle machine does in well under a
// second. It only ends a wait that would otherwise never end: a machine
// loaded to twice its cores, with sanitizers, may take many times as long.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);
// The bound of a program's start (a sanitized build, its libraries, fonts).
inline constexpr std::chrono::milliseconds kStartPatience = std::chrono::seconds(60);

// True once `done` holds, trying for at most `limit`.
inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Moves the pointer a pixel and back. Under Xvfb a JUCE program can leave
// input it has read in its X queue until more arrives; this is more.
inline void nudgePointer() {
  output("xdotool mousemove_relative -- 1 0 mousemove_relative -- -1 0");
}

// Does `step`, then waits for `tookEffect` (nudging the pointer meanwhile);
// when it has not taken effect within `perTry`, does the step again, `tries`
// times in all. For steps a busy program can lose, such as a click or a key
// taken before its window was ready for them, and that are safe to repeat
// once they have not taken effect.
inline bool retryStep(const std::function<void()> &step, const std::function<bool()> &tookEffect,
                      std::chrono::milliseconds perTry = std::chrono::seconds(10), int tries = 3) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    step();
    const bool took = eventually(
        [&] {
          if (tookEffect())
            return true;
          nudgePointer();
          return false;
        },
        perTry);
    if (took)
      return true;
  }
  return false;
}

// True when `holds` holds at each of `looks` looks, a tenth of a second
// apart, the pointer nudged between them: for what must not change while
// the program goes on (no second alert, a choice kept).
inline bool keepsHolding(const std::function<bool()> &holds, int looks = 10) {
  for (int i = 0; i < looks; ++i) {
    if (!holds())
      return false;
    nudgePointer();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The ids of the visible windows whose title is exactly `title`.
inline std::vector<std::string> windowsTitled(const std::string &title) {
  std::vector<std::string> ids;
  std::istringstream in(output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
  for (std::string id; in >> id;)
    ids.push_back(id);
  return ids;
}

// The window that has the keyboard focus ("" when none).
inline std::string focusedWindow() {
  const std::string id = output("xdotool getwindowfocus 2>/dev/null");
  const unsigned long number = std::strtoul(id.c_str(), nullptr, 10);
  return number == 0 ? std::string() : std::to_string(number);
}

// Keys (xdotool's names) typed into window `id` as a user types them: a
// click at screen point (x, y) inside it, the focus awaited, then the keys;
// all again until `tookEffect` holds. True once it did.
inline bool typeInto(const std::string &id, int x, int y, const std::string &keys,
                     const std::function<bool()> &tookEffect) {
  return retryStep(
      [&] {
        output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
        eventually([&] { return focusedWindow() == id; });
        output("xdotool key " + keys);
      },
      tookEffect);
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
  // The main window's id, once it is mapped ("" when it never was).
  std::string window() {
    std::string id;
    eventually(
        [&] {
          const auto ids = windowsTitled("OrvelaControl");
          id.clear();
          if (!ids.empty()) {
            id = ids.front();
          }
          return !id.empty();
        },
        kStartPatience);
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
  std::optional<int> waitForExit(std::chrono::milliseconds limit = kPatience) {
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
  // True while the program has not ended.
  bool running() {
    int status = 0;
    if (!exitStatus && ::waitpid(pid, &status, WNOHANG) == pid)
      exitStatus = status;
    return pid > 0 && !exitStatus;
  }

  pid_t pid = -1;
  std::optional<int> exitStatus;
};

// A screenshot of window `id` under build/<tree>/ui-shots/<name>.png.
inline juce::Image screenshot(const std::string &id, const std::string &name) {
  const juce::File folder(UI_SHOTS_DIR);
  folder.createDirectory();
  const auto file = folder.getChildFile(juce::String(name) + ".png");
  output(std::string(XSHOT_BINARY) + " " + id + " '" + file.getFullPathName().toStdString() + "'");
  return juce::ImageFileFormat::loadFrom(file);
}

// True once window `id` shows its first paint (its title strip drawn).
inline bool firstPaintShown(const std::string &id) {
  const auto background = EMBEDDED_PICTURE(res32_background_png);
  return eventually([&] {
    const auto shot = screenshot(id, "first_paint_" + id);
    return shot.isValid() && shot.getPixelAt(740, 20) == background.getPixelAt(740, 20);
  });
}

// A window manager for the test's X server, stopped with the test; with
// `replacing`, one that takes the screen over from the manager running, as a
// desktop session does when it restarts its manager.
class WindowManager {
 public:
  explicit WindowManager(bool replacing = false) {
    std::vector<const char *> argv = {"openbox", "--sm-disable"};
    if (replacing)
      argv.push_back("--replace");
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "openbox", nullptr, nullptr, const_cast<char **>(argv.data()), environ) != 0)
      pid = -1;
    if (pid > 0 &&
        !eventually([] { return output("wmctrl -m 2>/dev/null").find("Openbox") != std::string::npos; },
                    kStartPatience))
      ADD_FAILURE() << "the window manager did not start";
  }
  ~WindowManager() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

// daved-hostsim --all with its command channel (and `extra` options, such as
// "--no-manager"), stopped with the test.
class SimulatedHost {
 public:
  explicit SimulatedHost(const std::vector<std::string> &extra = {}) {
    dir = juce::File::createTempFile("hostsim");
    dir.createDirectory();
    const std::string socketPath = dir.getChildFile("control").getFullPathName().toStdString();
    const std::string log = dir.getChildFile("hostsim.log").getFullPathName().toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<const char *> argv = {DAVED_HOSTSIM_PROGRAM, "--all", "--control", socketPath.c_str()};
    for (const std::string &option : extra)
      argv.push_back(option.c_str());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv.data()), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto end = std::chrono::steady_clock::now() + kStartPatience;
    while (pid > 0 && fd < 0 && std::chrono::steady_clock::now() < end) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        fd = s;
      } else {
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~SimulatedHost() { stop(SIGTERM); }
  // Stopped with `signal` (SIGKILL: as a crash, nothing cleaned up) and reaped.
  void stop(int signal) {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
    if (pid > 0) {
      ::kill(pid, signal);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    dir.deleteRecursively();
  }
  SimulatedHost(const SimulatedHost &) = delete;
  SimulatedHost &operator=(const SimulatedHost &) = delete;

  // One command and its answer: its lines, up to the empty line that ends it.
  std::vector<std::string> ask(const std::string &command) {
    const std::string line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return {};
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      if (const auto eol = pending.find('\n'); eol != std::string::npos) {
        std::string answered = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (answered.empty())
          break;
        lines.push_back(std::move(answered));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      char buffer[65536];
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        pending.append(buffer, static_cast<size_t>(n));
      }
    }
    return lines;
  }

  struct Received {
    unsigned type = 0;
    std::vector<std::uint8_t> bytes;
  };
  // What the device received since entry `from`.
  std::vector<Received> journal(const std::string &device, size_t from = 0) {
    std::vector<Received> out;
    const auto lines = ask("journal " + device + " " + std::to_string(from));
    for (size_t i = 1; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::string index, at, type, hex;
      in >> index >> at >> type >> hex;
      Received r;
      r.type = static_cast<unsigned>(std::stoul(type, nullptr, 16));
      for (size_t b = 0; b + 1 < hex.size(); b += 2)
        r.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(b, 2), nullptr, 16)));
      out.push_back(std::move(r));
    }
    return out;
  }
  pid_t pid = -1;
  int fd = -1;
  juce::File dir;
  std::string pending;
};

inline const char *const kDevices[] = {"sim-sferon-1", "sim-dravel-1", "sim-octrel-1"};

// Pixels of `shot` inside `area` for which `test` holds.
inline int countPixels(const juce::Image &shot, juce::Rectangle<int> area,
                       const std::function<bool(juce::Colour)> &test) {
  int n = 0;
  for (int y = area.getY(); y < area.getBottom(); ++y)
    for (int x = area.getX(); x < area.getRight(); ++x)
      n += test(shot.getPixelAt(x, y)) ? 1 : 0;
  return n;
}
inline int differingPixels(const juce::Image &a, const juce::Image &b, juce::Rectangle<int> area) {
  int n = 0;
  for (int y = area.getY(); y < area.getBottom(); ++y)
    for (int x = area.getX(); x < area.getRight(); ++x)
      n += a.getPixelAt(x, y) != b.getPixelAt(x, y) ? 1 : 0;
  return n;
}
inline bool blue(juce::Colour c) {
  return c.getBlue() > c.getRed() + 60 && c.getBlue() > 120;
}
// True when a pop-up menu's picture shows item `index` of `count` (rows of
// equal height) highlighted: a third of its middle line in the look and feel's
// highlight grey.
inline bool menuItemHighlighted(const juce::Image &menu, int index, int count) {
  if (!menu.isValid())
    return false;
  const int y = menu.getHeight() * (2 * index + 1) / (2 * count);
  const int w = menu.getWidth();
  const auto highlight = [](juce::Colour c) {
    return c.getRed() == 0x82 && c.getGreen() == 0x82 && c.getBlue() == 0x82;
  };
  return countPixels(menu, {0, y, w, 1}, highlight) > w / 3;
}

// One running application's window against the simulated host, driven as a
// user drives it. `tag` tells its screenshots from another instance's.
class AppWindow {
 public:
  AppWindow(SimulatedHost &host, RunningApp &app, std::string tag = {})
      : host(host), app(app), tag(std::move(tag)) {}

  // Finds the window and its place, once it stands still; false when none
  // appeared. With several instances, start each once the windows before
  // it are found and pass their ids: the new one is the window not among them.
  bool find(const std::vector<std::string> &taken = {}) {
    eventually(
        [&] {
          for (const std::string &candidate : windowsTitled("OrvelaControl"))
            if (std::find(taken.begin(), taken.end(), candidate) == taken.end())
              id = candidate;
          return !id.empty();
        },
        kStartPatience);
    if (id.empty())
      return false;
    // A window manager may still be moving it when it is first mapped.
    g = app.geometry(id);
    return eventually([&] {
      const auto now = app.geometry(id);
      const bool still = now == g && g.count("X") != 0;
      g = now;
      return still;
    });
  }
  // A click at point (x, y) of the window. Follow it with a wait for what
  // it brings about, or use `retryStep`.
  void click(int x, int y) {
    output("xdotool mousemove " + std::to_string(g["X"] + x) + " " + std::to_string(g["Y"] + y) + " click 1");
  }
  // Keys (xdotool's names) typed into the window after a click at (x, y) of
  // it, until `tookEffect` holds; true once it did.
  bool type(const std::string &keys, const std::function<bool()> &tookEffect, int x = 600, int y = 300) {
    return typeInto(id, g["X"] + x, g["Y"] + y, keys, tookEffect);
  }
  // Tests run side by side in one tree: each writes its own files.
  juce::Image shot(const std::string &name) { return screenshot(id, shotName(name)); }
  std::string shotName(const std::string &name) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + tag + name;
  }

  // Opens the pop-up menu of the control at (x, y) and picks its item
  // `index` of `count` (0 first, rows of equal height), each step confirmed
  // before the next: the menu shows, the item under the pointer is
  // highlighted, the menu goes, then `chosen` holds (when given: what the
  // choice brings about). A step that did not take effect is done again, and
  // the whole choice while `chosen` does not follow; false when it never did.
  bool choose(int x, int y, int index, int count, const std::function<bool()> &chosen = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string menu;
      const auto opened = [&] {
        const auto menus = windowsTitled("menu");
        menu = menus.empty() ? std::string() : menus.front();
        return !menu.empty();
      };
      // A menu still open from an attempt before is used as it is.
      if (!retryStep(
              [&] {
                if (!opened())
                  click(x, y);
              },
              opened))
        return false;
      const bool highlighted = retryStep(
          [&] {
            auto m = app.geometry(menu);
            output("xdotool mousemove " + std::to_string(m["X"] + 40) + " " +
                   std::to_string(m["Y"] + m["HEIGHT"] * (2 * index + 1) / (2 * count)));
          },
          [&] { return menuItemHighlighted(screenshot(menu, shotName("menu")), index, count); });
      // JUCE takes a click in a menu only once it has been open for a
      // quarter of a second; a click too early leaves the menu open and is
      // done again.
      const bool closed = highlighted && retryStep([] { output("xdotool click 1"); },
                                                   [] { return windowsTitled("menu").empty(); });
      if (!closed)
        continue;
      if (!chosen || eventually(chosen))
        return true;
    }
    return false;
  }

  // The device list's row i (0 first) as a rectangle of the window.
  static juce::Rectangle<int> row(int i) { return {2, 108 + 60 * i, 170, 56}; }

  // Waits for the three devices in the list, at most `limit`.
  bool listed(std::chrono::milliseconds limit = kStartPatience) {
    const auto background = EMBEDDED_PICTURE(res32_background_png);
    return eventually(
        [&] {
          const auto list = shot("e2e_device_list");
          // A window not painted yet differs from the background everywhere.
          if (list.getPixelAt(740, 20) != background.getPixelAt(740, 20))
            return false;
          for (int i = 0; i < 3; ++i)
            if (differingPixels(list, background, row(i).reduced(10)) < 50)
              return false;
          return true;
        },
        limit);
  }
  // Waits for the list to show no device.
  bool emptied() {
    const auto background = EMBEDDED_PICTURE(res32_background_png);
    return eventually(
        [&] {
          const auto list = shot("e2e_device_list_emptied");
          for (int i = 0; i < 3; ++i)
            if (differingPixels(list, background, row(i).reduced(10)) >= 50)
              return false;
          return true;
        },
        kStartPatience);
  }
  // Selects row i and waits for its controls (its label blue, the work area
  // filled); clicks again while the list is still being rebuilt under it.
  bool select(int i) {
    const auto background = EMBEDDED_PICTURE(res32_background_png);
    return retryStep([&] { click(80, row(i).getCentreY()); },
                     [&] {
                       const auto s = shot("e2e_selected_" + std::to_string(i));
                       return countPixels(s, row(i), blue) > 20 &&
                              differingPixels(s, background, {180, 150, 700, 360}) > 20000;
                     });
  }
  // Presses ID and returns the device whose journal took the identify request.
  std::string identify() {
    std::map<std::string, size_t> before;
    for (const char *d : kDevices)
      before[d] = host.journal(d).size();
    std::string identified;
    retryStep([&] { click(503, 75); },
              [&] {
                for (const char *d : kDevices)
                  for (const auto &r : host.journal(d, before[d]))
                    if (r.type == 0x0063)
                      identified = d;
                return !identified.empty();
              });
    return identified;
  }
  // Selects the device named, trying the rows in turn.
  bool selectDevice(const std::string &name) {
    for (int i = 0; i < 3; ++i)
      if (select(i) && identify() == name)
        return true;
    return false;
  }

  SimulatedHost &host;
  RunningApp &app;
  std::string tag;
  std::string id;
  std::map<std::string, int> g;
};

// A running application with the simulated host, its window found.
struct AppWithHost : ::testing::Test {
  void SetUp() override {
    ASSERT_GE(host.fd, 0) << "daved-hostsim's command channel did not open";
    ASSERT_TRUE(window.find());
    id = window.id;
    g = window.g;
  }
  void click(int x, int y) { window.click(x, y); }
  juce::Image shot(const std::string &name) { return window.shot(name); }
  static juce::Rectangle<int> row(int i) { return AppWindow::row(i); }
  bool listed() { return window.listed(); }
  bool choose(int x, int y, int index, int count, const std::function<bool()> &chosen = {}) {
    return window.choose(x, y, index, count, chosen);
  }
  bool select(int i) { return window.select(i); }
  std::string identify() { return window.identify(); }
  bool selectDevice(const std::string &name) { return window.selectDevice(name); }

  SimulatedHost host;
  RunningApp app;
  AppWindow window{host, app};
  std::string id;
  std::map<std::string, int> g;
};

}  // namespace app_process
