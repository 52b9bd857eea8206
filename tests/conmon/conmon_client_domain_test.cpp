// The ConMon client in a managed domain, on a component core whose active
// domain and Domain Manager connection the test sets. Every DDP packet the
// client sends is captured where the demultiplexer sends; packets from the
// Domain Manager are written here by hand and fed to the demultiplexer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_time.h"
#include "conmon_client.h"
#include "dapi_core.h"
#include "ddp_packet.h"
#include "netns_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Multi-byte values go out high byte first, so u16(0x1234) gives 0x12, 0x34. be16 and be32 below
// read captured packets back in the same order.
Bytes u16(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}
Bytes u32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// Joins the parts in the order given, with no padding between them. A caller that needs alignment
// has to supply the bytes itself, as Message::add does.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The terminating zero is part of the piece, so "mic-1" becomes 6 bytes and can be read as a C
// string at its offset.
Bytes str(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
// Reads through at(), so an offset past the end throws and fails the test instead of reading stray
// memory.
uint16_t be16(const Bytes &b, size_t at) {
  return uint16_t(b.at(at) << 8 | b.at(at + 1));
}
uint32_t be32(const Bytes &b, size_t at) {
  return uint32_t(be16(b, at)) << 16 | be16(b, at + 2);
}

// Filled 16 times it makes the UUID of the active domain in SetUp. The registration test expects
// the same 16 bytes inside the request.
const uint8_t kManaged = 0x5A;

// One DDP message: head, payload, then heap pieces at offsets handed out as they are added.
struct Message {
  uint16_t opcode, request_id, status;
  // Must have its final size before the first add(), because the offsets handed out count from the
  // message start across the payload. Overwriting bytes in place later is fine; growing it would
  // shift the heap away from its refs.
  Bytes payload;
  Bytes heap;

  // The offset is taken before the piece is appended and includes the 12 bytes of the head. With a
  // 12-byte payload the first piece sits at 24; if that piece is 32 bytes long, the next one sits
  // at 56.
  uint16_t add(const Bytes &piece) {
    const uint16_t ref = uint16_t(12 + payload.size() + heap.size());
    heap.insert(heap.end(), piece.begin(), piece.end());
    // Rounds the heap up to a multiple of 4 with zeros, so the next piece starts aligned: a 6-byte
    // "mic-1" with its zero takes 8 bytes, since (6 + 3) & ~3 is 8.
    heap.resize((heap.size() + 3) & ~size_t{3}, 0);
    return ref;
  }
  Bytes bytes() const {
    // Six 16-bit fields make the 12-byte head that add() counts on. Sizes are computed here, at
    // the end, so the total covers the heap pieces added so far.
    return cat({u16(uint16_t(12 + payload.size() + heap.size())), u16(opcode), u16(4),
                u16(uint16_t(payload.size())), u16(request_id), u16(status), payload, heap});
  }
};

// A ConMon message: the 24-byte head (class, total size, seqnum, ids, vendor) and the body.
Bytes conmon(uint16_t message_class, const Bytes &body, int total_adjust = 0) {
  // total_adjust changes the stated total and leaves the real bytes alone. An 8-byte body is 32
  // bytes in all; an adjustment of 4 states 36, and one of -30 states 2.
  Bytes head = cat({u16(message_class),
                    u16(uint16_t(24 + body.size() + total_adjust)),
                    u16(7),
                    Bytes(10, 0),
                    {'D', 'i', 'z', 'i', 'd', 'a', 'z', 'a'}});
  return cat({head, body});
}

// A monitoring message carrying a ConMon message from the named device, with a stated length.
Message monitoring(uint16_t opcode, uint16_t request_id, uint16_t type, const Bytes &message, uint16_t length,
                   const std::string &sender) {
  Message m{opcode, request_id, 0, {}, {}};
  // Space for the payload is reserved first so that both refs come out right. The four fields
  // copied in below fill 8 of the 12 bytes, and the last 4 stay zero.
  m.payload = Bytes(12, 0);
  const uint16_t msg_ref = m.add(message);
  const uint16_t name_ref = m.add(str(sender));
  // The length is the caller's figure and is not derived from the message, which lets a test state
  // one that disagrees with the bytes carried.
  Bytes fields = cat({u16(length), u16(msg_ref), u16(type), u16(name_ref)});
  std::copy(fields.begin(), fields.end(), m.payload.begin());
  return m;
}

// The 48-byte subscription status after a 12-byte payload lead.
Message subscription_status(uint16_t opcode, uint16_t request_id, uint16_t status, uint16_t index,
                            const std::string &device) {
  Message m{opcode, request_id, status, {}, {}};
  // The fields below add up to exactly these 48 bytes, so the name lands at offset 60 (12 + 48). A
  // field added or resized there must keep the sum, or the copy would run past the payload.
  m.payload = Bytes(48, 0);
  const uint16_t name_ref = m.add(str(device));
  // The registration test reads some of these values back through the client's getters: 2 as the
  // status and 0x44 as the process id. Change them in both places.
  Bytes fields = cat({u16(index),
                      u16(1),
                      u16(0),
                      u16(name_ref),
                      Bytes(16, kManaged),
                      u16(2),
                      u16(0x44),
                      {0, 0, 0, 0, 0, 0, 0, 0x99},
                      u32(0),
                      u32(0x3),
                      {0x3, 0x1},
                      u16(0)});
  std::copy(fields.begin(), fields.end(), m.payload.begin());
  return m;
}

// One captured packet, reduced to what the tests check. The message bytes include the 12-byte
// head, so payload offset n is found at 12 + n, while heap refs index the bytes directly.
struct Sent {
  uint8_t direction;
  uint32_t device;
  uint16_t opcode, request_id, status;
  Bytes message;
};

// One completion as the client reported it. Tests rely on the order in the vector as well as on
// the id, since requests may finish in another order than they were made.
struct Answer {
  conmon_client_request_id id;
  aud_error_t result;
};

// Fixture that stands in for the host around the client: it supplies the domain, the connection
// state and the address, captures what is sent and injects what is received. A test calls create()
// itself, so it can change fields such as env_kind_ beforehand.
class ConmonDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_), AUD_SUCCESS);
    demux_ = dapi_ddp_demux__alloc();
    ASSERT_EQ(dapi_ddp_demux__init(demux_, send_buffer_, sizeof send_buffer_), AUD_SUCCESS);
    dapi_ddp_demux__config_set_component_id(demux_, 1);
    // The demultiplexer finds the receiver of a packet by asking endpoint_of for a component id,
    // which is looked up in core_ at that moment. The client can therefore be created after this
    // is set up.
    dapi_ddp_demux__set_get_component(demux_, &ConmonDomain::endpoint_of, nullptr, this);
    dapi_ddp_demux__set_on_send_packet(demux_, &ConmonDomain::send, this);
    // These callbacks read the fixture's fields each time they are called, so a test changes what
    // the core sees by assigning to a field. Changes of domain or connection also need a
    // notification, as set_domain and connect give.
    const dapi_core_callbacks cb{this,
                                 &ConmonDomain::env_kind_of,
                                 &ConmonDomain::demux_of,
                                 &ConmonDomain::domain_of,
                                 &ConmonDomain::address_of,
                                 &ConmonDomain::ddm_state_of};
    ASSERT_EQ(dapi_core_initialise(&core_, env_, &cb), AUD_SUCCESS);
    dapi_core_set_component_id_bounds(&core_, 1, 0);
    // create() passes the client nothing but env_ and config_, so the core has to be attached to
    // the environment before that.
    aud_env_set_context(env_, &core_, nullptr);
    std::memset(active_.domain_uuid.data, kManaged, 16);
    active_.domain_policy = 3;
    active_.access_policy = 5;
    config_ = conmon_client_config_new("test-client");
    conmon_client_config_set_metering_optional(config_, 1);
    conmon_client_config_set_channel_mask(config_, 0xFFFF);
  }
  // Takes things down in the reverse of their setup: the client goes before the core it runs on,
  // and the environment goes last. self_ is cleared after that, so a callback made during deletion
  // would still find the fixture.
  void TearDown() override {
    if (client_)
      conmon_client_delete(client_);
    conmon_client_config_delete(config_);
    EXPECT_EQ(dapi_core_terminate(&core_), AUD_SUCCESS);
    aud_env_set_context(env_, nullptr, nullptr);
    dapi_ddp_demux__free(demux_);
    aud_env_delete(env_);
    self_ = nullptr;
  }

  void create() {
    // Set before the client exists, because the client's callbacks carry no context pointer and
    // reach the fixture through self_.
    self_ = this;
    ASSERT_EQ(conmon_client_new_env(env_, config_, &client_), AUD_SUCCESS);
    conmon_client_set_subscriptions_changed_callback(client_, &ConmonDomain::on_subscriptions);
    // Kept for inbound(), which addresses its packets to this component; without it they would not
    // find the client.
    component_id_ = dapi_component_get_id(conmon_client_get_component(client_));
  }
  void set_domain(uint8_t fill) {
    // The new UUID is in place before the notification, so a domain_of call made from inside it
    // already returns the new domain. Effects such as failed queue entries show up before this
    // function returns.
    std::memset(active_.domain_uuid.data, fill, 16);
    dapi_core_on_active_domain_changed(&core_);
  }
  void connect(bool on) {
    // The state is changed first for the same reason: ddm_state_of must give the new value while
    // the core handles the notification.
    ddm_state_ = on ? DAPI_DDM_CONNECTION_STATE_CONNECTED : DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED;
    dapi_core_on_ddm_connection_state_changed(&core_);
  }
  // Runs due timers and post-processing, as one pass of the host's loop.
  void step() {
    aud_utime_t now;
    aud_utime_get_for_timing(&now);
    aud_event_loop_process_timers_and_polls(env_->loop, &now, nullptr);
    // Messages whose name has just been resolved leave during this pass. The first test checks
    // that they are still held back before step() and sent after it.
    aud_event_loop_postprocess_now(env_->loop, nullptr);
  }
  // Moves the test clock without sleeping, then runs one pass of the loop. advance(1, 900000) is
  // 1.9 s; the whole jump is made at once, so timers due within it are handled in that single
  // pass.
  void advance(int64_t secs, int32_t usecs = 0) {
    aud_utime_t d = {secs, usecs};
    aud_utime_test_advance_timing(&d);
    step();
  }
  void inbound(uint8_t direction, const Message &m, uint8_t version = 1) {
    // The lead is 14 + 2 + 8 = 24 bytes, with the component id in the middle, followed by the DDP
    // message. direction decides whether the client sees a request or a response.
    const Bytes bytes = cat({{0x00, 0x18, 0x00, version, 0x10, 0x00, direction, 0x08, 0x08, 0x40, 0, 0, 0, 9},
                             u16(component_id_),
                             {0x08, 0x41, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00},
                             m.bytes()});
    ddp_packet_read_info pr;
    ASSERT_EQ(ddp_packet_init_read(&pr, bytes.data(), bytes.size()), AUD_SUCCESS);
    dapi_ddp_demux__process_inbound_packet(demux_, &pr);
  }
  // Empties the capture, so the next call returns just what was sent since. Tests also call it and
  // drop the result to discard packets they don't care about.
  std::vector<Sent> take() {
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }
  // Sends a control message with body {1..8} and answer collection.
  aud_error_t control(const char *target, conmon_client_request_id *id, const aud_utime_t *timeout = nullptr,
                      uint16_t body_size = 8) {
    // This buffer is gone when control() returns, yet a queued message may leave much later. The
    // queue test looks at the first body byte after resolving, which holds only if the client kept
    // its own copy.
    std::vector<uint8_t> body(body_size, 0);
    for (uint16_t i = 0; i < body_size; ++i)
      body[i] = uint8_t(i + 1);
    return conmon_client_send_control_message(
        client_, &ConmonDomain::on_answer, id, target, 0x1234, CONMON_VENDOR_ID_DIZIDAZA,
        reinterpret_cast<const conmon_message_body_t *>(body.data()), body_size, timeout);
  }
  // The lookup id and request id of the last device lookup registered for a name.
  bool lookup_of(const std::vector<Sent> &sent, const std::string &name, uint32_t *lookup_id,
                 uint16_t *request_id) {
    // Goes through the packets in sending order and stops at the first match. Other opcodes are
    // skipped, so the capture may hold unrelated traffic.
    for (const Sent &s : sent) {
      if (s.opcode != 0x2009 || s.message.size() < 40)
        continue;
      // The name's offset is at payload byte 24, which is message byte 36. The size check of 40
      // above covers this read and the lookup id at bytes 28 to 31.
      uint16_t name_ref = be16(s.message, 12 + 24);
      // Strictly less than the size leaves room for the terminating zero after the name, which the
      // string constructor below needs in order to stop.
      if (name_ref + name.size() < s.message.size() &&
          std::string(reinterpret_cast<const char *>(&s.message[name_ref])) == name) {
        *lookup_id = be32(s.message, 12 + 16);
        *request_id = s.request_id;
        return true;
      }
    }
    return false;
  }
  // Answers a device lookup with a record placing the device at device_id.
  void resolve(uint32_t lookup_id, uint16_t request_id, const std::string &name, uint32_t device_id) {
    // The payload is 24 bytes, and its last two are a placeholder for the record's offset. The
    // record refers to the other pieces, so it has to be added after them and its offset filled in
    // at the end.
    Message m{0x2009, request_id, 0, cat({Bytes(16, kManaged), u32(lookup_id), u16(0x2), u16(0)}), {}};
    const uint16_t name_ref = m.add(str(name));
    const uint16_t host_ref = m.add(str("host-1"));
    const uint16_t route_ref = m.add(cat({u32(device_id), u16(0x1234)}));
    const uint16_t details_ref = m.add(cat(
        {u16(0x01 | 0x08 | 0x10 | 0x20), u16(host_ref), u16(0), u16(0), u16(route_ref), {0, 0x02}, u32(77)}));
    const uint16_t services_ref = m.add(cat({u16(0), u16(0)}));
    // For "mic-1" the name is at 36, host at 44, route at 52, details at 60, services at 76 and
    // this record at 80, so the two bytes below become 0 and 80.
    const uint16_t record = m.add(cat({u16(name_ref), u16(0x3), u16(details_ref), u16(services_ref)}));
    m.payload[22] = uint8_t(record >> 8);
    m.payload[23] = uint8_t(record);
    inbound(DDP_DIRECTION_RESPONSE, m);
  }

  // A name resolved to device_id, by a message without a request id; nothing left to take.
  void resolved(const std::string &name, uint32_t device_id) {
    // With no request id the message takes no slot and produces no answer, so the caller's slot
    // counts and answers_ are unaffected. A fatal failure in here returns from this helper alone,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(control(name.c_str(), nullptr), AUD_SUCCESS);
    uint32_t lookup = 0;
    uint16_t req = 0;
    ASSERT_TRUE(lookup_of(take(), name, &lookup, &req));
    resolve(lookup, req, name, device_id);
    // Sends the message that prompted the lookup; the take() after it throws that packet away.
    step();
    take();
  }

  static int32_t env_kind_of(void *self) { return static_cast<ConmonDomain *>(self)->env_kind_; }
  static dapi_ddp_demux *demux_of(void *self) { return static_cast<ConmonDomain *>(self)->demux_; }
  static void domain_of(void *self, dapi_active_domain_info *info) {
    *info = static_cast<ConmonDomain *>(self)->active_;
  }
  static aud_error_t address_of(void *self, uint32_t, aud_sockaddr *address) {
    auto *t = static_cast<ConmonDomain *>(self);
    // Lets a test take the domain address away. The address given otherwise is the one the
    // subscribe test expects in its request.
    if (!t->has_address_)
      return AUD_ERR_NOTCONN;
    aud_sockaddr_init(address, AF_INET, "10.0.0.5", 4400);
    return AUD_SUCCESS;
  }
  static uint32_t ddm_state_of(void *self) { return static_cast<ConmonDomain *>(self)->ddm_state_; }
  static dapi_ddp_component *endpoint_of(void *self, uint16_t id) {
    return dapi_component_get_ddp_component(
        dapi_core_component_with_id(&static_cast<ConmonDomain *>(self)->core_, id));
  }
  static aud_error_t send(void *self, const uint8_t *bytes, size_t length) {
    auto *t = static_cast<ConmonDomain *>(self);
    ddp_packet_read_info pr;
    ddp_message_read_info m;
    EXPECT_EQ(ddp_packet_init_read_first_message(&pr, &m, bytes, length), AUD_SUCCESS);
    uint16_t id = 0, status = 0;
    ddp_message_read_request_id(&m, &id);
    ddp_message_read_status(&m, &status);
    dpp_domain_packet_read_routing_headers h;
    EXPECT_EQ(ddp_domain_packet_read_routing_headers(&pr, &h), AUD_SUCCESS);
    // Captures the packet before returning send_result_. The message is copied because the bytes
    // belong to the sender and need not outlive this call.
    t->sent_.push_back({ddp_packet_read_direction(&pr), h.destination.device_id, m.opcode, id, status,
                        Bytes(m.head, m.head + m.length)});
    return t->send_result_;
  }
  static void on_answer(conmon_client *, conmon_client_request_id id, aud_error_t result) {
    self_->answers_.push_back({id, result});
  }
  static void on_monitoring(conmon_client *, uint16_t type, uint16_t direction,
                            const conmon_message_head *head, const conmon_message_body_t *) {
    // Stored as type, direction and message class, in that order; the monitoring test compares
    // against {1, 1, 0x42}.
    self_->monitored_.push_back({type, direction, conmon_message_head_get_message_class(head)});
  }
  static void on_subscriptions(conmon_client *, unsigned count,
                               const conmon_client_subscription *const *changed) {
    // Copies each record, so a test can examine it after the callback has returned.
    for (unsigned i = 0; i < count; ++i)
      self_->subscriptions_.push_back(*changed[i]);
  }

  // One pointer for the whole process, as the client's callbacks are plain functions without a
  // context argument. It is valid from create() to the end of TearDown, for one fixture at a time.
  static ConmonDomain *self_;
  aud_env *env_ = nullptr;
  dapi_core core_{};
  dapi_ddp_demux *demux_ = nullptr;
  uint8_t send_buffer_[1500] = {};
  dapi_active_domain_info active_{};
  uint32_t ddm_state_ = DAPI_DDM_CONNECTION_STATE_CONNECTED;
  // Must be changed before create() if a test wants another kind, as the standalone test does with
  // 2.
  int32_t env_kind_ = 1;
  bool has_address_ = true;
  aud_error_t send_result_ = AUD_SUCCESS;
  conmon_client_config *config_ = nullptr;
  conmon_client *client_ = nullptr;
  uint16_t component_id_ = 0;
  std::vector<Sent> sent_;
  std::vector<Answer> answers_;
  std::vector<std::vector<uint16_t>> monitored_;
  std::vector<conmon_client_subscription> subscriptions_;
};

