// Subscription records and lists: change detection, narrowing, capacity,
// reuse and the lookups.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

#include "conmon_client_subscriptions.h"

namespace {

// Exercises single subscription records first, then lists of them with a fixed capacity. The
// record tests work on a stack object that is initialised or zeroed before use, and rely on the
// setters returning 1 for a change and 0 for none. The list tests own their list through a
// unique_ptr that calls the list's own delete function. Adding hands back a pointer to the record
// inside the list, so a lookup can be checked by comparing pointers and not contents.
struct ListDeleter {
  void operator()(conmon_client_subscriptions *l) const { conmon_client_subscriptions_delete(l); }
};
using List = std::unique_ptr<conmon_client_subscriptions, ListDeleter>;

TEST(ConmonSubscription, InitialiseRx) {
  conmon_client_subscription s;
  // Filling the record with 0xCC first means a field that the initialiser skips shows up as
  // garbage, and not as a lucky 0.
  std::memset(&s, 0xCC, sizeof s);
  const std::string longer(40, 'n');
  const conmon_client_subscription_key key = {1, longer.c_str(), 8700};
  conmon_client_subscription_initialise_rx(&s, &key, 3);
  EXPECT_EQ(s.flags, 0x27u);
  EXPECT_EQ(s.channel_type, 1);
  // The 40 characters are cut to 31, which leaves room for the terminator that the std::string
  // conversion depends on.
  EXPECT_EQ(std::string(s.device_name), longer.substr(0, 31));
  EXPECT_EQ(s.port, 8700);
  EXPECT_EQ(s.status, 3);
  EXPECT_EQ(s.connections_available, 0);
  EXPECT_EQ(conmon_client_subscription_get_instance_id(&s), nullptr);
  const conmon_client_subscription_key anonymous = {2, nullptr, 0};
  // Initialising the used record again must also remove the 31 characters left from before; a null
  // name is stored as an empty string.
  conmon_client_subscription_initialise_rx(&s, &anonymous, 0);
  EXPECT_STREQ(s.device_name, "");
}

TEST(ConmonSubscription, SettersReportChanges) {
  conmon_client_subscription s;
  const conmon_client_subscription_key key = {1, "mic", 0};
  conmon_client_subscription_initialise_rx(&s, &key, 0);

  const daved_instance_id id = {{{1, 2, 3, 4, 5, 6, 7, 8}}, 9};
  daved_instance_id other = id;
  // Only the process id differs, 10 against 9, so the change check has to compare more than the
  // device bytes.
  other.process_id = 10;
  EXPECT_EQ(conmon_client_subscription_set_instance_id(&s, &id), 1);
  EXPECT_EQ(conmon_client_subscription_set_instance_id(&s, &id), 0);
  ASSERT_NE(conmon_client_subscription_get_instance_id(&s), nullptr);
  EXPECT_EQ(conmon_client_subscription_set_instance_id(&s, &other), 1);
  EXPECT_EQ(conmon_client_subscription_set_instance_id(&s, nullptr), 1);
  // Clearing an id that is already clear is no change, hence 0 after the 1 above.
  EXPECT_EQ(conmon_client_subscription_set_instance_id(&s, nullptr), 0);
  EXPECT_EQ(conmon_client_subscription_get_instance_id(&s), nullptr);

  conmon_endpoint_addresses a = {1, 1, {{inet_addr("10.10.0.5"), 8800, 0}, {}}};
  EXPECT_EQ(conmon_client_subscription_set_addresses(&s, &a), 1);
  EXPECT_EQ(conmon_client_subscription_set_addresses(&s, &a), 0);
  // A new port alone, 8801 for 8800, counts as a change of addresses.
  a.endpoints[0].port = 8801;
  EXPECT_EQ(conmon_client_subscription_set_addresses(&s, &a), 1);
  EXPECT_EQ(conmon_client_subscription_set_addresses(&s, nullptr), 1);
  EXPECT_EQ(conmon_client_subscription_set_addresses(&s, nullptr), 0);

  // The record was initialised with status 0, so setting 0 again reports nothing.
  EXPECT_EQ(conmon_client_subscription_set_status(&s, 0), 0);
  EXPECT_EQ(conmon_client_subscription_set_status(&s, 4), 1);
  EXPECT_EQ(conmon_client_subscription_set_status(&s, 4), 0);
}

TEST(ConmonSubscription, AvailableConnectionsNarrowTheActiveOnes) {
  conmon_client_subscription s = {};
  EXPECT_EQ(conmon_client_subscription_set_connections_active(&s, 0b11), 1);
  EXPECT_EQ(conmon_client_subscription_set_connections_available(&s, 0b01), 1);
  // Narrowing keeps only the active bits that are also available: 0b11 & 0b01 leaves 0b01. That is
  // why setting 0b01 as active afterwards reports no change.
  EXPECT_EQ(s.connections_active, 0b01);
  EXPECT_EQ(conmon_client_subscription_set_connections_available(&s, 0b01), 0);
  EXPECT_EQ(conmon_client_subscription_set_connections_active(&s, 0b01), 0);
}

TEST(ConmonSubscription, SockaddrsFollowTheValidEndpointsOnly) {
  conmon_client_subscription s = {};
  conmon_endpoint_addresses a = {
      0xFFFF, 0b10, {{inet_addr("10.10.0.5"), 8800, 0}, {inet_addr("10.11.0.5"), 8801, 0}}};
  conmon_client_subscription_update_sockaddrs(&s);  // addresses not valid: nothing
  EXPECT_EQ(s.sockaddrs[1].any.family, 0);
  conmon_client_subscription_set_addresses(&s, &a);
  conmon_client_subscription_update_sockaddrs(&s);
  // The mask 0b10 marks only endpoint 1 as valid, so entry 0 stays untouched although endpoint 0
  // carries an address and a port.
  EXPECT_EQ(s.sockaddrs[0].any.family, 0);
  aud_sockaddr want;
  aud_sockaddr_init(&want, AF_INET, "10.11.0.5", 8801);
  EXPECT_TRUE(aud_sockaddr_equal(&s.sockaddrs[1], &want));
}

TEST(ConmonSubscriptions, CapacityReuseAndLookups) {
  List list(conmon_client_subscriptions_new(CONMON_CLIENT_SUBSCRIPTIONS_CAPACITY));
  ASSERT_TRUE(list);
  // The size is the capacity and not a count of records: nothing has been added yet.
  EXPECT_EQ(conmon_client_subscriptions_size(list.get()), 96);
  conmon_client_subscription *first = nullptr;
  // The names dev-0 to dev-95 are all different, so each add takes a new slot and the list ends up
  // exactly full.
  for (int i = 0; i < 96; ++i) {
    const std::string name = "dev-" + std::to_string(i);
    const conmon_client_subscription_key key = {1, name.c_str(), 8700};
    conmon_client_subscription *s = nullptr;
    ASSERT_EQ(conmon_client_subscriptions_add_rx_subscription(list.get(), &key, 0, &s), AUD_SUCCESS);
    if (i == 0)
      first = s;
  }
  const conmon_client_subscription_key extra = {1, "dev-96", 8700};
  conmon_client_subscription *s = nullptr;
  EXPECT_EQ(conmon_client_subscriptions_add_rx_subscription(list.get(), &extra, 0, &s), AUD_ERR_NOBUFS);

  // Device names are compared without regard to case, so DEV-0 finds dev-0.
  const conmon_client_subscription_key upper = {1, "DEV-0", 8700};
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription(list.get(), &upper), first);
  const conmon_client_subscription_key other_port = {1, "dev-0", 1};
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription(list.get(), &other_port), nullptr);
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription_ignore_port(list.get(), &other_port), first);
  // Ignoring the port does not loosen the rest of the key: another channel type still finds
  // nothing.
  const conmon_client_subscription_key other_type = {2, "dev-0", 8700};
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription_ignore_port(list.get(), &other_type), nullptr);

  conmon_client_subscriptions_remove_subscription(list.get(), first);
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription(list.get(), &upper), nullptr);
  ASSERT_EQ(conmon_client_subscriptions_add_rx_subscription(list.get(), &extra, 0, &s), AUD_SUCCESS);
  // Removal freed the only slot in a full list, so dev-96, refused before, must land in the very
  // record that dev-0 had.
  EXPECT_EQ(s, first);

  conmon_client_subscriptions_clear(list.get());
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription(list.get(), &extra), nullptr);
  // Valid indexes run from 0 to 95; one past the end gives null.
  EXPECT_EQ(conmon_client_subscriptions_subscription_at_index(list.get(), 96), nullptr);
}

