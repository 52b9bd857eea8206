#include "ddm_lookup_responder.h"

#include "ddm_ddp_bytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace daved_hostsim {

namespace {

using namespace ddm_ddp;

constexpr uint16_t kRegister = kOpLookupRegister;
constexpr uint16_t kDeregister = kOpLookupDeregister;
constexpr uint16_t kUpdate = kOpLookupUpdate;
constexpr uint16_t kArcp = kOpArcp;
constexpr uint16_t kFlagName = 0x2;

}  // namespace

Bytes DdmLookupResponder::routing_address(const SimDevice &d) {
  in_addr a{};
  const std::string address = d.networks.empty() ? "10.10.0.3" : d.networks.front().address;
  inet_pton(AF_INET, address.c_str(), &a);
  const auto *ab = reinterpret_cast<const uint8_t *>(&a.s_addr);
  return {ab[0], ab[1], ab[2], ab[3], 0x00, 0x01};
}

namespace {

// Sends one ARCP message to address:port and waits at most timeout_ms for the answer from there.
Bytes exchange_arcp(const std::string &address, uint16_t port, const Bytes &request, int timeout_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    return {};
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return {};
  }
  Bytes answer;
  if (sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
      static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{s, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1) {
        break;
      }
      Bytes b(2048);
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 0) {
        break;
      }
      // Only the device's own answer is relayed.
      if (from.sin_addr.s_addr == to.sin_addr.s_addr && from.sin_port == to.sin_port) {
        answer.assign(b.begin(), b.begin() + n);
        break;
      }
    }
  }
  close(s);
  return answer;
}

Bytes txt_of(const std::vector<std::string> &items) {
  Bytes out;
  for (const auto &i : items) {
    out.push_back(static_cast<uint8_t>(i.size()));
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

// The update payload with a device record (or none), marked last when asked.
void add_update(Message &m, const Bytes &uuid, uint32_t lookup_id, const SimDevice *d, bool last) {
  m.payload = uuid;
  put32(m.payload, lookup_id);
  put16(m.payload, static_cast<uint16_t>((last ? 0x1 : 0) | (d != nullptr ? 0x2 : 0)));
  put16(m.payload, 0);
  if (d == nullptr) {
    return;
  }
  const uint16_t name = m.add_text(d->name);
  const uint16_t host = m.add_text(d->host_label());
  const uint16_t route = m.add(DdmLookupResponder::routing_address(*d));
  Bytes details;
  put16(details, 0x01 | 0x08 | 0x10);
  put16(details, host);
  put16(details, 0);
  put16(details, 0);
  put16(details, route);
  details.push_back(0);
  details.push_back(static_cast<uint8_t>(static_cast<int>(d->kind) - 1));
  const uint16_t details_ref = m.add(details);
  struct Service {
    const char *type;
    Bytes txt;
    uint16_t port;
  };
  const Service services[] = {{"_netaudio-arc._udp", txt_of(d->arcp_txt()), d->arcp_port},
                              {"_netaudio-cmc._udp", txt_of(d->conmon_txt()), d->conmon_port}};
  std::vector<uint16_t> refs;
  for (const Service &s : services) {
    const uint16_t type = m.add_text(s.type);
    const uint16_t txt = m.add(s.txt);
    Bytes entry;
    put16(entry, 0x7);
    put16(entry, type);
    put16(entry, txt);
    put16(entry, static_cast<uint16_t>(s.txt.size()));
    put16(entry, s.port);
    put16(entry, 0);
    refs.push_back(m.add(entry));
  }
  Bytes list;
  put16(list, static_cast<uint16_t>(refs.size()));
  put16(list, 0);
  for (uint16_t r : refs) {
    put16(list, r);
  }
  const uint16_t list_ref = m.add(list);
  Bytes record;
  put16(record, name);
  put16(record, 0x3);
  put16(record, details_ref);
  put16(record, list_ref);
  const uint16_t record_ref = m.add(record);
  m.payload[22] = static_cast<uint8_t>(record_ref >> 8);
  m.payload[23] = static_cast<uint8_t>(record_ref);
}

// A device gone: its record with the name alone (no details, no services).
void add_gone(Message &m, const Bytes &uuid, uint32_t lookup_id, const std::string &name) {
  m.payload = uuid;
  put32(m.payload, lookup_id);
  put16(m.payload, 0x2);
  put16(m.payload, 0);
  const uint16_t name_ref = m.add_text(name);
  Bytes record;
  put16(record, name_ref);
  put16(record, 0);
  put16(record, 0);
  put16(record, 0);
  set16(m.payload, 22, m.add(record));
}

}  // namespace

void DdmLookupResponder::set_devices(std::vector<SimDevice> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
}

std::vector<SimDevice> DdmLookupResponder::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

void DdmLookupResponder::set_register_status(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void DdmLookupResponder::set_arcp_target(const std::string &name, const std::string &address, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  arcp_targets_[name] = {address, port};
}

void DdmLookupResponder::set_relay_empty_message(bool empty) {
  std::lock_guard<std::mutex> lock(mutex_);
  relay_empty_ = empty;
}

void DdmLookupResponder::set_relay_status(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  relay_status_ = status;
}

void DdmLookupResponder::set_relay_timeout_ms(int timeout_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  relay_timeout_ms_ = timeout_ms;
}

int DdmLookupResponder::relays() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relays_;
}

int DdmLookupResponder::registers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registers_;
}

