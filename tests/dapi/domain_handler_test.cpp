// The domain handler end to end against the fake Domain Manager: identify
// and login in both versions, the three trust paths of the channel, domain
// lists, keepalives, DDP relay, channel loss, refused handshakes and
// reconnects, and the blocking connect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TlsVerify.h"
#include "dapi.h"
#include "dapi_auth.h"
#include "dapi_component.h"
#include "dapi_core.h"
#include "dapi_utils.h"
#include "ddm_channel_server.h"
#include "aud_interface.h"
#include "fake_dns_server.h"
#include "fake_domain_manager.h"
#include "stack_stepper.h"
#include "test_pki.h"

namespace {

using hostsim::DdmChannelSession;
using hostsim::DdmDomain;

// Makes one entry of the fake's domain list. Read with the first byte lowest, caps is 0x10000005
// and valid_caps 0x10000007: kinds 0, 2 and 28 are granted, while kind 1 is valid but not granted
// and so must be cleared on the client side.
DdmDomain domain(uint16_t id, uint8_t uuid_byte, const std::string &name, uint32_t policy_flags = 0,
                 uint32_t access_policy = 0) {
  DdmDomain d;
  d.id16 = id;
  d.uuid = hostsim::ddm_uuid_of(uuid_byte);
  d.name = name;
  d.ptp_v1_subdomain = "_DFLT";
  d.role_name = "Operator";
  d.policy_flags = policy_flags;
  d.access_policy = access_policy;
  d.caps = {0x05, 0x00, 0x00, 0x10};
  d.valid_caps = {0x07, 0x00, 0x00, 0x10};
  return d;
}

// Fills the whole identifier with one byte. The tests count on this being the value that
// ddm_uuid_of gives the fake for the same byte, so uuid_of(0xA1) finds "studio".
daved_domain_uuid uuid_of(uint8_t b) {
  daved_domain_uuid u;
  std::memset(&u, b, sizeof u);
  return u;
}

// One host callback, with the handler's state as it was during the call. Reading the state later
// could show a newer one.
struct Notification {
  uint32_t flags;
  aud_error_t error;
  unsigned state;
};

// The change callback receives no user pointer, so the callbacks reach the running test through
// globals. SetUp aims them at the fixture's vectors, which are members and therefore still exist
// while TearDown deletes the component and the handler.
std::vector<Notification> *g_notifications = nullptr;

void on_changes(const ddh_changes *changes) {
  daved_domain_handler *h = ddh_changes_get_domain_handler(changes);
  g_notifications->push_back({ddh_changes_get_change_flags(changes), ddh_changes_get_error(changes),
                              daved_domain_handler_get_state(h)});
}

std::vector<dapi_component_event> *g_events = nullptr;
std::vector<std::vector<uint8_t>> *g_received = nullptr;

void component_event(dapi_component *, const dapi_component_event *event) {
  g_events->push_back(*event);
}

void component_receive(void *, const dapi_ddp_component__on_recv_msg *msg) {
  const ddp_message_read_info *m = dapi_ddp_component__on_recv_msg_get_message(msg);
  // Copies the message from its head, header included, so the bytes can be examined after the
  // callback has returned.
  const auto *bytes = reinterpret_cast<const uint8_t *>(m->head);
  g_received->push_back(std::vector<uint8_t>(bytes, bytes + m->length));
}

enum class Trust { PinnedKey, Native, V1BuiltinCa };

// Runs a real handler against the fake Domain Manager. A test may change config_ or the channel
// identity, then calls start(), which builds the server and the dapi objects, and usually
// connect(). The client side moves when the test steps rt_; its callbacks fill notifications_,
// events_ and received_, which tests clear before the step they want to observe.
class DomainHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    g_notifications = &notifications_;
    g_events = &events_;
    g_received = &received_;
    const auto &pki = daved_test::TestPki::get();
    // These trust settings are not tied to api_, so they are put in place before it exists, and
    // TearDown has to take them back.
    dapi_auth__set_builtin_trust_for_testing(pki.builtinRoot.certPem().c_str(),
                                             pki.v1PinLeaf.fingerprint().c_str());
    tls_verify_set_native_trust_anchors(pki.platformRoot.certPem().c_str());
    dm_.setCredentials("user", "secret", "token-1");
    config_.token = "token-1";
    // Policy flags and access policy differ between the two domains (9 and 3 against 2 and 1), so
    // that both ways of translating them are covered.
    config_.domains = {domain(10, 0xA1, "studio", 9, 3), domain(20, 0xA2, "stage", 2, 1)};
  }
  void TearDown() override {
    // The component was created on the core of api_, so it goes first. It is still null when
    // start() did not get as far as creating it.
    if (component_ != nullptr) {
      dapi_component_delete(component_);
    }
    dapi_delete(api_);
    // Null removes the test roots and the pin; otherwise they would carry over into later tests of
    // the same process.
    dapi_auth__set_builtin_trust_for_testing(nullptr, nullptr);
    tls_verify_set_native_trust_anchors(nullptr);
  }

  // Sets up both ends in order: identities, protocol versions and the HTTP answer are in place
  // before dm_.start(), and the dapi objects come after it. What a test changes in config_ or
  // channel_identity_override_ must be set before this call, which reads both.
  void start(Trust trust, int version, int keepalive = 0) {
    const auto &pki = daved_test::TestPki::get();
    hostsim::FakeDomainManager::Identity https, channel;
    switch (trust) {
      case Trust::PinnedKey:
        // The channel shows the same key as the HTTPS side. PinnedKeyMismatchOnTheChannelFails
        // covers the opposite case.
        https = {pki.builtinLeaf.certPem(), pki.builtinLeaf.keyPem()};
        channel = https;
        break;
      case Trust::Native:
        // The client is given just the platform root as its anchor, so the intermediate has to
        // travel with the leaf to complete the chain.
        https = {daved_test::chainPem({&pki.platformLeaf, &pki.platformIntermediate}),
                 pki.platformLeaf.keyPem()};
        channel = https;
        break;
      case Trust::V1BuiltinCa:
        // The identify key is the version-1 pin; the channel is checked
        // against the built-in CA only, so another key signed by it passes.
        https = {pki.v1PinLeaf.certPem(), pki.v1PinLeaf.keyPem()};
        channel = {pki.builtinLeafOtherKey.certPem(), pki.builtinLeafOtherKey.keyPem()};
        break;
    }
    dm_.setHttpsIdentity(https);
    // An empty certificate chain means that no override was set, and the identity that belongs to
    // the trust path is used.
    dm_.setChannelIdentity(channel_identity_override_.certChainPem.empty() ? channel
                                                                           : channel_identity_override_);
    dm_.setChannelProtocolVersions({version});
    // The version is captured by value because the handler is called long after start() has
    // returned.
    dm_.onHttp("GET", "/dapi", [version](const hostsim::FakeHttpRequest &) {
      return hostsim::FakeHttpResponse{200, "application/json", version == 2 ? "[\"v2\"]" : "[\"v1\"]"};
    });
    config_.protocol_version = version;
    server_ = std::make_unique<hostsim::DdmChannelServer>(dm_, config_);
    dm_.start();
    ddh_config ddh = {keepalive};
    dapi_config cfg = {&ddh};
    ASSERT_EQ(dapi_new_config(&cfg, &api_), AUD_SUCCESS);
    h_ = dapi_get_domain_handler(api_);
    rt_ = dapi_get_runtime(api_);
    daved_domain_handler_set_event_fn(h_, on_changes);
    component_ = dapi_component_new(aud_env_get_dapi_core(dapi_get_env(api_)), this, component_event,
                                    component_receive);
    ASSERT_NE(component_, nullptr);
    dapi_component_set_events_enable(component_, 1);
  }

  // Returns true once connected. A failed attempt falls back to DISCOVERED, so waiting for either
  // state reports a failure at once instead of after the full 60 seconds; the last comparison
  // tells the two apart. set_manual_ddm also leaves the handler in DISCOVERED, hence the check for
  // CONNECTING first: without it, the wait could end on the old state.
  bool connect(const char *host = "localhost") {
    EXPECT_EQ(daved_domain_handler_set_manual_ddm(h_, host, dm_.httpsPort()), AUD_SUCCESS);
    EXPECT_EQ(daved_domain_handler_connect(h_, "user", "secret"), AUD_SUCCESS);
    EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_CONNECTING);
    return daved_test::step_until(
               rt_,
               [&] {
                 unsigned s = daved_domain_handler_get_state(h_);
                 return s == DDH_STATE_CONNECTED || s == DDH_STATE_DISCOVERED;
               },
               60000) &&
           daved_domain_handler_get_state(h_) == DDH_STATE_CONNECTED;
  }

  // Lists names in index order. Index 0 is the ad-hoc domain, whose name is empty, so the domains
  // of the Domain Manager start at index 1.
  std::vector<std::string> available_names() {
    std::vector<std::string> names;
    for (unsigned i = 0; i < daved_domain_handler_num_available_domains(h_); ++i) {
      names.push_back(daved_domain_handler_available_domain_at(h_, i)->info.name);
    }
    return names;
  }

  // Joins the flags of all notifications since the last clear, so a test need not know over how
  // many callbacks a change was spread.
  uint32_t all_flags() const {
    uint32_t f = 0;
    for (const auto &n : notifications_) {
      f |= n.flags;
    }
    return f;
  }

  daved_test::ClockOffsetGuard clock_guard_;
  hostsim::FakeDomainManager dm_;
  DdmChannelSession::Config config_;
  hostsim::FakeDomainManager::Identity channel_identity_override_;
  // Built on dm_ and declared after it, so it is destroyed first. Keep that order when adding
  // members.
  std::unique_ptr<hostsim::DdmChannelServer> server_;
  dapi *api_ = nullptr;
  daved_domain_handler *h_ = nullptr;
  daved_runtime *rt_ = nullptr;
  dapi_component *component_ = nullptr;
  std::vector<Notification> notifications_;
  std::vector<dapi_component_event> events_;
  std::vector<std::vector<uint8_t>> received_;
};

