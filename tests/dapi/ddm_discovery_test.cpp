// Domain Manager discovery by unicast DNS against a fake name server on
// loopback (named through the resolver-configuration seam), and its fallback
// to, and alternation with, multicast DNS.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "aud_env.h"
#include "aud_interface.h"
#include "ddm_discovery.h"
#include "fake_dns_sd.h"
#include "fake_dns_server.h"
#include "multicast_dns_responder.h"
#include "stack_stepper.h"

namespace {

using hostsim::FakeDnsServer;

// The service name followed by the search domain from the resolver file; the multicast tests see
// the same service under local instead.
constexpr const char *k_query = "default._daved-ddm-c._tcp.example.com";

// Points the library at a private resolver file for the life of the object. The setting is
// process-wide, so two of these must not overlap: the first one destroyed would reset the path for
// both.
class ResolverConfig {
 public:
  explicit ResolverConfig(const std::string &text) {
    // The process id separates parallel test processes and the counter separates tests within one
    // process.
    path_ = std::filesystem::temp_directory_path() /
            ("daved-resolv-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::ofstream(path_) << text;
    aud_inet_set_resolver_config_path(path_.c_str());
  }
  // Keeps the same path, so the library sees the new text the next time it reads the file. The
  // stream closes at the end of the statement, which flushes the text.
  void rewrite(const std::string &text) { std::ofstream(path_, std::ios::trunc) << text; }
  ~ResolverConfig() {
    // The override goes first, so the library is never left with a path to a removed file.
    aud_inet_set_resolver_config_path(nullptr);
    std::filesystem::remove(path_);
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Drives one discovery object on its own environment and runtime. Tests start it, step the
// runtime, and read the outcome that found_cb stores in the fixture.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(aud_env_new(6, &env_), AUD_SUCCESS);
    ASSERT_EQ(daved_runtime_new(env_, &rt_), AUD_SUCCESS);
    // The fixture itself is the callback's context, so it must stay in place until the discovery
    // is deleted.
    ASSERT_EQ(ddm_client_url_discovery_new(env_, &discovery_, found_cb, this), AUD_SUCCESS);
  }
  // Takes things down in the reverse order of SetUp, because the runtime and the discovery were
  // both created on the environment.
  void TearDown() override {
    EXPECT_EQ(ddm_client_url_discovery_delete(discovery_), AUD_SUCCESS);
    daved_runtime_delete(rt_);
    aud_env_delete(env_);
  }
  static void found_cb(void *context, const char *host, uint16_t port) {
    auto *self = static_cast<Discovery *>(context);
    // Copied into a string, so tests can compare the host after the callback has returned.
    self->host_ = host;
    self->port_ = port;
    // Raised last, after host and port are stored; the tests wait on this counter before they read
    // the other two.
    ++self->results_;
  }
  unsigned state() { return ddm_discovery_get_state(ddm_client_url_discovery_get_discovery(discovery_)); }
  unsigned mdns_state() {
    // The multicast part has its own state machine inside the discovery, so both states can be
    // checked side by side: one can be waiting while the other runs.
    return ddm_discovery_mdns_get_state(
        ddm_discovery_get_mdns(ddm_client_url_discovery_get_discovery(discovery_)));
  }

  daved_test::ClockOffsetGuard clock_guard_;
  aud_env *env_ = nullptr;
  daved_runtime *rt_ = nullptr;
  ddm_client_url_discovery *discovery_ = nullptr;
  std::string host_;
  uint16_t port_ = 0;
  int results_ = 0;
};

TEST_F(Discovery, SrvAnswerOfTheSearchDomainNamesTheDomainManager) {
  ResolverConfig resolv("nameserver 127.0.0.1\nsearch example.com\n");
  FakeDnsServer server;
  // The target is given with a trailing dot, and the callback is expected to report it without
  // one.
  server.set_srv(k_query, "ddm.example.com.", 8000);
  ASSERT_EQ(ddm_client_url_discovery_run(discovery_), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return results_ > 0; }));
  EXPECT_EQ(host_, "ddm.example.com");
  EXPECT_EQ(port_, 8000);
  EXPECT_EQ(state(), DDM_DISCOVERY_STATE_DONE);
  ASSERT_GE(server.query_count(), 1u);
  EXPECT_EQ(server.queries()[0].name, k_query);
  // mDNS never started: the answer came within the first 5 s.
  EXPECT_EQ(mdns_state(), DDM_DISCOVERY_MDNS_IDLE);
}

