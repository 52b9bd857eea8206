// The browse object without a Domain Manager: type masks, socket counts,
// starting twice, filters, rediscovery, and a start that fails part-way.
#include <gtest/gtest.h>

#include "aud_env.h"
#include "daved_runtime.h"
#include "db_adhoc_browse.h"
#include "db_browse.h"
#include "db_sap_browse.h"
#include "fake_dns_sd.h"
#include "stack_stepper.h"

namespace {

using daved_test::FakeDnsSd;

// Drives a db_browse through its public calls while FakeDnsSd takes the place of DNS-SD and keeps
// the operations it was asked for, so the tests can read back browse names and open references.
// SetUp prepares an environment, a runtime and default settings; a test then makes a browse, sets
// its filter and socket count, starts it and checks the sub-browsers behind it. Settings have to
// come before the start, because a running browse refuses a new socket count and a second start.
// The last test repeats the sequence on the environment of a dapi instance.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_), AUD_SUCCESS);
    ASSERT_EQ(daved_runtime_new(env_, &runtime_), AUD_SUCCESS);
    db_browse_config_init_defaults(&config_);
  }
  void TearDown() override {
    // The browse goes first because it was made on the environment that is deleted last.
    // SocketCounts keeps its objects in a local variable, so this call also runs with a null
    // browse_.
    db_browse_delete(browse_);
    daved_runtime_delete(runtime_);
    aud_env_delete(env_);
  }
  FakeDnsSd fake_;
  aud_env *env_ = nullptr;
  daved_runtime *runtime_ = nullptr;
  db_browse_config config_{};
  db_browse *browse_ = nullptr;
};

