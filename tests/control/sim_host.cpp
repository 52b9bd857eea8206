/*
 * Brings up a test network in a fixed order: the veth link into the peer namespace, multicast DNS
 * with its adverts, the manager, and last the ConMon server. Devices are then added one by one and
 * registered with the server under a callback. A request reaches answer() on the server's thread,
 * which asks the device's vendor logic and sends each result back in the header that message()
 * builds. The test thread shares the devices with that thread through mutex_, which is not
 * recursive, so find() and message() must be called without holding it.
 */
#include "sim_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace control_test {

namespace {

// The interface indexes are chosen here and given to the veth pair, so the server settings and the
// adverts can name the interfaces without looking them up.
constexpr int kHostIndex = 30;
constexpr int kPeerIndex = 31;

// A steady clock, so a change of the wall time cannot move a simulated reboot; the vendor logic
// gets its times in this file from here only.
std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Writes the high byte first, so 0x0118 becomes 01 18. The buffer must already reach past at + 1.
void put16(std::vector<std::uint8_t> &out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

hostsim::FakeConmonServer::Instance instanceOf(const daved_hostsim::SimDevice &sim) {
  hostsim::FakeConmonServer::Instance instance;
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: the shift runs from 56 for byte 0 down to 0 for byte 7.
    instance.device_id[i] = static_cast<std::uint8_t>(sim.device_id >> (56 - 8 * i));
  }
  instance.process_id = sim.process_id;
  return instance;
}

}  // namespace

SimHost::SimHost() {
  if (!peer_.ok() ||
      !peer_.add_veth("dvd0", kHostIndex, "10.10.0.1/24", "dvd0p", kPeerIndex, "10.10.0.2/24")) {
    return;
  }
  // Set as soon as the link exists, so that the destructor removes it even when a later step fails
  // and ok_ stays false.
  linked_ = true;
  daved_hostsim::MulticastDnsResponderOptions options;
  options.netns_fd = peer_.fd();
  options.delay_shared_answers = false;
  responder_ = std::make_unique<daved_hostsim::MulticastDnsResponder>(options);
  if (!responder_->start()) {
    return;
  }
  adverts_ = std::make_unique<daved_hostsim::SimDeviceAdverts>(*responder_);
  try {
    hostsim::FakeConmonManager::Settings m;
    m.interfaces = {{U"dvd0", {0x02, 0x4b, 0x00, 0x00, 0x00, 0x30}}};
    m.change_delay = std::chrono::milliseconds(20);
    manager_ = std::make_unique<hostsim::FakeConmonManager>(m);
  } catch (const std::runtime_error &) {
    return;
  }
  ok_ = startServer();
}

void SimHost::stopServer() {
  // Its thread may be answering for a device while it stops, through
  // server_: the pointer stays set until the thread has ended.
  delete server_.get();
  // The object is already deleted here; release() only makes the pointer forget it. reset() would
  // clear the pointer before the deletion. With no server yet, both steps do nothing.
  static_cast<void>(server_.release());
}

bool SimHost::startServer() {
  // Must come before the lock: the ending thread may still need mutex_ for an answer, and the
  // deletion waits for that thread.
  stopServer();
  try {
    hostsim::FakeConmonServer::Settings s;
    s.networks = {{static_cast<uint32_t>(kHostIndex), true, inet_addr("10.10.0.1")}};
    server_ = std::make_unique<hostsim::FakeConmonServer>(s);
  } catch (const std::runtime_error &) {
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  for (const std::unique_ptr<Device> &device : devices_) {
    // A removed device has lost its routing port with its adverts.
    if (device->arcp != nullptr) {
      // The callback keeps a plain pointer. It stays good when devices_ grows, because the vector
      // moves the unique_ptrs and not the devices.
      Device *raw = device.get();
      server_->add_device({raw->sim.name, instanceOf(raw->sim)},
                          [this, raw](const std::vector<std::uint8_t> &request) { answer(*raw, request); });
    }
  }
  return true;
}

SimHost::~SimHost() {
  // The link goes with its host end, so another host can be set up in the
  // same process.
  devices_.clear();
  stopServer();
  adverts_.reset();
  responder_.reset();
  if (linked_ && std::system("ip link del dvd0") != 0) {
    std::fputs("sim host: the link dvd0 could not be removed\n", stderr);
  }
}

std::string SimHost::add(hostsim::SimKind kind, unsigned index) {
  auto device = std::make_unique<Device>();
  hostsim::SimVendorConfig config = hostsim::simDefaultConfig(kind, index);
  const int n = static_cast<int>(devices_.size()) + 1;
  const std::string address = "10.10.0." + std::to_string(10 + n);
  config.facts.ipAddress = {10, 10, 0, static_cast<std::uint8_t>(10 + n)};
  device->sim = daved_hostsim::SimDevice::numbered(n, static_cast<int>(kind));
  device->sim.name = config.name;
  device->sim.networks = {{kPeerIndex, address}};
  device->vendor = std::make_unique<hostsim::SimVendorDevice>(config);
  // The device's own address on the peer's end of the link.
  const std::string ip = "nsenter --net=/proc/self/fd/" + std::to_string(peer_.fd()) + " ip addr add " +
                         address + "/24 dev dvd0p";
  // The command opens the namespace through a descriptor inherited from this process, so
  // peer_.fd() must stay open across exec. The address has to exist before the ARCP responder
  // below is given it.
  if (std::system(ip.c_str()) != 0) {
    return {};
  }
  Device *raw = device.get();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    devices_.push_back(std::move(device));
  }
  arcp_bodies::Device description = raw->sim.arcp_description();
  const auto channels = static_cast<uint16_t>(raw->vendor->channelCount());
  description.tx_channel_count = channels;
  description.tx_slots = channels;
  description.tx_labels = 16;
  description.tx_flows = 2;
  description.status = 0x20000;
  for (uint16_t i = 1; i <= channels; ++i) {
    arcp_bodies::add_tx_channel(description, i, 0x100, "CH" + std::to_string(i));
  }
  try {
    raw->arcp =
        std::make_unique<arcp_responder::ArcpResponder>(description, address, raw->sim.arcp_port, peer_.fd());
  } catch (const std::runtime_error &) {
    return {};
  }
  // Published only once the ARCP responder exists, so a client that follows the advert at once
  // finds the port.
  adverts_->publish(raw->sim);
  server_->add_device({raw->sim.name, instanceOf(raw->sim)},
                      [this, raw](const std::vector<std::uint8_t> &request) { answer(*raw, request); });
  return raw->sim.name;
}

