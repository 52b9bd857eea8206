// Idle cost of the whole application against the framework's own floor, in
// one run on one X server, case after case in interleaved rounds:
//   empty     a second empty JUCE window (bench/ui/empty_juce_window.cpp,
//             the same JUCE modules), measured as a case: how far two
//             identical programs differ, the measure's own noise;
//   3 none    the release OrvelaControl beside daved-hostsim --all (three
//             devices of the maker), once it read them, nothing selected;
//   3 sel     the same with the first row selected and every device held at
//             a steady level, after the meters settled;
//   22 none   the application beside daved-hostsim --all --device-count 22,
//             once it read all 22, nothing selected.
// Before each case and after the last the empty window is started afresh
// and measured alone, and each case is put against the mean of the two
// empty windows around it. Only one measured program runs at a time: two
// programs side by side on one CPU each cost a tenth to a fifth less than
// alone, by a share that differs from program to program and window to
// window, so a floor measured beside the case is not the floor the case
// has alone. On a shared or virtual machine the same work costs a fifth
// more or less from one window to the next, so the summary gives the median
// of the rounds' ratios and their range, never one window's.
// Each window measures the process's time on a CPU (/proc/<pid>/task/*/
// schedstat) and its wake-ups (voluntary context switches from the tasks'
// status; preemptions are shown apart, they follow the machine's load), the
// load average and how busy the CPUs the benchmark may use were (all of
// their work, the measured program's and the X server's included). The
// worker thread's share (the selected device's traffic) is shown apart.
//   scripts/xvfb-run.sh build/bench/bench/app_idle_cpu [rounds [seconds [settle-seconds [cpu [beside]]]]]
// A cpu holds each measured program in its turn to that CPU (-1, the
// default, holds none). "beside" (with a cpu) also measures each case once
// more beside another empty window on the same CPU, and shows how far that
// moves the floor and the case.
#include "app_process_support.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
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

// The CPUs this benchmark may use (taskset): the measured programs and the
// X server run there.
std::vector<int> allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed))
        cpus.push_back(cpu);
  return cpus;
}

std::string cpuList(const std::vector<int> &cpus) {
  std::string list;
  for (size_t i = 0; i < cpus.size(); ++i) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
      ++j;
    list +=
        (list.empty() ? "" : ",") + std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
    i = j;
  }
  return list;
}

// Ticks of the CPUs in `cpus` from /proc/stat: all, and busy (neither idle
// nor waiting), and stolen by the hypervisor.
struct CpuTicks {
  long long total = 0, busy = 0, steal = 0;
};

CpuTicks cpuTicks(const std::vector<int> &cpus) {
  CpuTicks ticks;
  std::istringstream in(readFile("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3])))
      continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end())
      continue;
    long long value[8] = {};  // user nice system idle iowait irq softirq steal
    for (long long &v : value)
      fields >> v;
    const long long all = std::accumulate(std::begin(value), std::end(value), 0LL);
    ticks.total += all;
    ticks.busy += all - value[3] - value[4];
    ticks.steal += value[7];
  }
  return ticks;
}

struct ThreadShare {
  double cpuPercent = 0, wakeups = 0;
};

struct Sample {
  double cpuPercent = 0;  // of one core
  double wakeups = 0;     // per second
  double preemptions = 0;
  std::map<std::string, ThreadShare> threads;  // by thread name
  double load = 0;                             // one-minute load average at the end
  double cpusBusy = 0, cpusSteal = 0;          // per cent of the benchmark's CPUs

  double thread(const std::string &name) const {
    const auto it = threads.find(name);
    return it == threads.end() ? 0 : it->second.cpuPercent;
  }
};

const char *const kWorkerThread = "KestovAudio_Orv";

double loadAverage() {
  return std::atof(readFile("/proc/loadavg").c_str());
}

