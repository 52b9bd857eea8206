/*
 * Plays the server's part of the message channel: on_frame() takes what the client sends, counts
 * it and answers in the JSON or the DDP dialect. Replies and pushes pass through send_frame(),
 * where an armed fault can replace a frame with a malformed one before the transport gets it.
 * Domain lists are encoded afresh from the configuration each time, so a change shows in the next
 * list sent. Calls on a session take one recursive mutex, which lets a DDP handler push from
 * inside on_frame(). A domain list can be pushed only after the client has authenticated.
 */
#include "ddm_channel_session.h"

#include <jansson.h>

#include <cstring>
#include <memory>

namespace hostsim {

namespace {

// Written only into the raw frames that send_frame() builds itself; ordinary frames leave their
// header to the transport. The wrong word differs only in its last byte.
constexpr uint32_t k_server_sync = 0xB91A3725u;
constexpr uint32_t k_wrong_sync = 0xB91A3726u;

struct JsonFree {
  void operator()(json_t *j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

// Overwrites two bytes already in the buffer, high byte first: 0x1234 becomes 0x12, 0x34. Both
// positions must exist, whereas put32() appends.
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) {
    b.push_back(static_cast<uint8_t>(v >> s));
  }
}

// Two lowercase digits per byte, so 0x0A gives "0a" and an empty vector an empty string.
std::string hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xF]);
  }
  return s;
}

std::string hex(const std::array<uint8_t, 16> &bytes) {
  return hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Returns a new reference that the caller must hand on or release. The _set_new calls take over
// each value, so nothing is freed here. capCount counts the bytes of caps, not of valid_caps.
json_t *item_json(const DdmDomain &d) {
  json_t *item = json_object();
  json_object_set_new(item, "id16", json_integer(d.id16));
  json_object_set_new(item, "uuid", json_string(hex(d.uuid).c_str()));
  json_object_set_new(item, "name", json_string(d.name.c_str()));
  json_object_set_new(item, "ptpV1SubdomainName", json_string(d.ptp_v1_subdomain.c_str()));
  if (!d.role_name.empty()) {
    json_object_set_new(item, "roleName", json_string(d.role_name.c_str()));
  }
  json_object_set_new(item, "policyFlags", json_integer(d.policy_flags));
  json_object_set_new(item, "accessPolicy", json_integer(d.access_policy));
  json_t *mask = json_object();
  json_object_set_new(mask, "capCount", json_integer(static_cast<json_int_t>(d.caps.size())));
  json_object_set_new(mask, "caps", json_string(hex(d.caps).c_str()));
  json_object_set_new(mask, "validCaps", json_string(hex(d.valid_caps).c_str()));
  json_object_set_new(item, "capabilityMask", mask);
  return item;
}

// DDP writer of the fake: packet header, one message, heap pieces padded to 4.
class DdpWriter {
 public:
  // These eight bytes precede the message, so the message starts at offset 8.
  DdpWriter() : b_{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00} {}
  // Adds a 12-byte message header and the payload rounded up to 4 (5 bytes take 8), all zero.
  // Returns the payload's offset in the buffer, 20 here, rather than a pointer, which later growth
  // would invalidate. The first two header bytes wait for finish().
  size_t begin_message(uint16_t opcode, uint16_t payload_len) {
    msg_ = b_.size();
    b_.resize(b_.size() + 12 + ((payload_len + 3u) & ~3u), 0);
    put16(b_, msg_ + 2, opcode);
    put16(b_, msg_ + 4, 4);
    put16(b_, msg_ + 6, payload_len);
    return msg_ + 12;
  }
  // Appends to the heap; the reference counts from the message start.
  uint16_t heap(const void *data, size_t len) {
    size_t at = b_.size();
    // Rounds up to a multiple of 4 so that the next piece starts aligned; the padding is zero.
    b_.resize(at + ((len + 3) & ~static_cast<size_t>(3)), 0);
    std::memcpy(b_.data() + at, data, len);
    return static_cast<uint16_t>(at - msg_);
  }
  // The extra byte is the NUL, so even an empty string takes space and gets a real reference.
  uint16_t heap_string(const std::string &s) { return heap(s.c_str(), s.size() + 1); }
  // Gives the piece's place twice: the return value counts from the buffer's start, for filling it
  // in later, and *ref from the message's start, for the wire. They differ by msg_, so offset 28
  // goes with reference 20.
  size_t reserve_heap(size_t len, uint16_t *ref) {
    size_t at = b_.size();
    b_.resize(at + ((len + 3) & ~static_cast<size_t>(3)), 0);
    *ref = static_cast<uint16_t>(at - msg_);
    return at;
  }
  std::vector<uint8_t> &bytes() { return b_; }
  // Call it last: it writes the message length, which is known only when the heap is complete and
  // leaves out the eight bytes before the message.
  std::vector<uint8_t> finish() {
    put16(b_, msg_, static_cast<uint16_t>(b_.size() - msg_));
    return b_;
  }

 private:
  std::vector<uint8_t> b_;
  size_t msg_ = 0;
};

}  // namespace

