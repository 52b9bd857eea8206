// Browsing through a Domain Manager: the stack logged in to the fake Domain
// Manager in a managed domain with device and SDP lookups (policy 0x2 | 0x8),
// whose lookups are answered with the simulated devices' records and SDP
// sessions, and which pushes devices and sessions as they come, change and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "TlsVerify.h"
#include "dapi.h"
#include "dapi_auth.h"
#include "dapi_core.h"
#include "daved_domain_handler.h"
#include "db_browse.h"
#include "db_domain_browse.h"
#include "ddm_channel_server.h"
#include "ddm_lookup_responder.h"
#include "fake_dns_sd.h"
#include "fake_domain_manager.h"
#include "sap_announcer.h"
#include "stack_stepper.h"
#include "test_pki.h"

namespace {

using daved_hostsim::SimDevice;
using hostsim::DdmChannelSession;
using hostsim::DdmDomain;

// One reported node change. The name is copied into a string, so an entry stays readable after the
// browse has dropped the node it came from.
struct Change {
  std::string name;
  int type;
  db_node_change_t change;
  bool operator==(const Change &o) const { return name == o.name && type == o.type && change == o.change; }
};
// gtest finds this by argument-dependent lookup and uses it to show a Change in a failed
// comparison, in place of raw bytes.
void PrintTo(const Change &c, std::ostream *os) {
  *os << c.name << " type " << c.type << " change " << c.change;
}
// The callbacks receive no pointer to the fixture, so they record into globals. These outlive a
// single test, which is why browse_in_studio() empties them before it makes a browse.
std::vector<Change> g_changes;
int g_network_changed = 0;

// Node types other than devices and SDP descriptors are recorded with an empty name, so that the
// wrong union member is not read.
void on_node(db_browse *, const db_node_t *node, db_node_change_t change) {
  const char *name = node->type == DB_NODE_TYPE_DEVICE           ? node->node.device->name
                     : node->type == DB_NODE_TYPE_SDP_DESCRIPTOR ? node->node.sdp_descriptor->name
                                                                 : "";
  g_changes.push_back({name, node->type, change});
}
void on_network_changed(const db_browse *) {
  ++g_network_changed;
}

// The second argument runs 1, 2, 3 and then starts again, so device 4 gets the same one as device
// 1. The address ends in 10 + n: device 2 is at 10.10.0.12.
SimDevice device_on_network(int n) {
  SimDevice d = SimDevice::numbered(n, (n - 1) % 3 + 1);
  d.networks = {{0, "10.10.0." + std::to_string(10 + n)}};
  return d;
}

// Joins a real client stack to a fake Domain Manager. The test steps the client through rt_, while
// the server hands incoming frames to lookups_ on its own thread. Tests therefore set the
// simulated records first, call browse_in_studio(), and then step until the effect of a lookup or
// push shows.
class BrowseDdmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto &pki = daved_test::TestPki::get();
    // Makes the test PKI the client's built-in trust before any connection is tried. The identity
    // given to both the HTTPS and the channel side below comes from the same PKI. TearDown()
    // passes nulls here, as the setting is not held by the fixture.
    dapi_auth__set_builtin_trust_for_testing(pki.builtinRoot.certPem().c_str(),
                                             pki.v1PinLeaf.fingerprint().c_str());
    dm_.setCredentials("user", "secret", "token-1");
    // The same token goes to the HTTPS login and to the channel configuration, so the two sides
    // must be changed together.
    config_.token = "token-1";
    DdmDomain d;
    d.id16 = 10;
    // browse_in_studio() selects the domain by this same uuid; a change here has to be made there
    // too.
    d.uuid = hostsim::ddm_uuid_of(0xA1);
    d.name = "studio";
    d.ptp_v1_subdomain = "_DFLT";
    d.role_name = "Operator";
    d.policy_flags = 0x4 | 0x8;  // on the wire bits 1 and 2 swap: domain policy 0x2 | 0x8
    d.access_policy = 1;
    d.caps = {0x05, 0x00, 0x00, 0x10};
    d.valid_caps = {0x07, 0x00, 0x00, 0x10};
    config_.domains = {d};
    config_.protocol_version = 2;
    hostsim::FakeDomainManager::Identity id = {pki.builtinLeaf.certPem(), pki.builtinLeaf.keyPem()};
    dm_.setHttpsIdentity(id);
    dm_.setChannelIdentity(id);
    dm_.setChannelProtocolVersions({2});
    dm_.onHttp("GET", "/dapi", [](const hostsim::FakeHttpRequest &) {
      return hostsim::FakeHttpResponse{200, "application/json", "[\"v2\"]"};
    });
    server_ = std::make_unique<hostsim::DdmChannelServer>(dm_, config_);
    // The handler captures the fixture, so the server must have stopped calling it before lookups_
    // is destroyed.
    server_->set_ddp_handler(
        [this](DdmChannelSession &s, const std::vector<uint8_t> &p) { lookups_.handle(s, p); });
    // Started once identities, versions and handlers are in place, since from here on the server's
    // thread may use them.
    dm_.start();
    ASSERT_EQ(dapi_new(&api_), AUD_SUCCESS);
    rt_ = dapi_get_runtime(api_);
  }
  void TearDown() override {
    // The browse was made on the environment of api_, so it has to go before api_ does.
    db_browse_delete(browse_);
    dapi_delete(api_);
    dm_.stop();  // its thread hands frames to the lookups, which go first
    dapi_auth__set_builtin_trust_for_testing(nullptr, nullptr);
  }
  // A browse of these types, started, logged in and moved into the managed domain.
  bool browse_in_studio(db_browse_types types, const char *maker_filter = nullptr) {
    g_changes.clear();
    g_network_changed = 0;
    if (db_browse_new(dapi_get_env(api_), types, &browse_) != AUD_SUCCESS) {
      return false;
    }
    // The filter is set before the start so that the first lookup query already carries it.
    daved_id64 maker{};
    if (maker_filter != nullptr && (!daved_id64_from_dnssd_text(&maker, maker_filter) ||
                                    db_browse_set_id64_filter(browse_, &maker) != AUD_SUCCESS)) {
      return false;
    }
    db_browse_set_node_changed_callback(browse_, on_node);
    db_browse_set_network_changed_callback(browse_, on_network_changed);
    db_browse_config config;
    db_browse_config_init_defaults(&config);
    config.interface_indexes[0] = 1;  // loopback: SAP, made in the ad-hoc domain, needs a known interface
    // The browse starts before the login, thus still in the ad-hoc domain. The managed domain's
    // sub-browsers come with the domain change at the end of this method, so these tests also pass
    // through that switch.
    if (db_browse_start_config(browse_, &config) != AUD_SUCCESS || !connect()) {
      return false;
    }
    daved_domain_uuid studio;
    const auto bytes = hostsim::ddm_uuid_of(0xA1);
    std::memcpy(studio.data, bytes.data(), sizeof studio.data);
    return daved_domain_handler_set_current_domain_by_uuid(dapi_get_domain_handler(api_), studio) ==
           AUD_SUCCESS;
  }
  // Steps the client's runtime until the condition holds or the time is up, and returns whether it
  // held. The client makes no progress between such calls, so conditions must be waited for here
  // and not in a plain loop.
  bool step_until(const std::function<bool()> &done, int ms = 20000) {
    return daved_test::step_until(rt_, done, ms);
  }
  // Points the client at the fake server by hand, logs in and waits up to 60 seconds for the
  // connected state. The result is returned and not asserted, so that browse_in_studio() can give
  // up early.
  bool connect() {
    daved_domain_handler *h = dapi_get_domain_handler(api_);
    EXPECT_EQ(daved_domain_handler_set_manual_ddm(h, "localhost", dm_.httpsPort()), AUD_SUCCESS);
    EXPECT_EQ(daved_domain_handler_connect(h, "user", "secret"), AUD_SUCCESS);
    return daved_test::step_until(
        rt_, [&] { return daved_domain_handler_get_state(h) == DDH_STATE_CONNECTED; }, 60000);
  }

  daved_test::ClockOffsetGuard clock_guard_;
  daved_test::FakeDnsSd fake_dns_sd_;
  // Members are destroyed in reverse order, so lookups_ goes before server_ and dm_. The explicit
  // stop in TearDown() is what keeps a late frame from reaching a destroyed responder.
  hostsim::FakeDomainManager dm_;
  DdmChannelSession::Config config_;
  std::unique_ptr<hostsim::DdmChannelServer> server_;
  daved_hostsim::DdmLookupResponder lookups_;
  dapi *api_ = nullptr;
  // Borrowed from api_ and valid just as long as it; TearDown() does not free it separately.
  daved_runtime *rt_ = nullptr;
  db_browse *browse_ = nullptr;
};

