// Idle cost of the whole application against the framework's own floor, in
// one run on one X server, case after case in interleaved rounds:
//   empty     an empty JUCE window (bench/ui/empty_juce_window.cpp, the same
//             JUCE modules), the floor: JUCE's own repaint timer;
//   3 none    the release OrvelaControl beside daved-hostsim --all (three
//             devices of the maker), once it read them, nothing selected;
//   3 sel     the same application with the first row selected and every
//             device held at a steady level, after the meters settled;
//   22 none   the application beside daved-hostsim --all --device-count 22,
//             once it read all 22, nothing selected.
// Each window measures the process's time on a CPU (/proc/<pid>/task/*/
// schedstat) and its wake-ups (voluntary context switches from the tasks'
// status; preemptions are shown apart, they follow the machine's load). The
// summary gives every case's mean, its ratio to the empty window (of the
// means, and the rounds' own), its wake-ups above it, the ratio without the
// worker thread (whose share is the selected device's traffic), and the
// application's threads.
// The empty window stays up for the whole round and is measured again in
// the same windows as each case of the application, and both programs'
// threads are held to one CPU (the last one the benchmark may use, or the
// one given; -1 holds none): on a shared or virtual machine the same work
// costs a third more or less from one window or CPU to the next, mostly
// in waking a sleeping thread, and a floor measured at the same time on the
// same CPU is not moved apart from the case. The summary gives that ratio
// too.
//   scripts/xvfb-run.sh build/release/bench/app_idle_cpu [rounds [seconds [settle-seconds [cpu]]]]
#include "app_process_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sched.h>

namespace {

using namespace app_process;

struct TaskTimes {
  std::string name;
  long long ns = 0;         // time on a CPU
  long long voluntary = 0;  // went to sleep, later woken
  long long involuntary = 0;
};

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long statusField(const std::string &status, const std::string &key) {
  const auto at = status.find("\n" + key + ":");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + key.size() + 2);
}

std::map<std::string, TaskTimes> taskTimes(pid_t pid) {
  std::map<std::string, TaskTimes> times;
  const juce::File tasks("/proc/" + juce::String(pid) + "/task");
  for (const auto &task : tasks.findChildFiles(juce::File::findDirectories, false)) {
    const std::string dir = task.getFullPathName().toStdString();
    TaskTimes t;
    t.name = juce::String(readFile(dir + "/comm")).trim().toStdString();
    std::istringstream(readFile(dir + "/schedstat")) >> t.ns;
    const std::string status = readFile(dir + "/status");
    t.voluntary = statusField(status, "voluntary_ctxt_switches");
    t.involuntary = statusField(status, "nonvoluntary_ctxt_switches");
    times[task.getFileName().toStdString()] = t;
  }
  return times;
}

struct ThreadShare {
  double cpuPercent = 0, wakeups = 0;
};

struct Sample {
  double cpuPercent = 0;  // of one core
  double wakeups = 0;     // per second
  double preemptions = 0;
  std::map<std::string, ThreadShare> threads;  // by thread name
  std::string load;
};

std::string loadAverage() {
  std::istringstream in(readFile("/proc/loadavg"));
  std::string one, five;
  in >> one >> five;
  return one + "/" + five;
}

// What a process's tasks cost between two readings `wall` seconds apart;
// threads born in between count whole.
Sample difference(const std::map<std::string, TaskTimes> &before, const std::map<std::string, TaskTimes> &after,
                  double wall) {
  Sample s;
  for (const auto &[tid, t] : after) {
    const auto it = before.find(tid);
    const TaskTimes zero;
    const TaskTimes &b = it != before.end() ? it->second : zero;
    const double cpu = 100.0 * double(t.ns - b.ns) / 1e9 / wall;
    const double wakeups = double(t.voluntary - b.voluntary) / wall;
    s.cpuPercent += cpu;
    s.wakeups += wakeups;
    s.preemptions += double(t.involuntary - b.involuntary) / wall;
    s.threads[t.name].cpuPercent += cpu;
    s.threads[t.name].wakeups += wakeups;
  }
  s.load = loadAverage();
  return s;
}

// What each of `pids` cost over the same `seconds`: held to one CPU,
// whatever the machine does to one in that time (its clock, its
// neighbours), it does to the others.
std::vector<Sample> measure(const std::vector<pid_t> &pids, int seconds) {
  std::vector<std::map<std::string, TaskTimes>> before;
  for (const pid_t pid : pids)
    before.push_back(taskTimes(pid));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<std::map<std::string, TaskTimes>> after;
  for (const pid_t pid : pids)
    after.push_back(taskTimes(pid));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<Sample> samples;
  for (size_t i = 0; i < pids.size(); ++i)
    samples.push_back(difference(before[i], after[i], wall));
  return samples;
}