TEST_F(Discovery, SrvRecordsOfOtherNamesAreIgnored) {
  ResolverConfig resolv("nameserver 127.0.0.1\nsearch example.com\n");
  FakeDnsServer server;
  server.set_srv(k_query, "ddm.example.com", 8000);
  // The matching record set above stays configured, but the server answers with a record for
  // another name.
  server.set_mode(FakeDnsServer::Mode::UnrelatedSrv);
  ASSERT_EQ(ddm_client_url_discovery_run(discovery_), AUD_SUCCESS);
  ASSERT_TRUE(server.wait_for_queries(1, std::chrono::seconds(60)));
  // An absent result cannot be waited for, so the runtime is stepped for a while after the query
  // was seen to let the reply come in and be judged.
  daved_test::step_for(rt_, 150);
  EXPECT_EQ(results_, 0);
  EXPECT_EQ(state(), DDM_DISCOVERY_STATE_DNS_RUNNING);

  // The question counts as answered, so the next attempt comes after the
  // 5 s time-out and the 10 s wait. Then an unrelated record comes first; the
  // queried name's record still wins.
  server.set_mode(FakeDnsServer::Mode::UnrelatedThenAnswer);
  // Runs out the 5 s allowed for an answer; the unrelated record has not shortened that time.
  daved_test::advance(rt_, 5);
  EXPECT_EQ(state(), DDM_DISCOVERY_STATE_WAITING);
  // Together with the 5 s before, the second attempt starts 15 s after the first.
  daved_test::advance(rt_, 10);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return results_ > 0; }));
  EXPECT_EQ(host_, "ddm.example.com");
  EXPECT_EQ(port_, 8000);
}

TEST_F(Discovery, NameErrorStartsMdnsAtOnce) {
  ResolverConfig resolv("nameserver 127.0.0.1\nsearch example.com\n");
  FakeDnsServer server;
  server.set_mode(FakeDnsServer::Mode::NxDomain);
  ASSERT_EQ(ddm_client_url_discovery_run(discovery_), AUD_SUCCESS);
  // No time is advanced before this wait, so it is the name error and not the 5 s time-out that
  // starts multicast.
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return mdns_state() == DDM_DISCOVERY_MDNS_RUNNING; }));
  EXPECT_EQ(results_, 0);
}

TEST_F(Discovery, SilenceFallsBackToMdnsAfterFiveSecondsAndAlternates) {
  ResolverConfig resolv("nameserver 127.0.0.1\nsearch example.com\n");
  FakeDnsServer server;
  server.set_mode(FakeDnsServer::Mode::Silence);
  ASSERT_EQ(ddm_client_url_discovery_run(discovery_), AUD_SUCCESS);
  // The 60 s are only an upper limit; the call returns once the first query has reached the
  // server.
  ASSERT_TRUE(server.wait_for_queries(1, std::chrono::seconds(60)));
  daved_test::advance(rt_, 1);
  EXPECT_EQ(mdns_state(), DDM_DISCOVERY_MDNS_IDLE);
  EXPECT_EQ(state(), DDM_DISCOVERY_STATE_DNS_RUNNING);
  // Adds up to the full 5 s with the one second above, which showed that nothing happens early.
  daved_test::advance(rt_, 4);
  EXPECT_EQ(state(), DDM_DISCOVERY_STATE_WAITING);
  EXPECT_EQ(mdns_state(), DDM_DISCOVERY_MDNS_RUNNING);
  // After the 10 s wait a new DNS attempt is made; a second mDNS query is not.
  size_t before = server.query_count();
  // The query count was taken just before, so only queries sent from here on satisfy the check for
  // a new attempt.
  daved_test::advance(rt_, 10);
  EXPECT_EQ(state(), DDM_DISCOVERY_STATE_DNS_RUNNING);
  EXPECT_TRUE(server.wait_for_queries(before + 1, std::chrono::seconds(60)));
  EXPECT_EQ(mdns_state(), DDM_DISCOVERY_MDNS_RUNNING);
}

