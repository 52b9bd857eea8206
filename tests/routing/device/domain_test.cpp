// Routing through the Domain Manager, with routing devices on top: DDP
// request ids, relayed ARCP requests and answers, transport errors, device
// lookups by name, and the handle table.
#include "device_test_support.h"
#include "dr_domain.h"
#include "dr_handle.h"

namespace routing_device_test {
namespace {

using routing_test::arcp;
using routing_test::arcp_relay;
using routing_test::cat;
using routing_test::DdpMessage;
using routing_test::kDdpStatusErrors;
using routing_test::SentDdp;
using routing_test::str;
using routing_test::u16;
using routing_test::u32;

// Default TXT data for a lookup record, with a three-part arcp_vers. The record that must not
// resolve for its version carries a two-part "2.8" instead.
const Bytes kTxt = txt_record({"arcp_vers=2.8.13", "router_vers=1.0.0"});

// Fixture for a device reached through the Domain Manager. A test either lets open_device() start
// the lookup and answers it with answer_lookup(), or skips the lookup and sends through
// send_via_ddm(). Both paths read what went out from sent_, so both helpers clear it before the
// step whose messages matter.
class DomainPath : public DeviceTest {
 protected:
  // The managed domain is entered before the Domain Manager is reported connected, and both come
  // after the base set-up that creates set_.
  void SetUp() override {
    DeviceTest::SetUp();
    enter_managed_domain();
    set_ddm_connected(true);
  }

  // Opened by name with the Domain Manager connected: its lookup starts at once.
  dr_device *open_device(const char *name) {
    // Cleared so that the last entry of sent_ is this device's lookup, which answer_lookup() takes
    // as the message to answer.
    sent_.clear();
    dr_device *device = nullptr;
    EXPECT_EQ(AUD_SUCCESS, dr_device_open_remote(set_, name, &device));
    return device;
  }

  // A device reached through the Domain Manager with one request sent; the sent 0x2004.
  SentDdp send_via_ddm(dr_device *device, dr_request_id id) {
    // The flag and the address are written by hand, which stands in for an answered lookup: the
    // request can go out while the device's name is still unresolved.
    dr_device_set_via_ddm(device, 1);
    dr_device_set_routing_address(device, {0x0a000007, 0x1234});
    // open_device() left the lookup's own message in sent_; without this the count of one below
    // would not hold.
    sent_.clear();
    EXPECT_EQ(AUD_SUCCESS, dr_devices_send_message_via_ddm(set_, id, dr_devices_get_request_packet(set_, id),
                                                           dr_device_get_routing_address(device)));
    EXPECT_EQ(1u, sent_.size());
    // EXPECT_EQ does not leave the function, so an empty sent_ must not be indexed here.
    return sent_.empty() ? SentDdp{} : sent_[0];
  }

  // A device record as the Domain Manager's lookup answers it.
  uint16_t add_record(DdpMessage &m, uint32_t device_id, const std::string &service_type,
                      const Bytes &txt = kTxt) {
    // The record is built from its leaves upwards: every block stores the references of the blocks
    // it names, so those must have been added first. The returned reference is that of the record
    // itself.
    const uint16_t name_ref = m.add(str("mic-1"));
    const uint16_t host_ref = m.add(str("host-1"));
    // The route is the 32-bit device id followed by component 0x0002; the lookup test finds both
    // again in the device's routing address.
    const uint16_t route_ref = m.add(cat({u32(device_id), u16(0x0002)}));
    const uint16_t details_ref = m.add(cat(
        {u16(0x01 | 0x08 | 0x10 | 0x20), u16(host_ref), u16(0), u16(0), u16(route_ref), {0, 0x02}, u32(0)}));
    const uint16_t type_ref = m.add(str(service_type));
    const uint16_t txt_ref = m.add(txt);
    // The TXT length is stored next to its reference, so it must come from the same txt that was
    // added above.
    const uint16_t service_ref =
        m.add(cat({u16(0x7), u16(type_ref), u16(txt_ref), u16(uint16_t(txt.size())), u16(4440), u16(0)}));
    const uint16_t services_ref = m.add(cat({u16(1), u16(0), u16(service_ref)}));
    return m.add(cat({u16(name_ref), u16(0x3), u16(details_ref), u16(services_ref)}));
  }

