// Domain Manager device and SDP lookups: bodies by hand, and the registries
// driven through a core, a demultiplexer and captured sends.
#include "dapi_core.h"
#include "dapi_domain_lookup.h"

#include "aud_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, the order the expected messages below use: 0x1234 becomes 12 34.
Bytes u16(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}
Bytes u32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// Joins the parts end to end with no padding, so each caller answers for the alignment of its
// fields.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The terminating NUL counts as part of the piece: "mic-1" gives 6 bytes.
Bytes str(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Serves both as the domain of the queries and as the first 16 bytes of update payloads, so the
// two agree.
const Bytes kUuid(16, 0x5a);
const Bytes kDdm{0xff, 0xff, 0xff, 0xff, 0x00, 0x00};

// Assembles one message: head, payload, then heap pieces at offsets handed out as they are added.
struct MessageBuilder {
  uint16_t opcode, request_id, status;
  // Must have its final size before the first add(), because every reference handed out counts the
  // payload in. Overwriting bytes in place, as set_record_ref() does, is fine.
  Bytes payload;
  Bytes heap;

  // Returns the piece's offset from the start of the message, where 12 is the size of the head.
  // With a 24-byte payload and an empty heap, "mic-1" gets reference 36, fills 6 bytes padded to
  // 8, and the next piece gets 44.
  uint16_t add(const Bytes &piece) {
    const uint16_t ref = uint16_t(12 + payload.size() + heap.size());
    heap.insert(heap.end(), piece.begin(), piece.end());
    // Rounds the heap up to a multiple of 4 with zeros, so that the next piece starts aligned as
    // long as the payload size is a multiple of 4 too. A size of 6 becomes 8, and 8 stays 8.
    heap.resize((heap.size() + 3) & ~size_t{3}, 0);
    return ref;
  }
  // The first field covers head, payload and heap together, while the fourth covers the payload
  // alone. The difference is what lets a reference point past the payload and still lie inside the
  // message.
  Bytes bytes() const {
    return cat({u16(uint16_t(12 + payload.size() + heap.size())), u16(opcode), u16(4),
                u16(uint16_t(payload.size())), u16(request_id), u16(status), payload, heap});
  }
};

// Puts 24 bytes in front of the message, equal to the 0x0018 they begin with, so a change to the
// number of bytes here has to be matched there. The component is the one the demultiplexer
// delivers to.
Bytes packet(uint8_t direction, uint16_t component, const Bytes &message) {
  return cat({{0x00, 0x18, 0x00, 0x01, 0x10, 0x00, direction, 0x08, 0x08, 0x40, 0, 0, 0, 9},
              u16(component),
              {0x08, 0x41},
              kDdm,
              message});
}

// The update payload's 24 bytes; the caller sets the record reference afterwards.
Bytes update_payload(uint32_t lookup_id, uint16_t flags) {
  // 16 bytes of domain, 4 of lookup id, 2 of flags and 2 for the record reference, which stays 0
  // until set_record_ref() fills it. In the tests flag 0x2 comes with a device record and 0x1
  // marks the last update.
  return cat({kUuid, u32(lookup_id), u16(flags), u16(0)});
}

void set_record_ref(MessageBuilder &m, uint16_t ref) {
  // The reference sits after 16 + 4 + 2 = 22 bytes. The payload must come from update_payload() or
  // be at least 24 bytes long, as nothing here checks it.
  m.payload[22] = uint8_t(ref >> 8);
  m.payload[23] = uint8_t(ref);
}

// A device record: name, details with host and routing address, and the given services.
uint16_t add_device(MessageBuilder &m, const std::string &name,
                    const std::vector<std::string> &service_types) {
  // Pieces are added from the leaves up, since a parent can be written only once the references of
  // its children are known. The device record itself therefore comes last, and its reference is
  // the result.
  const uint16_t name_ref = m.add(str(name));
  const uint16_t host_ref = m.add(str("host-1"));
  // Six bytes: device id 0x0a000007, then component id 0x1234, as the delivery test reads them
  // back.
  const uint16_t route_ref = m.add({0x0a, 0x00, 0x00, 0x07, 0x12, 0x34});
  // A 16-byte block whose first field tells which of the others are present. The two zero
  // references belong to fields that are not announced. The values 2 and 77 come back as kind and
  // value_1.
  const uint16_t details_ref = m.add(cat(
      {u16(0x01 | 0x08 | 0x10 | 0x20), u16(host_ref), u16(0), u16(0), u16(route_ref), {0, 0x02}, u32(77)}));
  std::vector<uint16_t> refs;
  for (size_t i = 0; i < service_types.size(); ++i) {
    const uint16_t type_ref = m.add(str(service_types[i]));
    // Two letters without a NUL, "aa" for the first service and "bb" for the second, which is why
    // the service entry states the length 2 explicitly.
    const uint16_t txt_ref = m.add({uint8_t('a' + i), uint8_t('a' + i)});
    // The port is 4440 plus the index, so a test can tell which of several services of the same
    // type was kept.
    refs.push_back(
        m.add(cat({u16(0x7), u16(type_ref), u16(txt_ref), u16(2), u16(uint16_t(4440 + i)), u16(0)})));
  }
  // The count comes first, then one reference per service. Without services this is a list of
  // count 0, still referenced from the record, not a missing list.
  Bytes list = cat({u16(uint16_t(refs.size())), u16(0)});
  for (uint16_t r : refs)
    list = cat({list, u16(r)});
  const uint16_t services_ref = m.add(list);
  // The 0x3 announces both details (0x1) and services (0x2); the broken records further down set
  // just one of the two.
  return m.add(cat({u16(name_ref), u16(0x3), u16(details_ref), u16(services_ref)}));
}

// One packet that send() accepted. The message is copied, because the bytes passed to send() need
// not outlive the call.
struct Sent {
  uint16_t source_component;
  uint8_t direction;
  uint16_t opcode, request_id, status;
  Bytes message;
};

// Wires a registry to the test at both ends. What it sends passes the demultiplexer and lands in
// sent_ through send(); what inbound() feeds in passes the demultiplexer, endpoint_of() and
// on_ddp() to a registry, whose callbacks fill records_ and closed_. All of it runs synchronously,
// so a test can check the results right after the call.
class DomainLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AUD_SUCCESS, aud_env_new(0, &env_));
    // The demultiplexer has to exist before the core, which reaches it through the demux_of
    // callback.
    demux_ = dapi_ddp_demux__alloc();
    ASSERT_EQ(AUD_SUCCESS, dapi_ddp_demux__init(demux_, send_buffer_, sizeof send_buffer_));
    dapi_ddp_demux__config_set_component_id(demux_, 1);
    dapi_ddp_demux__set_get_component(demux_, &DomainLookup::endpoint_of, nullptr, this);
    dapi_ddp_demux__set_on_send_packet(demux_, &DomainLookup::send, this);
    const dapi_core_callbacks cb{this, nullptr, &DomainLookup::demux_of, nullptr, nullptr, nullptr};
    ASSERT_EQ(AUD_SUCCESS, dapi_core_initialise(&core_, env_, &cb));
    dapi_core_set_component_id_bounds(&core_, 1, 0);
    // Takes up the id before component_, which then gets 3. The lookup ids 0x0003.... and the
    // destination used by inbound() rely on that value.
    spare_ = dapi_component_new(&core_, this, nullptr, nullptr);
    component_ = dapi_component_new(&core_, this, nullptr, &DomainLookup::on_ddp);
    ASSERT_EQ(3, dapi_component_get_id(component_));
    ASSERT_EQ(AUD_SUCCESS, dapi_domain_lookup_new(env_, component_, &lookups_));
    ASSERT_EQ(AUD_SUCCESS, dapi_domain_sdp_lookup_new(env_, component_, &sdp_));
  }
  void TearDown() override {
    // Registries go first, since deleting one still sends deregistrations through the component,
    // the core and the demultiplexer. A test that deleted its registry has set the pointer to
    // null, and null is what is passed here then.
    dapi_domain_lookup_delete(lookups_);
    dapi_domain_sdp_lookup_delete(sdp_);
    dapi_component_delete(component_);
    dapi_component_delete(spare_);
    EXPECT_EQ(AUD_SUCCESS, dapi_core_terminate(&core_));
    dapi_ddp_demux__free(demux_);
    aud_env_delete(env_);
  }

  // Returns the id the registry wrote into the query. The name is copied without a length check
  // and must leave room for its NUL in the 32 bytes of q.name, so 31 characters at most.
  uint32_t register_by_name(const char *name) {
    ddp_domain_device_lookup_query q{};
    std::memcpy(&q.domain, kUuid.data(), 16);
    q.flags = DDP_DEVICE_LOOKUP_FLAG_NAME;
    std::strcpy(q.name, name);
    EXPECT_EQ(AUD_SUCCESS, dapi_domain_lookup_register_lookup(lookups_, this, &DomainLookup::on_record,
                                                              &DomainLookup::on_closed, &q));
    return q.lookup_id;
  }

  // The result is that of the demultiplexer. What the registry made of the message is in
  // process_results_, which is why the tests look there for errors.
  aud_error_t inbound(uint8_t direction, const MessageBuilder &m) {
    const Bytes bytes = packet(direction, 3, m.bytes());
    ddp_packet_read_info pr;
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
    return dapi_ddp_demux__process_inbound_packet(demux_, &pr);
  }

  static dapi_ddp_demux *demux_of(void *self) { return static_cast<DomainLookup *>(self)->demux_; }
  // Asks the core for the id at each call instead of remembering a component, so the answer
  // follows ids that have been shifted.
  static dapi_ddp_component *endpoint_of(void *self, uint16_t id) {
    return dapi_component_get_ddp_component(
        dapi_core_component_with_id(&static_cast<DomainLookup *>(self)->core_, id));
  }
  static aud_error_t send(void *self, const uint8_t *bytes, size_t length) {
    auto *t = static_cast<DomainLookup *>(self);
    // An injected failure is counted in failed_sends_ and leaves no entry in sent_, so sent_ holds
    // only packets that got through. With failures_left_ at 2, the third send succeeds.
    if (t->failures_left_ > 0) {
      --t->failures_left_;
      ++t->failed_sends_;
      return t->fail_with_;
    }
    ddp_packet_read_info pr;
    ddp_message_read_info m;
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_init_read_first_message(&pr, &m, bytes, length));
    uint16_t id = 0, status = 0;
    ddp_message_read_request_id(&m, &id);
    ddp_message_read_status(&m, &status);
    dpp_domain_packet_read_routing_headers h;
    EXPECT_EQ(AUD_SUCCESS, ddp_domain_packet_read_routing_headers(&pr, &h));
    t->sent_.push_back({h.source.component_id, ddp_packet_read_direction(&pr), m.opcode, id, status,
                        Bytes(m.head, m.head + m.length)});
    return AUD_SUCCESS;
  }
  // Both registries share one component, so messages are told apart by opcode: those from
  // DDP_OP_SDP_LOOKUP_REGISTER upward go to the SDP registry, lower ones to the device registry.
  // The result is stored through t, the fixture, which remains valid even if a callback deleted
  // the registry.
  static void on_ddp(void *self, const dapi_ddp_component__on_recv_msg *rx) {
    auto *t = static_cast<DomainLookup *>(self);
    const uint16_t op = rx->message.opcode;
    t->process_results_.push_back(op >= DDP_OP_SDP_LOOKUP_REGISTER
                                      ? dapi_domain_sdp_lookup_process_message(t->sdp_, rx)
                                      : dapi_domain_lookup_process_message(t->lookups_, rx));
  }
  static void on_record(void *self, const ddp_domain_lookup_device *record) {
    auto *t = static_cast<DomainLookup *>(self);
    // Stored before the hook runs, so the record counts even when the hook deletes the registry
    // that delivered it.
    t->records_.push_back(*record);
    if (t->on_record_)
      t->on_record_(record);
  }
  static void on_closed(void *self, uint32_t reason, uint16_t status) {
    auto *t = static_cast<DomainLookup *>(self);
    t->closed_.push_back({reason, status});
    if (t->on_closed_)
      t->on_closed_();
  }

  aud_env *env_ = nullptr;
  dapi_core core_{};
  // Handed to the demultiplexer in SetUp(), so it must live as long as demux_ does.
  uint8_t send_buffer_[1500];
  dapi_ddp_demux *demux_ = nullptr;
  dapi_component *spare_ = nullptr;
  dapi_component *component_ = nullptr;
  dapi_domain_lookup *lookups_ = nullptr;
  dapi_domain_sdp_lookup *sdp_ = nullptr;
  aud_error_t fail_with_ = AUD_SUCCESS;
  // Number of sends still to fail with fail_with_; send() counts it down. A test that sets more
  // than it uses up has to reset it, or later sends fail too.
  int failures_left_ = 0;
  int failed_sends_ = 0;
  std::vector<Sent> sent_;
  std::vector<aud_error_t> process_results_;
  std::vector<ddp_domain_lookup_device> records_;
  std::vector<std::pair<uint32_t, uint16_t>> closed_;
  // Optional hooks that let one test act from inside a callback; when empty, the callbacks just
  // record.
  std::function<void(const ddp_domain_lookup_device *)> on_record_;
  std::function<void()> on_closed_;
};

