// A device set on a component core of its own, with the Domain Manager's
// side played by the test: the domain and the connection state are the
// test's to set, DDP packets the set sends are captured, and inbound DDP
// packets are built by hand and handed to the demultiplexer. The devices on
// it are routing devices, closed at the end of each test.
#ifndef TESTS_ROUTING_TRANSPORT_FIXTURE_H
#define TESTS_ROUTING_TRANSPORT_FIXTURE_H

#include "aud_env.h"
#include "dapi_core.h"
#include "daved_runtime.h"
#include "ddp_packet.h"
#include "dr_domain.h"
#include "dr_device_private.h"
#include "dr_devices_internal.h"
#include "dr_device.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace routing_test {

using Bytes = std::vector<uint8_t>;

inline Bytes u16(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes u32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes str(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// An ARCP message: header (size = 10 + body) and body.
inline Bytes arcp(uint16_t seqnum, uint16_t opcode, uint16_t status, const Bytes &body = {},
                  uint16_t version = 0x280D) {
  return cat({u16(version), u16(uint16_t(10 + body.size())), u16(seqnum), u16(opcode), u16(status), body});
}

inline uint16_t seqnum_of(const Bytes &m) {
  return m.size() >= 6 ? uint16_t(m[4] << 8 | m[5]) : 0xFFFF;
}

// One DDP message: head, payload, then heap pieces at the offsets add() hands out.
struct DdpMessage {
  uint16_t opcode, request_id, status;
  Bytes payload;
  Bytes heap;

  uint16_t add(const Bytes &piece) {
    const uint16_t ref = uint16_t(12 + payload.size() + heap.size());
    heap.insert(heap.end(), piece.begin(), piece.end());
    heap.resize((heap.size() + 3) & ~size_t{3}, 0);
    return ref;
  }
  Bytes bytes() const {
    return cat({u16(uint16_t(12 + payload.size() + heap.size())), u16(opcode), u16(4),
                u16(uint16_t(payload.size())), u16(request_id), u16(status), payload, heap});
  }
};

// A relayed ARCP answer: payload {length, reference}; an empty message has reference 0.
inline DdpMessage arcp_relay(uint16_t request_id, uint16_t status, const Bytes &message) {
  DdpMessage m{0x2004, request_id, status, {}, {}};
  m.payload = cat({u16(uint16_t(message.size())), u16(0)});
  if (!message.empty()) {
    const uint16_t ref = m.add(message);
    m.payload[2] = uint8_t(ref >> 8);
    m.payload[3] = uint8_t(ref);
  }
  return m;
}

// The Domain Manager's DDP statuses for a relayed request and the errors they complete it with.
inline const std::vector<std::pair<uint16_t, aud_error_t>> kDdpStatusErrors = {{2, AUD_ERR_INVALIDPARAMETER},
                                                                               {3, AUD_ERR_INVALIDPARAMETER},
                                                                               {4, AUD_ERR_SYSTEM},
                                                                               {5, AUD_ERR_INVALIDDATA},
                                                                               {6, AUD_ERR_POLICY}};

struct SentDdp {
  uint16_t opcode, request_id;
  uint32_t device_id;
  uint16_t component_id;
  Bytes payload;  // the message after its 12-byte head
  Bytes arcp;     // for 0x2004: the ARCP message it carries
};

class RoutingTransport : public ::testing::Test {
 protected:
  static constexpr uint16_t kComponent = 2;

  void SetUp() override {
    ASSERT_EQ(AUD_SUCCESS, aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_));
    demux_ = dapi_ddp_demux__alloc();
    ASSERT_EQ(AUD_SUCCESS, dapi_ddp_demux__init(demux_, send_buffer_, sizeof send_buffer_));
    dapi_ddp_demux__config_set_component_id(demux_, 1);
    dapi_ddp_demux__set_get_component(demux_, &RoutingTransport::endpoint_of, nullptr, this);
    dapi_ddp_demux__set_on_send_packet(demux_, &RoutingTransport::send, this);
    const dapi_core_callbacks cb{
        this,    &RoutingTransport::env_kind, &RoutingTransport::demux_of, &RoutingTransport::domain_info,
        nullptr, &RoutingTransport::ddm_state};
    ASSERT_EQ(AUD_SUCCESS, dapi_core_initialise(&core_, env_, &cb));
    dapi_core_set_component_id_bounds(&core_, 1, 0);
    ASSERT_EQ(AUD_SUCCESS, daved_runtime_new(env_, &runtime_));
    std::memset(domain_.data, 0xFF, sizeof domain_.data);
    ASSERT_EQ(AUD_SUCCESS, dr_devices_new_env(env_, &set_));
  }

  void TearDown() override {
    for (dr_device *device : std::vector<dr_device *>(dr_devices_open_devices(set_))) {
      dr_device_close(device);
    }
    EXPECT_EQ(AUD_SUCCESS, dr_devices_delete(set_));
    daved_runtime_delete(runtime_);
    EXPECT_EQ(AUD_SUCCESS, dapi_core_terminate(&core_));
    dapi_ddp_demux__free(demux_);
    aud_env_delete(env_);
  }

  // A managed domain, and the Domain Manager's connection state.
  void enter_managed_domain() {
    std::memset(domain_.data, 0x5a, sizeof domain_.data);
    dapi_core_on_active_domain_changed(&core_);
  }
  void set_ddm_connected(bool connected) {
    ddm_state_ = connected ? DAPI_DDM_CONNECTION_STATE_CONNECTED : DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED;
    dapi_core_on_ddm_connection_state_changed(&core_);
  }

  // Hands one DDP message to the set's component as the Domain Manager would.
  aud_error_t inbound(uint8_t direction, const DdpMessage &m) {
    const Bytes bytes = cat({{0x00, 0x18, 0x00, 0x01, 0x10, 0x00, direction, 0x08, 0x08, 0x40, 0, 0, 0, 9},
                             u16(kComponent),
                             {0x08, 0x41, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00},
                             m.bytes()});
    ddp_packet_read_info pr;
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
    return dapi_ddp_demux__process_inbound_packet(demux_, &pr);
  }

  // Hands one whole DDP packet (as a Domain Manager stand-in wrote it) to the demultiplexer.
  aud_error_t inbound_packet(const Bytes &bytes) {
    ddp_packet_read_info pr;
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
    return dapi_ddp_demux__process_inbound_packet(demux_, &pr);
  }

  // Steps the runtime until done() holds, at most bound_ms of real time.
  bool step_until(const std::function<bool()> &done, int bound_ms = 30000) {
    for (int waited = 0; !done(); waited += 10) {
      if (waited > bound_ms) {
        return false;
      }
      const aud_utime_t wait{0, 10000};
      daved_runtime_step(runtime_, &wait);
    }
    return true;
  }
  void step() {
    const aud_utime_t wait{0, 0};
    daved_runtime_step(runtime_, &wait);
  }

  // A request of device with an ARCP head of opcode (the device's own head).
  dr_request_id request_for(dr_device *device, uint16_t opcode, dr_response_callback cb = nullptr) {
    dr_request_id id = nullptr;
    EXPECT_EQ(AUD_SUCCESS, dr_devices_allocate_request(set_, device, cb, &id));
    dr_device_init_packet(device, dr_devices_get_request_packet(set_, id), opcode);
    return id;
  }

  static int32_t env_kind(void *) { return 2; }
  static dapi_ddp_demux *demux_of(void *self) { return static_cast<RoutingTransport *>(self)->demux_; }
  static void domain_info(void *self, dapi_active_domain_info *info) {
    info->domain_uuid = static_cast<RoutingTransport *>(self)->domain_;
    info->access_policy = 5;
    info->domain_policy = 3;
  }
  static uint32_t ddm_state(void *self) { return static_cast<RoutingTransport *>(self)->ddm_state_; }
  static dapi_ddp_component *endpoint_of(void *self, uint16_t id) {
    return dapi_component_get_ddp_component(
        dapi_core_component_with_id(&static_cast<RoutingTransport *>(self)->core_, id));
  }
  static aud_error_t send(void *self, const uint8_t *bytes, size_t length) {
    auto *t = static_cast<RoutingTransport *>(self);
    ddp_packet_read_info pr;
    ddp_message_read_info m;
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_init_read_first_message(&pr, &m, bytes, length));
    uint16_t id = 0;
    ddp_message_read_request_id(&m, &id);
    dpp_domain_packet_read_routing_headers h;
    EXPECT_EQ(AUD_SUCCESS, ddp_domain_packet_read_routing_headers(&pr, &h));
    SentDdp sent{m.opcode,
                 id,
                 h.destination.device_id,
                 h.destination.component_id,
                 Bytes(m.head + 12, m.head + m.length),
                 {}};
    if (m.opcode == 0x2004 && sent.payload.size() >= 4) {
      const uint16_t len = uint16_t(sent.payload[0] << 8 | sent.payload[1]);
      const uint16_t ref = uint16_t(sent.payload[2] << 8 | sent.payload[3]);
      if (ref + len <= m.length) {
        sent.arcp.assign(m.head + ref, m.head + ref + len);
      }
    }
    t->sent_.push_back(sent);
    if (t->on_send_) {
      t->on_send_(Bytes(bytes, bytes + length));
    }
    return AUD_SUCCESS;
  }

  aud_env *env_ = nullptr;
  dapi_core core_{};
  uint8_t send_buffer_[1500];
  dapi_ddp_demux *demux_ = nullptr;
  daved_runtime *runtime_ = nullptr;
  daved_domain_uuid domain_{};
  uint32_t ddm_state_ = DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED;
  dr_devices *set_ = nullptr;
  std::vector<SentDdp> sent_;
  std::function<void(const Bytes &)> on_send_;  // every packet the set sends, whole
};

