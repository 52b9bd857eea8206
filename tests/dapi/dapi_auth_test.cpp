// HTTPS identify and login against the fake Domain Manager, driven by the
// environment's event loop the way the runtime drives it.
#include "dapi_auth.h"

#include "TlsVerify.h"
#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_log.h"
#include "aud_time.h"
#include "fake_domain_manager.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using daved_test::TestCert;
using daved_test::TestPki;
using hostsim::FakeDomainManager;
using hostsim::FakeHttpRequest;
using hostsim::FakeHttpResponse;

constexpr char kUser[] = "ops user";
// The password holds characters that mean something in a form body or a URL, so it only survives
// if it is percent-encoded. It travels as p%40ss%20w%26rd%3D1%2B%25.
constexpr char kPassword[] = "p@ss w&rd=1+%";
constexpr char kToken[] = "tok-7f3a9c1e";

// Puts the leaf in front of whatever the caller lists, because a TLS server sends its own
// certificate first and the issuers after it. With no chain given, the server presents the leaf
// alone, which is how the missing intermediate row is built.
FakeDomainManager::Identity identityOf(const TestCert &leaf, std::vector<const TestCert *> chain = {}) {
  chain.insert(chain.begin(), &leaf);
  return {daved_test::chainPem(chain), leaf.keyPem()};
}

FakeHttpResponse json(int status, const std::string &body) {
  return {status, "application/json", body};
}

