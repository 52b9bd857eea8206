// The SAP sub-browser: sessions over the clock offset (repeats, the hour,
// versions, deletion, the cap) and listening on a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aud_env.h"
#include "daved_runtime.h"
#include "db_sap_browse.h"
#include "stack_stepper.h"

namespace {

// Feeds SAP announcements to the sub-browser, first as byte vectors and then as multicast
// datagrams on the loopback interface, and checks the sessions it holds against the descriptions
// in the network. The packet builder takes the message hash apart from the session id, version and
// origin address in the SDP, because the tests vary them independently. Time passes only by moving
// the clock offset and running the runtime, which lets an hour's expiry be tested at once. The
// socket tests instead step the runtime until the expected state appears.
std::vector<uint8_t> announcement(uint16_t hash, uint64_t session, uint64_t version, bool deletion = false,
                                  const std::string &name = "stream", const char *origin = "10.0.0.9") {
  std::string sdp = "v=0\r\no=- " + std::to_string(session) + " " + std::to_string(version) + " IN IP4 " +
                    origin + "\r\ns=" + name +
                    "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n";
  std::vector<uint8_t> p = {static_cast<uint8_t>(deletion ? 0x24 : 0x20),
                            0,
                            static_cast<uint8_t>(hash >> 8),
                            static_cast<uint8_t>(hash),
                            10,
                            0,
                            0,
                            9};
  const char type[] = "application/sdp";
  // sizeof counts the closing zero, which SAP needs between the payload type and the SDP text.
  p.insert(p.end(), type, type + sizeof type);
  p.insert(p.end(), sdp.begin(), sdp.end());
  return p;
}

int g_changed = 0;
std::vector<db_node_change_t> g_changes;
void on_network_changed(const db_browse *) {
  ++g_changed;
}
void on_node(db_browse *, const db_node_t *, db_node_change_t change) {
  g_changes.push_back(change);
}

class SapBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_changed = 0;
    g_changes.clear();
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_), AUD_SUCCESS);
    ASSERT_EQ(daved_runtime_new(env_, &runtime_), AUD_SUCCESS);
    db_browse_config_init_defaults(&config_);
    // There is no db_browse here, so the fixture owns the network and sets the callbacks on it
    // directly.
    net_ = db_browse_network_new(&config_, DB_BROWSE_TYPE_SAP);
    db_browse_network_set_network_changed_callback(net_, on_network_changed);
    db_browse_network_set_node_changed_callback(net_, on_node);
    ASSERT_EQ(db_sap_browse_new(env_, net_, &sap_), AUD_SUCCESS);
  }
  void TearDown() override {
    // The sub-browser writes into the network, so it must go first.
    db_sap_browse_delete(sap_);
    db_browse_network_delete(net_);
    daved_runtime_delete(runtime_);
    aud_env_delete(env_);
  }
  aud_error_t feed(const std::vector<uint8_t> &p) {
    return db_sap_browse_process_packet(sap_, p.data(), p.size());
  }
  uint32_t descriptions() const { return db_browse_network_get_num_sdp_descriptors(net_); }

  daved_test::ClockOffsetGuard clock_;
  aud_env *env_ = nullptr;
  daved_runtime *runtime_ = nullptr;
  db_browse_config config_{};
  db_browse_network *net_ = nullptr;
  db_sap_browse *sap_ = nullptr;
};

TEST_F(SapBrowseTest, RepeatsKeepASessionForAnHourAfterTheLast) {
  ASSERT_EQ(feed(announcement(0xbeef, 7, 1)), AUD_SUCCESS);
  ASSERT_EQ(descriptions(), 1u);
  // The description is named after the message hash in hex, not after the "stream" in its s= line.
  EXPECT_STREQ(db_browse_network_sdp_descriptor_at_index(net_, 0)->name, "beef");
  EXPECT_EQ(g_changed, 1);
  // 200 repeats at 30 s make 6000 s, well over the hour, so the session survives only if each
  // repeat renews it.
  for (int i = 0; i < 200; ++i) {  // 100 minutes of repeats every 30 s
    daved_test::advance(runtime_, 30);
    ASSERT_EQ(feed(announcement(0xbeef, 7, 1)), AUD_SUCCESS);
  }
  EXPECT_EQ(db_sap_browse_num_sessions(sap_), 1u);
  // An identical repeat renews the session without a new notification, so the count is still that
  // of the first announcement.
  EXPECT_EQ(g_changed, 1);
  // One second short of 3600 s after the last repeat, the session must still be there; the next
  // step reaches the limit exactly.
  daved_test::advance(runtime_, 3599);
  EXPECT_EQ(descriptions(), 1u);
  daved_test::advance(runtime_, 1);  // the expiry timer fires
  EXPECT_EQ(descriptions(), 0u);
  EXPECT_EQ(db_sap_browse_num_sessions(sap_), 0u);
  EXPECT_EQ(g_changes.back(), DB_NODE_CHANGE_REMOVED);
}