TEST_F(BrowseDdmTest, DevicesComeFromTheDomainManagersLookup) {
  // Set before the browse exists, so the first lookup already finds all three: one record comes
  // with the answer and the other two as pushes.
  lookups_.set_devices({device_on_network(1), device_on_network(2), device_on_network(3)});
  ASSERT_TRUE(browse_in_studio(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_MEDIA_DEVICE));
  db_browse_network *net = db_browse_get_network(browse_);
  ASSERT_TRUE(step_until([&] { return db_browse_network_get_num_devices(net) == 3; }))
      << "devices " << db_browse_network_get_num_devices(net) << ", lookup state "
      << db_domain_browse_get_state(db_browse_get_domain_browse(browse_)) << ", registers seen "
      << lookups_.registers();
  ASSERT_NE(db_browse_get_domain_browse(browse_), nullptr);
  // Ad-hoc browsing must have ended with the domain change; otherwise devices could also be found
  // by a way other than the lookup.
  EXPECT_EQ(db_domain_browse_get_state(db_browse_get_domain_browse(browse_)), DB_DOMAIN_STATE_REGISTERED);
  EXPECT_EQ(db_browse_get_adhoc(browse_), nullptr);
  EXPECT_EQ(lookups_.registers(), 1);
  const db_browse_device *d = db_browse_network_find_device(net, "dravel-02");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->address, 0x0A0A000Cu);  // 10.10.0.12, the routing address
  // Bits for ARCP and ConMon; with the via service added, the next test expects 0x25.
  EXPECT_EQ(d->advert_flags_by_slot[0], 0x05u);
  EXPECT_EQ(d->conmon.instance.process_id, 3);
  EXPECT_EQ(d->media.arcp_vers.patch, 13);
  EXPECT_STREQ(d->host_name, "dravel-02");
  // The two records after the first came as pushes, each answered with status 0.
  ASSERT_TRUE(step_until([&] { return lookups_.push_answers().size() == 2; }, 30000));
  EXPECT_EQ(lookups_.push_answers(), (std::vector<uint16_t>{0, 0}));
  // Stopping the browse deregisters the lookup.
  db_browse_stop(browse_);
  ASSERT_TRUE(step_until([&] { return lookups_.deregisters() == 1; }, 10000));
  EXPECT_EQ(lookups_.open_lookups(), 0u);
}