class AuthTest : public ::testing::Test {
 protected:
  // Installs two separate trust sets, the platform root and the built-in root with its version 1
  // pin, so a test picks the verification path just by choosing the leaf that the fake presents.
  // The fatal assertions stop the setup early, as the later calls need env_ and auth_.
  void SetUp() override {
    const TestPki &pki = TestPki::get();
    ASSERT_EQ(0, tls_verify_set_native_trust_anchors(pki.platformRoot.certPem().c_str()));
    dapi_auth__set_builtin_trust_for_testing(pki.builtinRoot.certPem().c_str(),
                                             pki.v1PinLeaf.fingerprint().c_str());
    fake_.setHttpsIdentity(identityOf(pki.builtinLeaf));
    fake_.setChannelIdentity(identityOf(pki.builtinLeaf));
    fake_.setCredentials(kUser, kPassword, kToken);
    fake_.start();
    ASSERT_EQ(AUD_SUCCESS, aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_));
    // The lambda captures nothing, so that it can convert to a plain function pointer, and it
    // reaches the fixture through current_. The text is appended by length, and all messages run
    // together in one string that the tests search.
    aud_log_set_callback(
        env_->log,
        [](aud_log_t *, const char *, aud_loglevel_t, const char *message, size_t len) {
          current_->log_.append(message, len);
        },
        nullptr);
    aud_log_set_threshold(env_->log, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_VERBOSE);
    // The log callback dereferences this pointer, so it has to be set before dapi_auth__new and
    // the calls after it can log.
    current_ = this;
    ASSERT_EQ(AUD_SUCCESS, dapi_auth__new(env_, &auth_));
    dapi_auth__set_context(auth_, this);
    // Completions are only recorded here. waitResult() hands them out later in order of arrival,
    // so the callback never has to know which request a result belongs to.
    dapi_auth__set_callback(auth_, [](void *context, unsigned result) {
      static_cast<AuthTest *>(context)->results_.push_back(result);
    });
    ASSERT_EQ(AUD_SUCCESS, dapi_auth__set_domain_manager(auth_, "127.0.0.1", fake_.httpsPort()));
  }

  // The auth object goes before the environment it was created with, and current_ is cleared after
  // both, so that messages logged during deletion still find the fixture. The trust settings take
  // no auth object and would outlast the test, hence the null calls at the end.
  void TearDown() override {
    dapi_auth__delete(&auth_);
    aud_env_delete(env_);
    current_ = nullptr;
    dapi_auth__set_builtin_trust_for_testing(nullptr, nullptr);
    tls_verify_set_native_trust_anchors(nullptr);
  }

  // One pass of the loop, as the runtime makes it.
  void step() {
    // One count serves all three sets, because select() takes a single highest-descriptor-plus-one
    // for its read, write and exception sets. The type index follows that argument order.
    int n = 0;
    fd_set sets[3];
    for (unsigned type = 0; type < 3; ++type) {
      FD_ZERO(&sets[type]);
      aud_fdset_ref ref{&n, &sets[type]};
      aud_event_loop_sockets_get(env_->loop, type, &ref);
    }
    aud_utime_t now, limit;
    aud_utime_get_for_timing(&now);
    // One second is only the starting limit, and the event loop may move it to the time of its
    // next timer.
    limit = now;
    limit.secs += 1;
    aud_event_loop_update_limit(env_->loop, &limit);
    // The seconds and microseconds are joined into one signed value, since the microsecond part
    // alone can be negative. From 4 s 900000 us to 5 s 200000 us gives 1000000 - 700000 = 300000
    // us.
    long waitUs = (limit.secs - now.secs) * 1000000L + (limit.usecs - now.usecs);
    // A limit already in the past becomes a plain poll, and 50 ms is the longest wait, so 300000
    // us is cut to 50000. The cap also keeps tv_usec below one second, as select() requires while
    // tv_sec is 0.
    timeval tv{0, waitUs < 0 ? 0 : (waitUs > 50000 ? 50000 : waitUs)};
    select(n, &sets[0], &sets[1], &sets[2], &tv);
    for (unsigned type = 0; type < 3; ++type) {
      aud_fdset_ref ref{&n, &sets[type]};
      aud_event_loop_process_socket_fds(env_->loop, type, &ref, nullptr);
    }
    aud_event_loop_process_sockets_done(env_->loop);
    aud_event_loop_postprocess_now(env_->loop, nullptr);
    // The clock is read again because select() may have slept, and timers that fell due meanwhile
    // should run in this pass.
    aud_utime_get_for_timing(&now);
    aud_event_loop_process_timers_and_polls(env_->loop, &now, nullptr);
    // A second round picks up work that the timers and polls have just queued, instead of leaving
    // it until after the next select().
    aud_event_loop_postprocess_now(env_->loop, nullptr);
  }

  // Steps until the next completion (bounded) and returns its result.
  unsigned waitResult() {
    // The comparison is with the number of results already handed out, not with the current size.
    // A completion that arrived before this call is therefore returned at once, without a step.
    const size_t before = resultsSeen_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (results_.size() == before && std::chrono::steady_clock::now() < deadline) {
      step();
    }
    if (results_.size() == before) {
      // A fatal assertion needs a void function, so the failure is recorded and a value is still
      // returned. The count of seen results stays as it was.
      ADD_FAILURE() << "no completion";
      return 99;
    }
    return results_[resultsSeen_++];
  }

  // Starts the request and runs the loop until it completes, so no request is pending when a test
  // goes on. It fits only calls that are accepted: a refused start produces a failure here and
  // then waits for a completion that may not come.
  unsigned identify() {
    EXPECT_EQ(AUD_SUCCESS, dapi_auth__identify(auth_));
    return waitResult();
  }

  unsigned login(const char *user = kUser, const char *password = kPassword) {
    EXPECT_EQ(AUD_SUCCESS, dapi_auth__login(auth_, user, password));
    return waitResult();
  }

  std::string token() {
    const char *text = nullptr;
    uint32_t length = 0;
    if (dapi_auth__get_login_token(auth_, &text, &length) != AUD_SUCCESS) {
      return "<none>";
    }
    return std::string(text, length);
  }

  // Static because the log callback has no other way to the fixture. One pointer is enough, as the
  // tests in a process run one after another.
  static AuthTest *current_;
  FakeDomainManager fake_;
  aud_env *env_ = nullptr;
  dapi_auth *auth_ = nullptr;
  std::vector<unsigned> results_;
  // Index of the next result to hand out. It grows by one for each successful wait and never
  // passes results_.size().
  size_t resultsSeen_ = 0;
  std::string log_;
};

AuthTest *AuthTest::current_ = nullptr;

