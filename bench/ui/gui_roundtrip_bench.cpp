// Round trip of a slider move through the whole application in process: the
// drag end of the gain slider raises the request, the real worker sends it to
// the simulated device through the ConMon server stand-in, the device's echo
// is decoded into the map, and the 10 ms GUI tick that mirrors it into the
// slider's baseline ends the trip. The host runs on its fixed ports, so the
// program refuses to run outside a private namespace:
//   scripts/netns-run.sh build/release/bench/gui_roundtrip_bench [count]
#include "MainComponent.h"
#include "worker_host.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The application's component, noting when a tick mirrored the gain it waits
// for.
class TimedComponent : public MainComponent {
 public:
  void timerCallback() override {
    MainComponent::timerCallback();
    if (waitingFor && currentDevice.dravelGain == *waitingFor) {
      echoMirroredAt = std::chrono::steady_clock::now();
      waitingFor.reset();
    }
  }
  std::optional<float> waitingFor;
  std::chrono::steady_clock::time_point echoMirroredAt;
};

// Runs the message loop until `done` holds or `limit` passed.
bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
  }
  return true;
}

void printLog(DavedControl &control) {
  std::lock_guard<RecursivePriorityMutex> guard(control.lock);
  for (const juce::String &line : control.logLines)
    std::fprintf(stderr, "  %s\n", line.toRawUTF8());
}

int run(int count) {
  worker_bench::Host host;
  host.devices.push_back(
      std::make_unique<daved_test::SimConmonDevice>(*host.server, hostsim::SimKind::Dravel, 1));
  const std::string name = host.devices[0]->name();
  TimedComponent main;
  main.worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
  auto &control = main.davedControl;
  // The GUI timer starts the worker; its first device-list refresh finds no
  // browsed device (the stand-ins advertise none), and then the device is
  // listed as the refresh would list it.
  if (!pumpUntil([&] { return control.state == 2 && !control.refreshRequested.load(); },
                 std::chrono::seconds(20))) {
    std::fputs("the connection did not come up\n", stderr);
    printLog(control);
    return 1;
  }
  pumpUntil([] { return false; }, std::chrono::milliseconds(500));  // the refresh ends
  {
    std::lock_guard<RecursivePriorityMutex> guard(control.lock);
    KestovAudioDevice record;
    record.name = name;
    record.kind = KestovAudioDeviceType::Dravel;
    record.dspMode = MicDSPMode::Unprocessed;
    record.responding = true;
    record.firmwareMajor = 3;
    record.firmwareMinor = 9;
    control.devices[name] = record;
    control.markDevicesChanged();
    control.browsedDeviceCount = 1;
  }
  control.deviceListChanged = true;
  if (!pumpUntil([&] { return main.deviceList.buttons.size() == 1; }, std::chrono::seconds(5))) {
    std::fputs("the device was not listed\n", stderr);
    return 1;
  }
  main.setCurrentDevice(name);
  pumpUntil([] { return false; }, std::chrono::milliseconds(200));

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const float gain = (i % 2 == 0) ? 10.0f : 20.0f;
    main.waitingFor = gain;
    const auto start = std::chrono::steady_clock::now();
    main.dravelGainSlider.setValue(gain, juce::dontSendNotification);  // where the drag left it
    main.dravelGainSlider.onDragEnd();
    if (!pumpUntil([&] { return !main.waitingFor; }, std::chrono::seconds(2))) {
      std::fprintf(stderr, "no echo mirrored for round trip %d\n", i);
      printLog(control);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(main.echoMirroredAt - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  std::printf(
      "drag end -> device -> echo mirrored by the GUI tick, %d round trips: median %.1f ms, p90 %.1f ms, "
      "p99 %.1f ms, max %.1f ms\n",
      count, at(0.5) / 1000, at(0.9) / 1000, at(0.99) / 1000, micros.back() / 1000);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (worker_bench::refuseOutsideNamespace())
    return 2;
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  int status = 0;
  {
    const juce::ScopedJuceInitialiser_GUI juce;
    status = run(count);
  }
  return status;
}