TEST_F(SapBrowseTest, VersionsAndDeletion) {
  ASSERT_EQ(feed(announcement(0x1111, 7, 5)), AUD_SUCCESS);
  // A new hash with a higher version replaces the session; a lower one is ignored.
  ASSERT_EQ(feed(announcement(0x2222, 7, 6, false, "renamed")), AUD_SUCCESS);
  ASSERT_EQ(descriptions(), 1u);
  EXPECT_STREQ(db_browse_network_sdp_descriptor_at_index(net_, 0)->name, "2222");
  // Version 4 is below the held version 6. The packet is well formed, so the call succeeds
  // although nothing changes.
  ASSERT_EQ(feed(announcement(0x3333, 7, 4)), AUD_SUCCESS);
  EXPECT_STREQ(db_browse_network_sdp_descriptor_at_index(net_, 0)->name, "2222");
  EXPECT_EQ(db_sap_browse_num_sessions(sap_), 1u);
  // Another origin is another session.
  ASSERT_EQ(feed(announcement(0x2222, 7, 1, false, "x", "10.0.0.8")), AUD_SUCCESS);
  // Hash and session id equal those of the held session, so the origin address alone keeps the two
  // apart.
  EXPECT_EQ(db_sap_browse_num_sessions(sap_), 2u);
  g_changes.clear();
  // Two sessions now share the hash 0x2222, and the deletion must remove just one of them.
  ASSERT_EQ(feed(announcement(0x2222, 7, 6, true)), AUD_SUCCESS);
  EXPECT_EQ(db_sap_browse_num_sessions(sap_), 1u);
  ASSERT_EQ(g_changes.size(), 1u);
  EXPECT_EQ(g_changes[0], DB_NODE_CHANGE_REMOVED);
  // Unknown deletions and malformed packets change nothing.
  EXPECT_EQ(feed(announcement(0x4444, 9, 1, true)), AUD_SUCCESS);
  std::vector<uint8_t> bad = announcement(0x5555, 9, 1);
  bad.pop_back();  // last line without its line end
  bad.pop_back();
  EXPECT_EQ(feed(bad), AUD_ERR_INVALIDDATA);
  bad[0] = 0x22;
  EXPECT_EQ(feed(bad), AUD_ERR_INVALIDDATA);
  EXPECT_EQ(db_sap_browse_num_sessions(sap_), 1u);
}

TEST_F(SapBrowseTest, FloodsStopAtTheSessionCap) {
  // The hash starts at 1 because a hash of 0 is refused by the header check. Each round uses a new
  // session id, and the 50 beyond the cap are dropped while the call still returns success.
  for (uint32_t i = 0; i < DB_SAP_MAX_SESSIONS + 50; ++i) {
    ASSERT_EQ(feed(announcement(static_cast<uint16_t>(i + 1), 1000 + i, 1)), AUD_SUCCESS);
  }
  EXPECT_EQ(db_sap_browse_num_sessions(sap_), static_cast<size_t>(DB_SAP_MAX_SESSIONS));
  EXPECT_EQ(descriptions(), static_cast<uint32_t>(DB_SAP_MAX_SESSIONS));
  // Known sessions are still followed.
  ASSERT_EQ(feed(announcement(1, 1000, 1, true)), AUD_SUCCESS);
  // The deletion before it freed one place, which this new session takes, so the total is back at
  // the cap.
  ASSERT_EQ(feed(announcement(0xffff, 99999, 1)), AUD_SUCCESS);
  EXPECT_EQ(db_sap_browse_num_sessions(sap_), static_cast<size_t>(DB_SAP_MAX_SESSIONS));
}