TEST_F(AuthTest, IdentifyThroughTheBuiltInCa) {
  EXPECT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());
  EXPECT_EQ(DAPI_AUTH_STATE_IDENTIFIED, dapi_auth__get_state(auth_));
  uint16_t version = 0;
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_api_version(auth_, &version));
  EXPECT_EQ(1, version);  // ["v1","v2"]: the first known one
  int source = -1;
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_verify_source(auth_, &source));
  EXPECT_EQ(DAPI_AUTH_VERIFY_BUILTIN_CA, source);
  const char *identity = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_host_identity(auth_, &identity, &length));
  EXPECT_EQ(TestPki::get().builtinLeaf.fingerprint(), identity);
  EXPECT_EQ(45u, length);
  // Exactly one request shows that identifying takes a single GET, without a probe or a retry.
  ASSERT_EQ(1u, fake_.httpRequests().size());
  EXPECT_EQ("GET", fake_.httpRequests()[0].method);
  EXPECT_EQ("/dapi", fake_.httpRequests()[0].target);
  EXPECT_EQ("HTTP/1.1", fake_.httpRequests()[0].version);
  EXPECT_NE(std::string::npos,
            log_.find("dapi_auth__identify: Attempting to identify on: https://127.0.0.1:" +
                      std::to_string(fake_.httpsPort()) + "/dapi\n"));
}

TEST_F(AuthTest, IdentifyBodies) {
  // The order of the server's list decides, not the highest number: ["v2","v1"] gives 2. An entry
  // that is not a string is skipped, so [3,"v2"] also gives 2. A list with no known name is told
  // apart from an empty list or a non-list, and the status comes first: a 500 fails even with a
  // usable body.
  struct Case {
    int status;
    const char *body;
    unsigned result;
    uint16_t version;
  } cases[] = {
      {200, "[\"v2\",\"v1\"]", DAPI_AUTH_RESULT_SUCCESS, 2},
      {200, "[3,\"v2\"]", DAPI_AUTH_RESULT_SUCCESS, 2},
      {200, "[\"x\"]", DAPI_AUTH_RESULT_NO_SUPPORTED_VERSION, 0},
      {200, "[]", DAPI_AUTH_RESULT_MALFORMED_RESPONSE, 0},
      {200, "{}", DAPI_AUTH_RESULT_MALFORMED_RESPONSE, 0},
      {200, "[\"v1\"", DAPI_AUTH_RESULT_MALFORMED_RESPONSE, 0},
      {404, "<html>no</html>", DAPI_AUTH_RESULT_CONNECT_FAILED, 0},
      {500, "[\"v2\"]", DAPI_AUTH_RESULT_CONNECT_FAILED, 0},
  };
  for (const Case &c : cases) {
    // The handler holds c by reference, so the exchange must be over before the loop moves on.
    // identify() sees to that by waiting for the completion.
    fake_.onHttp("GET", "/dapi", [&](const FakeHttpRequest &) { return json(c.status, c.body); });
    EXPECT_EQ(c.result, identify()) << c.body;
    uint16_t version = 0;
    if (c.result == DAPI_AUTH_RESULT_SUCCESS) {
      ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_api_version(auth_, &version));
      EXPECT_EQ(c.version, version) << c.body;
    } else {
      // Earlier rows succeeded on the same object, so this also proves that a failed identify
      // discards the former version and does not leave it readable.
      EXPECT_EQ(DAPI_AUTH_STATE_IDLE, dapi_auth__get_state(auth_)) << c.body;
      EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_api_version(auth_, &version));
    }
  }
  EXPECT_NE(std::string::npos, log_.find("Error in server response: on line 1: "));
}

// A match with the pinned fingerprint settles version 1 by itself, whatever the page says. In
// IdentifyBodies the same 404 status, sent with a certificate that is not pinned, is a failed
// connect.
TEST_F(AuthTest, VersionOnePinIdentifiesDespiteAnErrorPage) {
  fake_.setHttpsIdentity(identityOf(TestPki::get().v1PinLeaf));
  fake_.onHttp("GET", "/dapi", [](const FakeHttpRequest &) {
    return FakeHttpResponse{404, "text/html", "<html>not here</html>"};
  });
  EXPECT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());
  uint16_t version = 0;
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_api_version(auth_, &version));
  EXPECT_EQ(1, version);
  // A pin that is only a prefix of the server's fingerprint is no match.
  dapi_auth__set_builtin_trust_for_testing(TestPki::get().builtinRoot.certPem().c_str(),
                                           TestPki::get().v1PinLeaf.fingerprint().substr(0, 45).c_str());
  // The handler still answers 404, so once the pin no longer matches, the status decides the
  // result.
  EXPECT_EQ(DAPI_AUTH_RESULT_CONNECT_FAILED, identify());
}