ConmonDomain *ConmonDomain::self_ = nullptr;

// The ConMon message inside a captured control request: head and body on the heap.
Bytes control_message_of(const Sent &s) {
  // The payload opens with the length at message byte 12 and the offset at byte 14. The offset
  // counts from the start of the message, so it is applied to the whole capture.
  const uint16_t length = be16(s.message, 12);
  const uint16_t ref = be16(s.message, 14);
  return Bytes(s.message.begin() + ref, s.message.begin() + ref + length);
}

TEST_F(ConmonDomain, QueuedMessagesShareOneLookupAndGoOutInOrderOnceResolved) {
  create();
  conmon_client_request_id first = nullptr, second = nullptr;
  ASSERT_EQ(control("mic-1", &first), AUD_SUCCESS);
  ASSERT_EQ(control("MIC-1", &second, nullptr, 9), AUD_SUCCESS);   // names compare without case
  ASSERT_EQ(control("mic-1", nullptr, nullptr, 10), AUD_SUCCESS);  // no request id: no slot
  // Three messages are queued but two asked for a request id, and slots are counted by those.
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 2u);
  std::vector<Sent> sent = take();
  ASSERT_EQ(sent.size(), 1u);  // one lookup, nothing else yet
  uint32_t lookup = 0;
  uint16_t req = 0;
  ASSERT_TRUE(lookup_of(sent, "mic-1", &lookup, &req));

  resolve(lookup, req, "mic-1", 0x0a000007);
  EXPECT_TRUE(take().empty());  // never inside the lookup callback
  step();
  sent = take();
  ASSERT_EQ(sent.size(), 3u);
  uint16_t seq_prev = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].opcode, 0x2002);
    EXPECT_EQ(sent[i].device, 0x0a000007u);
    const Bytes cm = control_message_of(sent[i]);
    // The bodies were made 8, 9 and 10 bytes long so that the size tells which message this is:
    // 32, 33 and 34 bytes with the 24-byte head.
    ASSERT_EQ(cm.size(), 24u + 8 + i);
    EXPECT_EQ(be16(cm, 0), 0x1234);
    EXPECT_EQ(be16(cm, 2), 24 + 8 + i);  // total size
    EXPECT_GT(be16(cm, 4), seq_prev);    // queue order
    seq_prev = be16(cm, 4);
    EXPECT_EQ(cm[24], 1);
  }
  // The answers reach the two slots; the third message has none.
  Message reply{0x2002, sent[1].request_id, 6, {}, {}};
  // The second message is answered first, and with a different status, which shows that answers
  // are matched by request id and not by order of arrival.
  inbound(DDP_DIRECTION_RESPONSE, reply);
  reply.request_id = sent[0].request_id;
  reply.status = 0;
  inbound(DDP_DIRECTION_RESPONSE, reply);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[0].id, second);
  EXPECT_EQ(answers_[0].result, AUD_ERR_POLICY);
  EXPECT_EQ(answers_[1].id, first);
  EXPECT_EQ(answers_[1].result, AUD_SUCCESS);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);

  // Resolved now: the next message goes at once.
  ASSERT_EQ(control("mic-1", nullptr), AUD_SUCCESS);
  sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x2002);
}