TEST_F(SapBrowseTest, ListensOnTheChosenInterface) {
  // Index 0 is refused as an argument, while an index that no interface has gives a device error.
  EXPECT_EQ(db_sap_browse_open(sap_, 0, SAP_GROUP_AES67), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(db_sap_browse_open(sap_, 4242, SAP_GROUP_AES67), AUD_ERR_NODEV);
  ASSERT_EQ(db_sap_browse_open(sap_, 1, SAP_GROUP_AES67), AUD_SUCCESS);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr lo{};
  inet_pton(AF_INET, "127.0.0.1", &lo);
  // Sends the datagram out through loopback, the interface the sub-browser has joined the group
  // on, so no other network is needed.
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(SAP_PORT);
  inet_pton(AF_INET, SAP_GROUP_AES67, &to.sin_addr);
  const auto p = announcement(0xabc, 5, 1);
  ASSERT_EQ(sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(p.size()));
  close(s);
  // The packet is read from the socket only as the runtime runs, so it has to be stepped until the
  // description appears.
  EXPECT_TRUE(daved_test::step_until(
      runtime_, [&] { return descriptions() == 1; }, 30000));
  db_sap_browse_stop(sap_);
  // Stopping drops the sessions at once without waiting for their hour, and closes the socket.
  EXPECT_EQ(descriptions(), 0u);
  EXPECT_EQ(db_sap_browse_socket(sap_), -1);
}

}  // namespace

#include "sap_announcer.h"

namespace {

TEST_F(SapBrowseTest, FollowsTheAnnouncer) {
  ASSERT_EQ(db_sap_browse_open(sap_, 1, SAP_GROUP_AES67), AUD_SUCCESS);
  daved_hostsim::SapAnnouncer announcer({"127.0.0.1", "", 3600});
  ASSERT_TRUE(announcer.start());
  daved_hostsim::SapSession plain;
  plain.name = "Stage box";
  // The redundant session is described with two media and has one word of authentication data,
  // which the header check must skip to reach the SDP.
  daved_hostsim::SapSession dup;
  dup.name = "Redundant";
  dup.session_id = 2;
  dup.redundant = true;
  dup.auth_words = 1;
  const int a = announcer.add_session(plain);
  announcer.add_session(dup);
  announcer.announce_now();
  ASSERT_TRUE(daved_test::step_until(
      runtime_, [&] { return descriptions() == 2; }, 30000));
  const sdp_descriptor *d = nullptr;
  // The order in the network is not assumed, so the redundant session is looked up by its name.
  for (uint32_t i = 0; i < 2; ++i) {
    const sdp_descriptor *x = sdp_parsed_buffer__get(db_browse_network_sdp_descriptor_at_index(net_, i)->sdp);
    if (std::string(x->session_name) == "Redundant") {
      d = x;
    }
  }
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->num_media, 2);
  EXPECT_EQ(d->media[1].port, 5006);
  EXPECT_EQ(d->media[0].sample_rate, 48000u);
  announcer.new_version(a);
  // Cleared before the runtime is stepped again, so the change waited for comes from the new
  // version.
  g_changes.clear();
  ASSERT_TRUE(daved_test::step_until(
      runtime_, [&] { return !g_changes.empty(); }, 30000));
  // The new version replaces the held description, so the count stays at two.
  EXPECT_EQ(descriptions(), 2u);
  announcer.remove_session(a);
  ASSERT_TRUE(daved_test::step_until(
      runtime_, [&] { return descriptions() == 1; }, 30000));
  announcer.send_raw({0x20, 0, 0, 0, 1, 2, 3, 4, 5});  // malformed: dropped
  // The redundant session is still held, so 20 more make 21; a session made from the malformed
  // packet would raise the number.
  announcer.flood(20);
  ASSERT_TRUE(daved_test::step_until(
      runtime_, [&] { return descriptions() == 21; }, 30000));
}

}  // namespace
