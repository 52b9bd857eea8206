// The simulated host stopped and started again under the running program,
// as a user restarting the host's services meets it: the host's links go
// with it and come back with new interface indexes; the devices leave the
// list and return to it without a click, and answer again.
#include "app_process_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace app_process;

TEST(AppHostRestart, TheDevicesAreListedAgainWithoutAClick) {
  auto host = std::make_unique<SimulatedHost>();
  ASSERT_GE(host->fd, 0) << "daved-hostsim's command channel did not open";
  RunningApp app;
  {
    AppWindow window(*host, app, "first_");
    ASSERT_TRUE(window.find());
    ASSERT_TRUE(window.listed());

    host.reset();  // SIGTERM, and reaped
    const auto background = EMBEDDED_PICTURE(res32_background_png);
    EXPECT_TRUE(eventually(
        [&] {
          const auto list = window.shot("restart_emptied");
          for (int i = 0; i < 3; ++i)
            if (differingPixels(list, background, AppWindow::row(i).reduced(10)) >= 50)
              return false;
          return true;
        },
        kStartPatience))
        << "the devices stayed listed with the host gone";
  }

  host = std::make_unique<SimulatedHost>();
  ASSERT_GE(host->fd, 0) << "daved-hostsim did not start again at once";
  AppWindow window(*host, app, "second_");
  ASSERT_TRUE(window.find());
  ASSERT_TRUE(window.listed()) << "the devices did not come back";
  ASSERT_TRUE(window.select(0));
  EXPECT_FALSE(window.identify().empty()) << "the device shown does not answer";

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

}  // namespace