TEST_F(ConmonDomain, UnresolvedMessagesFailWithNotFoundAtTheirDeadline) {
  create();
  conmon_client_request_id by_default = nullptr, own = nullptr;
  const aud_utime_t five = {5, 0};
  // The longer deadline is queued first: the shorter one still fails on time.
  ASSERT_EQ(control("gone", &own, &five), AUD_SUCCESS);
  ASSERT_EQ(control("gone", &by_default), AUD_SUCCESS);
  ASSERT_EQ(control("gone", nullptr), AUD_SUCCESS);
  // Now at 1.9 s, just short of the default deadline. The next step reaches 2.1 s, where the
  // message without its own timeout fails, and advance(3) reaches 5.1 s, past the 5 s one. The
  // third message has no id and so adds no answer.
  advance(1, 900000);
  EXPECT_TRUE(answers_.empty());
  advance(0, 200000);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].id, by_default);
  EXPECT_EQ(answers_[0].result, AUD_ERR_NOTFOUND);
  advance(3);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[1].id, own);
  EXPECT_EQ(answers_[1].result, AUD_ERR_NOTFOUND);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);
  for (const Sent &s : take())
    EXPECT_NE(s.opcode, 0x2002);
}

TEST_F(ConmonDomain, UnansweredRequestsTimeOutAndFreeTheirSlots) {
  create();
  uint32_t lookup = 0;
  uint16_t req = 0;
  ASSERT_NO_FATAL_FAILURE(resolved("mic-1", 0x0a000007));
  // Every slot taken by a request that is never answered: a control message with a time-out of its
  // own, sent at once; one queued until its name resolves a second later; registrations.
  auto register_metering = [&](conmon_client_request_id *id) {
    return conmon_client_register_monitoring_messages(client_, &ConmonDomain::on_answer, id, 1, 1,
                                                      &ConmonDomain::on_monitoring);
  };
  const aud_utime_t three = {3, 0};
  conmon_client_request_id at_once = nullptr, later = nullptr, reg = nullptr;
  ASSERT_EQ(control("mic-1", &at_once, &three), AUD_SUCCESS);
  ASSERT_EQ(control("mic-2", &later), AUD_SUCCESS);
  // Eight registrations join the two control messages and fill ten slots, so the next request is
  // refused with AUD_ERR_NOBUFS.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(register_metering(&reg), AUD_SUCCESS);
  EXPECT_EQ(register_metering(&reg), AUD_ERR_NOBUFS);
  ASSERT_TRUE(lookup_of(take(), "mic-2", &lookup, &req));
  advance(1);
  resolve(lookup, req, "mic-2", 0x0a000008);
  step();
  ASSERT_EQ(take().size(), 1u);

  // Each fails at its own time-out plus the connection time-out (10 s), counted from its sending.
  advance(8, 500000);  // 9.5 s
  EXPECT_TRUE(answers_.empty());
  advance(1);  // 10.5 s
  // The eight registrations were sent at 0 s and run out at 10 s. The mic-2 message left at 1 s
  // and runs out at 11 s; the mic-1 message has 3 s of its own and runs out at 13 s. Each check
  // falls half a second to either side.
  ASSERT_EQ(answers_.size(), 8u);
  for (const Answer &a : answers_) {
    EXPECT_EQ(a.result, AUD_ERR_TIMEDOUT);
    EXPECT_NE(a.id, at_once);
    EXPECT_NE(a.id, later);
  }
  advance(1);  // 11.5 s
  ASSERT_EQ(answers_.size(), 9u);
  EXPECT_EQ(answers_[8].id, later);
  EXPECT_EQ(answers_[8].result, AUD_ERR_TIMEDOUT);
  advance(1);  // 12.5 s
  EXPECT_EQ(answers_.size(), 9u);
  advance(1);  // 13.5 s
  ASSERT_EQ(answers_.size(), 10u);
  EXPECT_EQ(answers_[9].id, at_once);
  EXPECT_EQ(answers_[9].result, AUD_ERR_TIMEDOUT);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);
  EXPECT_EQ(register_metering(&reg), AUD_SUCCESS);
}

