// The real program against the simulated host, as a user meets it: the host
// (daved-hostsim --all, its devices in a peer namespace) and the application
// share the test's private namespace and X server; the host's command channel
// changes the devices and its journal shows what each device received.
#include "EmbeddedPicture.h"
#include "app_process_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace app_process;

// daved-hostsim --all with its command channel, stopped with the test.
class SimulatedHost {
 public:
  SimulatedHost() {
    dir = juce::File::createTempFile("hostsim");
    dir.createDirectory();
    const std::string socketPath = dir.getChildFile("control").getFullPathName().toStdString();
    const std::string log = dir.getChildFile("hostsim.log").getFullPathName().toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const char *argv[] = {DAVED_HOSTSIM_PROGRAM, "--all", "--control", socketPath.c_str(), nullptr};
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ) != 0)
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

  // One command and its answer (a journal's every line), within 5 s.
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
        if (lines.size() == 1 && lines[0].rfind("journal ", 0) == 0)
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

const char *const kDevices[] = {"sim-sferon-1", "sim-dravel-1", "sim-octrel-1"};

// True once `done` holds, trying for at most `limit`.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Pixels of `shot` inside `area` for which `test` holds.
int countPixels(const juce::Image &shot, juce::Rectangle<int> area,
                const std::function<bool(juce::Colour)> &test) {
  int n = 0;
  for (int y = area.getY(); y < area.getBottom(); ++y)
    for (int x = area.getX(); x < area.getRight(); ++x)
      n += test(shot.getPixelAt(x, y)) ? 1 : 0;
  return n;
}
int differingPixels(const juce::Image &a, const juce::Image &b, juce::Rectangle<int> area) {
  int n = 0;
  for (int y = area.getY(); y < area.getBottom(); ++y)
    for (int x = area.getX(); x < area.getRight(); ++x)
      n += a.getPixelAt(x, y) != b.getPixelAt(x, y) ? 1 : 0;
  return n;
}
bool blue(juce::Colour c) {
  return c.getBlue() > c.getRed() + 60 && c.getBlue() > 120;
}

// A running application with the simulated host, its window found.
struct AppWithHost : ::testing::Test {
  void SetUp() override {
    ASSERT_GE(host.fd, 0) << "daved-hostsim's command channel did not open";
    id = app.window();
    ASSERT_FALSE(id.empty());
    g = app.geometry(id);
  }
  void click(int x, int y) {
    output("xdotool mousemove " + std::to_string(g["X"] + x) + " " + std::to_string(g["Y"] + y) + " click 1");
  }
  // Tests run side by side in one tree: each writes its own files.
  juce::Image shot(const std::string &name) {
    return screenshot(
        id, std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name);
  }
  // The device list's row i (0 first) as a rectangle of the window.
  static juce::Rectangle<int> row(int i) { return {2, 108 + 60 * i, 170, 56}; }