TEST_F(DomainLookup, IdsAndRegisterBody) {
  // A lookup id is the component id in the upper 16 bits and a running number from 0 in the lower
  // ones: component 3 gives 0x00030000, then 0x00030001. Request ids run separately and start at
  // 1.
  EXPECT_EQ(0x00030000u, register_by_name("mic-1"));
  EXPECT_EQ(0x00030001u, register_by_name("mic-2"));
  ASSERT_EQ(2u, sent_.size());
  EXPECT_EQ(1, sent_[0].request_id);
  EXPECT_EQ(2, sent_[1].request_id);
  EXPECT_EQ(DDP_DIRECTION_REQUEST, sent_[0].direction);
  // The length 0x34 is 52: 12 of head, 0x20 = 32 of payload and 8 for the padded name. The name's
  // reference 0x2c is 44, which is 12 + 32, the first byte after the payload.
  EXPECT_EQ(
      cat({{0x00, 0x34, 0x20, 0x09, 0x00, 0x04, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00},
           kUuid,
           {0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
           {'m', 'i', 'c', '-', '1', 0, 0, 0}}),
      sent_[0].message);
}

TEST_F(DomainLookup, RequestsFollowShiftedComponentIds) {
  register_by_name("mic-1");
  EXPECT_EQ(3, sent_.at(0).source_component);
  // Shifts component 3 to 13, or 0x0d. The next lookup id and the source address both use the new
  // value, while the running number goes on at 1 instead of starting over.
  dapi_core_update_component_ids(&core_, 10);
  EXPECT_EQ(0x000d0001u, register_by_name("mic-2"));
  EXPECT_EQ(13, sent_.at(1).source_component);
}

TEST_F(DomainLookup, QueryBodies) {
  uint8_t buf[256];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ddp_domain_device_lookup_query q{};
  q.lookup_id = 0x01020304;
  q.flags = DDP_DEVICE_LOOKUP_FLAG_ID64 | DDP_DEVICE_LOOKUP_FLAG_VALUE;
  q.value = 0x0506;
  // Copied as raw bytes, so the same eight bytes in the same order are expected in the body,
  // whatever the byte order of the host.
  std::memcpy(&q.id64, "\x4b\x65\x73\x74\x00\x00\x00\x01", 8);
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, DDP_OP_DEVICE_LOOKUP_REGISTER, 1));
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_device_lookup_query_register_payload_write(&mw, &q));
  // Flags 0x5 combine id and value. The name reference is 0 because no name is asked for, and the
  // id's reference 0x2c is 44, just behind the 32-byte payload. The value 0x0506 is written
  // inline.
  EXPECT_EQ(cat({Bytes(16, 0), {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x2c,
                                0x00, 0x00, 0x05, 0x06, 0x4b, 0x65, 0x73, 0x74, 0x00, 0x00, 0x00, 0x01}}),
            Bytes(mw.payload, pw.buf + pw.length));

  // A name of exactly 32 characters is refused.
  q.flags = DDP_DEVICE_LOOKUP_FLAG_NAME;
  // Fills the whole array and leaves no NUL, so the writer has to bound its search for the end of
  // the name by the array size.
  std::memset(q.name, 'n', sizeof q.name);
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, DDP_OP_DEVICE_LOOKUP_REGISTER, 1));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_domain_device_lookup_query_register_payload_write(&mw, &q));

  ddp_domain_sdp_lookup_query s{};
  s.lookup_id = 0x00030000;
  s.flags = DDP_SDP_LOOKUP_FLAG_SESSIONS;
  // With the sessions flag, 2 is refused and 1 accepted. The second attempt goes into the same
  // message, so the comparison after it also shows that the refused write left no bytes behind.
  s.value = 2;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, DDP_OP_SDP_LOOKUP_REGISTER, 1));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_domain_sdp_lookup_query_register_payload_write(&mw, &s));
  s.value = 1;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_sdp_lookup_query_register_payload_write(&mw, &s));
  EXPECT_EQ(cat({Bytes(16, 0), {0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0}}),
            Bytes(mw.payload, pw.buf + pw.length));
}

