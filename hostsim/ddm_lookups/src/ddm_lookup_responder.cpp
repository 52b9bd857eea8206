#include "ddm_lookup_responder.h"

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

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kRegister = 0x2009;
constexpr uint16_t kDeregister = 0x200A;
constexpr uint16_t kUpdate = 0x200B;
constexpr uint16_t kSdpRegister = 0x200C;
constexpr uint16_t kSdpDeregister = 0x200D;
constexpr uint16_t kSdpUpdate = 0x200E;
constexpr uint16_t kArcp = 0x2004;
constexpr uint16_t kFlagId64 = 0x1;
constexpr uint16_t kFlagName = 0x2;

uint16_t get16(const Bytes &b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// One message: head, payload, then heap pieces at references handed out as they are added.
struct Message {
  uint16_t opcode = 0, request_id = 0, status = 0;
  Bytes payload, heap;
  uint16_t add(const Bytes &piece) {
    const uint16_t ref = static_cast<uint16_t>(12 + payload.size() + heap.size());
    heap.insert(heap.end(), piece.begin(), piece.end());
    heap.resize((heap.size() + 3) & ~size_t{3}, 0);
    return ref;
  }
  uint16_t add_text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return add(b);
  }
  Bytes bytes() const {
    Bytes out;
    put16(out, static_cast<uint16_t>(12 + payload.size() + heap.size()));
    put16(out, opcode);
    put16(out, 4);
    put16(out, static_cast<uint16_t>(payload.size()));
    put16(out, request_id);
    put16(out, status);
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), heap.begin(), heap.end());
    return out;
  }
};

