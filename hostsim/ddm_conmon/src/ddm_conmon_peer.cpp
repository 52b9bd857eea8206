/*
 * Plays the far end of a client's DDP channel: it parses each packet, keeps per-client state, and
 * builds answers and pushes from that state. Packets for the lookup responder are split off first;
 * the rest go through handle_from, which finds or creates the client, settles answers to earlier
 * pushes, and turns a request into a state change plus one response. The push functions later read
 * the registrations, subscriptions and domain stored there, so a client must have sent something
 * before it can be reached. One mutex guards that state, and packets are built under it but sent
 * after it is released. Packets that break a rule are noted as violations.
 */
#include "ddm_conmon_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <strings.h>

#include <cstring>

#include "ddm_ddp_bytes.h"

namespace daved_hostsim {

namespace {

using namespace ddm_ddp;

// Size of the ConMon head, hence the smallest length a control message may state.
constexpr size_t kConmonHead = 24;
constexpr uint16_t kMeteringType = 1;
constexpr size_t kSubscriptions = 96;

// Does no bounds check of its own: the caller must have made sure that at + 16 bytes exist, as the
// payload length checks in handle_from do.
std::array<uint8_t, 16> uuid_at(const Bytes &p, size_t at) {
  std::array<uint8_t, 16> u{};
  std::copy(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + 16), u.begin());
  return u;
}

// The ConMon message body of a control or monitoring message: its stated length, the message on the heap,
// the channel type and the sender's name.
Message monitoring_message(uint16_t opcode, uint16_t request_id, uint16_t channel_type, const Bytes &message,
                           uint16_t stated_length, const std::string &sender) {
  // stated_length is passed apart from the message so that a fault form can state a length that
  // differs from the bytes carried. Offsets 8 to 11 of the fixed part stay zero.
  Message m;
  m.opcode = opcode;
  m.request_id = request_id;
  m.payload = Bytes(12, 0);
  const uint16_t message_ref = m.add(message);
  const uint16_t name_ref = m.add_text(sender);
  set16(m.payload, 0, stated_length);
  set16(m.payload, 2, message_ref);
  set16(m.payload, 4, channel_type);
  set16(m.payload, 6, name_ref);
  return m;
}

// The 48-byte subscription status, its name on the heap.
void add_subscription_status(Message &m, uint16_t index, uint16_t channel_type, uint16_t port,
                             const std::string &device, const std::array<uint8_t, 16> &domain,
                             uint16_t status, const SimDevice *instance) {
  // The fixed part is sized first because set16 and the copy below write into existing bytes.
  // Without an instance, bytes 26 to 47 stay zero.
  m.payload = Bytes(48, 0);
  set16(m.payload, 0, index);
  set16(m.payload, 2, channel_type);
  set16(m.payload, 4, port);
  // Reference 0 stands for no name, which is how a subscription to every device reads on the wire.
  set16(m.payload, 6, device.empty() ? 0 : m.add_text(device));
  std::copy(domain.begin(), domain.end(), m.payload.begin() + 8);
  set16(m.payload, 24, status);
  if (instance != nullptr) {
    set16(m.payload, 26, instance->process_id);
    for (int i = 0; i < 8; ++i) {
      // Writes the 64-bit id high byte first: i = 0 shifts by 56 into byte 28, i = 7 shifts by 0
      // into byte 35.
      m.payload[28 + static_cast<size_t>(i)] = static_cast<uint8_t>(instance->device_id >> (56 - 8 * i));
    }
    m.payload[43] = 0x3;  // connections available and active present
    m.payload[44] = 0x1;
    m.payload[45] = 0x1;
  }
}

// Names compare without regard to case; an empty subscribed name fits any device.
bool matches(const std::string &subscribed, const std::string &device) {
  return subscribed.empty() || strcasecmp(subscribed.c_str(), device.c_str()) == 0;
}

}  // namespace

// What is known of one client, found again by key: the session's address, or null for a client
// driven in-process. push, device and component are refreshed by later packets, so pushes use the
// latest route and address.
struct DdmConmonPeer::Client {
  const void *key = nullptr;
  Push push;
  std::array<uint8_t, 4> device{};
  uint16_t component = 0;
  bool domain_set = false;
  std::array<uint8_t, 16> domain{};
  std::vector<Registration> registrations;
  std::vector<Subscription> subscriptions;