TEST_F(DomainHandler, Version2ConnectsWithAPinnedKeyAndFollowsTheDomainList) {
  start(Trust::PinnedKey, 2);
  ASSERT_TRUE(connect());
  auto session = server_->latest();
  ASSERT_NE(session, nullptr);
  // Version 2 opens with a hello before the handshake; the version 1 test expects no hello at all.
  EXPECT_EQ(session->hellos(), 1);
  EXPECT_EQ(session->handshakes(), 1);
  EXPECT_EQ(session->last_token(), "token-1");
  EXPECT_EQ(available_names(), (std::vector<std::string>{"", "studio", "stage"}));
  EXPECT_EQ(dapi_component_get_ddm_connection_state(component_), DAPI_DDM_CONNECTION_STATE_CONNECTED);

  // Policy flags 9 stay 9; 2 becomes 4. Access policy 3 starts from all bits.
  const daved_domain_info_extended *studio = daved_domain_handler_available_domain_at(h_, 1);
  const daved_domain_info_extended *stage = daved_domain_handler_available_domain_at(h_, 2);
  EXPECT_EQ(studio->domain_policy, 9u);
  EXPECT_EQ(stage->domain_policy, 4u);
  EXPECT_EQ(stage->info.access_policy_id, 1u);
  // caps 05 00 00 10, valid 07 00 00 10: kinds 0 and 2 set, 1 cleared, 28 set.
  EXPECT_EQ(stage->access_permissions, 0x1u | (1u << 1) | (1u << 3) | (1u << 29));
  // Kind k sits at bit k + 1. Kind 1 is valid but not granted, so bit 2 is cleared; bits 1, 3 and
  // 29 were already on. Kinds that are not marked valid keep their starting value.
  EXPECT_EQ(studio->access_permissions, 0xFFFFFFFFu & ~(1u << 2));
  EXPECT_STREQ(studio->info.role_name, "Operator");
  EXPECT_STREQ(studio->info.ptp_v1_subdomain_name, "_DFLT");

  aud_sockaddr far{}, near{};
  // The two calls return opposite ends of the channel. The handler gives the Domain Manager's
  // address, with the channel port; the component gives this end's, also on loopback but with
  // another port.
  ASSERT_EQ(daved_domain_handler_get_domain_address(h_, 1, &far), AUD_SUCCESS);
  EXPECT_EQ(aud_sockaddr_port(&far), dm_.channelPort());
  EXPECT_EQ(far.inet.addr, htonl(INADDR_LOOPBACK));
  ASSERT_EQ(dapi_component_get_domain_address(component_, 0, &near), AUD_SUCCESS);
  EXPECT_EQ(near.inet.addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(aud_sockaddr_port(&near), dm_.channelPort());

  const char *identity = nullptr;
  ASSERT_EQ(daved_domain_handler_get_identity(h_, &identity), AUD_SUCCESS);
  // The identity is the fingerprint of the certificate that the HTTPS side presented.
  EXPECT_EQ(std::string(identity), daved_test::TestPki::get().builtinLeaf.fingerprint());

  // Choosing a domain moves the component; the host is not told of its own change.
  notifications_.clear();
  events_.clear();
  ASSERT_EQ(daved_domain_handler_set_current_domain_by_uuid(h_, uuid_of(0xA1)), AUD_SUCCESS);
  EXPECT_TRUE(notifications_.empty());
  EXPECT_STREQ(daved_domain_handler_get_current_domain(h_).name, "studio");
  daved_domain_uuid uuid = dapi_component_get_domain_uuid(component_);
  const daved_domain_uuid studio_uuid = uuid_of(0xA1);
  EXPECT_EQ(std::memcmp(&uuid, &studio_uuid, sizeof uuid), 0);
  EXPECT_EQ(daved_domain_handler_set_current_domain_by_uuid(h_, uuid_of(0xEE)), AUD_ERR_NOTFOUND);

  // A changed list: "stage" changes, a domain is added; then "studio" goes.
  session->set_domains(
      {domain(10, 0xA1, "studio", 9, 3), domain(20, 0xA2, "stage", 1, 1), domain(30, 0xA3, "booth")});
  session->push_domain_list();
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return all_flags() & DDH_CHANGE_DOMAIN_LIST; }));
  EXPECT_EQ(available_names(), (std::vector<std::string>{"", "studio", "stage", "booth"}));
  // "studio" is the current domain and is unchanged in the new list, so the host hears of the list
  // but not of a new current domain.
  EXPECT_EQ(all_flags() & DDH_CHANGE_CURRENT_DOMAIN, 0u);

  notifications_.clear();
  session->set_domains({domain(20, 0xA2, "stage", 1, 1)});
  session->push_domain_list();
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return !notifications_.empty(); }));
  // Losing the current domain and the new list arrive in one notification. The handler falls back
  // to the ad-hoc domain and takes the component with it.
  EXPECT_EQ(notifications_[0].flags, DDH_CHANGE_DOMAIN_LIST | DDH_CHANGE_CURRENT_DOMAIN);
  EXPECT_EQ(daved_domain_handler_get_current_domain(h_).id, DAVED_DOMAIN_ID_ADHOC);
  uuid = dapi_component_get_domain_uuid(component_);
  EXPECT_TRUE(daved_domain_uuid_is_adhoc(&uuid));
  // The address cannot be changed while connected.
  EXPECT_EQ(daved_domain_handler_set_manual_ddm(h_, "localhost", 1), AUD_ERR_INVALIDSTATE);
}