TEST_F(BrowseTest, TypeMasksChooseTheSubBrowsers) {
  // A mask the browse does not accept must fail without leaving a pointer behind.
  EXPECT_EQ(db_browse_new(env_, 0x100, &browse_), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(browse_, nullptr);
  ASSERT_EQ(db_browse_new(env_, DB_BROWSE_TYPE_MEDIA_CHANNEL, &browse_), AUD_SUCCESS);
  EXPECT_EQ(db_browse_get_adhoc(browse_), nullptr);
  // Rediscovery needs the ad-hoc sub-browser, which this mask does not create; a null browse gives
  // the same answer.
  EXPECT_EQ(db_browse_rediscover(browse_, 0), AUD_ERR_NOTSUPPORTED);
  EXPECT_EQ(db_browse_rediscover(nullptr, 0), AUD_ERR_NOTSUPPORTED);
  // Deleted by hand because browse_ is filled again on the next line; TearDown then frees only the
  // second object.
  db_browse_delete(browse_);
  ASSERT_EQ(db_browse_new(env_, DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_SAP, &browse_), AUD_SUCCESS);
  EXPECT_NE(db_browse_get_adhoc(browse_), nullptr);
  EXPECT_NE(db_browse_get_sap(browse_), nullptr);
  EXPECT_EQ(db_browse_get_domain_browse(browse_), nullptr);
  EXPECT_EQ(db_browse_get_env(browse_), env_);
  EXPECT_EQ(db_browse_get_ddm_connection_state(browse_), 1u);
}

TEST_F(BrowseTest, SocketCounts) {
  struct Case {
    db_browse_types types;
    uint32_t count;
    aud_error_t expect;
  };
  // In these rows the lowest accepted count is one more than the number of bits in the mask: 0x04
  // has one bit and needs 2 sockets, 0x44 and 0x05 have two bits and need 3.
  const Case cases[] = {
      {0x04, 1, AUD_ERR_INVALIDPARAMETER}, {0x04, 2, AUD_SUCCESS}, {0x04, 22, AUD_SUCCESS},
      {0x44, 2, AUD_ERR_INVALIDPARAMETER}, {0x44, 3, AUD_SUCCESS}, {0x44, 0, AUD_ERR_INVALIDPARAMETER},
      {0x05, 2, AUD_ERR_INVALIDPARAMETER}, {0x05, 3, AUD_SUCCESS},
  };
  for (const auto &c : cases) {
    db_browse *b = nullptr;
    ASSERT_EQ(db_browse_new(env_, c.types, &b), AUD_SUCCESS);
    EXPECT_EQ(db_browse_set_max_sockets(b, c.count), c.expect) << c.types << " " << c.count;
    db_browse_delete(b);
  }
  EXPECT_EQ(db_browse_set_max_sockets(nullptr, 5), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(BrowseTest, TheApplicationsSettings) {
  ASSERT_EQ(db_browse_new(env_, DB_BROWSE_TYPE_CONMON_DEVICE, &browse_), AUD_SUCCESS);
  daved_id64 maker{};
  ASSERT_TRUE(daved_id64_from_dnssd_text(&maker, "KestovAu"));
  ASSERT_EQ(db_browse_set_id64_filter(browse_, &maker), AUD_SUCCESS);
  ASSERT_EQ(db_browse_set_max_sockets(browse_, 22), AUD_SUCCESS);
  ASSERT_EQ(db_browse_start_config(browse_, &config_), AUD_SUCCESS);
  EXPECT_TRUE(db_browse_is_running(browse_));
  // Of the 22 sockets allowed, one is held back for this single browse type, which leaves 21 for
  // resolves.
  EXPECT_EQ(db_adhoc_browse_get_resolve_budget(db_browse_get_adhoc(browse_)), 21u);
  EXPECT_EQ(db_browse_start_config(browse_, &config_), AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(db_browse_set_max_sockets(browse_, 22), AUD_ERR_INVALIDSTATE);
  auto browses = fake_.ops_of(FakeDnsSd::Kind::browse);
  ASSERT_EQ(browses.size(), 1u);
  // The id64 filter becomes a DNS-SD subtype, written after a comma behind the service type.
  EXPECT_EQ(browses[0].name, "_netaudio-cmc._udp.,KestovAu");
  EXPECT_EQ(db_browse_rediscover(browse_, 0), AUD_SUCCESS);  // no interface known yet: nothing sent
  // The filter cleared: the next start browses the plain type.
  db_browse_stop(browse_);
  EXPECT_FALSE(db_browse_is_running(browse_));
  ASSERT_EQ(db_browse_set_id64_filter(browse_, nullptr), AUD_SUCCESS);
  ASSERT_EQ(db_browse_start_config(browse_, &config_), AUD_SUCCESS);
  browses = fake_.ops_of(FakeDnsSd::Kind::browse);
  // The last recorded browse belongs to the second start, so a filter left over from the first
  // would show here.
  EXPECT_EQ(browses.back().name, "_netaudio-cmc._udp.");
  // A null filter clears the setting, as above, but a null browse is an error.
  EXPECT_EQ(db_browse_set_id64_filter(nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(BrowseTest, AFailedStartLeavesNothingRunning) {
  // SAP needs a known interface: index 0 fails the start after the ad-hoc
  // sub-browser has started, which must then be stopped again.
  ASSERT_EQ(db_browse_new(env_, DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_SAP, &browse_), AUD_SUCCESS);
  EXPECT_EQ(db_browse_start_config(browse_, &config_), AUD_ERR_INVALIDPARAMETER);
  EXPECT_FALSE(db_browse_is_running(browse_));
  EXPECT_EQ(db_adhoc_browse_get_state(db_browse_get_adhoc(browse_)), DB_ADHOC_STATE_STOPPED);
  // Stopping the ad-hoc sub-browser also has to release the DNS-SD references it opened.
  EXPECT_EQ(fake_.live_refs(), 0u);
  // With a known interface it starts.
  config_.interface_indexes[0] = 1;
  ASSERT_EQ(db_browse_start_config(browse_, &config_), AUD_SUCCESS);
  // A socket number of 0 or more means that the SAP sub-browser is listening; -1 means it has no
  // socket.
  EXPECT_GE(db_sap_browse_socket(db_browse_get_sap(browse_)), 0);
  // A DNS-SD failure without a domain sub-browser fails the start.
  db_browse_stop(browse_);
  // From here the fake refuses the DNS-SD connection. The interface index is still 1, so SAP alone
  // could start; the socket check at the end shows that the failed start leaves SAP closed too.
  fake_.create_connection_error = kDNSServiceErr_ServiceNotRunning;
  EXPECT_EQ(db_browse_start_config(browse_, &config_), AUD_ERR_DNSSDFAIL);
  EXPECT_FALSE(db_browse_is_running(browse_));
  EXPECT_EQ(db_sap_browse_socket(db_browse_get_sap(browse_)), -1);
}

}  // namespace

#include "dapi.h"

namespace {

// The application's sequence on a Daved API instance with all-zero settings,
// in the ad-hoc domain.
TEST(BrowseOnDapi, TheApplicationsStartInTheAdhocDomain) {
  // Constructed before the API instance and destroyed after it is deleted, so the fake covers the
  // whole life of the browse.
  FakeDnsSd fake;
  dapi *api = nullptr;
  ASSERT_EQ(dapi_new(&api), AUD_SUCCESS);
  db_browse *browse = nullptr;
  ASSERT_EQ(db_browse_new(dapi_get_env(api), DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
  daved_id64 maker{};
  ASSERT_TRUE(daved_id64_from_dnssd_text(&maker, "KestovAu"));
  ASSERT_EQ(db_browse_set_id64_filter(browse, &maker), AUD_SUCCESS);
  ASSERT_EQ(db_browse_set_max_sockets(browse, 22), AUD_SUCCESS);
  EXPECT_EQ(db_browse_rediscover(browse, 0), AUD_ERR_NOTSUPPORTED);  // nothing made before the start
  db_browse_config config;
  db_browse_config_init_defaults(&config);
  ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);
  EXPECT_TRUE(db_browse_is_running(browse));
  ASSERT_NE(db_browse_get_adhoc(browse), nullptr);
  // The filter and the socket count were given before the start, when rediscovery was still
  // unsupported. The budget of 21 and the browse name below show that both were kept and reached
  // the ad-hoc sub-browser.
  EXPECT_EQ(db_adhoc_browse_get_resolve_budget(db_browse_get_adhoc(browse)), 21u);
  EXPECT_EQ(fake.ops_of(FakeDnsSd::Kind::browse).at(0).name, "_netaudio-cmc._udp.,KestovAu");
  EXPECT_EQ(db_browse_rediscover(browse, 0), AUD_SUCCESS);
  db_browse_stop(browse);
  // The browse uses the environment of the API instance, so it must be deleted before that
  // instance.
  db_browse_delete(browse);
  dapi_delete(api);
}

}  // namespace