TEST_F(BrowseDdmTest, PushedDevicesComeChangeAndGo) {
  // Only the first device offers via, so its flags are 0x05 plus 0x20, while dravel-02 in the same
  // browse keeps 0x05.
  SimDevice with_via = device_on_network(1);
  with_via.via_port = 4500;
  lookups_.set_devices({with_via, device_on_network(2)});
  ASSERT_TRUE(browse_in_studio(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_MEDIA_DEVICE |
                               DB_BROWSE_TYPE_VIA_DEVICE));
  db_browse_network *net = db_browse_get_network(browse_);
  ASSERT_TRUE(step_until([&] { return db_browse_network_get_num_devices(net) == 2; }));
  const db_browse_device *d = db_browse_network_find_device(net, "sferon-01");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->advert_flags_by_slot[0], 0x25u);  // ARCP, ConMon and via
  EXPECT_EQ(d->via.port, 4500);
  EXPECT_EQ(d->via.instance.process_id, 2);
  EXPECT_EQ(d->via.current_version.minor, 2);
  EXPECT_EQ(db_browse_network_find_device(net, "dravel-02")->advert_flags_by_slot[0], 0x05u);

  // One push and what must follow from it: the device count afterwards and one change that must be
  // among those reported. The steps build on each other, with counts going 2, 3, 3, 2, so their
  // order matters.
  struct Step {
    const char *what;
    std::function<void()> act;
    size_t devices;
    Change expected;
  };
  // Same name as the device already listed, which makes it a modification and not an addition. The
  // extra TXT item changes its process id to 9, checked after the loop.
  SimDevice changed = device_on_network(2);
  changed.extra_conmon_txt = {"process=9"};
  const Step steps[] = {
      {"comes",
       [&] { lookups_.update_device(device_on_network(3)); },
       3,
       {"octrel-03", DB_NODE_TYPE_DEVICE, DB_NODE_CHANGE_ADDED}},
      {"changes",
       [&] { lookups_.update_device(changed); },
       3,
       {"dravel-02", DB_NODE_TYPE_DEVICE, DB_NODE_CHANGE_MODIFIED}},
      {"goes",
       [&] { lookups_.remove_device("sferon-01"); },
       2,
       {"sferon-01", DB_NODE_TYPE_DEVICE, DB_NODE_CHANGE_REMOVED}},
  };
  // Each push is answered after the client has filed it.
  ASSERT_TRUE(step_until([&] { return lookups_.push_answers().size() == 1; }, 30000));
  size_t answers = 1;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    g_changes.clear();
    g_network_changed = 0;
    step.act();
    ++answers;
    // Waits on the answer count and not on the number of devices, since the "changes" step leaves
    // that number at three and would pass before anything had happened.
    ASSERT_TRUE(step_until([&] { return lookups_.push_answers().size() == answers; }, 10000));
    EXPECT_EQ(lookups_.push_answers().back(), 0);
    EXPECT_EQ(db_browse_network_get_num_devices(net), step.devices);
    // One record reports per service: ARCP then ConMon.
    EXPECT_NE(std::find(g_changes.begin(), g_changes.end(), step.expected), g_changes.end());
    // However many node changes a push reports, the network callback comes once for it.
    EXPECT_EQ(g_network_changed, 1);
  }
  EXPECT_EQ(db_browse_network_find_device(net, "dravel-02")->conmon.instance.process_id, 9);

  // The Domain Manager ends the lookup: every device goes, reported, and no new lookup is made.
  g_changes.clear();
  lookups_.finish_lookups();
  ASSERT_TRUE(step_until([&] { return db_browse_network_get_num_devices(net) == 0; }, 10000));
  // Two devices are left after the steps, dravel-02 and octrel-03, and each is reported once on
  // removal even though it has more than one service.
  EXPECT_EQ(g_changes.size(), 2u);
  EXPECT_EQ(db_domain_browse_get_lookup_id(db_browse_get_domain_browse(browse_)), 0u);
  // Gives a repeated registration 200 ms to show itself; the count below must still be the first
  // one.
  daved_test::step_for(rt_, 200);
  EXPECT_EQ(lookups_.registers(), 1);
}

