// How soon the worker finds its devices again after the simulated host is
// stopped and started again (its links removed and made anew with new
// interface indexes), over several rounds (5, or the count given as the first
// argument). Each round stops the host at a random moment 0 to 2 s after its
// devices were described, by SIGTERM and by SIGKILL in turn, waits for the
// device map to empty, and starts it again after a random pause of 0 to 2 s;
// from the new host's start it counts until the browse holds the three
// devices again, until the window would list them (in the map and
// responding), and until each is described again (its description and facts
// asked and answered over ConMon). The last waits for the ConMon client's
// link to the restarted server, which finds its server gone and back on its
// own keepalive and reconnect timers. Each round's times are printed, then
// the median and the most of each. The host is `daved-hostsim --all` in a
// child process; fixed ports and links, so in a private namespace:
//   scripts/netns-run.sh build/bench/bench/host_restart_bench [rounds]
#include "worker_host.h"

#include "child_process.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()> &done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

const char *const kNames[] = {"sim-sferon-1", "sim-dravel-1", "sim-octrel-1"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (worker_bench::refuseOutsideNamespace()) {
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  juce::MessageManager::getInstance();
  int status = 0;
  {
    const auto start = [] {
      return std::make_unique<daved_test::ChildProcess>(
          std::vector<const char *>{DAVED_HOSTSIM_PROGRAM, "--all"});
    };
    auto host = start();
    ControlHarness harness;
    harness.worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
    harness.startThread(juce::Thread::Priority::normal);
    DavedControl &control = harness.control;
    // As the window lists them: in the map and answering.
    const auto listed = [&] {
      std::lock_guard<RecursivePriorityMutex> guard(control.lock);
      return std::all_of(std::begin(kNames), std::end(kNames), [&](const char *n) {
        const auto it = control.devices.find(n);
        return it != control.devices.end() && it->second.responding;
      });
    };
    // A device not yet described asks for a refresh every 5 s, as the
    // window's timer does (its first re-raise; it backs off later).
    auto nextAsk = Clock::now();
    const auto described = [&] {
      const bool all = std::all_of(std::begin(kNames), std::end(kNames), [&](const char *n) {
        const KestovAudioDevice r = control.getDevice(n);
        return r.responding && r.kind != KestovAudioDeviceType::None;
      });
      if (!all && Clock::now() >= nextAsk) {
        control.refreshRequested = true;
        harness.seam.wake();
        nextAsk = Clock::now() + std::chrono::seconds(5);
      }
      return all;
    };
    const auto empty = [&] {
      std::lock_guard<RecursivePriorityMutex> guard(control.lock);
      return control.devices.empty();
    };
    if (!waitFor(described, std::chrono::seconds(60))) {
      std::fputs("the devices were not found at the first start\n", stderr);
      return 1;
    }
    std::vector<double> toBrowsed, toListed, toDescribed;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pauseMs(0, 2000);
    std::printf("seed %u\n", seed);
    for (int round = 0; round < rounds; ++round) {
      const int signal = round % 2 == 0 ? SIGTERM : SIGKILL;
      const int stopAfter = pauseMs(random);
      const int startAfter = pauseMs(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(stopAfter));
      host->stop(signal);
      if (!waitFor(empty, std::chrono::seconds(60))) {
        std::fputs("the devices stayed listed with the host gone\n", stderr);
        status = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(startAfter));
      const auto restarted = Clock::now();
      host = start();
      const bool browsed =
          waitFor([&] { return control.browsedDeviceCount.load() == 3; }, std::chrono::seconds(60));
      const auto atBrowsed = Clock::now();
      const bool found = browsed && waitFor(listed, std::chrono::seconds(60));
      const auto atListed = Clock::now();
      if (!found || !waitFor(described, std::chrono::seconds(60))) {
        std::fprintf(stderr, "round %d: the devices did not come back (%s)\n", round + 1,
                     !browsed ? "not browsed"
                     : !found ? "not listed"
                              : "not described");
        status = 1;
        break;
      }
      toBrowsed.push_back(std::chrono::duration<double>(atBrowsed - restarted).count());
      toListed.push_back(std::chrono::duration<double>(atListed - restarted).count());
      toDescribed.push_back(std::chrono::duration<double>(Clock::now() - restarted).count());
      std::printf(
          "round %d (%s after %d ms, started again after %d ms): browsed after %.2f s, listed after %.2f s, "
          "described after %.2f s\n",
          round + 1, signal == SIGKILL ? "SIGKILL" : "SIGTERM", stopAfter, startAfter, toBrowsed.back(),
          toListed.back(), toDescribed.back());
      std::fflush(stdout);
    }
    if (!toListed.empty()) {
      const auto most = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
      std::printf(
          "host restarted %zu times: browsed again after median %.2f s (max %.2f s), listed after median "
          "%.2f s "
          "(max %.2f s), described after median %.2f s (max %.2f s)\n",
          toListed.size(), median(toBrowsed), most(toBrowsed), median(toListed), most(toListed),
          median(toDescribed), most(toDescribed));
    }
    if (!harness.stop(5000)) {
      status = 1;
    }
  }
  juce::DeletedAtShutdown::deleteAll();
  juce::MessageManager::deleteInstance();
  return status;
}
