// Socket addresses: construction, text form, comparison and local paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "aud_socket.h"

namespace {

bool file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

TEST(SockaddrTest, InitChecksTheFamily) {
  aud_sockaddr a;
  // Family 0 is an invalid parameter, whereas a real family the function cannot build is reported
  // as not supported.
  EXPECT_EQ(aud_sockaddr_init_unspec(&a, 0, 1), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(aud_sockaddr_init_unspec(&a, AF_INET6, 1), AUD_ERR_NOTSUPPORTED);
  EXPECT_EQ(aud_sockaddr_init(&a, 0, "10.0.0.1", 1), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(aud_sockaddr_init(&a, AF_UNIX, "10.0.0.1", 1), AUD_ERR_NOTSUPPORTED);
  EXPECT_EQ(aud_sockaddr_init(&a, AF_INET, "10.0.0.300", 1), AUD_ERR_INVALIDPARAMETER);

  ASSERT_EQ(aud_sockaddr_init_unspec(&a, AF_INET, 4440), AUD_SUCCESS);
  EXPECT_EQ(a.inet.len, 16);
  EXPECT_EQ(a.inet.family, AF_INET);
  // The address field is in network byte order; aud_sockaddr_port gives the port in host order.
  EXPECT_EQ(a.inet.addr, htonl(INADDR_ANY));
  EXPECT_EQ(aud_sockaddr_port(&a), 4440);

  // The BSD layout: length, family, port, address, then zeros.
  ASSERT_EQ(aud_sockaddr_init(&a, AF_INET, "192.168.1.5", 0x1158), AUD_SUCCESS);
  // Port 0x1158 is 4440, stored high byte first as 0x11, 0x58. Comparing raw bytes catches a
  // swapped port or a misplaced field that the accessors could hide.
  const uint8_t golden[16] = {16, AF_INET, 0x11, 0x58, 192, 168, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(a.bytes, golden, sizeof golden), 0);
  EXPECT_EQ(sizeof(aud_sockaddr), 108u);
}

TEST(SockaddrTest, ToString) {
  aud_sockaddr a;
  char buf[64];
  aud_sockaddr_init(&a, AF_INET, "192.168.1.5", 4440);
  EXPECT_STREQ(aud_sockaddr_to_string(&a, buf, sizeof buf), "192.168.1.5:4440 (len=16)");
  // The full text has 25 characters, and the address with its port alone has 16. A buffer that is
  // too small gives an empty string, not a cut one.
  char small[15];
  EXPECT_STREQ(aud_sockaddr_to_string(&a, small, sizeof small), "");

  aud_sockaddr_init_unix(&a, "/tmp/some.sock");
  EXPECT_STREQ(aud_sockaddr_to_string(&a, buf, sizeof buf), "/tmp/some.sock");
  aud_sockaddr_init_null(&a);
  EXPECT_STREQ(aud_sockaddr_to_string(&a, buf, sizeof buf), "");
}

TEST(SockaddrTest, Equality) {
  aud_sockaddr a, b;
  aud_sockaddr_init(&a, AF_INET, "10.0.0.1", 4440);
  aud_sockaddr_init(&b, AF_INET, "10.0.0.1", 4440);
  EXPECT_TRUE(aud_sockaddr_equal(&a, &b));
  aud_sockaddr_set_port(&b, 4441);
  EXPECT_FALSE(aud_sockaddr_equal(&a, &b));
  EXPECT_FALSE(aud_sockaddr_equal(&a, nullptr));
  aud_sockaddr_init_null(&b);
  // A null address equals nothing, not even itself, so equality cannot be used to test for one.
  EXPECT_FALSE(aud_sockaddr_equal(&b, &b));

  aud_sockaddr_init_unix(&a, "/tmp/x.sock");
  aud_sockaddr_init_unix(&b, "/tmp/x.sock");
  EXPECT_TRUE(aud_sockaddr_equal(&a, &b));
  aud_sockaddr_init_unix(&b, "/tmp/y.sock");
  EXPECT_FALSE(aud_sockaddr_equal(&a, &b));
}

TEST(SockaddrTest, PortAndMulticastByFamily) {
  aud_sockaddr a;
  aud_sockaddr_init_unix(&a, "/tmp/x.sock");
  // A local address has no port: setting one is refused, and reading it gives 0.
  EXPECT_EQ(aud_sockaddr_set_port(&a, 5), AUD_ERR_AFNOSUPPORT);
  EXPECT_EQ(aud_sockaddr_port(&a), 0);
  EXPECT_FALSE(aud_sockaddr_is_multicast(&a));
  EXPECT_STREQ(aud_sockaddr_unix_path(&a), "/tmp/x.sock");

  struct {
    const char *addr;
    bool multicast;
  } cases[] = {
      {"224.0.0.251", true}, {"239.255.255.255", true}, {"223.255.255.255", false}, {"240.0.0.1", false}};
  for (const auto &c : cases) {
    aud_sockaddr_init(&a, AF_INET, c.addr, 0);
    EXPECT_EQ(aud_sockaddr_is_multicast(&a) != 0, c.multicast) << c.addr;
    EXPECT_EQ(aud_sockaddr_unix_path(&a), nullptr);
  }
}

TEST(SockaddrTest, UnixPathLimits) {
  aud_sockaddr a;
  // A slash and 102 letters make 103 characters, the longest path accepted. The stored length is
  // three more than the path, here 106.
  std::string longest = "/" + std::string(102, 'p');
  ASSERT_EQ(aud_sockaddr_init_unix(&a, longest.c_str()), AUD_SUCCESS);
  EXPECT_EQ(a.local.len, 103 + 3);
  EXPECT_EQ(aud_sockaddr_unix_path(&a), longest);

  // One character over the limit, 104 in all.
  std::string too_long = "/" + std::string(103, 'q');
  EXPECT_EQ(aud_sockaddr_set_unix_path(&a, too_long.c_str()), AUD_ERR_TRUNCATED);
  EXPECT_EQ(aud_sockaddr_unix_path(&a), longest) << "a refusal leaves the address as it was";

  // Setting a path works only on an address that is already local; an IPv4 address is not
  // converted.
  aud_sockaddr_init_inet(&a, 0, 0);
  EXPECT_EQ(aud_sockaddr_set_unix_path(&a, "/tmp/x"), AUD_ERR_INVALIDPARAMETER);
}

TEST(SockaddrTest, RelativePathIsBelowTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  aud_sockaddr a;
  aud_error_t result = aud_sockaddr_init_unix(&a, "rel.sock");
  std::string expected = std::string(cwd) + "/rel.sock";
  // The working directory is put in front of the name, so the outcome depends on where the test
  // runs: a deep directory pushes even this short name over the limit.
  if (expected.size() > AUD_SOCKADDR_UNIX_PATH_MAX) {
    EXPECT_EQ(result, AUD_ERR_TRUNCATED);
  } else {
    ASSERT_EQ(result, AUD_SUCCESS);
    EXPECT_EQ(aud_sockaddr_unix_path(&a), expected);
    EXPECT_EQ(a.local.len, expected.size() + 3);
  }
}

TEST(SockaddrTest, EmptyPathMakesAUniqueFile) {
  aud_sockaddr a, b;
  // A null path and an empty one both ask for a generated name.
  ASSERT_EQ(aud_sockaddr_init_unix(&a, nullptr), AUD_SUCCESS);
  ASSERT_EQ(aud_sockaddr_init_unix(&b, ""), AUD_SUCCESS);
  std::string path = aud_sockaddr_unix_path(&a);
  EXPECT_EQ(path.rfind("/tmp/s", 0), 0u);
  // The six characters of "/tmp/s" are followed by six generated ones.
  EXPECT_EQ(path.size(), 12u);
  EXPECT_TRUE(file_exists(path.c_str()));
  EXPECT_FALSE(aud_sockaddr_equal(&a, &b));
  // Making the address also creates the file, so the test has to delete both.
  unlink(path.c_str());
  unlink(aud_sockaddr_unix_path(&b));
}

TEST(SockaddrTest, PrefixedUniquePath) {
  char buf[64];
  EXPECT_EQ(aud_get_prefixed_unique_unix_path("", buf, sizeof buf), AUD_ERR_INVALIDPARAMETER);
  // The name takes 12 characters and its terminator one more: a buffer of 12 is refused, and the
  // 13 bytes below are just enough.
  EXPECT_EQ(aud_get_prefixed_unique_unix_path("/tmp", buf, 12), AUD_ERR_NOBUFS);
  EXPECT_EQ(aud_get_prefixed_unique_unix_path("/nonexistent-dir", buf, sizeof buf), AUD_ERR_NODATA);
  ASSERT_EQ(aud_get_prefixed_unique_unix_path("/tmp", buf, 13), AUD_SUCCESS);
  EXPECT_EQ(std::string(buf).rfind("/tmp/s", 0), 0u);
  EXPECT_TRUE(file_exists(buf));
  unlink(buf);
}

}  // namespace