// The application's maker filter goes into the lookup query: the Domain Manager sends that maker's devices.
TEST_F(BrowseDdmTest, TheMakerFilterSelectsTheDevicesSent) {
  // Differs from its neighbours in name and maker, so that the maker alone can explain its absence
  // from the list.
  SimDevice other = device_on_network(2);
  other.name = "other-maker";
  other.manufacturer = "OtherMk";
  lookups_.set_devices({device_on_network(1), other, device_on_network(3)});
  // Two of the three devices match, one in the answer and one pushed, hence the single push answer
  // awaited below.
  ASSERT_TRUE(browse_in_studio(DB_BROWSE_TYPE_CONMON_DEVICE, "KestovAu"));
  db_browse_network *net = db_browse_get_network(browse_);
  ASSERT_TRUE(step_until([&] { return db_browse_network_get_num_devices(net) == 2; }));
  ASSERT_TRUE(step_until([&] { return lookups_.push_answers().size() == 1; }, 30000));
  // Renamed, yet still of the other maker. The update that follows for device 4 does match, so its
  // arrival shows that the lookup is alive and that the silence about this one comes from the
  // filter.
  other.name = "other-maker-2";
  lookups_.update_device(other);  // not followed: nothing is pushed
  lookups_.update_device(device_on_network(4));
  ASSERT_TRUE(step_until([&] { return lookups_.push_answers().size() == 2; }, 10000));
  // Leaves time for an unwanted push to arrive. Two answers must remain: one from the start and
  // one for sferon-04.
  daved_test::step_for(rt_, 200);
  EXPECT_EQ(lookups_.push_answers().size(), 2u);
  EXPECT_EQ(db_browse_network_get_num_devices(net), 3u);
  EXPECT_NE(db_browse_network_find_device(net, "sferon-04"), nullptr);
  EXPECT_EQ(db_browse_network_find_device(net, "other-maker"), nullptr);
}

