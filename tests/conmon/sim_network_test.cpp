// The simulated host's network, laid out inside the test's private namespace.
#include "net_links.h"
#include "netns_check.h"
#include "sim_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace {

// Names and IPv4 addresses of the links of the calling thread's namespace.
std::set<std::string> links_and_addresses() {
  std::set<std::string> found;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    return found;
  }
  for (ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    found.insert(ifa->ifa_name);
    if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ifa->ifa_addr)->sin_addr, text, sizeof text);
      found.insert(std::string(ifa->ifa_name) + " " + text);
    }
  }
  freeifaddrs(list);
  return found;
}

TEST(SimNetwork, TwoLinksWithTheirFarEndsOnBridges) {
  ASSERT_TRUE(daved_test::in_private_netns());
  hostsim::SimNetwork network;
  ASSERT_TRUE(network.ok()) << network.error();
  ASSERT_TRUE(network.simulated());
  const auto here = links_and_addresses();
  EXPECT_TRUE(here.count("dvd0 10.10.0.1"));
  EXPECT_TRUE(here.count("dvd1 10.11.0.1"));
  EXPECT_FALSE(here.count("dbr0"));
  EXPECT_EQ(daved_test::link_mac("dvd0"), "02:da:5e:00:00:01");
  EXPECT_EQ(daved_test::link_mac("dvd1"), "02:da:5e:00:01:01");
  ASSERT_EQ(network.host_links().size(), 2u);
  EXPECT_EQ(network.host_links()[1].name, "dvd1");
  EXPECT_EQ(network.host_links()[1].mac[4], 0x01);

  std::set<std::string> peer;
  std::thread([&] {
    if (setns(network.peer_netns_fd(), CLONE_NEWNET) == 0) {
      peer = links_and_addresses();
    }
  }).join();
  for (const char *name : {"dvd0p", "dvd1p", "dbr0", "dbr1"}) {
    EXPECT_TRUE(peer.count(name)) << name;
  }
  EXPECT_FALSE(peer.count("dvd0"));
  EXPECT_TRUE(daved_test::wait_for_running("dvd0"));
}

// A simulated host restarted at once finds the namespace as a fresh one
// would: its links go with it, links an instance left behind are replaced,
// and only a live instance keeps a second one out.
TEST(SimNetwork, LinksGoWithTheNetworkAndLeftOversAreReplaced) {
  ASSERT_TRUE(daved_test::in_private_netns());
  {
    hostsim::SimNetwork network;
    ASSERT_TRUE(network.ok()) << network.error();
    {
      hostsim::SimNetwork second;
      EXPECT_FALSE(second.ok());
      EXPECT_NE(second.error().find("another simulated host"), std::string::npos) << second.error();
    }
    // The one kept out leaves the live instance's links alone as it goes.
    EXPECT_NE(daved_test::link_index("dvd0"), 0);
    EXPECT_NE(daved_test::link_index("dvd1"), 0);
  }
  EXPECT_EQ(daved_test::link_index("dvd0"), 0);
  EXPECT_EQ(daved_test::link_index("dvd1"), 0);

  ASSERT_TRUE(daved_test::add_veth_pair("dvd0", "dvd0p"));
  ASSERT_TRUE(daved_test::add_address("dvd0", "10.10.0.1/24"));
  hostsim::SimNetwork network;
  ASSERT_TRUE(network.ok()) << network.error();
  EXPECT_TRUE(links_and_addresses().count("dvd0 10.10.0.1"));
  EXPECT_EQ(daved_test::link_mac("dvd0"), "02:da:5e:00:00:01");
}

TEST(SimNetwork, RunCommandSaysWhatFailed) {
  std::string error;
  EXPECT_TRUE(hostsim::run_command({"true"}, &error));
  EXPECT_FALSE(hostsim::run_command({"ip", "link", "show", "no-such-link"}, &error));
  EXPECT_NE(error.find("ip link show no-such-link: "), std::string::npos) << error;
  EXPECT_FALSE(hostsim::run_command({"no-such-program-here"}, &error));
}

}  // namespace