TEST_F(ConmonDomain, LookupFailuresFailTheQueuedMessagesWithTheMappedError) {
  // This mapping belongs to lookups and differs from the one for registrations: status 2 is an
  // invalid parameter here but "not supported" there.
  const struct {
    uint16_t status;
    aud_error_t error;
  } cases[] = {{2, AUD_ERR_INVALIDPARAMETER}, {3, AUD_ERR_INVALIDPARAMETER}, {4, AUD_ERR_SYSTEM},
               {5, AUD_ERR_INVALIDDATA},      {6, AUD_ERR_POLICY},           {7, AUD_ERR_SYSTEM}};
  create();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    answers_.clear();
    // A name per status keeps the cases apart, since each one ends with a new lookup still open
    // for its name.
    const std::string name = "dev-" + std::to_string(c.status);
    conmon_client_request_id id = nullptr;
    ASSERT_EQ(control(name.c_str(), &id), AUD_SUCCESS);
    uint32_t lookup = 0;
    uint16_t req = 0;
    ASSERT_TRUE(lookup_of(take(), name, &lookup, &req));
    Message failure{0x2009, req, c.status, {}, {}};
    inbound(DDP_DIRECTION_RESPONSE, failure);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].result, c.error);
    // The lookup is gone: the next message to the name starts a new one.
    ASSERT_EQ(control(name.c_str(), nullptr), AUD_SUCCESS);
    EXPECT_TRUE(lookup_of(take(), name, &lookup, &req));
  }
}