// Covers the SDP lookup by itself. Since no device type is asked for, the browse makes no device
// lookup, even though the domain's policy would allow one.
TEST_F(BrowseDdmTest, SdpSessionsBecomeStreamDescriptions) {
  daved_hostsim::SapSession stage;
  stage.name = "Stage";
  stage.session_id = 5;
  // Copied from stage, then given a session id of its own. Being redundant, it is described with
  // two media sections, which the num_media check relies on.
  daved_hostsim::SapSession booth = stage;
  booth.name = "Booth";
  booth.session_id = 6;
  booth.redundant = true;
  using daved_hostsim::SapAnnouncer;
  // The lower-case key is what the descriptor and its change reports are named by; the capitalised
  // name is inside the SDP text and shows up as session_name.
  lookups_.set_sdp_sessions({{"stage", SapAnnouncer::description(stage) + "\n"},
                             {"booth", SapAnnouncer::description(booth) + "\n"}});
  ASSERT_TRUE(browse_in_studio(DB_BROWSE_TYPE_DDM_SDP));
  EXPECT_EQ(db_browse_get_domain_browse(browse_), nullptr);
  db_browse_network *net = db_browse_get_network(browse_);
  ASSERT_TRUE(step_until([&] { return db_browse_network_get_num_sdp_descriptors(net) == 2; }));
  // Searches by descriptor name and returns null when there is none. It is called afresh after an
  // update, because a descriptor found earlier need not outlive the replacement of its
  // description.
  auto find = [&](const std::string &name) -> const db_browse_sdp_descriptor * {
    for (uint32_t i = 0; i < db_browse_network_get_num_sdp_descriptors(net); ++i) {
      const db_browse_sdp_descriptor *s = db_browse_network_sdp_descriptor_at_index(net, i);
      if (name == s->name) {
        return s;
      }
    }
    return nullptr;
  };
  const db_browse_sdp_descriptor *s = find("booth");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->network, 1u);
  EXPECT_STREQ(sdp_parsed_buffer__get(s->sdp)->session_name, "Booth");
  EXPECT_EQ(sdp_parsed_buffer__get(s->sdp)->num_media, 2);

  // A newer version replaces the description; a session that goes is removed.
  g_changes.clear();
  // The session id stays at 5 and the key stays "stage", so the higher version arrives as a
  // modification of the listed session.
  stage.version = 2;
  stage.channels = 8;
  lookups_.add_sdp_session({"stage", SapAnnouncer::description(stage) + "\n"});
  ASSERT_TRUE(step_until([&] { return !g_changes.empty(); }, 10000));
  EXPECT_EQ(g_changes.back(), (Change{"stage", DB_NODE_TYPE_SDP_DESCRIPTOR, DB_NODE_CHANGE_MODIFIED}));
  EXPECT_EQ(sdp_parsed_buffer__get(find("stage")->sdp)->session_version, 2u);
  EXPECT_EQ(sdp_parsed_buffer__get(find("stage")->sdp)->media[0].channels, 8);
  lookups_.remove_sdp_session("booth");
  ASSERT_TRUE(step_until([&] { return db_browse_network_get_num_sdp_descriptors(net) == 1; }, 10000));
  EXPECT_EQ(g_changes.back(), (Change{"booth", DB_NODE_TYPE_SDP_DESCRIPTOR, DB_NODE_CHANGE_REMOVED}));
  // Three pushes in all: one of the two initial sessions, the newer "stage" and the removal of
  // "booth".
  ASSERT_TRUE(step_until([&] { return lookups_.push_answers().size() == 3; }, 30000));
  EXPECT_EQ(lookups_.push_answers(), (std::vector<uint16_t>{0, 0, 0}));

  db_browse_stop(browse_);
  ASSERT_TRUE(step_until([&] { return lookups_.deregisters() == 1; }, 10000));
  EXPECT_EQ(lookups_.open_lookups(), 0u);
}

