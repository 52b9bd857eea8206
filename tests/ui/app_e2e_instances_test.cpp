// The real program against the simulated host, as users run it: two copies
// side by side, each metering the device its user selected, and the ways of
// quitting that end a connection (the window manager's close with the host
// up, a start-up still waiting for a ConMon manager that is not there).
// The host's 'clients' command shows the ConMon server's connections.
#include "app_process_support.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace app_process;

// The ConMon server's client connections, as 'clients' lists them.
struct Connection {
  std::string process, name, registrations, subscriptions;
};
std::vector<Connection> connections(SimulatedHost &host) {
  std::vector<Connection> out;
  const auto lines = host.ask("clients");
  for (size_t i = 1; i < lines.size(); ++i) {
    Connection c;
    std::istringstream(lines[i]) >> c.process >> c.name >> c.registrations >> c.subscriptions;
    out.push_back(c);
  }
  return out;
}
bool meters(const Connection &c, const std::string &device) {
  return ("," + c.subscriptions).find(",1/" + device + "/") != std::string::npos;
}

// True when program `pid` holds a socket whose peer is `peer` ("127.0.0.1:8850").
bool holdsSocketTo(pid_t pid, const std::string &peer) {
  std::istringstream lines(output("ss -u -a -n -p 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string state, receive, send, local, remote;
    words >> state >> receive >> send >> local >> remote;
    if (remote == peer && line.find("pid=" + std::to_string(pid) + ",") != std::string::npos)
      return true;
  }
  return false;
}

// Blue pixels of the work area's meters: every bar's drawn height together.
int meterPixels(const juce::Image &s) {
  return countPixels(s, {176, 235, 714, 220}, blue);
}

// The meters' pixels once the bars have come to rest (they fall slowly
// from a level shown before); -1 when they kept moving.
int settledMeterPixels(AppWindow &w, const std::string &name) {
  int last = -1, now = -1;
  eventually([&] {
    last = now;
    now = meterPixels(w.shot(name));
    return std::abs(now - last) <= 4;
  });
  return std::abs(now - last) <= 4 ? now : -1;
}

std::string levels(const std::string &device, int code) {
  std::string command = "levels " + device;
  for (int i = 0; i < 8; ++i)
    command.append(" ").append(std::to_string(code));
  return command;
}
constexpr int kQuiet = 101;  // -50 dB
constexpr int kLoud = 21;    // -10 dB

// Moves a window and waits for it to stand there; false when it did not.
bool moveTo(AppWindow &w, int x, int y) {
  return retryStep(
      [&] { output("xdotool windowmove " + w.id + " " + std::to_string(x) + " " + std::to_string(y)); },
      [&] {
        w.g = w.app.geometry(w.id);
        return std::abs(w.g["X"] - x) <= 2 && std::abs(w.g["Y"] - y) <= 2;
      });
}

// Asks the program to quit: "close" by the window manager, a signal
// number, or keys typed into its window.
void quit(AppWindow &w, const std::string &how) {
  if (how == "close")
    output("wmctrl -i -c " + w.id);
  else if (std::isdigit(static_cast<unsigned char>(how[0])))
    ::kill(w.app.pid, std::atoi(how.c_str()));
  else
    EXPECT_TRUE(w.type(how, [&] { return !w.app.running(); }));
}

// The bound of the wait for a quitting program's connection to go. The
// server itself forgets a silent client after 30 s, so a connection gone
// within this bound was ended by the program.
constexpr std::chrono::seconds kConnectionEnds{15};

TEST(AppInstances, TwoInstancesEachMeterTheirOwnDeviceAndOneQuitsWhileTheOtherGoesOn) {
  WindowManager manager;
  ASSERT_GT(manager.pid, 0);
  SimulatedHost host;
  ASSERT_GE(host.fd, 0) << "daved-hostsim's command channel did not open";
  for (const char *d : kDevices)
    ASSERT_EQ(host.ask(levels(d, kQuiet)).size(), 1u);

  // Two copies of the program, one above the other (they overlap by 16 rows
  // at the first one's bottom edge, below every control looked at). The
  // second starts once the first's window is found, so each finds its own.
  RunningApp first;
  AppWindow a(host, first, "a_");
  ASSERT_TRUE(a.find());
  RunningApp second;
  AppWindow b(host, second, "b_");
  ASSERT_TRUE(b.find({a.id}));
  ASSERT_NE(a.id, b.id);
  ASSERT_TRUE(moveTo(a, 0, 0));
  ASSERT_TRUE(moveTo(b, 390, 504));
  ASSERT_TRUE(a.listed());
  ASSERT_TRUE(b.listed());
  ASSERT_TRUE(a.selectDevice("sim-sferon-1"));
  ASSERT_TRUE(b.selectDevice("sim-dravel-1"));

  // The server keeps two connections under one client name, each with the
  // metering of the device its own user selected.
  std::vector<Connection> both;
  ASSERT_TRUE(eventually([&] {
    both = connections(host);
    return both.size() == 2 && ((meters(both[0], "sim-sferon-1") && meters(both[1], "sim-dravel-1")) ||
                                (meters(both[1], "sim-sferon-1") && meters(both[0], "sim-dravel-1")));
  })) << "clients: "
      << host.ask("clients").size() - 1;
  EXPECT_EQ(both[0].name, both[1].name);
  EXPECT_NE(both[0].process, both[1].process);
  const Connection kept = meters(both[0], "sim-dravel-1") ? both[0] : both[1];
  for (const Connection &c : both)
    EXPECT_FALSE(meters(c, "sim-sferon-1") && meters(c, "sim-dravel-1")) << c.subscriptions;

  // Each window's meters follow its own device's levels only.
  const int quietA = settledMeterPixels(a, "quiet"), quietB = settledMeterPixels(b, "quiet");
  ASSERT_GE(quietA, 0);
  ASSERT_GE(quietB, 0);
  ASSERT_EQ(host.ask(levels("sim-sferon-1", kLoud)).size(), 1u);
  int loudA = 0;
  EXPECT_TRUE(eventually([&] {
    loudA = meterPixels(a.shot("sferon_loud"));
    return loudA > quietA + 200;
  })) << quietA
      << " blue pixels at -50 dB, " << loudA << " at -10 dB";
  int otherB = quietB;
  EXPECT_TRUE(keepsHolding([&] {
    otherB = meterPixels(b.shot("sferon_loud"));
    return std::abs(otherB - quietB) <= 40;
  })) << "the Sferon's levels moved the Dravel's meters: "
      << quietB << " blue pixels, then " << otherB;
  ASSERT_EQ(host.ask(levels("sim-dravel-1", kLoud)).size(), 1u);
  int loudB = 0;
  EXPECT_TRUE(eventually([&] {
    loudB = meterPixels(b.shot("dravel_loud"));
    return loudB > quietB + 200;
  })) << quietB
      << " blue pixels at -50 dB, " << loudB << " at -10 dB";

  // The first quits: its connection and its subscriptions go, the second's stay.
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.waitForExit(), 0);
  std::vector<Connection> left;
  EXPECT_TRUE(eventually(
      [&] {
        left = connections(host);
        return left.size() == 1;
      },
      kConnectionEnds))
      << "the connection outlived its program";
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].process, kept.process);
  EXPECT_EQ(left[0].subscriptions, kept.subscriptions);
  // ...and the second goes on metering its device.
  ASSERT_EQ(host.ask(levels("sim-dravel-1", kQuiet)).size(), 1u);
  int after = 0;
  EXPECT_TRUE(eventually([&] {
    after = meterPixels(b.shot("dravel_quiet_alone"));
    return after < loudB - 200;
  })) << loudB
      << " blue pixels at -10 dB, still " << after << " at -50 dB";

  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(second.waitForExit(), 0);
}

