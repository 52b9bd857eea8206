// The ConMon client of a dapi logged in to the fake Domain Manager, whose
// ConMon side is the hostsim peer, beside the local ConMon server stand-in,
// with the application's registrations: control, status and metering through
// the Domain Manager in a managed domain, and the domain changing under the
// subscriptions (ad hoc -> managed -> ad hoc).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "conmon_domain_rig.h"
#include "conmon_client.h"
#include "conmon_client_subscriptions.h"
#include "ddm_conmon_peer.h"
#include "fake_conmon_server.h"
#include "netns_check.h"
#include "stack_stepper.h"

namespace {

using conmon_e2e::AppRegistrations;
using conmon_e2e::device_message;
using daved_hostsim::DdmConmonPeer;
using daved_hostsim::SimDevice;

constexpr uint8_t kStudio = conmon_e2e::ConmonDomainRig::kStudio;
constexpr uint16_t kClearRemote = 0x0330;

class ConmonThroughDomainManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    ASSERT_TRUE(rig_.start());
  }
  void TearDown() override {
    rig_.stop();
    const auto violations = peer_.violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    const auto server_violations = server_->violations();
    EXPECT_TRUE(server_violations.empty()) << server_violations.front();
  }

  bool step_until(const std::function<bool()> &done, int bound_ms = 10000) {
    return rig_.step_until(done, bound_ms);
  }
  bool connect_to_domain_manager() { return rig_.connect_to_domain_manager(); }
  void choose_domain(uint8_t fill) { ASSERT_TRUE(rig_.choose_domain(fill)); }
  bool in_studio_with_registrations() { return rig_.in_studio_with_registrations(); }
  aud_error_t query(const char *target) { return rig_.query(target); }
  size_t rx_records() const {
    size_t n = 0;
    const conmon_client_subscriptions *list = conmon_client_get_rx_subscriptions(client_);
    for (uint16_t i = 0; i < conmon_client_subscriptions_size(list); ++i)
      n += conmon_client_subscription_get_flags(conmon_client_subscriptions_subscription_at_index(
               const_cast<conmon_client_subscriptions *>(list), i)) != 0;
    return n;
  }
  std::string describe() const {
    std::string out = "events:";
    for (uint32_t e : app_.events)
      out.append(" ").append(std::to_string(e));
    out += "; results:";
    for (aud_error_t r : app_.results)
      out.append(" ").append(std::to_string(r));
    out += "; setup errors:";
    for (aud_error_t r : app_.setup_errors)
      out.append(" ").append(std::to_string(r));
    out += "; server registrations " + std::to_string(server_->registrations().size()) + ", subscriptions " +
           std::to_string(server_->subscriptions().size()) + "; peer registrations " +
           std::to_string(peer_.registrations().size()) + ", subscriptions " +
           std::to_string(peer_.subscriptions().size()) + ", set-domains " +
           std::to_string(peer_.set_domains().size()) + "; handles " +
           std::to_string(conmon_client_num_handles_in_use(client_));
    return out;
  }
  conmon_e2e::ConmonDomainRig rig_;
  DdmConmonPeer &peer_ = rig_.peer;
  SimDevice &mic_ = rig_.mic;
  SimDevice &other_ = rig_.other;
  std::unique_ptr<hostsim::FakeConmonServer> &server_ = rig_.server;
  daved_runtime *&rt_ = rig_.rt;
  conmon_client *&client_ = rig_.client;
  AppRegistrations &app_ = rig_.app;
};