// A UDP socket on 127.0.0.1 that plays a device in tests.
class UdpPeer {
 public:
  UdpPeer() {
    aud_sockaddr any{};
    aud_sockaddr_init(&any, AF_INET, "127.0.0.1", 0);
    EXPECT_EQ(AUD_SUCCESS, aud_socket_bind_datagram(&sock_, &any));
    aud_socket_get_name(sock_, &address_);
  }
  ~UdpPeer() { aud_socket_close(&sock_); }
  const aud_sockaddr &address() const { return address_; }
  // Waits at most timeout_ms for a datagram; empty when none came.
  Bytes receive(aud_sockaddr *from = nullptr, int timeout_ms = 2000) {
    pollfd p{sock_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
      return {};
    }
    Bytes b(2048);
    size_t len = b.size();
    aud_sockaddr sender{};
    if (aud_socket_recvfrom(sock_, b.data(), &len, &sender) != AUD_SUCCESS) {
      return {};
    }
    if (from != nullptr) {
      *from = sender;
    }
    b.resize(len);
    return b;
  }
  void send_to(const aud_sockaddr &to, const Bytes &b) {
    size_t len = b.size();
    EXPECT_EQ(AUD_SUCCESS, aud_socket_sendto(sock_, b.data(), &len, &to));
  }

 private:
  aud_socket_t sock_ = AUD_SOCKET_INVALID;
  aud_sockaddr address_{};
};

}  // namespace routing_test

#endif