  // Waits for the three devices in the list.
  bool listed() {
    const auto background = EMBEDDED_PICTURE(res32_background_png);
    return eventually(
        [&] {
          const auto list = shot("e2e_device_list");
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

  SimulatedHost host;
  RunningApp app;
  std::string id;
  std::map<std::string, int> g;
};

TEST_F(AppWithHost, TheThreeDevicesAppearAndEachKindIdentifiesAndShowsItsOwnControls) {
  ASSERT_TRUE(listed());
  const auto background = EMBEDDED_PICTURE(res32_background_png);
  EXPECT_LT(differingPixels(shot("e2e_device_list"), background, row(3).reduced(10)), 50)
      << "a fourth device";

  std::map<std::string, juce::Image> controls;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(select(i));
    // Identify reaches the device shown: that names the row's device.
    const std::string identified = identify();
    ASSERT_FALSE(identified.empty());
    EXPECT_EQ(controls.count(identified), 0u) << identified << " was listed twice";
    controls[identified] = shot("e2e_" + identified);
  }
  ASSERT_EQ(controls.size(), 3u);
  // Each kind draws controls of its own.
  const juce::Rectangle<int> work{180, 110, 700, 400};
  EXPECT_GT(differingPixels(controls["sim-sferon-1"], controls["sim-dravel-1"], work), 5000);
  EXPECT_GT(differingPixels(controls["sim-sferon-1"], controls["sim-octrel-1"], work), 5000);
  EXPECT_GT(differingPixels(controls["sim-dravel-1"], controls["sim-octrel-1"], work), 5000);

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
}

// The height of the first meter's bar (the Sferon's W meter) in a screenshot.
int meterHeight(const juce::Image &s) {
  return countPixels(s, {455, 225, 5, 235}, blue) / 5;
}

TEST_F(AppWithHost, TheSferonEchoesASliderAndShowsSetLevels) {
  // Steady quiet levels before any metering reaches the window.
  ASSERT_EQ(host.ask("levels sim-sferon-1 101 101 101 101 101 101 101 101"),
            std::vector<std::string>{"levels sim-sferon-1 steady"});
  ASSERT_TRUE(listed());
  ASSERT_TRUE(selectDevice("sim-sferon-1"));

  // Dragging the gain slider's thumb up sends the device a parameter with
  // its value; the device's echo is what the box then shows.
  const juce::Rectangle<int> box{205, 475, 80, 28};
  const auto before = shot("e2e_slider_before");
  const size_t from = host.journal("sim-sferon-1").size();
  output("xdotool mousemove " + std::to_string(g["X"] + 245) + " " + std::to_string(g["Y"] + 455) +
         " mousedown 1 mousemove " + std::to_string(g["X"] + 245) + " " + std::to_string(g["Y"] + 400) +
         " mousemove " + std::to_string(g["X"] + 245) + " " + std::to_string(g["Y"] + 340) + " mouseup 1");
  std::vector<SimulatedHost::Received> sets;
  ASSERT_TRUE(eventually(
      [&] {
        sets.clear();
        for (auto &r : host.journal("sim-sferon-1", from))
          if (r.type == 0x000b && r.bytes.size() >= 8)
            sets.push_back(r);
        return !sets.empty();
      },
      std::chrono::seconds(10)));
  const std::uint8_t parameter = sets.back().bytes[5];
  const std::uint8_t value = sets.back().bytes[7];
  for (const auto &r : sets)
    EXPECT_EQ(r.bytes[5], parameter) << "the drag moved one parameter";
  EXPECT_EQ(parameter, 4) << "the gain";
  juce::Image moved;
  EXPECT_TRUE(eventually(
      [&] {
        moved = shot("e2e_slider_moved");
        return differingPixels(moved, before, box) > 30;
      },
      std::chrono::seconds(5)))
      << "parameter " << int(parameter) << " sent with " << int(value);
  // The box follows the device: a gain set on the device itself shows, and
  // setting the dragged value back shows exactly what the drag showed.
  const int other = value == 30 ? 38 : 30;
  ASSERT_EQ(host.ask("set sim-sferon-1 4 " + std::to_string(other)),
            std::vector<std::string>{"sim-sferon-1 parameter 4 = " + std::to_string(other)});
  EXPECT_TRUE(eventually([&] { return differingPixels(shot("e2e_slider_device"), moved, box) > 30; },
                         std::chrono::seconds(5)));
  ASSERT_EQ(host.ask("set sim-sferon-1 4 " + std::to_string(value)).size(), 1u);
  EXPECT_TRUE(eventually([&] { return differingPixels(shot("e2e_slider_back"), moved, box) == 0; },
                         std::chrono::seconds(5)));
  // The same parameter carries the mute switch, which the MUTE button shows.
  const juce::Rectangle<int> mute{268, 237, 44, 44};
  ASSERT_EQ(host.ask("set sim-sferon-1 4 128").size(), 1u);
  EXPECT_TRUE(eventually([&] { return differingPixels(shot("e2e_muted"), moved, mute) > 100; },
                         std::chrono::seconds(5)));
  ASSERT_EQ(host.ask("set sim-sferon-1 4 64").size(), 1u);
  EXPECT_TRUE(eventually([&] { return differingPixels(shot("e2e_unmuted"), moved, mute) == 0; },
                         std::chrono::seconds(5)));
  // Meters: -50 dB, then -10 dB on every channel.
  const int quiet = meterHeight(shot("e2e_meter_quiet"));
  ASSERT_EQ(host.ask("levels sim-sferon-1 21 21 21 21 21 21 21 21").size(), 1u);
  int loud = 0;
  EXPECT_TRUE(eventually(
      [&] {
        loud = meterHeight(shot("e2e_meter_loud"));
        return loud > quiet + 50;
      },
      std::chrono::seconds(5)))
      << quiet << " px at -50 dB, " << loud << " px at -10 dB";

  ::kill(app.pid, SIGINT);
  EXPECT_EQ(app.waitForExit(std::chrono::seconds(5)), 0);
}

}  // namespace
