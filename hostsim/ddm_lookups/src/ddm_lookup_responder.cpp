/*
 * Answers DDP packets from a client out of a list of devices and SDP sessions. A register request
 * is answered at once and, unless it is refused or a closed lookup by name, leaves an entry in
 * open_; later changes to the lists are pushed through that entry until it is deregistered,
 * finished or forgotten. ARCP requests take another path: they go out over UDP and the answer is
 * wrapped for the client. The payload builders fill a Message, which packet_to turns into a
 * packet. mutex_ guards the lists, settings and counters, and is not held while waiting for a
 * device.
 */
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
// The SDP opcodes mirror the device ones: register, deregister and pushed update.
constexpr uint16_t kSdpRegister = 0x200C;
constexpr uint16_t kSdpDeregister = 0x200D;
constexpr uint16_t kSdpUpdate = 0x200E;
// Bits of the flags at byte 22 of a device register body. The name bit is tested first, so a
// request with both set is a lookup by name.
constexpr uint16_t kFlagId64 = 0x1;
constexpr uint16_t kFlagName = 0x2;

// The 8-byte maker id of a device: its maker's text in the first bytes, the rest zero.
Bytes maker_id_of(const SimDevice &d) {
  // "Acme" gives 41 63 6D 65 00 00 00 00. Longer names are cut at 8 bytes, so makers that share
  // their first 8 bytes have the same id here.
  Bytes id(8, 0);
  std::copy_n(d.manufacturer.begin(), std::min<size_t>(d.manufacturer.size(), 8), id.begin());
  return id;
}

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
    // One deadline covers the whole wait. Datagrams from elsewhere only use up time and do not
    // restart it: with 1000 ms and a stray datagram after 400 ms, the next poll waits at most 600
    // ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{s, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1) {
        break;
      }
      // Room for one datagram; bytes beyond 2048 would be cut off by recvfrom.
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

// Each item is one length byte followed by its text without a terminator, so "a=1" becomes 03 61
// 3D 31. The length byte limits an item to 255 bytes.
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
  // Bit 0x1 marks the last update and bit 0x2 a record: a lookup by name that finds its device and
  // closes gets 0x3, one that finds nothing gets 0x1.
  put16(m.payload, static_cast<uint16_t>((last ? 0x1 : 0) | (d != nullptr ? 0x2 : 0)));
  // Placeholder for the record reference, filled in at the end. It stays 0 when there is no
  // record.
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
  // The value sent is one less than the enumerator's.
  details.push_back(static_cast<uint8_t>(static_cast<int>(d->kind) - 1));
  const uint16_t details_ref = m.add(details);
  struct Service {
    const char *type;
    Bytes txt;
    uint16_t port;
  };
  std::vector<Service> services = {{"_netaudio-arc._udp", txt_of(d->arcp_txt()), d->arcp_port},
                                   {"_netaudio-cmc._udp", txt_of(d->conmon_txt()), d->conmon_port}};
  // A via port of 0 means the device has no via service, so its list holds two entries instead of
  // three.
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
    // The length is that of the TXT data itself. The heap pads each piece to a multiple of 4, so
    // the client could not tell the end from the next reference.
    put16(entry, static_cast<uint16_t>(s.txt.size()));
    put16(entry, s.port);
    put16(entry, 0);
    refs.push_back(m.add(entry));
  }
  Bytes list;
  // The list is a count, a zero field and then one reference per service: 10 bytes for three
  // services, which the heap pads to 12.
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
  // Only now is the record's reference known. Overwriting the two bytes in place keeps the payload
  // size, and with it the references already handed out.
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

// Replaces the item of the same name, or appends it.
template <typename T>
void replace_or_append(std::vector<T> &items, const T &item) {
  auto known = std::find_if(items.begin(), items.end(), [&](const T &i) { return i.name == item.name; });
  if (known != items.end()) {
    *known = item;
  } else {
    items.push_back(item);
  }
}