TEST_F(AuthTest, CertificateChecks) {
  const TestPki &pki = TestPki::get();
  // There are two ways to succeed, through the platform anchors with the intermediate supplied, or
  // through the built-in root. The last row uses the same leaf as the first but omits the
  // intermediate, which shows that the server has to send it.
  struct Case {
    const char *name;
    FakeDomainManager::Identity identity;
    unsigned result;
    // Compared only in rows that succeed. The 0 in the failing rows is filler.
    int source;
  } cases[] = {
      {"platform chain", identityOf(pki.platformLeaf, {&pki.platformIntermediate}), DAPI_AUTH_RESULT_SUCCESS,
       DAPI_AUTH_VERIFY_PLATFORM},
      {"built-in CA", identityOf(pki.builtinLeaf), DAPI_AUTH_RESULT_SUCCESS, DAPI_AUTH_VERIFY_BUILTIN_CA},
      {"wrong host", identityOf(pki.wrongHostLeaf, {&pki.platformIntermediate}),
       DAPI_AUTH_RESULT_CERTIFICATE_ERROR, 0},
      {"expired", identityOf(pki.expiredLeaf, {&pki.platformIntermediate}),
       DAPI_AUTH_RESULT_CERTIFICATE_ERROR, 0},
      {"self-signed", identityOf(pki.selfSigned), DAPI_AUTH_RESULT_CERTIFICATE_ERROR, 0},
      {"missing intermediate", identityOf(pki.platformLeaf), DAPI_AUTH_RESULT_CERTIFICATE_ERROR, 0},
  };
  // What is printed to standard output during the handshakes is collected and dropped, because the
  // test judges only results and sources.
  testing::internal::CaptureStdout();
  for (const Case &c : cases) {
    fake_.setHttpsIdentity(c.identity);
    EXPECT_EQ(c.result, identify()) << c.name;
    int source = -1;
    if (c.result == DAPI_AUTH_RESULT_SUCCESS) {
      ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_verify_source(auth_, &source));
      EXPECT_EQ(c.source, source) << c.name;
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(AuthTest, FailuresAreReportedAsWhatTheyWere) {
  asio::io_context io;
  uint16_t closed;
  {
    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
    // block, which leaves a port number that was just valid but has no listener, so the connect is
    // refused.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = acceptor.local_endpoint().port();
  }
  dapi_auth__reset(auth_);
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__set_domain_manager(auth_, "127.0.0.1", closed));
  EXPECT_EQ(DAPI_AUTH_RESULT_CONNECT_FAILED, identify());
  // The failed identify left the object idle, so the address can be changed without another reset.
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__set_domain_manager(auth_, "127.0.0.1", fake_.channelPort()));
  // The channel port has an identity of its own. A self-signed one makes the handshake fail, and
  // that must show up as a certificate error and not as the failed connect above.
  fake_.setChannelIdentity(identityOf(TestPki::get().selfSigned));
  testing::internal::CaptureStdout();
  EXPECT_EQ(DAPI_AUTH_RESULT_CERTIFICATE_ERROR, identify());
  testing::internal::GetCapturedStdout();
}

TEST_F(AuthTest, ConnectTimeOutIsAFailedConnect) {
  // A listener whose backlog is full: further connection requests go
  // unanswered, so the connect time-out (real time, the point here) ends it.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int queued = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length));
  // With a backlog of 0 Linux still queues one finished connection. The socket named queued takes
  // that place, and nothing ever accepts it.
  ASSERT_EQ(0, listen(listener, 0));
  ASSERT_EQ(0, connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof address));
  dapi_auth__reset(auth_);
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__set_domain_manager(auth_, "127.0.0.1", ntohs(address.sin_port)));
  // Only the connect time-out is shortened, to 300 ms. The 0 keeps the default for the transfer.
  dapi_auth__set_timeouts(auth_, 300, 0);
  EXPECT_EQ(DAPI_AUTH_RESULT_CONNECT_FAILED, identify());
  // A refused connection would give the same result code, so the log text is what proves that the
  // time-out ended the attempt.
  EXPECT_NE(std::string::npos, log_.find("Connect Error cURL code: Timeout was reached"));
  close(queued);
  close(listener);
}