TEST_F(DomainHandler, InvalidDomainItemsAreSkipped) {
  start(Trust::PinnedKey, 2);
  // The server exists after start() and the fault must be set before the session opens, so this
  // belongs between start() and connect().
  server_->set_initial_fault(DdmChannelSession::Fault::InvalidDomainItems);
  ASSERT_TRUE(connect());
  // Only the two valid items join the ad-hoc domain.
  EXPECT_EQ(available_names(), (std::vector<std::string>{"", "studio", "stage"}));
}

TEST_F(DomainHandler, NativeTrustPathOfTheChannel) {
  start(Trust::Native, 2);
  // Connecting is the whole check: HTTPS and channel both present a chain that leads to the
  // platform root, not to the built-in one.
  ASSERT_TRUE(connect());
}

TEST_F(DomainHandler, Version1WithTheBuiltInCaAndAPagedList) {
  // With one domain per page the first answer ends at id 10, so the client has to ask again from
  // 11 to find id 20.
  config_.v1_page_size = 1;
  start(Trust::V1BuiltinCa, 1);
  ASSERT_TRUE(connect());
  auto session = server_->latest();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->hellos(), 0);
  EXPECT_EQ(session->last_token(), "token-1");
  // Two pages: (1, 10) and (11, 0xFFFF); the ad-hoc domain survives the second.
  EXPECT_EQ(available_names(), (std::vector<std::string>{"", "studio", "stage"}));
  EXPECT_EQ(daved_domain_handler_available_domain_at(h_, 1)->domain_policy, 9u);
  // The host learnt of the list once, when it was complete.
  int list_notifications = 0;
  for (const auto &n : notifications_) {
    list_notifications += (n.flags & DDH_CHANGE_DOMAIN_LIST) ? 1 : 0;
  }
  // A count of two would mean that the host was shown the list after its first page, with "stage"
  // still absent.
  EXPECT_EQ(list_notifications, 1);
}

