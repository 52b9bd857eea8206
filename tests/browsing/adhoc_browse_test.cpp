// Ad-hoc DNS-SD browsing on the scripted DNS-SD fake: registration types,
// networks and interfaces, the resolve budget and deadlines, name and port
// rules, removals; and the rediscovery question on a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "aud_env.h"
#include "daved_runtime.h"
#include "db_adhoc_browse.h"
#include "fake_dns_sd.h"
#include "stack_stepper.h"

namespace {

using daved_test::FakeDnsSd;

constexpr uint32_t kLoopback = 1;  // lo in a fresh namespace
constexpr uint32_t kEth = 7;
constexpr const char *kCmc = "_netaudio-cmc._udp.";

// Builds TXT record data: each item follows a byte holding its length, so "id=3" becomes 4 and
// then its four characters. An item must stay within 255 bytes to fit that length.
std::vector<uint8_t> txt(const std::vector<std::string> &items) {
  std::vector<uint8_t> out;
  for (const auto &i : items) {
    out.push_back(static_cast<uint8_t>(i.size()));
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

// A global because the plain function used as callback has no access to the fixture; SetUp resets
// it for each test.
int g_network_changed = 0;
void on_network_changed(const db_browse *) {
  ++g_network_changed;
}

// Holds a browse whose DNS-SD calls go to the fake. A test calls make() and start(), queues
// adverts, steps the loop so that resolves begin, answers those and steps again before looking at
// the network.
class AdhocBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_network_changed = 0;
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_), AUD_SUCCESS);
    ASSERT_EQ(daved_runtime_new(env_, &runtime_), AUD_SUCCESS);
    db_browse_config_init_defaults(&config_);
  }
  void TearDown() override {
    // Reverse order of creation: the browse uses the network, and both it and the runtime were
    // made from the environment.
    db_adhoc_browse_delete(adhoc_);
    db_browse_network_delete(net_);
    daved_runtime_delete(runtime_);
    aud_env_delete(env_);
  }
  void make(db_browse_types types) {
    net_ = db_browse_network_new(&config_, types);
    ASSERT_NE(net_, nullptr);
    // Set before the browse exists, so no report can be missed.
    db_browse_network_set_network_changed_callback(net_, on_network_changed);
    ASSERT_EQ(db_adhoc_browse_new(env_, types, net_, &adhoc_), AUD_SUCCESS);
  }
  void start() { ASSERT_EQ(db_adhoc_browse_start_config(adhoc_, &config_, 0), AUD_SUCCESS); }
  // Finds the running browse for a type, or 0. The match is on the start of the name because a
  // filter adds text after the type, and ended browses from before a stop are passed over.
  int browse_op(const char *type = kCmc) const {
    for (const auto &op : fake_.ops_of(FakeDnsSd::Kind::browse)) {
      if (op.name.rfind(type, 0) == 0 && op.alive) {
        return op.id;
      }
    }
    return 0;
  }
  // Resolves still running, in the order the fake lists them; the tests rely on that order when
  // they index the result.
  std::vector<FakeDnsSd::Op> live_resolves() const {
    std::vector<FakeDnsSd::Op> out;
    for (const auto &op : fake_.ops_of(FakeDnsSd::Kind::resolve)) {
      if (op.alive) {
        out.push_back(op);
      }
    }
    return out;
  }
  // Runs the loop three times, so a count checked afterwards, such as one network report, covers
  // all three turns.
  void step() {
    for (int i = 0; i < 3; ++i) {
      daved_test::step_once(runtime_, 5);
    }
  }
  // Needs a started browse, whose operation it looks up. Without kDNSServiceFlagsAdd in the flags
  // the advert is a removal.
  void advert(const std::string &name, uint32_t ifindex = kEth, DNSServiceFlags flags = kDNSServiceFlagsAdd,
              const char *type = kCmc) {
    fake_.queue_browse(browse_op(type), flags, ifindex, name, type);
  }
  // The full name is put together from the resolve's own name and type: "mic-1" and
  // "_netaudio-cmc._udp." give "mic-1._netaudio-cmc._udp.local.".
  void answer(const FakeDnsSd::Op &resolve, uint16_t port = 8800, uint32_t ifindex = kEth,
              const std::vector<std::string> &items = {"id=001dc1fffe000001", "process=3", "mf=KestovAu"}) {
    fake_.queue_resolve(resolve.id, 0, ifindex, resolve.name + "." + resolve.regtype + "local.",
                        "mic-host.local.", port, txt(items));
  }

  FakeDnsSd fake_;
  daved_test::ClockOffsetGuard clock_;
  aud_env *env_ = nullptr;
  daved_runtime *runtime_ = nullptr;
  db_browse_config config_{};
  db_browse_network *net_ = nullptr;
  db_adhoc_browse *adhoc_ = nullptr;
};