TEST_F(DomainLookup, FailedRegisterClosesWithItsStatus) {
  register_by_name("mic-1");
  // Request id 1 is that of the registration just sent, and it is all that links this response to
  // the lookup: the payload is empty. Status 7 has to reach the closed callback unchanged.
  MessageBuilder m{DDP_OP_DEVICE_LOOKUP_REGISTER, 1, 7, {}, {}};
  EXPECT_EQ(AUD_SUCCESS, inbound(DDP_DIRECTION_RESPONSE, m));
  // A failed registration is still a message processed correctly, so the result is success and the
  // failure shows up only in the closed callback.
  EXPECT_EQ(std::vector<aud_error_t>{AUD_SUCCESS}, process_results_);
  EXPECT_TRUE(records_.empty());
  ASSERT_EQ(1u, closed_.size());
  EXPECT_EQ(uint32_t{DAPI_DOMAIN_LOOKUP_CLOSED_FAILED}, closed_[0].first);
  EXPECT_EQ(7, closed_[0].second);
  // No lookup carries that request id any more.
  inbound(DDP_DIRECTION_RESPONSE, m);
  EXPECT_EQ(AUD_ERR_NOTFOUND, process_results_.back());
}

TEST_F(DomainLookup, RegisterResponseDeliversTheRecord) {
  const uint32_t id = register_by_name("mic-1");
  MessageBuilder m{DDP_OP_DEVICE_LOOKUP_REGISTER, 1, 0, update_payload(id, 0x2), {}};
  // Indexes 0 and 2 carry the same type, index 1 a type that sets no bit in the mask, and index 3
  // the other known type. The expected ports are thus 4440 + 0 and 4440 + 3.
  set_record_ref(
      m, add_device(m, "mic-1",
                    {"_netaudio-arc._udp", "_other._udp", "_netaudio-arc._udp", "_netaudio-cmc._udp"}));
  inbound(DDP_DIRECTION_RESPONSE, m);
  ASSERT_EQ(AUD_SUCCESS, process_results_.at(0));
  ASSERT_EQ(1u, records_.size());
  const ddp_domain_lookup_device &d = records_[0];
  EXPECT_STREQ("mic-1", d.name);
  EXPECT_STREQ("host-1", d.host_name);
  EXPECT_EQ(1, d.details_present);
  EXPECT_EQ(2, d.kind);
  EXPECT_EQ(77u, d.value_1);
  EXPECT_EQ(0x0a000007u, d.routing_address.device_id);
  EXPECT_EQ(0x1234, d.routing_address.component_id);
  EXPECT_EQ(DDP_LOOKUP_SERVICES_ARCP | DDP_LOOKUP_SERVICES_CONMON, d.services_mask);
  // The first of the two ARCP services is kept.
  EXPECT_EQ(4440, d.services[DDP_LOOKUP_SERVICE_ARCP].port);
  EXPECT_EQ(4443, d.services[DDP_LOOKUP_SERVICE_CONMON].port);
  // The update lacks flag 0x1, so the lookup stays open after its first record.
  EXPECT_TRUE(closed_.empty());
}

