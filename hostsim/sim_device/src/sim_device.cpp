/*
 * Turns the description of one simulated device into what the network sees of it: mDNS services
 * with their TXT records, and ARCP responders bound to its addresses. SimDevice holds the data and
 * derives names, ids and records from it; adverts() gathers them into a list of services.
 * SimDeviceAdverts hands that list to the mDNS responder and keeps the returned ids by device
 * name, in list order, so that later calls can change or withdraw them. SimDeviceArcp likewise
 * keeps the running responders by device name.
 */
#include "sim_device.h"

#include <algorithm>
#include <cstdio>

namespace daved_hostsim {

namespace {

const char *kind_label(SimDeviceKind kind) {
  switch (kind) {
    case SimDeviceKind::sferon:
      return "sferon";
    case SimDeviceKind::dravel:
      return "dravel";
    case SimDeviceKind::octrel:
      return "octrel";
  }
  return "device";
}

// An item without '=' is its own key: find() then gives npos and substr() takes the whole string.
std::string key_of(const std::string &item) {
  return item.substr(0, item.find('='));
}

// Items of extra replace those of the same key in base; the others are appended.
std::vector<std::string> merged(std::vector<std::string> base, const std::vector<std::string> &extra) {
  // The search covers items appended earlier in this loop, so of two extra items with one key the
  // later wins. Base {a=1, b=2} with extra {b=3, c=4} gives {a=1, b=3, c=4}: a replaced item keeps
  // its place.
  for (const auto &item : extra) {
    bool replaced = false;
    for (auto &b : base) {
      if (key_of(b) == key_of(item)) {
        b = item;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      base.push_back(item);
    }
  }
  return base;
}

MdnsService service_of(const SimDevice &d, const std::string &instance, const std::string &type,
                       uint16_t port, std::vector<std::string> txt) {
  MdnsService s;
  s.instance = instance;
  s.type = type;
  s.host = d.host_label();
  s.port = port;
  s.txt = std::move(txt);
  for (const auto &n : d.networks) {
    // Index 0 stands for no particular interface and stays out of the set, while an address is
    // still recorded under that 0 below.
    if (n.ifindex != 0) {
      s.interfaces.insert(n.ifindex);
    }
    if (!n.address.empty()) {
      s.host_addresses[n.ifindex] = n.address;
    }
  }
  return s;
}

}  // namespace

// With n 3 and kind 2 the id is 0x001dc1fffe020003 (kind above the low 16 bits, n in them) and the
// process id is 4. On a shared host the ARCP port becomes 4443, since devices at one address
// cannot all bind 4440.
SimDevice SimDevice::numbered(int n, int kind, bool shared_host) {
  SimDevice d;
  d.kind = static_cast<SimDeviceKind>(kind >= 1 && kind <= 3 ? kind : 1);
  char name[32];
  std::snprintf(name, sizeof name, "%s-%02d", kind_label(d.kind), n);
  d.name = name;
  d.device_id =
      0x001dc1fffe000000ull | (static_cast<uint64_t>(kind) << 16) | static_cast<uint64_t>(n & 0xFFFF);
  d.process_id = static_cast<uint16_t>(n + 1);
  d.conmon_port = 8800;
  d.arcp_port = static_cast<uint16_t>(shared_host ? 4440 + n : 4440);
  return d;
}

std::string SimDevice::model() const {
  switch (kind) {
    case SimDeviceKind::sferon:
      return "Sferon";
    case SimDeviceKind::dravel:
      return "Dravel";
    case SimDeviceKind::octrel:
      return "Octrel";
  }
  return "None";
}

std::string SimDevice::device_id_hex() const {
  // Sixteen digits, zero-padded, and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(device_id));
  return hex;
}

std::vector<std::string> SimDevice::conmon_txt() const {
  char channels_hex[16];
  // The channel count is written in hex without a prefix: 64 channels give "channels=40".
  std::snprintf(channels_hex, sizeof channels_hex, "%x", channels);
  std::vector<std::string> txt = {"txtvers=1",
                                  "cmcp_vers=1.4.2",
                                  "cmcp_min=1.0.0",
                                  "server_vers=4.2.0",
                                  "id=" + device_id_hex(),
                                  "process=" + std::to_string(process_id),
                                  "vid=" + vendor,
                                  "mf=" + manufacturer,
                                  "model=" + model(),
                                  std::string("channels=") + channels_hex};
  if (!vba.empty()) {
    txt.push_back("vba=" + vba);
  }
  // Merged last, so a device's extra items can override any of the standard ones above.
  return merged(std::move(txt), extra_conmon_txt);
}

std::vector<std::string> SimDevice::arcp_txt() const {
  // The version packs major, minor and patch into 4, 4 and 8 bits: 0x2829 reads as 2.8.41.
  const std::string version = std::to_string(arcp_version >> 12) + "." +
                              std::to_string((arcp_version >> 8) & 0xF) + "." +
                              std::to_string(arcp_version & 0xFF);
  return {"arcp_vers=" + version, "arcp_min=2.0.0", "router_vers=1.0.0", "mf=" + manufacturer,
          "model=" + model()};
}

std::vector<std::string> SimDevice::via_txt() const {
  return {"id=" + device_id_hex(), "process=" + std::to_string(process_id), "vers_min=1.0.0",
          "vers_curr=1.2.0"};
}

arcp_bodies::Device SimDevice::arcp_description() const {
  // The preamplifier describes its channels the legacy way, the microphones as media resources.
  const uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(channels, 0xFFFF));
  arcp_bodies::Device d = kind == SimDeviceKind::octrel ? arcp_bodies::legacy_profile(name, count)
                                                        : arcp_bodies::media_profile(name, count);
  // The versions set here replace the profile's, so that the responder agrees with what arcp_txt()
  // advertises.
  d.arcp_version = arcp_version;
  d.router_version = 0x01000000;  // "router_vers=1.0.0"
  return d;
}

// Opens one responder per network address, all on the device's ARCP port, or a single one on
// loopback when no network has an address. A null error is allowed.
bool SimDeviceArcp::start(const SimDevice &device, std::string *error) {
  std::vector<std::string> addresses;
  for (const SimDeviceNetwork &n : device.networks) {
    if (!n.address.empty()) {
      addresses.push_back(n.address);
    }
  }
  if (addresses.empty()) {
    addresses.push_back("127.0.0.1");
  }
  // Collected locally first: if a later address throws, the responders already made are destroyed
  // on return and ports_ stays as it was.
  std::vector<std::unique_ptr<arcp_responder::ArcpResponder>> ports;
  try {
    for (const std::string &a : addresses) {
      ports.push_back(std::make_unique<arcp_responder::ArcpResponder>(device.arcp_description(), a,
                                                                      device.arcp_port, netns_fd_));
    }
  } catch (const std::exception &e) {
    if (error != nullptr) {
      *error = e.what();
    }
    return false;
  }
  ports_[device.name] = std::move(ports);
  return true;
}

void SimDeviceArcp::stop(const std::string &name) {
  ports_.erase(name);
}

// The pointers are borrowed: they dangle once the device is stopped or started again under the
// same name. An unknown name gives an empty list.
std::vector<arcp_responder::ArcpResponder *> SimDeviceArcp::responders(const std::string &name) const {
  std::vector<arcp_responder::ArcpResponder *> out;
  auto it = ports_.find(name);
  if (it != ports_.end()) {
    for (const auto &p : it->second) {
      out.push_back(p.get());
    }
  }
  return out;
}

// Reaches the responders running now; a device started later does not get these faults from here.
void SimDeviceArcp::set_faults(const arcp_responder::Faults &faults) {
  for (auto &[name, ports] : ports_) {
    for (auto &p : ports) {
      p->set_faults(faults);
    }
  }
}

std::vector<MdnsService> SimDevice::adverts() const {
  std::vector<MdnsService> out;
  MdnsService conmon = service_of(*this, name, "_netaudio-cmc._udp", conmon_port, conmon_txt());
  conmon.subtypes = subtypes;
  // This service must stay first in the list: update_conmon_txt() finds it as the first id of the
  // device.
  out.push_back(conmon);
  out.push_back(service_of(*this, name, "_netaudio-arc._udp", arcp_port, arcp_txt()));
  const std::string id = "id=" + device_id_hex();
  const std::string process = "process=" + std::to_string(process_id);
  if (safe_mode) {
    out.push_back(service_of(*this, name, "_daved-safe._udp", conmon_port, {"safe=1", id, process}));
  }
  if (upgrade_mode) {
    out.push_back(service_of(*this, name, "_daved-upgr._udp", conmon_port, {"upgr=1", id, process}));
  }
  if (via_port != 0) {
    out.push_back(service_of(*this, name, "_netaudio-via._tcp", via_port, via_txt()));
  }
  for (const auto &c : channel_adverts) {
    std::vector<std::string> txt = {"id=" + std::to_string(c.id), "rate=" + std::to_string(c.rate),
                                    "enc=" + c.encodings};
    if (c.is_default) {
      txt.push_back("default");
    }
    // The instance name joins channel and device, as in "01@sferon-03", so equal channel names on
    // different devices stay apart.
    out.push_back(service_of(*this, c.name + "@" + name, "_netaudio-chan._udp", arcp_port, std::move(txt)));
  }
  return out;
}

void SimDeviceAdverts::publish(const SimDevice &device) {
  // Withdrawing first lets a device be published again after its fields changed, without leaving
  // its earlier services behind.
  withdraw(device.name);
  auto &ids = ids_[device.name];
  for (const auto &service : device.adverts()) {
    ids.push_back(responder_.add_service(service));
  }
}

void SimDeviceAdverts::withdraw(const std::string &name, uint32_t ifindex) {
  auto it = ids_.find(name);
  if (it == ids_.end()) {
    return;
  }
  for (int id : it->second) {
    responder_.remove_service(id, ifindex);
  }
  // Index 0 withdraws the device altogether, so its ids are forgotten. After a withdrawal from one
  // interface they are kept, as later calls still need them for the other interfaces.
  if (ifindex == 0) {
    ids_.erase(it);
  }
}

// Changes the TXT record in place, keeping the service and its id. A device that is not published
// is ignored.
void SimDeviceAdverts::update_conmon_txt(const SimDevice &device) {
  auto it = ids_.find(device.name);
  if (it != ids_.end() && !it->second.empty()) {
    responder_.update_txt(it->second.front(), device.conmon_txt());
  }
}

}  // namespace daved_hostsim