TEST_F(DomainHandler, PinnedKeyMismatchOnTheChannelFails) {
  // Signed by the built-in CA like the expected leaf, but with a different key. The version 1 path
  // accepts this certificate; here the channel must match the key seen during identify.
  channel_identity_override_ = {daved_test::TestPki::get().builtinLeafOtherKey.certPem(),
                                daved_test::TestPki::get().builtinLeafOtherKey.keyPem()};
  start(Trust::PinnedKey, 2);
  EXPECT_FALSE(connect());
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_DISCOVERED);
  ASSERT_FALSE(notifications_.empty());
  EXPECT_EQ(notifications_.back().error, AUD_ERR_NOTCONN);
}

TEST_F(DomainHandler, KeepalivesAreHeldBackByDdpSends) {
  start(Trust::PinnedKey, 2, 0);  // 0 means the default of 120 s
  ASSERT_TRUE(connect());
  auto session = server_->latest();
  // The monotonic clock also moves with real time, which a loaded machine
  // stretches; every check keeps a margin of many seconds against it.
  daved_test::advance(rt_, 100);
  // Moving the clock is not enough: the runtime has to be stepped for a timer that is due to fire.
  // Without this, the zero below would prove nothing.
  daved_test::step_for(rt_, 100);
  EXPECT_EQ(session->keepalives(), 0);
  daved_test::advance(rt_, 20);  // 120 s
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return session->keepalives() == 1; }));

  // A DDP packet 100 s later moves the next keepalive to 120 s after it:
  // 60 s after the packet, when the old schedule would have sent one, none goes.
  daved_test::advance(rt_, 100);
  const uint8_t packet[] = {0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00};
  ASSERT_EQ(daved_domain_handler_send_message(h_, packet, sizeof packet), AUD_SUCCESS);
  daved_test::advance(rt_, 60);
  // Gives a wrongly scheduled keepalive time to go out and reach the fake before the count is
  // compared.
  daved_test::step_for(rt_, 200);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return session->ddp_packets() == 1; }));
  EXPECT_EQ(session->keepalives(), 1);
  daved_test::advance(rt_, 60);  // 120 s after the packet
  EXPECT_TRUE(daved_test::step_until(rt_, [&] { return session->keepalives() == 2; }));
}

