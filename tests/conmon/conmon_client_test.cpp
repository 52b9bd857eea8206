// The ConMon client against a server written by the test: datagrams read and
// answered by hand on a loopback socket, timers moved by the clock seam.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "aud_socket.h"
#include "conmon_client.h"
#include "dapi.h"
#include "dapi_component.h"
#include "dapi_utils.h"
#include "daved_runtime.h"
#include "ipc_bytes.h"
#include "netns_check.h"
#include "stack_stepper.h"

using conmon_test::IpcBytes;

namespace {

// Plays the server's side of the protocol on a loopback UDP socket, so that each request can be
// inspected byte by byte and answered at will. The fixture points the client's configuration at a
// port picked by the system. Tests usually read a request with receive(), copy its sequence number
// into a hand-built answer, send that to the address just heard from, and step the runtime until
// the client has handled it. The callbacks are plain functions that record into the running
// fixture through g_calls. Time-outs are reached by moving the clock, while waiting for a datagram
// takes real time.
uint16_t h16(const std::vector<uint8_t> &d, size_t at) {
  uint16_t v = 0;
  if (at + 2 <= d.size())
    std::memcpy(&v, &d[at], 2);
  return v;
}

// A CONNECT response at `version` with one network on loopback.
IpcBytes connect_response(uint16_t version, uint16_t seq, const std::string &name, uint16_t flags = 0,
                          uint16_t process = 0x0077) {
  IpcBytes m(version, 0x0100, 1, 360);
  m.h16(4, seq).h16(10, flags).text(12, name).text(44, "long " + name).fill(300, 8, 0xC1).h16(308, process);
  // One network record of 36 bytes at offset 324 ends at 360, the size of the message. Inside a
  // record the link state is at 8 and the address at 20, hence 332 and 344 here, and 24 and 36 in
  // a NETWORKS event, whose record starts at 16.
  m.h16(310, 1).h16(312, 36).h16(314, 324);
  m.h32(324, 1).h16(332, 1).h32(344, inet_addr("127.0.0.1"));
  return m;
}

// Ten bytes are a bare header with the sequence number at 4, the opcode at 6 and the status at 8.
// Status 1 is success.
IpcBytes response(uint16_t seq, uint16_t opcode, uint16_t status = 1, size_t size = 10) {
  return IpcBytes(0x1503, opcode, status, size).h16(4, seq);
}

// One subscription record (72 bytes from 16) of a SUBSCRIBE response or SUBSCRIPTIONS event.
void record(IpcBytes &m, uint16_t index, uint16_t type, const std::string &name, uint8_t device_byte,
            uint16_t process, uint16_t status = 1) {
  // Record 0 starts at 16 and record 1 at 88. The caller has to size the message for its records,
  // 16 + 72 for one.
  size_t at = 16 + 72u * index;
  m.h16(at, 1).h16(at + 2, type).text(at + 4, name).fill(at + 36, 8, device_byte).h16(at + 44, process);
  m.h16(at + 46, status);
}

// What the callbacks saw during one test. Each finished request adds one entry to results, so its
// size also shows that a callback did not run twice.
struct Calls {
  std::vector<aud_error_t> results;
  std::vector<uint32_t> events;
  std::vector<std::string> names;  // sender names seen by the monitoring handler
  int networks_changed = 0;
  int subscriptions_changed = 0;
  int control = 0;
  int monitoring = 0;
};
// The callbacks reach the fixture only through this pointer. It is set before a client exists and
// cleared after the client is deleted, because the handlers use it without a check.
Calls *g_calls = nullptr;

void on_response(conmon_client *, conmon_client_request_id, aud_error_t result) {
  g_calls->results.push_back(result);
}
void on_event(const conmon_client_event *event) {
  g_calls->events.push_back(conmon_client_event_get_flags(event));
}
void on_networks(conmon_client *) {
  g_calls->networks_changed++;
}
void on_subscriptions(conmon_client *, unsigned count, const conmon_client_subscription *const *) {
  // Adds up the records reported, not the calls made.
  g_calls->subscriptions_changed += static_cast<int>(count);
}
void on_control(conmon_client *, const conmon_message_head *, const conmon_message_body_t *) {
  g_calls->control++;
}
void on_monitoring(conmon_client *client, uint16_t, uint16_t, const conmon_message_head *head,
                   const conmon_message_body_t *) {
  g_calls->monitoring++;
  daved_instance_id id = {};
  conmon_message_head_get_instance_id(head, &id);
  // The name has to be asked for inside the handler: for a sender without a subscription record it
  // comes from the message being delivered.
  const char *name = conmon_client_device_name_for_instance_id(client, &id);
  // A std::string cannot be built from a null pointer, so an unknown sender is noted as "(null)".
  g_calls->names.push_back(name ? name : "(null)");
}

class ConmonClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    g_calls = &calls_;
    server_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Binding with port 0 lets the system choose a free one, which getsockname then reads back for
    // the client's configuration.
    ASSERT_EQ(bind(server_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(server_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    ASSERT_EQ(dapi_new(&api_), AUD_SUCCESS);
    // Only the configuration is made here. The client waits for create(), so a test can still
    // change settings that take effect at creation, such as the metering channel.
    config_ = conmon_client_config_new("test-client");
    aud_sockaddr server = {};
    aud_sockaddr_init(&server, AF_INET, "127.0.0.1", port_);
    conmon_client_config_set_server_address(config_, &server);
  }
  void TearDown() override {
    // The client goes before the configuration and the dapi it was made from, since it runs on
    // that dapi's runtime.
    if (client_)
      conmon_client_delete(client_);
    conmon_client_config_delete(config_);
    dapi_delete(api_);
    close(server_);
    g_calls = nullptr;
  }

  void create() {
    ASSERT_EQ(conmon_client_new_dapi(api_, config_, &client_), AUD_SUCCESS);
    // The callbacks are in place before any test starts connecting, so the events of the first
    // connection are recorded as well.
    conmon_client_set_event_callback(client_, on_event);
    conmon_client_set_networks_changed_callback(client_, on_networks);
    conmon_client_set_subscriptions_changed_callback(client_, on_subscriptions);
  }
  daved_runtime *rt() { return dapi_get_runtime(api_); }

  // The next datagram the client sent, or an empty one after a short real wait.
  std::vector<uint8_t> receive(int wait_ms = 200) {
    // This waits in real time and does not step the client. Tests that expect silence pass a short
    // limit to keep the run quick.
    pollfd p = {server_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
      return {};
    std::vector<uint8_t> d(7000);
    sockaddr_in from = {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(server_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0)
      return {};
    // send() answers to this address, so a test must have received something from the client
    // before it can send.
    peer_ = from;
    d.resize(static_cast<size_t>(n));
    return d;
  }
  // Drops what the client has sent so far.
  void drain() {
    while (!receive(0).empty()) {
    }
  }
  void send(const IpcBytes &m) {
    sendto(server_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&peer_), sizeof peer_);
  }
  void step_until(conmon_client_connection_state s) {
    ASSERT_TRUE(daved_test::step_until(
        rt(), [&] { return conmon_client_state(client_) == s; }, 30000))
        << conmon_client_state_to_string(conmon_client_state(client_));
  }
  // Steps until the client has read what the test sent.
  void settle() { daved_test::step_for(rt(), 30); }

  void connect(const std::string &name = "host-dev", uint16_t flags = 0) {
    create();
    ASSERT_EQ(conmon_client_auto_connect(client_), AUD_SUCCESS);
    std::vector<uint8_t> c = receive();
    // If nothing arrived, h16 gives 0 and the check stops here instead of answering a request that
    // was never read.
    ASSERT_EQ(h16(c, 6), 0x0100);
    // The client matches the answer by the sequence number copied from its request. The flags land
    // at offset 10 of the response.
    send(connect_response(0x1503, h16(c, 4), name, flags));
    step_until(CONMON_CLIENT_CONNECTED);
  }

  Calls calls_;
  int server_ = -1;
  uint16_t port_ = 0;
  sockaddr_in peer_ = {};
  dapi *api_ = nullptr;
  conmon_client_config *config_ = nullptr;
  conmon_client *client_ = nullptr;
  daved_test::ClockOffsetGuard clock_;
};

TEST_F(ConmonClient, ConfigurationDefaultsAndNameCut) {
  conmon_client_config *c = conmon_client_config_new("0123456789012345678901234567890123456789");
  ASSERT_NE(c, nullptr);
  // The 40 digits are cut to 31, the longest name that fits with its terminator.
  EXPECT_STREQ(conmon_client_config_get_client_name(c), "0123456789012345678901234567890");
  EXPECT_EQ(conmon_client_config_get_ipc_version(c), 0x1503);
  // Bit n stands for channel type n. In 0x15D bits 1 (metering) and 5 (serial) are clear; enabling
  // metering adds 0x02 and gives 0x15F.
  EXPECT_EQ(conmon_client_config_get_channel_mask(c), 0x15Du);
  EXPECT_EQ(conmon_client_config_get_keepalive_interval(c), 3);
  EXPECT_EQ(conmon_client_config_get_connection_timeout(c), 10);
  EXPECT_EQ(conmon_client_config_get_packets_per_pass(c, 1), 32u);
  // The port is kept in network byte order, so it is converted before it is compared.
  EXPECT_EQ(ntohs(conmon_client_config_get_server_address(c)->inet.port), 8900);
  conmon_client_config_set_metering_channel_enabled(c, 1);
  EXPECT_EQ(conmon_client_config_get_channel_mask(c), 0x15Fu);
  conmon_client_config_set_metering_channel_enabled(c, 0);
  EXPECT_EQ(conmon_client_config_get_channel_mask(c), 0x15Du);
  conmon_client_config_delete(c);
  conmon_client_config *unnamed = conmon_client_config_new(nullptr);
  EXPECT_STREQ(conmon_client_config_get_client_name(unnamed), "");
  conmon_client_config_delete(unnamed);
}

TEST_F(ConmonClient, MeteringSocketThatCannotOpenFailsCreationUnlessOptional) {
  // Another socket holds the metering port without sharing it.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
  conmon_client_config_set_metering_channel_enabled(config_, 1);
  conmon_client_config_set_metering_port(config_, ntohs(a.sin_port));
  conmon_client *c = nullptr;
  EXPECT_EQ(conmon_client_new_dapi(api_, config_, &c), AUD_ERR_ADDRINUSE);
  // A failed creation leaves the caller's pointer null, so there is nothing to delete.
  EXPECT_EQ(c, nullptr);
  conmon_client_config_set_metering_optional(config_, 1);
  ASSERT_EQ(conmon_client_new_dapi(api_, config_, &c), AUD_SUCCESS);
  // With metering optional the same port conflict no longer stops creation; the client simply runs
  // without that channel.
  EXPECT_EQ(conmon_client_is_metering_channel_active(c), 0);
  conmon_client_delete(c);
  close(holder);
  // Port 0 takes any free port, so creation works again with metering no longer optional.
  conmon_client_config_set_metering_port(config_, 0);
  conmon_client_config_set_metering_optional(config_, 0);
  ASSERT_EQ(conmon_client_new_dapi(api_, config_, &c), AUD_SUCCESS);
  EXPECT_EQ(conmon_client_is_metering_channel_active(c), 1);
  conmon_client_delete(c);
}

TEST_F(ConmonClient, ConnectsAndStoresTheServerState) {
  create();
  EXPECT_EQ(conmon_client_get_networks(client_), nullptr);
  ASSERT_EQ(conmon_client_auto_connect(client_), AUD_SUCCESS);
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_CONNECTING);
  // The networks stay null while connecting: they exist only once the server's answer has been
  // stored.
  EXPECT_EQ(conmon_client_get_networks(client_), nullptr);
  std::vector<uint8_t> c = receive();
  // A 10-byte header, 32 bytes of name and, at 42, the 2-byte connection time-out of 10 s make 44.
  ASSERT_EQ(c.size(), 44u);
  EXPECT_EQ(h16(c, 0), 0x1503);
  EXPECT_NE(h16(c, 4), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(&c[10]), "test-client");
  EXPECT_EQ(h16(c, 42), 10);
  send(connect_response(0x1503, h16(c, 4), "host-dev"));
  step_until(CONMON_CLIENT_CONNECTED);
  EXPECT_STREQ(conmon_client_get_daved_device_name(client_), "host-dev");
  ASSERT_NE(conmon_client_get_networks(client_), nullptr);
  EXPECT_EQ(conmon_client_get_networks(client_)->num_networks, 1);
  EXPECT_EQ(conmon_client_get_instance_id(client_)->process_id, 0x0077);
  EXPECT_EQ(conmon_client_is_local_ready(client_), 1);
  EXPECT_EQ(conmon_client_is_remote_ready(client_), 1);
  ASSERT_FALSE(calls_.events.empty());
  // The last event carries all three flags together, 0x38, and not one event for each.
  EXPECT_EQ(calls_.events.back(), 0x08u | 0x10u | 0x20u);

  // An unchanged NETWORKS calls nothing; a changed one is stored and reported.
  IpcBytes same(0x1503, 0x0500, 2, 52);
  same.h16(10, 1).h16(12, 36).h16(14, 16).h32(16, 1).h16(24, 1).h32(36, inet_addr("127.0.0.1"));
  send(same);
  settle();
  EXPECT_EQ(calls_.networks_changed, 0);
  IpcBytes down = same;
  // Only the link state changes, at 16 + 8 = 24.
  down.h16(24, 0);
  send(down);
  settle();
  EXPECT_EQ(calls_.networks_changed, 1);
  EXPECT_EQ(conmon_client_get_networks(client_)->networks[0].link, 0u);

  // Explicit disconnect: DISCONNECT sent, state and server facts gone.
  drain();
  conmon_client_disconnect(client_);
  // Nothing is stepped in between: the disconnect call itself sends the datagram and changes the
  // state.
  std::vector<uint8_t> d = receive();
  EXPECT_EQ(h16(d, 6), 0x0101);
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_NO_CONNECTION);
  EXPECT_EQ(conmon_client_get_daved_device_name(client_), nullptr);
}

TEST_F(ConmonClient, OldServerStatus4MakesTheClientFallBackAndKeepTheVersion) {
  create();
  ASSERT_EQ(conmon_client_auto_connect(client_), AUD_SUCCESS);
  std::vector<uint8_t> c = receive();
  // The answer has the older version 0x1200 in its header, and that is the version the client has
  // to repeat its CONNECT with.
  send(IpcBytes(0x1200, 0x0100, 4, 10).h16(4, h16(c, 4)));
  settle();
  std::vector<uint8_t> again = receive();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(h16(again, 0), 0x1200);
  EXPECT_EQ(h16(again, 6), 0x0100);
  // The older request ends right after the name: 10 + 11 + 1 = 22 bytes, against the fixed 44 of
  // the newer one.
  EXPECT_EQ(again.size(), 10u + std::strlen("test-client") + 1);  // name only
  // The fallback is part of the same attempt, so the state never left connecting.
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_CONNECTING);
  send(connect_response(0x1200, h16(again, 4), "old-host"));
  step_until(CONMON_CLIENT_CONNECTED);
  // The adopted version is written into the client's own configuration, where later requests find
  // it.
  EXPECT_EQ(conmon_client_config_get_ipc_version(conmon_client_get_config(client_)), 0x1200);
  // Later requests use the adopted version.
  ASSERT_EQ(conmon_client_subscribe_global(client_, nullptr, nullptr, 2), AUD_SUCCESS);
  std::vector<uint8_t> s = receive();
  EXPECT_EQ(h16(s, 0), 0x1200);
  EXPECT_EQ(h16(s, 6), 0x0310);
}