TEST_F(ConmonThroughDomainManager, ControlStatusAndMeteringGoThroughTheDomainManager) {
  ASSERT_TRUE(connect_to_domain_manager());
  choose_domain(kStudio);
  ASSERT_TRUE(in_studio_with_registrations()) << describe();
  EXPECT_TRUE(app_.all_succeeded());
  ASSERT_FALSE(peer_.set_domains().empty());
  EXPECT_EQ(peer_.set_domains().back(), hostsim::ddm_uuid_of(kStudio));
  for (const auto &r : peer_.registrations()) {
    EXPECT_TRUE(r.registered);
    EXPECT_EQ(r.direction, 1);
    EXPECT_EQ(r.domain, hostsim::ddm_uuid_of(kStudio));
  }
  const auto subscriptions = peer_.subscriptions();
  const auto metering = std::find_if(subscriptions.begin(), subscriptions.end(),
                                     [](const auto &s) { return s.channel_type == 1; });
  ASSERT_NE(metering, subscriptions.end());
  EXPECT_EQ(metering->device, "dravel-01");
  EXPECT_EQ(metering->address, inet_addr("127.0.0.1"));  // this end of the channel
  EXPECT_NE(metering->port, 0);
  EXPECT_EQ(rx_records(), 3u);  // one per subscription, at the indexes the answers gave

  // A query: the device is looked up, the message relayed, its reply comes back named.
  app_.results.clear();
  ASSERT_EQ(query("dravel-01"), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return app_.arrivals_of(2) == 1 && !app_.results.empty(); }));
  EXPECT_EQ(app_.results, std::vector<aud_error_t>{AUD_SUCCESS});
  EXPECT_EQ(app_.arrivals[0].sender, "dravel-01");
  EXPECT_EQ(app_.arrivals[0].body.at(1), 0x80);
  ASSERT_EQ(peer_.controls().size(), 1u);
  EXPECT_EQ(peer_.controls()[0].device, "dravel-01");
  EXPECT_EQ(peer_.controls()[0].device_id, 0x0A0A000Bu);

  // Metering to the subscribed address and port, named by its subscription record.
  ASSERT_EQ(peer_.send_metering(mic_.name, device_message(mic_.device_id, mic_.process_id, 5, {1, 0, 0, 0})),
            1u);
  ASSERT_TRUE(step_until([&] { return app_.arrivals_of(1) == 1; }));
  EXPECT_EQ(app_.arrivals.back().sender, "dravel-01");

  // The device moves: the open lookup is told and the next query goes to the new address.
  SimDevice moved = mic_;
  moved.networks = {{0, "10.10.0.21"}};
  peer_.lookups().update_device(moved);
  step_until([] { return false; }, 100);
  ASSERT_EQ(query("dravel-01"), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return app_.arrivals_of(2) == 2; }));
  ASSERT_EQ(peer_.controls().size(), 2u);
  EXPECT_EQ(peer_.controls()[1].device_id, 0x0A0A0015u);

  // The device goes: a query waits for an address that never comes and fails at 2 s.
  peer_.lookups().remove_device(mic_.name);
  step_until([] { return false; }, 100);
  app_.results.clear();
  ASSERT_EQ(query("dravel-01"), AUD_SUCCESS);
  step_until([] { return false; }, 100);
  EXPECT_TRUE(app_.results.empty());
  daved_test::advance(rt_, 2, 100000);
  ASSERT_TRUE(step_until([&] { return !app_.results.empty(); }));
  EXPECT_EQ(app_.results, std::vector<aud_error_t>{AUD_ERR_NOTFOUND});
  EXPECT_EQ(peer_.controls().size(), 2u);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);
}

