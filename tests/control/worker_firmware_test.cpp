// The worker's firmware upload, factory revert and watch, the temperature
// poll cycle, and how quickly each wait gives way to quitting.
#include "worker_fixture.h"

#include "aud_event_timer.h"
#include "aud_time.h"

#include <thread>

namespace {

using control_test::SimConmonDevice;
using control_test::WorkerTest;
using hostsim::SimKind;
using namespace std::chrono_literals;

// Splits the step into whole seconds and the remaining microseconds: 2800 ms becomes {2, 800000}.
// The offset adds up over a test, and the fixture's TearDown clears it, so no test starts with a
// shifted clock.
void advanceMs(int ms) {
  const aud_utime_t delta = {ms / 1000, (ms % 1000) * 1000};
  aud_utime_test_advance_timing(&delta);
}

// Adds to the fixture what long waits need: images of a chosen size, an upload that starts and
// ends in one pass, and a clock that can be jumped by hand with advanceMs or hurried by a timer
// while a pass is blocked.
class WorkerFirmwareTest : public WorkerTest {
 protected:
  void TearDown() override {
    // The timer sits on the loop of the control's env and points at a member of this test. The
    // base TearDown disconnects the control, so the timer has to go first.
    if (clockTimer_ != nullptr) {
      aud_timer_event_remove(clockTimer_);
    }
    WorkerTest::TearDown();
  }
  juce::File image(int bytes) {
    // The size is part of the name, so images of different sizes in one test do not overwrite each
    // other.
    const juce::File file =
        documents_.getChildFile("SFERON_DAVED_v_3_10_XTC_15_3-" + juce::String(bytes) + ".bin");
    std::vector<char> data(static_cast<size_t>(bytes));
    for (size_t i = 0; i < data.size(); ++i) {
      // A fixed pattern lets a test work out what any byte must be: byte 1024 is 1024 * 7 + 1 =
      // 7169, whose low eight bits are 1.
      data[i] = static_cast<char>(i * 7 + 1);
    }
    // JUCE's replaceWithData deletes the file when given zero bytes, so the empty image is made
    // with create() instead.
    EXPECT_TRUE(bytes == 0 ? file.create().wasOk() : file.replaceWithData(data.data(), data.size()));
    return file;
  }
  // One upload, all inside the pass that takes the request.
  void upload(SimConmonDevice &device, const juce::File &file) {
    seam_.tryFirmwareUpdate(device.name(), file);
    worker_.runPass();
    EXPECT_FALSE(seam_.firmwareUpdatePending.load());
  }
  // Once `when` holds, lets 100 ms of the stack's clock pass every 10 ms of
  // real time, so a wait of seconds ends in a fraction of one.
  void fastClockOnce(std::function<bool()> when) {
    // The callback is a plain C function without captures and reaches the condition through a
    // pointer, so the condition must live in a member that outlasts this call. There is one slot
    // for it and one for the timer, hence one call per test.
    fastWhen_ = std::move(when);
    const aud_utime_t interval = {0, 10000};
    ASSERT_EQ(aud_event_loop_timer_add_recurring(
                  control_.networkInfo.env->loop,
                  [](aud_event_cause_t, aud_timer_event *t) {
                    auto *when = static_cast<std::function<bool()> *>(aud_timer_event_user(t));
                    if ((*when)()) {
                      advanceMs(100);
                    }
                  },
                  nullptr, &interval, &fastWhen_, &clockTimer_),
              AUD_SUCCESS);
  }
  std::function<bool()> fastWhen_;
  int alerts() {
    int n = 0;
    for (const std::string &line : control_test::logLines(control_)) {
      // rfind with position 0 can match only at the start of the line, so the text further along
      // in another line is not counted.
      n += line.rfind(": Temperature Alert!\n", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  void quickPass() { passes(1); }
  aud_timer_event *clockTimer_ = nullptr;
};

TEST_F(WorkerFirmwareTest, ImagesAreSentInBlocksOrRefusedBeforeTheStart) {
  connect();
  struct Case {
    int bytes;
    std::vector<size_t> blocks;  // payload bytes of each block that carry image data
  };
  // 1024 bytes fill one block with no empty one after it, and one byte more opens a second. 200000
  // bytes make 195 full blocks (199680 bytes) and one for the last 320, so 196. An empty image is
  // still accepted: it has a start and an end but no block.
  const Case cases[] = {{0, {}}, {1024, {1024}}, {1025, {1024, 1}}, {200000, std::vector<size_t>(196, 1024)}};
  unsigned index = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case gets a new device, because received() is compared with exact counts that earlier
    // uploads would add to.
    SimConmonDevice &device = addDevice(SimKind::Sferon, index++);
    control_.awaitingFirmwareChange.store(false);
    upload(device, image(c.bytes));
    EXPECT_EQ(device.received(13).size(), 1u);
    const auto blocks = device.received(14);
    ASSERT_EQ(blocks.size(), c.blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
      // Bytes 2 and 3 carry the block number, high byte first and counted from 0; the image data
      // begins at byte 4.
      EXPECT_EQ(blocks[k][2] << 8 | blocks[k][3], static_cast<int>(k));
    }
    if (c.bytes == 1025) {
      // The short last block: one image byte, then zeros.
      EXPECT_EQ(blocks[1][4], static_cast<uint8_t>(1024 * 7 + 1));
      EXPECT_TRUE(std::all_of(blocks[1].begin() + 5, blocks[1].end(), [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(control_.dfuProgress.load(), 1.0);
    }
    EXPECT_EQ(device.received(15).size(), 1u);
    EXPECT_TRUE(logged(": DFU data successfully downloaded to device!"));
    EXPECT_TRUE(control_.awaitingFirmwareChange.load());
    EXPECT_EQ(control_.dfuStartAcknowledged.load(), 0);
  }
  // Without routing answers the target never answers a ping: the watch goes on.
  passes(3);
  EXPECT_TRUE(control_.awaitingFirmwareChange.load());
  EXPECT_FALSE(control_.postUpdateResetPending.load());

  // Too large, missing or a folder: nothing at all is sent.
  control_.awaitingFirmwareChange.store(false);
  SimConmonDevice &spare = addDevice(SimKind::Sferon, index++);
  // 200001 is one byte over the largest image accepted above. Error 2 in the log is ENOENT, from
  // the file that does not exist.
  for (const juce::File &bad : {image(200001), documents_.getChildFile("missing.bin"), documents_}) {
    upload(spare, bad);
  }
  EXPECT_TRUE(spare.received(13).empty());
  EXPECT_TRUE(spare.received(15).empty());
  EXPECT_TRUE(logged(": Error: Invalid firmware image. Firmware not updated!"));
  EXPECT_TRUE(logged(": Error: Failed to open input data file with error 2. Firmware not updated!s"));
  EXPECT_FALSE(control_.awaitingFirmwareChange.load());
}

TEST_F(WorkerFirmwareTest, ARejectedBlockARefusedStartOrASilentDeviceEndTheUploadWithItsError) {
  connect();
  SimConmonDevice &rejecting = addDevice(SimKind::Sferon, 1);
  rejecting.with([](hostsim::SimVendorDevice &d) { return d.faults().rejectBlock = 2; });
  upload(rejecting, image(5000));
  // 5000 bytes would need five blocks, four full and one of 904 bytes, so three received blocks
  // show that sending stopped at the rejection.
  EXPECT_EQ(rejecting.received(14).size(), 3u);  // blocks 0, 1, 2; no 3, no padded last
  EXPECT_EQ(rejecting.received(15).size(), 1u);
  EXPECT_TRUE(logged(": DFU Error. Data not successfully downloaded to device!"));
  EXPECT_FALSE(control_.awaitingFirmwareChange.load());
  EXPECT_EQ(control_.dfuBlockError.load(), 1);

  SimConmonDevice &refusing = addDevice(SimKind::Sferon, 2);
  refusing.with([](hostsim::SimVendorDevice &d) { return d.faults().refuseStart = true; });
  upload(refusing, image(3000));
  EXPECT_TRUE(refusing.received(14).empty());
  // The closing message goes out even though no block did, just as it does after a rejected block.
  EXPECT_EQ(refusing.received(15).size(), 1u);
  EXPECT_TRUE(logged(": Request to start DFU update failed. Firmware not updated!"));

  // Gone at block 3: that block's wait ends after 5 s of the clock.
  control_.logLines.clear();
  SimConmonDevice &vanishing = addDevice(SimKind::Sferon, 3);
  vanishing.with([](hostsim::SimVendorDevice &d) { return d.faults().vanishAtBlock = 3; });
  // Blocks 0 to 2 run on the normal clock; the fast one starts when the fourth block, number 3,
  // has arrived. At 100 ms per 10 ms tick, the 5 s wait is over in about half a second.
  fastClockOnce([&] { return vanishing.received(14).size() >= 4; });
  upload(vanishing, image(6000));
  EXPECT_EQ(vanishing.received(14).size(), 4u);
  EXPECT_TRUE(logged(": DFU packet timed out."));
  // The rejected upload logged this same text, so the check means something only because the log
  // was cleared before this device.
  EXPECT_TRUE(logged(": DFU Error. Data not successfully downloaded to device!"));
  EXPECT_FALSE(control_.awaitingFirmwareChange.load());
}

TEST_F(WorkerFirmwareTest, ARevertIsSeenThreeSecondsAfterItsAnswerAndResetFiveSecondsLater) {
  connect();
  SimConmonDevice &sferon = addDevice(SimKind::Sferon, 1);
  seam_.raise(seam_.factoryRevertPending, [&](ControlInputs &in) { in.firmwareTarget = sferon.name(); });
  ASSERT_TRUE(passUntil([&] { return control_.revertAcknowledged.load(); }, 20));
  EXPECT_TRUE(control_.awaitingFirmwareChange.load());
  // t is when the answer was decoded: the watch's ping of that pass may
  // have taken some of the 3 s already.
  const auto t = control_.revertAcknowledgedTime.load();
  // Measured on the clock that advanceMs moves, so time already used by passes is taken off the
  // next jump: with 400 ms gone, the jump to 2800 is 2400. The cast rounds down, so a jump lands
  // on its target or just after it, not before.
  const auto since = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(controlClockNow() - t).count());
  };
  // Leaves at least 100 ms for the first jump. Had the passes above used up more, the check just
  // before 3 s could no longer be made.
  ASSERT_LT(since(), 2700);
  advanceMs(2800 - since());
  quickPass();
  EXPECT_FALSE(control_.postUpdateResetPending.load());
  advanceMs(3000 - since());
  quickPass();
  EXPECT_TRUE(control_.postUpdateResetPending.load());
  // Read only after the pass that saw the change, since the 5 s to the reset run from this moment
  // and not from the revert's answer.
  const auto seen = seam_.firmwareResetWaitStart.load();
  const auto sinceSeen = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(controlClockNow() - seen).count());
  };
  EXPECT_FALSE(control_.awaitingFirmwareChange.load());
  EXPECT_FALSE(control_.revertAcknowledged.load());
  advanceMs(4900 - sinceSeen());
  quickPass();
  EXPECT_FALSE(logged(": Resetting sim-sferon-1 after firmware change."));
  advanceMs(5001 - sinceSeen());
  quickPass();
  EXPECT_TRUE(logged(": Resetting sim-sferon-1 after firmware change."));
  EXPECT_FALSE(control_.postUpdateResetPending.load());
  const auto saves = sferon.received(12);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0][7], 2);  // reset to defaults
  EXPECT_EQ(sferon.received(8).size(), 1u);
  EXPECT_EQ(sferon.received(7).size(), 1u);
}