TEST_F(BrowseDdmTest, ALostConnectionRemovesTheDevices) {
  lookups_.set_devices({device_on_network(1), device_on_network(2)});
  ASSERT_TRUE(browse_in_studio(DB_BROWSE_TYPE_CONMON_DEVICE));
  db_browse_network *net = db_browse_get_network(browse_);
  ASSERT_TRUE(step_until([&] { return db_browse_network_get_num_devices(net) == 2; }));
  // The first push must be answered before the fault is armed. Otherwise that answer would be the
  // next frame, and the channel would drop before device 3 was pushed.
  ASSERT_TRUE(step_until([&] { return lookups_.push_answers().size() == 1; }, 30000));
  // The Domain Manager drops the channel at the client's next frame: its answer to this push.
  g_changes.clear();
  server_->latest()->set_fault(DdmChannelSession::Fault::Drop);
  lookups_.update_device(device_on_network(3));
  // Starts from two devices, so reaching zero cannot be true before the drop has been handled.
  ASSERT_TRUE(step_until([&] { return db_browse_network_get_num_devices(net) == 0; }));
  // Without its Domain Manager the component falls back to the ad-hoc domain.
  EXPECT_EQ(db_browse_get_domain_browse(browse_), nullptr);
  EXPECT_NE(db_browse_get_adhoc(browse_), nullptr);
  // The client files a pushed device before it answers, so octrel-03 is still reported as added
  // although that very answer brings the channel down.
  const Change added{"octrel-03", DB_NODE_TYPE_DEVICE, DB_NODE_CHANGE_ADDED};
  const Change removed{"dravel-02", DB_NODE_TYPE_DEVICE, DB_NODE_CHANGE_REMOVED};
  EXPECT_NE(std::find(g_changes.begin(), g_changes.end(), added), g_changes.end());
  EXPECT_NE(std::find(g_changes.begin(), g_changes.end(), removed), g_changes.end());
  // Just one service is browsed here, so a device gives one report when it comes and one when it
  // goes: 1 + 3 = 4.
  EXPECT_EQ(g_changes.size(), 4u);  // one added, three removed
}

TEST_F(BrowseDdmTest, ARefusedLookupListsNothing) {
  lookups_.set_devices({device_on_network(1)});
  // Any register request is now answered with this non-zero status instead of records.
  lookups_.set_register_status(7);
  ASSERT_TRUE(browse_in_studio(DB_BROWSE_TYPE_CONMON_DEVICE));
  // The responder counts a registration even if it refuses it, so this shows that the request
  // arrived. The further 300 ms let the client take in the refusal before the empty list is
  // checked.
  ASSERT_TRUE(step_until([&] { return lookups_.registers() == 1; }));
  daved_test::step_for(rt_, 300);
  EXPECT_EQ(db_browse_network_get_num_devices(db_browse_get_network(browse_)), 0u);
  // The lookup is closed; the sub-browser waits for the domain to become usable again.
  EXPECT_EQ(db_domain_browse_get_lookup_id(db_browse_get_domain_browse(browse_)), 0u);
  EXPECT_EQ(lookups_.open_lookups(), 0u);
}

}  // namespace
