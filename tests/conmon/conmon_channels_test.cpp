// ConMon channels: the receive rules on hand-made datagrams (no socket),
// then the sockets themselves on loopback, veth links and a peer namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_event_socket.h"
#include "aud_interface.h"
#include "aud_log.h"
#include "conmon_channels.h"
#include "net_links.h"
#include "peer_netns.h"

namespace {

// A ConMon message written by the test itself: big-endian head, body bytes.
std::vector<uint8_t> message(uint16_t seq, size_t body_size, uint16_t process = 7, uint16_t total = 0) {
  // The buffer is a 24-byte head plus a zeroed body. A nonzero total replaces the true length in
  // bytes 2-3, so a test can make the head disagree with the datagram: message(1, 16, 7, 48) holds
  // 40 bytes and declares 48. Zero means the true size.
  std::vector<uint8_t> m(24 + body_size, 0);
  const uint16_t t = total ? total : static_cast<uint16_t>(m.size());
  m[2] = uint8_t(t >> 8);
  m[3] = uint8_t(t);
  m[4] = uint8_t(seq >> 8);
  m[5] = uint8_t(seq);
  // Process number and the eight fixed bytes after it stay the same from message to message unless
  // a test passes another process, so by default two messages with one sequence number look like
  // repeats from one sender.
  m[6] = uint8_t(process >> 8);
  m[7] = uint8_t(process);
  for (int i = 0; i < 8; ++i)
    m[8 + i] = uint8_t(0xA0 + i);
  // Eight characters fill bytes 16-23, the end of the head. The terminating zero is left out, as
  // it would fall on the first body byte, or past the buffer when the body is empty.
  std::memcpy(&m[16], "Dizidaza", 8);
  return m;
}

aud_socket_recv_info arrival(const char *from, const char *to, int ifindex) {
  aud_socket_recv_info info = {};
  // The flags say which of the facts below are present. Tests clear single flags to imitate a
  // socket that did not report that fact, while the fields stay filled.
  info.flags = AUD_SOCKET_RECV_INFO_FROM | AUD_SOCKET_RECV_INFO_DEST | AUD_SOCKET_RECV_INFO_IFINDEX;
  aud_sockaddr_init(&info.from, AF_INET, from, 8708);
  aud_sockaddr_init(&info.dest, AF_INET, to, 8800);
  info.ifindex = ifindex;
  return info;
}

struct Received {
  std::vector<uint16_t> seqnums;
  static void on_message(conmon_channel *, const conmon_message_head *head, void *context) {
    // The context is the address given to conmon_channel_set_message_callback, so the Received
    // object has to live as long as messages can arrive. Keeping the numbers in arrival order lets
    // a test check order, loss and repeats in one comparison.
    static_cast<Received *>(context)->seqnums.push_back(conmon_message_head_get_seqnum(head));
  }
};

// Channels over two networks with interface indexes 40 and 62, no sockets.
class ConmonChannelRules : public ::testing::Test {
 protected:
  void SetUp() override {
    networks_.num_networks = 2;
    networks_.networks[0].interface_index = 40;
    networks_.networks[1].interface_index = 62;
    // The mask 0xA2 contains 0x02 and 0x20, the bits that elsewhere in these tests create the
    // metering and the serial channel alone. Status is not in it, hence the null lookup below.
    channels_ = conmon_channels_new(nullptr, nullptr, interfaces_, &networks_, 0xA2, 0);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use these
    // pointers without checking them again.
    ASSERT_NE(channels_, nullptr);
    metering_ = conmon_channels_get_channel(channels_, CONMON_CHANNEL_TYPE_METERING);
    serial_ = conmon_channels_get_channel(channels_, CONMON_CHANNEL_TYPE_SERIAL);
    ASSERT_NE(metering_, nullptr);
    ASSERT_NE(serial_, nullptr);
    EXPECT_EQ(conmon_channels_get_channel(channels_, CONMON_CHANNEL_TYPE_STATUS), nullptr);
    // With no socket opened, the mode has to be set by hand. It decides which destination a
    // channel takes: metering expects unicast and serial expects a group address.
    conmon_channel_set_mode__for_testing(metering_, CONMON_CHANNEL_MODE_REMOTE_ANYCAST, 1);
    conmon_channel_set_mode__for_testing(serial_, CONMON_CHANNEL_MODE_REMOTE_MULTICAST, 0);
    conmon_channel_set_message_callback(metering_, Received::on_message, &got_);
    conmon_channel_set_message_callback(serial_, Received::on_message, &got_);
  }
  void TearDown() override { conmon_channels_delete(channels_); }