TEST_F(WorkerFirmwareTest, APollWritesOneLinePerListedDeviceIntoItsOwnFile) {
  connect();
  SimConmonDevice &octrel = addDevice(SimKind::Octrel, 1);
  SimConmonDevice &dravel = addDevice(SimKind::Dravel, 1);
  // Status 0x1B: levels 4, 3, 2.
  octrel.with([](hostsim::SimVendorDevice &d) {
    // Taken two bits at a time from the low end, 0x1B holds 3, 2, 1, and the levels expected below
    // are each one higher. The temperatures are in half degrees: 95 is logged as 47.5 and 84 as
    // 42.
    d.setTemperatures(0x1B, {95, 84, 0});
    return 0;
  });
  logger_.startPollingDevice(octrel.name());
  logger_.startPollingDevice(dravel.name());
  // Called by hand in place of the timer. It only asks for the poll; the pass that follows does it
  // and writes the files.
  logger_.timerCallback();
  worker_.runPass();
  const juce::File folder = documents_.getChildFile("KestovAudio");
  const juce::String octrelLog = folder.getChildFile("sim-octrel-1_temp_log.txt").loadFileAsString();
  EXPECT_TRUE(octrelLog.endsWith(": Status: 0x1b; Digital temp: 47.5; Analog temp: 42; Aux temp: 0\n"))
      << octrelLog;
  EXPECT_EQ(control_.getDevice(octrel.name()).temperatureLevels, (std::array<int, 3>{4, 3, 2}));
  EXPECT_EQ(alerts(), 1);
  EXPECT_TRUE(folder.getChildFile("sim-dravel-1_temp_log.txt").existsAsFile());
  // The next cycle appends.
  logger_.timerCallback();
  worker_.runPass();
  juce::StringArray lines;
  folder.getChildFile("sim-octrel-1_temp_log.txt").readLines(lines);
  lines.removeEmptyStrings();
  EXPECT_EQ(lines.size(), 2);
  // The same status again raises no second alert.
  EXPECT_EQ(alerts(), 1);
}

