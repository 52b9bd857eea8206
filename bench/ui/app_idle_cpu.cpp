// Idle CPU time of the whole application: daved-hostsim --all and the
// release OrvelaControl side by side in this namespace and on this X
// server, as a user runs them. Once the application has read the three
// devices, the first row of the device list is selected, every device is
// held at a steady level, and after a settling time (the meters' decay ends)
// the application's CPU time (utime + stime of every thread, from /proc) is
// sampled over the window; each thread's share and wake-ups are shown too.
//   scripts/xvfb-run.sh build/release/bench/app_idle_cpu [seconds [settle-seconds]]
#include "app_process_support.h"

#include <cstdlib>
#include <fstream>

namespace {

using namespace app_process;

struct ThreadTimes {
  std::string name;
  long long ticks = 0;   // utime + stime, clock ticks
  long long ns = 0;      // time on a CPU
  long long slices = 0;  // times it was scheduled
};

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// utime + stime (fields 14 and 15) of a /proc stat line.
long long statTicks(const std::string &stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long sum = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14)
      sum += std::atoll(field.c_str());
  return sum;
}

std::map<std::string, ThreadTimes> threadTimes(pid_t pid) {
  std::map<std::string, ThreadTimes> times;
  const juce::File tasks("/proc/" + juce::String(pid) + "/task");
  for (const auto &task : tasks.findChildFiles(juce::File::findDirectories, false)) {
    const std::string dir = task.getFullPathName().toStdString();
    ThreadTimes t;
    t.name = juce::String(readFile(dir + "/comm")).trim().toStdString();
    t.ticks = statTicks(readFile(dir + "/stat"));
    std::istringstream sched(readFile(dir + "/schedstat"));
    long long waited = 0;
    sched >> t.ns >> waited >> t.slices;
    times[task.getFileName().toStdString()] = t;
  }
  return times;
}

long long processTicks(pid_t pid) {
  return statTicks(readFile("/proc/" + std::to_string(pid) + "/stat"));
}

int run(int seconds, int settle) {
  SimulatedHost host;
  if (host.fd < 0) {
    std::fputs("daved-hostsim's command channel did not open\n", stderr);
    return 1;
  }
  RunningApp app;
  AppWindow window(host, app);
  if (!window.find()) {
    std::fputs("the application's window did not appear\n", stderr);
    return 1;
  }
  // Read once it asked each device for its description.
  const bool read = eventually(
      [&] {
        for (const char *device : kDevices) {
          const auto received = host.journal(device);
          if (std::none_of(received.begin(), received.end(), [](const auto &r) { return r.type == 7; }))
            return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  if (!read) {
    std::fputs("the application did not read the three devices\n", stderr);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the list is shown
  std::string selected;
  for (int attempt = 0; attempt < 3 && selected.empty(); ++attempt) {
    window.click(80, AppWindow::row(0).getCentreY());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    selected = window.identify();
  }
  if (selected.empty()) {
    std::fputs("no device could be selected\n", stderr);
    return 1;
  }
  output("xdotool mousemove 0 0");
  for (const char *device : kDevices)
    host.ask(std::string("levels ") + device + " 60 60 60 60 60 60 60 60");
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  const auto before = threadTimes(app.pid);
  const long long ticksBefore = processTicks(app.pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long ticksAfter = processTicks(app.pid);
  const auto after = threadTimes(app.pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double hz = double(::sysconf(_SC_CLK_TCK));
  std::printf("idle, %s selected, %.0f s: %.3f %% of one core (utime + stime, %lld ticks)\n",
              selected.c_str(), wall, 100.0 * double(ticksAfter - ticksBefore) / hz / wall,
              ticksAfter - ticksBefore);
  for (const auto &[tid, t] : after) {
    const auto it = before.find(tid);
    if (it == before.end())
      continue;
    std::printf("  %-16s %.3f %% on a CPU, %.0f wake-ups/s\n", t.name.c_str(),
                100.0 * double(t.ns - it->second.ns) / 1e9 / wall,
                double(t.slices - it->second.slices) / wall);
  }
  ::kill(app.pid, SIGTERM);
  return app.waitForExit(std::chrono::seconds(5)) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DAVED_IN_NETNS") == nullptr) {
    std::fputs("run it under scripts/xvfb-run.sh (a private namespace and X server)\n", stderr);
    return 2;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int settle = argc > 2 ? std::max(0, std::atoi(argv[2])) : 25;
  const juce::ScopedJuceInitialiser_GUI juce;
  return run(seconds, settle);
}