TEST_F(DomainLookup, PushedLastUpdateDeliversClosesAndAnswers) {
  const uint32_t id = register_by_name("mic-1");
  // Drops the registration request, so that sent_[0] below is the answer.
  sent_.clear();
  // Flags 0x3 carry a record and mark it as the last one. Unlike a response, a pushed request is
  // matched by the lookup id in its payload; its request id 0x0777 is just echoed in the answer.
  MessageBuilder m{DDP_OP_DEVICE_LOOKUP_UPDATE, 0x0777, 0, update_payload(id, 0x3), {}};
  set_record_ref(m, add_device(m, "mic-1", {}));
  inbound(DDP_DIRECTION_REQUEST, m);
  ASSERT_EQ(1u, records_.size());
  ASSERT_EQ(1u, closed_.size());
  EXPECT_EQ(uint32_t{DAPI_DOMAIN_LOOKUP_CLOSED_FINISHED}, closed_[0].first);
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(DDP_DIRECTION_RESPONSE, sent_[0].direction);
  // A bare 12-byte head: length 0x0c, the opcode of the update, payload length 0, the echoed
  // request id and status 0.
  EXPECT_EQ((Bytes{0x00, 0x0c, 0x20, 0x0b, 0x00, 0x04, 0x00, 0x00, 0x07, 0x77, 0x00, 0x00}),
            sent_[0].message);
}