  // Feeds one datagram straight to the receive rules. The time is passed in and stands still at
  // 100 s by default, so duplicate checks do not depend on the real clock. A nonzero size hands
  // over fewer bytes than the vector holds, and 0 means the whole vector.
  conmon_channel_rx_result rx(conmon_channel *ch, const std::vector<uint8_t> &m,
                              const aud_socket_recv_info &info, aud_utime_t now = {100, 0}, size_t size = 0) {
    return conmon_channel_receive_datagram(ch, m.data(), size ? size : m.size(), &info, &now);
  }

  conmon_networks networks_ = {};
  aud_interface interfaces_[2] = {};
  conmon_channels *channels_ = nullptr;
  conmon_channel *metering_ = nullptr;
  conmon_channel *serial_ = nullptr;
  Received got_;
};

// Covers both length limits: 23 bytes cannot hold a head, while exactly 24 with an empty body is a
// valid message. In between, the declared total must equal the received size, so 48 declared for
// 40 received is refused.
TEST_F(ConmonChannelRules, SizesAgainstTheHead) {
  const aud_socket_recv_info info = arrival("10.10.0.5", "10.10.0.1", 40);
  EXPECT_EQ(rx(metering_, message(1, 0), info, {100, 0}, 23), CONMON_CHANNEL_RX_TOO_SHORT);
  EXPECT_EQ(rx(metering_, message(1, 16, 7, 48), info), CONMON_CHANNEL_RX_SIZE_MISMATCH);
  EXPECT_EQ(rx(metering_, message(1, 16, 7, 10), info), CONMON_CHANNEL_RX_SIZE_MISMATCH);  // total below 24
  // This has the same sender and number as the refused messages above. It is new because a refused
  // datagram is not remembered for the duplicate check.
  EXPECT_EQ(rx(metering_, message(1, 0), info), CONMON_CHANNEL_RX_NEW);
  EXPECT_EQ(got_.seqnums, std::vector<uint16_t>{1});
}

TEST_F(ConmonChannelRules, ArrivalNetworks) {
  // A foreign interface is dropped; loopback counts as network 0 on the unicast channel only.
  EXPECT_EQ(rx(metering_, message(1, 4), arrival("10.9.0.5", "10.9.0.1", 9)),
            CONMON_CHANNEL_RX_UNKNOWN_INTERFACE);
  // Index 1 belongs to neither network, so it is the loopback mapping that lets this in. The same
  // message on index 40 is then a duplicate, which shows that the first one was recorded.
  EXPECT_EQ(rx(metering_, message(2, 4), arrival("127.0.0.1", "127.0.0.1", 1)), CONMON_CHANNEL_RX_NEW);
  EXPECT_EQ(rx(metering_, message(2, 4), arrival("127.0.0.1", "127.0.0.1", 40)), CONMON_CHANNEL_RX_DUPLICATE);
  // The group destination is right for serial, so the interface is the one reason left for the
  // drop.
  EXPECT_EQ(rx(serial_, message(3, 4), arrival("127.0.0.1", "224.0.0.232", 1)),
            CONMON_CHANNEL_RX_UNKNOWN_INTERFACE);
  // With the check off every arrival is network 0.
  conmon_channels_set_validate_interface_index(channels_, 0);
  // Interface 9 was refused at the top of this test; with validation off it passes, and its
  // message is remembered like any other.
  EXPECT_EQ(rx(metering_, message(4, 4), arrival("10.9.0.5", "10.9.0.1", 9)), CONMON_CHANNEL_RX_NEW);
  EXPECT_EQ(rx(metering_, message(4, 4), arrival("10.9.0.5", "10.9.0.1", 40)), CONMON_CHANNEL_RX_DUPLICATE);
}

TEST_F(ConmonChannelRules, UnicastAndMulticastDestinations) {
  EXPECT_EQ(rx(serial_, message(1, 4), arrival("10.10.0.5", "10.10.0.1", 40)),
            CONMON_CHANNEL_RX_UNEXPECTED_UNICAST);
  EXPECT_EQ(rx(metering_, message(1, 4), arrival("10.10.0.5", "224.0.0.232", 40)),
            CONMON_CHANNEL_RX_UNEXPECTED_MULTICAST);
  // Serial refused this same message as unicast above, yet takes it now from the second network:
  // the refusal did not use up the sequence number.
  EXPECT_EQ(rx(serial_, message(1, 4), arrival("10.10.0.5", "224.0.0.232", 62)), CONMON_CHANNEL_RX_NEW);
}

// One sender's message counts once across networks for a limited time. The copy at 101 s on the
// other network is a duplicate, but at 102 s, two seconds after the first, the number is accepted
// again. The process is part of the sender's identity, so process 8 may reuse number 5. That makes
// three deliveries from four arrivals.
TEST_F(ConmonChannelRules, DuplicatesAcrossNetworksAndLifetime) {
  EXPECT_EQ(rx(metering_, message(5, 4), arrival("10.10.0.5", "10.10.0.1", 40), {100, 0}),
            CONMON_CHANNEL_RX_NEW);
  EXPECT_EQ(rx(metering_, message(5, 4), arrival("10.11.0.5", "10.11.0.1", 62), {101, 0}),
            CONMON_CHANNEL_RX_DUPLICATE);
  EXPECT_EQ(rx(metering_, message(5, 4, 8), arrival("10.11.0.5", "10.11.0.1", 62), {101, 0}),
            CONMON_CHANNEL_RX_NEW);  // another process of the device
  EXPECT_EQ(rx(metering_, message(5, 4), arrival("10.10.0.5", "10.10.0.1", 40), {102, 0}),
            CONMON_CHANNEL_RX_NEW);
  EXPECT_EQ(got_.seqnums.size(), 3u);
}

TEST_F(ConmonChannelRules, MissingArrivalFactsSelfAndDisabled) {
  aud_socket_recv_info info = arrival("10.10.0.5", "10.10.0.1", 40);
  // One fact is taken away at a time while the address fields keep their values, so the result
  // must come from the flags and not from the contents.
  info.flags &= ~AUD_SOCKET_RECV_INFO_FROM;
  EXPECT_EQ(rx(metering_, message(1, 4), info), CONMON_CHANNEL_RX_NO_FROM);
  info.flags = AUD_SOCKET_RECV_INFO_FROM | AUD_SOCKET_RECV_INFO_IFINDEX;
  EXPECT_EQ(rx(metering_, message(1, 4), info), CONMON_CHANNEL_RX_NO_TO);
  info.flags = AUD_SOCKET_RECV_INFO_FROM | AUD_SOCKET_RECV_INFO_DEST;
  EXPECT_EQ(rx(metering_, message(1, 4), info), CONMON_CHANNEL_RX_NO_INDEX);

  const aud_socket_recv_info ok = arrival("10.10.0.5", "10.10.0.1", 40);
  std::vector<uint8_t> own = message(2, 4);
  daved_instance_id self;
  // The id is read from the message's own head, so the channels' instance id is sure to equal the
  // sender's.
  conmon_message_head_get_instance_id(reinterpret_cast<const conmon_message_head *>(own.data()), &self);
  conmon_channels_set_instance_id(channels_, &self);
  EXPECT_EQ(rx(metering_, own, ok), CONMON_CHANNEL_RX_NEW);  // loopback off: no self check

  // A second set with the last argument 1 turns loopback on, and with it the check for own
  // messages. It needs its mode set by hand as in SetUp, and it is deleted here because TearDown
  // deletes just channels_.
  conmon_channels *looped = conmon_channels_new(nullptr, nullptr, interfaces_, &networks_, 0x02, 1);
  conmon_channel *m = conmon_channels_get_channel(looped, CONMON_CHANNEL_TYPE_METERING);
  conmon_channel_set_mode__for_testing(m, CONMON_CHANNEL_MODE_REMOTE_ANYCAST, 1);
  conmon_channels_set_instance_id(looped, &self);
  aud_utime_t now = {100, 0};
  EXPECT_EQ(conmon_channel_receive_datagram(m, own.data(), own.size(), &ok, &now),
            CONMON_CHANNEL_RX_FROM_SELF);
  conmon_channels_delete(looped);

  conmon_channels_set_channel_enabled(channels_, CONMON_CHANNEL_TYPE_METERING, 0);
  // Number 3 has not been used before, so the result comes from the disabled channel and not from
  // the duplicate check.
  EXPECT_EQ(rx(metering_, message(3, 4), ok), CONMON_CHANNEL_RX_DISABLED);
  conmon_channels_set_channel_enabled(channels_, CONMON_CHANNEL_TYPE_STATUS, 0);  // absent: ignored
}

// ---- Sockets ----

aud_interface interface_named(const char *name) {
  aud_interface iface = {};
  // The result is a snapshot. A later change of carrier, address or index shows up after another
  // call, which is why the link tests fetch it again.
  aud_interface_get_by_index(&iface, static_cast<int>(if_nametoindex(name)));
  return iface;
}

// Reads the channels until `done` holds; the bound only ends a wait that
// would never end.
template <typename Done>
bool process_until(conmon_channels *c, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    // Reading comes before the check, so done() sees what this pass delivered, and it is tested at
    // least once after a read. A processing error ends the wait at once instead of running out the
    // 30 seconds.
    if (conmon_channels_process(c) != AUD_SUCCESS)
      return false;
    if (done())
      return true;
    usleep(5000);
  }
  return false;
}