TEST_F(ConmonClient, Status3IsNoFallBackButAReconnect) {
  create();
  ASSERT_EQ(conmon_client_auto_connect(client_), AUD_SUCCESS);
  std::vector<uint8_t> c = receive();
  // The same answer as in the fallback test except for status 3 in place of 4, which shows that
  // the status decides and not the lower version.
  send(IpcBytes(0x1200, 0x0100, 3, 10).h16(4, h16(c, 4)));
  step_until(CONMON_CLIENT_RECONNECT_PENDING);
  // Neither a second CONNECT nor a DISCONNECT follows.
  EXPECT_TRUE(receive(50).empty());
  EXPECT_EQ(conmon_client_config_get_ipc_version(conmon_client_get_config(client_)), 0x1503);
}

TEST_F(ConmonClient, NoServerCyclesThroughConnectingAndPending) {
  close(server_);  // nobody listens: the first read is refused
  // Without this, TearDown would close the old number again, which by then may belong to another
  // socket.
  server_ = -1;
  create();
  ASSERT_EQ(conmon_client_auto_connect(client_), AUD_SUCCESS);
  step_until(CONMON_CLIENT_RECONNECT_PENDING);
  // The pause before the next attempt is 5 s: after 4 s the client still waits, and after 5.1 s it
  // has moved on.
  daved_test::advance(rt(), 4);
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_RECONNECT_PENDING);
  daved_test::advance(rt(), 1, 100000);
  EXPECT_NE(conmon_client_state(client_), CONMON_CLIENT_RECONNECT_PENDING);
  step_until(CONMON_CLIENT_RECONNECT_PENDING);
}