TEST_F(DomainLookup, PushedUpdatesThatFindNothing) {
  register_by_name("mic-1");
  const struct {
    const char *what;
    MessageBuilder message;
    uint16_t status;
  } cases[] = {
      {"unknown lookup", {DDP_OP_DEVICE_LOOKUP_UPDATE, 5, 0, update_payload(0x00039999, 0x0), {}}, 5},
      {"short body", {DDP_OP_DEVICE_LOOKUP_UPDATE, 6, 0, Bytes(20, 0), {}}, 5},
      {"other opcode", {DDP_OP_DEVICE_LOOKUP_DEREGISTER, 7, 0, Bytes(4, 0), {}}, 2},
  };
  // Each request must be answered exactly once, under its own request id, even if it cannot be
  // used. An unknown id and a body of 20 bytes instead of 24 give status 5, an opcode not handled
  // as a push gives 2.
  for (const auto &c : cases) {
    sent_.clear();
    inbound(DDP_DIRECTION_REQUEST, c.message);
    ASSERT_EQ(1u, sent_.size()) << c.what;
    EXPECT_EQ(c.message.request_id, sent_[0].request_id) << c.what;
    EXPECT_EQ(c.status, sent_[0].status) << c.what;
  }
  EXPECT_TRUE(records_.empty());
  // The registered lookup is untouched by updates meant for others.
  EXPECT_TRUE(closed_.empty());
}