// Returns void because the fatal gtest assertions need it. Such a failure leaves this function but
// not the calling test. Every call opens a new socket, so the source port may differ between
// datagrams.
void send_to(const std::vector<uint8_t> &m, const char *addr, uint16_t port, const char *via = nullptr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  if (via) {
    // For a group address, via names the outgoing interface by its local address. Without it the
    // kernel's routing would choose the link, and the datagram could leave on one the channel has
    // not joined.
    in_addr local = {};
    inet_pton(AF_INET, via, &local);
    ASSERT_EQ(0, setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local));
  }
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, addr, &to.sin_addr);
  ASSERT_EQ(static_cast<ssize_t>(m.size()), ::sendto(s, m.data(), m.size(), 0, (sockaddr *)&to, sizeof to));
  ::close(s);
}

struct LogLines {
  std::vector<std::pair<int, std::string>> lines;
  static void capture(aud_log_t *log, const char *, aud_loglevel_t level, const char *text, size_t len) {
    // The text comes with a length, so it is copied by that length and not up to a terminator. The
    // LogLines object is the callback context set in SetUp.
    static_cast<LogLines *>(aud_log_get_callback_context(log))
        ->lines.emplace_back(level, std::string(text, len));
  }
  bool has(int level, const std::string &part) const {
    // The level has to match exactly: a line logged as an error does not satisfy a check for a
    // notice, even with the same text.
    for (const auto &l : lines)
      if (l.first == level && l.second.find(part) != std::string::npos)
        return true;
    return false;
  }
};