// The SDP update payload: the session's name and, unless it went, its text; no name: no record.
void add_sdp_update(Message &m, const Bytes &uuid, uint32_t lookup_id, const std::string &name,
                    const DdmSdpSession *session, bool last) {
  m.payload = uuid;
  put32(m.payload, lookup_id);
  // The record bit is 0x4 here, not the 0x2 of device updates; the last bit is 0x1 in both.
  put16(m.payload, static_cast<uint16_t>((last ? 0x1 : 0) | (name.empty() ? 0 : 0x4)));
  put16(m.payload, 0);
  if (name.empty()) {
    return;
  }
  const uint16_t name_ref = m.add_text(name);
  // A session that went has text reference 0, and the record's 0x2 bit below is clear to match:
  // its flags are 0x1 instead of 0x3.
  const uint16_t text_ref = session != nullptr ? m.add_text(session->sdp) : 0;
  Bytes record;
  put16(record, static_cast<uint16_t>(0x1 | (session != nullptr ? 0x2 : 0)));
  put16(record, name_ref);
  put16(record, text_ref);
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

void DdmLookupResponder::set_sdp_sessions(std::vector<DdmSdpSession> sessions) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_ = std::move(sessions);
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
  // The lambda refers to the session and is copied into the open lookup, so the session must
  // outlive the lookups it opened. forget_lookups drops these copies when a channel goes away.
  handle(packet, [&session](const Bytes &answer) { session.push_ddp(answer); });
}