  // Registrations and subscriptions count only in the domain the client last set (any before its first).
  bool current(const std::array<uint8_t, 16> &d) const { return !domain_set || d == domain; }
};

DdmConmonPeer::DdmConmonPeer() = default;
DdmConmonPeer::~DdmConmonPeer() = default;

void DdmConmonPeer::add_device(const std::string &name, DeviceHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[name] = std::move(handler);
}

void DdmConmonPeer::remove_device(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.erase(name);
}

void DdmConmonPeer::set_silence(Silence silence) {
  std::lock_guard<std::mutex> lock(mutex_);
  silence_ = silence;
  // Both silent modes quiet the lookup responder; Silence::All is also checked in handle_from for
  // the ConMon requests.
  lookups_.set_silent(silence != Silence::None);
}

void DdmConmonPeer::set_status(uint16_t opcode, uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Storing 0 works like having no entry, since handle_from falls back to 0.
  statuses_[opcode] = status;
}

void DdmConmonPeer::set_subscription_status(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  subscription_status_ = status;
}

// Finds or creates the client for key and moves it to the back of clients_, where latest() looks.
// With A, B, C stored, a packet from A leaves B, C, A. The caller must hold the lock.
DdmConmonPeer::Client &DdmConmonPeer::client_for(const void *key, const Push &push, const uint8_t device[4],
                                                 uint16_t component) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto &c) { return c->key == key; });
  if (it == clients_.end()) {
    clients_.push_back(std::make_unique<Client>());
    it = clients_.end() - 1;
    (*it)->key = key;
  }
  // The reference stays good through the rotation below, because that moves the unique_ptrs and
  // not the clients they own.
  Client &c = **it;
  c.push = push;
  std::copy(device, device + 4, c.device.begin());
  // A packet with component 0 keeps the component learned earlier.
  if (component != 0) {
    c.component = component;
  }
  // The client that spoke last is the latest.
  std::rotate(it, it + 1, clients_.end());
  return *clients_.back();
}

// Relies on the order client_for keeps; the caller holds the lock for as long as it uses the
// pointer.
DdmConmonPeer::Client *DdmConmonPeer::latest() {
  return clients_.empty() ? nullptr : clients_.back().get();
}
const DdmConmonPeer::Client *DdmConmonPeer::latest() const {
  return clients_.empty() ? nullptr : clients_.back().get();
}

// Takes no lock, as the callers already hold the mutex, which is not recursive.
void DdmConmonPeer::violation(const std::string &text) {
  violations_.push_back(text);
}

// Ids run from 0x8001 to 0xFFFF and then start over: from 0 the max lifts 1 to 0x8001, the next
// call gives 0x8002, and 0xFFFF leads back to 0x8001. So an id is never 0, the value that marks an
// event. The caller holds the lock.
uint16_t DdmConmonPeer::next_push_id() {
  push_id_ = static_cast<uint16_t>(push_id_ == 0xFFFF ? 0x8001 : std::max<uint16_t>(push_id_ + 1, 0x8001));
  return push_id_;
}

// Must run without the lock: a push may lead straight back into this class, which would then
// deadlock. It empties out, so a caller wanting the count takes it beforehand.
void DdmConmonPeer::send_all(std::vector<Outgoing> &out) {
  for (const Outgoing &o : out) {
    if (o.push) {
      o.push(o.packet);
    }
  }
  out.clear();
}

// An unreadable packet gives false, so it ends up in handle_from, where it is recorded as a
// violation.
bool DdmConmonPeer::for_lookups(const Bytes &packet) {
  Received r;
  return read_packet(packet, &r) &&
         (r.opcode == kOpLookupRegister || r.opcode == kOpLookupDeregister || r.opcode == kOpArcp);
}

// Packets passed on to the lookup responder create no client here and are not counted by
// received().
void DdmConmonPeer::handle(hostsim::DdmChannelSession &session, const Bytes &packet) {
  if (for_lookups(packet)) {
    lookups_.handle(session, packet);
    return;
  }
  hostsim::DdmChannelSession *s = &session;
  // The lambda is stored as the client's push and holds a bare pointer, so the session has to stay
  // alive for as long as pushes may go to this client.
  handle_from(s, packet, [s](const Bytes &answer) { s->push_ddp(answer); });
}

