// The simulated Daved device: the one model of a device that every stand-in
// of the simulated host uses (adverts here; ConMon identity and metering,
// ARCP and the vendor protocol are added to the same record as they come).
//
// A device has a Daved name, an 8-byte device id, a process id, a kind (1
// the multi-capsule microphone, 2 the single-capsule microphone, 3 the
// eight-channel preamplifier), zero to two networks with an address of its
// own on each, and the ports of its services. Its DNS-SD adverts are built
// from the record and published through the multicast DNS responder:
//
//   daved_hostsim::SimDevice dev = daved_hostsim::SimDevice::numbered(3, 2);  // "dravel-03"
//   daved_hostsim::SimDeviceAdverts adverts(responder);
//   adverts.publish(dev);            // ConMon and ARCP adverts
//   adverts.withdraw(dev.name);      // goodbyes
//
// Fault modes for tests are plain edits of the record before publishing:
// port 0, another maker (mf and subtype), no subtype, bad TXT values
// (extra_conmon_txt replaces or adds items), long names.
//
// The device's ARCP port answers from its own address on each network (on
// 127.0.0.1 when it has none, so devices sharing loopback need ports of
// their own), with answers built from the record:
//
//   daved_hostsim::SimDeviceArcp arcp;     // or SimDeviceArcp(peer_netns_fd)
//   arcp.start(dev);                       // one responder per network
//   arcp.responders(dev.name)[0]->set_faults(...);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arcp_responder.h"
#include "multicast_dns_responder.h"
#include "sim_vendor_device.h"

namespace daved_hostsim {

enum class SimDeviceKind : int { sferon = 1, dravel = 2, octrel = 3 };

struct SimDeviceNetwork {
  uint32_t ifindex = 0;  // interface the device is reached on (0: every interface)
  std::string address;   // the device's own IPv4 address on that network, dotted
};

// Optional adverts of a device, published on request.
struct SimChannelAdvert {
  std::string name;  // channel or label name; the instance is "<name>@<device>"
  uint16_t id = 1;
  bool is_default = true;  // a channel's own name ("default" key), else a label
  uint32_t rate = 48000;
  std::string encodings = "24";
};

struct SimDevice {
  std::string name;
  uint64_t device_id = 0;
  uint16_t process_id = 0;
  SimDeviceKind kind = SimDeviceKind::sferon;
  std::string host;  // host label; empty: the name
  std::vector<SimDeviceNetwork> networks;
  uint16_t conmon_port = 8800;
  uint16_t arcp_port = 4440;
  uint16_t arcp_version = 0x280D;  // x.y.z as x in bits 12-15, y in 8-11, z in 0-7
  uint16_t via_port = 0;           // 0: no via advert
  std::string manufacturer = "KestovAu";
  std::vector<std::string> subtypes = {"KestovAu"};  // of the ConMon advert
  std::string vendor = "KestovAu";
  std::string vba;  // "vba" key, empty: none
  uint32_t channels = 8;
  bool safe_mode = false;     // a "_daved-safe._udp" advert
  bool upgrade_mode = false;  // a "_daved-upgr._udp" advert
  std::vector<SimChannelAdvert> channel_adverts;
  // TXT items that replace ("key=..." with a known key) or add to the ConMon items.
  std::vector<std::string> extra_conmon_txt;
  // The maker's vendor protocol of its kind (parameters, firmware, faults);
  // null for a device of another maker. Not owned: the set of devices that
  // runs the device owns it.
  hostsim::SimVendorDevice *vendor_protocol = nullptr;

  // The n-th device of a kind: name "<kind>-<nn>", distinct id, process and
  // host. Its ARCP port is 4440, or 4440 + n when the devices share one host
  // (one address for all of them, as in-process tests on loopback do).
  static SimDevice numbered(int n, int kind, bool shared_host = false);

  std::string host_label() const { return host.empty() ? name : host; }
  std::string model() const;          // model id text of the kind
  std::string device_id_hex() const;  // 16 hex digits
  std::vector<std::string> conmon_txt() const;
  std::vector<std::string> arcp_txt() const;
  std::vector<std::string> via_txt() const;  // of the via advert (via_port != 0)
  // What the device's ARCP answers are built from: the preamplifier's legacy
  // profile, or the microphones' media profile, with `channels` transmit channels.
  arcp_bodies::Device arcp_description() const;
  // Every advert of the device, ready for the responder.
  std::vector<MdnsService> adverts() const;
};

// Publishes devices' adverts through a responder and takes them back.
class SimDeviceAdverts {
 public:
  explicit SimDeviceAdverts(MulticastDnsResponder &responder) : responder_(responder) {}
  SimDeviceAdverts(const SimDeviceAdverts &) = delete;
  SimDeviceAdverts &operator=(const SimDeviceAdverts &) = delete;

  void publish(const SimDevice &device);
  // Goodbyes for every advert of the device (on one interface, 0: all).
  void withdraw(const std::string &name, uint32_t ifindex = 0);
  // Publishes the device's ConMon TXT again, after the record was changed.
  void update_conmon_txt(const SimDevice &device);
  size_t published() const { return ids_.size(); }

 private:
  MulticastDnsResponder &responder_;
  std::map<std::string, std::vector<int>> ids_;  // by device name: responder ids, ConMon first
};

// The devices' ARCP ports.
class SimDeviceArcp {
 public:
  // netns_fd: the namespace the devices' addresses live in (-1: the caller's).
  explicit SimDeviceArcp(int netns_fd = -1) : netns_fd_(netns_fd) {}
  SimDeviceArcp(const SimDeviceArcp &) = delete;
  SimDeviceArcp &operator=(const SimDeviceArcp &) = delete;

  // Opens the device's ports; false, with the reason, when one cannot be opened.
  bool start(const SimDevice &device, std::string *error = nullptr);
  void stop(const std::string &name);
  // The device's responders, one per network (one on loopback without networks).
  std::vector<arcp_responder::ArcpResponder *> responders(const std::string &name) const;
  // The same fault modes on every port started so far.
  void set_faults(const arcp_responder::Faults &faults);
  size_t running() const { return ports_.size(); }

 private:
  int netns_fd_;
  std::map<std::string, std::vector<std::unique_ptr<arcp_responder::ArcpResponder>>> ports_;
};

}  // namespace daved_hostsim