TEST_F(DomainLookup, BrokenRecordsAreRefused) {
  const uint32_t id = register_by_name("mic-1");
  const std::string name32(32, 'n');
  // All three responses in this test use request id 1, the one of the registration. They must fail
  // with AUD_ERR_INVALIDDATA, not with the AUD_ERR_NOTFOUND that an unknown request id gives.
  MessageBuilder m{DDP_OP_DEVICE_LOOKUP_REGISTER, 1, 0, update_payload(id, 0x2), {}};
  set_record_ref(m, add_device(m, name32, {}));
  inbound(DDP_DIRECTION_RESPONSE, m);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, process_results_.at(0));

  // A services list whose count runs past the message.
  MessageBuilder l{DDP_OP_DEVICE_LOOKUP_REGISTER, 1, 0, update_payload(id, 0x2), {}};
  const uint16_t name_ref = l.add(str("x"));
  // A count of 40 needs 4 + 80 bytes from offset 40, so up to 124, but the message ends at 52.
  const uint16_t list_ref = l.add(cat({u16(40), u16(0)}));
  set_record_ref(l, l.add(cat({u16(name_ref), u16(0x2), u16(0), u16(list_ref)})));
  inbound(DDP_DIRECTION_RESPONSE, l);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, process_results_.at(1));

  // 8 bytes of details at the message end that announce a routing address, whose reference lies beyond.
  MessageBuilder d{DDP_OP_DEVICE_LOOKUP_REGISTER, 1, 0, update_payload(id, 0x2), {}};
  const uint16_t dev_name = d.add(str("x"));
  // The reference the next add() will return, worked out beforehand because the record must name
  // the details that follow it. Here it is 12 + 24 + 4 = 40; the record takes 8 bytes, so the
  // details start at 48 and the message ends at 56. The routing reference would be at offset 8 of
  // the details, which is exactly 56.
  const uint16_t record = uint16_t(12 + d.payload.size() + d.heap.size());
  d.add(cat({u16(dev_name), u16(0x1), u16(uint16_t(record + 8)), u16(0)}));
  d.add(cat({u16(0x08), u16(0), u16(0), u16(0)}));
  set_record_ref(d, record);
  inbound(DDP_DIRECTION_RESPONSE, d);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, process_results_.at(2));
  EXPECT_TRUE(records_.empty());
}

