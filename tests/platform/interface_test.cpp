// The interface list in the test's private network namespace: veth pairs, a
// bridge, a link that is down, lo, high indexes and the 32-entry limit, with
// sysfs mounted for the namespace; kinds that cannot be created here come
// from a made-up sysfs tree.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aud_env.h"
#include "aud_interface.h"
#include "aud_log.h"
#include "net_links.h"
#include "netns_check.h"

namespace {

using Listing = std::map<std::string, aud_interface>;

// Copies the entries into a map by name and frees the list before returning. The map would merge
// two entries of the same name, so count_out gives the number the library itself reported.
Listing list_interfaces(unsigned *count_out = nullptr) {
  aud_interface *list = nullptr;
  unsigned count = 0;
  EXPECT_EQ(aud_interface_list(&list, &count), AUD_SUCCESS);
  Listing out;
  for (unsigned i = 0; i < count; ++i) {
    out[list[i].name] = list[i];
  }
  aud_interface_list_free(list);
  if (count_out != nullptr) {
    *count_out = count;
  }
  return out;
}

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests create and change links, so they must not run in the machine's own namespace. A
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(daved_test::in_private_netns()) << "interface tests need the netns wrapper";
  }
  // A sysfs root set by a test would otherwise stay in force for the tests after it.
  void TearDown() override { aud_interface_set_sysfs_root(nullptr); }
};

class NamespaceInterfaceTest : public InterfaceTest {
 protected:
  void SetUp() override {
    InterfaceTest::SetUp();
    sysfs_ = std::make_unique<daved_test::NamespaceSysfs>();
    ASSERT_FALSE(sysfs_->net_root().empty()) << sysfs_->error();
    // The listing looks up link facts below this directory. With the default tree it would see
    // another namespace's links and report kinds and speeds as unknown.
    aud_interface_set_sysfs_root(sysfs_->net_root().c_str());
  }
  std::unique_ptr<daved_test::NamespaceSysfs> sysfs_;
};

TEST_F(NamespaceInterfaceTest, ListsLinksOfEveryKind) {
  using namespace daved_test;
  // Fixed indexes let the checks below name 41 and 42 directly.
  ASSERT_TRUE(add_veth_pair("vup0", "vup1", 41, 42));
  ASSERT_TRUE(set_link_mac("vup0", "02:00:00:00:00:41"));
  ASSERT_TRUE(add_address("vup0", "10.9.0.1/24"));
  ASSERT_TRUE(add_address("vup0", "10.9.1.1/16"));
  ASSERT_TRUE(set_link_up("vup0"));
  ASSERT_TRUE(set_link_up("vup1"));
  ASSERT_TRUE(add_veth_pair("vdown0", "vdown1"));
  ASSERT_TRUE(set_link_up("vdown0"));  // its peer stays down: no carrier
  ASSERT_TRUE(add_bridge("br0"));
  ASSERT_TRUE(set_link_up("br0"));
  // Setting a link up does not make it run at once. Listing before both ends are running could
  // show them as not usable.
  ASSERT_TRUE(wait_for_running("vup0"));
  ASSERT_TRUE(wait_for_running("vup1"));

  Listing found = list_interfaces();
  // lo, the two veth pairs and the bridge.
  ASSERT_EQ(found.size(), 6u);

  const aud_interface &lo = found.at("lo");
  EXPECT_EQ(lo.kind, AUD_INTERFACE_KIND_LOOPBACK);
  EXPECT_TRUE(lo.usable);
  EXPECT_TRUE(lo.loopback);
  EXPECT_EQ(lo.address.inet.addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(lo.netmask.inet.addr, inet_addr("255.0.0.0"));

  const aud_interface &up = found.at("vup0");
  EXPECT_EQ(up.index, 41);
  EXPECT_EQ(up.kind, AUD_INTERFACE_KIND_OTHER) << "virtual Ethernet has no medium of its own";
  EXPECT_TRUE(up.usable);
  EXPECT_FALSE(up.loopback);
  EXPECT_TRUE(up.multicast);
  // The veth driver states a fixed speed of 10000 Mbit/s.
  EXPECT_EQ(up.link_speed, 10000);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x41};
  EXPECT_EQ(std::memcmp(up.mac, mac, 6), 0);
  EXPECT_EQ(up.address.inet.addr, inet_addr("10.9.0.1")) << "the first IPv4 address";
  EXPECT_EQ(up.netmask.inet.addr, inet_addr("255.255.255.0"));
  EXPECT_EQ(up.address.inet.len, 16);

  // The two ends fail in different ways: vdown0 is up but has no carrier, and vdown1 was never set
  // up. Neither has an IPv4 address, which shows as family 0.
  for (const char *down : {"vdown0", "vdown1"}) {
    const aud_interface &d = found.at(down);
    EXPECT_FALSE(d.usable) << down;
    EXPECT_EQ(d.link_speed, 0) << down;
    EXPECT_EQ(d.address.any.family, 0) << down;
  }

  const aud_interface &bridge = found.at("br0");
  EXPECT_EQ(bridge.kind, AUD_INTERFACE_KIND_OTHER);
  // A bridge without ports has no speed to tell, and an unknown speed is given as 0.
  EXPECT_EQ(bridge.link_speed, 0);

  aud_interface by_index{};
  ASSERT_EQ(aud_interface_get_by_index(&by_index, 42), AUD_SUCCESS);
  EXPECT_STREQ(by_index.name, "vup1");
  // The output may be null, which turns the call into a check that the index exists.
  EXPECT_EQ(aud_interface_get_by_index(nullptr, 41), AUD_SUCCESS);
  EXPECT_EQ(aud_interface_get_by_index(&by_index, 999), AUD_ERR_NOTFOUND);
}