int DdmLookupResponder::deregisters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deregisters_;
}

void DdmLookupResponder::handle(hostsim::DdmChannelSession &session, const std::vector<uint8_t> &packet) {
  handle(packet, [&session](const Bytes &answer) { session.push_ddp(answer); });
}

void DdmLookupResponder::handle(const std::vector<uint8_t> &p,
                                const std::function<void(const Bytes &)> &push) {
  // Header, routing extensions, then the first message; everything checked against the packet.
  Received r;
  if (!read_packet(p, &r) || r.direction != 0x02) {
    return;
  }
  uint8_t device[4] = {r.source[0], r.source[1], r.source[2], r.source[3]};
  if (device[0] == 0 && device[1] == 0 && device[2] == 0 && device[3] == 0) {
    device[3] = 1;  // the client's device as the Domain Manager numbers it; never 0
  }
  const uint16_t component = r.component;
  const uint16_t opcode = r.opcode;
  const uint16_t request_id = r.request_id;
  const size_t message_at = r.message_at;
  const size_t payload_at = r.payload_at;
  const size_t message_end = r.message_end;
  if (opcode == kArcp) {
    relay(p, message_at, message_end, r.destination, device, component, request_id, push);
    return;
  }
  if (opcode != kRegister && opcode != kDeregister) {
    return;
  }
  if (payload_at + (opcode == kRegister ? 20 : 4) > p.size()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Message response;
  response.opcode = opcode;
  response.request_id = request_id;
  if (opcode == kDeregister) {
    ++deregisters_;
    const uint32_t gone = get32(p, payload_at);
    std::erase_if(open_, [&](const OpenLookup &l) { return l.id == gone; });
    if (!silent_) {
      push(packet_to(0x03, device, component, response));
    }
    return;
  }
  ++registers_;
  if (silent_) {
    return;
  }
  const Bytes uuid(p.begin() + static_cast<long>(payload_at), p.begin() + static_cast<long>(payload_at + 16));
  const uint32_t lookup_id = get32(p, payload_at + 16);
  if (status_ != 0) {
    response.status = status_;
    push(packet_to(0x03, device, component, response));
    return;
  }
  const uint16_t flags = get16(p, payload_at + 22);
  OpenLookup open{lookup_id, uuid, {}, {device[0], device[1], device[2], device[3]}, component, push};
  if ((flags & kFlagName) != 0) {
    // By name: that device's record alone, or none.
    const SimDevice *named = nullptr;
    const std::string name = payload_at + 26 <= message_end
                                 ? text_at(p, message_at, message_end, get16(p, payload_at + 24))
                                 : std::string();
    for (const SimDevice &d : devices_) {
      if (!name.empty() && d.name == name) {
        named = &d;
      }
    }
    add_update(response, uuid, lookup_id, named, !name_lookups_stay_open_);
    push(packet_to(0x03, device, component, response));
    if (name_lookups_stay_open_ && !name.empty()) {
      open.name = name;
      open_.push_back(std::move(open));
    }
    return;
  }
  // The response carries the first record, pushed updates the others.
  add_update(response, uuid, lookup_id, devices_.empty() ? nullptr : &devices_.front(), false);
  push(packet_to(0x03, device, component, response));
  for (size_t i = 1; i < devices_.size(); ++i) {
    Message update;
    update.opcode = kUpdate;
    update.request_id = next_update_id();
    add_update(update, uuid, lookup_id, &devices_[i], false);
    push(packet_to(0x02, device, component, update));
  }
  open_.push_back(std::move(open));
}

uint16_t DdmLookupResponder::next_update_id() {
  update_id_ = static_cast<uint16_t>(update_id_ == 0xFFFF ? 0x100 : update_id_ + 1);
  return update_id_;
}

void DdmLookupResponder::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void DdmLookupResponder::set_name_lookups_stay_open(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_lookups_stay_open_ = open;
}

void DdmLookupResponder::forget_lookups() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.clear();
}