TEST_F(ConmonThroughDomainManager, DomainChangesUnderHeldSubscriptions) {
  // Ad hoc first: everything through the local server.
  ASSERT_TRUE(step_until([&] { return server_->subscriptions().size() == 3 && app_.results.size() == 6; }))
      << describe();
  EXPECT_TRUE(app_.all_succeeded());
  EXPECT_EQ(server_->registrations().size(), 3u);  // control, status, metering

  // Into the managed domain: the remote state is cleared on both sides, set-domain is sent and the
  // application's remote registrations are made again through the Domain Manager.
  ASSERT_TRUE(connect_to_domain_manager());
  choose_domain(kStudio);
  ASSERT_TRUE(in_studio_with_registrations());
  // The server takes the request on its own thread.
  EXPECT_TRUE(server_->wait_until(
      [&] { return server_->received(kClearRemote) == 1 && server_->subscriptions().empty(); },
      std::chrono::seconds(30)));
  EXPECT_EQ(rx_records(), 3u);  // only the Domain Manager's records
  ASSERT_EQ(peer_.set_domains().size(), 1u);
  EXPECT_EQ(peer_.set_domains()[0], hostsim::ddm_uuid_of(kStudio));

  // The old domain delivers nothing now; the new one does.
  const size_t before = app_.arrivals.size();
  server_->push_monitoring(mic_.name, 2, device_message(mic_.device_id, mic_.process_id, 9, {0, 0x20, 0, 0}));
  EXPECT_EQ(
      peer_.push_monitoring(mic_.name, 2, device_message(mic_.device_id, mic_.process_id, 10, {0, 0x21})),
      1u);
  ASSERT_TRUE(step_until([&] { return app_.arrivals.size() == before + 1; }));
  step_until([] { return false; }, 100);
  ASSERT_EQ(app_.arrivals.size(), before + 1);
  EXPECT_EQ(app_.arrivals.back().seqnum, 10);

  // Back to ad hoc: set-domain with 16 zero bytes, registrations again through the local server, and
  // the Domain Manager's side keeps nothing.
  app_.results.clear();
  choose_domain(0xFF);
  ASSERT_TRUE(step_until([&] {
    return peer_.set_domains().size() == 2 && server_->subscriptions().size() == 3 &&
           app_.results.size() >= 5 && conmon_client_num_handles_in_use(client_) == 0;
  }));
  EXPECT_EQ(peer_.set_domains()[1], (std::array<uint8_t, 16>{}));
  EXPECT_TRUE(peer_.registrations().empty());
  EXPECT_EQ(
      peer_.push_monitoring(mic_.name, 2, device_message(mic_.device_id, mic_.process_id, 11, {0, 0x21})),
      0u);
  EXPECT_TRUE(app_.all_succeeded());
}

}  // namespace

// A monitoring event as a payload alone (the ConMon message and the sender's name inside it).
std::vector<uint8_t> monitoring_payload(const std::vector<uint8_t> &message, const std::string &sender) {
  std::vector<uint8_t> p(12, 0);
  const uint16_t message_ref = 12 + 12, name_ref = static_cast<uint16_t>(message_ref + message.size());
  const uint16_t fields[] = {static_cast<uint16_t>(message.size()), message_ref, 2, name_ref};
  for (int i = 0; i < 4; ++i) {
    p[2 * i] = static_cast<uint8_t>(fields[i] >> 8);
    p[2 * i + 1] = static_cast<uint8_t>(fields[i]);
  }
  p.insert(p.end(), message.begin(), message.end());
  p.insert(p.end(), sender.begin(), sender.end());
  p.push_back(0);
  return p;
}