// A packet from the Domain Manager to component 2: a routed domain packet
// with one message, written by hand.
std::vector<uint8_t> packet_to_component(uint16_t component) {
  // The component id is the last two bytes of the destination, high byte first. It selects the
  // component whose receive callback gets the message.
  std::vector<uint8_t> p = {0x00, 0x18, 0x00, 0x01, 0x10, 0x00, 0x02, 0x08,
                            // destination: this end's device as the Domain Manager numbers it
                            0x08, 0x40, 0x12, 0x34, 0x56, 0x78, static_cast<uint8_t>(component >> 8),
                            static_cast<uint8_t>(component),
                            // source: the Domain Manager
                            0x08, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                            // message: 16 bytes, opcode 0x2003, request id 7, payload 4
                            0x00, 0x10, 0x20, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 'p', 'i',
                            'n', 'g'};
  return p;
}

TEST_F(DomainHandler, DdpIsRelayedBothWays) {
  start(Trust::PinnedKey, 2);
  std::vector<std::vector<uint8_t>> at_ddm;
  // The packet handler shares at_ddm and component_id with the test body, hence the lock on one
  // and the atomic for the other.
  std::mutex at_ddm_mutex;
  std::atomic<uint16_t> component_id{0};
  // The fake answers every packet it relays on the same session.
  server_->set_ddp_handler([&](DdmChannelSession &session, const std::vector<uint8_t> &p) {
    {
      std::lock_guard<std::mutex> lock(at_ddm_mutex);
      at_ddm.push_back(p);
    }
    // Sent outside the lock, so the mutex covers nothing but the vector.
    session.push_ddp(packet_to_component(component_id));
  });
  ASSERT_TRUE(connect());
  // Set before the component sends anything. A packet relayed earlier would be answered to
  // component 0.
  component_id = dapi_component_get_id(component_);
  server_->latest()->push_ddp(packet_to_component(dapi_component_get_id(component_)));
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return !received_.empty(); }));
  EXPECT_EQ(received_[0].size(), 16u);
  // Low byte of the opcode 0x2003. The 16 bytes received are the message by itself; the packet
  // header and both addresses have been taken off.
  EXPECT_EQ(received_[0][3], 0x03);

  ddp_packet_write_info packet;
  ASSERT_EQ(dapi_ddp_component__init_packet_to_ddm(dapi_component_get_ddp_component(component_), &packet),
            AUD_SUCCESS);
  ddp_message_write_info message;
  ASSERT_EQ(ddp_packet_allocate_request_head(&packet, &message, 0x2002, 9), AUD_SUCCESS);
  ASSERT_EQ(dapi_ddp_component__send_packet(dapi_component_get_ddp_component(component_), &packet),
            AUD_SUCCESS);
  // The first message was pushed by the test itself; the second is the fake's answer and so proves
  // the way out as well as the way back.
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return received_.size() == 2; }));
  std::lock_guard<std::mutex> lock(at_ddm_mutex);
  ASSERT_EQ(at_ddm.size(), 1u);
  // The source carries the sending component's id.
  EXPECT_EQ(at_ddm[0][0x16], 0);
  // The source address fills bytes 0x10 to 0x17, and its last two hold the component id, high byte
  // first. Comparing the low byte is enough because the high one was found to be 0.
  EXPECT_EQ(at_ddm[0][0x17], dapi_component_get_id(component_));
}

