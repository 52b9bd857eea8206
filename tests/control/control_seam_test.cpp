// The worker's input seam: a raise writes its values before the flag, counts
// itself and wakes both kinds of wait.
#include "ControlSeam.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace {

bool fdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ControlSeam, ARaiseWritesItsValuesThenRaisesCountsAndWakes) {
  ControlSeam seam;
  EXPECT_FALSE(seam.waitForWakeUp(0));
  EXPECT_FALSE(fdReadable(seam.wakeUpFd()));
  const auto before = seam.raiseCount();

  seam.raise(seam.registerWritePending, [](ControlInputs &in) {
    in.requestedRegister = 40;
    in.requestedRegisterValue = 7;
  });
  EXPECT_TRUE(seam.registerWritePending.exchange(false));
  const ControlInputs copy = seam.copyInputs();
  EXPECT_EQ(copy.requestedRegister, 40);
  EXPECT_EQ(copy.requestedRegisterValue, 7);
  EXPECT_EQ(seam.raiseCount(), before + 1);
  EXPECT_TRUE(seam.waitForWakeUp(0));
  EXPECT_TRUE(fdReadable(seam.wakeUpFd()));
  seam.drainWakeUpFd();
  EXPECT_FALSE(fdReadable(seam.wakeUpFd()));

  // Values no request carries are written without a raise.
  seam.setInputs([](ControlInputs &in) { in.currentDeviceName = "sim-dravel-1"; });
  EXPECT_EQ(seam.raiseCount(), before + 1);
  EXPECT_EQ(seam.copyInputs().currentDeviceName, "sim-dravel-1");

  seam.tryFirmwareUpdate("sim-sferon-1", juce::File("/tmp/image.bin"));
  EXPECT_TRUE(seam.firmwareUpdatePending.load());
  EXPECT_EQ(seam.copyInputs().firmwareTarget, "sim-sferon-1");
  EXPECT_EQ(seam.copyInputs().firmwarePath.getFullPathName(), "/tmp/image.bin");
}

}  // namespace