TEST_F(ConmonThroughDomainManager, MisbehavingDomainManagerLeavesNothingHanging) {
  ASSERT_TRUE(connect_to_domain_manager());
  choose_domain(kStudio);
  ASSERT_TRUE(in_studio_with_registrations()) << describe();
  const auto status = [&](uint16_t seq) {
    return device_message(mic_.device_id, mic_.process_id, seq, {0, 0x20, 0, 0});
  };
  const auto settle = [&] { step_until([] { return false; }, 100); };

  // Malformed monitoring and 0x2007 events are dropped; a monitoring request is answered and delivered.
  const size_t before = app_.arrivals.size();
  for (auto form : {DdmConmonPeer::MonitoringForm::ShortLength, DdmConmonPeer::MonitoringForm::TotalBeyond,
                    DdmConmonPeer::MonitoringForm::Message2007})
    EXPECT_EQ(peer_.push_monitoring(mic_.name, 2, status(20), form), 1u);
  EXPECT_EQ(peer_.push_monitoring(mic_.name, 2, status(21), DdmConmonPeer::MonitoringForm::Request), 1u);
  ASSERT_TRUE(step_until([&] { return peer_.answered() == 1; }));
  settle();
  ASSERT_EQ(app_.arrivals.size(), before + 1);
  EXPECT_EQ(app_.arrivals.back().seqnum, 21);

  // Packets of another DDP version, and one larger than a DDP packet can be, are dropped; the channel
  // goes on.
  peer_.push_raw(peer_.packet_to_client(3, 0x2003, 0, 0, monitoring_payload(status(22), mic_.name), 2));
  std::vector<uint8_t> oversize =
      peer_.packet_to_client(3, 0x2003, 0, 0, monitoring_payload(status(23), mic_.name));
  oversize.resize(70000, 0);
  peer_.push_raw(oversize);
  peer_.push_raw(peer_.packet_to_client(3, 0x2003, 0, 0, monitoring_payload(status(24), mic_.name)));
  ASSERT_TRUE(step_until([&] { return app_.arrivals.size() == before + 2; }));
  settle();
  ASSERT_EQ(app_.arrivals.size(), before + 2);
  EXPECT_EQ(app_.arrivals.back().seqnum, 24);

  // Subscription statuses at indexes 0 and 97 are answered and change nothing; index 4 adds a record.
  const int changes = app_.subscription_changes;
  peer_.push_subscription_status(0, 2, other_.name, 1, &other_);
  peer_.push_subscription_status(97, 2, other_.name, 1, &other_);
  ASSERT_TRUE(step_until([&] { return peer_.answered() == 3; }));
  EXPECT_EQ(app_.subscription_changes, changes);
  peer_.push_subscription_status(4, 2, other_.name, 1, &other_);
  ASSERT_TRUE(step_until([&] { return peer_.answered() == 4 && app_.subscription_changes == changes + 1; }));
  EXPECT_EQ(rx_records(), 4u);
  EXPECT_EQ(peer_.unanswered(), 0u);

  // Every DDP status of a failed request reaches its callback, mapped.
  const std::pair<uint16_t, aud_error_t> statuses[] = {
      {1, AUD_ERR_FAULT},       {2, AUD_ERR_NOTSUPPORTED}, {3, AUD_ERR_VERSION}, {4, AUD_ERR_INVALIDDATA},
      {5, AUD_ERR_INVALIDDATA}, {6, AUD_ERR_POLICY},       {7, AUD_ERR_FAULT}};
  for (const auto &[ddp_status, error] : statuses) {
    peer_.set_status(0x2002, ddp_status);
    app_.results.clear();
    ASSERT_EQ(query(mic_.name.c_str()), AUD_SUCCESS);
    ASSERT_TRUE(step_until([&] { return !app_.results.empty(); })) << ddp_status;
    EXPECT_EQ(app_.results[0], error) << ddp_status;
  }
  peer_.set_status(0x2002, 0);

  // A lookup failing with each status fails the queued message; so does a silent Domain Manager, at 2 s.
  const std::pair<uint16_t, aud_error_t> lookup_statuses[] = {
      {2, AUD_ERR_INVALIDPARAMETER}, {4, AUD_ERR_SYSTEM}, {5, AUD_ERR_INVALIDDATA}, {6, AUD_ERR_POLICY}};
  for (const auto &[ddp_status, error] : lookup_statuses) {
    peer_.lookups().set_register_status(ddp_status);
    app_.results.clear();
    const std::string name = "absent-" + std::to_string(ddp_status);
    ASSERT_EQ(query(name.c_str()), AUD_SUCCESS);
    ASSERT_TRUE(step_until([&] { return !app_.results.empty(); })) << ddp_status;
    EXPECT_EQ(app_.results[0], error) << ddp_status;
  }
  peer_.lookups().set_register_status(0);
  peer_.set_silence(DdmConmonPeer::Silence::All);
  app_.results.clear();
  ASSERT_EQ(query("silent-1"), AUD_SUCCESS);
  settle();
  EXPECT_TRUE(app_.results.empty());
  daved_test::advance(rt_, 2, 100000);
  ASSERT_TRUE(step_until([&] { return !app_.results.empty(); }));
  EXPECT_EQ(app_.results[0], AUD_ERR_NOTFOUND);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);
}