TEST_F(DomainHandler, ChannelLossRestoresTheAdHocDomain) {
  start(Trust::PinnedKey, 2);
  ASSERT_TRUE(connect());
  ASSERT_EQ(daved_domain_handler_set_current_domain_by_uuid(h_, uuid_of(0xA2)), AUD_SUCCESS);
  notifications_.clear();
  events_.clear();
  dm_.closeChannels();
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return !notifications_.empty(); }));
  // Compared for equality: the loss reaches the host as one notification that carries all four
  // changes, and the state read inside it is already DISCOVERED.
  EXPECT_EQ(notifications_[0].flags,
            DDH_CHANGE_ERROR | DDH_CHANGE_STATE | DDH_CHANGE_CURRENT_DOMAIN | DDH_CHANGE_DOMAIN_LIST);
  EXPECT_EQ(notifications_[0].error, AUD_ERR_NOTCONN);
  EXPECT_EQ(notifications_[0].state, DDH_STATE_DISCOVERED);
  EXPECT_EQ(available_names(), (std::vector<std::string>{""}));
  daved_domain_uuid uuid = dapi_component_get_domain_uuid(component_);
  EXPECT_TRUE(daved_domain_uuid_is_adhoc(&uuid));
  EXPECT_EQ(dapi_component_get_ddm_connection_state(component_), DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED);

  // The same handler connects again.
  ASSERT_EQ(daved_domain_handler_connect(h_, "user", "secret"), AUD_SUCCESS);
  EXPECT_TRUE(daved_test::step_until(
      rt_, [&] { return daved_domain_handler_get_state(h_) == DDH_STATE_CONNECTED; }, 60000));
}

TEST_F(DomainHandler, RefusedHandshakeClosesTheChannelAndAReconnectWorks) {
  config_.handshake_error = "token-expired";
  start(Trust::PinnedKey, 2);
  EXPECT_FALSE(connect());
  ASSERT_FALSE(notifications_.empty());
  EXPECT_EQ(notifications_.back().flags & DDH_CHANGE_ERROR, DDH_CHANGE_ERROR);
  EXPECT_EQ(notifications_.back().error, AUD_ERR_NOTCONN);
  EXPECT_EQ(notifications_.back().state, DDH_STATE_DISCOVERED);

  config_.handshake_error.clear();
  // The server was built with the refusing configuration, so the cleared one is handed over before
  // the next attempt.
  server_->set_config(config_);
  ASSERT_EQ(daved_domain_handler_connect(h_, "user", "secret"), AUD_SUCCESS);
  EXPECT_TRUE(daved_test::step_until(
      rt_, [&] { return daved_domain_handler_get_state(h_) == DDH_STATE_CONNECTED; }, 60000));
  // The refused attempt counts as a session too, which shows that the reconnect opened a new
  // channel.
  EXPECT_EQ(server_->session_count(), 2u);
}