void DdmConmonPeer::handle(const Bytes &packet, const Push &push) {
  if (for_lookups(packet)) {
    lookups_.handle(packet, push);
    return;
  }
  // The null key makes all packets of this overload belong to one client, whichever push they come
  // with.
  handle_from(nullptr, packet, push);
}

void DdmConmonPeer::handle_from(const void *key, const Bytes &p, const Push &push) {
  Received r;
  if (!read_packet(p, &r)) {
    std::lock_guard<std::mutex> lock(mutex_);
    violation("unreadable packet of " + std::to_string(p.size()) + " bytes");
    return;
  }
  // Filled under the lock and used after it: the answer, and a copy of the device handler with its
  // message.
  std::vector<Outgoing> out;
  DeviceHandler device_handler;
  Bytes device_message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the checks below, so answers, malformed payloads and requests met with
    // silence are included.
    ++received_[r.opcode];
    if (r.version != 1) {
      violation("DDP version " + std::to_string(r.version));
    }
    uint8_t device[4] = {r.source[0], r.source[1], r.source[2], r.source[3]};
    if (device[0] == 0 && device[1] == 0 && device[2] == 0 && device[3] == 0) {
      device[3] = 1;  // the client's device as the Domain Manager numbers it; never 0
    }
    // Done before the payload check and for answers too, so any readable packet reaching this
    // point makes its sender the latest client.
    Client &c = client_for(key, push, device, r.component);
    // The payload length is the word at offset 6 of the message. Once its end is known to lie
    // inside the message, the cases below need only compare payload_length with the fields they
    // read.
    const size_t payload_end = r.payload_at + get16(p, r.message_at + 6);
    if (payload_end > r.message_end) {
      violation("payload beyond its message, opcode " + std::to_string(r.opcode));
      return;
    }
    const uint8_t direction = r.direction & 0x3;
    if (direction == kDirectionResponse) {
      // The client answering one of our pushes.
      const auto pushed = outstanding_.find(r.request_id);
      // Id and opcode must both fit a request still open. A match is erased, so a second answer to
      // the same push counts as a violation.
      if (pushed == outstanding_.end() || pushed->second != r.opcode) {
        // This peer keeps no ids for lookup updates, so answers to them are passed over without a
        // violation.
        if (r.opcode != kOpLookupUpdate) {
          violation("answer to nothing pushed: opcode " + std::to_string(r.opcode) + " id " +
                    std::to_string(r.request_id));
        }
      } else {
        outstanding_.erase(pushed);
        ++answered_;
      }
      return;
    }
    if (direction != kDirectionRequest) {
      violation("direction " + std::to_string(direction));
      return;
    }
    // Placed after the response branch, so answers to pushes are still settled while requests stop
    // here unanswered.
    if (silence_ == Silence::All) {
      return;
    }
    Message answer;
    answer.opcode = r.opcode;
    answer.request_id = r.request_id;
    const auto status = statuses_.find(r.opcode);
    answer.status = status == statuses_.end() ? 0 : status->second;
    const size_t payload_length = payload_end - r.payload_at;
    // A case that breaks out gets its answer sent below; one that returns leaves the request
    // unanswered.
    switch (r.opcode) {
      case kOpConmonRegister: {
        // 32 bytes reach to the end of the last field read, the 4-byte group at offset 28.
        if (payload_length < 32) {
          violation("register payload of " + std::to_string(payload_length));
          return;
        }
        Registration reg;
        reg.registered = get16(p, r.payload_at) == 1;
        reg.channel_type = get16(p, r.payload_at + 2);
        reg.direction = get16(p, r.payload_at + 4);
        reg.port = get16(p, r.payload_at + 6);
        reg.domain = uuid_at(p, r.payload_at + 8);
        if (get32(p, r.payload_at + 24) != 1) {
          violation("register word at 24 is not 1");
        }
        // Copied byte for byte, without get32, to keep the network order that the field promises.
        std::memcpy(&reg.group, &p[r.payload_at + 28], 4);
        // A refused registration changes nothing. Otherwise an entry with the same type, direction
        // and domain is dropped first, so a repeat replaces it and a deregistration just leaves it
        // out.
        if (answer.status == 0) {
          std::erase_if(c.registrations, [&](const Registration &g) {
            return g.channel_type == reg.channel_type && g.direction == reg.direction &&
                   g.domain == reg.domain;
          });
          if (reg.registered) {
            c.registrations.push_back(reg);
          }
        }
        break;
      }
      case kOpConmonSubscribe: {
        if (payload_length < 36) {
          violation("subscribe payload of " + std::to_string(payload_length));
          return;
        }
        Subscription sub;
        if (get16(p, r.payload_at) != kSubscriptions) {
          violation("subscribe word 0 is not 96");
        }
        sub.subscribed = get16(p, r.payload_at + 2) == 1;
        sub.channel_type = get16(p, r.payload_at + 4);
        sub.port = get16(p, r.payload_at + 6);
        const uint16_t name_ref = get16(p, r.payload_at + 8);
        sub.device = text_at(p, r.message_at, r.message_end, name_ref);
        if (name_ref != 0 && sub.device.empty()) {
          violation("subscribe name reference outside its message");
        }
        sub.domain = uuid_at(p, r.payload_at + 12);
        std::memcpy(&sub.address, &p[r.payload_at + 28], 4);
        if (sub.channel_type == kMeteringType && sub.subscribed && (sub.address == 0 || sub.port == 0)) {
          violation("metering subscription without address or port");
        }
        // The domain is not compared: subscribing again to the same device and type from another
        // domain replaces the earlier entry.
        const auto same = [&](const Subscription &s) {
          return s.channel_type == sub.channel_type && strcasecmp(s.device.c_str(), sub.device.c_str()) == 0;
        };
        // Erasing before the index search frees the old index, so a repeated subscribe can get the
        // same one back.
        std::erase_if(c.subscriptions, same);
        if (sub.subscribed && answer.status == 0) {
          // The lowest index no subscription of the client holds.
          for (uint16_t i = 1; i <= kSubscriptions && sub.index == 0; ++i) {
            if (std::none_of(c.subscriptions.begin(), c.subscriptions.end(),
                             [&](const Subscription &s) { return s.index == i; })) {
              // With 1 and 3 held, i = 1 is rejected and 2 is taken; the non-zero index then ends
              // the loop. If all 96 are held, it stays 0.
              sub.index = i;
            }
          }
          c.subscriptions.push_back(sub);
          const std::vector<SimDevice> known = lookups_.devices();
          const auto found = std::find_if(known.begin(), known.end(), [&](const SimDevice &d) {
            return !sub.device.empty() && strcasecmp(d.name.c_str(), sub.device.c_str()) == 0;
          });
          // Only an accepted subscribe carries the status payload. The instance details are filled
          // in when the lookup responder knows the named device; otherwise they stay zero.
          add_subscription_status(answer, sub.index, sub.channel_type, sub.port, sub.device, sub.domain,
                                  subscription_status_, found == known.end() ? nullptr : &*found);
        }
        break;
      }
      case kOpConmonSetDomain: {
        if (payload_length < 16) {
          violation("set-domain payload of " + std::to_string(payload_length));
          return;
        }
        set_domains_.push_back(uuid_at(p, r.payload_at));
        c.domain_set = true;
        // Entries made for other domains remain stored; current() leaves them out until their
        // domain is set again.
        c.domain = set_domains_.back();
        if (std::all_of(c.domain.begin(), c.domain.end(), [](uint8_t b) { return b == 0; })) {
          // Back in the ad-hoc domain: nothing of the managed one is kept.
          c.registrations.clear();
          c.subscriptions.clear();
        }
        break;
      }
      case kOpConmonControl: {
        if (payload_length < 12) {
          violation("control payload of " + std::to_string(payload_length));
          return;
        }
        Control control;
        const uint16_t length = get16(p, r.payload_at);
        const uint16_t ref = get16(p, r.payload_at + 2);
        control.channel_type = get16(p, r.payload_at + 4);
        // ref counts from the start of the DDP message, not of the payload. With the message at
        // 40, ref 32 and length 24, the ConMon message spans 72 to 96, so message_end must be at
        // least 96.
        if (length < kConmonHead || ref < 12 || r.message_at + ref + length > r.message_end) {
          violation("control message outside its DDP message");
          return;
        }
        control.message.assign(p.begin() + static_cast<long>(r.message_at + ref),
                               p.begin() + static_cast<long>(r.message_at + ref + length));
        // A differing total in the ConMon head is only noted; the message is still recorded and
        // may be delivered.
        if (get16(control.message, 2) != length) {
          violation("control head total " + std::to_string(get16(control.message, 2)) + " for " +
                    std::to_string(length) + " bytes");
        }
        if (r.destination.size() == 6) {
          control.device_id = get32(r.destination, 0);
          for (const SimDevice &d : lookups_.devices()) {
            // The first four destination bytes are compared with those of each known device's
            // routing address. Without a match, or with a destination of another size, the device
            // name stays empty.
            if (get32(DdmLookupResponder::routing_address(d), 0) == control.device_id) {
              control.device = d.name;
            }
          }
        }
        // A status chosen through set_status takes precedence over this one.
        if (control.device.empty() && answer.status == 0) {
          answer.status = 2;  // no device at that routing address
        }
        // This lookup is case-sensitive, so the name given to add_device must equal the lookup
        // record's exactly.
        const auto handler = devices_.find(control.device);
        if (answer.status == 0 && handler != devices_.end()) {
          // Copied because the handler runs after the lock is released, when add_device or
          // remove_device may already have changed the map.
          device_handler = handler->second;
          device_message = control.message;
        }
        controls_.push_back(std::move(control));
        break;
      }
      default:
        return;  // not ConMon
    }
    out.push_back({push, packet_to(kDirectionResponse, c.device.data(), c.component, answer)});
  }
  // The answer goes out before the device handler runs, so the client gets it ahead of any
  // monitoring the handler pushes in reply.
  send_all(out);
  // A device added without a handler has an empty function here, and its message is only recorded.
  if (device_handler) {
    device_handler(device_message);
  }
}

