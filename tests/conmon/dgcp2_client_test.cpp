// The DGCP version 2 client against a peer that answers by hand: sequence
// numbers, request matching, the connection state machine and keepalives
// (timers moved by the clock's test offset).
#include "dgcp2_client.h"
#include "loop_fixture.h"

#include "aud_socket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using conmon_test::server_packet;
using conmon_test::UdpPeer;

// The keepalive interval, and below it the silence after which the server counts as lost. kSend
// also serves as the time limit when a test waits for the socket.
constexpr aud_utime_t kSend = {10, 0};
constexpr aud_utime_t kReceive = {31, 0};

// Runs one client with a single request slot against peer_, which answers only when a test tells
// it to. The client calls record() for what happens to it, and the tests check the flags and the
// order in events_.
class Dgcp2ClientTest : public conmon_test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // client would be built on an env_ that may not be ready.
    if (HasFatalFailure()) {
      return;
    }
    client_ = dgcp2_client_new(env_, 1, DGCP2_FORMAT_2, 1);
    ASSERT_NE(client_, nullptr);
    dgcp2_client_set_context(client_, this);
    dgcp2_client_set_event_cb(client_, record);
  }
  // The client hands back the context set in SetUp, which leads to the fixture. Only the presence
  // of request and message is noted, so events_ holds no pointers into the client.
  static void record(dgcp2_client *c, const dgcp2_client_event_info *info) {
    auto *self = static_cast<Dgcp2ClientTest *>(dgcp2_client_get_context(c));
    self->events_.push_back({info->flags, info->result, info->request != nullptr, info->message != nullptr});
  }
  void TearDown() override {
    // The client goes first, while its socket and environment still exist. The socket belongs to
    // the fixture, which closes it itself.
    dgcp2_client_delete(client_);
    if (aud_socket_is_valid(sock_)) {
      aud_socket_close(&sock_);
    }
    LoopTest::TearDown();
  }

  // A socket connected to the given port and the client initialised on it.
  void open(uint16_t port, int connection_mode = 1, int wait_disconnect = 0) {
    aud_sockaddr to;
    ASSERT_EQ(aud_sockaddr_init(&to, AF_INET, "127.0.0.1", port), AUD_SUCCESS);
    // Connecting a datagram socket fixes its peer: the kernel then passes on datagrams from that
    // address only and reports a closed port as a socket error. That is why no server address is
    // given to the client below.
    ASSERT_EQ(aud_socket_connect_datagram(&sock_, &to), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_blocking(sock_, 0), AUD_SUCCESS);
    ASSERT_EQ(dgcp2_client_initialise(client_, nullptr, sock_, connection_mode, wait_disconnect, nullptr),
              AUD_SUCCESS);
  }
  // Allocate, fill in, send. A refused request is still held by the caller and must be cancelled,
  // or the only slot would stay taken. After a successful send it stays with the client until it
  // is answered or cancelled.
  aud_error_t send_request(uint16_t opcode) {
    dgcp2_client_request *r = nullptr;
    aud_error_t e = dgcp2_client_allocate_request(client_, &r);
    if (e != AUD_SUCCESS) {
      return e;
    }
    dgcp2_message_init_request(dgcp2_client_request_get_message(r), 0x1001, opcode);
    e = dgcp2_client_request_send(r);
    if (e != AUD_SUCCESS) {
      dgcp2_client_request_cancel(r);
    }
    return e;
  }
  // CONNECT, answered with status 1.
  void connect() {
    ASSERT_EQ(send_request(DGCP2_OPCODE_CONNECT), AUD_SUCCESS);
    const auto d = peer_.receive();
    ASSERT_FALSE(d.empty());
    // The answer has to repeat the sequence number of the request, since that is how the client
    // finds the request it belongs to.
    peer_.reply(server_packet(UdpPeer::seq(d), DGCP2_OPCODE_CONNECT, 1));
    ASSERT_TRUE(daved_test::step_until(
        rt_, [&] { return dgcp2_client_get_state(client_) == 2; }, 30000));
    // Sending CONNECT and receiving its answer each raised an event. Dropping both lets tests
    // count from zero after the connection is up.
    events_.clear();
  }

  struct Event {
    // A set of bits, as the tests show them: 0x1 for a changed state, 0x2 when the server is lost,
    // 0x4 for an answer to a request and 0x8 for an event message. They combine, so an answer that
    // changes the state gives 0x5.
    uint32_t flags;
    aud_error_t result;
    bool request;
    bool message;
  };
  UdpPeer peer_;
  aud_socket_t sock_ = AUD_SOCKET_INVALID;
  dgcp2_client *client_ = nullptr;
  std::vector<Event> events_;
};