void DdmLookupResponder::handle(const std::vector<uint8_t> &p,
                                const std::function<void(const Bytes &)> &push) {
  // Header, routing extensions, then the first message; everything checked against the packet.
  Received r;
  if (!read_packet(p, &r) || (r.direction != kDirectionRequest && r.direction != kDirectionResponse)) {
    return;
  }
  if (r.direction == kDirectionResponse) {
    // The client's answer to a pushed update.
    if (r.opcode == kUpdate || r.opcode == kSdpUpdate) {
      std::lock_guard<std::mutex> lock(mutex_);
      push_answers_.push_back(r.status);
    }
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
  // Must come before mutex_ is taken below: relay locks it itself, and the mutex is not recursive.
  if (opcode == kArcp) {
    relay(p, message_at, message_end, r.destination, device, component, request_id, push);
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
  // Held to the end, so no change to the lists can slip in between the records sent here and the
  // lookup being added to open_. The pushes below run under it too: push must not call back into
  // this object.
  std::lock_guard<std::mutex> lock(mutex_);
  Message response;
  response.opcode = opcode;
  response.request_id = request_id;
  if (!registering) {
    ++deregisters_;
    const uint32_t gone = get32(p, payload_at);
    // Device and SDP lookups are told apart as well as the id, so one of each may use the same
    // number. An id that is not open is still answered with status 0.
    std::erase_if(open_, [&](const OpenLookup &l) { return l.sdp == sdp && l.id == gone; });
    if (!silent_) {
      push(packet_to(0x03, device, component, response));
    }
    return;
  }
  // Counted before the faults below, so silent and refused registers show up in registers() too.
  // Neither of them leaves an open lookup.
  ++registers_;
  if (silent_) {
    return;
  }
  // Register body: uuid in bytes 0 to 15, lookup id at 16, flags at 22, name reference at 24 and
  // maker reference at 26. The uuid and id are repeated in every update for this lookup.
  const Bytes uuid(p.begin() + static_cast<long>(payload_at), p.begin() + static_cast<long>(payload_at + 16));
  const uint32_t lookup_id = get32(p, payload_at + 16);
  if (status_ != 0) {
    response.status = status_;
    push(packet_to(0x03, device, component, response));
    return;
  }
  const uint16_t flags = get16(p, payload_at + 22);
  // Filled in the order the fields are declared, so a field moved in OpenLookup must move here
  // too. The empty name and maker mean every device; the branches below narrow them.
  OpenLookup open{lookup_id, uuid, {}, sdp, {}, {device[0], device[1], device[2], device[3]},
                  component, push};
  if (sdp) {
    // The response carries the first session, pushed updates the others.
    for (size_t i = 0; i < sessions_.size() || i == 0; ++i) {
      const bool any = i < sessions_.size();
      Message update;
      update.opcode = i == 0 ? opcode : kSdpUpdate;
      update.request_id = i == 0 ? request_id : next_update_id();
      add_sdp_update(update, uuid, lookup_id, any ? sessions_[i].name : std::string(),
                     any ? &sessions_[i] : nullptr, false);
      push(packet_to(i == 0 ? 0x03 : 0x02, device, component, update));
    }
    open_.push_back(std::move(open));
    return;
  }
  if ((flags & kFlagName) != 0) {
    // By name: that device's record alone, or none.
    const SimDevice *named = nullptr;
    const std::string name = text_at(p, message_at, message_end, get16(p, payload_at + 24));
    for (const SimDevice &d : devices_) {
      if (!name.empty() && d.name == name) {
        // No break, so of several devices with the same name the last one is used.
        named = &d;
      }
    }
    add_update(response, uuid, lookup_id, named, !name_lookups_stay_open_);
    push(packet_to(0x03, device, component, response));
    // A name that no device has yet is kept as well, so the client hears of the device once it
    // appears. An empty name is not kept: in an open lookup it would mean every device.
    if (name_lookups_stay_open_ && !name.empty()) {
      open.name = name;
      open_.push_back(std::move(open));
    }
    return;
  }
  if ((flags & kFlagId64) != 0) {
    // By id64: the devices of that maker; the 8 bytes at their reference, within the message.
    const uint16_t ref = get16(p, payload_at + 26);
    // References count from the message head, so one below 12 would point into the head itself.
    // Such a request gets status 1 and opens nothing.
    if (ref < 12 || message_at + ref + 8 > message_end) {
      response.status = 1;
      push(packet_to(0x03, device, component, response));
      return;
    }
    open.maker.assign(p.begin() + static_cast<long>(message_at + ref),
                      p.begin() + static_cast<long>(message_at + ref + 8));
  }
  // Points into devices_, which stays valid only because mutex_ is held and the list is not
  // changed before the last push.
  std::vector<const SimDevice *> followed;
  for (const SimDevice &d : devices_) {
    // The same test decides on later pushes, so a lookup starts with the devices it will go on
    // following.
    if (follows(open, d.name, &d)) {
      followed.push_back(&d);
    }
  }
  // The response carries the first record, pushed updates the others.
  add_update(response, uuid, lookup_id, followed.empty() ? nullptr : followed.front(), false);
  push(packet_to(0x03, device, component, response));
  for (size_t i = 1; i < followed.size(); ++i) {
    Message update;
    update.opcode = kUpdate;
    update.request_id = next_update_id();
    add_update(update, uuid, lookup_id, followed[i], false);
    push(packet_to(0x02, device, component, update));
  }
  open_.push_back(std::move(open));
}

// The caller must hold mutex_. The first id is 0x101, and 0xFFFF is followed by 0x100, so ids of
// pushed updates stay at 0x100 or above.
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
    replace_or_append(devices_, device);
  }
  // Called after the lock is released, because push_updates takes it again. The device is given
  // twice: as the record to send and as the one to match against each lookup's maker.
  push_updates(device.name, &device, &device);
}

void DdmLookupResponder::remove_device(const std::string &name) {
  // A copy is kept from before the erase because lookups by maker can only be matched with the
  // removed device's manufacturer. For a name not in the list there is none: lookups by maker hear
  // nothing, the others still get the gone record.
  std::vector<SimDevice> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SimDevice &d : devices_) {
      if (d.name == name) {
        gone.push_back(d);
      }
    }
    std::erase_if(devices_, [&](const SimDevice &d) { return d.name == name; });
  }
  push_updates(name, nullptr, gone.empty() ? nullptr : &gone.front());
}

void DdmLookupResponder::add_sdp_session(const DdmSdpSession &session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replace_or_append(sessions_, session);
  }
  push_sdp_updates(session.name, &session);
}