size_t DdmConmonPeer::push_monitoring(const std::string &device, uint16_t channel_type, const Bytes &message,
                                      MonitoringForm form) {
  std::vector<Outgoing> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &c : clients_) {
      // A client needs both a registration of direction 1 and a subscription, each for this type
      // and its current domain. Since any match is enough, a client subscribed to the device and
      // also to every device still gets one packet.
      const bool registered =
          std::any_of(c->registrations.begin(), c->registrations.end(), [&](const auto &g) {
            return g.registered && g.channel_type == channel_type && g.direction == 1 && c->current(g.domain);
          });
      const bool subscribed =
          std::any_of(c->subscriptions.begin(), c->subscriptions.end(), [&](const auto &s) {
            return s.subscribed && s.channel_type == channel_type && matches(s.device, device) &&
                   c->current(s.domain);
          });
      if (!registered || !subscribed) {
        continue;
      }
      uint16_t opcode = kOpConmonMonitoring;
      uint16_t id = 0;
      uint8_t direction = kDirectionResponse;
      uint16_t length = static_cast<uint16_t>(message.size());
      // A copy, because TotalBeyond alters the head and the caller's message must stay as it is
      // for the other clients.
      Bytes carried = message;
      switch (form) {
        case MonitoringForm::Event:
          break;
        case MonitoringForm::Request:
          // Each client gets an id of its own, so one call reaching three clients adds three to
          // unanswered().
          id = next_push_id();
          direction = kDirectionRequest;
          outstanding_[id] = kOpConmonMonitoring;
          break;
        case MonitoringForm::Message2007:
          opcode = kOpConmonMessage;
          break;
        case MonitoringForm::ShortLength:
          // States at most 20 bytes, while the full message is still carried: a 100-byte message
          // goes out with length 20.
          length = static_cast<uint16_t>(std::min<size_t>(message.size(), kConmonHead - 4));
          break;
        case MonitoringForm::TotalBeyond:
          // The total sits in bytes 2 and 3, so a message under 4 bytes goes out unchanged. A
          // 100-byte message gets a total of 108 against a stated length of 100.
          if (carried.size() >= 4) {
            set16(carried, 2, static_cast<uint16_t>(carried.size() + 8));
          }
          break;
      }
      const Message m = monitoring_message(opcode, id, channel_type, carried, length, device);
      out.push_back({c->push, packet_to(direction, c->device.data(), c->component, m)});
    }
  }
  // Taken before send_all, which empties the vector.
  const size_t n = out.size();
  send_all(out);
  return n;
}

