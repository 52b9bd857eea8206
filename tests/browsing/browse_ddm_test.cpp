// Browsing through a Domain Manager: the stack logged in to the fake Domain
// Manager in a managed domain with device and SDP lookups (policy 0x2 | 0x8),
// whose device lookups are answered with the simulated devices' records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "TlsVerify.h"
#include "dapi.h"
#include "dapi_auth.h"
#include "dapi_core.h"
#include "daved_domain_handler.h"
#include "db_browse.h"
#include "db_domain_browse.h"
#include "ddm_channel_server.h"
#include "ddm_lookup_responder.h"
#include "fake_dns_sd.h"
#include "fake_domain_manager.h"
#include "stack_stepper.h"
#include "test_pki.h"

namespace {

using hostsim::DdmChannelSession;
using hostsim::DdmDomain;

class BrowseDdmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto &pki = daved_test::TestPki::get();
    dapi_auth__set_builtin_trust_for_testing(pki.builtinRoot.certPem().c_str(),
                                             pki.v1PinLeaf.fingerprint().c_str());
    dm_.setCredentials("user", "secret", "token-1");
    config_.token = "token-1";
    DdmDomain d;
    d.id16 = 10;
    d.uuid = hostsim::ddm_uuid_of(0xA1);
    d.name = "studio";
    d.ptp_v1_subdomain = "_DFLT";
    d.role_name = "Operator";
    d.policy_flags = 0x4 | 0x8;  // on the wire bits 1 and 2 swap: domain policy 0x2 | 0x8
    d.access_policy = 1;
    d.caps = {0x05, 0x00, 0x00, 0x10};
    d.valid_caps = {0x07, 0x00, 0x00, 0x10};
    config_.domains = {d};
    config_.protocol_version = 2;
    hostsim::FakeDomainManager::Identity id = {pki.builtinLeaf.certPem(), pki.builtinLeaf.keyPem()};
    dm_.setHttpsIdentity(id);
    dm_.setChannelIdentity(id);
    dm_.setChannelProtocolVersions({2});
    dm_.onHttp("GET", "/dapi", [](const hostsim::FakeHttpRequest &) {
      return hostsim::FakeHttpResponse{200, "application/json", "[\"v2\"]"};
    });
    server_ = std::make_unique<hostsim::DdmChannelServer>(dm_, config_);
    server_->set_ddp_handler(
        [this](DdmChannelSession &s, const std::vector<uint8_t> &p) { lookups_.handle(s, p); });
    dm_.start();
    ASSERT_EQ(dapi_new(&api_), AUD_SUCCESS);
    rt_ = dapi_get_runtime(api_);
  }
  void TearDown() override {
    db_browse_delete(browse_);
    dapi_delete(api_);
    dapi_auth__set_builtin_trust_for_testing(nullptr, nullptr);
  }
  bool connect() {
    daved_domain_handler *h = dapi_get_domain_handler(api_);
    EXPECT_EQ(daved_domain_handler_set_manual_ddm(h, "localhost", dm_.httpsPort()), AUD_SUCCESS);
    EXPECT_EQ(daved_domain_handler_connect(h, "user", "secret"), AUD_SUCCESS);
    return daved_test::step_until(
        rt_, [&] { return daved_domain_handler_get_state(h) == DDH_STATE_CONNECTED; }, 60000);
  }

  daved_test::ClockOffsetGuard clock_guard_;
  daved_test::FakeDnsSd fake_dns_sd_;
  hostsim::FakeDomainManager dm_;
  DdmChannelSession::Config config_;
  std::unique_ptr<hostsim::DdmChannelServer> server_;
  daved_hostsim::DdmLookupResponder lookups_;
  dapi *api_ = nullptr;
  daved_runtime *rt_ = nullptr;
  db_browse *browse_ = nullptr;
};

TEST_F(BrowseDdmTest, DevicesComeFromTheDomainManagersLookup) {
  std::vector<daved_hostsim::SimDevice> devices;
  for (int n = 1; n <= 3; ++n) {
    daved_hostsim::SimDevice d = daved_hostsim::SimDevice::numbered(n, n);
    d.networks = {{0, "10.10.0." + std::to_string(10 + n)}};
    devices.push_back(d);
  }
  lookups_.set_devices(devices);
  ASSERT_EQ(
      db_browse_new(dapi_get_env(api_), DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_MEDIA_DEVICE, &browse_),
      AUD_SUCCESS);
  db_browse_config config;
  db_browse_config_init_defaults(&config);
  ASSERT_EQ(db_browse_start_config(browse_, &config), AUD_SUCCESS);
  ASSERT_TRUE(connect());
  db_browse_network *net = db_browse_get_network(browse_);
  // Choosing the managed domain moves the browse's component into it.
  daved_domain_uuid studio;
  const auto bytes = hostsim::ddm_uuid_of(0xA1);
  std::memcpy(studio.data, bytes.data(), sizeof studio.data);
  ASSERT_EQ(daved_domain_handler_set_current_domain_by_uuid(dapi_get_domain_handler(api_), studio),
            AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(
      rt_, [&] { return db_browse_network_get_num_devices(net) == 3; }, 20000))
      << "devices " << db_browse_network_get_num_devices(net) << ", lookup state "
      << db_domain_browse_get_state(db_browse_get_domain_browse(browse_)) << ", registers seen "
      << lookups_.registers();
  ASSERT_NE(db_browse_get_domain_browse(browse_), nullptr);
  EXPECT_EQ(db_domain_browse_get_state(db_browse_get_domain_browse(browse_)), DB_DOMAIN_STATE_REGISTERED);
  EXPECT_EQ(db_browse_get_adhoc(browse_), nullptr);
  EXPECT_EQ(lookups_.registers(), 1);
  const db_browse_device *d = db_browse_network_find_device(net, "dravel-02");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->address, 0x0A0A000Cu);  // 10.10.0.12, the routing address
  EXPECT_EQ(d->advert_flags_by_slot[0], 0x05u);
  EXPECT_EQ(d->conmon.instance.process_id, 3);
  EXPECT_EQ(d->media.arcp_vers.patch, 13);
  EXPECT_STREQ(d->host_name, "dravel-02");
  // Stopping the browse deregisters the lookup.
  db_browse_stop(browse_);
  ASSERT_TRUE(daved_test::step_until(
      rt_, [&] { return lookups_.deregisters() == 1; }, 10000));
}

}  // namespace
