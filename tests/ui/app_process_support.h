// The real program on the test's own X server, for the out-of-process GUI
// tests: starting it and finding its window, its exit, screenshots, a window
// manager; the simulated host (daved-hostsim) beside it, driven through its
// command channel; a window driven as a user drives it.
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

// A screenshot of window `id` under build/<tree>/ui-shots/<name>.png.
inline juce::Image screenshot(const std::string &id, const std::string &name) {
  const juce::File folder(UI_SHOTS_DIR);
  folder.createDirectory();
  const auto file = folder.getChildFile(juce::String(name) + ".png");
  output(std::string(XSHOT_BINARY) + " " + id + " '" + file.getFullPathName().toStdString() + "'");
  return juce::ImageFileFormat::loadFrom(file);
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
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
  ~SimulatedHost() {
    if (fd >= 0)
      ::close(fd);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    dir.deleteRecursively();
  }
  SimulatedHost(const SimulatedHost &) = delete;
  SimulatedHost &operator=(const SimulatedHost &) = delete;

  // One command and its answer, within 5 s: one line, or for "journal" and
  // "clients" the first line, whose last word counts the lines after it, and those.
  std::vector<std::string> ask(const std::string &command) {
    const std::string line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return {};
    std::vector<std::string> lines;
    size_t expected = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lines.size() < expected && std::chrono::steady_clock::now() < end) {
      if (const auto eol = pending.find('\n'); eol != std::string::npos) {
        lines.push_back(pending.substr(0, eol));
        pending.erase(0, eol + 1);
        if (lines.size() == 1 && (lines[0].rfind("journal ", 0) == 0 || lines[0].rfind("clients ", 0) == 0))
          expected += std::stoul(lines[0].substr(lines[0].rfind(' ') + 1));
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

// True once `done` holds, trying for at most `limit`.
inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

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

// One running application's window against the simulated host, driven as a
// user drives it. `tag` tells its screenshots from another instance's.
class AppWindow {
 public:
  AppWindow(SimulatedHost &host, RunningApp &app, std::string tag = {})
      : host(host), app(app), tag(std::move(tag)) {}

  // Finds the window and its place, within 10 s; false when none appeared.
  // With several instances, start each once the windows before it are
  // found and pass their ids: the new one is the window not among them.
  bool find(const std::vector<std::string> &taken = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (id.empty() && std::chrono::steady_clock::now() < end) {
      std::istringstream ids(output("xdotool search --onlyvisible --name '^OrvelaControl$' 2>/dev/null"));
      for (std::string candidate; id.empty() && ids >> candidate;)
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end())
          id = candidate;
      if (id.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!id.empty())
      g = app.geometry(id);
    return !id.empty();
  }
  void click(int x, int y) {
    output("xdotool mousemove " + std::to_string(g["X"] + x) + " " + std::to_string(g["Y"] + y) + " click 1");
  }
  // Keys (xdotool's names) to the window: a click into it at (x, y), a wait
  // for the focus (a loaded machine may take its time), then the keys.
  void type(const std::string &keys, int x = 600, int y = 300) {
    click(x, y);
    eventually(
        [&] { return std::to_string(std::stoul("0" + output("xdotool getwindowfocus 2>/dev/null"))) == id; },
        std::chrono::seconds(10));
    output("xdotool key " + keys);
  }
  // Tests run side by side in one tree: each writes its own files.
  juce::Image shot(const std::string &name) {
    return screenshot(
        id, std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + tag + name);
  }
  // The device list's row i (0 first) as a rectangle of the window.
  static juce::Rectangle<int> row(int i) { return {2, 108 + 60 * i, 170, 56}; }

  // Waits for the three devices in the list.
  bool listed() {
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
        std::chrono::seconds(30));
  }
  // Selects row i and waits for its controls (its label blue, the work area
  // filled); clicks again while the list is still being rebuilt under it.
  bool select(int i) {
    const auto background = EMBEDDED_PICTURE(res32_background_png);
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(80, row(i).getCentreY());
      if (eventually(
              [&] {
                const auto s = shot("e2e_selected_" + std::to_string(i));
                return countPixels(s, row(i), blue) > 20 &&
                       differingPixels(s, background, {180, 150, 700, 360}) > 20000;
              },
              std::chrono::seconds(4)))
        return true;
    }
    return false;
  }
  // Presses ID and returns the device whose journal took the identify request.
  std::string identify() {
    std::map<std::string, size_t> before;
    for (const char *d : kDevices)
      before[d] = host.journal(d).size();
    click(503, 75);
    std::string identified;
    eventually(
        [&] {
          for (const char *d : kDevices)
            for (const auto &r : host.journal(d, before[d]))
              if (r.type == 0x0063)
                identified = d;
          return !identified.empty();
        },
        std::chrono::seconds(10));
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
