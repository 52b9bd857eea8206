// IPv4 text helpers, the resolver configuration and name resolution. The
// configuration is always a file of the test's own: the machine's resolver
// names a real server, which no test may ever query.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "aud_interface.h"

namespace {

TEST(InetTest, TextConversions) {
  uint32_t addr = 0;
  ASSERT_EQ(aud_inet_aton("10.0.0.1", &addr), AUD_SUCCESS);
  // The result is in network byte order, the form inet_addr returns.
  EXPECT_EQ(addr, inet_addr("10.0.0.1"));
  EXPECT_EQ(aud_inet_aton("10.0.0.x", &addr), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(aud_inet_aton(nullptr, &addr), AUD_ERR_INVALIDPARAMETER);

  char buf[16];
  EXPECT_STREQ(aud_inet_ntoa(inet_addr("10.0.0.1"), buf, sizeof buf), "10.0.0.1");
  EXPECT_STREQ(aud_inet_ntoa(inet_addr("255.255.255.255"), buf, sizeof buf), "255.255.255.255");
  char short_buf[15] = "untouched";
  EXPECT_EQ(aud_inet_ntoa(inet_addr("10.0.0.1"), short_buf, sizeof short_buf), nullptr);
  EXPECT_STREQ(short_buf, "untouched");
}

// The resolver falls back on the host name's domain: each test gets a host
// name of its own, in a private UTS namespace, so the machine's never counts.
class ResolverConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before the host name is set, which would otherwise rename the machine
    // itself.
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
    // A name without a dot gives no domain, so tests that leave it alone see only what the
    // configuration says.
    set_host_name("daved-test");
    char templ[] = "/tmp/daved-resolv-XXXXXX";
    // mkstemp creates the file and puts its final name into templ. Only the name is needed, as
    // write() opens the file again.
    int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = templ;
    aud_inet_set_resolver_config_path(path_.c_str());
  }
  void TearDown() override {
    // The path handed over in SetUp belongs to path_, which goes away with the fixture, so it is
    // withdrawn here.
    aud_inet_set_resolver_config_path(nullptr);
    unlink(path_.c_str());
  }
  void write(const std::string &text) {
    // Mode "w" empties the file first, so each call replaces the whole configuration.
    std::FILE *f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  static void set_host_name(const std::string &name) {
    ASSERT_EQ(sethostname(name.data(), name.size()), 0) << std::strerror(errno);
  }
  std::string path_;
};

TEST_F(ResolverConfigTest, ServersBeyondTheRoomAreCounted) {
  write(
      "# comment\n"
      "nameserver 192.0.2.1\n"
      "nameserver 2001:db8::1\n"
      "  nameserver\t192.0.2.2  # trailing\n"
      "nameserver fe80::1%eth0\n"
      "nameserver 192.0.2.3\n"
      "nameserver\n"
      "; nameserver 192.0.2.9\n");
  aud_sockaddr servers[3];
  // The null address is a marker that shows whether the call writes past the room it was given.
  aud_sockaddr_init_null(&servers[1]);
  // The count carries the room in and the number of servers found out. With room for 1 and 3
  // servers found, one entry is filled and 3 comes back, so a caller notices missing entries by
  // comparing the two.
  unsigned count = 1;
  ASSERT_EQ(aud_inet_get_dns_servers(&count, servers), AUD_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(servers[0].inet.addr, inet_addr("192.0.2.1"));
  EXPECT_EQ(servers[0].inet.len, 16);
  EXPECT_EQ(aud_sockaddr_port(&servers[0]), 0);
  EXPECT_EQ(servers[1].any.family, 0) << "nothing written beyond the room";

  count = 3;
  ASSERT_EQ(aud_inet_get_dns_servers(&count, servers), AUD_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(servers[1].inet.addr, inet_addr("192.0.2.2"));
  EXPECT_EQ(servers[2].inet.addr, inet_addr("192.0.2.3"));

  // With no room the array may be null, which lets a caller ask for the number before allocating.
  count = 0;
  ASSERT_EQ(aud_inet_get_dns_servers(&count, nullptr), AUD_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(aud_inet_get_dns_servers(nullptr, servers), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(ResolverConfigTest, DefaultDomain) {
  // The later of the domain and search lines wins, and a search line gives its first name. A
  // domain line without a name counts as none.
  struct {
    const char *config;
    aud_error_t result;
    const char *domain;
  } cases[] = {
      {"search corp.example lab.example\n", AUD_SUCCESS, "corp.example"},
      {"domain one.example\nsearch two.example\n", AUD_SUCCESS, "two.example"},
      {"search two.example\ndomain one.example\n", AUD_SUCCESS, "one.example"},
      {"nameserver 192.0.2.1\n", AUD_ERR_NOTFOUND, ""},
      {"domain\n", AUD_ERR_NOTFOUND, ""},
  };
  for (const auto &c : cases) {
    write(c.config);
    // The buffer starts out empty, so the "" cases also show that a failed call leaves no text
    // behind.
    char buf[64] = {};
    EXPECT_EQ(aud_inet_get_dns_domain_name(buf, sizeof buf), c.result) << c.config;
    EXPECT_STREQ(buf, c.domain) << c.config;
  }
  write("domain averylongdomain.example\n");
  char small[8];
  ASSERT_EQ(aud_inet_get_dns_domain_name(small, sizeof small), AUD_SUCCESS);
  // Eight bytes hold seven characters and the terminator. The name is cut and the call still
  // succeeds, so the result alone does not reveal the cut.
  EXPECT_STREQ(small, "averylo");
}

TEST_F(ResolverConfigTest, DomainFromTheHostNameWhenTheConfigurationHasNone) {
  // The domain is what follows the first dot of the host name: "pc.lab.example" gives
  // "lab.example", while "pc." leaves nothing and counts as not found. A domain in the
  // configuration takes precedence.
  struct {
    const char *host;
    const char *config;
    aud_error_t result;
    const char *domain;
  } cases[] = {
      {"pc.lab.example", "nameserver 192.0.2.1\n", AUD_SUCCESS, "lab.example"},
      {"pc.lab.example", "domain\n", AUD_SUCCESS, "lab.example"},
      {"pc.lab.example", "search corp.example\n", AUD_SUCCESS, "corp.example"},
      {"pc.", "nameserver 192.0.2.1\n", AUD_ERR_NOTFOUND, ""},
      {"pc", "", AUD_ERR_NOTFOUND, ""},
  };
  for (const auto &c : cases) {
    set_host_name(c.host);
    write(c.config);
    char buf[64] = {};
    EXPECT_EQ(aud_inet_get_dns_domain_name(buf, sizeof buf), c.result) << c.host << " / " << c.config;
    EXPECT_STREQ(buf, c.domain) << c.host << " / " << c.config;
  }
}

TEST_F(ResolverConfigTest, MissingConfigurationHasNoServers) {
  aud_inet_set_resolver_config_path("/nonexistent/resolv.conf");
  unsigned count = 4;
  aud_sockaddr servers[4];
  ASSERT_EQ(aud_inet_get_dns_servers(&count, servers), AUD_SUCCESS);
  // A file that cannot be opened acts like an empty one: the call succeeds and the room of 4
  // passed in is overwritten with 0.
  EXPECT_EQ(count, 0u);
  char buf[16];
  EXPECT_EQ(aud_inet_get_dns_domain_name(buf, sizeof buf), AUD_ERR_NOTFOUND);
  // The first lookup failed because the fixture's host name has no dot. With a dotted name the
  // fallback works without a configuration file.
  set_host_name("pc.lab.example");
  ASSERT_EQ(aud_inet_get_dns_domain_name(buf, sizeof buf), AUD_SUCCESS);
  EXPECT_STREQ(buf, "lab.example");
}

// Numeric hosts only: nothing here may ask a name server.
TEST(DnsDatagramTest, ResolvesNumericHosts) {
  aud_sockaddr out;
  ASSERT_EQ(aud_sockaddr_init_dns_datagram(&out, AF_INET, "127.0.0.1", "4440"), AUD_SUCCESS);
  EXPECT_EQ(out.inet.addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(aud_sockaddr_port(&out), 4440);
  // Family 0 leaves the choice open, and an IPv4 host is accepted under it.
  ASSERT_EQ(aud_sockaddr_init_dns_datagram(&out, 0, "10.1.2.3", "53"), AUD_SUCCESS);
  EXPECT_EQ(out.inet.addr, inet_addr("10.1.2.3"));

  // The results tell the causes apart. An unknown service is not found, "::1" with an open family
  // is a valid host without an IPv4 address, and any family other than IPv4 or 0 in this table is
  // refused as unsupported, even where the host would fit it.
  struct {
    int family;
    const char *host;
    const char *service;
    aud_error_t result;
  } failures[] = {
      {AF_INET, "127.0.0.1", "no-such-service-daved", AUD_ERR_NOTFOUND},
      {0, "::1", "53", AUD_ERR_NODATA},
      {AF_INET6, "::1", "53", AUD_ERR_NOTSUPPORTED},
      {12345, "127.0.0.1", "53", AUD_ERR_NOTSUPPORTED},
  };
  for (const auto &f : failures) {
    EXPECT_EQ(aud_sockaddr_init_dns_datagram(&out, f.family, f.host, f.service), f.result)
        << f.host << " " << f.service;
  }
}

}  // namespace
