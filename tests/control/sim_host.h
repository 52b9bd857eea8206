// The simulated host for the connection's end-to-end tests: the manager and
// ConMon server stand-ins on their fixed ports, and simulated devices of the
// maker in a peer namespace behind one veth link (10.10.0.1 the host, the
// devices from 10.10.0.11), each advertised over multicast DNS, answering
// ARCP, and answering ConMon through the server stand-in with its vendor
// logic. Everything on the wire is written with the stand-ins' own codecs.
#pragma once

#include "arcp_responder.h"
#include "fake_conmon_manager.h"
#include "fake_conmon_server.h"
#include "multicast_dns_responder.h"
#include "peer_netns.h"
#include "sim_device.h"
#include "sim_vendor_device.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace control_test {

class SimHost {
 public:
  // Starts the stand-ins and the namespace's link; ok() tells whether it all came up.
  SimHost();
  ~SimHost();
  bool ok() const { return ok_; }

  // A device of the kind (index within the kind from 1), advertised and
  // answering; returns its name ("sim-sferon-1"), empty when it could not be set up.
  std::string add(hostsim::SimKind kind, unsigned index);
  // Silent on every protocol and its adverts withdrawn.
  void remove(const std::string &name);
  hostsim::SimVendorDevice &vendor(const std::string &name);
  // The device's ARCP port, for what the client asked of it.
  arcp_responder::ArcpResponder &arcp(const std::string &name);
  // The same under the lock the device's answers are made under, for a test
  // thread that reads or changes the device while the host runs.
  template <typename F>
  auto withVendor(const std::string &name, F &&f) {
    hostsim::SimVendorDevice &device = vendor(name);
    std::lock_guard<std::mutex> guard(mutex_);
    return f(device);
  }
  // Sets a parameter on the device itself; its report goes to the host.
  bool setParameter(const std::string &name, std::uint8_t id, std::uint8_t value);
  // Sends a metering body of the device to the client's metering port, as
  // the device does (straight, not through the server).
  bool sendMetering(const std::string &name, const std::vector<std::uint8_t> &body,
                    const hostsim::SimVendorId &vendorId, uint16_t port);

  // The ConMon server stand-in gone, its socket closed, as when the host's
  // service stops; and a new one in its place that knows no client, the
  // devices still there.
  void stopServer();
  bool startServer();

  hostsim::FakeConmonServer &server() { return *server_; }
  hostsim::FakeConmonManager &manager() { return *manager_; }

 private:
  struct Device {
    daved_hostsim::SimDevice sim;
    std::unique_ptr<hostsim::SimVendorDevice> vendor;
    // Its transmit channels as the kind has them, named "CH1" on.
    std::unique_ptr<arcp_responder::ArcpResponder> arcp;
    uint16_t seq = 0;
  };
  Device *find(const std::string &name);
  std::vector<std::uint8_t> message(Device &device, const hostsim::SimVendorId &vendorId,
                                    const std::vector<std::uint8_t> &body);
  void answer(Device &device, const std::vector<std::uint8_t> &request);

  bool ok_ = false;
  bool linked_ = false;
  daved_test::PeerNetns peer_;
  std::unique_ptr<daved_hostsim::MulticastDnsResponder> responder_;
  std::unique_ptr<daved_hostsim::SimDeviceAdverts> adverts_;
  std::unique_ptr<hostsim::FakeConmonManager> manager_;
  std::unique_ptr<hostsim::FakeConmonServer> server_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace control_test