TEST_F(NamespaceInterfaceTest, IdentifiersResolveByIndexFirst) {
  ASSERT_TRUE(daved_test::add_veth_pair("ida", "idb", 33, 34));
  aud_interface_identifier_request items[4] = {};
  // The two parts disagree on purpose: index 34 is idb, but the name says ida. The index decides,
  // and the name is rewritten to match.
  items[0].flags = AUD_INTERFACE_IDENTIFIER_INDEX | AUD_INTERFACE_IDENTIFIER_NAME;
  items[0].index = 34;
  std::strcpy(items[0].name, "ida");
  items[1].flags = AUD_INTERFACE_IDENTIFIER_NAME;
  std::strcpy(items[1].name, "ida");
  items[2].flags = AUD_INTERFACE_IDENTIFIER_NAME;
  std::strcpy(items[2].name, "nosuch");
  items[3].flags = AUD_INTERFACE_IDENTIFIER_INDEX;
  items[3].index = 77;
  // The call succeeds even when some items cannot be resolved, so a caller has to look at the
  // flags of each one. They are 3 when both index and name are filled in and 0 when no link
  // matched.
  ASSERT_EQ(aud_interface_get_identifiers(nullptr, items, 4), AUD_SUCCESS);
  EXPECT_EQ(items[0].flags, 3);
  EXPECT_STREQ(items[0].name, "idb");
  EXPECT_EQ(items[1].flags, 3);
  EXPECT_EQ(items[1].index, 33);
  EXPECT_EQ(items[2].flags, 0);
  EXPECT_EQ(items[3].flags, 0);
  EXPECT_EQ(aud_interface_get_identifiers(nullptr, items, 0), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(aud_interface_get_identifiers(nullptr, nullptr, 1), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(NamespaceInterfaceTest, AtMost32Entries) {
  // Twenty pairs are 40 links, and lo makes 41, well past the limit of 32.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(daved_test::add_veth_pair("m" + std::to_string(i) + "a", "m" + std::to_string(i) + "b"));
  }
  unsigned count = 0;
  Listing found = list_interfaces(&count);
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(found.count("lo"), 1u) << "the first entries are kept";
}

TEST_F(InterfaceTest, OnlyLoopback) {
  unsigned count = 0;
  Listing found = list_interfaces(&count);
  // This holds only while no link made by another test is left in the namespace.
  ASSERT_EQ(count, 1u);
  aud_interface lo{};
  ASSERT_EQ(aud_interface_get_loopback(&lo), AUD_SUCCESS);
  EXPECT_STREQ(lo.name, "lo");
  EXPECT_EQ(aud_interface_get_loopback(nullptr), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(aud_interface_list(nullptr, &count), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(InterfaceTest, VisibilityOfEthernetInterfaces) {
  ASSERT_TRUE(daved_test::add_veth_pair("vis0", "vis1"));
  // vis0 is never set up, so a link does not have to be running to count as available.
  EXPECT_TRUE(aud_osx_is_available_and_visible_ethernet_interface("vis0"));
  EXPECT_FALSE(aud_osx_is_available_and_visible_ethernet_interface("lo"));
  EXPECT_FALSE(aud_osx_is_available_and_visible_ethernet_interface("nosuch0"));
  // A link name cannot contain a slash, so this is refused even though vis0 exists.
  EXPECT_FALSE(aud_osx_is_available_and_visible_ethernet_interface("../vis0"));
  EXPECT_FALSE(aud_osx_is_available_and_visible_ethernet_interface(nullptr));
}

// /sys shows the host's namespace here: its entries must not be taken for
// ours, and no link may be dropped for lack of them.
TEST_F(InterfaceTest, ForeignSysfsIsIgnored) {
  ASSERT_TRUE(daved_test::add_veth_pair("fa0", "fa1"));
  ASSERT_TRUE(daved_test::set_link_up("fa0"));
  ASSERT_TRUE(daved_test::set_link_up("fa1"));
  ASSERT_TRUE(daved_test::wait_for_running("fa0"));

  // The environment's logger hears why the link facts are missing.
  std::vector<std::string> lines;
  aud_log_t *log = aud_log_new();
  ASSERT_NE(log, nullptr);
  // The threshold is needed because a new logger passes nothing on, even with a callback set.
  aud_log_set_threshold(log, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_WARNING);
  aud_log_set_callback(
      log,
      [](aud_log_t *l, const char *, aud_loglevel_t, const char *message, size_t len) {
        // The lambda captures nothing so that it can serve as a plain function pointer. The vector
        // reaches it through the logger's callback context instead.
        static_cast<std::vector<std::string> *>(aud_log_get_callback_context(l))->emplace_back(message, len);
      },
      &lines);
  aud_env env{};
  env.log = log;
  aud_interface *list = nullptr;
  unsigned count = 0;
  // list_interfaces() passes no environment, so the listing is done by hand here to have the
  // warnings reach the logger.
  ASSERT_EQ(aud_interface_list_with_env(&env, &list, &count), AUD_SUCCESS);
  Listing found;
  for (unsigned i = 0; i < count; ++i) {
    found[list[i].name] = list[i];
  }
  aud_interface_list_free(list);
  aud_log_delete(log);

  ASSERT_EQ(found.count("fa0"), 1u);
  EXPECT_EQ(found.at("fa0").kind, AUD_INTERFACE_KIND_OTHER);
  // Whether a link is usable can be told without sysfs. Only kind and speed fall back to their
  // unknown values.
  EXPECT_TRUE(found.at("fa0").usable);
  EXPECT_EQ(found.at("fa0").link_speed, 0);

  // An entry with the right index but another link's address is not ours.
  daved_test::FakeSysfs sysfs;
  sysfs.add({"fa0", daved_test::link_index("fa0"), "", "1", "1000", false, true, "02:00:00:00:00:99"});
  aud_interface_set_sysfs_root(sysfs.root().c_str());
  found = list_interfaces();
  // Had the entry been taken for this link, the speed below would be 1000 instead of 0.
  EXPECT_EQ(found.at("fa0").kind, AUD_INTERFACE_KIND_OTHER);
  EXPECT_EQ(found.at("fa0").link_speed, 0);
  aud_errbuf_t buf;
  std::string expected =
      std::string("aud_interface_list_with_env: couldn't get media interface properties for 'fa0': ") +
      aud_error_message(AUD_ERR_NOTFOUND, buf) + " (11)";
  // Other links may have caused warnings too, so the exact line is searched for rather than
  // expected first.
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << (lines.empty() ? "" : lines[0]);
}

TEST_F(InterfaceTest, KindsFromSysfs) {
  using daved_test::FakeSysfs;
  // Each case pairs a real veth link with a made-up sysfs entry. Only wl0, with both the wlan type
  // and the first flag, is wireless; awd0 and p2p0 have one of the two and get no kind. en0
  // differs from en1 in its MAC and also gets none. A speed of "-1" or an empty one gives 0. The
  // "0" in en4 makes it unusable and drops its 2500, while the empty text in en5 keeps both.
  struct Case {
    const char *name;
    const char *mac;  // null: the kernel's choice
    FakeSysfs::Link sysfs;
    int kind;
    bool usable;
    int speed;
  } cases[] = {
      {"wl0", nullptr, {"wl0", 0, "wlan", "1", "", true, true}, AUD_INTERFACE_KIND_WIRELESS, true, 0},
      {"awd0", nullptr, {"awd0", 0, "wlan", "1", "", false, true}, AUD_INTERFACE_KIND_NONE, false, 0},
      {"p2p0", nullptr, {"p2p0", 0, "", "1", "", true, true}, AUD_INTERFACE_KIND_NONE, false, 0},
      {"en0",
       "ac:de:48:00:11:22",
       {"en0", 0, "", "1", "1000", false, true},
       AUD_INTERFACE_KIND_NONE,
       false,
       0},
      {"en1", nullptr, {"en1", 0, "", "1", "1000", false, true}, AUD_INTERFACE_KIND_ETHERNET, true, 1000},
      {"en2", nullptr, {"en2", 0, "", "1", "-1", false, true}, AUD_INTERFACE_KIND_ETHERNET, true, 0},
      {"en3", nullptr, {"en3", 0, "", "1", "", false, true}, AUD_INTERFACE_KIND_ETHERNET, true, 0},
      {"en4", nullptr, {"en4", 0, "", "0", "2500", false, true}, AUD_INTERFACE_KIND_ETHERNET, false, 0},
      {"en5", nullptr, {"en5", 0, "", "", "2500", false, true}, AUD_INTERFACE_KIND_ETHERNET, true, 2500},
      {"vl0", nullptr, {"vl0", 0, "vlan", "", "", false, false}, AUD_INTERFACE_KIND_OTHER, true, 0},
      {"bo0", nullptr, {"bo0", 0, "bond", "", "", false, false}, AUD_INTERFACE_KIND_OTHER, true, 0},
  };
  FakeSysfs sysfs;
  ASSERT_FALSE(sysfs.root().empty());
  for (Case &c : cases) {
    std::string peer = std::string(c.name) + "p";
    ASSERT_TRUE(daved_test::add_veth_pair(c.name, peer));
    if (c.mac != nullptr) {
      ASSERT_TRUE(daved_test::set_link_mac(c.name, c.mac));
    }
    ASSERT_TRUE(daved_test::set_link_up(c.name));
    ASSERT_TRUE(daved_test::set_link_up(peer));
    // The table holds 0 for the index and no address because the kernel assigns them. An entry is
    // matched to its link by both, so they are read back from the real link.
    c.sysfs.ifindex = daved_test::link_index(c.name);
    // This has to follow set_link_mac above, or the entry would carry the earlier address and be
    // ignored.
    c.sysfs.address = daved_test::link_mac(c.name);
    sysfs.add(c.sysfs);
  }
  // Waiting in a loop of its own lets all the links come up side by side.
  for (const Case &c : cases) {
    ASSERT_TRUE(daved_test::wait_for_running(c.name)) << c.name;
  }
  // The tree is complete by now, so the listing sees an entry for each case. The peers have none,
  // and nothing is checked about them.
  aud_interface_set_sysfs_root(sysfs.root().c_str());
  Listing found = list_interfaces();
  for (const Case &c : cases) {
    ASSERT_EQ(found.count(c.name), 1u) << c.name;
    const aud_interface &i = found.at(c.name);
    EXPECT_EQ(i.kind, c.kind) << c.name;
    EXPECT_EQ(i.usable != 0, c.usable) << c.name;
    EXPECT_EQ(i.link_speed, c.speed) << c.name;
  }
}

}  // namespace