void print(const char *name, const Sample &s) {
  std::printf("  %-8s %6.3f %% of a core, %6.0f wake-ups/s, %5.0f preempted/s (load %s)", name, s.cpuPercent,
              s.wakeups, s.preemptions, s.load.c_str());
  if (const auto worker = s.threads.find("KestovAudio_Orv"); worker != s.threads.end())
    std::printf(", worker %.3f %%", worker->second.cpuPercent);
  std::printf("\n");
  std::fflush(stdout);
}

// The first window named `name` to be mapped, within 10 s.
bool windowShown(const std::string &name) {
  return eventually(
      [&] { return !output("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null").empty(); },
      std::chrono::seconds(10));
}

// Once the application asked each of `devices` for its description.
bool described(SimulatedHost &host, const std::vector<std::string> &devices) {
  return eventually(
      [&] {
        for (const auto &device : devices) {
          const auto received = host.journal(device);
          if (std::none_of(received.begin(), received.end(), [](const auto &r) { return r.type == 7; }))
            return false;
        }
        return true;
      },
      std::chrono::seconds(120));
}

void stop(RunningApp &app) {
  ::kill(app.pid, SIGTERM);
  app.waitForExit(std::chrono::seconds(10));
}

// The kernel takes down a stopped host's links with its peer namespace, in
// its own time; the next host lays them out anew, so it waits for that (and
// at last removes what is left, in this private namespace).
void awaitLinksGone() {
  const auto gone = [] { return output("ip -o link show dvd0 2>/dev/null").empty(); };
  if (!eventually(gone, std::chrono::seconds(20)))
    output("ip link del dvd0 2>/dev/null");
}

struct Round {
  Sample empty, threeNone, threeSelected, many;
  // The empty window, left running, measured in the same windows as the
  // three cases of the application.
  Sample threeNoneFloor, threeSelectedFloor, manyFloor;
};

// The CPU the measured programs are held to; -1 for none.
int measuredCpu = -1;

