// Round trip of one control change through the worker: from the raise in the
// seam, through the vendor message to the simulated device's store, to its
// echo decoded into the record that getDevice returns. The host runs in
// process on its fixed ports, so it refuses to run outside a private
// namespace: scripts/netns-run.sh build/bench/bench/worker_roundtrip_bench [count]
#include "worker_host.h"

#include <algorithm>
#include <cstdlib>

int main(int argc, char **argv) {
  if (worker_bench::refuseOutsideNamespace()) {
    return 2;
  }
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  juce::MessageManager::getInstance();
  int status = 0;
  {
    worker_bench::Host host;
    host.devices.push_back(
        std::make_unique<daved_test::SimConmonDevice>(*host.server, hostsim::SimKind::Dravel, 1));
    const std::string name = host.devices[0]->name();
    ControlHarness harness;
    harness.worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
    if (!worker_bench::bringUp(harness, {{name, 2}})) {
      std::fputs("the connection did not come up\n", stderr);
      return 1;
    }
    harness.seam.setInputs([&](ControlInputs &in) { in.currentDeviceName = name; });
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count && status == 0; ++i) {
      const double gain = (i % 2 == 0) ? 10.0 : 20.0;
      const auto start = std::chrono::steady_clock::now();
      harness.seam.raise(harness.seam.dravelGainPending, [&](ControlInputs &in) { in.dravelGain = gain; });
      const auto until = start + std::chrono::seconds(2);
      while (harness.control.getDevice(name).dravelGain != static_cast<float>(gain)) {
        if (std::chrono::steady_clock::now() > until) {
          std::fprintf(stderr, "no echo for round trip %d\n", i);
          std::lock_guard<RecursivePriorityMutex> guard(harness.control.lock);
          for (const juce::String &line : harness.control.logLines) {
            std::fprintf(stderr, "  %s\n", line.toRawUTF8());
          }
          status = 1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
      return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    std::printf(
        "raise -> device -> echo in getDevice, %d round trips: median %.0f us, p90 %.0f us, p99 %.0f us, "
        "max %.0f us\n",
        count, at(0.5), at(0.9), at(0.99), micros.back());
    if (!harness.stop(2000)) {
      status = 1;
    }
  }
  juce::DeletedAtShutdown::deleteAll();
  juce::MessageManager::deleteInstance();
  return status;
}