TEST_F(ConmonDomain, ADomainChangeFailsTheQueueAndSendsSetDomain) {
  create();
  conmon_client_request_id id = nullptr;
  ASSERT_EQ(control("mic-1", &id), AUD_SUCCESS);
  take();
  set_domain(0x77);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].result, AUD_ERR_NOTFOUND);
  std::vector<Sent> sent = take();
  const Sent *set = nullptr;
  // Other packets may go out with the domain change, so the request is searched for by opcode. The
  // pointer refers into sent and is good until sent is assigned again, which is why it is reset
  // before the second search.
  for (const Sent &s : sent)
    if (s.opcode == 0x2012)
      set = &s;
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->device, 0xFFFFFFFFu);
  EXPECT_EQ(Bytes(set->message.begin() + 12, set->message.begin() + 28), Bytes(16, 0x77));
  // Its answer is taken by the set-domain request, not by any slot.
  inbound(DDP_DIRECTION_RESPONSE, Message{0x2012, set->request_id, 0, {}, {}});
  EXPECT_EQ(answers_.size(), 1u);
  // Nothing is left queued: the old deadline passes without a second answer.
  advance(3);
  EXPECT_EQ(answers_.size(), 1u);
  // Ad hoc: 16 zero bytes.
  set_domain(0xFF);
  sent = take();
  set = nullptr;
  for (const Sent &s : sent)
    if (s.opcode == 0x2012)
      set = &s;
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(Bytes(set->message.begin() + 12, set->message.begin() + 28), Bytes(16, 0));
}

