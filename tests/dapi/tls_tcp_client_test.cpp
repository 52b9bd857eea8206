// The TLS channel client against the fake Domain Manager's channel listener.
#include "tls_tcp_client.h"

#include "TlsTcpClient.h"
#include "TlsVerify.h"
#include "fake_domain_manager.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using daved_test::TestCert;
using daved_test::TestPki;
using hostsim::FakeDomainManager;

// The first word of every frame, one value per direction. They differ only in the last bit, so a
// frame sent the wrong way is caught by its sync word.
constexpr uint32_t kFromServer = 0xB91A3725u;
constexpr uint32_t kFromClient = 0xB91A3726u;

// The payload is built from pointer and length, so zero bytes inside it survive.
struct Received {
  unsigned type;
  std::string payload;
};

// Puts the leaf in front of the given intermediates, the order in which a TLS server presents its
// chain. Only the leaf's key is needed; chain is a by-value copy, so the caller's list stays as it
// was.
FakeDomainManager::Identity identityOf(const TestCert &leaf, std::vector<const TestCert *> chain = {}) {
  chain.insert(chain.begin(), &leaf);
  return {daved_test::chainPem(chain), leaf.keyPem()};
}

// A port on 127.0.0.1 where nothing listens.
uint16_t closedPort() {
  // Binding to port 0 lets the system pick a free port; the acceptor closes on return, and later
  // connects to that number are refused.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Runs the client from the test thread while the fake server works on its own. Messages reach
// messages_ only through tls_tcp_client_process, which stepUntil calls; state changes go to
// states_, and a disconnect made by the test itself is recorded before that call returns.
class TlsTcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestPki &pki = TestPki::get();
    // This leaf verifies against the built-in root loaded into the client below, so a plain
    // connectAndWait succeeds unless a test changes the identity or the check.
    fake_.setChannelIdentity(identityOf(pki.builtinLeaf));
    fake_.start();
    ASSERT_EQ(AUD_SUCCESS, tls_tcp_client_new(nullptr, kFromServer, kFromClient, &client_));
    tls_tcp_client_set_user(client_, this);
    // The C interface takes plain function pointers, so the lambdas capture nothing and find the
    // fixture through the user pointer set above.
    tls_tcp_client_register_on_state_changed_cb(client_, [](tls_tcp_client *, unsigned state, void *user) {
      auto *self = static_cast<TlsTcpClientTest *>(user);
      self->states_.push_back(state);
      if (self->onState_) {
        self->onState_(state);
      }
    });
    tls_tcp_client_register_on_message_cb(
        client_, [](tls_tcp_client *, unsigned type, const uint8_t *payload, uint32_t length, void *user) {
          auto *self = static_cast<TlsTcpClientTest *>(user);
          // Stored before the hook is called, because the hook may delete the client and the test
          // still wants to see this message.
          self->messages_.push_back({type, std::string(reinterpret_cast<const char *>(payload), length)});
          if (self->onMessage_) {
            self->onMessage_();
          }
        });
    ASSERT_EQ(AUD_SUCCESS, tls_tcp_client_initialise_from_buffer(client_, pki.builtinRoot.certPem().c_str()));
  }

  void TearDown() override {
    // A test may have deleted the client already; client_ is null then, since the delete function
    // clears the caller's pointer.
    tls_tcp_client_delete(&client_);
    // The anchors belong to no client handle, so without this reset they would carry over into
    // later tests.
    tls_verify_set_native_trust_anchors(nullptr);
  }

  // Steps like the owner's event loop would: waits for the signal socket and
  // processes, until the predicate holds or a bound passes.
  bool stepUntil(const std::function<bool()> &done,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      // A callback run by the last step may have deleted the client. The predicate is then asked
      // once more and no further call is made on the handle.
      if (client_ == nullptr || std::chrono::steady_clock::now() > deadline) {
        return done();
      }
      daved_sockets sockets{};
      tls_tcp_client_get_sockets(client_, &sockets);
      pollfd fds[1] = {};
      // poll ignores an entry with a negative descriptor, so with no socket to watch the call
      // below is simply a 20 ms pause.
      fds[0].fd = -1;
      for (int fd = 0; fd < sockets.max_fd_plus_one; ++fd) {
        if (FD_ISSET(fd, &sockets.read_fds)) {
          fds[0].fd = fd;
        }
      }
      fds[0].events = POLLIN;
      // The short timeout lets the predicate be checked again even when the socket stays quiet, as
      // some predicates depend on more than client events. Processing follows whether or not poll
      // found anything.
      poll(fds, 1, 20);
      EXPECT_EQ(AUD_SUCCESS, tls_tcp_client_process(client_, &sockets));
    }
    return true;
  }

  // Connects and, when connected, waits until the fake has the session too
  // (its side of the handshake may finish a little later).
  bool connectAndWait(const char *host = "127.0.0.1") {
    // Taken before connecting, because sessions of earlier connections stay in the list; a
    // reconnect has to add exactly one.
    const size_t sessions = fake_.channelSessions().size();
    tls_tcp_client_connect(client_, host, fake_.channelPort());
    // Waits for any outcome, not just success, so a refused connection returns false at once
    // instead of using up the bound. The empty check guards back().
    const bool connected =
        stepUntil([&] { return !states_.empty() && states_.back() != TLS_TCP_CLIENT_STATE_CONNECTING; }) &&
        states_.back() == TLS_TCP_CLIENT_STATE_CONNECTED;
    return connected && fake_.waitFor([&] { return fake_.channelSessions().size() == sessions + 1; });
  }

  FakeDomainManager fake_;
  tls_tcp_client *client_ = nullptr;
  std::vector<unsigned> states_;
  std::vector<Received> messages_;
  std::function<void(unsigned)> onState_;
  std::function<void()> onMessage_;
};