TEST_F(DomainLookup, DeregisterAndDelete) {
  const uint32_t a = register_by_name("mic-1");
  const uint32_t b = register_by_name("mic-2");
  const uint32_t c = register_by_name("mic-3");
  sent_.clear();
  EXPECT_EQ(AUD_SUCCESS, dapi_domain_lookup_deregister_lookup(lookups_, a));
  EXPECT_EQ(AUD_ERR_NOTFOUND, dapi_domain_lookup_deregister_lookup(lookups_, a));
  ASSERT_EQ(1u, closed_.size());
  EXPECT_EQ(uint32_t{DAPI_DOMAIN_LOOKUP_CLOSED_DEREGISTERED}, closed_[0].first);
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(DDP_OP_DEVICE_LOOKUP_DEREGISTER, sent_[0].opcode);
  // Request id 4 follows the three registrations. The body is just the lookup id, making 12 + 4 =
  // 16 bytes.
  EXPECT_EQ(cat({{0x00, 0x10, 0x20, 0x0a, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00}, u32(a)}),
            sent_[0].message);

  // Deleting the registry sends the other two deregistrations and calls nobody.
  sent_.clear();
  dapi_domain_lookup_delete(lookups_);
  // Keeps TearDown() from deleting the registry a second time.
  lookups_ = nullptr;
  ASSERT_EQ(2u, sent_.size());
  // Skipping the 12-byte head leaves the lookup id. The remaining lookups are deregistered in the
  // order they were registered.
  EXPECT_EQ(u32(b), Bytes(sent_[0].message.begin() + 12, sent_[0].message.end()));
  EXPECT_EQ(u32(c), Bytes(sent_[1].message.begin() + 12, sent_[1].message.end()));
  EXPECT_EQ(1u, closed_.size());
}

TEST_F(DomainLookup, DeregisterAllReportsSendErrorsButForgetsEverything) {
  register_by_name("mic-1");
  register_by_name("mic-2");
  fail_with_ = AUD_ERR_INVALIDSTATE;
  // One failure for each lookup: a count of two shows that the first error does not end the loop
  // and that this error is not retried.
  failures_left_ = 2;
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_domain_lookup_deregister_all(lookups_));
  EXPECT_EQ(2, failed_sends_);
  // Nothing is left to send, so the call succeeds although the earlier deregistrations never got
  // out.
  EXPECT_EQ(AUD_SUCCESS, dapi_domain_lookup_deregister_all(lookups_));
  EXPECT_EQ(AUD_ERR_NOTFOUND, dapi_domain_lookup_deregister_lookup(lookups_, 0x00030000));
  // Unlike deregistering a single lookup, dropping all of them runs no closed callback.
  EXPECT_TRUE(closed_.empty());
}

TEST_F(DomainLookup, ClosedCallbackRemovesAnotherLookup) {
  const uint32_t a = register_by_name("mic-1");
  const uint32_t b = register_by_name("mic-2");
  on_closed_ = [&] {
    on_closed_ = nullptr;
    EXPECT_EQ(AUD_SUCCESS, dapi_domain_lookup_deregister_lookup(lookups_, b));
  };
  EXPECT_EQ(AUD_SUCCESS, dapi_domain_lookup_deregister_lookup(lookups_, a));
  // One close for each lookup, the second coming from the deregistration made inside the first
  // one's callback.
  EXPECT_EQ(2u, closed_.size());
  EXPECT_EQ(AUD_ERR_NOTFOUND, dapi_domain_lookup_deregister_lookup(lookups_, b));
}

TEST_F(DomainLookup, RegistryDeletedInsideARecordCallback) {
  const uint32_t id = register_by_name("mic-1");
  register_by_name("mic-2");
  on_record_ = [&](const ddp_domain_lookup_device *) {
    dapi_domain_lookup_delete(lookups_);
    lookups_ = nullptr;
  };
  sent_.clear();
  // Flags 0x3 ask for a close and an answer after the record, so work remains when the callback
  // returns. That is the moment the deleted registry must no longer be touched.
  MessageBuilder m{DDP_OP_DEVICE_LOOKUP_UPDATE, 9, 0, update_payload(id, 0x3), {}};
  set_record_ref(m, add_device(m, "mic-1", {}));
  inbound(DDP_DIRECTION_REQUEST, m);
  EXPECT_EQ(1u, records_.size());
  EXPECT_TRUE(closed_.empty());
  // Two deregistrations, and no answer from a registry that is gone.
  EXPECT_EQ(2u, sent_.size());
}