  // The register response to the device's lookup, carrying one record.
  void answer_lookup(dr_device *device, uint32_t device_id, const std::string &service_type,
                     const Bytes &txt = kTxt) {
    // An ASSERT here ends this helper and not the calling test, which then goes on with an
    // unanswered lookup.
    ASSERT_FALSE(sent_.empty());
    // reg refers into sent_, which inbound() can extend with a deregister message, so it is read
    // before that call and not after it.
    const SentDdp &reg = sent_.back();
    ASSERT_EQ(0x2009, reg.opcode);
    DdpMessage m{0x2009,
                 reg.request_id,
                 0,
                 cat({Bytes(16, 0x5a), u32(dr_device_get_lookup_id(device)), u16(0x2), u16(0)}),
                 {}};
    const uint16_t ref = add_record(m, device_id, service_type, txt);
    // The record's reference is known once the record is added, so its place in the payload starts
    // as zero. It follows 16 + 4 + 2 bytes, hence indexes 22 and 23, high byte first: a reference
    // of 0x0134 is stored as 0x01, 0x34.
    m.payload[22] = uint8_t(ref >> 8);
    m.payload[23] = uint8_t(ref);
    inbound(DDP_DIRECTION_RESPONSE, m);
  }
};

// The request callback has no context argument, so results are gathered in a global. A test that
// reads it clears it first, since it outlives the single test.
std::vector<aud_error_t> g_results;
void record_result(dr_device *, dr_request_id, aud_error_t result) {
  g_results.push_back(result);
}

TEST(RoutingDomain, RequestIdsSkipZeroAndStatusesMapToErrors) {
  // Without a component core a set has no routing domain.
  aud_env *env = nullptr;
  ASSERT_EQ(AUD_SUCCESS, aud_env_new(AUD_ENV_FLAG_OWNS_LOOP, &env));
  dr_devices *set = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_devices_new_env(env, &set));  // no core: no component, no routing domain
  EXPECT_EQ(nullptr, dr_devices_get_routing_domain(set));
  // The set was created on env, so it is deleted before env is.
  EXPECT_EQ(AUD_SUCCESS, dr_devices_delete(set));
  aud_env_delete(env);