TEST_F(TlsTcpClientTest, CarriesFramesBothWays) {
  ASSERT_TRUE(connectAndWait());
  EXPECT_EQ((std::vector<unsigned>{TLS_TCP_CLIENT_STATE_CONNECTING, TLS_TCP_CLIENT_STATE_CONNECTED}),
            states_);

  // The trailing zero byte shows that the length decides what is sent, not a string terminator.
  // The second message covers the null pointer with length 0.
  const uint8_t hello[] = {'h', 'i', 0};
  tls_tcp_client_enqueue_message(client_, 7, hello, sizeof hello);
  tls_tcp_client_enqueue_message(client_, 6, nullptr, 0);
  // The client is not stepped here, so outgoing frames must leave without help from
  // tls_tcp_client_process.
  ASSERT_TRUE(fake_.waitFor([&] { return fake_.channelFrames().size() == 2; }));
  auto frames = fake_.channelFrames();
  EXPECT_EQ(kFromClient, frames[0].sync);
  EXPECT_EQ(7u, frames[0].type);
  EXPECT_EQ((std::vector<uint8_t>{'h', 'i', 0}), frames[0].payload);
  EXPECT_EQ(6u, frames[1].type);
  EXPECT_TRUE(frames[1].payload.empty());

  fake_.sendFrameToAll(2, {1, 2, 3});
  fake_.sendFrameToAll(6, {});
  ASSERT_TRUE(stepUntil([&] { return messages_.size() == 2; }));
  EXPECT_EQ(2u, messages_[0].type);
  EXPECT_EQ(std::string("\x01\x02\x03"), messages_[0].payload);
  EXPECT_EQ(6u, messages_[1].type);
  EXPECT_EQ("", messages_[1].payload);

  aud_sockaddr remote{}, local{};
  // The second argument picks the end: 1 is the remote address, 0 the local one. Address and port
  // are both in network byte order, hence htonl and htons.
  ASSERT_EQ(AUD_SUCCESS, tls_tcp_client_get_address(client_, 1, &remote));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), remote.inet.addr);
  EXPECT_EQ(htons(fake_.channelPort()), remote.inet.port);
  ASSERT_EQ(AUD_SUCCESS, tls_tcp_client_get_address(client_, 0, &local));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), local.inet.addr);
  EXPECT_NE(0, local.inet.port);
}