TEST_F(ConmonClient, SilentServerTimesOutAfterTwoSeconds) {
  create();
  ASSERT_EQ(conmon_client_auto_connect(client_), AUD_SUCCESS);
  // Takes the CONNECT off the socket without answering it, so the next datagram read below is the
  // one sent at the time-out.
  receive();
  // The two steps stand on either side of the 2 s limit, at 1.9 s and at 2.1 s.
  daved_test::advance(rt(), 1, 900000);
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_CONNECTING);
  daved_test::advance(rt(), 0, 200000);
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_RECONNECT_PENDING);
  EXPECT_EQ(h16(receive(), 6), 0x0101);  // the time-out closes with DISCONNECT
}

TEST_F(ConmonClient, RefusedWhileConnectedClosesWithoutDisconnect) {
  connect();
  close(server_);
  server_ = socket(AF_INET, SOCK_DGRAM, 0);  // a different port: the old one refuses
  // A closed port is reported only in reply to a datagram, so the client has to send something.
  // The call itself succeeds, because the refusal arrives later.
  ASSERT_EQ(conmon_client_subscribe_global(client_, nullptr, nullptr, 2), AUD_SUCCESS);
  step_until(CONMON_CLIENT_RECONNECT_PENDING);
  // Losing the link drops the stored networks, as an explicit disconnect does with the device
  // name.
  EXPECT_EQ(conmon_client_get_networks(client_), nullptr);
}