TEST_F(AdhocBrowseTest, RegistrationTypesWithAndWithoutFilter) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_MEDIA_DEVICE);
  daved_id64 maker{};
  ASSERT_TRUE(daved_id64_from_dnssd_text(&maker, "KestovAu"));
  ASSERT_EQ(db_adhoc_browse_set_id64_filter(adhoc_, &maker), AUD_SUCCESS);
  start();
  auto browses = fake_.ops_of(FakeDnsSd::Kind::browse);
  ASSERT_EQ(browses.size(), 2u);
  // The filter's text follows the type after a comma, which is how DNS-SD asks for a subtype.
  EXPECT_EQ(browses[0].name, "_netaudio-arc._udp.,KestovAu");
  EXPECT_EQ(browses[1].name, "_netaudio-cmc._udp.,KestovAu");
  for (const auto &b : browses) {
    EXPECT_EQ(b.domain, "local");
    // Index 0 means all interfaces: the browse itself is not tied to one.
    EXPECT_EQ(b.ifindex, 0u);
    // Both browses must run over a shared connection instead of opening one each.
    EXPECT_EQ(b.flags & kDNSServiceFlagsShareConnection,
              static_cast<DNSServiceFlags>(kDNSServiceFlagsShareConnection));
    EXPECT_NE(b.connection, 0);
  }
  // A second start without a stop is refused.
  EXPECT_EQ(db_adhoc_browse_start_config(adhoc_, &config_, 0), AUD_ERR_INVALIDSTATE);
  // Cleared filter: the plain types at the next start.
  ASSERT_EQ(db_adhoc_browse_stop(adhoc_, 0), AUD_SUCCESS);
  // Stopping must release the shared connection as well as the browses.
  EXPECT_EQ(fake_.live_refs(), 0u);
  ASSERT_EQ(db_adhoc_browse_set_id64_filter(adhoc_, nullptr), AUD_SUCCESS);
  start();
  browses = fake_.ops_of(FakeDnsSd::Kind::browse);
  // The fake keeps ended operations in its list: 0 and 1 are the filtered browses, so the second
  // start added 2 and 3.
  EXPECT_EQ(browses[3].name, kCmc);
}

