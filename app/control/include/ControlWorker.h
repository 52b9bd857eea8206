// ControlWorker: the Daved worker thread's body, without any GUI.
//
// Every pass keeps the Daved connection alive, takes the requests the GUI
// raised in the ControlSeam, turns each into one vendor message for the
// selected device, runs firmware uploads, factory reverts and their watch,
// and the temperature poll cycles, then pauses 10 ms. MainComponent::run
// forwards to run(); a headless harness (ControlHarness) runs the same
// worker for tests and benchmarks.
//
// A pass that finds no new raise in the seam (its raise count unchanged)
// skips the snapshot of the selected device and the exchange of every flag;
// the connection upkeep, the channel-name read and the firmware watch run
// on every pass. While the connection is up the pause is spent in runtime
// steps, so a device's echo is decoded at once, and the seam's wake-up (an
// eventfd the runtime watches) ends a step at once. Every wait of the worker
// also ends on the exit request or DavedControl::abortRequested, so run()
// returns within about a second whatever it was doing.
#pragma once

#include "ControlClock.h"
#include "ControlSeam.h"
#include "DavedControl.h"
#include "TemperatureLogger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class ControlWorker {
 public:
  // The OS name of the worker thread: Linux keeps 15 bytes of a name, so the
  // thread's own name "KestovAudio_Orvela" is cut there.
  static constexpr const char *osThreadName = "KestovAudio_Orv";
  // How long a firmware block may wait for its answer.
  static constexpr int blockAnswerLimitMs = 5000;
  // How long a call refused for want of a request slot is retried.
  static constexpr int requestSlotWaitMs = 1000;
  static constexpr int passPauseMs = 10;

  ControlWorker(DavedControl &control, ControlSeam &seam, TemperatureLogger &logger,
                std::function<bool()> exitRequested);

  // The thread body: marks the thread as the Daved event loop's, names it,
  // and runs passes until the exit request.
  void run();
  // One pass; false when the thread has been asked to exit (step 1).
  bool runPass();

  // Where the temperature logs go, and the clock of their lines.
  juce::File documents = userDocumentsFolder();
  LogTime (*lineClock)() = systemLogTime;

  DavedControl &control;
  ControlSeam &seam;
  TemperatureLogger &logger;

 private:
  bool stopping() const;
  void keepConnection();
  void moveMeteringSubscription();
  aud_error_t retryWhileNoSlot(const std::function<aud_error_t()> &call);
  void runRequests();
  void uploadFirmware(const ControlInputs &inputs);
  bool sendBlock(std::uint16_t index, const std::uint8_t *data, std::size_t size, std::int64_t blocks);
  bool waitForBlockAnswer();
  void startFactoryRevert(const ControlInputs &inputs);
  void watchFirmwareChange();
  void readChannelNamesWhenDue();
  void pollTemperatures();
  void pause();
  // Takes a flag: one exchange that reads and clears it.
  static bool take(std::atomic<bool> &flag) { return flag.exchange(false, std::memory_order_acq_rel); }
  void send(const std::string &name, std::uint16_t id, std::uint16_t value);

  std::function<bool()> exitRequested;
  std::uint64_t lastRaiseCount = ~std::uint64_t{0};
  bool pauseOver = false;
  // The device an upload or revert went to: the watch and the reset follow it.
  std::string firmwareTarget;
};

// A headless worker thread of the application's name: it owns the Daved
// connection, the seam, a temperature logger and the worker.
class ControlHarness : public juce::Thread {
 public:
  ControlHarness();
  ~ControlHarness() override;
  void run() override;
  // Raises abortRequested, asks the thread to exit and wakes it; then waits
  // up to ms for it. False when it did not stop in time.
  bool stop(int ms);

  // The seam first: its wake-up descriptor is watched by the connection's
  // runtime until the connection has gone, so it must outlive it.
  ControlSeam seam;
  DavedControl control;
  TemperatureLogger logger{seam};
  ControlWorker worker{control, seam, logger, [this] { return threadShouldExit(); }};
};