TEST_F(ConmonClient, KeepalivesAndTheSecondFreesTheFirstsSlot) {
  connect();
  drain();
  // Just past the 3 s interval, so exactly one keepalive is due.
  daved_test::advance(rt(), 3, 100000);
  std::vector<uint8_t> k1 = receive();
  // The size is checked first because h16 gives 0 for an empty datagram too, and 0 is also the
  // keepalive's opcode.
  ASSERT_EQ(k1.size(), 10u);
  EXPECT_EQ(h16(k1, 6), 0x0000);
  daved_test::advance(rt(), 3, 100000);
  std::vector<uint8_t> k2 = receive();
  ASSERT_EQ(k2.size(), 10u);
  // Each keepalive has its own sequence number, which is how a late answer to the first is told
  // apart from one to the second.
  EXPECT_NE(h16(k1, 4), h16(k2, 4));
  // The first's answer is now unmatched; the second's is taken, and both keep the link up.
  send(response(h16(k1, 4), 0x0000));
  send(response(h16(k2, 4), 0x0000));
  settle();
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_CONNECTED);
  // Ten seconds without any answer end the link.
  drain();
  // Four steps of 3 s make 12 s, past the 10 s limit counted from the answers above.
  for (int i = 0; i < 4; ++i)
    daved_test::advance(rt(), 3);
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_RECONNECT_PENDING);
}