TEST_F(TlsTcpClientTest, ConnectOnlyWhenInitialisedAndDisconnected) {
  tls_tcp_client *fresh = nullptr;
  ASSERT_EQ(AUD_SUCCESS, tls_tcp_client_new(nullptr, kFromServer, kFromClient, &fresh));
  bool called = false;
  tls_tcp_client_set_user(fresh, &called);
  tls_tcp_client_register_on_state_changed_cb(
      fresh, [](tls_tcp_client *, unsigned, void *user) { *static_cast<bool *>(user) = true; });
  // This handle was never given certificates, so the connect is ignored without even a CONNECTING
  // report.
  tls_tcp_client_connect(fresh, "127.0.0.1", fake_.channelPort());
  EXPECT_FALSE(called);
  tls_tcp_client_delete(&fresh);
  EXPECT_EQ(nullptr, fresh);

  tls_tcp_client_connect(client_, "127.0.0.1", fake_.channelPort());
  // Ignored, as the first attempt is still under way. The two states and the single session
  // checked below would both grow if it had started another.
  tls_tcp_client_connect(client_, "127.0.0.1", fake_.channelPort());
  aud_sockaddr address{};
  EXPECT_EQ(AUD_ERR_NOTCONN, tls_tcp_client_get_address(client_, 1, &address));
  // Dropped: no connection exists before the handshake.
  const uint8_t early[] = {'e'};
  tls_tcp_client_enqueue_message(client_, 9, early, 1);
  ASSERT_TRUE(stepUntil([&] { return states_.size() == 2; }));
  EXPECT_EQ((std::vector<unsigned>{TLS_TCP_CLIENT_STATE_CONNECTING, TLS_TCP_CLIENT_STATE_CONNECTED}),
            states_);
  tls_tcp_client_connect(client_, "127.0.0.1", fake_.channelPort());
  const uint8_t late[] = {'l'};
  tls_tcp_client_enqueue_message(client_, 9, late, 1);
  ASSERT_TRUE(fake_.waitFor([&] { return !fake_.channelFrames().empty(); }));
  auto frames = fake_.channelFrames();
  // Exactly one frame, holding 'l': had the early message been kept for later, it would have come
  // first.
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ((std::vector<uint8_t>{'l'}), frames[0].payload);
  EXPECT_EQ(1u, fake_.channelSessions().size());
  EXPECT_EQ(2u, states_.size());
}

TEST_F(TlsTcpClientTest, TriesResolvedEndpointsInOrder) {
  TlsTcpClient *impl = tls_tcp_client_get_client(client_);
  const uint16_t refused1 = closedPort(), refused2 = closedPort();
  const uint16_t good = fake_.channelPort();
  auto loopback = asio::ip::make_address("127.0.0.1");
  // The hook stands in for name resolution and its endpoints carry their own ports, so two refused
  // ones can precede the good one. Capturing by value keeps the ports valid for as long as the
  // client holds the hook.
  impl->SetResolveHookForTesting([=](const std::string &host, unsigned short, std::error_code &) {
    EXPECT_EQ("dm.test", host);
    return std::vector<asio::ip::tcp::endpoint>{{loopback, refused1}, {loopback, refused2}, {loopback, good}};
  });
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connectAndWait("dm.test"));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string first = "Trying first resolved endpoint: 127.0.0.1:" + std::to_string(refused1) + "\n";
  const std::string second = "Trying next resolved endpoint: 127.0.0.1:" + std::to_string(refused2) + "\n";
  const std::string third = "Trying next resolved endpoint: 127.0.0.1:" + std::to_string(good) + "\n";
  // This line shows the port that was asked for, which is the fake's, while the lines after it
  // show the port of each endpoint.
  EXPECT_NE(std::string::npos, out.find("Connecting to TLS TCP endpoint: dm.test:" + std::to_string(good)));
  ASSERT_NE(std::string::npos, out.find(first));
  ASSERT_NE(std::string::npos, out.find(second));
  ASSERT_NE(std::string::npos, out.find(third));
  EXPECT_LT(out.find(first), out.find(second));
  EXPECT_LT(out.find(second), out.find(third));

  // All refused: connecting, then disconnected.
  tls_tcp_client_disconnect(client_);
  states_.clear();
  impl->SetResolveHookForTesting([=](const std::string &, unsigned short, std::error_code &) {
    return std::vector<asio::ip::tcp::endpoint>{{loopback, refused1}, {loopback, refused2}};
  });
  // With no endpoint left to try, the attempt ends in DISCONNECTED, which ends the wait early and
  // makes this false.
  EXPECT_FALSE(connectAndWait("dm.test"));
  EXPECT_EQ((std::vector<unsigned>{TLS_TCP_CLIENT_STATE_CONNECTING, TLS_TCP_CLIENT_STATE_DISCONNECTED}),
            states_);
}