void DdmConmonPeer::push_subscription_status(uint16_t index, uint16_t channel_type, const std::string &device,
                                             uint16_t status, const SimDevice *instance) {
  std::vector<Outgoing> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Client *c = latest();
    // Without a client the call does nothing and uses up no request id.
    if (c == nullptr) {
      return;
    }
    Message m;
    m.opcode = kOpConmonSubscriptionStatus;
    m.request_id = next_push_id();
    outstanding_[m.request_id] = kOpConmonSubscriptionStatus;
    // Looks for the port the client gave when subscribing. The last condition keeps a subscription
    // to every device from standing in for a named one, which matches() alone would allow. If none
    // fits, the port is 0.
    const auto port = std::find_if(c->subscriptions.begin(), c->subscriptions.end(), [&](const auto &s) {
      return s.channel_type == channel_type && matches(s.device, device) &&
             !s.device.empty() == !device.empty();
    });
    add_subscription_status(m, index, channel_type, port == c->subscriptions.end() ? 0 : port->port, device,
                            c->domain, status, instance);
    out.push_back({c->push, packet_to(kDirectionRequest, c->device.data(), c->component, m)});
  }
  send_all(out);
}

// Leaves no entry in outstanding_, so an answer to a request sent this way is normally recorded as
// a violation, and unanswered() does not include it.
void DdmConmonPeer::push_raw(const Bytes &packet) {
  std::vector<Outgoing> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Client *c = latest()) {
      out.push_back({c->push, packet});
    }
  }
  send_all(out);
}

