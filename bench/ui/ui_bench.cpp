// MainComponent construction and one full paint of the window into an image
// with JUCE's software renderer (what the X peer paints through).
#include "MainComponent.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

void BM_MainComponentConstruction(benchmark::State &state) {
  for (auto _ : state) {
    auto component = std::make_unique<MainComponent>();
    component->startsWorker = false;
    benchmark::DoNotOptimize(component.get());
  }
}
BENCHMARK(BM_MainComponentConstruction)->Unit(benchmark::kMillisecond);

void BM_FullWindowPaint(benchmark::State &state) {
  MainComponent component;
  component.startsWorker = false;
  juce::Image image(juce::Image::RGB, component.getWidth(), component.getHeight(), true,
                    juce::SoftwareImageType());
  for (auto _ : state) {
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FullWindowPaint)->Unit(benchmark::kMillisecond);

// The message thread's cost of one metering update: eight work-area meters
// and peak lights, and eight channel meters, as the GUI timer feeds them. A
// steady level settles after a few updates, and from then on nothing is
// repainted: the counter "repaints" is the number of updates (of 16 bars)
// that still asked for a repaint.
void BM_MeteringUpdate(benchmark::State &state) {
  MainComponent component;
  component.startsWorker = false;
  const bool steady = state.range(0) != 0;
  float phase = 0.0f;
  int changed = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < 8; ++k) {
      const float level = steady ? -20.0f : -40.0f + 30.0f * std::sin(phase + float(k));
      const auto before = component.meters[k].barBounds();
      component.meters[k].setLevel(level);
      changed += component.meters[k].barBounds() != before;
      if (level > -1.0f)
        component.peakLights[k].trigger();
      const int top = component.channelStrip.channelMeters[k].barTop();
      component.channelStrip.channelMeters[k].feed(level);
      changed += component.channelStrip.channelMeters[k].barTop() != top;
    }
    phase += 0.05f;
  }
  state.counters["repaints"] = benchmark::Counter(double(changed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MeteringUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_UpdateMicControlsComponents(benchmark::State &state) {
  MainComponent component;
  component.startsWorker = false;
  KestovAudioDevice record;
  record.name = "mic";
  record.kind = KestovAudioDeviceType::Sferon;
  record.responding = true;
  record.sampleRate = 48000;
  record.firmwareMajor = 3;
  record.firmwareMinor = 9;
  {
    std::lock_guard<RecursivePriorityMutex> guard(component.davedControl.lock);
    component.davedControl.devices["mic"] = record;
  }
  component.currentDeviceName = "mic";
  int mode = 1;
  for (auto _ : state) {
    component.updateMicControlsComponents(mode, 1);
    mode = mode == 1 ? 5 : 1;
  }
}
BENCHMARK(BM_UpdateMicControlsComponents)->Unit(benchmark::kMicrosecond);

// One GUI tick at rest with `devices` responding devices in the map (the
// three kinds in turn, the first selected); with "metering" a steady level
// is fed on every tick (a device meters ten times a second, so one tick in
// ten does this at rest). With "plain" every tick also finds the map's change count
// moved, as if a record had been written: the copy of the selected record
// and the comparison of each of its fields are made every 10 ms, as a tick
// without the change count would.
void BM_GuiTick(benchmark::State &state) {
  const int count = int(state.range(0));
  const bool plain = state.range(1) != 0;
  const bool metering = state.range(2) != 0;
  MainComponent component;
  component.startsWorker = false;
  component.stopTimer();
  auto &control = component.davedControl;
  control.state = 2;
  control.connectedInterfaces = {"eth0", "eth1"};
  {
    std::lock_guard<RecursivePriorityMutex> guard(control.lock);
    for (int i = 0; i < count; ++i) {
      KestovAudioDevice record;
      record.name = "sim-device-" + std::to_string(i);
      record.kind = static_cast<KestovAudioDeviceType>(1 + i % 3);
      record.responding = true;
      record.sampleRate = 48000;
      record.encoding = 24;
      record.firmwareMajor = 3;
      record.firmwareMinor = 9;
      record.dspMode = MicDSPMode::Unprocessed;
      control.devices[record.name] = record;
    }
    control.markDevicesChanged();
    control.browsedDeviceCount = count;
  }
  component.deviceList.refreshButtonList();
  component.setCurrentDevice("sim-device-0");
  for (auto &level : control.meterLevels)
    level = -20.0f;
  for (int i = 0; i < 20; ++i) {
    control.metersUpdated = true;
    component.timerCallback();
  }
  const auto updates = component.mirrorUpdates;
  for (auto _ : state) {
    if (plain)
      control.markDevicesChanged();
    control.metersUpdated = metering;
    component.timerCallback();
  }
  if (component.mirrorUpdates != updates)
    state.SkipWithError("a tick at rest changed a control");
}
BENCHMARK(BM_GuiTick)
    ->ArgNames({"devices", "plain", "metering"})
    ->ArgsProduct({{1, 10, 50}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// JUCE is up for the whole run and shut down before the process ends.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  {
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