TEST(ConmonSubscriptions, NullNameEqualsEmpty) {
  List list(conmon_client_subscriptions_new(4));
  const conmon_client_subscription_key everyone = {2, nullptr, 0};
  conmon_client_subscription *s = nullptr;
  ASSERT_EQ(conmon_client_subscriptions_add_rx_subscription(list.get(), &everyone, 0, &s), AUD_SUCCESS);
  const conmon_client_subscription_key empty = {2, "", 0};
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription(list.get(), &empty), s);
  // The match works in both directions: a record added with a null name is found by an empty name
  // and by a null one.
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription(list.get(), &everyone), s);
}

TEST(ConmonSubscriptions, EmptyListHasNoRoom) {
  List list(conmon_client_subscriptions_new(0));
  // A capacity of 0 still gives a real list, on which adding and looking up must fail in the
  // normal way.
  ASSERT_TRUE(list);
  const conmon_client_subscription_key key = {1, "mic", 0};
  conmon_client_subscription *s = nullptr;
  EXPECT_EQ(conmon_client_subscriptions_add_rx_subscription(list.get(), &key, 0, &s), AUD_ERR_NOBUFS);
  EXPECT_EQ(conmon_client_subscriptions_get_rx_subscription(list.get(), &key), nullptr);
  conmon_client_subscriptions_delete(nullptr);
}

}  // namespace