TEST_F(TlsTcpClientTest, ResolveFailureDisconnects) {
  TlsTcpClient *impl = tls_tcp_client_get_client(client_);
  impl->SetResolveHookForTesting([](const std::string &, unsigned short, std::error_code &error) {
    // Failure is signalled through the error code; the empty list only satisfies the return type.
    error = asio::error::host_not_found;
    return std::vector<asio::ip::tcp::endpoint>{};
  });
  testing::internal::CaptureStdout();
  EXPECT_FALSE(connectAndWait("nowhere.test"));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Resolve failed: "));
  EXPECT_EQ((std::vector<unsigned>{TLS_TCP_CLIENT_STATE_CONNECTING, TLS_TCP_CLIENT_STATE_DISCONNECTED}),
            states_);
}

// Which server certificates each way of checking accepts. The server is
// reached as 127.0.0.1.
TEST_F(TlsTcpClientTest, VerificationModes) {
  const TestPki &pki = TestPki::get();
  // From here the native check trusts the platform root only. That is why the built-in leaf passes
  // the CA check but fails the native one, and the platform chain the reverse.
  ASSERT_EQ(0, tls_verify_set_native_trust_anchors(pki.platformRoot.certPem().c_str()));
  enum Mode { CaCheck, Pinned, Native };
  struct Case {
    const char *name;
    Mode mode;
    const TestCert *leaf;
    // Intermediates only; identityOf adds the leaf.
    std::vector<const TestCert *> chain;
    // Used by the pinned cases alone. The prefix case cuts the right fingerprint to 45 characters,
    // so a comparison that stopped at the end of the pin would wrongly accept it.
    std::string pin;
    bool accepted;
  } cases[] = {
      {"CA: built-in leaf", CaCheck, &pki.builtinLeaf, {}, "", true},
      {"CA: self-signed", CaCheck, &pki.selfSigned, {}, "", false},
      {"CA: platform chain", CaCheck, &pki.platformLeaf, {&pki.platformIntermediate}, "", false},
      {"pin: matching self-signed", Pinned, &pki.selfSigned, {}, pki.selfSigned.fingerprint(), true},
      {"pin: CA-signed, other key",
       Pinned,
       &pki.builtinLeafOtherKey,
       {},
       pki.builtinLeaf.fingerprint(),
       false},
      {"pin: prefix of the pin",
       Pinned,
       &pki.selfSigned,
       {},
       pki.selfSigned.fingerprint().substr(0, 45),
       false},
      {"native: trusted chain", Native, &pki.platformLeaf, {&pki.platformIntermediate}, "", true},
      {"native: wrong host", Native, &pki.wrongHostLeaf, {&pki.platformIntermediate}, "", false},
      {"native: expired", Native, &pki.expiredLeaf, {&pki.platformIntermediate}, "", false},
      {"native: unknown issuer", Native, &pki.builtinLeaf, {}, "", false},
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (Case &c : cases) {
    fake_.setChannelIdentity(identityOf(*c.leaf, c.chain));
    // Returns to the CA check first, so that a pin or native setting from the previous case cannot
    // decide this one. CaCheck cases need nothing more.
    tls_tcp_client_clear_custom_verify_callback(client_);
    if (c.mode == Pinned) {
      tls_tcp_client_set_pinned_public_key(client_, c.pin.c_str());
    } else if (c.mode == Native) {
      tls_tcp_client_set_use_native_trustchain(client_);
    }
    states_.clear();
    EXPECT_EQ(c.accepted, connectAndWait()) << c.name;
    tls_tcp_client_disconnect(client_);
  }
  testing::internal::GetCapturedStderr();
  // The output of all cases is captured together, so this shows that at least one rejection was
  // logged, not each.
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Handshake failed: "));
}

TEST_F(TlsTcpClientTest, VerificationIsTakenAtConnect) {
  const TestPki &pki = TestPki::get();
  fake_.setChannelIdentity(identityOf(pki.selfSigned));
  // The self-signed certificate can pass only by this pin; the CA check would refuse it.
  tls_tcp_client_set_pinned_public_key(client_, pki.selfSigned.fingerprint().c_str());
  tls_tcp_client_connect(client_, "127.0.0.1", fake_.channelPort());
  // Changed while connecting: only the next connection is affected.
  tls_tcp_client_clear_custom_verify_callback(client_);
  testing::internal::CaptureStderr();
  // Reaching CONNECTED proves that the pin in force at connect time was used, although it has been
  // cleared since.
  ASSERT_TRUE(stepUntil([&] { return states_.size() == 2; }));
  EXPECT_EQ(TLS_TCP_CLIENT_STATE_CONNECTED, states_.back());
  tls_tcp_client_disconnect(client_);
  states_.clear();
  // Same server and certificate, but now the CA check applies and refuses it.
  EXPECT_FALSE(connectAndWait());
  testing::internal::GetCapturedStderr();
}

TEST_F(TlsTcpClientTest, ServerFaultsDisconnectOnceAndTheHandleConnectsAgain) {
  struct Case {
    const char *name;
    // Sent as they are, after the handshake. The first case carries the client's own sync word,
    // ending in 26 where 25 is expected. The second announces 4294967295 bytes and sends none, so
    // the length alone must end the connection. The third announces 9 bytes and sends 1.
    std::vector<uint8_t> bytes;
    // Closes the session after the bytes. Where it is false, the client itself has to give up the
    // connection.
    bool close;
  } cases[] = {
      {"bad sync word", hostsim::fake_channel_frame(kFromClient, 2, {1}), false},
      {"oversize length", {0xB9, 0x1A, 0x37, 0x25, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"closed mid-frame", {0xB9, 0x1A, 0x37, 0x25, 0, 0, 0, 7, 0, 0, 0, 9, 1}, true},
  };
  testing::internal::CaptureStdout();
  for (Case &c : cases) {
    states_.clear();
    // From the second case on, this also proves that the handle recovered from the fault before
    // it.
    ASSERT_TRUE(connectAndWait()) << c.name;
    auto session = fake_.channelSessions().back();
    session->sendRaw(c.bytes);
    if (c.close) {
      session->close();
    }
    // CONNECTING, CONNECTED and one DISCONNECTED make three, as the list is emptied for each case.
    ASSERT_TRUE(stepUntil([&] { return states_.size() == 3; })) << c.name;
    EXPECT_EQ(TLS_TCP_CLIENT_STATE_DISCONNECTED, states_.back()) << c.name;
  }
  // The two sync words in decimal: 3105503013 is 0xB91A3725 and 3105503014 is 0xB91A3726.
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "Bad Sync String (expected=3105503013, received=3105503014)."));
}