TEST_F(Dgcp2ClientTest, SequenceNumbersStartAtZeroAgainAfterTerminate) {
  open(peer_.port());
  dgcp2_client_request *r = nullptr;
  ASSERT_EQ(dgcp2_client_allocate_request(client_, &r), AUD_SUCCESS);
  dgcp2_message_init_request(dgcp2_client_request_get_message(r), 0x1001, DGCP2_OPCODE_CONNECT);
  ASSERT_EQ(dgcp2_client_request_send(r), AUD_SUCCESS);
  auto d = peer_.receive();
  ASSERT_EQ(d.size(), 20u);
  EXPECT_EQ(UdpPeer::seq(d), 0);
  // The second head carries device id zero and the socket's local port.
  aud_sockaddr local;
  ASSERT_EQ(aud_socket_get_name(sock_, &local), AUD_SUCCESS);
  EXPECT_EQ((d[10] << 8) | d[11], aud_sockaddr_port(&local));
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_CONNECTING);
  EXPECT_EQ(send_request(DGCP2_OPCODE_DISCONNECT), AUD_ERR_NOBUFS);  // the CONNECT holds the slot
  // Cancelling frees the slot but leaves the client connecting, which is why DISCONNECT is
  // accepted next. In the disconnected state it would be refused.
  dgcp2_client_request_cancel(r);
  ASSERT_EQ(send_request(DGCP2_OPCODE_DISCONNECT), AUD_SUCCESS);
  // The attempt that found no slot used up no number, so this is 1 and not 2.
  EXPECT_EQ(UdpPeer::seq(peer_.receive()), 1);

  // The DISCONNECT is still unanswered here. The same client is then initialised on a new socket,
  // and the send after that shows that the slot is free again and the count restarts.
  dgcp2_client_terminate(client_);
  aud_socket_close(&sock_);
  // Connection mode 0, so an ordinary request can go out without a CONNECT first.
  open(peer_.port(), 0);
  ASSERT_EQ(send_request(0x0110), AUD_SUCCESS);
  d = peer_.receive();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(UdpPeer::seq(d), 0);
}

TEST_F(Dgcp2ClientTest, SlotsAndRefusals) {
  dgcp2_client *slotless = dgcp2_client_new(env_, 1, DGCP2_FORMAT_2, 0);
  dgcp2_client_request *r = nullptr;
  // A client without slots can never supply a request and says not found. One whose slots are all
  // in use reports no buffers instead, as further down.
  EXPECT_EQ(dgcp2_client_allocate_request(slotless, &r), AUD_ERR_NOTFOUND);
  dgcp2_client_delete(slotless);
  aud_env *no_loop = nullptr;
  ASSERT_EQ(aud_env_new(0, &no_loop), AUD_SUCCESS);
  // The second argument asks for the event loop, which this environment was made without, so no
  // client is created.
  EXPECT_EQ(dgcp2_client_new(no_loop, 1, DGCP2_FORMAT_2, 1), nullptr);
  aud_env_delete(no_loop);

  open(peer_.port());
  EXPECT_EQ(dgcp2_client_allocate_request(client_, nullptr), AUD_ERR_INVALIDPARAMETER);
  ASSERT_EQ(dgcp2_client_allocate_request(client_, &r), AUD_SUCCESS);
  dgcp2_client_request *second = nullptr;
  EXPECT_EQ(dgcp2_client_allocate_request(client_, &second), AUD_ERR_NOBUFS);
  dgcp2_client_request_cancel(r);
  // Disconnected: only CONNECT goes out; the refused request's slot is free again.
  EXPECT_EQ(send_request(0x0110), AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(send_request(DGCP2_OPCODE_DISCONNECT), AUD_ERR_INVALIDSTATE);
  connect();
  EXPECT_EQ(send_request(DGCP2_OPCODE_CONNECT), AUD_ERR_INVALIDSTATE);
  // connect() already took its own datagram from the peer, so an empty queue shows that the
  // CONNECT refused in the connected state never reached the wire. Refusals reach the caller as
  // return values and raise no event.
  EXPECT_TRUE(peer_.drain().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(Dgcp2ClientTest, ResponsesEventsAndStrays) {
  open(peer_.port());
  ASSERT_EQ(send_request(DGCP2_OPCODE_CONNECT), AUD_SUCCESS);
  const auto connect_datagram = peer_.receive();
  ASSERT_FALSE(connect_datagram.empty());
  ASSERT_EQ(events_.size(), 1u);  // connecting
  EXPECT_EQ(events_[0].flags, 0x1u);
  EXPECT_TRUE(events_[0].request);
  // An event while connecting is dropped.
  peer_.reply(server_packet(77, 0x0101, 2));
  settle();
  EXPECT_EQ(events_.size(), 1u);
  // A response that matches nothing is dropped without a callback.
  peer_.reply(server_packet(0x5555, DGCP2_OPCODE_CONNECT, 1));
  settle();
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_TRUE(logged("No active request for non-event message with seqnum 0x5555: ignoring message"));
  // Too short, and a size field unlike the datagram.
  peer_.reply({0x10, 0x01, 0x00, 0x0a, 0, 0, 0, 1, 0, 1});
  // This packet has the sequence number 0 of the waiting CONNECT and a status of 1, so only the
  // size check stops it from completing the connection. The state checked below proves that it
  // did.
  auto wrong_size = server_packet(0, DGCP2_OPCODE_CONNECT, 1);
  wrong_size[3] = 24;
  peer_.reply(wrong_size);
  settle();
  EXPECT_TRUE(logged("message too small (10 < 20)"));
  EXPECT_TRUE(logged("invalid size in message (msg=24, recved=20)"));
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_CONNECTING);

  // The answer, matched by seqnum; then events are delivered.
  peer_.reply(server_packet(UdpPeer::seq(connect_datagram), DGCP2_OPCODE_CONNECT, 1));
  settle();
  ASSERT_EQ(events_.size(), 2u);
  // The answer and the change to connected arrive in one callback: 0x4 | 0x1.
  EXPECT_EQ(events_[1].flags, 0x5u);
  EXPECT_TRUE(events_[1].request && events_[1].message);
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_CONNECTED);
  peer_.reply(server_packet(78, 0x0101, 2, {0, 0}));
  settle();
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[2].flags, 0x8u);
}