TEST_F(ConmonDomain, ConnectionLossRegistersTheLookupAgainAndDeliversTheQueue) {
  create();
  uint16_t req = 0;
  ASSERT_NO_FATAL_FAILURE(resolved("mic-1", 0x0a000007));
  // One request in flight (sent, waiting for its answer) and one queued for an unresolved name.
  conmon_client_request_id in_flight = nullptr, queued = nullptr;
  ASSERT_EQ(control("mic-1", &in_flight), AUD_SUCCESS);
  ASSERT_EQ(control("mic-2", &queued), AUD_SUCCESS);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 2u);
  take();

  // The link goes: the answer in flight never comes, so its request fails and frees its slot; the
  // queued one waits on.
  connect(false);
  // The failure is reported during connect(false) itself, with no step() needed.
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].id, in_flight);
  EXPECT_EQ(answers_[0].result, AUD_ERR_NOTCONN);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 1u);
  std::vector<Sent> sent = take();
  bool deregistered = false;
  for (const Sent &s : sent)
    deregistered |= s.opcode == 0x200A;
  EXPECT_TRUE(deregistered);
  // The address went with the link: the message waits for a new answer.
  ASSERT_EQ(control("mic-1", nullptr), AUD_SUCCESS);
  step();
  for (const Sent &s : take())
    EXPECT_NE(s.opcode, 0x2002);

  connect(true);
  uint32_t lookup2 = 0;
  ASSERT_TRUE(lookup_of(take(), "mic-1", &lookup2, &req));
  resolve(lookup2, req, "mic-1", 0x0a000009);  // the device has moved
  step();
  sent = take();
  // Just the waiting mic-1 message goes out: the request that failed at the disconnect is not sent
  // again, and mic-2 still has no address.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x2002);
  EXPECT_EQ(sent[0].device, 0x0a000009u);
}

