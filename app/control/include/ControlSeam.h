// ControlSeam: where the GUI hands its requests to the Daved worker.
//
// The message thread never talks to the Daved stack. A control change writes
// the values the worker will need into `inputs` and raises one of the pending
// flags, all through raise():
//
//   seam.raise(seam.dravelGainPending, [&](ControlInputs &in) { in.dravelGain = slider.getValue(); });
//
// raise() locks `inputsMutex`, writes, unlocks, sets the flag, counts the
// raise and wakes the worker. The worker takes each flag with one exchange
// that reads and clears it, and only then locks and copies what it reads, so
// a request raised again while the worker acts stays raised for the next
// pass. `inputsMutex` guards `inputs` alone and is held for one write or one
// copy: never together with DavedControl::lock, across a send or a step.
//
// The wake-up ends every wait of the worker at once: the wait between passes
// (an event) and a wait inside a Daved runtime step (an eventfd the runtime
// watches for reading). Raise every flag through raise(): the count of raises
// is how the worker knows that a pass has something new to look at.
//
// MainComponent inherits the seam, so the flags are its members by name.
#pragma once

#include "DavedControl.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// The values the worker reads when it acts on a request: copies of the
// controls, kept current by the GUI thread. Plain values only.
struct ControlInputs {
  // Daved name of the selected device.
  juce::String currentDeviceName;

  // Microphone controls, as the sliders and boxes read.
  double dravelGain = 0.0;
  double modeLevel = 0.0;
  double pattern = 0.0;
  double angle = 0.0;
  double outputLevel = 0.0;
  double brightness = 0.0;
  // Rotation, tilt, roll in degrees.
  std::array<double, 3> headOrientation{};
  std::array<double, 8> micTrims{};

  // The settings window.
  int networkLedOn = 0;
  int uiLedOn = 0;
  int settingsDeviceKind = 0;

  // The preamplifier's channel strips.
  std::array<int, 8> lowCut{};  // selection 0..3
  std::array<double, 8> channelTrims{};
  std::array<double, 8> channelGains{};
  std::array<bool, 8> channelLinked{};
  std::array<bool, 8> polarity{};
  std::array<bool, 8> channelSwitch{};
  std::array<bool, 8> phantom{};
  std::array<bool, 8> channelMuted{};
  std::array<juce::String, 8> channelNames;

  // The interface window's choice.
  KestovAudioConnectedInterfaces chosenInterfaces;

  // Choices written before their request is raised.
  int requestedDspMode = 1;
  int requestedMicOrientation = 0;
  int requestedSurroundLayout = 0;
  int requestedAmbisonicFormat = 0;
  int requestedRegister = 0;
  int requestedRegisterValue = 0;

  // The firmware window's action.
  std::string firmwareTarget;
  juce::File firmwarePath;
};

class ControlSeam {
 public:
  using Flag = std::atomic<bool>;
  using TimePoint = std::chrono::steady_clock::time_point;

  ControlSeam();
  ~ControlSeam();
  ControlSeam(const ControlSeam &) = delete;
  ControlSeam &operator=(const ControlSeam &) = delete;

  // The pending requests, false until raised.
  std::array<Flag, 8> micTrimPending{};
  Flag calibrationSavePending{false};
  Flag dravelGainPending{false};
  Flag dravelMutePending{false};
  Flag dspModePending{false};
  Flag micOrientationPending{false};
  Flag padButtonPending{false};
  Flag saveStatePending{false};
  Flag resetStatePending{false};
  Flag modeLevelPending{false};
  Flag directivityPatternPending{false};
  Flag patternAnglePending{false};
  Flag surroundLayoutPending{false};
  Flag outputLevelPending{false};
  Flag firmwareUpdatePending{false};
  Flag factoryRevertPending{false};
  std::array<Flag, 3> headOrientationPending{};
  Flag ledSettingsPending{false};
  Flag brightnessPending{false};
  std::array<Flag, 8> lowCutPending{};
  std::array<Flag, 8> channelTrimPending{};
  std::array<Flag, 8> polarityPending{};
  std::array<Flag, 8> channelSwitchPending{};
  std::array<Flag, 4> channelPairPending{};
  std::array<Flag, 8> channelGainPending{};
  std::array<Flag, 8> channelNamePending{};
  Flag ambisonicFormatPending{false};
  Flag temperaturePollPending{false};
  Flag meteringSubscriptionPending{false};
  Flag registerWritePending{false};

  Flag identifyRequested{false};
  Flag interfacesChanged{false};
  // The identify button's blink clock; the worker sets it to 0 when an
  // identify went out, the GUI timer counts it up to the blink's length.
  std::atomic<int> identifyBlinkElapsedMs{5000};
  // When the firmware change was seen (the firmware window reads it).
  std::atomic<TimePoint> firmwareResetWaitStart{TimePoint{}};

  // The worker's own settings and clocks.
  double firmwareResetWaitMs = 5000.0;
  double channelNameReadIntervalMs = 100.0;
  TimePoint lastChannelNameRead{};

  std::mutex inputsMutex;
  ControlInputs inputs;

  // Writes the request's values, raises it and wakes the worker.
  template <typename Writer>
  void raise(Flag &flag, Writer &&write) {
    {
      std::lock_guard<std::mutex> guard(inputsMutex);
      write(inputs);
    }
    raise(flag);
  }
  // Raises a request that carries no value of its own.
  void raise(Flag &flag);
  // The firmware window's upload: target and image, then the request.
  void tryFirmwareUpdate(std::string target, juce::File file);

  // Writes values that no request carries (the selected device's name).
  template <typename Writer>
  void setInputs(Writer &&write) {
    std::lock_guard<std::mutex> guard(inputsMutex);
    write(inputs);
  }
  // A copy of the inputs, taken under the mutex.
  ControlInputs copyInputs();

  // Ends the worker's current wait, whatever it waits in.
  void wake();
  // Waits at most ms for a wake-up (0: only tests); true when woken.
  bool waitForWakeUp(int ms);
  // Readable while a wake-up is pending; the Daved runtime watches it.
  int wakeUpFd() const { return eventFd; }
  // Empties the eventfd (the runtime's read callback), or makes it readable
  // again without waking anything else.
  void drainWakeUpFd();
  void signalWakeUpFd();

  // How many raises there have been; a pass that sees the same count as the
  // last one has no new request to look at.
  std::uint64_t raiseCount() const { return raises.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> raises{0};
  juce::WaitableEvent wakeEvent;
  int eventFd = -1;
};
