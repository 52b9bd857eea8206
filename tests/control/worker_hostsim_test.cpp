// Cases against `daved-hostsim --all` in this namespace: the worker comes
// up, lists the maker's three devices, and a control change reaches the
// simulated device and comes back as its echo; and the simulated host
// killed and started again at once (its links removed and made anew, with
// new indexes) is followed without a hand on the worker.
#include "ControlWorker.h"
#include "log_lines.h"
#include "child_process.h"
#include "netns_check.h"

#include <gtest/gtest.h>

#ifdef DAVED_HOSTSIM_PROGRAM
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

// The worker, stepped on the test's thread, as the application's worker
// thread steps it.
struct HostedWorker {
  HostedWorker() { g_isDavedEventLoopThread = true; }
  ~HostedWorker() {
    control.disconnect();
    g_isDavedEventLoopThread = false;
  }
  // The bound only ends a wait that would never end: following a restarted
  // host takes some twenty seconds of its timers on an idle machine, and a
  // retry missed on a busy one waits for the next.
  bool passUntil(const std::function<bool()> &done, int bound_s = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
    while (!done() && std::chrono::steady_clock::now() < end) {
      seam.wake();
      worker.runPass();
    }
    return done();
  }
  bool described(const std::string &name) {
    const KestovAudioDevice r = control.getDevice(name);
    return r.responding && r.kind != KestovAudioDeviceType::None;
  }
  // A device listed but not yet described asks for a refresh every 5 s, as
  // the window's timer does: a description lost while the host came back
  // is asked for again.
  bool allThreeDescribed() {
    const bool all = described("sim-sferon-1") && described("sim-dravel-1") && described("sim-octrel-1");
    if (!all && std::chrono::steady_clock::now() >= nextRefresh) {
      control.refreshRequested = true;
      nextRefresh = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    return all;
  }
  std::chrono::steady_clock::time_point nextRefresh{};
  size_t listed() {
    std::lock_guard<RecursivePriorityMutex> guard(control.lock);
    return control.devices.size();
  }

  DavedControl control;
  ControlSeam seam;
  TemperatureLogger logger{seam};
  ControlWorker worker{control, seam, logger, [] { return false; }};
};

TEST(WorkerHostsim, TheThreeKindsComeUpAndAChangeIsEchoed) {
  ASSERT_TRUE(daved_test::in_private_netns());
  const daved_test::ChildProcess host({DAVED_HOSTSIM_PROGRAM, "--all"});
  ASSERT_TRUE(host.started());
  HostedWorker w;
  w.worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
  EXPECT_TRUE(w.passUntil([&] { return w.allThreeDescribed(); })) << control_test::joinedLog(w.control);
  w.seam.setInputs([](ControlInputs &in) { in.currentDeviceName = "sim-dravel-1"; });
  w.seam.raise(w.seam.dravelGainPending, [](ControlInputs &in) { in.dravelGain = 12; });
  EXPECT_TRUE(w.passUntil([&] { return w.control.getDevice("sim-dravel-1").dravelGain == 12.0f; }))
      << control_test::joinedLog(w.control);
}

TEST(WorkerHostsim, AHostRestartedAtOnceIsFollowed) {
  ASSERT_TRUE(daved_test::in_private_netns());
  auto host =
      std::make_unique<daved_test::ChildProcess>(std::vector<const char *>{DAVED_HOSTSIM_PROGRAM, "--all"});
  ASSERT_TRUE(host->started());
  HostedWorker w;
  w.worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
  ASSERT_TRUE(w.passUntil([&] { return w.allThreeDescribed(); })) << control_test::joinedLog(w.control);

  // Stopped and reaped; the links go with it, the new instance makes them anew.
  host.reset();
  ASSERT_TRUE(w.passUntil([&] { return w.listed() == 0; })) << control_test::joinedLog(w.control);
  host =
      std::make_unique<daved_test::ChildProcess>(std::vector<const char *>{DAVED_HOSTSIM_PROGRAM, "--all"});
  ASSERT_TRUE(host->started());
  EXPECT_TRUE(w.passUntil([&] { return w.allThreeDescribed(); })) << control_test::joinedLog(w.control);
}

}  // namespace
#endif