  // Several statuses share one error: 2 and 3 both give INVALIDPARAMETER, while 1, 4, 7 and the
  // far-off 0xFFFF give SYSTEM. Status 0 is not in the table; the relayed answers below use it for
  // success.
  const std::vector<std::pair<uint16_t, aud_error_t>> statuses = {
      {1, AUD_ERR_SYSTEM}, {2, AUD_ERR_INVALIDPARAMETER}, {3, AUD_ERR_INVALIDPARAMETER},
      {4, AUD_ERR_SYSTEM}, {5, AUD_ERR_INVALIDDATA},      {6, AUD_ERR_POLICY},
      {7, AUD_ERR_SYSTEM}, {0xFFFF, AUD_ERR_SYSTEM}};
  for (const auto &[status, error] : statuses) {
    EXPECT_EQ(error, routing_domain_ddp_status_to_error(status)) << status;
  }
}

TEST_F(DomainPath, DdpRequestIdsRunFromOneAndWrapPastZero) {
  routing_domain *domain = dr_devices_get_routing_domain(set_);
  EXPECT_EQ(1380, routing_domain_get_max_packet_size(domain));
  EXPECT_EQ(1, routing_domain_client_get_ddp_request_id(domain));
  // The counter is 32 bits wide because a uint16_t is always <= 0xFFFF and the loop would not end.
  // It takes the ids 2 to 65535, so the call after it shows the wrap to 1 instead of 0. ASSERT
  // stops at the first wrong id instead of reporting thousands.
  for (uint32_t expected = 2; expected <= 0xFFFF; expected++) {
    ASSERT_EQ(expected, routing_domain_client_get_ddp_request_id(domain));
  }
  EXPECT_EQ(1, routing_domain_client_get_ddp_request_id(domain));
}

TEST_F(DomainPath, RequestsTravelAsArcpRelayMessagesAndAnswersComeBack) {
  dr_device *device = open_device("mic-1");
  g_results.clear();
  dr_request_id id = request_for(device, 0x0000, record_result);
  const SentDdp sent = send_via_ddm(device, id);
  EXPECT_EQ(0x2004, sent.opcode);
  EXPECT_EQ(0x0a000007u, sent.device_id);
  EXPECT_EQ(0x1234, sent.component_id);
  EXPECT_EQ(arcp(0, 0x0000, 0), sent.arcp);
  // A packet of a managed domain is written for the relay's 1380 bytes.
  EXPECT_EQ(1380u, dgcp_packet_max_size(dr_devices_get_request_packet(set_, id)));

  const Bytes answer = arcp(0, 0x0000, 1);
  // The answer finds its request through the DDP request id of the sent message; the relay's
  // status 0 lets the ARCP bytes inside be read.
  inbound(DDP_DIRECTION_RESPONSE, arcp_relay(sent.request_id, 0, answer));
  EXPECT_EQ(std::vector<aud_error_t>{AUD_SUCCESS}, g_results) << "the ping's answer reached the device";
  EXPECT_EQ(0u, dr_devices_num_requests_in_use(set_));
}

TEST_F(DomainPath, RelayedAnswersWithoutAWholeArcpMessageAreIgnored) {
  dr_device *device = open_device("mic-1");
  g_results.clear();
  dr_request_id id = request_for(device, 0x0000, record_result);
  const SentDdp sent = send_via_ddm(device, id);
  const Bytes answer = arcp(0, 0x0000, 1);
  Bytes claims_more = answer;
  // Byte 3 carries the size the message claims for itself: 12, more than the bytes relayed.
  claims_more[3] = 12;
  const std::vector<std::pair<const char *, Bytes>> ignored = {
      {"empty", {}},
      {"one byte", {0x28}},
      {"nine bytes", Bytes(answer.begin(), answer.begin() + 9)},
      {"size above the relayed length", claims_more},
      {"a request", arcp(0, 0x0000, 0)},
  };
  // One request serves all five cases. An ignored answer must leave it waiting under the same DDP
  // request id, which is why a single request is still in use at the end.
  for (const auto &[what, bytes] : ignored) {
    inbound(DDP_DIRECTION_RESPONSE, arcp_relay(sent.request_id, 0, bytes));
    EXPECT_TRUE(g_results.empty()) << what;
  }
  EXPECT_EQ(1u, dr_devices_num_requests_in_use(set_));  // still waiting
}

TEST_F(DomainPath, DdpStatusesCompleteTheRequestWithTheirError) {
  dr_device *device = open_device("mic-1");
  for (const auto &[status, error] : kDdpStatusErrors) {
    g_results.clear();
    dr_request_id id = request_for(device, 0x0000, record_result);
    const SentDdp sent = send_via_ddm(device, id);
    // An error status counts for the request with the matching id alone; this one, one higher,
    // must leave the callback uncalled.
    inbound(DDP_DIRECTION_RESPONSE, arcp_relay(uint16_t(sent.request_id + 1), status, {}));  // another id
    EXPECT_TRUE(g_results.empty());
    inbound(DDP_DIRECTION_RESPONSE, arcp_relay(sent.request_id, status, {}));
    EXPECT_EQ(std::vector<aud_error_t>{error}, g_results) << status;
    EXPECT_EQ(0u, dr_devices_num_requests_in_use(set_));
  }
  // A preset result wins over the transport's error.
  g_results.clear();
  dr_request_id id = request_for(device, 0x0000, record_result);
  // Status 6 on its own would give AUD_ERR_POLICY. The result set here, before sending, is the one
  // the callback receives.
  dr_devices_set_request_result(set_, id, AUD_ERR_RANGE);
  const SentDdp sent = send_via_ddm(device, id);
  inbound(DDP_DIRECTION_RESPONSE, arcp_relay(sent.request_id, 6, {}));
  EXPECT_EQ(std::vector<aud_error_t>{AUD_ERR_RANGE}, g_results);
}

TEST_F(DomainPath, LookupByNameResolvesTheDeviceFromItsArcpRecord) {
  dr_device *device = open_device("mic-1");
  ASSERT_NE(0u, dr_device_get_lookup_id(device));
  answer_lookup(device, 0x0a000009, "_netaudio-arc._udp",
                txt_record({"arcp_vers=3.1.2", "router_vers=1.0.0"}));
  EXPECT_EQ(DR_DEVICE_INTERNAL_STATE_RESOLVED, dr_device_get_internal_state(device));
  EXPECT_EQ(1u, dr_device_get_via_ddm(device));
  EXPECT_EQ(0x0a000009u, dr_device_get_routing_address(device).device_id);
  EXPECT_EQ(0x0002, dr_device_get_routing_address(device).component_id);
  // 3.1.2 becomes 0x3102: one hex digit each for 3 and 1, then the low byte for 2.
  EXPECT_EQ(0x3102, dr_device_get_arcp_version(device)) << "read from the record's TXT data";
  // Resolved: the lookup is deregistered and forgotten.
  EXPECT_EQ(0x200A, sent_.back().opcode);
  EXPECT_EQ(0u, dr_device_get_lookup_id(device));
}

TEST_F(DomainPath, LookupRecordsThatDoNotResolve) {
  struct Case {
    const char *what;
    uint32_t device_id;
    const char *service;
    Bytes txt;
    dr_device_internal_state state;
    bool lookup_kept;
  };
  // The first three records are passed over and the device stays RESOLVING. A matching record with
  // device id 0 is different: it puts the device into ERROR with INVALIDDATA. In each case the
  // lookup id is kept.
  const Case cases[] = {
      {"another service type", 0x0a000009, "_netaudio-arc._tcp", kTxt, DR_DEVICE_INTERNAL_STATE_RESOLVING,
       true},
      {"the type with a trailing dot", 0x0a000009, "_netaudio-arc._udp.", kTxt,
       DR_DEVICE_INTERNAL_STATE_RESOLVING, true},
      {"unreadable arcp_vers", 0x0a000009, "_netaudio-arc._udp",
       txt_record({"arcp_vers=2.8", "router_vers=1.0.0"}), DR_DEVICE_INTERNAL_STATE_RESOLVING, true},
      {"routing address zero", 0, "_netaudio-arc._udp", kTxt, DR_DEVICE_INTERNAL_STATE_ERROR, true},
  };
  for (const Case &c : cases) {
    dr_device *device = open_device("mic-1");
    // Read before the answer, so the comparison below shows that the lookup is still the same one.
    const uint32_t lookup = dr_device_get_lookup_id(device);
    answer_lookup(device, c.device_id, c.service, c.txt);
    EXPECT_EQ(c.state, dr_device_get_internal_state(device)) << c.what;
    EXPECT_EQ(0u, dr_device_get_via_ddm(device)) << c.what;
    EXPECT_EQ(c.lookup_kept ? lookup : 0u, dr_device_get_lookup_id(device)) << c.what;
    EXPECT_EQ(0x2009, sent_.back().opcode) << c.what;  // nothing deregistered
    if (c.state == DR_DEVICE_INTERNAL_STATE_ERROR) {
      EXPECT_EQ(uint32_t{AUD_ERR_INVALIDDATA}, dr_device_get_error_code(device));
    }
    dr_device_close(device);
  }
}

TEST_F(DomainPath, AFailedLookupPutsTheDeviceIntoErrorWithItsStatus) {
  dr_device *device = open_device("mic-1");
  ASSERT_FALSE(sent_.empty());
  // A register response with a status and no payload ends the lookup itself: status 6 becomes
  // AUD_ERR_POLICY, and the device drops its lookup id.
  inbound(DDP_DIRECTION_RESPONSE, DdpMessage{0x2009, sent_.back().request_id, 6, {}, {}});
  EXPECT_EQ(DR_DEVICE_INTERNAL_STATE_ERROR, dr_device_get_internal_state(device));
  EXPECT_EQ(uint32_t{AUD_ERR_POLICY}, dr_device_get_error_code(device));
  EXPECT_STREQ("Lookup Failure", dr_device_get_error_message(device));
  EXPECT_EQ(0u, dr_device_get_lookup_id(device));
  // Closed for another reason (the device's own cancel): nothing changes.
  dr_device *other = open_device("mic-2");
  // A cancel also clears the lookup id, but it is no failure: the device stays RESOLVING instead
  // of going to ERROR.
  ASSERT_EQ(AUD_SUCCESS, routing_domain_cancel_lookup(dr_devices_get_routing_domain(set_),
                                                      dr_device_get_lookup_id(other)));
  EXPECT_EQ(DR_DEVICE_INTERNAL_STATE_RESOLVING, dr_device_get_internal_state(other));
  EXPECT_EQ(0u, dr_device_get_lookup_id(other));
}

TEST(RoutingHandles, TableOfCapacityAndRefusedDeleteWhileInUse) {
  EXPECT_EQ(nullptr, dr_handles_new(0));
  EXPECT_EQ(AUD_SUCCESS, dr_handles_delete(nullptr));
  dr_handles *table = dr_handles_new(1);
  ASSERT_NE(nullptr, table);
  int object = 0;
  // Starts at a value the table cannot hand out, so the 0 read below must have been written by the
  // allocation.
  uint16_t index = 99;
  ASSERT_EQ(AUD_SUCCESS, dr_handles_alloc(table, &object, &index));
  EXPECT_EQ(0, index);
  EXPECT_EQ(AUD_ERR_NOBUFS, dr_handles_alloc(table, &object, &index));
  EXPECT_EQ(&object, dr_handles_get(table, 0));
  // The refused delete leaves the table intact, so the same pointer can still be freed from and
  // then deleted.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dr_handles_delete(table));
  ASSERT_EQ(AUD_SUCCESS, dr_handles_free(table, 0));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_handles_free(table, 0));
  EXPECT_EQ(AUD_SUCCESS, dr_handles_delete(table));
}

}  // namespace
}  // namespace routing_device_test
