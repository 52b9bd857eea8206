// Round trip of a slider move through the whole application in process: the
// drag end of the gain slider raises the request, the real worker (which
// found the device by browsing and read it over routing and ConMon) sends it
// to the simulated device through the ConMon server stand-in, the device's echo
// is decoded into the map, and the 10 ms GUI tick that mirrors it into the
// slider's baseline ends the trip. The host runs on its fixed ports, so the
// program refuses to run outside a private namespace:
//   scripts/xvfb-run.sh build/bench/bench/gui_roundtrip_bench [count]
#include "MainComponent.h"
#include "netns_check.h"
#include "sim_host.h"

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
  control_test::SimHost host;
  const std::string name = host.ok() ? host.add(hostsim::SimKind::Dravel, 1) : std::string();
  if (name.empty()) {
    std::fputs("the simulated host did not come up\n", stderr);
    return 1;
  }
  TimedComponent main;
  main.worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
  auto &control = main.davedControl;
  // The GUI timer starts the worker, which browses, pings and reads the
  // device; the device list then shows it.
  if (!pumpUntil([&] { return main.deviceList.buttons.size() == 1; }, std::chrono::seconds(30))) {
    std::fputs("the device was not listed\n", stderr);
    printLog(control);
    return 1;
  }
  main.setCurrentDevice(name);
  pumpUntil([] { return false; }, std::chrono::milliseconds(200));

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  juce::Random random(27);
  for (int i = 0; i < count; ++i) {
    const float gain = (i % 2 == 0) ? 10.0f : 20.0f;
    // A user's drag ends anywhere between two ticks.
    pumpUntil([] { return false; }, std::chrono::milliseconds(random.nextInt(10)));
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
  if (!daved_test::in_private_netns()) {
    std::fputs("run it in a private namespace: scripts/xvfb-run.sh <program>\n", stderr);
    return 2;
  }
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  int status = 0;
  {
    const juce::ScopedJuceInitialiser_GUI juce;
    status = run(count);
  }
  return status;
}