TEST_F(AdhocBrowseTest, CreationAndSocketCounts) {
  db_adhoc_browse *none = nullptr;
  EXPECT_EQ(db_adhoc_browse_new(env_, DB_BROWSE_TYPE_SAP, nullptr, &none), AUD_ERR_INVALIDPARAMETER);
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  EXPECT_EQ(db_adhoc_browse_set_max_sockets(adhoc_, 1), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(db_adhoc_browse_set_max_sockets(adhoc_, 22), AUD_SUCCESS);
  // The budget is one below the socket limit: 22 sockets leave 21 resolves. The limit of 1 refused
  // above would have left none.
  EXPECT_EQ(db_adhoc_browse_get_resolve_budget(adhoc_), 21u);
  start();
  // While running, setting the same limit again is accepted, but a different one is not.
  EXPECT_EQ(db_adhoc_browse_set_max_sockets(adhoc_, 22), AUD_SUCCESS);  // unchanged
  EXPECT_EQ(db_adhoc_browse_set_max_sockets(adhoc_, 5), AUD_ERR_INVALIDSTATE);
}

TEST_F(AdhocBrowseTest, FirstAdvertFixesTheInterfaceAndLoopbackGoesToThePseudoNetwork) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  start();
  advert("mic-1", kEth);
  advert("mic-2", kEth + 1);  // another interface: ignored
  advert("local-mic", kLoopback);
  step();
  // The config named no interface, so the index of the first advert outside loopback was taken
  // over.
  EXPECT_EQ(db_adhoc_browse_get_config(adhoc_)->interface_indexes[0], kEth);
  auto resolves = live_resolves();
  // Two resolves for three adverts: "mic-2" came from another interface and got none.
  ASSERT_EQ(resolves.size(), 2u);
  EXPECT_EQ(resolves[0].name, "mic-1");
  EXPECT_EQ(resolves[0].ifindex, kEth);
  EXPECT_EQ(resolves[1].name, "local-mic");
  EXPECT_EQ(resolves[1].ifindex, kLoopback);
  answer(resolves[0]);
  answer(resolves[1], 8800, kLoopback);
  step();
  ASSERT_EQ(db_browse_network_get_num_devices(net_), 2u);
  const db_browse_device *mic = db_browse_network_find_device(net_, "mic-1");
  ASSERT_NE(mic, nullptr);
  // Slot 0 belongs to the first network; the loopback device below is recorded in slot 2 with the
  // same flag value.
  EXPECT_EQ(mic->advert_flags_by_slot[0], 4u);
  EXPECT_EQ(mic->conmon.port, 8800);
  // Port and process number come from the defaults of answer(): 8800 and "process=3".
  EXPECT_EQ(mic->conmon.instance.process_id, 3);
  // The host name is stored without its ".local." ending.
  EXPECT_STREQ(mic->host_name, "mic-host");
  EXPECT_EQ(db_browse_network_find_device(net_, "local-mic")->advert_flags_by_slot[2], 4u);
  EXPECT_EQ(g_network_changed, 1);  // one pass, one report
  // An answered resolve is released, which frees its place in the budget.
  EXPECT_TRUE(live_resolves().empty());
}

TEST_F(AdhocBrowseTest, BudgetOf16AndThe30SecondDeadline) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  start();
  // One advert more than the 16 resolves allowed at once, so "mic-16" has to wait in the queue.
  for (int i = 0; i < 17; ++i) {
    advert("mic-" + std::to_string(i));
  }
  step();
  EXPECT_EQ(db_adhoc_browse_num_running_resolves(adhoc_), 16u);
  EXPECT_EQ(db_adhoc_browse_num_queued_resolves(adhoc_), 1u);
  // Answering "mic-0" frees one place, and the queued "mic-16" must take it.
  answer(live_resolves()[0]);
  step();
  auto resolves = live_resolves();
  ASSERT_EQ(resolves.size(), 16u);
  EXPECT_EQ(resolves.back().name, "mic-16");
  // Nobody answers: after 30 s every resolve is released and reconfirmed.
  daved_test::advance(runtime_, 31);
  step();
  EXPECT_TRUE(live_resolves().empty());
  // "mic-1" to "mic-16" were still waiting; "mic-0" was answered and is not reconfirmed, so the
  // list begins with "mic-1".
  ASSERT_EQ(fake_.reconfirms().size(), 16u);
  EXPECT_EQ(fake_.reconfirms()[0].fullname, "mic-1._netaudio-cmc._udp.local.");
  // Type 12 is PTR and class 1 is IN: the record to check again is the one that advertised the
  // service.
  EXPECT_EQ(fake_.reconfirms()[0].rrtype, 12);
  EXPECT_EQ(fake_.reconfirms()[0].rrclass, 1);
  EXPECT_EQ(fake_.reconfirms()[0].ifindex, kEth);
}

