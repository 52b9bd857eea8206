// CPU time of an idle application worker: three devices listed, one
// selected, nothing raised. The host (manager and ConMon server stand-ins
// with the three simulated devices) runs in a child process, so only the
// worker's process is measured: its user and system time over the window
// (60 s, or the seconds given as the first argument), read from /proc.
// Fixed ports: scripts/netns-run.sh build/bench/bench/worker_idle_bench [seconds]
#include "worker_host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// utime + stime of this process, in clock ticks.
long long processTicks() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) {
      utime = std::atoll(field.c_str());
    } else if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char **argv) {
  if (worker_bench::refuseOutsideNamespace()) {
    return 2;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const pid_t host = fork();
  if (host == 0) {
    worker_bench::Host sim;
    for (const auto kind : {hostsim::SimKind::Sferon, hostsim::SimKind::Dravel, hostsim::SimKind::Octrel}) {
      sim.devices.push_back(std::make_unique<daved_test::SimConmonDevice>(*sim.server, kind, 1));
    }
    pause();
    _exit(0);
  }
  // The host's sockets are bound before the worker looks for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  juce::MessageManager::getInstance();
  int status = 0;
  {
    ControlHarness harness;
    harness.worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
    if (!worker_bench::bringUp(harness, {{"sim-sferon-1", 1}, {"sim-dravel-1", 2}, {"sim-octrel-1", 3}})) {
      std::fputs("the connection did not come up\n", stderr);
      status = 1;
    } else {
      harness.seam.setInputs([](ControlInputs &in) { in.currentDeviceName = "sim-sferon-1"; });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const long long before = processTicks();
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu =
          static_cast<double>(processTicks() - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
      std::printf("idle worker, 3 devices, one selected, %.0f s: %.3f s CPU = %.3f %% of a core\n", wall, cpu,
                  100.0 * cpu / wall);
    }
    if (!harness.stop(2000)) {
      status = 1;
    }
  }
  kill(host, SIGTERM);
  waitpid(host, nullptr, 0);
  juce::DeletedAtShutdown::deleteAll();
  juce::MessageManager::deleteInstance();
  return status;
}