// A client-like owner: an environment with a logger and no event loop.
class ConmonChannelSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG, &env_), AUD_SUCCESS);
    aud_log_set_callback(env_->log, LogLines::capture, &log_);
    // Debug lines must get through, since some tests wait for one, such as the duplicate notice,
    // to know that a datagram has been handled.
    aud_log_set_threshold(env_->log, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_DEBUG);
  }
  void TearDown() override {
    // The channels go first because they were made with this environment and log through it.
    for (conmon_channels *c : made_)
      conmon_channels_delete(c);
    aud_env_delete(env_);
  }
  conmon_channels *make(uint32_t mask) {
    // The interface and network tables are passed by address and read again later: tests edit
    // interfaces_ and then call conmon_channels_on_address_change. The fixture's arrays must
    // therefore outlive the channels. Whatever is made here is deleted in TearDown, not by the
    // test.
    conmon_channels *c = conmon_channels_new(env_, nullptr, interfaces_, &networks_, mask, 0);
    made_.push_back(c);
    return c;
  }
  // Network 0 on loopback.
  void loopback_network() {
    interfaces_[0] = interface_named("lo");
    networks_.num_networks = 1;
    networks_.networks[0].interface_index = static_cast<uint32_t>(interfaces_[0].index);
    networks_.networks[0].ip_address = inet_addr("127.0.0.1");
  }

  aud_env *env_ = nullptr;
  LogLines log_;
  conmon_networks networks_ = {};
  aud_interface interfaces_[2] = {};
  std::vector<conmon_channels *> made_;
  Received got_;
};