size_t DdmLookupResponder::open_lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.size();
}

void DdmLookupResponder::update_device(const SimDevice &device) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = std::find_if(devices_.begin(), devices_.end(),
                              [&](const SimDevice &d) { return d.name == device.name; });
    if (known != devices_.end()) {
      *known = device;
    } else {
      devices_.push_back(device);
    }
  }
  push_updates(device.name, &device);
}

void DdmLookupResponder::remove_device(const std::string &name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(devices_, [&](const SimDevice &d) { return d.name == name; });
  }
  push_updates(name, nullptr);
}

void DdmLookupResponder::push_updates(const std::string &name, const SimDevice *device) {
  // Built under the lock, pushed outside it: a push may wait for the channel's own lock.
  std::vector<std::pair<std::function<void(const Bytes &)>, Bytes>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_) {
      return;
    }
    for (const OpenLookup &l : open_) {
      if (!l.name.empty() && l.name != name) {
        continue;
      }
      Message update;
      update.opcode = kUpdate;
      update.request_id = next_update_id();
      if (device != nullptr) {
        add_update(update, l.uuid, l.id, device, false);
      } else {
        add_gone(update, l.uuid, l.id, name);
      }
      out.emplace_back(l.push, packet_to(0x02, l.device.data(), l.component, update));
    }
  }
  for (const auto &[push, packet] : out) {
    push(packet);
  }
}

void DdmLookupResponder::relay(const Bytes &p, size_t message_at, size_t message_end,
                               const Bytes &destination, const uint8_t client[4], uint16_t component,
                               uint16_t request_id, const std::function<void(const Bytes &)> &push) {
  // Payload {length, reference, 4 reserved}; the ARCP message at the reference, within the message.
  const size_t payload_at = message_at + 12;
  if (payload_at + 4 > message_end || destination.size() != 6) {
    return;
  }
  const uint16_t length = get16(p, payload_at);
  const uint16_t ref = get16(p, payload_at + 2);
  if (length == 0 || ref < 12 || message_at + ref + length > message_end) {
    return;
  }
  const Bytes request(p.begin() + static_cast<long>(message_at + ref),
                      p.begin() + static_cast<long>(message_at + ref + length));
  bool found = false;
  std::string address;
  uint16_t port = 0;
  bool empty = false;
  uint16_t status = 0;
  int timeout_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++relays_;
    for (const SimDevice &d : devices_) {
      const Bytes route = DdmLookupResponder::routing_address(d);
      if (!found && std::equal(route.begin(), route.begin() + 4, destination.begin())) {
        found = true;
        const auto target = arcp_targets_.find(d.name);
        if (target != arcp_targets_.end()) {
          address = target->second.first;
          port = target->second.second;
        } else {
          address = d.networks.empty() ? "127.0.0.1" : d.networks.front().address;
          port = d.arcp_port;
        }
      }
    }
    empty = relay_empty_;
    status = relay_status_;
    timeout_ms = relay_timeout_ms_;
  }
  Message response;
  response.opcode = kArcp;
  response.request_id = request_id;
  response.payload = Bytes(8, 0);
  if (!found) {
    response.status = 2;  // no device at that routing address
  } else if (status != 0) {
    response.status = status;
  } else if (!empty) {
    const Bytes answer = exchange_arcp(address, port, request, timeout_ms);
    if (answer.empty()) {
      return;  // the device did not answer: neither does the relay
    }
    const uint16_t answer_ref = response.add(answer);
    response.payload[0] = static_cast<uint8_t>(answer.size() >> 8);
    response.payload[1] = static_cast<uint8_t>(answer.size());
    response.payload[2] = static_cast<uint8_t>(answer_ref >> 8);
    response.payload[3] = static_cast<uint8_t>(answer_ref);
  }
  push(packet_to(0x03, client, component, response));
}

}  // namespace daved_hostsim