// A packet from the Domain Manager to the client's component.
Bytes packet_to(uint8_t direction, const uint8_t device[4], uint16_t component, const Message &m) {
  Bytes p = {0x00, 0x18, 0x00, 0x01,      0x10,      0x00,      direction,
             0x08, 0x08, 0x40, device[0], device[1], device[2], device[3]};
  put16(p, component);
  const Bytes source = {0x08, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  p.insert(p.end(), source.begin(), source.end());
  const Bytes body = m.bytes();
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A device's routing address as its records give it: its first network's address (10.10.0.3 without
// networks), component 1.
Bytes routing_address_of(const SimDevice &d) {
  in_addr a{};
  const std::string address = d.networks.empty() ? "10.10.0.3" : d.networks.front().address;
  inet_pton(AF_INET, address.c_str(), &a);
  const auto *ab = reinterpret_cast<const uint8_t *>(&a.s_addr);
  return {ab[0], ab[1], ab[2], ab[3], 0x00, 0x01};
}

// The 8-byte maker id of a device: its maker's text in the first bytes, the rest zero.
std::vector<uint8_t> maker_id_of_text(const std::string &maker) {
  std::vector<uint8_t> id(8, 0);
  std::copy_n(maker.begin(), std::min<size_t>(maker.size(), 8), id.begin());
  return id;
}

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

// The NUL-terminated text at a message reference, within the message; empty when it is not there.
std::string text_at(const Bytes &p, size_t message_at, size_t message_end, uint16_t ref) {
  if (ref < 12) {
    return {};
  }
  for (size_t at = message_at + ref; at < message_end; ++at) {
    if (p[at] == 0) {
      return std::string(p.begin() + static_cast<long>(message_at + ref), p.begin() + static_cast<long>(at));
    }
  }
  return {};
}

Bytes txt_of(const std::vector<std::string> &items) {
  Bytes out;
  for (const auto &i : items) {
    out.push_back(static_cast<uint8_t>(i.size()));
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

// The update payload: UUID, lookup id, flags (0x1 last, 0x2 device record, 0x4 SDP record), record.
void set_update_head(Message &m, const Bytes &uuid, uint32_t lookup_id, uint16_t flags) {
  m.payload = uuid;
  put32(m.payload, lookup_id);
  put16(m.payload, flags);
  put16(m.payload, 0);
}
void set_record(Message &m, uint16_t record_ref) {
  m.payload[22] = static_cast<uint8_t>(record_ref >> 8);
  m.payload[23] = static_cast<uint8_t>(record_ref);
}

// A device record; without the device (it went) the record holds the name alone.
void add_device_update(Message &m, const Bytes &uuid, uint32_t lookup_id, const std::string &name,
                       const SimDevice *d, bool last) {
  set_update_head(m, uuid, lookup_id, static_cast<uint16_t>((last ? 0x1 : 0) | (name.empty() ? 0 : 0x2)));
  if (name.empty()) {
    return;
  }
  const uint16_t name_ref = m.add_text(name);
  Bytes record;
  put16(record, name_ref);
  if (d == nullptr) {
    put16(record, 0);
    put16(record, 0);
    put16(record, 0);
    set_record(m, m.add(record));
    return;
  }
  const uint16_t host = m.add_text(d->host_label());
  const uint16_t route = m.add(routing_address_of(*d));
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
  std::vector<Service> services = {{"_netaudio-arc._udp", txt_of(d->arcp_txt()), d->arcp_port},
                                   {"_netaudio-cmc._udp", txt_of(d->conmon_txt()), d->conmon_port}};
  if (d->via_port != 0) {
    services.push_back({"_netaudio-via._tcp", txt_of(d->via_txt()), d->via_port});
  }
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
  put16(record, 0x3);
  put16(record, details_ref);
  put16(record, list_ref);
  set_record(m, m.add(record));
}

// An SDP record: the session's name and, unless it went, its text.
void add_sdp_update(Message &m, const Bytes &uuid, uint32_t lookup_id, const std::string &name,
                    const DdmSdpSession *session, bool last) {
  set_update_head(m, uuid, lookup_id, static_cast<uint16_t>((last ? 0x1 : 0) | (name.empty() ? 0 : 0x4)));
  if (name.empty()) {
    return;
  }
  const uint16_t name_ref = m.add_text(name);
  const uint16_t text_ref = session != nullptr ? m.add_text(session->sdp) : 0;
  Bytes record;
  put16(record, static_cast<uint16_t>(0x1 | (session != nullptr ? 0x2 : 0)));
  put16(record, name_ref);
  put16(record, text_ref);
  put16(record, 0);
  set_record(m, m.add(record));
}

}  // namespace

void DdmLookupResponder::set_devices(std::vector<SimDevice> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
}

void DdmLookupResponder::set_sdp_sessions(std::vector<DdmSdpSession> sessions) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_ = std::move(sessions);
}

template <typename T>
void replace_or_append(std::vector<T> &items, const T &item) {
  for (T &i : items) {
    if (i.name == item.name) {
      i = item;
      return;
    }
  }
  items.push_back(item);
}

template <typename T>
void erase_named(std::vector<T> &items, const std::string &name) {
  items.erase(std::remove_if(items.begin(), items.end(), [&](const T &i) { return i.name == name; }),
              items.end());
}

void DdmLookupResponder::add_device(const SimDevice &device) {
  change(false, device.name, &device, nullptr);
}

void DdmLookupResponder::remove_device(const std::string &name) {
  change(false, name, nullptr, nullptr);
}

void DdmLookupResponder::add_sdp_session(const DdmSdpSession &session) {
  change(true, session.name, nullptr, &session);
}

void DdmLookupResponder::remove_sdp_session(const std::string &name) {
  change(true, name, nullptr, nullptr);
}

void DdmLookupResponder::change(bool sdp, const std::string &name, const SimDevice *device,
                                const DdmSdpSession *session) {
  std::vector<Outgoing> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sdp && session != nullptr) {
      replace_or_append(sessions_, *session);
    } else if (sdp) {
      erase_named(sessions_, name);
    } else if (device != nullptr) {
      replace_or_append(devices_, *device);
    } else {
      // A filtered lookup hears of a device that goes when it followed it.
      for (const SimDevice &d : devices_) {
        if (d.name == name) {
          const SimDevice gone = d;
          erase_named(devices_, name);
          out = updates_locked(false, name, &gone, nullptr, nullptr);
          break;
        }
      }
    }
    if (sdp || device != nullptr) {
      out = updates_locked(sdp, name, device, device, session);
    }
  }
  send(out);
}

void DdmLookupResponder::finish_lookups() {
  std::vector<Outgoing> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Lookup &l : lookups_) {
      Message update;
      update.opcode = l.sdp ? kSdpUpdate : kUpdate;
      update.request_id = next_push_id();
      if (l.sdp) {
        add_sdp_update(update, l.uuid, l.id, std::string(), nullptr, true);
      } else {
        add_device_update(update, l.uuid, l.id, std::string(), nullptr, true);
      }
      out.push_back({l.push, packet_to(0x02, l.client, l.component, update)});
    }
    lookups_.clear();
  }
  send(out);
}