// Any valid answer holds the link, an error status too, except "Not
// connected" (129) from a server that has lost the client: with only those
// the link ends 10 s after the last good answer, as with a silent server.
TEST_F(ConmonClient, NotConnectedAnswersDoNotHoldTheLink) {
  // 1 is success, 7 an ordinary error. Each round uses a client of its own, deleted at the end.
  for (uint16_t status : {1, 7, 129}) {
    SCOPED_TRACE(status);
    // Clears whatever the previous round's client left on the socket, since connect() takes the
    // first datagram it reads as the CONNECT.
    drain();
    connect();
    drain();
    conmon_client_request_id id = nullptr;
    // The recorded calls outlive the rounds, so they are emptied for the size check below to count
    // this round only.
    calls_.results.clear();
    ASSERT_EQ(conmon_client_subscribe(client_, on_response, &id, 2, "dev"), AUD_SUCCESS);
    const std::vector<uint8_t> s = receive();
    send(response(h16(s, 4), 0x0310, status));
    settle();
    ASSERT_EQ(calls_.results.size(), 1u);  // the request is done either way
    // Every keepalive of 3 s answered with the status, for 15 s at most.
    int rounds = 0;
    // For 129 the last good answer is the CONNECT response. At 3, 6 and 9 s the link still stands
    // and at 12 s it is over 10 s old, so the loop ends with rounds at 4. The other statuses run
    // through all 5.
    for (; rounds < 5 && conmon_client_state(client_) == CONMON_CLIENT_CONNECTED; ++rounds) {
      daved_test::advance(rt(), 3);
      const std::vector<uint8_t> k = receive();
      if (h16(k, 6) == 0x0000)
        send(response(h16(k, 4), 0x0000, status));
      settle();
    }
    if (status == 129) {
      EXPECT_LE(rounds, 4) << "the link outlived its 10 s connection time-out";
      EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_RECONNECT_PENDING);
    } else {
      EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_CONNECTED);
    }
    conmon_client_delete(client_);
    // Cleared so that TearDown does not delete the client a second time.
    client_ = nullptr;
  }
}

TEST_F(ConmonClient, SequenceNumbersSkipZero) {
  connect();
  drain();
  uint16_t last = 0;
  // 0x10002 is 65538 requests, more than the 65536 values of a 16-bit number, so the wrap is
  // reached wherever the count starts.
  for (int i = 0; i < 0x10002; ++i) {
    ASSERT_EQ(conmon_client_subscribe_global(client_, nullptr, nullptr, 2), AUD_SUCCESS);
    // Every request is read straight away, which also keeps the socket's buffer from filling up
    // over so many datagrams.
    std::vector<uint8_t> s = receive();
    ASSERT_EQ(s.size(), 25u);
    uint16_t seq = h16(s, 4);
    ASSERT_NE(seq, 0);
    // The number after 0xFFFF must be 1 and not 0.
    if (last == 0xFFFF) {
      EXPECT_EQ(seq, 1);
      break;
    }
    last = seq;
  }
  // Proves that the loop stopped at the wrap and did not simply run out of turns.
  EXPECT_EQ(last, 0xFFFF);
}

TEST_F(ConmonClient, RequestSlots) {
  connect();
  drain();
  // Ten requests take every slot; the eleventh id belongs to the one that is refused.
  conmon_client_request_id ids[11] = {};
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(conmon_client_subscribe(client_, on_response, &ids[i], 2, "dev"), AUD_SUCCESS);
  // Empties the socket, so that a datagram found after the refused call could only come from that
  // call.
  for (int i = 0; i < 10; ++i)
    receive();
  EXPECT_EQ(conmon_client_subscribe(client_, on_response, &ids[10], 2, "dev"), AUD_ERR_NOBUFS);
  EXPECT_TRUE(receive(20).empty());  // nothing sent
  // Neither callback nor id: no slot needed.
  EXPECT_EQ(conmon_client_subscribe(client_, nullptr, nullptr, 2, "dev"), AUD_SUCCESS);
  EXPECT_FALSE(receive().empty());
  // Still ten: the refused request and the one without callback or id took no slot.
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 10u);
}