TEST_F(DomainHandler, AChannelThatNeverOpensTimesOut) {
  start(Trust::PinnedKey, 2);
  server_->set_initial_fault(DdmChannelSession::Fault::IgnoreHello);
  // connect() is not used because it would wait for the end of the attempt, and this test has to
  // act in the middle of it.
  EXPECT_EQ(daved_domain_handler_set_manual_ddm(h_, "localhost", dm_.httpsPort()), AUD_SUCCESS);
  EXPECT_EQ(daved_domain_handler_connect(h_, "user", "secret"), AUD_SUCCESS);
  // Waits until the fake has seen the hello. From then on the missing reply is all that holds the
  // channel up, so the timeout below belongs to the channel and not to identify or login.
  ASSERT_TRUE(daved_test::step_until(
      rt_, [&] { return server_->latest() != nullptr && server_->latest()->hellos() == 1; }, 60000));
  daved_test::step_for(rt_, 100);
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_CONNECTING);
  // Moves the clock instead of waiting out the timeout in real time.
  daved_test::advance(rt_, DDH_CHANNEL_OPEN_TIMEOUT_S);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return !notifications_.empty(); }));
  EXPECT_EQ(notifications_.back().error, AUD_ERR_TIMEDOUT);
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_DISCOVERED);
}

TEST_F(DomainHandler, BlockingConnectPicksTheDomain) {
  start(Trust::PinnedKey, 2);
  dapi_utils_ddm_config settings;
  // Zeroed first, so that fields left unset, such as the password and domain in the next test, are
  // empty strings.
  std::memset(&settings, 0, sizeof settings);
  settings.enabled = 1;
  std::snprintf(settings.host, sizeof settings.host, "localhost");
  settings.port = dm_.httpsPort();
  std::snprintf(settings.username, sizeof settings.username, "user");
  std::snprintf(settings.password, sizeof settings.password, "secret");
  std::snprintf(settings.domain, sizeof settings.domain, "stage");
  int running = 1;
  // The call drives rt_ itself, so no step_until is needed. The domain is chosen by its name, here
  // "stage", the second in the fake's list.
  ASSERT_EQ(dapi_utils_ddm_connect_blocking(&settings, h_, rt_, &running), AUD_SUCCESS);
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_CONNECTED);
  EXPECT_STREQ(daved_domain_handler_get_current_domain(h_).name, "stage");
}

TEST_F(DomainHandler, BlockingConnectWithoutPasswordStopsIdentified) {
  start(Trust::PinnedKey, 2);
  dapi_utils_ddm_config settings;
  std::memset(&settings, 0, sizeof settings);
  settings.enabled = 1;
  std::snprintf(settings.host, sizeof settings.host, "localhost");
  settings.port = dm_.httpsPort();
  std::snprintf(settings.username, sizeof settings.username, "user");
  // With an empty password the call still succeeds but goes no further than identify, so there is
  // no login and no channel. The running flag is optional and may be null.
  ASSERT_EQ(dapi_utils_ddm_connect_blocking(&settings, h_, rt_, nullptr), AUD_SUCCESS);
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_IDENTIFIED);
}

TEST_F(DomainHandler, WrongPasswordIsUnauthorised) {
  start(Trust::PinnedKey, 2);
  ASSERT_EQ(daved_domain_handler_set_manual_ddm(h_, "localhost", dm_.httpsPort()), AUD_SUCCESS);
  // Starting the attempt succeeds; the refusal becomes known later and arrives as a notification,
  // with an error code different from that of a lost channel.
  ASSERT_EQ(daved_domain_handler_connect(h_, "user", "wrong"), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(
      rt_, [&] { return !notifications_.empty(); }, 60000));
  EXPECT_EQ(notifications_.back().error, AUD_ERR_POLICY);
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_DISCOVERED);
}