TEST_F(ConmonChannelSockets, MeteringPortZeroReportsTheBoundPortAndReadsLoopback) {
  networks_.num_networks = 1;
  networks_.networks[0].interface_index = 40;  // a network elsewhere: loopback still counts as network 0
  networks_.networks[0].ip_address = inet_addr("10.10.0.1");
  conmon_channels *c = make(0x02);
  conmon_channel *m = conmon_channels_get_channel(c, CONMON_CHANNEL_TYPE_METERING);
  // Port 0 lets the kernel choose a free port, so the test cannot clash with a running service.
  // The chosen port has to be read back before anything can be sent.
  ASSERT_EQ(conmon_channel_initialise_remote_unicast(m, 0, nullptr, nullptr), AUD_SUCCESS);
  ASSERT_TRUE(conmon_channel_is_active(m));
  const uint16_t port = conmon_channel_get_unicast_port(m);
  EXPECT_NE(port, 0);
  const conmon_endpoint_addresses *e = conmon_channel_get_endpoint_addresses(m);
  // The endpoint combines the network's address with the port really bound, although the datagrams
  // below arrive over loopback.
  EXPECT_EQ(e->endpoints[0].addr, inet_addr("10.10.0.1"));
  EXPECT_EQ(e->endpoints[0].port, port);
  conmon_channel_set_message_callback(m, Received::on_message, &got_);

  send_to(message(1, 8), "127.0.0.1", port);
  std::vector<uint8_t> oversize = message(2, 1500 - 24);  // cut to 1472 by the read
  send_to(oversize, "127.0.0.1", port);
  send_to(message(3, 8), "127.0.0.1", port);
  // The three datagrams queue on one socket in the order sent, so once message 3 is delivered the
  // oversize one before it has been dealt with. Its head declares 1500, 24 plus 1476, which no
  // longer fits the 1472 bytes read.
  ASSERT_TRUE(process_until(c, [&] { return got_.seqnums.size() >= 2; }));
  EXPECT_EQ(got_.seqnums, (std::vector<uint16_t>{1, 3}));
  EXPECT_TRUE(log_.has(AUD_LOGLEVEL_INFO, "mapping localhost index"));
  EXPECT_TRUE(log_.has(AUD_LOGLEVEL_ERROR, "receved invalid message: size 1472 != expected size 1500"));
  EXPECT_EQ(conmon_channels_process(c), AUD_SUCCESS);  // nothing more: quiet

  conmon_channel_terminate_sockets(m);
  EXPECT_FALSE(conmon_channel_is_active(m));
  EXPECT_TRUE(log_.has(AUD_LOGLEVEL_DEBUG, "(metering/normal): closed socket"));
}

TEST_F(ConmonChannelSockets, TwoSerialSocketsBothGetAGroupDatagramAndUnicastIsDropped) {
  loopback_network();
  conmon_channels *a = make(0x20);
  conmon_channels *b = make(0x20);
  uint32_t group = inet_addr(CONMON_SERIAL_GROUP);
  Received got_b;
  conmon_channel *sa = conmon_channels_get_channel(a, CONMON_CHANNEL_TYPE_SERIAL);
  conmon_channel *sb = conmon_channels_get_channel(b, CONMON_CHANNEL_TYPE_SERIAL);
  ASSERT_EQ(conmon_channel_initialise_remote_multicast(sa, CONMON_SERIAL_PORT, group), AUD_SUCCESS);
  // The second channel binds the same port while the first still holds it, so this succeeds only
  // if both sockets share the address.
  ASSERT_EQ(conmon_channel_initialise_remote_multicast(sb, CONMON_SERIAL_PORT, group), AUD_SUCCESS);
  EXPECT_EQ(conmon_channel_get_joined_address(sa, 0), inet_addr("127.0.0.1"));
  conmon_channel_set_message_callback(sa, Received::on_message, &got_);
  conmon_channel_set_message_callback(sb, Received::on_message, &got_b);

  send_to(message(1, 4), CONMON_SERIAL_GROUP, CONMON_SERIAL_PORT, "127.0.0.1");
  send_to(message(2, 4), "127.0.0.1", CONMON_SERIAL_PORT);
  // The unicast datagram reaches one of the two sockets, whichever the kernel picks.
  ASSERT_TRUE(process_until(a, [&] {
    // The outer wait reads a, so b has to be read here or its queue would never drain. Both sets
    // log to the same log_, so one check finds the dropped unicast whichever socket received it.
    return conmon_channels_process(b) == AUD_SUCCESS && !got_.seqnums.empty() && !got_b.seqnums.empty() &&
           log_.has(AUD_LOGLEVEL_DEBUG, "ignoring unexpected unicast message");
  }));
  EXPECT_EQ(got_.seqnums, std::vector<uint16_t>{1});
  EXPECT_EQ(got_b.seqnums, std::vector<uint16_t>{1});
}