TEST_F(AuthTest, HostNamesAreCheckedBeforeTheyReachAUrl) {
  // The name becomes part of an https URL, where a slash, colon, at sign, question mark or space
  // would change the meaning of what follows. The port has its own parameter, so host:port is
  // refused too. The length limit is tested on both sides, with 253 accepted and 254 refused.
  struct Case {
    std::string host;
    aud_error_t result;
  } cases[] = {
      {"ddm.example.com", AUD_SUCCESS},
      {"10.1.2.3", AUD_SUCCESS},
      {"ddm_1-a.local.", AUD_SUCCESS},
      {std::string(253, 'a'), AUD_SUCCESS},
      {std::string(254, 'a'), AUD_ERR_INVALIDDATA},
      {"", AUD_ERR_INVALIDDATA},
      {"ddm.example.com/evil", AUD_ERR_INVALIDDATA},
      {"ddm.example.com:8443", AUD_ERR_INVALIDDATA},
      {"user@ddm", AUD_ERR_INVALIDDATA},
      {"ddm example", AUD_ERR_INVALIDDATA},
      {"::1", AUD_ERR_INVALIDDATA},
      {"ddm?x=1", AUD_ERR_INVALIDDATA},
      {"d\xe9m.example", AUD_ERR_INVALIDDATA},  // a letter only in a single-byte locale
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, dapi_auth__set_domain_manager(auth_, c.host.c_str(), 443)) << c.host;
  }
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dapi_auth__set_domain_manager(auth_, nullptr, 443));
  const char *host = nullptr;
  uint16_t port = 0;
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_domain_manager(auth_, &host, &port));
  // The 253-character name was the last one accepted. The refused names after it, and the null,
  // have left it in place.
  EXPECT_EQ(std::string(253, 'a'), host);
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dapi_auth__get_domain_manager(auth_, nullptr, nullptr));
}

TEST_F(AuthTest, TrailingDotIsDroppedFromTheUrl) {
  // A final dot marks a name as fully qualified, but names in certificates and in the TLS server
  // name extension are written without it. The Host header below has to lose the dot as well.
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__set_domain_manager(auth_, "localhost.", fake_.httpsPort()));
  EXPECT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());
  EXPECT_NE(std::string::npos, log_.find("Attempting to identify on: https://localhost:" +
                                         std::to_string(fake_.httpsPort()) + "/dapi"));
  EXPECT_EQ("localhost:" + std::to_string(fake_.httpsPort()), fake_.httpRequests().back().header("Host"));
}

