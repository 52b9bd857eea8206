// One smoke case against `daved-hostsim --all` in this namespace: the worker
// comes up, lists the maker's three devices, and a control change reaches
// the simulated device and comes back as its echo.
#include "ControlWorker.h"
#include "log_lines.h"
#include "child_process.h"
#include "netns_check.h"

#include <gtest/gtest.h>

#ifdef DAVED_HOSTSIM_PROGRAM
#include <unistd.h>

#include <chrono>

namespace {

TEST(WorkerHostsim, TheThreeKindsComeUpAndAChangeIsEchoed) {
  ASSERT_TRUE(daved_test::in_private_netns());
  const daved_test::ChildProcess host({DAVED_HOSTSIM_PROGRAM, "--all"});
  ASSERT_TRUE(host.started());

  g_isDavedEventLoopThread = true;
  DavedControl control;
  ControlSeam seam;
  TemperatureLogger logger(seam);
  ControlWorker worker(control, seam, logger, [] { return false; });
  worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
  const auto passUntil = [&](const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!done() && std::chrono::steady_clock::now() < end) {
      seam.wake();
      worker.runPass();
    }
    return done();
  };
  const auto described = [&](const std::string &name) {
    const KestovAudioDevice r = control.getDevice(name);
    return r.responding && r.kind != KestovAudioDeviceType::None;
  };
  EXPECT_TRUE(passUntil([&] {
    return described("sim-sferon-1") && described("sim-dravel-1") && described("sim-octrel-1");
  })) << control_test::joinedLog(control);
  seam.setInputs([](ControlInputs &in) { in.currentDeviceName = "sim-dravel-1"; });
  seam.raise(seam.dravelGainPending, [](ControlInputs &in) { in.dravelGain = 12; });
  EXPECT_TRUE(passUntil([&] { return control.getDevice("sim-dravel-1").dravelGain == 12.0f; }))
      << control_test::joinedLog(control);
  control.disconnect();
  g_isDavedEventLoopThread = false;
}

}  // namespace
#endif