std::array<uint8_t, 16> ddm_uuid_of(uint8_t byte) {
  std::array<uint8_t, 16> u;
  u.fill(byte);
  return u;
}

DdmChannelSession::DdmChannelSession(Config config, Transport transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

// The broken items follow the good ones, so a client that skips them still has the whole real
// list.
std::string DdmChannelSession::domain_list_json(const std::vector<DdmDomain> &domains, bool invalid_items) {
  Json root(json_object());
  json_object_set_new(root.get(), "type", json_string("domain_list"));
  json_t *items = json_array();
  for (const DdmDomain &d : domains) {
    json_array_append_new(items, item_json(d));
  }
  if (invalid_items) {
    // Each broken in one way the client must refuse.
    DdmDomain base;
    base.id16 = 900;
    base.uuid = ddm_uuid_of(0x90);
    base.name = "broken";
    base.caps = {0x01};
    base.valid_caps = {0x01};
    // Every broken item begins as a complete one, and setting an existing key replaces its value,
    // so just one thing is wrong with each.
    json_t *bad_id = item_json(base);
    json_object_set_new(bad_id, "id16", json_string("900"));
    json_array_append_new(items, bad_id);
    json_t *short_uuid = item_json(base);
    // Dropping the first digit leaves 31 instead of 32.
    json_object_set_new(short_uuid, "uuid", json_string(hex(base.uuid).substr(1).c_str()));
    json_array_append_new(items, short_uuid);
    json_t *long_name = item_json(base);
    json_object_set_new(long_name, "name", json_string(std::string(128, 'n').c_str()));
    json_array_append_new(items, long_name);
    json_t *big_count = item_json(base);
    // A borrowed reference: big_count still owns the mask, which is changed in place. The count of
    // 5 exceeds the limit of 4 bytes, and both strings hold five bytes so that they agree with it.
    json_t *mask = json_object_get(big_count, "capabilityMask");
    json_object_set_new(mask, "capCount", json_integer(5));
    json_object_set_new(mask, "caps", json_string("0102030405"));
    json_object_set_new(mask, "validCaps", json_string("0102030405"));
    json_array_append_new(items, big_count);
    json_t *short_caps = item_json(base);
    // A single digit is half a byte, while capCount still says 1.
    json_object_set_new(json_object_get(short_caps, "capabilityMask"), "caps", json_string("1"));
    json_array_append_new(items, short_caps);
    json_t *bad_valid = item_json(base);
    // The right length for one byte, but not hex digits.
    json_object_set_new(json_object_get(bad_valid, "capabilityMask"), "validCaps", json_string("zz"));
    json_array_append_new(items, bad_valid);
    json_t *no_mask = item_json(base);
    json_object_del(no_mask, "capabilityMask");
    json_array_append_new(items, no_mask);
    json_array_append_new(items, json_string("not an object"));
  }
  json_object_set_new(root.get(), "domainItems", items);
  char *text = json_dumps(root.get(), 0);
  // json_dumps returns null on failure, which becomes an empty string; otherwise the text belongs
  // to the caller and is freed below.
  std::string s = text != nullptr ? text : "";
  free(text);
  return s;
}

std::vector<uint8_t> DdmChannelSession::v1_domain_list_packet(const std::vector<DdmDomain> &domains,
                                                              uint16_t first_id, uint16_t last_id,
                                                              bool paged) {
  DdpWriter w;
  size_t payload = w.begin_message(0x2001, 8);
  uint16_t list_ref = 0;
  // Two bytes of count, two left zero, then a 16-bit reference per domain: three domains need 10
  // bytes and get 12.
  size_t list_at = w.reserve_heap(4 + 2 * domains.size(), &list_ref);
  std::vector<uint8_t> &b = w.bytes();
  put16(b, list_at, static_cast<uint16_t>(domains.size()));
  for (size_t i = 0; i < domains.size(); ++i) {
    const DdmDomain &d = domains[i];
    uint16_t item_ref = 0;
    // Reserved before its strings, since their references are known only once they are in the
    // heap; the fields are then filled in by offset.
    size_t item = w.reserve_heap(56, &item_ref);
    uint16_t name_ref = w.heap_string(d.name);
    uint16_t role_ref = w.heap_string(d.role_name);
    // Reference 0 can stand for an absent piece because a real one is at least 12, the size of the
    // message header.
    uint16_t caps_ref = d.caps.empty() ? 0 : w.heap(d.caps.data(), d.caps.size());
    uint16_t valid_ref = d.valid_caps.empty() ? 0 : w.heap(d.valid_caps.data(), d.valid_caps.size());
    std::vector<uint8_t> &bb = w.bytes();
    put16(bb, list_at + 4 + 2 * i, item_ref);
    put16(bb, item, 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0040 | 0x0080 | 0x0100 | 0x0200 | 0x0400);
    // The data pointer is taken only after the item's last heap call, because growing the vector
    // may move its bytes.
    std::memcpy(bb.data() + item + 2, d.uuid.data(), 16);
    put16(bb, item + 18, name_ref);
    put16(bb, item + 20, d.id16);
    put16(bb, item + 22, static_cast<uint16_t>(d.access_policy));
    // Copies at most 15 bytes, so a zero byte always follows the name.
    std::memcpy(bb.data() + item + 24, d.ptp_v1_subdomain.data(),
                std::min<size_t>(d.ptp_v1_subdomain.size(), 15));
    put16(bb, item + 42, static_cast<uint16_t>(d.caps.size()));
    put16(bb, item + 44, valid_ref);
    put16(bb, item + 46, caps_ref);
    put16(bb, item + 48, role_ref);
    put16(bb, item + 52, static_cast<uint16_t>(d.policy_flags));
  }
  std::vector<uint8_t> &bb = w.bytes();
  // An unpaged packet carries zero for both ids, whatever the caller passed.
  put16(bb, payload, paged ? 0x3 : 0x1);
  put16(bb, payload + 2, list_ref);
  put16(bb, payload + 4, paged ? first_id : 0);
  put16(bb, payload + 6, paged ? last_id : 0);
  return w.finish();
}

// The wrong sync word and the oversize length are used up by one frame, while the other faults
// stay until they are changed. The caller holds mutex_.
void DdmChannelSession::send_frame(uint32_t type, const std::vector<uint8_t> &payload) {
  Fault fault = fault_;
  if (fault == Fault::BadSyncWord || fault == Fault::OversizeFrame) {
    fault_ = Fault::None;
    std::vector<uint8_t> raw;
    put32(raw, fault == Fault::BadSyncWord ? k_wrong_sync : k_server_sync);
    put32(raw, type);
    // Only the announced length is false; the payload that follows has its real size.
    put32(raw, fault == Fault::OversizeFrame ? 0xFFFFFFF0u : static_cast<uint32_t>(payload.size()));
    raw.insert(raw.end(), payload.begin(), payload.end());
    if (transport_.send_raw) {
      transport_.send_raw(raw);
    }
    return;
  }
  if (transport_.send) {
    transport_.send(type, payload);
  }
}

void DdmChannelSession::send_json(const std::string &text) {
  std::vector<uint8_t> payload(text.begin(), text.end());
  if (fault_ != Fault::JsonWithoutNul) {
    payload.push_back(0);
  }
  send_frame(kJson, payload);
}

void DdmChannelSession::send_v1_lists() {
  const auto &domains = config_.domains;
  // An empty list also goes out unpaged: the loop below would send nothing for it, and the client
  // would get no answer.
  if (config_.v1_page_size == 0 || domains.empty()) {
    send_frame(kV1DomainList, v1_domain_list_packet(domains, 0, 0, false));
    return;
  }
  // Pages cover consecutive id ranges; the last one runs to 0xFFFF.
  for (size_t start = 0; start < domains.size(); start += config_.v1_page_size) {
    size_t end = std::min(domains.size(), start + config_.v1_page_size);
    std::vector<DdmDomain> page(domains.begin() + static_cast<long>(start),
                                domains.begin() + static_cast<long>(end));
    // Each range begins just after the previous page's last id, so the domains must be in
    // ascending id order. Ids 10, 20, 30 with two per page give the ranges 1 to 20 and 21 to
    // 0xFFFF.
    uint16_t first = start == 0 ? 1 : static_cast<uint16_t>(domains[start - 1].id16 + 1);
    uint16_t last = end == domains.size() ? 0xFFFF : domains[end - 1].id16;
    send_frame(kV1DomainList, v1_domain_list_packet(page, first, last, true));
  }
}

void DdmChannelSession::on_frame(uint32_t type, const std::vector<uint8_t> &payload) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Acts on a frame of any type before it is counted, and only once.
  if (fault_ == Fault::Drop) {
    fault_ = Fault::None;
    if (transport_.drop) {
      transport_.drop();
    }
    return;
  }
  switch (type) {
    case kKeepalive:
      ++keepalives_;
      return;
    case kDdp:
      ++ddp_packets_;
      if (ddp_handler_) {
        // Called with mutex_ held; push_ddp() from inside works because the mutex is recursive.
        ddp_handler_(*this, payload);
      }
      return;
    case kV1Opening:
      // Any other payload clears the flag again, and the token is then refused.
      opened_ =
          payload.size() == 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0;
      return;
    case kV1Token:
      // The payload is taken whole, so a trailing NUL would count as part of the token and fail
      // the comparison. Token and count are recorded before the check, so refused attempts show in
      // them too.
      last_token_.assign(payload.begin(), payload.end());
      ++handshakes_;
      if (config_.protocol_version == 1 && opened_ && last_token_ == config_.token) {
        authenticated_ = true;
        send_v1_lists();
      } else if (transport_.drop) {
        // Version 1 has no error reply here: a refusal is a dropped connection.
        transport_.drop();
      }
      return;
    case kJson:
      break;
    default:
      return;
  }
  // The client sends its text with the terminating NUL.
  if (payload.empty() || payload.back() != 0) {
    return;
  }
  json_error_t err;
  // The length leaves out the NUL. If parsing fails root is null, which jansson's getters accept,
  // so bad JSON, a non-object and a missing type all end at the null check below.
  Json root(json_loadb(reinterpret_cast<const char *>(payload.data()), payload.size() - 1, 0, &err));
  const char *msg_type = json_string_value(json_object_get(root.get(), "type"));
  if (msg_type == nullptr) {
    return;
  }
  if (std::strcmp(msg_type, "hello") == 0) {
    ++hellos_;
    if (fault_ == Fault::IgnoreHello) {
      return;
    }
    send_json("{\"type\": \"hello_response\", \"protocolVersion\": 2}");
  } else if (std::strcmp(msg_type, "handshake") == 0) {
    ++handshakes_;
    const char *token = json_string_value(json_object_get(root.get(), "token"));
    last_token_ = token != nullptr ? token : "";
    // A configured error wins even over the right token; the token is compared only without one.
    // The code is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    std::string error = config_.handshake_error;
    if (error.empty() && last_token_ != config_.token) {
      error = "not-authorized";
    }
    if (!error.empty()) {
      send_json("{\"type\": \"handshake_response\", \"result\": \"error\", \"error\": {\"code\": \"" + error +
                "\"}}");
      return;
    }
    // Never cleared again in this session. The ok reply goes before the list, so an armed wrong
    // sync word spoils the reply and the list follows intact.
    authenticated_ = true;
    send_json("{\"type\": \"handshake_response\", \"result\": \"ok\"}");
    send_json(domain_list_json(config_.domains, fault_ == Fault::InvalidDomainItems));
  }
}