TEST_F(AuthTest, LoginVersionTwo) {
  fake_.onHttp("GET", "/dapi", [](const FakeHttpRequest &) { return json(200, "[\"v2\"]"); });
  ASSERT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());
  const std::string longToken(300, 't');
  // One character over the limit, so the matching row tests the boundary itself.
  const std::string tooLong(DAPI_AUTH_MAX_TOKEN_LENGTH + 1, 't');
  // Only the token and the service port are required. Without the optional fields the protocol is
  // 1 and the device port 8000. From [3,2,1] the unknown 3 is passed over and 2 is taken, while
  // [3] alone leaves nothing to choose and fails the login.
  struct Case {
    const char *name;
    FakeHttpResponse response;
    unsigned result;
    std::string token;
    uint16_t protocol, devicePort;
  } cases[] = {
      {"complete",
       json(200,
            "{\"authToken\":\"abc\",\"servicePort\":70001,\"serviceProtocolVersions\":[3,2,1],"
            "\"devicePort\":9000,\"graphQl\":\"https://ddm/graphql\"}"),
       0, "abc", 2, 9000},
      {"defaults", json(200, "{\"authToken\":\"abc\",\"servicePort\":4455}"), 0, "abc", 1, 8000},
      {"versions [1]", json(200, "{\"authToken\":\"abc\",\"servicePort\":1,\"serviceProtocolVersions\":[1]}"),
       0, "abc", 1, 8000},
      {"versions [3]", json(200, "{\"authToken\":\"abc\",\"servicePort\":1,\"serviceProtocolVersions\":[3]}"),
       DAPI_AUTH_RESULT_NO_SUPPORTED_VERSION, "", 0, 0},
      {"300-character token", json(200, "{\"authToken\":\"" + longToken + "\",\"servicePort\":1}"), 0,
       longToken, 1, 8000},
      {"token beyond the cap", json(200, "{\"authToken\":\"" + tooLong + "\",\"servicePort\":1}"),
       DAPI_AUTH_RESULT_MALFORMED_RESPONSE, "", 0, 0},
      {"empty token", json(200, "{\"authToken\":\"\",\"servicePort\":1}"),
       DAPI_AUTH_RESULT_MALFORMED_RESPONSE, "", 0, 0},
      {"no token", json(200, "{\"servicePort\":1}"), DAPI_AUTH_RESULT_MALFORMED_RESPONSE, "", 0, 0},
      {"no port", json(200, "{\"authToken\":\"abc\"}"), DAPI_AUTH_RESULT_MALFORMED_RESPONSE, "", 0, 0},
      {"401", json(401, "{}"), DAPI_AUTH_RESULT_UNAUTHORISED, "", 0, 0},
      {"403", json(403, "{}"), DAPI_AUTH_RESULT_UNAUTHORISED, "", 0, 0},
      {"500", json(500, "{}"), DAPI_AUTH_RESULT_CONNECT_FAILED, "", 0, 0},
      {"not JSON", json(200, "{\"authToken\":"), DAPI_AUTH_RESULT_MALFORMED_RESPONSE, "", 0, 0},
  };
  // One identify serves all rows, because a login can be repeated after a success as well as after
  // a failure.
  for (const Case &c : cases) {
    fake_.onHttp("POST", "/dapi/v2/login", [&](const FakeHttpRequest &) { return c.response; });
    EXPECT_EQ(c.result, login()) << c.name;
    if (c.result != DAPI_AUTH_RESULT_SUCCESS) {
      EXPECT_EQ(DAPI_AUTH_STATE_IDENTIFIED, dapi_auth__get_state(auth_)) << c.name;
      uint16_t port;
      // The data of an earlier login must not survive a failed one. The row with versions [3]
      // follows a successful row, yet the port is no longer available.
      EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_service_port(auth_, &port));
      continue;
    }
    EXPECT_EQ(c.token, token()) << c.name;
    uint16_t protocol = 0, devicePort = 0;
    ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_service_protocol_version(auth_, &protocol));
    ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_device_port(auth_, &devicePort));
    EXPECT_EQ(c.protocol, protocol) << c.name;
    EXPECT_EQ(c.devicePort, devicePort) << c.name;
  }
}

TEST_F(AuthTest, LoginVersionTwoAgainstTheFakesOwnAnswer) {
  fake_.onHttp("GET", "/dapi", [](const FakeHttpRequest &) { return json(200, "[\"v2\"]"); });
  ASSERT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());
  // The wrong password comes first, to show that a refusal leaves the object identified and ready
  // for another try.
  EXPECT_EQ(DAPI_AUTH_RESULT_UNAUTHORISED, login(kUser, "wrong"));
  EXPECT_EQ(DAPI_AUTH_RESULT_SUCCESS, login());
  EXPECT_EQ(kToken, token());
  uint16_t port = 0;
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_service_port(auth_, &port));
  EXPECT_EQ(fake_.channelPort(), port);
  const char *host = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_service_host(auth_, &host));
  EXPECT_STREQ("127.0.0.1", host);
  // The form is URL-encoded: the fake decodes what it got back to the
  // original texts.
  const FakeHttpRequest request = fake_.httpRequests().back();
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/dapi/v2/login", request.target);
  EXPECT_EQ("application/x-www-form-urlencoded", request.header("Content-Type"));
  // A space is sent as %20 and a real plus sign as %2B, so a decoder that reads + as a space still
  // gets the original text back.
  EXPECT_EQ("username=ops%20user&password=p%40ss%20w%26rd%3D1%2B%25", request.body);
  EXPECT_EQ(kPassword, request.form().at("password"));
  // Clearing the login drops the token but keeps the identification, so a new login needs no new
  // identify.
  EXPECT_EQ(AUD_SUCCESS, dapi_auth__clear_login(auth_));
  EXPECT_EQ(DAPI_AUTH_STATE_IDENTIFIED, dapi_auth__get_state(auth_));
  EXPECT_EQ("<none>", token());
}