TEST_F(ConmonClient, AnAnswerThatNeverComesReleasesItsSlotWithTimedOut) {
  connect();
  drain();
  conmon_client_request_id id = nullptr;
  ASSERT_EQ(conmon_client_subscribe(client_, on_response, &id, 2, "dev"), AUD_SUCCESS);
  std::vector<uint8_t> s = receive();
  // Keepalives are answered, the request is not.
  for (int i = 0; i < 4; ++i) {
    // Four steps of 3 s make 12 s. The answered keepalives hold the link for that time, so the
    // request runs out on its own and not because the connection ends.
    daved_test::advance(rt(), 3);
    std::vector<uint8_t> k = receive();
    if (!k.empty())
      send(response(h16(k, 4), 0x0000));
    settle();
  }
  // The callback runs once with the time-out, and the late answer below must not run it again.
  ASSERT_EQ(calls_.results.size(), 1u);
  EXPECT_EQ(calls_.results[0], AUD_ERR_TIMEDOUT);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);
  // Its late answer is only logged.
  send(response(h16(s, 4), 0x0310, 1, 16));
  settle();
  EXPECT_EQ(calls_.results.size(), 1u);
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_CONNECTED);
}

TEST_F(ConmonClient, ResponsesMatchedBySeqnumAndOpcode) {
  connect();
  drain();
  conmon_client_request_id id = nullptr;
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, on_response, &id, 2, 1, on_monitoring),
            AUD_SUCCESS);
  std::vector<uint8_t> r = receive();
  EXPECT_EQ(h16(r, 6), 0x0300);
  send(response(0x7777, 0x0300));     // unknown seqnum: only logged
  // The sequence number fits but the opcode does not. This ends the request with an error and
  // frees its slot, unlike the unknown number above, which leaves it waiting.
  send(response(h16(r, 4), 0x0310));  // another opcode
  settle();
  ASSERT_EQ(calls_.results.size(), 1u);
  EXPECT_EQ(calls_.results[0], AUD_ERR_INVALIDDATA);
  EXPECT_EQ(conmon_client_num_handles_in_use(client_), 0u);
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, on_response, &id, 2, 1, on_monitoring),
            AUD_SUCCESS);
  r = receive();
  // Status 13 in an otherwise matching answer reaches the callback as AUD_ERR_NOTFOUND.
  send(response(h16(r, 4), 0x0300, 13));
  settle();
  ASSERT_EQ(calls_.results.size(), 2u);
  EXPECT_EQ(calls_.results[1], AUD_ERR_NOTFOUND);
}

TEST_F(ConmonClient, SendControlMessageChecks) {
  connect();
  drain();
  conmon_message_body_t body = {};
  // The accepted body sizes are 8 to 1448, and both ends are tried. One byte more is
  // AUD_ERR_TRUNCATED, while anything too short is AUD_ERR_MSGSIZE.
  struct Case {
    uint16_t size;
    const conmon_vendor_id_t *vendor;
    aud_error_t expected;
  } cases[] = {
      {1449, CONMON_VENDOR_ID_DIZIDAZA, AUD_ERR_TRUNCATED}, {4, CONMON_VENDOR_ID_DIZIDAZA, AUD_ERR_MSGSIZE},
      {7, CONMON_VENDOR_ID_DIZIDAZA, AUD_ERR_MSGSIZE},      {8, CONMON_VENDOR_ID_DIZIDAZA, AUD_SUCCESS},
      {1448, CONMON_VENDOR_ID_DIZIDAZA, AUD_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(conmon_client_send_control_message(client_, nullptr, nullptr, "mic-1", 0xFFFF, c.vendor, &body,
                                                 c.size, nullptr),
              c.expected)
        << c.size;
    // A refused message must not be sent at all, so a short wait is enough there.
    std::vector<uint8_t> m = receive(c.expected == AUD_SUCCESS ? 200 : 10);
    EXPECT_EQ(m.empty(), c.expected != AUD_SUCCESS) << c.size;
    if (!m.empty()) {
      EXPECT_EQ(h16(m, 6), 0x0400);
      // The body follows 76 bytes of header, so a body of 8 makes 84.
      EXPECT_EQ(m.size(), 76u + c.size);
      EXPECT_STREQ(reinterpret_cast<const char *>(&m[20]), "mic-1");
    }
  }
  // With server flag bit 0 a request without a handler asks for no response.
  conmon_client_delete(client_);
  client_ = nullptr;
  drain();
  // The server's flags reach the client only in the CONNECT response, which is why a new client is
  // needed.
  connect("host-dev", 1);
  drain();
  aud_utime_t timeout = {1, 500000};
  ASSERT_EQ(conmon_client_send_control_message(client_, nullptr, nullptr, "mic-1", 0xFFFF,
                                               CONMON_VENDOR_ID_DIZIDAZA, &body, 8, &timeout),
            AUD_SUCCESS);
  std::vector<uint8_t> m = receive();
  // In a request, offset 8 holds these flags where a response has its status.
  EXPECT_EQ(h16(m, 8), 0xF000);
  uint32_t secs = 0, usecs = 0;
  // The time-out travels as two 32-bit numbers, seconds at 12 and microseconds at 16.
  std::memcpy(&secs, &m[12], 4);
  std::memcpy(&usecs, &m[16], 4);
  EXPECT_EQ(secs, 1u);
  EXPECT_EQ(usecs, 500000u);
}

TEST_F(ConmonClient, RegistrationChecksAndPorts) {
  // This has to come before connect(), which creates the client and with it the channel's socket.
  conmon_client_config_set_metering_channel_enabled(config_, 1);
  connect();
  drain();
  conmon_client_request_id id = reinterpret_cast<conmon_client_request_id>(1);
  // Serial is not in the default mask; with it enabled no request is needed.
  EXPECT_EQ(conmon_client_register_monitoring_messages(client_, nullptr, &id, 5, 0, on_monitoring),
            AUD_ERR_NOTINITIALISED);
  EXPECT_EQ(conmon_client_subscribe(client_, nullptr, nullptr, 5, "dev"), AUD_ERR_NOTINITIALISED);
  // Metering registration carries the metering channel's port.
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, nullptr, nullptr, 1, 1, on_monitoring),
            AUD_SUCCESS);
  std::vector<uint8_t> r = receive();
  ASSERT_EQ(r.size(), 16u);
  // A registration carries the channel type at 10, the direction at 12 and the port at 14.
  EXPECT_EQ(h16(r, 10), 1);
  EXPECT_EQ(h16(r, 12), 1);
  const uint16_t port = h16(r, 14);
  EXPECT_NE(port, 0);
  ASSERT_EQ(conmon_client_subscribe(client_, nullptr, nullptr, 1, "mic-1"), AUD_SUCCESS);
  std::vector<uint8_t> s = receive();
  // SUBSCRIBE has no direction field, so the port moves up to 12 and the name starts at 14. It
  // must be the port that the registration named.
  EXPECT_EQ(h16(s, 12), port);
  EXPECT_STREQ(reinterpret_cast<const char *>(&s[14]), "mic-1");
  // Deregistering sends port 0; unsubscribing too.
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, nullptr, nullptr, 1, 1, nullptr),
            AUD_SUCCESS);
  r = receive();
  // The same call with a null handler becomes the deregistration, opcode 0x0301.
  EXPECT_EQ(h16(r, 6), 0x0301);
  EXPECT_EQ(h16(r, 14), 0);
  ASSERT_EQ(conmon_client_unsubscribe(client_, nullptr, nullptr, 1, "mic-1"), AUD_SUCCESS);
  s = receive();
  EXPECT_EQ(h16(s, 6), 0x0311);
  EXPECT_EQ(h16(s, 12), 0);
  // Control registration: type 0, direction 1, port 0.
  ASSERT_EQ(conmon_client_register_control_messages(client_, nullptr, nullptr, on_control), AUD_SUCCESS);
  r = receive();
  EXPECT_EQ(h16(r, 10), 0);
  EXPECT_EQ(h16(r, 12), 1);
  EXPECT_EQ(h16(r, 14), 0);
}