// Ways of quitting while connected: each ends the program and ends the
// ConMon connection itself (the server would only forget a silent one
// after 30 s).
TEST(AppInstances, QuittingWithTheHostUpEndsTheConnection) {
  WindowManager manager;
  ASSERT_GT(manager.pid, 0);
  SimulatedHost host;
  ASSERT_GE(host.fd, 0);
  const struct {
    const char *name;
    std::string how;
  } cases[] = {{"window manager's close", "close"}, {"Quit key", "shift+q"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunningApp app;
    AppWindow w(host, app, std::string(c.how == "close" ? "close_" : "key_"));
    ASSERT_TRUE(w.find());
    ASSERT_TRUE(w.listed());
    ASSERT_TRUE(eventually([&] { return connections(host).size() == 1; }));
    quit(w, c.how);
    EXPECT_EQ(app.waitForExit(), 0);
    EXPECT_TRUE(eventually([&] { return connections(host).empty(); }, kConnectionEnds))
        << "the connection outlived its program";
  }
}

// Without a ConMon manager the program waits for one at start-up, before it
// connects to the ConMon server; quitting ends that wait at once.
TEST(AppInstances, QuittingWhileWaitingForAMissingManagerEndsTheProgram) {
  WindowManager manager;
  ASSERT_GT(manager.pid, 0);
  SimulatedHost host({"--no-manager"});
  ASSERT_GE(host.fd, 0);
  const struct {
    const char *name;
    std::string how;
  } cases[] = {{"SIGTERM", "15"}, {"Quit key", "shift+q"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunningApp app;
    AppWindow w(host, app, std::string(c.how == "15" ? "term_" : "key_"));
    ASSERT_TRUE(w.find());
    // It asks for the manager (a socket towards UDP 8850) and never reaches the ConMon server.
    EXPECT_TRUE(eventually([&] { return holdsSocketTo(app.pid, "127.0.0.1:8850"); }))
        << output("ss -u -a -n -p");
    // The window shows it, all the while: no device listed, the network
    // icon's red arrows.
    ASSERT_TRUE(firstPaintShown(w.id));
    const auto background = EMBEDDED_PICTURE(res32_background_png);
    juce::Image view;
    EXPECT_TRUE(keepsHolding([&] {
      view = w.shot("waiting");
      return connections(host).empty() &&
             differingPixels(view, background, AppWindow::row(0).reduced(10)) < 50 &&
             view.getPixelAt(664, 54) == juce::Colour(0xffdc2b54);
    }));
    EXPECT_TRUE(connections(host).empty());
    EXPECT_LT(differingPixels(view, background, AppWindow::row(0).reduced(10)), 50);
    EXPECT_EQ(view.getPixelAt(664, 54), juce::Colour(0xffdc2b54));
    quit(w, c.how);
    EXPECT_EQ(app.waitForExit(), 0);
    EXPECT_TRUE(connections(host).empty());
  }
}

}  // namespace