TEST_F(ConmonChannelSockets, ARejoinRefusedAsInUseIsANoticeAndReceptionGoesOn) {
  loopback_network();
  conmon_channels *c = make(0x20);
  conmon_channel *s = conmon_channels_get_channel(c, CONMON_CHANNEL_TYPE_SERIAL);
  ASSERT_EQ(conmon_channel_initialise_remote_multicast(s, CONMON_SERIAL_PORT, inet_addr(CONMON_SERIAL_GROUP)),
            AUD_SUCCESS);
  conmon_channel_set_message_callback(s, Received::on_message, &got_);
  // The network's address changes on the same link: the join is tried again.
  interfaces_[0].address.inet.addr = inet_addr("127.0.0.2");
  // The kernel keeps a group membership per link, so joining the same group again on the same
  // interface is refused as already in use, whatever the new address.
  conmon_channels_on_address_change(c);
  EXPECT_TRUE(log_.has(AUD_LOGLEVEL_NOTICE, "(serial/0): Error adding multicast membership"));
  // No joined address is recorded after the refusal, but the earlier membership still stands in
  // the kernel. The group datagram below proves it by arriving.
  EXPECT_EQ(conmon_channel_get_joined_address(s, 0), 0u);
  send_to(message(9, 4), CONMON_SERIAL_GROUP, CONMON_SERIAL_PORT, "127.0.0.1");
  EXPECT_TRUE(process_until(c, [&] { return !got_.seqnums.empty(); }));
  EXPECT_EQ(got_.seqnums, std::vector<uint16_t>{9});
}