TEST_F(ConmonClient, SubscriptionRecordsNameTheSenders) {
  connect();
  drain();
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, nullptr, nullptr, 2, 1, on_monitoring),
            AUD_SUCCESS);
  conmon_client_request_id id = nullptr;
  ASSERT_EQ(conmon_client_subscribe(client_, on_response, &id, 2, "mic-1"), AUD_SUCCESS);
  // Skips the registration request; the next datagram is the SUBSCRIBE whose sequence number the
  // answer needs.
  receive();
  std::vector<uint8_t> s = receive();
  IpcBytes answer(0x1503, 0x0310, 1, 16 + 72);
  answer.h16(4, h16(s, 4)).h16(10, 1).h16(12, 1);
  record(answer, 0, 2, "mic-1", 0xA1, 5);
  send(answer);
  settle();
  ASSERT_EQ(calls_.results.size(), 1u);
  EXPECT_EQ(calls_.results[0], AUD_SUCCESS);
  // The record in the answer is new to the client's list, so it is reported once, on top of the
  // request's own callback.
  EXPECT_EQ(calls_.subscriptions_changed, 1);
  // The same records again change nothing.
  IpcBytes event(0x1503, 0x0521, 2, 16 + 72);
  event.h16(10, 1).h16(12, 1);
  record(event, 0, 2, "mic-1", 0xA1, 5);
  send(event);
  settle();
  EXPECT_EQ(calls_.subscriptions_changed, 1);

  // Monitoring messages: by record (device id only), by the current sender, unknown.
  auto monitoring = [&](uint8_t device_byte, uint16_t process, const std::string &sender,
                        bool fill32 = false) {
    IpcBytes m(0x1503, 0x0511, 2, 72 + 8);
    m.h16(10, 2).h16(12, 1);
    if (fill32)
      m.fill(16, 32, 'Z');  // a full field without terminator
    else
      m.text(16, sender);
    m.be16(50, 32).be16(54, process).fill(56, 8, device_byte).text(64, "Dizidaza");
    send(m);
  };
  // The record for mic-1 has process 5 and this message process 9, so the name is found by the
  // device bytes alone.
  monitoring(0xA1, 9, "");
  monitoring(0xB2, 3, "other-dev");
  // This sender has no record and gives no name in its message, so the lookup returns null.
  monitoring(0xC3, 3, "");
  // All 32 bytes of the name are filled, so the client has to cut it to 31 characters and add the
  // terminator itself.
  monitoring(0xD4, 3, "", true);
  settle();
  ASSERT_EQ(calls_.names.size(), 4u);
  EXPECT_EQ(calls_.names[0], "mic-1");
  EXPECT_EQ(calls_.names[1], "other-dev");
  EXPECT_EQ(calls_.names[2], "(null)");
  EXPECT_EQ(calls_.names[3], std::string(31, 'Z'));
  // The own instance id gives the own name.
  daved_instance_id self = *conmon_client_get_instance_id(client_);
  EXPECT_STREQ(conmon_client_device_name_for_instance_id(client_, &self), "host-dev");

  // Unsubscribing drops the record even when sending fails.
  conmon_client_disconnect(client_);
  // The link is gone, so the call reports AUD_ERR_NOTCONN, yet the record must be gone from the
  // list as well.
  EXPECT_EQ(conmon_client_unsubscribe(client_, nullptr, nullptr, 2, "mic-1"), AUD_ERR_NOTCONN);
  conmon_client_subscription_key key = {2, "mic-1", 0};
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription_ignore_port(
                const_cast<conmon_client_subscriptions *>(conmon_client_get_rx_subscriptions(client_)), &key),
            nullptr);
}