TEST_F(ConmonThroughDomainManager, ChannelLossFallsBackToAdHocAndAReturnRegistersAgain) {
  ASSERT_TRUE(connect_to_domain_manager());
  choose_domain(kStudio);
  ASSERT_TRUE(in_studio_with_registrations()) << describe();
  ASSERT_EQ(query("dravel-01"), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return app_.arrivals_of(2) == 1; }));

  // The channel drops: the ad-hoc domain again, registrations through the local server.
  rig_.dm.closeChannels();
  ASSERT_TRUE(step_until([&] {
    const daved_domain_uuid u = conmon_client_get_domain_uuid(client_);
    return daved_domain_uuid_is_adhoc(&u) && server_->subscriptions().size() == 3 &&
           conmon_client_num_handles_in_use(client_) == 0;
  })) << describe();

  // It comes back: a new session is a new client of the Domain Manager, registered from scratch, and
  // the device is looked up again.
  ASSERT_TRUE(connect_to_domain_manager());
  choose_domain(kStudio);
  ASSERT_TRUE(in_studio_with_registrations()) << describe();
  EXPECT_EQ(peer_.clients(), 2u);
  // CLEAR_REMOTE on each leaving of the ad-hoc domain.
  EXPECT_TRUE(
      server_->wait_until([&] { return server_->received(kClearRemote) == 2; }, std::chrono::seconds(30)));
  app_.results.clear();
  ASSERT_EQ(query("dravel-01"), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return app_.arrivals_of(2) == 2 && !app_.results.empty(); }));
  EXPECT_EQ(app_.results, std::vector<aud_error_t>{AUD_SUCCESS});
  EXPECT_EQ(peer_.lookups().registers(), 2);
}

TEST_F(ConmonThroughDomainManager, LosingTheLocalLinkKeepsTheDomainManagersRequestsAndRemoteState) {
  ASSERT_TRUE(connect_to_domain_manager());
  choose_domain(kStudio);
  ASSERT_TRUE(in_studio_with_registrations()) << describe();

  // One request waits on each path: a subscription the Domain Manager never answers, a registration
  // the local server never answers.
  peer_.set_silence(DdmConmonPeer::Silence::All);
  server_->set_silence(hostsim::FakeConmonServer::Silence::Answers);
  conmon_client_request_id through_ddm = nullptr, through_server = nullptr;
  ASSERT_EQ(conmon_client_subscribe(client_, nullptr, &through_ddm, 2, "octrel-02"), AUD_SUCCESS);
  ASSERT_EQ(conmon_client_register_control_messages(client_, nullptr, &through_server, nullptr), AUD_SUCCESS);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 2u);

  // The local link goes: only the IPC request's slot is released, and in a managed domain the remote
  // handlers and records stay, so the Domain Manager's messages are still delivered.
  ASSERT_EQ(conmon_client_disconnect(client_), AUD_SUCCESS);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 1u);
  EXPECT_EQ(rx_records(), 3u);
  peer_.set_silence(DdmConmonPeer::Silence::None);
  const size_t before = app_.arrivals.size();
  ASSERT_EQ(
      peer_.push_monitoring(mic_.name, 2, device_message(mic_.device_id, mic_.process_id, 30, {0, 0x20})),
      1u);
  ASSERT_TRUE(step_until([&] { return app_.arrivals.size() == before + 1; }));

  // The Domain Manager's channel goes: the remote state is cleared.
  rig_.dm.closeChannels();
  ASSERT_TRUE(step_until([&] { return !conmon_client_is_remote_ready(client_); }));
  EXPECT_EQ(rx_records(), 0u);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);
}