TEST_F(AdhocBrowseTest, NameLimitsPortZeroAndOtherInterfaces) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_SAFE_MODE | DB_BROWSE_TYPE_MEDIA_CHANNEL);
  start();
  // One character over the limit of 31, so no resolve is started for it; the 31-character name
  // below just fits.
  advert(std::string(32, 'n'));
  advert(std::string(31, 'n'));
  advert("ch1@" + std::string(40, 'd'), kEth, kDNSServiceFlagsAdd, "_netaudio-chan._udp.");  // 44 < 64
  advert("noatsign", kEth, kDNSServiceFlagsAdd, "_netaudio-chan._udp.");
  advert("zero");
  advert("safe", kEth, kDNSServiceFlagsAdd, "_daved-safe._udp.");
  step();
  auto resolves = live_resolves();
  // Six adverts, five resolves: only the 32-character name is dropped, while the channel name
  // without '@' is still resolved.
  ASSERT_EQ(resolves.size(), 5u);
  EXPECT_EQ(resolves[0].name, std::string(31, 'n'));
  // A reply on another interface leaves the resolve waiting.
  answer(resolves[0], 8800, kEth + 1);
  answer(resolves[1], 4440, kEth, {"id=3", "rate=48000", "enc=24 32", "default"});
  answer(resolves[2], 4440, kEth, {"id=3", "rate=48000", "enc=24"});
  answer(resolves[3], 0);
  answer(resolves[4], 0, kEth, {"safe=1", "id=001dc1fffe000001", "process=3"});
  step();
  // The one left is the 31-character name, whose reply came from the wrong interface.
  EXPECT_EQ(db_adhoc_browse_num_running_resolves(adhoc_), 1u);
  EXPECT_EQ(db_browse_network_find_device(net_, "zero"), nullptr);  // ConMon port 0: not added
  const db_browse_device *safe = db_browse_network_find_device(net_, "safe");
  ASSERT_NE(safe, nullptr);  // safe mode port 0: added all the same
  EXPECT_EQ(safe->safe_mode.value, 1);
  EXPECT_EQ(safe->safe_mode.instance.process_id, 3);
  // The channel was advertised with 40 characters after the '@', so the device is looked up by the
  // first 31 of them.
  const db_browse_device *dev = db_browse_network_find_device(net_, std::string(31, 'd').c_str());
  ASSERT_NE(dev, nullptr);  // the device part is cut to 31 characters
  ASSERT_EQ(dev->num_channels, 1u);
  EXPECT_STREQ(dev->channels[0]->canonical_name, "ch1");
  EXPECT_EQ(dev->channels[0]->formats.sample_rate, 48000u);
  // The bare "default" item in the TXT data must not turn into a label.
  EXPECT_EQ(dev->channels[0]->num_labels, 0u);
}

TEST_F(AdhocBrowseTest, RemovalTakesTheDeviceAndCancelsItsResolves) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_MEDIA_DEVICE);
  start();
  advert("mic-1");
  step();
  answer(live_resolves()[0]);
  // The same device now advertises a second service, whose resolve is left unanswered on purpose.
  advert("mic-1", kEth, kDNSServiceFlagsAdd, "_netaudio-arc._udp.");
  step();
  ASSERT_EQ(live_resolves().size(), 1u);  // the media-device resolve
  // Reset so that the check at the end counts just the report caused by the removal.
  g_network_changed = 0;
  advert("mic-1", kEth, 0);  // the ConMon advert goes
  step();
  // The media-device advert was never withdrawn, yet its resolve has to end together with the
  // device.
  EXPECT_TRUE(live_resolves().empty());
  EXPECT_EQ(db_browse_network_get_num_devices(net_), 0u);
  EXPECT_EQ(g_network_changed, 1);
}

TEST_F(AdhocBrowseTest, DelayedStartAndStopReports) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  ASSERT_EQ(db_adhoc_browse_start_config(adhoc_, &config_, 5), AUD_SUCCESS);
  EXPECT_EQ(db_adhoc_browse_get_state(adhoc_), DB_ADHOC_STATE_START_DELAY);
  // During the delay nothing may reach DNS-SD yet.
  EXPECT_TRUE(fake_.ops_of(FakeDnsSd::Kind::browse).empty());
  // One second past the delay of 5; no step() follows, so advancing the clock must itself be
  // enough to start the browse.
  daved_test::advance(runtime_, 6);
  EXPECT_EQ(db_adhoc_browse_get_state(adhoc_), DB_ADHOC_STATE_BROWSING);
  EXPECT_EQ(fake_.ops_of(FakeDnsSd::Kind::browse).size(), 1u);
  // Makes the next connection attempt fail, as if the DNS-SD service were not running.
  fake_.create_connection_error = kDNSServiceErr_ServiceNotRunning;
  ASSERT_EQ(db_adhoc_browse_stop(adhoc_, 1), AUD_SUCCESS);
  EXPECT_EQ(db_adhoc_browse_start_config(adhoc_, &config_, 0), AUD_ERR_DNSSDFAIL);
  // A failed start must fall back to stopped and not remain half started.
  EXPECT_EQ(db_adhoc_browse_get_state(adhoc_), DB_ADHOC_STATE_STOPPED);
}