TEST_F(AuthTest, LoginVersionOne) {
  ASSERT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());  // ["v1","v2"] gives 1
  EXPECT_EQ(DAPI_AUTH_RESULT_UNAUTHORISED, login(kUser, "wrong"));
  EXPECT_EQ(DAPI_AUTH_RESULT_SUCCESS, login());
  EXPECT_EQ(kToken, token());
  EXPECT_EQ("/api/login", fake_.httpRequests().back().target);
  uint16_t port = 0, protocol = 0, devicePort = 0;
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_service_port(auth_, &port));
  EXPECT_EQ(fake_.channelPort(), port);
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_service_protocol_version(auth_, &protocol));
  EXPECT_EQ(1, protocol);
  ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_device_port(auth_, &devicePort));
  EXPECT_EQ(8000, devicePort);
  // Both variables start with values the getter must overwrite. Version 1 has no such URL, and the
  // call still succeeds, with a null pointer and length 0.
  const char *url = "x";
  uint32_t length = 7;
  EXPECT_EQ(AUD_SUCCESS, dapi_auth__get_graphql_url(auth_, &url, &length));
  EXPECT_EQ(nullptr, url);
  EXPECT_EQ(0u, length);

  // Every answer here has status 200, as version 1 reports a refusal inside the body. Only the
  // exact texts 401 and 404 count: 500, or 401 with a leading space, is ignored if the token and
  // service are there. The port comes from the service text, so ddm:1234 gives 1234 and ddm alone
  // is malformed.
  struct Case {
    const char *body;
    unsigned result;
  } cases[] = {
      {"{\"error\":\"401\"}", DAPI_AUTH_RESULT_UNAUTHORISED},
      {"{\"error\":\"404\"}", DAPI_AUTH_RESULT_UNAUTHORISED},
      {"{\"error\":\"500\",\"authToken\":\"t\",\"service\":\"ddm:1234\"}", DAPI_AUTH_RESULT_SUCCESS},
      {"{\"error\":\" 401\",\"authToken\":\"t\",\"service\":\"ddm:1234\"}", DAPI_AUTH_RESULT_SUCCESS},
      {"{\"authToken\":\"t\",\"service\":\"ddm\"}", DAPI_AUTH_RESULT_MALFORMED_RESPONSE},
      {"{\"authToken\":\"t\"}", DAPI_AUTH_RESULT_MALFORMED_RESPONSE},
  };
  for (const Case &c : cases) {
    fake_.onHttp("POST", "/api/login", [&](const FakeHttpRequest &) { return json(200, c.body); });
    EXPECT_EQ(c.result, login()) << c.body;
    if (c.result == DAPI_AUTH_RESULT_SUCCESS) {
      ASSERT_EQ(AUD_SUCCESS, dapi_auth__get_service_port(auth_, &port));
      EXPECT_EQ(1234, port);
    }
  }
}

// Identify remembers the fingerprint it saw, and the login connection has to present the same one.
// A different certificate ends the login before it can succeed, and the object keeps its
// identified state.
TEST_F(AuthTest, KeyChangedBetweenIdentifyAndLoginFailsTheLogin) {
  ASSERT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());
  fake_.setHttpsIdentity(identityOf(TestPki::get().builtinLeafOtherKey));
  EXPECT_EQ(DAPI_AUTH_RESULT_CONNECTION_ERROR, login());
  EXPECT_NE(std::string::npos,
            log_.find("dapi_auth__process_acquiring_token_internal: Fingerprint mismatch: expected " +
                      TestPki::get().builtinLeaf.fingerprint() + ", got "));
  EXPECT_EQ(DAPI_AUTH_STATE_IDENTIFIED, dapi_auth__get_state(auth_));
}

TEST_F(AuthTest, StateRules) {
  // Calls the function directly and not the login() helper, because a refused start is reported by
  // the return value and the helper would wait for a completion.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__login(auth_, kUser, kPassword));
  uint16_t value;
  const char *text;
  uint32_t length;
  int source;
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_api_version(auth_, &value));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_verify_source(auth_, &source));
  ASSERT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());
  // The identification belongs to the current address, so the address is locked until a reset
  // brings the object back to idle.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__set_domain_manager(auth_, "127.0.0.1", 1));
  // Being identified is not enough for these getters. Each one needs a completed login.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_login_token(auth_, &text, &length));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_service_port(auth_, &value));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_service_protocol_version(auth_, &value));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_device_port(auth_, &value));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_service_host(auth_, &text));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_auth__get_graphql_url(auth_, &text, &length));
  EXPECT_EQ(AUD_SUCCESS, dapi_auth__reset(auth_));
  EXPECT_EQ(DAPI_AUTH_STATE_IDLE, dapi_auth__get_state(auth_));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dapi_auth__identify(nullptr));
  EXPECT_EQ(0, dapi_auth__get_state(nullptr));
}