std::vector<DdmLookupResponder::Outgoing> DdmLookupResponder::updates_locked(bool sdp,
                                                                             const std::string &name,
                                                                             const SimDevice *followed,
                                                                             const SimDevice *device,
                                                                             const DdmSdpSession *session) {
  std::vector<Outgoing> out;
  for (const Lookup &l : lookups_) {
    if (l.sdp != sdp || (!sdp && !follows(l, *followed))) {
      continue;
    }
    Message update;
    update.opcode = sdp ? kSdpUpdate : kUpdate;
    update.request_id = next_push_id();
    if (sdp) {
      add_sdp_update(update, l.uuid, l.id, name, session, false);
    } else {
      add_device_update(update, l.uuid, l.id, name, device, false);
    }
    out.push_back({l.push, packet_to(0x02, l.client, l.component, update)});
  }
  return out;
}

std::vector<uint8_t> DdmLookupResponder::maker_id_of(const SimDevice &device) {
  return maker_id_of_text(device.manufacturer);
}

bool DdmLookupResponder::follows(const Lookup &lookup, const SimDevice &device) {
  return !lookup.by_maker || maker_id_of(device) == lookup.maker;
}

void DdmLookupResponder::send(const std::vector<Outgoing> &out) {
  for (const Outgoing &o : out) {
    o.push(o.packet);
  }
}

uint16_t DdmLookupResponder::next_push_id() {
  const uint16_t id = next_push_id_++;
  if (next_push_id_ == 0) {
    next_push_id_ = 0x100;
  }
  return id;
}

size_t DdmLookupResponder::registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookups_.size();
}