TEST_F(Dgcp2ClientTest, AFloodIsReadInBoundedPortions) {
  open(peer_.port());
  connect();
  // Eight more than one call may read, so the first call has to stop with datagrams still queued.
  const unsigned waiting = DGCP2_CLIENT_MAX_READS_PER_PROCESS + 8;
  for (unsigned i = 0; i < waiting; ++i) {
    peer_.reply(server_packet(static_cast<uint16_t>(100 + i), 0x0101, 2, {0, 0}));
  }
  ASSERT_EQ(aud_socket_wait_for_read(sock_, &kSend), AUD_SUCCESS);
  // Called directly and not through the loop, so that the work of a single call can be counted.
  // The limit keeps a busy peer from holding the loop's thread; the second call picks up the
  // remaining 8.
  ASSERT_EQ(dgcp2_client_process(client_, nullptr), AUD_SUCCESS);
  EXPECT_EQ(events_.size(), size_t{DGCP2_CLIENT_MAX_READS_PER_PROCESS});
  ASSERT_EQ(dgcp2_client_process(client_, nullptr), AUD_SUCCESS);
  EXPECT_EQ(events_.size(), size_t{waiting});
}

TEST_F(Dgcp2ClientTest, RefusedConnectAndDisconnectStates) {
  // The last argument turns on waiting for the disconnect answer, so the client passes through the
  // disconnecting state instead of dropping the link at once.
  open(peer_.port(), 1, 1);
  ASSERT_EQ(send_request(DGCP2_OPCODE_CONNECT), AUD_SUCCESS);
  auto d = peer_.receive();
  // Status 130 refuses the connection. The callback still gets 0x5, as for success, so a client of
  // this interface has to look at the state or the message to tell the two apart.
  peer_.reply(server_packet(UdpPeer::seq(d), DGCP2_OPCODE_CONNECT, 130));
  settle();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].flags, 0x5u);
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_DISCONNECTED);

  connect();
  ASSERT_EQ(send_request(DGCP2_OPCODE_DISCONNECT), AUD_SUCCESS);
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_DISCONNECTING);
  d = peer_.receive();
  ASSERT_EQ(UdpPeer::opcode(d), DGCP2_OPCODE_DISCONNECT);
  peer_.reply(server_packet(UdpPeer::seq(d), DGCP2_OPCODE_DISCONNECT, 1));
  settle();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].flags, 0x5u);
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_DISCONNECTED);
}