TEST_F(ConmonDomain, RegistrationsAndSubscriptions) {
  create();
  // Vendor broadcast without a group: refused, nothing sent.
  EXPECT_EQ(conmon_client_register_monitoring_messages(client_, &ConmonDomain::on_answer, nullptr, 7, 1,
                                                       &ConmonDomain::on_monitoring),
            AUD_ERR_NOTSUPPORTED);
  EXPECT_TRUE(take().empty());

  conmon_client_request_id reg = nullptr;
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, &ConmonDomain::on_answer, &reg, 1, 1,
                                                       &ConmonDomain::on_monitoring),
            AUD_SUCCESS);
  std::vector<Sent> sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x2010);
  EXPECT_EQ(sent[0].device, 0xFFFFFFFFu);
  EXPECT_EQ(be16(sent[0].message, 12), 1);  // register
  EXPECT_EQ(be16(sent[0].message, 14), 1);  // metering
  EXPECT_EQ(Bytes(sent[0].message.begin() + 20, sent[0].message.begin() + 36), Bytes(16, kManaged));

  // DDP statuses 0 to 7 as results.
  const aud_error_t mapped[] = {AUD_SUCCESS,     AUD_ERR_FAULT,       AUD_ERR_NOTSUPPORTED,
                                AUD_ERR_VERSION, AUD_ERR_INVALIDDATA, AUD_ERR_INVALIDDATA,
                                AUD_ERR_POLICY,  AUD_ERR_FAULT};
  inbound(DDP_DIRECTION_RESPONSE, Message{0x2010, sent[0].request_id, 0, {}, {}});
  for (uint16_t status = 1; status < 8; ++status) {
    ASSERT_EQ(conmon_client_register_monitoring_messages(client_, &ConmonDomain::on_answer, &reg, 1, 1,
                                                         &ConmonDomain::on_monitoring),
              AUD_SUCCESS);
    // take() both finds the request just sent and clears the capture, so at(0) is this round's
    // registration; it throws if nothing was sent.
    inbound(DDP_DIRECTION_RESPONSE, Message{0x2010, take().at(0).request_id, status, {}, {}});
  }
  ASSERT_EQ(answers_.size(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(answers_[i].result, mapped[i]) << i;

  // A metering subscription carries the domain address; without one it fails.
  conmon_client_request_id sub = nullptr;
  ASSERT_EQ(conmon_client_subscribe(client_, &ConmonDomain::on_answer, &sub, 1, "mic-1"), AUD_SUCCESS);
  sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x2011);
  EXPECT_EQ(be16(sent[0].message, 12), 96);
  EXPECT_EQ(be32(sent[0].message, 12 + 28), 0x0a000005u);
  // Its answer fills receive subscription 1.
  inbound(DDP_DIRECTION_RESPONSE, subscription_status(0x2011, sent[0].request_id, 0, 1, "mic-1"));
  ASSERT_EQ(subscriptions_.size(), 1u);
  EXPECT_STREQ(conmon_client_subscription_get_device_name(&subscriptions_[0]), "mic-1");
  EXPECT_EQ(conmon_client_subscription_get_status(&subscriptions_[0]), 2);
  EXPECT_EQ(conmon_client_subscription_get_instance_id(&subscriptions_[0])->process_id, 0x44);
  EXPECT_EQ(conmon_client_subscription_get_connections_active(&subscriptions_[0]), 1);
  EXPECT_EQ(answers_.back().id, sub);
  EXPECT_EQ(answers_.back().result, AUD_SUCCESS);

  // The refused subscription must leave nothing behind: no packet is sent and the slot count is
  // back at zero.
  has_address_ = false;
  EXPECT_NE(conmon_client_subscribe(client_, &ConmonDomain::on_answer, &sub, 1, "mic-2"), AUD_SUCCESS);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);
}

