// Datagram sockets on loopback and local paths, waiting for readability,
// and receiving with destination, interface and TTL. Runs in the test's
// private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "aud_interface.h"
#include "aud_socket.h"
#include "netns_check.h"

namespace {

// Both handles start invalid, and teardown closes both. That suits tests which open one socket or
// none, because closing AUD_SOCKET_INVALID succeeds. A test that opens a further descriptor has to
// close it itself.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so outside the private
    // namespace no test goes on to bind ports or join groups.
    ASSERT_TRUE(daved_test::in_private_netns()) << "socket tests need the netns wrapper";
  }

  void TearDown() override {
    aud_socket_close(&a_);
    aud_socket_close(&b_);
  }

  // Binds a_ to 127.0.0.1 at a port the system chooses and returns it.
  aud_sockaddr bind_loopback(aud_socket_t &sock) {
    aud_sockaddr addr;
    // Port 0 lets the kernel pick a free port, which is known only after the bind. That is why the
    // name is read back below and returned instead of addr.
    aud_sockaddr_init(&addr, AF_INET, "127.0.0.1", 0);
    // The handle must still be AUD_SOCKET_INVALID here, since the bind refuses one that looks
    // open.
    EXPECT_EQ(aud_socket_bind_datagram(&sock, &addr), AUD_SUCCESS);
    aud_sockaddr bound;
    EXPECT_EQ(aud_socket_get_name(sock, &bound), AUD_SUCCESS);
    return bound;
  }

  void send_text(aud_socket_t from, const aud_sockaddr &to, const char *text) {
    // The length goes in as the bytes to send and comes back as the bytes sent, so it is compared
    // with a fresh strlen afterwards. The terminator is not sent, which is why receivers build
    // their strings from the received length.
    size_t len = std::strlen(text);
    ASSERT_EQ(aud_socket_sendto(from, text, &len, &to), AUD_SUCCESS);
    EXPECT_EQ(len, std::strlen(text));
  }

  aud_socket_t a_ = AUD_SOCKET_INVALID;
  aud_socket_t b_ = AUD_SOCKET_INVALID;
};

bool file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