// What a process's tasks cost between two readings `wall` seconds apart;
// threads born in between count whole.
Sample difference(const std::map<std::string, TaskTimes> &before,
                  const std::map<std::string, TaskTimes> &after, double wall) {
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

// What each of `pids` cost over the same `seconds`.
std::vector<Sample> measure(const std::vector<pid_t> &pids, int seconds) {
  static const std::vector<int> cpus = allowedCpus();
  std::vector<std::map<std::string, TaskTimes>> before;
  for (const pid_t pid : pids)
    before.push_back(taskTimes(pid));
  const CpuTicks ticksBefore = cpuTicks(cpus);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<std::map<std::string, TaskTimes>> after;
  for (const pid_t pid : pids)
    after.push_back(taskTimes(pid));
  const CpuTicks ticksAfter = cpuTicks(cpus);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ticks = double(std::max(1LL, ticksAfter.total - ticksBefore.total));
  std::vector<Sample> samples;
  for (size_t i = 0; i < pids.size(); ++i) {
    Sample s = difference(before[i], after[i], wall);
    s.cpusBusy = 100.0 * double(ticksAfter.busy - ticksBefore.busy) / ticks;
    s.cpusSteal = 100.0 * double(ticksAfter.steal - ticksBefore.steal) / ticks;
    samples.push_back(s);
  }
  return samples;
}

void print(const std::string &name, const Sample &s) {
  std::printf(
      "  %-14s %6.3f %% of a core, %4.0f wake-ups/s, %3.0f preempted/s (load %.2f, CPUs %.1f %% busy, "
      "%.1f %% stolen)",
      name.c_str(), s.cpuPercent, s.wakeups, s.preemptions, s.load, s.cpusBusy, s.cpusSteal);
  if (s.threads.count(kWorkerThread) != 0)
    std::printf(", worker %.3f %%", s.thread(kWorkerThread));
  std::printf("\n");
  std::fflush(stdout);
}

// The CPU each measured program is held to in its turn; -1 for none.
int measuredCpu = -1;
// Whether each case is measured once more beside an empty window on that CPU.
bool alsoBeside = false;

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

// An empty JUCE window, from its start until it is killed; `shown` once its
// window is mapped (the `others` windows of its kind already up not counted)
// and it had two seconds to settle.
class EmptyWindow {
 public:
  explicit EmptyWindow(size_t others = 0) : others(others) {
    char *const argv[] = {const_cast<char *>(EMPTY_JUCE_WINDOW_BINARY), nullptr};
    if (::posix_spawn(&pid, EMPTY_JUCE_WINDOW_BINARY, nullptr, nullptr, argv, environ) != 0)
      pid = -1;
    shown = pid > 0 &&
            eventually([&] { return windowsTitled("EmptyJuceWindow").size() > others; }, kStartPatience);
    if (!shown) {
      std::fputs("the empty window did not appear\n", stderr);
      return;
    }
    pin(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~EmptyWindow() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The next window must not be counted before this one is gone.
    eventually([&] { return windowsTitled("EmptyJuceWindow").size() <= others; });
  }
  EmptyWindow(const EmptyWindow &) = delete;
  EmptyWindow &operator=(const EmptyWindow &) = delete;

  pid_t pid = -1;
  bool shown = false;

 private:
  size_t others;
};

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

const char *const kCases[] = {"empty", "3 none", "3 sel", "22 none"};
constexpr size_t kCaseCount = std::size(kCases);

struct Round {
  // floors[i] and floors[i + 1] are the empty windows alone before and
  // after case i.
  Sample floors[kCaseCount + 1];
  Sample cases[kCaseCount];
  // With "beside": case i again, and the empty window beside it.
  Sample besideCases[kCaseCount], besideFloors[kCaseCount];

  double floor(size_t i) const { return (floors[i].cpuPercent + floors[i + 1].cpuPercent) / 2; }
};

class Runner {
 public:
  Runner(int seconds, int settle) : seconds(seconds), settle(settle) {}

  bool round(Round &r) {
    return emptyAlone(r.floors[0]) && emptyCase(r, 0) && emptyAlone(r.floors[1]) &&
           threeDevices(r, false, 1) && emptyAlone(r.floors[2]) && threeDevices(r, true, 2) &&
           emptyAlone(r.floors[3]) && manyDevices(r, 3) && emptyAlone(r.floors[4]);
  }

 private:
  bool emptyAlone(Sample &s) {
    EmptyWindow empty;
    if (!empty.shown)
      return false;
    s = measure({empty.pid}, seconds).front();
    print("empty window", s);
    return true;
  }

  // Case i: program `pid`, measured alone, then (with "beside") beside
  // another empty window on the same CPU.
  bool measureCase(Round &r, size_t i, pid_t pid, size_t emptyWindowsUp) {
    r.cases[i] = measure({pid}, seconds).front();
    print(kCases[i], r.cases[i]);
    if (!alsoBeside)
      return true;
    EmptyWindow floor(emptyWindowsUp);
    if (!floor.shown)
      return false;
    const auto both = measure({pid, floor.pid}, seconds);
    r.besideCases[i] = both[0];
    r.besideFloors[i] = both[1];
    print(std::string(kCases[i]) + " beside", both[0]);
    print("  empty beside", both[1]);
    return true;
  }

  bool emptyCase(Round &r, size_t i) {
    EmptyWindow twin;
    return twin.shown && measureCase(r, i, twin.pid, 1);
  }

  bool threeDevices(Round &r, bool select, size_t i) {
    awaitLinksGone();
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
    if (select) {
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
    }
    const bool measured = measureCase(r, i, app.pid, 0);
    stop(app);
    return measured;
  }

  bool manyDevices(Round &r, size_t i) {
    awaitLinksGone();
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
    const bool measured = measureCase(r, i, app.pid, 0);
    stop(app);
    return measured;
  }

  int seconds, settle;
};

// The median and range of `values`.
struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return {values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2, values.front(),
          values.back()};
}

std::string shown(const Spread &s, const char *format) {
  char text[128];
  std::snprintf(text, sizeof text, format, s.median);
  std::string out = text;
  out += " (";
  std::snprintf(text, sizeof text, format, s.low);
  out += text;
  out += "..";
  std::snprintf(text, sizeof text, format, s.high);
  out += text;
  return out + ")";
}

void summarise(const std::vector<Round> &rounds) {
  std::vector<double> floors, loads, busy, steal;
  const auto conditions = [&](const Sample &s) {
    loads.push_back(s.load);
    busy.push_back(s.cpusBusy);
    steal.push_back(s.cpusSteal);
  };
  for (const auto &r : rounds) {
    for (const auto &f : r.floors) {
      floors.push_back(f.cpuPercent);
      conditions(f);
    }
    for (const auto &c : r.cases)
      conditions(c);
  }
  std::printf("over %zu rounds, median (lowest..highest):\n", rounds.size());
  std::printf("  load average %s, the benchmark's CPUs %s %% busy, %s %% stolen\n",
              shown(spread(loads), "%.2f").c_str(), shown(spread(busy), "%.1f").c_str(),
              shown(spread(steal), "%.1f").c_str());
  std::printf("  empty window alone: %s %% of a core\n", shown(spread(floors), "%.3f").c_str());
  for (size_t i = 0; i < kCaseCount; ++i) {
    std::vector<double> cpu, ratio, above, worker, withoutWorker;
    std::map<std::string, ThreadShare> threads;
    for (const auto &r : rounds) {
      const Sample &s = r.cases[i];
      const double floor = std::max(r.floor(i), 1e-9);
      cpu.push_back(s.cpuPercent);
      ratio.push_back(s.cpuPercent / floor);
      above.push_back(s.wakeups - (r.floors[i].wakeups + r.floors[i + 1].wakeups) / 2);
      worker.push_back(s.thread(kWorkerThread));
      withoutWorker.push_back((s.cpuPercent - s.thread(kWorkerThread)) / floor);
      for (const auto &[thread, share] : s.threads) {
        threads[thread].cpuPercent += share.cpuPercent / double(rounds.size());
        threads[thread].wakeups += share.wakeups / double(rounds.size());
      }
    }
    std::printf("  %-8s %s %% of a core; to the empty windows around it x%s, %s wake-ups/s\n", kCases[i],
                shown(spread(cpu), "%.3f").c_str(), shown(spread(ratio), "%.3f").c_str(),
                shown(spread(above), "%+.0f").c_str());
    if (threads.count(kWorkerThread) != 0)
      std::printf("           the worker thread %s %% of a core (the devices' traffic); without it x%s\n",
                  shown(spread(worker), "%.3f").c_str(), shown(spread(withoutWorker), "%.3f").c_str());
    for (const auto &[thread, share] : threads)
      std::printf("           %-16s %6.3f %%, %4.0f wake-ups/s (mean)\n", thread.c_str(), share.cpuPercent,
                  share.wakeups);
  }
  if (!alsoBeside)
    return;
  std::printf("beside an empty window on CPU %d, against the same program alone:\n", measuredCpu);
  for (size_t i = 0; i < kCaseCount; ++i) {
    std::vector<double> floorMoved, caseMoved, ratio;
    for (const auto &r : rounds) {
      floorMoved.push_back(r.besideFloors[i].cpuPercent / std::max(r.floor(i), 1e-9));
      caseMoved.push_back(r.besideCases[i].cpuPercent / std::max(r.cases[i].cpuPercent, 1e-9));
      ratio.push_back(r.besideCases[i].cpuPercent / std::max(r.besideFloors[i].cpuPercent, 1e-9));
    }
    std::printf("  %-8s the empty window beside it x%s, the case x%s; case to the window beside it x%s\n",
                kCases[i], shown(spread(floorMoved), "%.3f").c_str(),
                shown(spread(caseMoved), "%.3f").c_str(), shown(spread(ratio), "%.3f").c_str());
  }
}

int run(int roundCount, int seconds, int settle) {
  Runner runner(seconds, settle);
  std::vector<Round> rounds;
  for (int i = 0; i < roundCount; ++i) {
    std::printf("round %d of %d, %d s windows:\n", i + 1, roundCount, seconds);
    Round r;
    if (!runner.round(r))
      return 1;
    rounds.push_back(r);
  }
  summarise(rounds);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DAVED_IN_NETNS") == nullptr) {
    std::fputs("run it under scripts/xvfb-run.sh (a private namespace and X server)\n", stderr);
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int settle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 8;
  if (argc > 4)
    measuredCpu = std::atoi(argv[4]);
  alsoBeside = argc > 5 && std::string(argv[5]) == "beside";
  if (alsoBeside && measuredCpu < 0) {
    std::fputs("\"beside\" needs a CPU to hold both programs to\n", stderr);
    return 2;
  }
  const auto cpus = allowedCpus();
  const std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("%s, %d rounds of %d s windows; the benchmark runs on CPUs %s; ", date, rounds, seconds,
              cpuList(cpus).c_str());
  if (measuredCpu >= 0)
    std::printf("each measured program is held to CPU %d in its turn\n", measuredCpu);
  else
    std::printf("no program is held to a CPU\n");
  const juce::ScopedJuceInitialiser_GUI juce;
  return run(rounds, seconds, settle);
}