// Quitting ends whatever the worker waits for within a second.
TEST_F(WorkerFirmwareTest, QuittingEndsAnUploadAPollAndTheWatchWithinASecond) {
  connect();
  const auto quitAfter = [&](std::chrono::milliseconds delay) {
    return std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      // The flag is set before the wake, so a worker roused by the wake finds it already set.
      control_.abortRequested.store(true);
      seam_.wake();
    });
  };
  const auto timed = [&](const std::function<void()> &work) {
    const auto start = std::chrono::steady_clock::now();
    std::thread quit = quitAfter(200ms);
    work();
    // Joined before the flag is cleared; otherwise a late thread could set it again and cut short
    // the next piece of work. The join also means that each measured time includes the 200 ms
    // delay.
    quit.join();
    control_.abortRequested.store(false);
    return std::chrono::steady_clock::now() - start;
  };
  SimConmonDevice &vanishing = addDevice(SimKind::Sferon, 1);
  vanishing.with([](hostsim::SimVendorDevice &d) { return d.faults().vanishAtBlock = 1; });
  // No fast clock runs here, so the block's own 5 s timeout would break the limit. 1500 ms is the
  // 200 ms delay, the second allowed for quitting and 300 ms to spare.
  EXPECT_LT(timed([&] { upload(vanishing, image(4000)); }), 1500ms);
  EXPECT_FALSE(control_.awaitingFirmwareChange.load());

  // With three silent devices, quitting has to end the whole poll and not just the wait for one
  // answer.
  for (unsigned i = 1; i <= 3; ++i) {
    SimConmonDevice &silent = addDevice(SimKind::Octrel, i);
    silent.with([](hostsim::SimVendorDevice &d) { return d.faults().silent = true; });
    logger_.startPollingDevice(silent.name());
  }
  logger_.timerCallback();
  EXPECT_LT(timed([&] { worker_.runPass(); }), 1500ms);

  // The upload cut short above left no watch behind, so the flag is set by hand to start one.
  control_.awaitingFirmwareChange.store(true);
  EXPECT_LT(timed([&] { passes(3); }), 1500ms);
}

}  // namespace