TEST_F(TlsTcpClientTest, InternalDisconnectDropsQueuedEventsAndReportsOnce) {
  ASSERT_TRUE(connectAndWait());
  fake_.sendFrameToAll(2, {1});
  fake_.sendFrameToAll(2, {2});
  // Wait until the events are queued, without processing them.
  daved_sockets sockets{};
  tls_tcp_client_get_sockets(client_, &sockets);
  int fd = -1;
  for (int i = 0; i < sockets.max_fd_plus_one; ++i) {
    if (FD_ISSET(i, &sockets.read_fds)) {
      fd = i;
    }
  }
  ASSERT_NE(-1, fd);
  pollfd p{fd, POLLIN, 0};
  // A readable signal socket means that something is queued. Calling stepUntil here would process
  // it and spoil the test.
  ASSERT_EQ(1, poll(&p, 1, 10000));
  // The third state is there right after this call, with no processing step in between.
  EXPECT_EQ(AUD_SUCCESS, tls_tcp_client_disconnect(client_));
  EXPECT_EQ((std::vector<unsigned>{TLS_TCP_CLIENT_STATE_CONNECTING, TLS_TCP_CLIENT_STATE_CONNECTED,
                                   TLS_TCP_CLIENT_STATE_DISCONNECTED}),
            states_);
  // Already disconnected, so this succeeds but reports nothing and the count stays at 3.
  EXPECT_EQ(AUD_SUCCESS, tls_tcp_client_disconnect(client_));
  EXPECT_EQ(3u, states_.size());
  // Uses the socket set from before the disconnect. The frames queued back then must not surface
  // as messages now.
  EXPECT_EQ(AUD_SUCCESS, tls_tcp_client_process(client_, &sockets));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, tls_tcp_client_disconnect(nullptr));
  // And the channel opens again on the same handle.
  states_.clear();
  EXPECT_TRUE(connectAndWait());
}

