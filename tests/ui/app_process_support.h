// The real program on the test's own X server, for the out-of-process GUI
// tests: starting it and finding its window, its exit, screenshots, a window
// manager.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace app_process