// A listener on the mDNS group, on loopback.
int mdns_listener() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  // Both options must be set before bind, so that port 5353 can be shared with an mDNS responder
  // already using it.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ip_mreqn m{};
  inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  // Joins by interface index, so the group is received on loopback whatever the default route is.
  m.imr_ifindex = static_cast<int>(kLoopback);
  setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  // Limits a later recv to 30 s, so a missing packet fails the test instead of hanging it.
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

TEST_F(AdhocBrowseTest, RediscoveryWithDefaultFlags) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  start();
  // Before any advert the interface is unknown: nothing is sent.
  const int listener = mdns_listener();
  ASSERT_EQ(db_adhoc_browse_rediscover(adhoc_, 0), AUD_SUCCESS);
  uint8_t buf[512];
  // Silence is the expected outcome here, so 0.1 s of waiting replaces the listener's 30 s.
  timeval shortwait{0, 100000};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &shortwait, sizeof shortwait);
  EXPECT_LT(recv(listener, buf, sizeof buf, 0), 0);
  // An advert on loopback-as-network-0 makes it known.
  config_.interface_indexes[0] = kLoopback;
  config_.accept_loopback = 0;
  // The changed config takes effect through a new start, so the running browse is stopped first.
  ASSERT_EQ(db_adhoc_browse_stop(adhoc_, 0), AUD_SUCCESS);
  start();
  ASSERT_EQ(db_adhoc_browse_rediscover(adhoc_, 0), AUD_SUCCESS);
  timeval wait{30, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const ssize_t n = recv(listener, buf, sizeof buf, 0);
  close(listener);
  // A 12-byte header and two questions of 30 bytes each: 12 + 2 * 30 = 72.
  ASSERT_EQ(n, 72);
  // Everything is zero except the question count in bytes 4 and 5, which is 2.
  const uint8_t header[12] = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, header, 12), 0);
  // Length-prefixed labels of 13, 4 and 5 characters and a closing zero make 26 bytes; type 12
  // (PTR) and class 1 (IN) add 4, giving 30. The comparison stops there and leaves out the
  // literal's own terminator.
  const char q1[] = "\x0d_netaudio-arc\x04_udp\x05local\x00\x00\x0c\x00\x01";
  const char q2[] = "\x0d_netaudio-cmc\x04_udp\x05local\x00\x00\x0c\x00\x01";
  EXPECT_EQ(std::memcmp(buf + 12, q1, 30), 0);
  // The second question begins at 12 + 30 = 42. Flags of 0 ask for both types, although this
  // browse was made for ConMon devices alone.
  EXPECT_EQ(std::memcmp(buf + 42, q2, 30), 0);
}

TEST_F(AdhocBrowseTest, RediscoveryPacketIsBuiltOnceFromTheFirstFlags) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  uint32_t len = 0;
  // A length of 0 means that no packet has been built in this process yet.
  db_adhoc_browse_rediscovery_packet(&len);
  if (len != 0) {
    GTEST_SKIP()
        << "the packet was built by an earlier test of this process (CTest runs one test per process)";
  }
  // The browse was never started: the call still succeeds and builds the packet.
  ASSERT_EQ(db_adhoc_browse_rediscover(adhoc_, DB_BROWSE_TYPE_MEDIA_DEVICE), AUD_SUCCESS);
  const uint8_t *p = db_adhoc_browse_rediscovery_packet(&len);
  // A single question this time: 12 + 30 = 42 bytes, with a question count of 1 in byte 5.
  EXPECT_EQ(len, 42u);
  EXPECT_EQ(p[5], 1);
  ASSERT_EQ(db_adhoc_browse_rediscover(adhoc_, DB_BROWSE_TYPE_CONMON_DEVICE), AUD_SUCCESS);
  db_adhoc_browse_rediscovery_packet(&len);
  EXPECT_EQ(len, 42u);
}

}  // namespace