std::vector<uint16_t> DdmLookupResponder::push_answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return push_answers_;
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
  if (p.size() < 8) {
    return;
  }
  const size_t message_at = get16(p, 0);
  const uint8_t direction = p[6];
  if ((direction != 0x02 && direction != 0x03) || message_at + 12 > p.size()) {
    return;
  }
  uint8_t device[4] = {};
  uint16_t component = 0;
  Bytes destination;
  for (size_t at = 8; at + 2 <= message_at;) {
    const size_t len = p[at];
    if (len < 2 || at + len > message_at) {
      return;
    }
    if (p[at + 1] == 0x41 && len >= 8) {
      std::copy(p.begin() + static_cast<long>(at + 2), p.begin() + static_cast<long>(at + 6), device);
      component = get16(p, at + 6);
    }
    if (p[at + 1] == 0x40 && len >= 8) {
      destination.assign(p.begin() + static_cast<long>(at + 2), p.begin() + static_cast<long>(at + 8));
    }
    at += len;
  }
  if (device[0] == 0 && device[1] == 0 && device[2] == 0 && device[3] == 0) {
    device[3] = 1;  // the client's device as the Domain Manager numbers it; never 0
  }
  const uint16_t opcode = get16(p, message_at + 2);
  const uint16_t request_id = get16(p, message_at + 8);
  const size_t payload_at = message_at + 12;
  // The message as its own length gives it, within the packet.
  const size_t message_end = message_at + get16(p, message_at);
  if (message_end > p.size() || message_end < payload_at) {
    return;
  }
  if (direction == 0x03) {
    // The client's answer to a pushed update.
    if (opcode == kUpdate || opcode == kSdpUpdate) {
      std::lock_guard<std::mutex> lock(mutex_);
      push_answers_.push_back(get16(p, message_at + 10));
    }
    return;
  }
  if (opcode == kArcp) {
    relay(p, message_at, message_end, destination, device, component, request_id, push);
    return;
  }
  const bool sdp = opcode == kSdpRegister || opcode == kSdpDeregister;
  const bool registering = opcode == kRegister || opcode == kSdpRegister;
  if (!sdp && opcode != kRegister && opcode != kDeregister) {
    return;
  }
  // The register bodies are 32 (device) and 28 (SDP) bytes, the deregister body the lookup id.
  const size_t payload_length = get16(p, message_at + 6);
  if (payload_at + payload_length > message_end || payload_length < (registering ? (sdp ? 28u : 32u) : 4u)) {
    return;
  }
  std::vector<Outgoing> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Message response;
    response.opcode = opcode;
    response.request_id = request_id;
    if (!registering) {
      const uint32_t lookup_id = static_cast<uint32_t>(get16(p, payload_at)) << 16 | get16(p, payload_at + 2);
      ++deregisters_;
      lookups_.erase(std::remove_if(lookups_.begin(), lookups_.end(),
                                    [&](const Lookup &l) { return l.sdp == sdp && l.id == lookup_id; }),
                     lookups_.end());
      out.push_back({push, packet_to(0x03, device, component, response)});
    } else {
      ++registers_;
      Lookup lookup;
      lookup.sdp = sdp;
      lookup.uuid.assign(p.begin() + static_cast<long>(payload_at),
                         p.begin() + static_cast<long>(payload_at + 16));
      lookup.id = static_cast<uint32_t>(get16(p, payload_at + 16)) << 16 | get16(p, payload_at + 18);
      std::copy(device, device + 4, lookup.client);
      lookup.component = component;
      lookup.push = push;
      const uint16_t flags = get16(p, payload_at + 22);
      if (!sdp && (flags & kFlagId64) != 0) {
        // By id64: the devices of that maker; the 8 bytes at their reference, within the message.
        const uint16_t ref = get16(p, payload_at + 26);
        if (ref >= 12 && message_at + ref + 8 <= message_end) {
          lookup.by_maker = true;
          lookup.maker.assign(p.begin() + static_cast<long>(message_at + ref),
                              p.begin() + static_cast<long>(message_at + ref + 8));
        }
      }
      if (status_ != 0) {
        response.status = status_;
        out.push_back({push, packet_to(0x03, device, component, response)});
      } else if (!sdp && (flags & kFlagName) != 0) {
        // By name: that device's record alone, or none; the lookup ends there.
        const SimDevice *named = nullptr;
        const std::string name = text_at(p, message_at, message_end, get16(p, payload_at + 24));
        for (const SimDevice &d : devices_) {
          if (!name.empty() && d.name == name) {
            named = &d;
          }
        }
        add_device_update(response, lookup.uuid, lookup.id, named != nullptr ? named->name : std::string(),
                          named, true);
        out.push_back({push, packet_to(0x03, device, component, response)});
      } else {
        // The response carries the first record, pushed updates the others.
        std::vector<const SimDevice *> followed;
        for (const SimDevice &d : devices_) {
          if (follows(lookup, d)) {
            followed.push_back(&d);
          }
        }
        const size_t count = sdp ? sessions_.size() : followed.size();
        for (size_t i = 0; i < count || i == 0; ++i) {
          Message update;
          update.opcode = i == 0 ? opcode : (sdp ? kSdpUpdate : kUpdate);
          update.request_id = i == 0 ? request_id : next_push_id();
          if (sdp) {
            add_sdp_update(update, lookup.uuid, lookup.id, i < count ? sessions_[i].name : std::string(),
                           i < count ? &sessions_[i] : nullptr, false);
          } else {
            add_device_update(update, lookup.uuid, lookup.id, i < count ? followed[i]->name : std::string(),
                              i < count ? followed[i] : nullptr, false);
          }
          out.push_back({push, packet_to(i == 0 ? 0x03 : 0x02, device, component, update)});
        }
        lookups_.push_back(std::move(lookup));
      }
    }
  }
  send(out);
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
      const Bytes route = routing_address_of(d);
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