TEST_F(ConmonClient, ControlMessageEventsAndRestrictions) {
  connect();
  drain();
  ASSERT_EQ(conmon_client_register_control_messages(client_, nullptr, nullptr, on_control), AUD_SUCCESS);
  for (uint8_t restriction : {0, 2, 3}) {
    IpcBytes m(0x1503, 0x0510, 2, 40 + 8);
    // The three messages differ only in the byte at 15. Those with 0 and 2 reach the handler,
    // which makes the count 2.
    m.h16(10, 0).h16(12, 1).fill(15, 1, restriction).be16(18, 32).text(32, "Dizidaza");
    send(m);
  }
  settle();
  EXPECT_EQ(calls_.control, 2);  // restriction 3 (managed only) is not delivered ad hoc
}

TEST_F(ConmonClient, ClearRemoteOnlyWhenLeavingAdHoc) {
  connect();
  drain();
  daved_domain_uuid managed = {};
  managed.data[0] = 0x42;
  ASSERT_EQ(dapi_component_set_domain(conmon_client_get_component(client_), &managed), AUD_SUCCESS);
  // The client acts on the change of domain while the runtime is stepped, so reading the socket
  // must wait until after this.
  settle();
  std::vector<uint8_t> m = receive(50);
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(h16(m, 6), 0x0330);
  // The limit in a managed domain is 1320 bytes, lower than the 1448 accepted in the ad-hoc one.
  EXPECT_EQ(conmon_client_get_max_body_size(client_), 1320);
  // Leaving the managed domain sends nothing.
  daved_domain_uuid other = managed;
  // Differs from the first managed domain in one byte, which makes this a move between two managed
  // domains.
  other.data[1] = 1;
  ASSERT_EQ(dapi_component_set_domain(conmon_client_get_component(client_), &other), AUD_SUCCESS);
  settle();
  drain();
  // Back to the dapi's own domain, the ad-hoc one.
  ASSERT_EQ(dapi_component_set_domain(conmon_client_get_component(client_), nullptr), AUD_SUCCESS);
  settle();
  // Reads until the socket stays quiet. Other requests may follow the change; only opcode 0x0330
  // is ruled out.
  for (std::vector<uint8_t> d = receive(20); !d.empty(); d = receive(20))
    EXPECT_NE(h16(d, 6), 0x0330);
}

TEST_F(ConmonClient, NoDomainRefusesMessagingButGlobalSubscribeSetsItsFlag) {
  connect();
  drain();
  daved_domain_uuid none = {};
  ASSERT_EQ(dapi_component_set_domain(conmon_client_get_component(client_), &none), AUD_SUCCESS);
  settle();
  drain();
  conmon_message_body_t body = {};
  EXPECT_EQ(conmon_client_send_control_message(client_, nullptr, nullptr, "mic-1", 0xFFFF,
                                               CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr),
            AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(conmon_client_subscribe(client_, nullptr, nullptr, 2, "mic-1"), AUD_ERR_INVALIDSTATE);
  // Unlike the two calls above, this one succeeds and sets its flag, but the silence checked at
  // the end shows that no request goes out yet.
  EXPECT_EQ(conmon_client_subscribe_global(client_, nullptr, nullptr, 2), AUD_SUCCESS);
  EXPECT_EQ(conmon_client_is_subscribed_global(client_, 2), 1);
  // The client is not ready locally in this state, even though its connection to the server was
  // never closed.
  EXPECT_EQ(conmon_client_is_local_ready(client_), 0);
  EXPECT_TRUE(receive(20).empty());
}

}  // namespace