TEST_F(AuthTest, SlowSilentCutAndOversizeAnswers) {
  // These faults occur after the connection is made, so they give a connection error and not a
  // failed connect. The size limit is tested on both sides: one byte more is cut off, while a body
  // of exactly the maximum is read and parsed, which shows in a result about versions.
  struct Case {
    const char *name;
    FakeHttpResponse response;
    unsigned result;
    uint32_t transferTimeoutMs;  // 0: the default
  } cases[] = {
      {"slow",
       {200, "application/json", "[\"v2\"]", FakeHttpResponse::Fault::Slow, std::chrono::milliseconds(200)},
       DAPI_AUTH_RESULT_SUCCESS,
       0},
      // Real time is the point here: the transfer time-out ends the wait.
      {"silent",
       {200, "application/json", "[\"v2\"]", FakeHttpResponse::Fault::Silence},
       DAPI_AUTH_RESULT_CONNECTION_ERROR,
       1500},
      {"closed mid-body",
       {200, "application/json", "[\"v2\",\"v1\",\"v2\"]", FakeHttpResponse::Fault::CloseMidBody},
       DAPI_AUTH_RESULT_CONNECTION_ERROR,
       0},
      {"oversize",
       {200, "application/json", "", FakeHttpResponse::Fault::Oversize, {}, DAPI_AUTH_MAX_RESPONSE_SIZE + 1},
       DAPI_AUTH_RESULT_CONNECTION_ERROR,
       0},
      {"largest body",
       {200, "application/json", "", FakeHttpResponse::Fault::Oversize, {}, DAPI_AUTH_MAX_RESPONSE_SIZE},
       DAPI_AUTH_RESULT_NO_SUPPORTED_VERSION,
       0},
  };
  for (const Case &c : cases) {
    // Set in every pass, so that the 1500 ms of the silent row do not carry over to the rows after
    // it.
    dapi_auth__set_timeouts(auth_, 0, c.transferTimeoutMs);
    fake_.onHttp("GET", "/dapi", [&](const FakeHttpRequest &) { return c.response; });
    EXPECT_EQ(c.result, identify()) << c.name;
  }
  EXPECT_NE(std::string::npos, log_.find("Connect Error cURL code: Timeout was reached"));
}

TEST_F(AuthTest, ProxyVariablesChangeNothing) {
  // libcurl reads these variables by default. If one were honoured, the request would go to port 9
  // and not to the fake.
  for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  // The result is kept until the variables are removed again, so later tests in this process do
  // not inherit them.
  const unsigned result = identify();
  for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  EXPECT_EQ(DAPI_AUTH_RESULT_SUCCESS, result);
  EXPECT_EQ(1u, fake_.httpRequests().size());
}

TEST_F(AuthTest, NoSecretInTheLog) {
  ASSERT_EQ(DAPI_AUTH_RESULT_SUCCESS, identify());
  ASSERT_EQ(DAPI_AUTH_RESULT_SUCCESS, login());
  // The body is broken after the token, at the bare word oops, so the parser fails with the secret
  // already in its input. The error message may give the position but must not quote the text.
  fake_.onHttp("POST", "/api/login", [](const FakeHttpRequest &) {
    return json(200, std::string("{\"authToken\":\"") + kToken + "\", \"service\": oops}");
  });
  EXPECT_EQ(DAPI_AUTH_RESULT_MALFORMED_RESPONSE, login());
  EXPECT_NE(std::string::npos, log_.find("Error in server response: on line 1, column "));
  EXPECT_EQ(std::string::npos, log_.find(kToken));
  EXPECT_EQ(std::string::npos, log_.find(kPassword));
  // The request body carries the password in encoded form, which a search for the plain text would
  // miss.
  EXPECT_EQ(std::string::npos, log_.find("p%40ss"));
}

}  // namespace
