// The host's ConMon manager and ConMon server stand-ins as the in-process
// worker tests run them, on their fixed ports in the test's own namespace:
// two interfaces of which the first is configured, one network on loopback.
#pragma once

#include "fake_conmon_manager.h"
#include "fake_conmon_server.h"

#include <arpa/inet.h>

#include <chrono>
#include <memory>

namespace daved_test {

inline std::unique_ptr<hostsim::FakeConmonManager> makeConmonManagerStandIn() {
  hostsim::FakeConmonManager::Settings m;
  m.interfaces = {{U"eth0", {0x02, 0x4b, 0, 0, 0, 1}}, {U"eth2", {0x02, 0x4b, 0, 0, 0, 3}}};
  m.configured = 1;
  m.max_networks = 1;
  m.change_delay = std::chrono::milliseconds(20);
  return std::make_unique<hostsim::FakeConmonManager>(m);
}

inline std::unique_ptr<hostsim::FakeConmonServer> makeConmonServerStandIn() {
  hostsim::FakeConmonServer::Settings s;
  s.networks = {{1, true, inet_addr("127.0.0.1")}};
  return std::make_unique<hostsim::FakeConmonServer>(s);
}

}  // namespace daved_test