// The entry stays in devices_ without its ARCP responder: vendor() still finds it, arcp() throws,
// and startServer() passes over it.
void SimHost::remove(const std::string &name) {
  adverts_->withdraw(name);
  if (Device *device = find(name)) {
    device->arcp.reset();
  }
  server_->remove_device(name);
}

SimHost::Device *SimHost::find(const std::string &name) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A name added again after a removal is the device added last.
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    if ((*it)->sim.name == name) {
      return it->get();
    }
  }
  return nullptr;
}

hostsim::SimVendorDevice &SimHost::vendor(const std::string &name) {
  Device *device = find(name);
  if (device == nullptr) {
    throw std::out_of_range(name);
  }
  return *device->vendor;
}

arcp_responder::ArcpResponder &SimHost::arcp(const std::string &name) {
  Device *device = find(name);
  if (device == nullptr || device->arcp == nullptr) {
    throw std::out_of_range(name);
  }
  return *device->arcp;
}

bool SimHost::setParameter(const std::string &name, std::uint8_t id, std::uint8_t value) {
  Device *device = find(name);
  if (device == nullptr) {
    return false;
  }
  std::optional<hostsim::SimAnswer> report;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    report = device->vendor->setParameter(id, value, nowMs());
  }
  if (!report) {
    return false;
  }
  // Outside the lock, because message() takes mutex_ itself for the sequence number.
  server_->push_monitoring(name, 2, message(*device, report->vendor, report->body));
  return true;
}

std::vector<std::uint8_t> SimHost::message(Device &device, const hostsim::SimVendorId &vendorId,
                                           const std::vector<std::uint8_t> &body) {
  std::vector<std::uint8_t> out(24, 0);
  // The length covers header and body, so an 8-byte body gives 32. The field has 16 bits, which
  // limits a body to 65511 bytes.
  put16(out, 2, static_cast<std::uint16_t>(24 + body.size()));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted per device and raised before use, so the first message carries 1; after 65535 it
    // wraps to 0. The lock is needed because the test thread and the server's thread both build
    // messages.
    put16(out, 4, ++device.seq);
  }
  const hostsim::FakeConmonServer::Instance instance = instanceOf(device.sim);
  put16(out, 6, instance.process_id);
  std::memcpy(&out[8], instance.device_id.data(), 8);
  std::memcpy(&out[16], vendorId.data(), 8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// On the server's thread: the device's vendor logic answers, and every
// answer travels back as a status message.
void SimHost::answer(Device &device, const std::vector<std::uint8_t> &request) {
  // A request must hold the full 24-byte header, since the vendor id is read from bytes 16 to 23
  // and the body length is the size minus 24.
  if (request.size() < 24) {
    return;
  }
  hostsim::SimVendorId vendorId;
  std::memcpy(vendorId.data(), &request[16], 8);
  std::vector<hostsim::SimAnswer> answers;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    answers = device.vendor->receive(vendorId, request.data() + 24, request.size() - 24, nowMs());
  }
  for (const hostsim::SimAnswer &a : answers) {
    server_->push_monitoring(device.sim.name, 2, message(device, a.vendor, a.body));
  }
}

bool SimHost::sendMetering(const std::string &name, const std::vector<std::uint8_t> &body,
                           const hostsim::SimVendorId &vendorId, uint16_t port) {
  Device *device = find(name);
  if (device == nullptr) {
    return false;
  }
  const std::vector<std::uint8_t> datagram = message(*device, vendorId, body);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  const ssize_t sent =
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  close(fd);
  // True means that the socket took the whole datagram, not that a client received it.
  return sent == static_cast<ssize_t>(datagram.size());
}

}  // namespace control_test