DdmConmonPeer::Bytes DdmConmonPeer::packet_to_client(uint8_t direction, uint16_t opcode, uint16_t request_id,
                                                     uint16_t status, const Bytes &payload,
                                                     uint16_t version) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Client *c = latest();
  const uint8_t none[4] = {0, 0, 0, 1};
  Message m;
  m.opcode = opcode;
  m.request_id = request_id;
  m.status = status;
  m.payload = payload;
  // Rounds up to a multiple of 4 with zero bytes: 5 becomes 8, and 8 stays 8.
  m.payload.resize((payload.size() + 3) & ~size_t{3}, 0);
  return packet_to(direction, c != nullptr ? c->device.data() : none, c != nullptr ? c->component : 0, m,
                   version);
}

// Unlike push_monitoring this asks for no registration, and it sends one datagram per matching
// subscription: a client subscribed both to the device and to every device gets two.
size_t DdmConmonPeer::send_metering(const std::string &device, const Bytes &message) {
  std::vector<sockaddr_in> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &c : clients_) {
      for (const Subscription &s : c->subscriptions) {
        if (s.subscribed && s.channel_type == kMeteringType && matches(s.device, device) &&
            c->current(s.domain) && s.address != 0 && s.port != 0) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          // The address was stored in network order and goes in as it is; the port was read into a
          // host-order number and needs htons.
          to.sin_addr.s_addr = s.address;
          to.sin_port = htons(s.port);
          targets.push_back(to);
        }
      }
    }
  }
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return 0;
  }
  size_t sent = 0;
  for (const sockaddr_in &to : targets) {
    // Counts datagrams the system accepted whole. Being UDP, that says nothing about their
    // arrival.
    if (sendto(sock, message.data(), message.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
        static_cast<ssize_t>(message.size())) {
      ++sent;
    }
  }
  close(sock);
  return sent;
}

size_t DdmConmonPeer::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

// Copies the latest client's list, including entries for domains other than its current one.
std::vector<DdmConmonPeer::Registration> DdmConmonPeer::registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Client *c = latest();
  return c == nullptr ? std::vector<Registration>{} : c->registrations;
}

std::vector<DdmConmonPeer::Subscription> DdmConmonPeer::subscriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Client *c = latest();
  return c == nullptr ? std::vector<Subscription>{} : c->subscriptions;
}

std::vector<std::array<uint8_t, 16>> DdmConmonPeer::set_domains() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_domains_;
}

std::vector<DdmConmonPeer::Control> DdmConmonPeer::controls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

size_t DdmConmonPeer::received(uint16_t opcode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = received_.find(opcode);
  return it == received_.end() ? 0 : it->second;
}

size_t DdmConmonPeer::answered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_;
}

// Covers the pushes to all clients, not just the latest.
size_t DdmConmonPeer::unanswered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_.size();
}

std::vector<std::string> DdmConmonPeer::violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

// Clears what was seen but keeps the setup: devices, silence and chosen statuses. push_id_ also
// runs on, so a late answer to an earlier push does not match the next new request; it is recorded
// as a violation.
void DdmConmonPeer::forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.clear();
  set_domains_.clear();
  controls_.clear();
  received_.clear();
  outstanding_.clear();
  answered_ = 0;
  violations_.clear();
  lookups_.forget_lookups();
}

}  // namespace daved_hostsim