TEST_F(Dgcp2ClientTest, NoServerIsLoggedAndChangesNoState) {
  uint16_t dead_port;
  {
    // The peer lives only in this block. Its port is a real one that nobody listens on afterwards.
    UdpPeer gone;
    dead_port = gone.port();
  }
  open(dead_port);
  ASSERT_EQ(send_request(DGCP2_OPCODE_CONNECT), AUD_SUCCESS);
  settle();
  EXPECT_TRUE(logged("error recving: "));
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_CONNECTING);
  // The single event is the one from sending CONNECT. The socket error raises none, and the
  // request stays pending.
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(Dgcp2ClientTest, KeepalivesEveryIntervalAndNotConnectedDoesNotCount) {
  open(peer_.port());
  ASSERT_EQ(dgcp2_client_set_keepalives(client_, 0x1001, &kSend, &kReceive), AUD_SUCCESS);
  // A refused call leaves the settings made just before in force, as the keepalives counted below
  // show.
  EXPECT_EQ(dgcp2_client_set_keepalives(client_, 0, &kSend, &kReceive), AUD_ERR_INVALIDPARAMETER);
  connect();
  // Answered with 1, keepalives keep the link up well past 31 s.
  size_t keepalives = 0;
  // Time moves in steps of a second, with the peer answering after each, so that no timer is late.
  // In 45 s the 10 s interval ends four times, at about 10, 20, 30 and 40.
  advance_seconds(45, [&] {
    for (const auto &d : peer_.drain()) {
      ASSERT_EQ(UdpPeer::opcode(d), 0);
      ++keepalives;
      peer_.reply(server_packet(UdpPeer::seq(d), 0, 1));
    }
  });
  EXPECT_EQ(keepalives, 4u);
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_CONNECTED);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(logged("Got a keepalive response"));
  // Answered with 129, they do not: 31 s after the last counted message the server is lost.
  int lost_after = 0;
  // Counts from second 45. The last good answer came at about 40, so the loss is due near 40 + 31
  // = 71, some 26 steps in. The limit of 40 ends the loop if the link is never lost.
  for (int s = 1; s <= 40 && dgcp2_client_get_state(client_) == DGCP2_CLIENT_STATE_CONNECTED; ++s) {
    advance_seconds(1, [&] {
      for (const auto &d : peer_.drain()) {
        peer_.reply(server_packet(UdpPeer::seq(d), 0, 129));
      }
    });
    lost_after = s;
  }
  EXPECT_GE(lost_after, 25);  // the last answer with status 1 came up to 10 s before
  EXPECT_LE(lost_after, 31);
  ASSERT_EQ(events_.size(), 1u);
  // Lost server and changed state together, 0x2 | 0x1, with the timeout as the result.
  EXPECT_EQ(events_[0].flags, 0x3u);
  EXPECT_EQ(events_[0].result, AUD_ERR_TIMEDOUT);
  EXPECT_TRUE(logged("server has disappeared, disconnecting!"));
}

TEST_F(Dgcp2ClientTest, LateTimersAfterASuspend) {
  open(peer_.port());
  ASSERT_EQ(dgcp2_client_set_keepalives(client_, 0x1001, &kSend, &kReceive), AUD_SUCCESS);
  connect();
  peer_.drain();
  // One jump of 40 s, as after a suspend: the receive timer is 9 s late and
  // is re-armed, and the send timer, 30 s late, sends nothing.
  daved_test::advance(rt_, 40);
  settle();
  EXPECT_TRUE(logged("keepalive timer was excessively delayed and therefore unreliable. Not disconnecting."));
  // 40 s passed against an interval of 10 s, so the delay is 30 s. The match ends at the point
  // because the fraction varies from run to run.
  EXPECT_TRUE(logged("excessively delayed:30."));
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_CONNECTED);
  EXPECT_TRUE(peer_.drain().empty());
  // From there on the timers run on time: unanswered, the link is lost after 31 s.
  advance_seconds(30);
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_CONNECTED);
  // Counted from the jump, the send timer ends at 10, 20 and 30 s. The peer reads these keepalives
  // but answers none, so two seconds more pass the 31 s limit.
  EXPECT_EQ(peer_.drain().size(), 3u);
  advance_seconds(2);
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_DISCONNECTED);
}

