// The simulated host of the worker benchmarks: the manager and ConMon server
// stand-ins on their fixed ports and simulated devices on the server; and a
// headless worker brought up against it with the devices in its map.
#pragma once

#include "ControlWorker.h"
#include "fake_conmon_manager.h"
#include "fake_conmon_server.h"
#include "netns_check.h"
#include "sim_conmon_device.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace worker_bench {

struct Host {
  Host() {
    hostsim::FakeConmonManager::Settings m;
    m.interfaces = {{U"eth0", {0x02, 0x4b, 0, 0, 0, 1}}, {U"eth2", {0x02, 0x4b, 0, 0, 0, 3}}};
    m.configured = 1;
    m.max_networks = 1;
    manager = std::make_unique<hostsim::FakeConmonManager>(m);
    hostsim::FakeConmonServer::Settings s;
    s.networks = {{1, true, inet_addr("127.0.0.1")}};
    server = std::make_unique<hostsim::FakeConmonServer>(s);
  }
  std::unique_ptr<hostsim::FakeConmonManager> manager;
  std::unique_ptr<hostsim::FakeConmonServer> server;
  std::vector<std::unique_ptr<daved_test::SimConmonDevice>> devices;
};

inline bool refuseOutsideNamespace() {
  if (!daved_test::in_private_netns()) {
    std::fputs("run it in a private namespace: scripts/netns-run.sh <program>\n", stderr);
    return true;
  }
  return false;
}

// Starts the worker and waits (20 s at most) for the connection and its
// first device-list refresh; then lists the named devices as responding.
inline bool bringUp(ControlHarness &harness, const std::vector<std::pair<std::string, int>> &devices) {
  harness.startThread(juce::Thread::Priority::highest);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The device list's first refresh is over when it says the list changed.
  while (!(harness.control.state == 2 && !harness.control.refreshRequested.load() &&
           harness.control.deviceListChanged.load())) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<RecursivePriorityMutex> guard(harness.control.lock);
  for (const auto &[name, kind] : devices) {
    KestovAudioDevice record;
    record.name = name;
    record.kind = static_cast<KestovAudioDeviceType>(kind);
    record.dspMode = MicDSPMode::Unprocessed;
    record.responding = true;
    harness.control.devices[name] = record;
  }
  return true;
}

}  // namespace worker_bench
