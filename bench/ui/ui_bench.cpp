// MainComponent construction and one full paint of the window into an image
// with JUCE's software renderer (what the X peer paints through).
#include "MainComponent.h"

#include <benchmark/benchmark.h>

namespace {

juce::ScopedJuceInitialiser_GUI &juceRuntime() {
  static juce::ScopedJuceInitialiser_GUI runtime;
  return runtime;
}

void BM_MainComponentConstruction(benchmark::State &state) {
  juceRuntime();
  for (auto _ : state) {
    auto component = std::make_unique<MainComponent>();
    component->startsWorker = false;
    benchmark::DoNotOptimize(component.get());
  }
}
BENCHMARK(BM_MainComponentConstruction)->Unit(benchmark::kMillisecond);

void BM_FullWindowPaint(benchmark::State &state) {
  juceRuntime();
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

}  // namespace

BENCHMARK_MAIN();