TEST_F(ConmonDomain, PushedSubscriptionStatusesAreAnsweredAndIndexesChecked) {
  create();
  // Indexes run from 1 to 96 inclusive, the same 96 the subscribe request carries, so both ends
  // are tested together with the values just outside them.
  const struct {
    uint16_t index;
    size_t updates;
  } cases[] = {{1, 1}, {96, 1}, {0, 0}, {97, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    subscriptions_.clear();
    inbound(DDP_DIRECTION_REQUEST, subscription_status(0x2013, 0x0321, 0, c.index, "mic-1"));
    EXPECT_EQ(subscriptions_.size(), c.updates);
    std::vector<Sent> sent = take();
    ASSERT_EQ(sent.size(), 1u);  // answered either way: the status was read
    EXPECT_EQ(sent[0].direction, DDP_DIRECTION_RESPONSE);
    EXPECT_EQ(sent[0].opcode, 0x2013);
    EXPECT_EQ(sent[0].request_id, 0x0321);
  }
}

TEST_F(ConmonDomain, MonitoringIsDeliveredOnlyWithinTheConMonMessage) {
  create();
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, nullptr, nullptr, 1, 1,
                                                       &ConmonDomain::on_monitoring),
            AUD_SUCCESS);
  take();
  const Bytes good = conmon(0x0042, Bytes(8, 0xAB));
  // The good message is 32 bytes. The bad ones state a length of 20, below the 24-byte head; a
  // head total of 36, beyond the 32 carried; and a head total of 2, below the head itself. None of
  // those may reach the callback.
  const struct {
    const char *what;
    Message message;
    uint8_t direction;
    size_t delivered;
  } cases[] = {
      {"event", monitoring(0x2003, 0, 1, good, uint16_t(good.size()), "mic-1"), DDP_DIRECTION_RESPONSE, 1},
      {"request", monitoring(0x2003, 0x55, 1, good, uint16_t(good.size()), "mic-1"), DDP_DIRECTION_REQUEST,
       1},
      {"length below a head", monitoring(0x2003, 0, 1, good, 20, "mic-1"), DDP_DIRECTION_RESPONSE, 0},
      {"head total beyond the length",
       monitoring(0x2003, 0, 1, conmon(0x42, Bytes(8, 0xAB), 4), uint16_t(good.size()), "mic-1"),
       DDP_DIRECTION_RESPONSE, 0},
      {"head total below a head", monitoring(0x2003, 0, 1, conmon(0x42, Bytes(8, 0), -30), 32, "mic-1"),
       DDP_DIRECTION_RESPONSE, 0},
      {"0x2007 event", monitoring(0x2007, 0, 1, good, uint16_t(good.size()), "mic-1"), DDP_DIRECTION_RESPONSE,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    monitored_.clear();
    inbound(c.direction, c.message);
    ASSERT_EQ(monitored_.size(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(monitored_[0], (std::vector<uint16_t>{1, 1, 0x42}));
    }
  }
  // The request was answered with its id.
  bool answered = false;
  for (const Sent &s : take())
    answered |= s.direction == DDP_DIRECTION_RESPONSE && s.opcode == 0x2003 && s.request_id == 0x55;
  EXPECT_TRUE(answered);

  // A 0x2007 response with a request id reaches its slot.
  conmon_client_request_id id = nullptr;
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, &ConmonDomain::on_answer, &id, 1, 1,
                                                       &ConmonDomain::on_monitoring),
            AUD_SUCCESS);
  // Carries the request id of the registration just sent, so the client can match it to that slot
  // although the opcode is 0x2007 and not 0x2010. Status 2 then gives the same error as in the
  // registration mapping.
  Message late = monitoring(0x2007, take().at(0).request_id, 1, good, uint16_t(good.size()), "mic-1");
  late.status = 2;
  inbound(DDP_DIRECTION_RESPONSE, late);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].id, id);
  EXPECT_EQ(answers_[0].result, AUD_ERR_NOTSUPPORTED);
}

TEST_F(ConmonDomain, StandaloneHandlerRulesInAManagedDomain) {
  // Set before create() so that the client is made in this kind of environment.
  env_kind_ = 2;
  create();
  EXPECT_EQ(control("", nullptr), AUD_ERR_INVALIDSTATE);  // the local device
  // With the 24-byte head these bodies make 1424 and 1344 bytes. The first is refused and the
  // second accepted, so the size limit lies between them.
  EXPECT_EQ(control("mic-1", nullptr, nullptr, 1400), AUD_ERR_TRUNCATED);
  EXPECT_EQ(control("mic-1", nullptr, nullptr, 1320), AUD_SUCCESS);
}

}  // namespace