TEST_F(DomainHandler, DiscoveredByDnsThenConnected) {
  start(Trust::PinnedKey, 2);
  // The process id keeps test processes that run side by side from sharing one file.
  auto resolv = std::filesystem::temp_directory_path() / ("daved-ddh-resolv-" + std::to_string(getpid()));
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the resolver is pointed at it. The search line supplies the "example.com" that ends the
  // SRV name served below.
  std::ofstream(resolv) << "nameserver 127.0.0.1\nsearch example.com\n";
  aud_inet_set_resolver_config_path(resolv.c_str());
  hostsim::FakeDnsServer dns;
  dns.set_srv("default._daved-ddm-c._tcp.example.com", "localhost.", dm_.httpsPort());

  ASSERT_EQ(daved_domain_handler_start_discovery(h_), AUD_SUCCESS);
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_DISCOVERING);
  // A second start is refused while the first is still running.
  EXPECT_EQ(daved_domain_handler_start_discovery(h_), AUD_ERR_INVALIDSTATE);
  EXPECT_TRUE(daved_test::step_until(
      rt_, [&] { return daved_domain_handler_get_state(h_) == DDH_STATE_DISCOVERED; }));
  ASSERT_FALSE(notifications_.empty());
  // Equality again: success is reported as a change of state, without the error flag.
  EXPECT_EQ(notifications_.back().flags, DDH_CHANGE_STATE);
  ASSERT_EQ(daved_domain_handler_connect(h_, "user", "secret"), AUD_SUCCESS);
  EXPECT_TRUE(daved_test::step_until(
      rt_, [&] { return daved_domain_handler_get_state(h_) == DDH_STATE_CONNECTED; }, 60000));
  // The path is a global setting, so it is reset before the file it names is removed.
  aud_inet_set_resolver_config_path(nullptr);
  std::filesystem::remove(resolv);
}

TEST_F(DomainHandler, ManualAddressWithoutPortUsesTheDefault) {
  start(Trust::PinnedKey, 2);
  // Port 0 is accepted and moves the handler to DISCOVERED without any contact; whether something
  // listens there shows at identify.
  ASSERT_EQ(daved_domain_handler_set_manual_ddm(h_, "localhost", 0), AUD_SUCCESS);
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_DISCOVERED);
  EXPECT_EQ(daved_domain_handler_set_manual_ddm(h_, nullptr, 1), AUD_ERR_INVALIDPARAMETER);
  // Nothing listens on 8999 here: identify fails to connect.
  ASSERT_EQ(daved_domain_handler_identify(h_), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(
      rt_, [&] { return !notifications_.empty(); }, 60000));
  EXPECT_EQ(notifications_.back().error, AUD_ERR_CONNREFUSED);
  EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_DISCOVERED);
}

// A Domain Manager that breaks the framing or drops the connection ends the
// channel like any other loss.
TEST_F(DomainHandler, BrokenFramesEndTheChannel) {
  start(Trust::PinnedKey, 2);
  const DdmChannelSession::Fault faults[] = {DdmChannelSession::Fault::BadSyncWord,
                                             DdmChannelSession::Fault::OversizeFrame,
                                             DdmChannelSession::Fault::Drop};
  const uint8_t packet[] = {0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00};
  for (auto fault : faults) {
    // One handler serves all three faults. Each round has to end in DISCOVERED, since connect()
    // sets the address again and that is refused while connected.
    ASSERT_TRUE(connect()) << static_cast<int>(fault);
    notifications_.clear();
    auto session = server_->latest();
    // Set on the open session, after the handshake, so the fault hits the relay of packets and not
    // the connect.
    session->set_fault(fault);
    // Drop is set off by a packet that the Domain Manager receives, the other two by a frame that
    // it sends.
    if (fault == DdmChannelSession::Fault::Drop) {
      ASSERT_EQ(daved_domain_handler_send_message(h_, packet, sizeof packet), AUD_SUCCESS);
    } else {
      session->push_ddp(packet_to_component(dapi_component_get_id(component_)));
    }
    ASSERT_TRUE(daved_test::step_until(rt_, [&] {
      return daved_domain_handler_get_state(h_) != DDH_STATE_CONNECTED;
    })) << static_cast<int>(fault);
    EXPECT_EQ(daved_domain_handler_get_state(h_), DDH_STATE_DISCOVERED);
    ASSERT_FALSE(notifications_.empty());
    EXPECT_EQ(notifications_.back().error, AUD_ERR_NOTCONN);
    // received_ is not cleared between rounds, so this also shows that no earlier broken frame
    // delivered a message to the component.
    EXPECT_TRUE(received_.empty());
  }
}

}  // namespace