TEST_F(DomainLookup, RegisterRetriesATimeOutAFewTimesOnly) {
  fail_with_ = AUD_ERR_TIMEDOUT;
  failures_left_ = 1;
  // The retry belongs to the same registration, so the lookup id is still the first one.
  EXPECT_EQ(0x00030000u, register_by_name("mic-1"));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(2, sent_[0].request_id);  // the retry takes a new request id

  // A send queue that never frees up ends the registration instead of the thread.
  sent_.clear();
  failed_sends_ = 0;
  failures_left_ = 100;
  ddp_domain_device_lookup_query q{};
  EXPECT_EQ(AUD_ERR_TIMEDOUT, dapi_domain_lookup_register_lookup(lookups_, this, nullptr, nullptr, &q));
  // Three attempts in all, although 100 failures were on offer.
  EXPECT_EQ(3, failed_sends_);
  // Lets sends work again, for the deregistration that TearDown() causes for "mic-1".
  failures_left_ = 0;
  // A registration that failed leaves no entry behind under the id in the query.
  EXPECT_EQ(AUD_ERR_NOTFOUND, dapi_domain_lookup_deregister_lookup(lookups_, q.lookup_id));
}

TEST_F(DomainLookup, SdpLookupDeliversSessions) {
  ddp_domain_sdp_lookup_query q{};
  q.flags = DDP_SDP_LOOKUP_FLAG_SESSIONS;
  q.value = 1;
  std::vector<std::pair<std::string, std::string>> sessions;
  // The callbacks below are lambdas without captures, as plain function pointers are needed, so
  // all they touch comes through this context. It must outlive the lookup, which here ends with
  // the last update.
  struct Ctx {
    std::vector<std::pair<std::string, std::string>> *sessions;
    std::vector<uint32_t> reasons;
  } ctx{&sessions, {}};
  ASSERT_EQ(
      AUD_SUCCESS,
      dapi_domain_sdp_lookup_register_lookup(
          sdp_, &ctx,
          [](void *c, const ddp_domain_lookup_sdp *r) {
            // Copies the strings, so they can be compared after inbound() has released the packet.
            // A field that is absent may be null and is stored as an empty string.
            static_cast<Ctx *>(c)->sessions->emplace_back(r->session_name ? r->session_name : "",
                                                          r->sdp_text ? r->sdp_text : "");
          },
          [](void *c, uint32_t reason, uint16_t) { static_cast<Ctx *>(c)->reasons.push_back(reason); }, &q));
  EXPECT_EQ(0x00030000u, q.lookup_id);
  EXPECT_EQ(DDP_OP_SDP_LOOKUP_REGISTER, sent_.at(0).opcode);

  // For SDP lookups the record comes with flag 0x4 where device updates use 0x2; 0x1 again marks
  // the last update.
  MessageBuilder m{DDP_OP_SDP_LOOKUP_UPDATE, 3, 0, update_payload(q.lookup_id, 0x4 | 0x1), {}};
  const uint16_t name = m.add(str("stream"));
  const uint16_t text = m.add(str("v=0"));
  set_record_ref(m, m.add(cat({u16(0x3), u16(name), u16(text)})));
  inbound(DDP_DIRECTION_REQUEST, m);
  ASSERT_EQ(1u, sessions.size());
  EXPECT_EQ("stream", sessions[0].first);
  EXPECT_EQ("v=0", sessions[0].second);
  EXPECT_EQ(std::vector<uint32_t>{DAPI_DOMAIN_LOOKUP_CLOSED_FINISHED}, ctx.reasons);
  // The update is answered under its own opcode with status 0, as for device lookups.
  EXPECT_EQ(DDP_OP_SDP_LOOKUP_UPDATE, sent_.back().opcode);
  EXPECT_EQ(0, sent_.back().status);
}

}  // namespace