// Holds every thread of `pid` to measuredCpu; threads made later inherit it
// from the thread that makes them.
void pin(pid_t pid) {
  if (measuredCpu < 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(measuredCpu, &set);
  const juce::File tasks("/proc/" + juce::String(pid) + "/task");
  for (const auto &task : tasks.findChildFiles(juce::File::findDirectories, false))
    ::sched_setaffinity(task.getFileName().getIntValue(), sizeof set, &set);
}

// One case of the application, with the empty window beside it.
void measureCase(const char *name, pid_t app, pid_t empty, int seconds, Sample &s, Sample &floor) {
  const auto samples = measure({app, empty}, seconds);
  s = samples[0];
  floor = samples[1];
  print(name, s);
  std::printf("    beside it, the empty window %6.3f %% of a core: x%.3f\n", floor.cpuPercent,
              s.cpuPercent / std::max(floor.cpuPercent, 1e-9));
  std::fflush(stdout);
}

bool runRound(Round &r, int seconds, int settle) {
  pid_t emptyPid = -1;
  // The empty window stays up for the round.
  struct Reaper {
    pid_t &pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{emptyPid};
  {
    char *const argv[] = {const_cast<char *>(EMPTY_JUCE_WINDOW_BINARY), nullptr};
    pid_t pid = -1;
    const bool spawned = ::posix_spawn(&pid, EMPTY_JUCE_WINDOW_BINARY, nullptr, nullptr, argv, environ) == 0;
    if (spawned)
      emptyPid = pid;
    if (!spawned || !windowShown("EmptyJuceWindow")) {
      std::fputs("the empty window did not appear\n", stderr);
      return false;
    }
    pin(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.empty = measure({pid}, seconds).front();
    print("empty", r.empty);
  }
  awaitLinksGone();
  {
    SimulatedHost host;
    RunningApp app;
    AppWindow window(host, app);
    if (host.fd < 0 || !window.find() ||
        !described(host, std::vector<std::string>(std::begin(kDevices), std::end(kDevices)))) {
      std::fputs("the application did not read the three devices\n", stderr);
      return false;
    }
    pin(app.pid);
    for (const char *device : kDevices)
      host.ask(std::string("levels ") + device + " 60 60 60 60 60 60 60 60");
    output("xdotool mousemove 0 0");
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    measureCase("3 none", app.pid, emptyPid, seconds, r.threeNone, r.threeNoneFloor);

    std::string selected;
    for (int attempt = 0; attempt < 3 && selected.empty(); ++attempt) {
      window.click(80, AppWindow::row(0).getCentreY());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      selected = window.identify();  // its button blinks for 5 s: settle past it
    }
    if (selected.empty()) {
      std::fputs("no device could be selected\n", stderr);
      return false;
    }
    output("xdotool mousemove 0 0");
    std::this_thread::sleep_for(std::chrono::seconds(std::max(settle, 6)));
    measureCase("3 sel", app.pid, emptyPid, seconds, r.threeSelected, r.threeSelectedFloor);
    stop(app);
  }
  awaitLinksGone();
  {
    SimulatedHost host({"--device-count", "22"});
    RunningApp app;
    AppWindow window(host, app);
    std::vector<std::string> names;
    const char *kinds[] = {"sferon", "dravel", "octrel"};
    for (int n = 1; n <= 22; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "%s-%02d", kinds[(n - 1) % 3], n);
      names.emplace_back(name);
    }
    if (host.fd < 0 || !window.find() || !described(host, names)) {
      std::fputs("the application did not read the 22 devices\n", stderr);
      return false;
    }
    pin(app.pid);
    output("xdotool mousemove 0 0");
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    measureCase("22 none", app.pid, emptyPid, seconds, r.many, r.manyFloor);
    stop(app);
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void summarise(const char *name, const std::vector<Round> &rounds, Sample Round::*which,
               Sample Round::*floor = nullptr) {
  double cpu = 0, empty = 0, wakeups = 0, ratio = 0, above = 0;
  std::vector<double> ratios;
  std::map<std::string, ThreadShare> threads;
  for (const auto &r : rounds) {
    const Sample &s = r.*which;
    cpu += s.cpuPercent;
    empty += r.empty.cpuPercent;
    wakeups += s.wakeups;
    const double q = s.cpuPercent / std::max(r.empty.cpuPercent, 1e-9);
    ratio += q;
    ratios.push_back(q);
    above += s.wakeups - r.empty.wakeups;
    for (const auto &[thread, share] : s.threads) {
      threads[thread].cpuPercent += share.cpuPercent;
      threads[thread].wakeups += share.wakeups;
    }
  }
  const double n = double(rounds.size());
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-8s %6.3f %% of a core, %6.0f wake-ups/s", name, cpu / n, wakeups / n);
  if (which != &Round::empty) {
    std::printf("; to the empty window: x%.3f (rounds x%.3f, median x%.3f, x%.3f..x%.3f), %+.0f wake-ups/s",
                cpu / empty, ratio / n, median(ratios), ratios.front(), ratios.back(), above / n);
    // The worker's share is the device traffic the selection asks for (its
    // metering, the 100 ms channel-name reads), not the window's.
    const auto worker = threads.find("KestovAudio_Orv");
    if (worker != threads.end())
      std::printf("; without the worker thread x%.3f", (cpu - worker->second.cpuPercent) / empty);
  }
  std::printf("\n");
  if (floor != nullptr) {
    // The same case against the empty window measured at the same time.
    double beside = 0, workerShare = 0;
    std::vector<double> besideRatios;
    for (const auto &r : rounds) {
      const Sample &s = r.*which;
      beside += (r.*floor).cpuPercent;
      besideRatios.push_back(s.cpuPercent / std::max((r.*floor).cpuPercent, 1e-9));
      if (const auto worker = s.threads.find("KestovAudio_Orv"); worker != s.threads.end())
        workerShare += worker->second.cpuPercent;
    }
    std::sort(besideRatios.begin(), besideRatios.end());
    std::printf("    beside the empty window (%.3f %%): x%.3f (rounds median x%.3f, x%.3f..x%.3f); without the "
                "worker thread x%.3f\n",
                beside / n, cpu / beside, median(besideRatios), besideRatios.front(), besideRatios.back(),
                (cpu - workerShare) / beside);
  }
  for (const auto &[thread, share] : threads)
    std::printf("    %-16s %6.3f %%, %6.0f wake-ups/s\n", thread.c_str(), share.cpuPercent / n,
                share.wakeups / n);
}

int run(int roundCount, int seconds, int settle) {
  std::vector<Round> rounds;
  for (int i = 0; i < roundCount; ++i) {
    std::printf("round %d of %d, %d s windows:\n", i + 1, roundCount, seconds);
    Round r;
    if (!runRound(r, seconds, settle))
      return 1;
    rounds.push_back(r);
  }
  std::printf("mean of %d rounds (ratio: of the means; the rounds' own: mean, median, lowest..highest):\n",
              roundCount);
  summarise("empty", rounds, &Round::empty);
  summarise("3 none", rounds, &Round::threeNone, &Round::threeNoneFloor);
  summarise("3 sel", rounds, &Round::threeSelected, &Round::threeSelectedFloor);
  summarise("22 none", rounds, &Round::many, &Round::manyFloor);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DAVED_IN_NETNS") == nullptr) {
    std::fputs("run it under scripts/xvfb-run.sh (a private namespace and X server)\n", stderr);
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int settle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 8;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed))
        measuredCpu = cpu;
  if (argc > 4)
    measuredCpu = std::atoi(argv[4]);
  if (measuredCpu >= 0)
    std::printf("the measured programs are held to CPU %d\n", measuredCpu);
  const juce::ScopedJuceInitialiser_GUI juce;
  return run(rounds, seconds, settle);
}