// The counters are read under the lock because the transport may be in on_frame() on another
// thread.
int DdmChannelSession::hellos() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return hellos_;
}
int DdmChannelSession::handshakes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return handshakes_;
}
int DdmChannelSession::keepalives() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return keepalives_;
}
int DdmChannelSession::ddp_packets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ddp_packets_;
}
bool DdmChannelSession::authenticated() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return authenticated_;
}
std::string DdmChannelSession::last_token() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return last_token_;
}

// Stores the list without sending it; the client sees it at the next push_domain_list() or
// successful handshake.
void DdmChannelSession::set_domains(std::vector<DdmDomain> domains) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_.domains = std::move(domains);
}

void DdmChannelSession::push_domain_list() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Before authentication the push is dropped silently and not kept for later.
  if (!authenticated_) {
    return;
  }
  if (config_.protocol_version == 1) {
    send_v1_lists();
  } else {
    send_json(domain_list_json(config_.domains, fault_ == Fault::InvalidDomainItems));
  }
}

void DdmChannelSession::push_ddp(const std::vector<uint8_t> &packet) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  send_frame(kDdp, packet);
}

// The text is not checked, so a test can send broken JSON; send_json() adds the NUL.
void DdmChannelSession::push_json(const std::string &text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  send_json(text);
}

// Only one fault is armed at a time: a new one replaces the old, and None disarms it.
void DdmChannelSession::set_fault(Fault fault) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fault_ = fault;
}

// With an empty handler DDP packets are still counted but go nowhere.
void DdmChannelSession::set_ddp_handler(DdpHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ddp_handler_ = std::move(handler);
}

}  // namespace hostsim