TEST_F(SocketTest, CreatorsRefuseAnOpenHandle) {
  // Any number other than AUD_SOCKET_INVALID counts as open, whether or not such a descriptor
  // exists. The refusal must leave it at 5, because overwriting it would lose a socket the caller
  // still owns. It is a local, so teardown does not close descriptor 5.
  aud_socket_t held = 5;
  EXPECT_EQ(aud_socket_init_datagram(&held, AF_INET), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(held, 5);
  aud_sockaddr any;
  aud_sockaddr_init_unspec(&any, AF_INET, 0);
  EXPECT_EQ(aud_socket_bind_datagram(&held, &any), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(held, 5);
  EXPECT_EQ(aud_socket_init_datagram(nullptr, AF_INET), AUD_ERR_INVALIDPARAMETER);

  EXPECT_EQ(aud_socket_close(nullptr), AUD_ERR_INVALIDPARAMETER);
  // Closing an invalid handle succeeds while a null pointer is an error; TearDown depends on the
  // first.
  aud_socket_t closed = AUD_SOCKET_INVALID;
  EXPECT_EQ(aud_socket_close(&closed), AUD_SUCCESS);
}

TEST_F(SocketTest, LoopbackRoundTrip) {
  aud_sockaddr to = bind_loopback(a_);
  EXPECT_NE(aud_sockaddr_port(&to), 0);
  // This socket is not bound explicitly. The kernel gives it a port on its first send, so its name
  // is read only after send_text.
  ASSERT_EQ(aud_socket_init_datagram(&b_, AF_INET), AUD_SUCCESS);
  send_text(b_, to, "hello");

  char buf[16];
  // On entry the length is the buffer's capacity, on return the number of bytes received. It has
  // to be set again before each receive.
  size_t len = sizeof buf;
  aud_sockaddr from;
  ASSERT_EQ(aud_socket_recvfrom(a_, buf, &len, &from), AUD_SUCCESS);
  EXPECT_EQ(std::string(buf, len), "hello");
  aud_sockaddr b_name;
  ASSERT_EQ(aud_socket_get_name(b_, &b_name), AUD_SUCCESS);
  EXPECT_EQ(aud_sockaddr_port(&from), aud_sockaddr_port(&b_name));

  // The queue is empty by now, so a blocking receive would wait without end. In non-blocking mode
  // the empty queue is reported as AUD_ERR_TIMEDOUT.
  ASSERT_EQ(aud_socket_set_blocking(a_, 0), AUD_SUCCESS);
  len = sizeof buf;
  EXPECT_EQ(aud_socket_recv(a_, buf, &len), AUD_ERR_TIMEDOUT);
  EXPECT_EQ(aud_socket_recv(a_, nullptr, &len), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(aud_socket_sendto(b_, "x", &len, nullptr), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(SocketTest, FailedBindClosesTheSocket) {
  // a_ stays open and keeps the port, so the second bind to the same address must collide.
  aud_sockaddr taken = bind_loopback(a_);
  EXPECT_EQ(aud_socket_bind_datagram(&b_, &taken), AUD_ERR_ADDRINUSE);
  // The socket was created before the bind failed. The handle must be back at invalid, or teardown
  // would close a descriptor number that no longer belongs to it.
  EXPECT_EQ(b_, AUD_SOCKET_INVALID);
}

TEST_F(SocketTest, LocalSocketsKeepTheServerPathAndRemoveTheirOwn) {
  char path[64];
  // This also creates a file at the path to reserve the name. A plain bind on an existing path
  // fails as address in use, so the bind below has to remove the file first.
  ASSERT_EQ(aud_get_prefixed_unique_unix_path("/tmp", path, sizeof path), AUD_SUCCESS);
  aud_sockaddr server;
  ASSERT_EQ(aud_sockaddr_init_unix(&server, path), AUD_SUCCESS);
  ASSERT_EQ(aud_socket_bind_datagram(&a_, &server), AUD_SUCCESS) << "binding replaces the placeholder file";

  // Connecting must not remove the path the server listens on.
  ASSERT_EQ(aud_socket_connect_datagram(&b_, &server), AUD_SUCCESS);
  EXPECT_TRUE(file_exists(path));
  size_t len = 3;
  ASSERT_EQ(aud_socket_send(b_, "abc", &len), AUD_SUCCESS);
  char buf[8];
  len = sizeof buf;
  ASSERT_EQ(aud_socket_recv(a_, buf, &len), AUD_SUCCESS);
  EXPECT_EQ(std::string(buf, len), "abc");

  aud_sockaddr name;
  ASSERT_EQ(aud_socket_get_name(a_, &name), AUD_SUCCESS);
  EXPECT_TRUE(aud_sockaddr_equal(&name, &server));
  // Linux counts the two-byte family, the path and its terminator in the length of a path address,
  // hence strlen + 2 + 1.
  EXPECT_EQ(name.local.len, std::strlen(path) + 3);

  // The client is closed first to tell the two cases apart: its close must leave the server's path
  // alone, and the server's close must then remove it.
  ASSERT_EQ(aud_socket_close(&b_), AUD_SUCCESS);
  EXPECT_TRUE(file_exists(path)) << "an unbound client has no path of its own";
  ASSERT_EQ(aud_socket_close(&a_), AUD_SUCCESS);
  EXPECT_EQ(a_, AUD_SOCKET_INVALID);
  EXPECT_FALSE(file_exists(path));
}

// A record filled by hand whose path runs to the end of its field has no
// terminator: it is refused before any file is removed or bound.
TEST_F(SocketTest, UnterminatedLocalPathIsRefused) {
  // The prefix takes 5 characters and the mkstemp pattern 6, so the filler brings the total to
  // AUD_SOCKADDR_UNIX_PATH_MAX + 1. That is the whole path field, with no room for a terminator.
  std::string path = "/tmp/" + std::string(AUD_SOCKADDR_UNIX_PATH_MAX + 1 - 5 - 6, 'u') + "XXXXXX";
  ASSERT_EQ(path.size(), sizeof(aud_sockaddr{}.local.path));
  // mkstemp replaces the X characters in place, so the string then names a real file. Its survival
  // at the end shows that no refused call removed it.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  aud_sockaddr addr;
  aud_sockaddr_init_null(&addr);
  addr.any.family = AF_UNIX;
  addr.any.len = 107;
  std::memcpy(addr.local.path, path.data(), path.size());
  // Index 106 is the last one inside a length of 107, and index 107 the first one beyond it.
  // Neither may hold a zero that could pass for a terminator.
  addr.bytes[106] = 'Z';
  addr.bytes[107] = 'Z';

  // The same address is tried on four calls that take one: the two creators, which must leave the
  // handle invalid, then a plain bind and a send on a socket that is already open.
  EXPECT_EQ(aud_socket_bind_datagram(&a_, &addr), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(a_, AUD_SOCKET_INVALID);
  EXPECT_EQ(aud_socket_connect_datagram(&a_, &addr), AUD_ERR_INVALIDPARAMETER);
  ASSERT_EQ(aud_socket_init_datagram(&b_, AF_UNIX), AUD_SUCCESS);
  EXPECT_EQ(aud_socket_bind(b_, &addr), AUD_ERR_INVALIDPARAMETER);
  size_t len = 1;
  EXPECT_EQ(aud_socket_sendto(b_, "x", &len, &addr), AUD_ERR_INVALIDPARAMETER);
  EXPECT_TRUE(file_exists(path.c_str()));
  unlink(path.c_str());
}

TEST_F(SocketTest, OptionIsOnOnlyForExactlyOne) {
  ASSERT_EQ(aud_socket_init_datagram(&a_, AF_INET), AUD_SUCCESS);
  // The setters take an int, but just the value 1 switches an option on. The order of rows
  // matters: {2, 0} follows {1, 1}, so 2 must actively turn off an option that was on.
  struct {
    int on;
    int expected;
  } cases[] = {{1, 1}, {2, 0}, {0, 0}, {-1, 0}};
  for (const auto &c : cases) {
    ASSERT_EQ(aud_socket_set_reuse_port(a_, c.on), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_reuse_address(a_, c.on), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_multicast_loopback(a_, c.on), AUD_SUCCESS);
    // The start value of -1 matches no expected result, so a getsockopt that wrote nothing would
    // show up in the first check.
    int value = -1;
    socklen_t size = sizeof value;
    getsockopt(a_, SOL_SOCKET, SO_REUSEPORT, &value, &size);
    EXPECT_EQ(value, c.expected) << "reuse port, on=" << c.on;
    getsockopt(a_, SOL_SOCKET, SO_REUSEADDR, &value, &size);
    EXPECT_EQ(value, c.expected) << "reuse address, on=" << c.on;
    // This option is read as a single byte, so size is set again to 1. The 9 stands for "not
    // written".
    unsigned char loop = 9;
    size = sizeof loop;
    getsockopt(a_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &size);
    EXPECT_EQ(loop, c.expected) << "multicast loopback, on=" << c.on;
  }
}

TEST_F(SocketTest, WaitLeavesOnlyTheReadableSockets) {
  aud_sockaddr to_a = bind_loopback(a_);
  aud_sockaddr to_b = bind_loopback(b_);
  (void)to_a;
  aud_socket_t sender = AUD_SOCKET_INVALID;
  ASSERT_EQ(aud_socket_init_datagram(&sender, AF_INET), AUD_SUCCESS);
  send_text(sender, to_b, "x");

  // The wait rewrites this array: entries without data become AUD_SOCKET_INVALID and readable ones
  // keep their place. Entries already invalid are skipped. The array holds copies, so a_ keeps its
  // handle and teardown can still close it.
  aud_socket_t socks[] = {a_, AUD_SOCKET_INVALID, b_};
  aud_utime_t limit = {1, 0};
  ASSERT_EQ(aud_sockets_wait_for_read(socks, 3, &limit), AUD_SUCCESS);
  EXPECT_EQ(socks[0], AUD_SOCKET_INVALID);
  EXPECT_EQ(socks[1], AUD_SOCKET_INVALID);
  EXPECT_EQ(socks[2], b_);
  // The wait does not consume the datagram, so b_ is still readable for the single-socket call.
  EXPECT_EQ(aud_socket_wait_for_read(b_, &limit), AUD_SUCCESS);
  aud_socket_close(&sender);
}

TEST_F(SocketTest, WaitTimesOut) {
  bind_loopback(a_);
  // 20000 microseconds is 20 ms, short enough to sit through three times.
  aud_utime_t limit = {0, 20000};
  EXPECT_EQ(aud_socket_wait_for_read(a_, &limit), AUD_ERR_TIMEDOUT);
  EXPECT_EQ(a_ >= 0, true) << "a time-out changes nothing";
  // With no sockets at all, or just invalid ones, the wait still ends as a time-out and not as a
  // parameter error.
  EXPECT_EQ(aud_sockets_wait_for_read(nullptr, 0, &limit), AUD_ERR_TIMEDOUT);
  aud_socket_t none = AUD_SOCKET_INVALID;
  EXPECT_EQ(aud_sockets_wait_for_read(&none, 1, &limit), AUD_ERR_TIMEDOUT);
}

TEST_F(SocketTest, WaitHandlesSocketsAboveTheSelectLimit) {
  aud_sockaddr to = bind_loopback(a_);
  // Beyond FD_SETSIZE, where a select() set would be written out of bounds.
  aud_socket_t high = fcntl(a_, F_DUPFD, 1500);
  ASSERT_GE(high, 1500) << "needs a descriptor limit above 1500";
  ASSERT_EQ(aud_socket_init_datagram(&b_, AF_INET), AUD_SUCCESS);
  send_text(b_, to, "x");
  aud_utime_t limit = {1, 0};
  aud_socket_t socks[] = {high};
  EXPECT_EQ(aud_sockets_wait_for_read(socks, 1, &limit), AUD_SUCCESS);
  EXPECT_EQ(socks[0], high);
  close(high);

  // The number now names no open descriptor. That is an error, unlike AUD_SOCKET_INVALID, which
  // the wait skips. Closing the duplicate did not close a_.
  aud_socket_t closed[] = {high};
  EXPECT_EQ(aud_sockets_wait_for_read(closed, 1, &limit), AUD_ERR_BADF);
}

TEST_F(SocketTest, MembershipNeedsAMulticastGroup) {
  ASSERT_EQ(aud_socket_init_datagram(&a_, AF_INET), AUD_SUCCESS);
  EXPECT_EQ(aud_socket_add_membership(a_, inet_addr("10.0.0.1"), nullptr), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(aud_socket_add_membership(a_, inet_addr("239.1.2.3"), nullptr), AUD_SUCCESS);
}

TEST_F(SocketTest, ReceiveWithDestinationOnLoopback) {
  aud_sockaddr to = bind_loopback(a_);
  ASSERT_EQ(aud_socket_set_recv_destination(a_, 1), AUD_SUCCESS);
  ASSERT_EQ(aud_socket_init_datagram(&b_, AF_INET), AUD_SUCCESS);
  send_text(b_, to, "ping");

  char name[IF_NAMESIZE] = {};
  char buf[16];
  size_t len = sizeof buf;
  aud_socket_recv_info info{};
  // The flags say on entry what is wanted and on return what was found. 31 sets the five lowest
  // bits, and five results are checked below: destination, interface index, interface name, TTL
  // and sender.
  info.flags = 31;
  info.ifname = name;
  info.ifname_size = sizeof name;
  ASSERT_EQ(aud_socket_recv_destination(a_, buf, &len, &info), AUD_SUCCESS);
  EXPECT_EQ(std::string(buf, len), "ping");
  EXPECT_EQ(info.flags, 31);
  EXPECT_EQ(info.dest.inet.addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(info.ifindex, static_cast<int>(if_nametoindex("lo")));
  EXPECT_STREQ(name, "lo");
  // 64 is the usual Linux default for unicast. The sender sets no TTL of its own, and loopback
  // delivery crosses no router that would lower it.
  EXPECT_EQ(info.ttl, 64);
  aud_sockaddr b_name;
  aud_socket_get_name(b_, &b_name);
  aud_sockaddr_init(&b_name, AF_INET, "127.0.0.1", aud_sockaddr_port(&b_name));
  EXPECT_TRUE(aud_sockaddr_equal(&info.from, &b_name));
}

TEST_F(SocketTest, ReceiveReportsOnlyWhatWasAskedAndFound) {
  aud_sockaddr to = bind_loopback(a_);
  ASSERT_EQ(aud_socket_init_datagram(&b_, AF_INET), AUD_SUCCESS);
  char buf[16];
  size_t len;
  aud_socket_recv_info info{};

  // Without the socket options the system delivers no control data.
  send_text(b_, to, "one");
  // Three results are requested but just the sender comes back, because the system supplies that
  // with the datagram itself, not as control data.
  info.flags = AUD_SOCKET_RECV_INFO_FROM | AUD_SOCKET_RECV_INFO_DEST | AUD_SOCKET_RECV_INFO_IFINDEX;
  len = sizeof buf;
  ASSERT_EQ(aud_socket_recv_destination(a_, buf, &len, &info), AUD_SUCCESS);
  EXPECT_EQ(info.flags, AUD_SOCKET_RECV_INFO_FROM);

  ASSERT_EQ(aud_socket_set_recv_destination(a_, 1), AUD_SUCCESS);
  send_text(b_, to, "two");
  // Now the reverse: destination data is available too, but a result that was not requested must
  // not be flagged. The flags are set anew before each call because the call rewrites them.
  info.flags = AUD_SOCKET_RECV_INFO_IFINDEX;
  len = sizeof buf;
  ASSERT_EQ(aud_socket_recv_destination(a_, buf, &len, &info), AUD_SUCCESS);
  EXPECT_EQ(info.flags, AUD_SOCKET_RECV_INFO_IFINDEX);

  // A name buffer too short for "lo" still ends terminated.
  send_text(b_, to, "three");
  // Two bytes hold "l" and the terminator. The x filling would expose a missing terminator, and
  // the name flag is still reported although the name was cut.
  char name[2] = {'x', 'x'};
  info.flags = AUD_SOCKET_RECV_INFO_IFNAME;
  info.ifname = name;
  info.ifname_size = sizeof name;
  len = sizeof buf;
  ASSERT_EQ(aud_socket_recv_destination(a_, buf, &len, &info), AUD_SUCCESS);
  EXPECT_EQ(info.flags, AUD_SOCKET_RECV_INFO_IFNAME);
  EXPECT_STREQ(name, "l");

  EXPECT_EQ(aud_socket_recv_destination(a_, buf, &len, nullptr), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(SocketTest, ReceiveMulticastGivesGroupAndTtl) {
  aud_sockaddr any;
  aud_sockaddr_init_unspec(&any, AF_INET, 0);
  ASSERT_EQ(aud_socket_bind_datagram(&a_, &any), AUD_SUCCESS);
  aud_sockaddr bound;
  aud_socket_get_name(a_, &bound);
  aud_interface lo{};
  std::strcpy(lo.name, "lo");
  lo.index = static_cast<int>(if_nametoindex("lo"));
  aud_sockaddr_init(&lo.address, AF_INET, "127.0.0.1", 0);
  ASSERT_EQ(aud_socket_add_membership(a_, inet_addr("239.7.7.7"), &lo), AUD_SUCCESS);
  ASSERT_EQ(aud_socket_set_recv_destination(a_, 1), AUD_SUCCESS);

  ASSERT_EQ(aud_socket_init_datagram(&b_, AF_INET), AUD_SUCCESS);
  // Sending must leave through lo, the interface on which a_ joined the group, and looping back
  // must be on for a receiver on the same host.
  ASSERT_EQ(aud_socket_set_multicast_interface(b_, &lo), AUD_SUCCESS);
  ASSERT_EQ(aud_socket_set_multicast_loopback(b_, 1), AUD_SUCCESS);
  // 5 differs from the multicast default of 1 and the unicast default of 64, so the value read
  // back must come from this datagram.
  int ttl = 5;
  ASSERT_EQ(setsockopt(b_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
  aud_sockaddr group;
  // The group address is combined with the port the kernel gave a_, since membership alone does
  // not select a port.
  aud_sockaddr_init(&group, AF_INET, "239.7.7.7", aud_sockaddr_port(&bound));
  send_text(b_, group, "m");

  char buf[4];
  size_t len = sizeof buf;
  aud_socket_recv_info info{};
  info.flags = AUD_SOCKET_RECV_INFO_DEST | AUD_SOCKET_RECV_INFO_TTL | AUD_SOCKET_RECV_INFO_IFINDEX;
  ASSERT_EQ(aud_socket_recv_destination(a_, buf, &len, &info), AUD_SUCCESS);
  EXPECT_EQ(info.flags, AUD_SOCKET_RECV_INFO_DEST | AUD_SOCKET_RECV_INFO_TTL | AUD_SOCKET_RECV_INFO_IFINDEX);
  EXPECT_TRUE(aud_sockaddr_is_multicast(&info.dest));
  EXPECT_EQ(info.dest.inet.addr, inet_addr("239.7.7.7"));
  EXPECT_EQ(info.ttl, 5);
  EXPECT_EQ(info.ifindex, lo.index);
}

}  // namespace