TEST_F(TlsTcpClientTest, AnOwnerThatFallsBehindHoldsTheFloodWithinTheBound) {
  ASSERT_TRUE(connectAndWait());
  auto session = fake_.channelSessions().front();
  // Twice the bound in frames of 4 MiB, while the owner does not step.
  constexpr size_t kFrame = 4u << 20;
  // Derived from the bound, so the flood stays twice as large if the bound is changed.
  constexpr size_t kFrames = 2 * kMaxInboundQueued / kFrame;
  const std::vector<uint8_t> payload(kFrame, 0x5A);
  for (size_t i = 0; i < kFrames; ++i) {
    session->sendFrame(2, payload);
  }
  // The I/O thread takes in frames until the bound, then stops reading: the
  // fake's writes stall once the socket buffers are full too.
  uint64_t written = 0;
  // Ten equal readings in a row, 250 ms without progress, count as stalled; any change starts the
  // count again. The limit of 400 readings ends the wait after about 10 seconds.
  for (int stable = 0, i = 0; stable < 10 && i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const uint64_t now = session->bytesWritten();
    stable = now == written ? stable + 1 : 0;
    written = now;
  }
  constexpr uint64_t kSocketBuffers = 16u << 20;  // more than loopback TCP keeps
  // An upper limit only: the queue's bound, two whole frames of allowance and the socket buffers.
  // Without a bound the fake could write all the frames, twice kMaxInboundQueued plus headers.
  EXPECT_LE(written, kMaxInboundQueued + 2 * (kFrame + kFrameHeaderSize) + kSocketBuffers);
  // Stepping drains the queue and reading resumes: nothing was dropped.
  size_t received = 0;
  // Adds 1 for a frame of full size that starts with the fill byte. Clearing the list each time
  // keeps the flood from piling up in the test's own memory.
  onMessage_ = [&] {
    received += messages_.back().payload.size() == kFrame && messages_.back().payload[0] == 0x5A;
    messages_.clear();
  };
  ASSERT_TRUE(stepUntil([&] { return received == kFrames; }, std::chrono::seconds(60)));
  // Every frame went out exactly once, header and payload.
  EXPECT_EQ(kFrames * (kFrame + kFrameHeaderSize), session->bytesWritten());
}

TEST_F(TlsTcpClientTest, NoCallbackAfterDelete) {
  ASSERT_TRUE(connectAndWait());
  // Deleted from inside the first message callback: the second message of
  // the same batch and the disconnect are never reported.
  onMessage_ = [&] { tls_tcp_client_delete(&client_); };
  for (const auto &session : fake_.channelSessions()) {
    // Both frames go into one buffer and one write, so that they can reach the client together and
    // be queued in the same batch.
    auto two = hostsim::fake_channel_frame(kFromServer, 2, {1});
    auto second = hostsim::fake_channel_frame(kFromServer, 2, {2});
    two.insert(two.end(), second.begin(), second.end());
    session->sendRaw(two);
  }
  // The step that delivers the message also nulls client_, which stepUntil has to survive.
  ASSERT_TRUE(stepUntil([&] { return !messages_.empty(); }));
  EXPECT_EQ(nullptr, client_);
  EXPECT_EQ(1u, messages_.size());
  // Only CONNECTING and CONNECTED: deleting closes the connection but, unlike
  // tls_tcp_client_disconnect, reports no state.
  EXPECT_EQ(2u, states_.size());
}

TEST_F(TlsTcpClientTest, DeletingAConnectedHandleReportsNothing) {
  ASSERT_TRUE(connectAndWait());
  // Here the delete comes from outside any callback, and again no DISCONNECTED follows.
  tls_tcp_client_delete(&client_);
  EXPECT_EQ(2u, states_.size());
}

TEST_F(TlsTcpClientTest, InitialisationRefusesTextWithoutCertificates) {
  tls_tcp_client *fresh = nullptr;
  ASSERT_EQ(AUD_SUCCESS, tls_tcp_client_new(nullptr, kFromServer, kFromClient, &fresh));
  // Only failure is required, not a particular code; the null text below must give the exact one.
  EXPECT_NE(AUD_SUCCESS, tls_tcp_client_initialise_from_buffer(fresh, "no certificate here"));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, tls_tcp_client_initialise_from_buffer(fresh, nullptr));
  // A handle whose initialisation failed still has to be deleted by its owner.
  tls_tcp_client_delete(&fresh);
  // With no place to store the handle, creation is refused.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, tls_tcp_client_new(nullptr, 0, 0, nullptr));
}

}  // namespace