void DdmLookupResponder::remove_sdp_session(const std::string &name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(sessions_, [&](const DdmSdpSession &s) { return s.name == name; });
  }
  push_sdp_updates(name, nullptr);
}

// Ends lookups even when silent is set, unlike the pushes for changes.
void DdmLookupResponder::finish_lookups() {
  std::vector<std::pair<Push, Bytes>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const OpenLookup &l : open_) {
      Message update;
      update.opcode = l.sdp ? kSdpUpdate : kUpdate;
      update.request_id = next_update_id();
      if (l.sdp) {
        add_sdp_update(update, l.uuid, l.id, std::string(), nullptr, true);
      } else {
        add_update(update, l.uuid, l.id, nullptr, true);
      }
      // The push function is copied because open_ is cleared before the pushes are made.
      out.emplace_back(l.push, packet_to(0x02, l.device.data(), l.component, update));
    }
    // Cleared under the same lock, so no later change can be pushed to a lookup after its last
    // update.
    open_.clear();
  }
  for (const auto &[push, packet] : out) {
    push(packet);
  }
}

// SDP lookups share open_ with the device ones and must be ruled out first: their name and maker
// are empty, which would otherwise match every device.
bool DdmLookupResponder::follows(const OpenLookup &lookup, const std::string &name, const SimDevice *device) {
  if (lookup.sdp || (!lookup.name.empty() && lookup.name != name)) {
    return false;
  }
  // A lookup by id64 follows the devices of its maker (a device not known: none).
  return lookup.maker.empty() || (device != nullptr && maker_id_of(*device) == lookup.maker);
}

void DdmLookupResponder::push_updates(const std::string &name, const SimDevice *device,
                                      const SimDevice *followed) {
  // Built under the lock, pushed outside it: a push may wait for the channel's own lock.
  std::vector<std::pair<std::function<void(const Bytes &)>, Bytes>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_) {
      return;
    }
    for (const OpenLookup &l : open_) {
      if (!follows(l, name, followed)) {
        continue;
      }
      Message update;
      update.opcode = kUpdate;
      // Each lookup gets a message of its own, with its own request id, uuid and lookup id, even
      // when several follow the same device.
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

void DdmLookupResponder::push_sdp_updates(const std::string &name, const DdmSdpSession *session) {
  std::vector<std::pair<Push, Bytes>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_) {
      return;
    }
    for (const OpenLookup &l : open_) {
      if (l.sdp) {
        Message update;
        update.opcode = kSdpUpdate;
        update.request_id = next_update_id();
        add_sdp_update(update, l.uuid, l.id, name, session, false);
        out.emplace_back(l.push, packet_to(0x02, l.device.data(), l.component, update));
      }
    }
  }
  for (const auto &[push, packet] : out) {
    push(packet);
  }
}

// Requests that do not fit the layout are dropped without an answer and are not counted. A request
// for an unknown device is counted and answered with status 2.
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
  // Target and settings are copied out under the lock, so that the wait for the device, up to
  // timeout_ms, does not block other packets or changes.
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
      // Only the four address bytes are compared, not the component in the last two. When several
      // devices share an address, the first in the list gets the request.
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
  // The 8 bytes stay zero for an error status or the empty message, so length and reference are
  // both 0. An unknown device takes precedence over a set status, and a set status over the empty
  // message.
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
    // The payload already has its 8 bytes, so the answer lands at 12 + 8 = 20. A 10-byte answer
    // gives 00 0A 00 14 in the first four bytes.
    const uint16_t answer_ref = response.add(answer);
    response.payload[0] = static_cast<uint8_t>(answer.size() >> 8);
    response.payload[1] = static_cast<uint8_t>(answer.size());
    response.payload[2] = static_cast<uint8_t>(answer_ref >> 8);
    response.payload[3] = static_cast<uint8_t>(answer_ref);
  }
  push(packet_to(0x03, client, component, response));
}

}  // namespace daved_hostsim