TEST_F(Dgcp2ClientTest, WithoutTheEventLoop) {
  // Replaces the fixture's client with one that does not use the loop. Context and callback belong
  // to the client and have to be set again.
  dgcp2_client_delete(client_);
  client_ = dgcp2_client_new(env_, 0, DGCP2_FORMAT_2, 1);
  dgcp2_client_set_context(client_, this);
  dgcp2_client_set_event_cb(client_, record);
  open(peer_.port());
  ASSERT_EQ(dgcp2_client_set_keepalives(client_, 0x1001, &kSend, &kReceive), AUD_SUCCESS);
  ASSERT_EQ(send_request(DGCP2_OPCODE_CONNECT), AUD_SUCCESS);
  auto d = peer_.receive();
  peer_.reply(server_packet(UdpPeer::seq(d), DGCP2_OPCODE_CONNECT, 1));
  aud_utime_t next{};
  // The test now does the loop's work: wait until the socket is readable, then call process, which
  // handles both input and timers.
  ASSERT_EQ(aud_socket_wait_for_read(sock_, &kSend), AUD_SUCCESS);
  ASSERT_EQ(dgcp2_client_process(client_, &next), AUD_SUCCESS);
  ASSERT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_CONNECTED);
  // Nothing is left to read, so this call only reports when the client next needs attention, as an
  // absolute time on the timing clock.
  ASSERT_EQ(dgcp2_client_process(client_, &next), AUD_SUCCESS);
  aud_utime_t now;
  aud_utime_get_for_timing(&now);
  EXPECT_NEAR(static_cast<double>(next.secs - now.secs), 10.0, 1.0);  // the send deadline
  aud_utime_t ten = {10, 0};
  aud_utime_test_advance_timing(&ten);
  ASSERT_EQ(dgcp2_client_process(client_, &next), AUD_SUCCESS);
  d = peer_.receive();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(UdpPeer::opcode(d), 0);
  // 10 + 22 = 32 s since the CONNECT was answered, just over the 31 s allowed, and the keepalive
  // in between got no answer.
  aud_utime_t more = {22, 0};
  aud_utime_test_advance_timing(&more);
  ASSERT_EQ(dgcp2_client_process(client_, &next), AUD_SUCCESS);
  EXPECT_EQ(dgcp2_client_get_state(client_), DGCP2_CLIENT_STATE_DISCONNECTED);
  ASSERT_FALSE(events_.empty());
  // The earlier events were not cleared in this test, so only the last one is looked at.
  EXPECT_EQ(events_.back().flags, 0x3u);
}

TEST_F(Dgcp2ClientTest, FixedServerAddressAndNoConnectionMode) {
  aud_sockaddr any, server;
  ASSERT_EQ(aud_sockaddr_init(&any, AF_INET, "127.0.0.1", 0), AUD_SUCCESS);
  // Bound but not connected, so the kernel delivers datagrams from any sender. The client itself
  // has to compare the source with the server address it is given.
  ASSERT_EQ(aud_socket_bind_datagram(&sock_, &any), AUD_SUCCESS);
  ASSERT_EQ(aud_socket_set_blocking(sock_, 0), AUD_SUCCESS);
  ASSERT_EQ(aud_sockaddr_init(&server, AF_INET, "127.0.0.1", peer_.port()), AUD_SUCCESS);
  ASSERT_EQ(dgcp2_client_initialise(client_, nullptr, sock_, 0, 0, &server), AUD_SUCCESS);
  // Without connection mode CONNECT is a wrong parameter, not a wrong state: no state would allow
  // it.
  EXPECT_EQ(send_request(DGCP2_OPCODE_CONNECT), AUD_ERR_INVALIDPARAMETER);
  ASSERT_EQ(send_request(0x0110), AUD_SUCCESS);
  const auto d = peer_.receive();
  ASSERT_FALSE(d.empty());
  // An answer from another socket is not the server's.
  UdpPeer stranger;
  aud_sockaddr local;
  aud_socket_get_name(sock_, &local);
  {
    // A plain socket with a port of its own. Its packet has the right sequence number and opcode,
    // so the sender's address is the only thing that sets it apart from a real answer.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(aud_sockaddr_port(&local));
    const auto p = server_packet(UdpPeer::seq(d), 0x0110, 1);
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
  }
  settle();
  EXPECT_TRUE(logged("not from server"));
  EXPECT_TRUE(events_.empty());
  // The dropped packet did not use up the request, so the real answer still finds it.
  peer_.reply(server_packet(UdpPeer::seq(d), 0x0110, 257));
  settle();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].flags, 0x4u);  // answers need no connection here
}

}  // namespace
