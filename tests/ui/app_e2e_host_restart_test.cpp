// The simulated host stopped and started again under the running program,
// as a user restarting the host's services meets it: the host's links go
// with it and come back with new interface indexes; the devices leave the
// list and return to it without a click, and answer again. Stopped by
// SIGTERM and by SIGKILL, each at a random moment, and started again after
// a random pause: every time the devices are back within the bound a user
// can expect.
#include "app_process_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

using namespace app_process;

// The ConMon client's own reconnection (its 10 s connection time-out and
// 5 s retry) and the refresh after it: what a user can expect, counted from
// the host's return.
constexpr std::chrono::seconds kRelistBound{20};

TEST(AppHostRestart, TheDevicesAreListedAgainWithoutAClick) {
  auto host = std::make_unique<SimulatedHost>();
  ASSERT_GE(host->fd, 0) << "daved-hostsim's command channel did not open";
  RunningApp app;
  {
    AppWindow window(*host, app, "first_");
    ASSERT_TRUE(window.find());
    ASSERT_TRUE(window.listed());
  }

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pauseMs(0, 2000);
  const int signals[] = {SIGTERM, SIGKILL, SIGKILL, SIGTERM};
  for (int cycle = 0; cycle < static_cast<int>(std::size(signals)); ++cycle) {
    const std::string tag = "cycle" + std::to_string(cycle) + "_";
    const int stopAfterMs = pauseMs(random);
    const int startAfterMs = pauseMs(random);
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ": " +
                 (signals[cycle] == SIGKILL ? "SIGKILL" : "SIGTERM") + " after " +
                 std::to_string(stopAfterMs) + " ms, started again after " + std::to_string(startAfterMs) +
                 " ms (seed " + std::to_string(seed) + ")");
    // A random moment of the client's keepalive cycle and of the refresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
    host->stop(signals[cycle]);
    {
      AppWindow window(*host, app, tag + "gone_");
      ASSERT_TRUE(window.find());
      ASSERT_TRUE(window.emptied()) << "the devices stayed listed with the host gone";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(startAfterMs));
    host = std::make_unique<SimulatedHost>();
    ASSERT_GE(host->fd, 0) << "daved-hostsim did not start again at once";
    const auto back = std::chrono::steady_clock::now();
    AppWindow window(*host, app, tag);
    ASSERT_TRUE(window.find());
    const bool listed = window.listed(kRelistBound);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    ASSERT_TRUE(listed) << "the devices were not back within " << kRelistBound.count() << " s";
    // Listed, and described again: a device's controls show once its
    // description is back.
    ASSERT_TRUE(window.select(cycle % 3));
    const auto described = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    std::printf("cycle %d: listed again %.1f s after the host's return, controls shown after %.1f s\n", cycle,
                took, described);
    EXPECT_LE(described, static_cast<double>(kRelistBound.count())) << "the device was not described in time";
  }

  AppWindow window(*host, app, "last_");
  ASSERT_TRUE(window.find());
  EXPECT_FALSE(window.identify().empty()) << "the device shown does not answer";

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

}  // namespace