TEST_F(ConmonChannelSockets, ADownLinkIsJoinedAtTheNextAddressChange) {
  ASSERT_TRUE(daved_test::add_veth_pair("cmv0", "cmv1"));
  ASSERT_TRUE(daved_test::add_address("cmv0", "10.30.0.1/24"));
  ASSERT_TRUE(
      daved_test::run_ip({"link", "set", "cmv0", "multicast", "on", "up"}));  // peer still down: no carrier
  interfaces_[0] = interface_named("cmv0");
  // Checks the starting point: with the peer end down, cmv0 is up but has no carrier. Were it
  // usable already, the test would not reach the deferred join.
  ASSERT_EQ(interfaces_[0].usable, 0);
  networks_.num_networks = 1;
  networks_.networks[0].interface_index = static_cast<uint32_t>(interfaces_[0].index);
  conmon_channels *c = make(0x20);
  conmon_channel *s = conmon_channels_get_channel(c, CONMON_CHANNEL_TYPE_SERIAL);
  ASSERT_EQ(conmon_channel_initialise_remote_multicast(s, CONMON_SERIAL_PORT, inet_addr(CONMON_SERIAL_GROUP)),
            AUD_SUCCESS);
  // Initialising succeeds with the link down; the join is left out and 0 marks that no address is
  // joined on this network.
  EXPECT_EQ(conmon_channel_get_joined_address(s, 0), 0u);
  EXPECT_TRUE(log_.has(AUD_LOGLEVEL_INFO, "(serial/0): link=down"));

  ASSERT_TRUE(daved_test::set_link_up("cmv1"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The carrier appears some time after the peer is set up, so the state is polled. Each round
  // writes a new snapshot into the array the channels read.
  while (!interfaces_[0].usable && std::chrono::steady_clock::now() < end) {
    usleep(10000);
    interfaces_[0] = interface_named("cmv0");
  }
  ASSERT_NE(interfaces_[0].usable, 0);
  // The usable link alone does not cause the join; the channels act when told of the change.
  conmon_channels_on_address_change(c);
  EXPECT_EQ(conmon_channel_get_joined_address(s, 0), inet_addr("10.30.0.1"));
}

// The link removed and made anew with its address: the kernel dropped the
// membership with the old link, so the next address change joins the new one.
TEST_F(ConmonChannelSockets, ALinkMadeAnewIsJoinedAgain) {
  const auto make_link = [&] {
    ASSERT_TRUE(daved_test::add_veth_pair("cmr0", "cmr1"));
    ASSERT_TRUE(daved_test::add_address("cmr0", "10.31.0.1/24"));
    ASSERT_TRUE(daved_test::run_ip({"link", "set", "cmr0", "multicast", "on", "up"}));
    ASSERT_TRUE(daved_test::set_link_up("cmr1"));
    ASSERT_TRUE(daved_test::wait_for_running("cmr0"));
    interfaces_[0] = interface_named("cmr0");
    // A link made anew may get another index, so the network entry and the interface snapshot are
    // renewed together. Stale values would make the channel join, or check arrivals against, a
    // link that is gone.
    networks_.networks[0].interface_index = static_cast<uint32_t>(interfaces_[0].index);
  };
  networks_.num_networks = 1;
  make_link();
  conmon_channels *c = make(0x20);
  conmon_channel *s = conmon_channels_get_channel(c, CONMON_CHANNEL_TYPE_SERIAL);
  ASSERT_EQ(conmon_channel_initialise_remote_multicast(s, CONMON_SERIAL_PORT, inet_addr(CONMON_SERIAL_GROUP)),
            AUD_SUCCESS);
  conmon_channel_set_message_callback(s, Received::on_message, &got_);
  send_to(message(1, 4), CONMON_SERIAL_GROUP, CONMON_SERIAL_PORT, "10.31.0.1");
  ASSERT_TRUE(process_until(c, [&] { return got_.seqnums.size() == 1; }));

  // Deleting one end of a veth pair removes the other too, so both names are free when make_link
  // runs again.
  ASSERT_TRUE(daved_test::run_ip({"link", "del", "cmr0"}));
  make_link();
  conmon_channels_on_address_change(c);
  // A new sequence number keeps this message clear of the duplicate check, so its arrival depends
  // on the new membership alone.
  send_to(message(2, 4), CONMON_SERIAL_GROUP, CONMON_SERIAL_PORT, "10.31.0.1");
  EXPECT_TRUE(process_until(c, [&] { return got_.seqnums.size() == 2; }));
  EXPECT_EQ(got_.seqnums, (std::vector<uint16_t>{1, 2}));
}

TEST_F(ConmonChannelSockets, OneMessageOnTwoNetworksReachesTheCallbackOnce) {
  daved_test::PeerNetns peer;
  ASSERT_TRUE(peer.ok());
  // The near ends get fixed indexes 40 and 62, which lets the network table below be filled with
  // the same constants.
  ASSERT_TRUE(peer.add_veth("cma", 40, "10.40.0.1/24", "cmb", 41, "10.40.0.2/24"));
  ASSERT_TRUE(peer.add_veth("cmc", 62, "10.62.0.1/24", "cmd", 63, "10.62.0.2/24"));
  networks_.num_networks = 2;
  networks_.networks[0].interface_index = 40;
  networks_.networks[1].interface_index = 62;
  conmon_channels *c = make(0x02);
  conmon_channel *m = conmon_channels_get_channel(c, CONMON_CHANNEL_TYPE_METERING);
  ASSERT_EQ(conmon_channel_initialise_remote_unicast(m, 0, nullptr, nullptr), AUD_SUCCESS);
  conmon_channel_set_message_callback(m, Received::on_message, &got_);
  const uint16_t port = conmon_channel_get_unicast_port(m);

  // The device sends the same message on both networks.
  const int fd = peer.fd();
  std::thread device([fd, port] {
    // setns changes the namespace of the calling thread alone, hence the separate thread. It must
    // come before send_to, because a socket belongs to the namespace in which it is created.
    ASSERT_EQ(0, ::setns(fd, CLONE_NEWNET));
    const std::vector<uint8_t> m = message(77, 12);
    send_to(m, "10.40.0.1", port);
    send_to(m, "10.62.0.1", port);
  });
  device.join();
  // Waiting for the duplicate line shows that the second copy was read and dropped. Waiting for
  // the first delivery would let the test pass before the second copy had been looked at.
  EXPECT_TRUE(process_until(c, [&] { return log_.has(AUD_LOGLEVEL_DEBUG, "finished (duplicate message)"); }));
  EXPECT_EQ(got_.seqnums, std::vector<uint16_t>{77});
}

// One read pass of an event loop, as the runtime makes it (reads only).
bool step_reads(aud_event_loop *loop, int wait_ms) {
  int n = 0;
  fd_set set;
  FD_ZERO(&set);
  // The reference ties n and set together, so the loop can add its sockets and raise n to the
  // limit that select needs.
  aud_fdset_ref ref{&n, &set};
  aud_event_loop_sockets_get(loop, AUD_SOCKET_EVENT_READ, &ref);
  // False means that the loop watches no socket at all. A timeout further down returns true, so
  // callers can tell an idle socket from an unwatched one.
  if (n == 0)
    return false;
  timeval tv{0, wait_ms * 1000};
  if (::select(n, &set, nullptr, nullptr, &tv) <= 0)
    return true;
  // After select the set holds just the ready sockets, and the same reference passes them back to
  // the loop for dispatch.
  aud_event_loop_process_socket_fds(loop, AUD_SOCKET_EVENT_READ, &ref, nullptr);
  aud_event_loop_process_sockets_done(loop);
  return true;
}

// A metering channel on an event loop of its own, on loopback.
struct LoopChannel {
  LoopChannel() {
    aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env);
    channels = conmon_channels_new(env, nullptr, interfaces, &networks, 0x02, 0);
    metering = conmon_channels_get_channel(channels, CONMON_CHANNEL_TYPE_METERING);
    // A constructor cannot use gtest's fatal assertions, so the result is stored and each test
    // checks it before going on. The network table stays empty; the tests reach the channel over
    // loopback.
    initialised = conmon_channel_initialise_remote_unicast(metering, 0, nullptr, nullptr);
    conmon_channel_set_message_callback(metering, Received::on_message, &got);
  }
  ~LoopChannel() {
    // The environment owns the loop that watches the channel's socket and the log, so the channels
    // have to be deleted before it.
    conmon_channels_delete(channels);
    aud_env_delete(env);
  }
  uint16_t port() const { return conmon_channel_get_unicast_port(metering); }

  aud_env *env = nullptr;
  conmon_networks networks = {};
  aud_interface interfaces[2] = {};
  conmon_channels *channels = nullptr;
  conmon_channel *metering = nullptr;
  aud_error_t initialised = AUD_ERR_INVALIDSTATE;
  Received got;
};

TEST(ConmonChannelLoop, AWatchedSocketIsReadByTheLoopAndUnwatchedWhenClosed) {
  LoopChannel ch;
  ASSERT_EQ(ch.initialised, AUD_SUCCESS);
  send_to(message(42, 4), "127.0.0.1", ch.port());
  // At most 40 passes of 50 ms, about two seconds. Each pass must also report a watched socket, so
  // a channel that never registered with the loop fails at once.
  for (int i = 0; i < 40 && ch.got.seqnums.empty(); ++i) {
    ASSERT_TRUE(step_reads(ch.env->loop, 50));
  }
  EXPECT_EQ(ch.got.seqnums, std::vector<uint16_t>{42});
  conmon_channel_terminate_sockets(ch.metering);
  // With no wait and no datagram pending, a socket still watched would give true by timeout; false
  // therefore proves that the loop's list is empty.
  EXPECT_FALSE(step_reads(ch.env->loop, 0)) << "the closed socket is no longer watched";
}

TEST(ConmonChannelLoop, AReadCallbackTakesOneDatagramOrUpToThePacketsPerPass) {
  for (const bool whole_pass : {false, true}) {
    SCOPED_TRACE(whole_pass);
    LoopChannel ch;
    ASSERT_EQ(ch.initialised, AUD_SUCCESS);
    conmon_channel_set_max_packets_per_process(ch.metering, 3);
    conmon_channel_set_read_pass_per_callback(ch.metering, whole_pass);
    // All five are sent before the loop runs, so they are queued together and the first pass shows
    // how many a single callback takes.
    for (uint16_t seq = 1; seq <= 5; ++seq)
      send_to(message(seq, 4), "127.0.0.1", ch.port());
    ASSERT_TRUE(step_reads(ch.env->loop, 1000));
    // With the whole pass allowed, one callback stops at the limit of 3; otherwise it takes a
    // single datagram even though more are waiting.
    EXPECT_EQ(ch.got.seqnums.size(), whole_pass ? 3u : 1u);
    // What was left in the queue keeps the socket readable, so later passes fetch it: two more
    // datagrams in one mode, four in the other, within the ten passes allowed.
    for (int i = 0; i < 10 && ch.got.seqnums.size() < 5; ++i)
      ASSERT_TRUE(step_reads(ch.env->loop, 50));
    EXPECT_EQ(ch.got.seqnums, (std::vector<uint16_t>{1, 2, 3, 4, 5})) << "the rest on later callbacks";
  }
}

}  // namespace