TEST_F(Discovery, WithoutANameServerMdnsStartsAtOnceAndDnsIsRetried) {
  ResolverConfig resolv("search example.com\n");
  ASSERT_EQ(ddm_client_url_discovery_run(discovery_), AUD_SUCCESS);
  // Checked right after the run, without a step: with no server to ask, the fallback starts inside
  // the call itself.
  EXPECT_EQ(mdns_state(), DDM_DISCOVERY_MDNS_RUNNING);
  EXPECT_EQ(state(), DDM_DISCOVERY_STATE_WAITING);

  // Server and configuration appear only after the first attempt has failed, so the answer can
  // come only from a retry that reads the file again.
  FakeDnsServer server;
  server.set_srv(k_query, "ddm.example.com", 8001);
  resolv.rewrite("nameserver 127.0.0.1\nsearch example.com\n");
  daved_test::advance(rt_, 10);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return results_ > 0; }));
  // Differs from the 8000 used elsewhere, so the port is known to come from this server's record.
  EXPECT_EQ(port_, 8001);
}

TEST_F(Discovery, MdnsAnswerNamesTheDomainManager) {
  ResolverConfig resolv("search example.com\n");
  daved_hostsim::MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  // The bare host name ddm1 is expected back as ddm1.local.
  responder.add_service({"default", "_daved-ddm-c._tcp", {}, "ddm1", 8443, {}, {}});
  ASSERT_EQ(ddm_client_url_discovery_run(discovery_), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return results_ > 0; }));
  EXPECT_EQ(host_, "ddm1.local");
  EXPECT_EQ(port_, 8443);
  EXPECT_EQ(mdns_state(), DDM_DISCOVERY_MDNS_DELIVERED);
  // A second run while the answer stands starts no second query.
  ddm_discovery *d = ddm_client_url_discovery_get_discovery(discovery_);
  // Calls the multicast part directly with the same service name. It returns success but leaves
  // the delivered answer in place.
  EXPECT_EQ(ddm_discovery_mdns_run(ddm_discovery_get_mdns(d), "default._daved-ddm-c._tcp.", 0, 0),
            AUD_SUCCESS);
  EXPECT_EQ(mdns_state(), DDM_DISCOVERY_MDNS_DELIVERED);
}

TEST_F(Discovery, MdnsQueryAgainstTheScriptedProvider) {
  ResolverConfig resolv("search example.com\n");
  // Must exist before the run, so that the query started there is recorded by the fake.
  daved_test::FakeDnsSd fake;
  ASSERT_EQ(ddm_client_url_discovery_run(discovery_), AUD_SUCCESS);
  auto queries = fake.ops_of(daved_test::FakeDnsSd::Kind::query);
  ASSERT_FALSE(queries.empty());
  const auto &srv = queries[0];
  EXPECT_EQ(srv.name, "default._daved-ddm-c._tcp.local");
  EXPECT_EQ(srv.rrtype, kDNSServiceType_SRV);
  // priority 0, weight 0, port 8000, target ddm2.local.
  const std::vector<uint8_t> rdata = {0,   0,   0, 0,   0x1F, 0x40, 4,   'd', 'd',
                                      'm', '2', 5, 'l', 'o',  'c',  'a', 'l', 0};
  // The id ties the record to the recorded query. The port bytes 0x1F and 0x40 give 31 * 256 + 64
  // = 8000, and the labels ddm2 and local are joined to ddm2.local.
  fake.queue_record(srv.id, kDNSServiceFlagsAdd, 1, kDNSServiceType_SRV, rdata);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return results_ > 0; }));
  EXPECT_EQ(host_, "ddm2.local");
  EXPECT_EQ(port_, 8000);
}

TEST_F(Discovery, MdnsQueryThatCannotStartIsReported) {
  ResolverConfig resolv("search example.com\n");
  daved_test::FakeDnsSd fake;
  fake.start_errors = {kDNSServiceErr_Unknown};
  // The provider's unknown error surfaces as AUD_ERR_NOMEMORY, returned by the run call itself and
  // not through the callback.
  EXPECT_EQ(ddm_client_url_discovery_run(discovery_), AUD_ERR_NOMEMORY);
  EXPECT_EQ(results_, 0);
}

}  // namespace
