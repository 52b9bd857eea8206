// The browse result tree: order, limits, change reports, cascades, slots,
// stream description versions and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_browse_network.h"

namespace {

// One callback flattened into plain values. The tests read reports after the nodes behind them
// have been removed, so the name is copied and no node pointer is kept.
struct Report {
  int type;
  std::string name;
  db_node_change_t change;
  // Filled for device nodes; it stays 0 for channels, labels and stream descriptions.
  uint32_t reporting_type;
};

// Filled by on_node in the order the callbacks come, and emptied by SetUp. Tests also clear it
// just before a step whose reports they count, so that the indices start at 0 there.
std::vector<Report> g_reports;

// Appends one Report per callback. The browse argument is not used: the fixture drives the result
// tree directly, with no browse running.
void on_node(db_browse *, const db_node_t *node, db_node_change_t change) {
  Report r{node->type, "", change, 0};
  switch (node->type) {
    case DB_NODE_TYPE_DEVICE:
      r.name = node->node.device->name;
      // Has to be read while the callback runs: the device's own field is 0 again afterwards, as
      // AddedUnchangedModifiedAndHostNames checks.
      r.reporting_type = node->node.device->reporting_type;
      break;
    case DB_NODE_TYPE_CHANNEL:
      r.name = node->node.channel->canonical_name;
      break;
    case DB_NODE_TYPE_LABEL:
      r.name = node->node.label->name;
      break;
    // Whatever is not a device, channel or label is read as a stream description, so a further
    // node type needs its own case here before the union is read.
    default:
      r.name = node->node.sdp_descriptor->name;
  }
  g_reports.push_back(r);
}

class BrowseNetworkTest : public ::testing::Test {
 protected:
  // Prepares the configuration but no tree, because the advert types and the number of networks
  // differ from test to test; each test calls make() first.
  void SetUp() override {
    db_browse_config_init_defaults(&config_);
    g_reports.clear();
  }
  // The failure hook is switched off first, as AllocationFailureLeavesTheTreeAsItWas ends with it
  // set and the setting would otherwise carry over into the next test.
  void TearDown() override {
    db_browse_network_test_fail_allocation(0);
    db_browse_network_delete(net_);
  }
  // The network count has to be in config_ before the tree is built from it. The callback is set
  // before anything is added, so the first add is already reported.
  void make(db_browse_types types, uint32_t networks = 1) {
    config_.num_networks = networks;
    net_ = db_browse_network_new(&config_, types);
    ASSERT_NE(net_, nullptr);
    db_browse_network_set_node_changed_callback(net_, on_node);
  }
  // Host name and process id are fixed, so two calls with the same name, network and port carry
  // the same advert and the second counts as unchanged. A test makes a modification by passing
  // another port.
  aud_error_t add_conmon(const char *name, uint32_t net = 0, uint16_t port = 8800, int *changed = nullptr) {
    daved_advert_txt_cmcp cmcp{};
    // Marks the process id as the field this record carries.
    cmcp.present = DAVED_ADVERT_CMCP_PROCESS;
    cmcp.device.process_id = 7;
    return db_browse_network_add_conmon_device_on_network(net_, net, name, "host-1.local.", nullptr, port,
                                                          &cmcp, changed);
  }
  // Lists the names in index order, so comparing the result with a literal vector checks the
  // sorting as well as the content.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (unsigned i = 0; i < db_browse_network_get_num_devices(net_); ++i) {
      out.push_back(db_browse_device_get_name(db_browse_network_device_at_index(net_, i)));
    }
    return out;
  }
  db_browse_config config_{};
  db_browse_network *net_ = nullptr;
};

TEST_F(BrowseNetworkTest, DevicesSortWithoutCaseAndOneNameIsOneDevice) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  // Four adds leave three devices: DEV-A matches Dev-A when case is ignored, and the spelling that
  // came first is kept.
  for (const char *n : {"dev-b", "Dev-A", "dev-c", "DEV-A"}) {
    ASSERT_EQ(add_conmon(n), AUD_SUCCESS);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Dev-A", "dev-b", "dev-c"}));
  ASSERT_EQ(g_reports.size(), 4u);
  EXPECT_EQ(g_reports[3].change, DB_NODE_CHANGE_UNCHANGED);  // DEV-A found Dev-A
  // Removal needs the exact name.
  EXPECT_EQ(db_browse_network_remove_conmon_device_on_network(net_, 0, "dev-a", nullptr),
            DB_BROWSE_ERR_NO_DEVICE);
  EXPECT_EQ(db_browse_network_remove_conmon_device_on_network(net_, 0, "Dev-A", nullptr), AUD_SUCCESS);
  EXPECT_EQ(names(), (std::vector<std::string>{"dev-b", "dev-c"}));
  // Two devices remain at indices 0 and 1, so 2 is the first index past the end and gives null,
  // not an error.
  EXPECT_EQ(db_browse_network_device_at_index(net_, 2), nullptr);
  EXPECT_EQ(db_browse_network_device_at_index(nullptr, 0), nullptr);
  EXPECT_EQ(db_browse_network_get_num_devices(nullptr), 0u);
  EXPECT_EQ(db_browse_device_get_name(nullptr), nullptr);
}

TEST_F(BrowseNetworkTest, NinthDeviceDoublesArrayAndNameLimit) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  // Eight devices just fill the initial capacity of 8; the ninth, d8, then takes it to 16.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(add_conmon(("d" + std::to_string(i)).c_str()), AUD_SUCCESS);
  }
  EXPECT_EQ(db_browse_network_get_device_capacity(net_), 8u);
  ASSERT_EQ(add_conmon("d8"), AUD_SUCCESS);
  EXPECT_EQ(db_browse_network_get_device_capacity(net_), 16u);
  // 31 characters is the longest device name. The one of 32 is refused, not cut, and leaves
  // nothing behind: the final count of 10 is 8 + d8 + the name of 31.
  EXPECT_EQ(add_conmon(std::string(32, 'x').c_str()), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(add_conmon(std::string(31, 'x').c_str()), AUD_SUCCESS);
  EXPECT_EQ(db_browse_network_get_num_devices(net_), 10u);
}

TEST_F(BrowseNetworkTest, AddedUnchangedModifiedAndHostNames) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE);
  int changed = 0;
  ASSERT_EQ(add_conmon("mic", 0, 8800, &changed), AUD_SUCCESS);
  EXPECT_EQ(changed, 1);
  // Cleared by hand, so a 0 after the repeated add means that this call did not raise the flag.
  changed = 0;
  ASSERT_EQ(add_conmon("mic", 0, 8800, &changed), AUD_SUCCESS);
  EXPECT_EQ(changed, 0);
  ASSERT_EQ(add_conmon("mic", 0, 8801, &changed), AUD_SUCCESS);
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].change, DB_NODE_CHANGE_ADDED);
  EXPECT_EQ(g_reports[0].reporting_type, DB_BROWSE_TYPE_CONMON_DEVICE);
  EXPECT_EQ(g_reports[1].change, DB_NODE_CHANGE_UNCHANGED);
  EXPECT_EQ(g_reports[2].change, DB_NODE_CHANGE_MODIFIED);
  const db_browse_device *d = db_browse_network_find_device(net_, "mic");
  ASSERT_NE(d, nullptr);
  // The short host name is the part before the first dot of "host-1.local."; fqdn keeps the full
  // text.
  EXPECT_STREQ(d->host_name, "host-1");
  EXPECT_STREQ(d->fqdn.data, "host-1.local.");
  EXPECT_EQ(d->conmon.port, 8801);
  EXPECT_EQ(d->conmon.instance.process_id, 7);
  // Outside a callback no advert type is being reported, so the field reads 0.
  EXPECT_EQ(d->reporting_type, 0u);
  // A new host name is a change too; the last removal clears it.
  ASSERT_EQ(db_browse_network_add_conmon_device_on_network(net_, 0, "mic", "other.local.", nullptr, 8801,
                                                           nullptr, nullptr),
            AUD_SUCCESS);
  EXPECT_EQ(g_reports.back().change, DB_NODE_CHANGE_MODIFIED);
  EXPECT_STREQ(d->host_name, "other");
}

TEST_F(BrowseNetworkTest, TwoNetworksAndTheLoopbackSlot) {
  // Two configured networks take slots 0 and 1; the index equal to the network count, here 2, is
  // the slot after them.
  make(DB_BROWSE_TYPE_CONMON_DEVICE, 2);
  ASSERT_EQ(add_conmon("mic", 0), AUD_SUCCESS);
  ASSERT_EQ(add_conmon("mic", 1), AUD_SUCCESS);
  ASSERT_EQ(add_conmon("mic", 2), AUD_SUCCESS);  // the pseudo-network
  // The pointer is read again after the removal on network 0, which is valid because the device is
  // still listed. It must not be used once the last advert has gone.
  const db_browse_device *d = db_browse_network_find_device(net_, "mic");
  // 4 is the ConMon device bit; each slot keeps its own flags for the same device.
  EXPECT_EQ(d->advert_flags_by_slot[0], 4u);
  EXPECT_EQ(d->advert_flags_by_slot[1], 4u);
  EXPECT_EQ(d->advert_flags_by_slot[2], 4u);
  g_reports.clear();
  int changed = 0;
  // Slots 1 and 2 still hold the device, so losing slot 0 is a modification and the ConMon data
  // stays.
  EXPECT_EQ(db_browse_network_remove_conmon_device_on_network(net_, 0, "mic", &changed), AUD_SUCCESS);
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].change, DB_NODE_CHANGE_MODIFIED);
  EXPECT_EQ(d->conmon.port, 8800);  // still advertised elsewhere
  // Not advertised on network 0 any more: nothing happens.
  changed = 0;
  EXPECT_EQ(db_browse_network_remove_conmon_device_on_network(net_, 0, "mic", &changed), AUD_SUCCESS);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(g_reports.size(), 1u);
  // This form names no advert type. Clearing slot 1 leaves slot 2 as the last holder, and clearing
  // that one removes the device.
  EXPECT_EQ(db_browse_network_remove_device_on_network(net_, 1, "mic", nullptr), AUD_SUCCESS);
  EXPECT_EQ(db_browse_network_remove_device_on_network(net_, 2, "mic", nullptr), AUD_SUCCESS);
  EXPECT_EQ(g_reports.back().change, DB_NODE_CHANGE_REMOVED);
  EXPECT_EQ(db_browse_network_get_num_devices(net_), 0u);
}

TEST_F(BrowseNetworkTest, RemovingOneTypeZeroesOnlyItsFields) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_MEDIA_DEVICE);
  daved_advert_txt_arcp arcp{};
  // The patch number is non-zero here so that the 0 expected after the removal proves that the
  // field was cleared.
  arcp.arcp_vers = {2, 8, 13};
  ASSERT_EQ(db_browse_network_add_media_device_on_network(net_, 0, "mic", "h.local.", nullptr, 4440, &arcp,
                                                          nullptr),
            AUD_SUCCESS);
  // The second advert names another host, and its name replaces "h" on the shared device.
  ASSERT_EQ(add_conmon("mic"), AUD_SUCCESS);
  ASSERT_EQ(db_browse_network_remove_media_device_on_network(net_, 0, "mic", nullptr), AUD_SUCCESS);
  const db_browse_device *d = db_browse_network_find_device(net_, "mic");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->media.port, 0);
  EXPECT_EQ(d->media.arcp_vers.patch, 0);
  EXPECT_EQ(d->conmon.port, 8800);
  // For a removal the reporting type is the type that went, not the one that remains.
  EXPECT_EQ(g_reports.back().reporting_type, DB_BROWSE_TYPE_MEDIA_DEVICE);
  // The host name came from the ConMon advert, which is still present, so removing the media
  // advert does not clear it.
  EXPECT_STREQ(d->host_name, "host-1");
}

TEST_F(BrowseNetworkTest, ChannelsLabelsAndCascades) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_MEDIA_CHANNEL);
  daved_formats f{};
  f.sample_rate = 48000;
  ASSERT_EQ(add_conmon("mic"), AUD_SUCCESS);
  ASSERT_EQ(db_browse_network_add_media_channel_on_network(net_, 0, "mic", "ch1", 1, &f, nullptr),
            AUD_SUCCESS);
  // The same id again on the same network neither reports nor renames.
  g_reports.clear();
  ASSERT_EQ(db_browse_network_add_media_channel_on_network(net_, 0, "mic", "renamed", 1, &f, nullptr),
            AUD_SUCCESS);
  EXPECT_TRUE(g_reports.empty());
  // The label carries channel id 1 and is filed under the existing channel ch1; that is the one
  // label counted on channels[0] below.
  ASSERT_EQ(db_browse_network_add_media_label_on_network(net_, 0, "mic", "lab", 1, &f, nullptr), AUD_SUCCESS);
  EXPECT_EQ(db_browse_network_add_media_label_on_network(net_, 0, "mic", std::string(32, 'l').c_str(), 1, &f,
                                                         nullptr),
            AUD_ERR_INVALIDPARAMETER);
  // A channel name longer than 31 characters is cut.
  ASSERT_EQ(db_browse_network_add_media_channel_on_network(net_, 0, "mic", std::string(40, 'c').c_str(), 2,
                                                           &f, nullptr),
            AUD_SUCCESS);
  const db_browse_device *d = db_browse_network_find_device(net_, "mic");
  ASSERT_EQ(d->num_channels, 2u);
  // 40 characters become 31. Labels differ: one of 32 was refused above.
  EXPECT_EQ(std::strlen(d->channels[1]->canonical_name), 31u);
  EXPECT_EQ(d->channels[0]->num_labels, 1u);
  // The last device advert goes: the device stays for its channels.
  g_reports.clear();
  ASSERT_EQ(db_browse_network_remove_conmon_device_on_network(net_, 0, "mic", nullptr), AUD_SUCCESS);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].change, DB_NODE_CHANGE_MODIFIED);
  // The channel is found by its stored name, so the removal passes the 31 characters that were
  // kept, not the 40 that were advertised.
  ASSERT_EQ(db_browse_network_remove_media_channel_or_label_on_network(net_, 0, "mic",
                                                                       std::string(31, 'c').c_str(), nullptr),
            AUD_SUCCESS);
  // Channel 1 keeps its label, so removing its own advert only modifies it.
  g_reports.clear();
  ASSERT_EQ(db_browse_network_remove_media_channel_or_label_on_network(net_, 0, "mic", "ch1", nullptr),
            AUD_SUCCESS);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].change, DB_NODE_CHANGE_MODIFIED);
  // The label was the last thing: label, channel and device go in that order.
  g_reports.clear();
  ASSERT_EQ(db_browse_network_remove_media_channel_or_label_on_network(net_, 0, "mic", "lab", nullptr),
            AUD_SUCCESS);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].type, DB_NODE_TYPE_LABEL);
  EXPECT_EQ(g_reports[1].type, DB_NODE_TYPE_CHANNEL);
  EXPECT_EQ(g_reports[2].type, DB_NODE_TYPE_DEVICE);
  for (const auto &r : g_reports) {
    EXPECT_EQ(r.change, DB_NODE_CHANGE_REMOVED);
  }
  EXPECT_EQ(db_browse_network_get_num_devices(net_), 0u);
  // The cascade took the device too, so the same removal now fails at the device lookup.
  EXPECT_EQ(db_browse_network_remove_media_channel_or_label_on_network(net_, 0, "mic", "lab", nullptr),
            DB_BROWSE_ERR_NO_DEVICE);
}

TEST_F(BrowseNetworkTest, AllocationFailureLeavesTheTreeAsItWas) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_MEDIA_CHANNEL);
  daved_formats f{};
  // Eight devices fill the initial array, so the first new device also needs the array to grow,
  // which puts that allocation among those made to fail.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(add_conmon(("d" + std::to_string(i)).c_str()), AUD_SUCCESS);
  }
  // Each allocation a new device with a channel and a label needs, failing in turn.
  for (unsigned n = 1; n <= 6; ++n) {
    g_reports.clear();
    // Makes the n-th allocation from here fail; 0 switches the hook off.
    db_browse_network_test_fail_allocation(n);
    const aud_error_t err =
        db_browse_network_add_media_label_on_network(net_, 0, "new", "lab", 1, &f, nullptr);
    // Switched off before the outcome is looked at, so that a count not yet reached cannot strike
    // the clean-up removal.
    db_browse_network_test_fail_allocation(0);
    if (err == AUD_SUCCESS) {
      // The add needed fewer than n allocations and succeeded. Removing its only label takes the
      // channel and the device along, so the next round starts from eight devices again.
      ASSERT_EQ(db_browse_network_remove_media_channel_or_label_on_network(net_, 0, "new", "lab", nullptr),
                AUD_SUCCESS);
      continue;
    }
    EXPECT_EQ(err, AUD_ERR_NOMEMORY) << n;
    EXPECT_EQ(db_browse_network_get_num_devices(net_), 8u) << n;
    // Whatever was reported added was reported removed again.
    int balance = 0;
    // If the device and the channel were reported added before the label failed, two removals must
    // follow: 2 - 2 = 0. Unchanged and modified reports count 0.
    for (const auto &r : g_reports) {
      balance += r.change == DB_NODE_CHANGE_ADDED ? 1 : (r.change == DB_NODE_CHANGE_REMOVED ? -1 : 0);
    }
    EXPECT_EQ(balance, 0) << n;
  }
  db_browse_network_test_fail_allocation(1);
  EXPECT_EQ(add_conmon("d9"), AUD_ERR_NOMEMORY);
  EXPECT_EQ(names().size(), 8u);
}

// Builds a minimal description with the fixed session id 77. The version orders descriptions of
// one session, and another origin address makes it another session.
std::string sdp_text(uint64_t version, const char *name = "stream", const char *origin = "10.0.0.9") {
  return "v=0\r\no=- 77 " + std::to_string(version) + " IN IP4 " + origin + "\r\ns=" + name + "\r\nt=0 0\r\n";
}

// The caller owns the result. A successful add takes it over, while after AUD_ERR_DONE the test
// still has to delete it. EXPECT is used because a gtest ASSERT cannot stand in a function that
// returns a value.
sdp_parsed_buffer *parsed(const std::string &text) {
  sdp_parsed_buffer *b = nullptr;
  EXPECT_EQ(sdp_parsed_buffer__new(text.data(), text.size(), &b), AUD_SUCCESS);
  return b;
}

TEST_F(BrowseNetworkTest, StreamDescriptionVersions) {
  make(DB_BROWSE_TYPE_SAP);
  ASSERT_EQ(db_browse_network_add_sdp_on_network(net_, 0, "a1", parsed(sdp_text(5)), nullptr), AUD_SUCCESS);
  // Same name and origin: a newer version replaces the description, the same
  // or an older one is already known.
  for (uint64_t v : {5u, 4u}) {
    sdp_parsed_buffer *b = parsed(sdp_text(v));
    EXPECT_EQ(db_browse_network_add_sdp_on_network(net_, 0, "a1", b, nullptr), AUD_ERR_DONE);
    sdp_parsed_buffer__delete(b);
  }
  g_reports.clear();
  // Version 6 is above the 5 on file, so the description is replaced in place and reported as
  // modified.
  ASSERT_EQ(db_browse_network_add_sdp_on_network(net_, 0, "a1", parsed(sdp_text(6)), nullptr), AUD_SUCCESS);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].change, DB_NODE_CHANGE_MODIFIED);
  // Same session under another name: a lower version is refused, an equal
  // one replaces it, reported only when the text differs.
  sdp_parsed_buffer *old = parsed(sdp_text(5));
  EXPECT_EQ(db_browse_network_add_sdp_on_network(net_, 0, "b2", old, nullptr), AUD_ERR_DONE);
  sdp_parsed_buffer__delete(old);
  g_reports.clear();
  int changed = 0;
  // Version 6 again with the same text: the entry is renamed from a1 to b2 and the changed flag is
  // set, though no node change is reported.
  ASSERT_EQ(db_browse_network_add_sdp_on_network(net_, 0, "b2", parsed(sdp_text(6)), &changed), AUD_SUCCESS);
  EXPECT_TRUE(g_reports.empty());
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(db_browse_network_get_num_sdp_descriptors(net_), 1u);
  EXPECT_STREQ(db_browse_network_sdp_descriptor_at_index(net_, 0)->name, "b2");
  // Another origin is another description.
  ASSERT_EQ(
      db_browse_network_add_sdp_on_network(net_, 0, "b2", parsed(sdp_text(1, "s", "10.0.0.8")), nullptr),
      AUD_SUCCESS);
  // Version 1 is below 6 but is accepted, since versions are compared within one session only.
  // Both entries are now named b2, so a name need not be unique here.
  EXPECT_EQ(db_browse_network_get_num_sdp_descriptors(net_), 2u);
  // Removal by key refuses an older key; by name alone.
  db_browse_sdp_session_key key{77, 5, 2, 0x0A000009};
  EXPECT_EQ(db_browse_network_remove_sdp_on_network(net_, 0, nullptr, &key, nullptr), DB_BROWSE_ERR_NO_SDP);
  key.session_version = 6;
  EXPECT_EQ(db_browse_network_remove_sdp_on_network(net_, 0, nullptr, &key, nullptr), AUD_SUCCESS);
  EXPECT_EQ(db_browse_network_remove_sdp_on_network(net_, 0, "b2", nullptr, nullptr), AUD_SUCCESS);
  EXPECT_EQ(db_browse_network_remove_sdp_on_network(net_, 0, "b2", nullptr, nullptr), DB_BROWSE_ERR_NO_SDP);
  EXPECT_EQ(db_browse_network_remove_sdp_on_network(net_, 0, nullptr, nullptr, nullptr),
            AUD_ERR_INVALIDPARAMETER);
}

TEST_F(BrowseNetworkTest, ClearReportsOnlyWhenAsked) {
  make(DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_SAP);
  ASSERT_EQ(add_conmon("a"), AUD_SUCCESS);
  ASSERT_EQ(add_conmon("b"), AUD_SUCCESS);
  ASSERT_EQ(db_browse_network_add_sdp_on_network(net_, 0, "s", parsed(sdp_text(1)), nullptr), AUD_SUCCESS);
  g_reports.clear();
  db_browse_network_clear(net_, 1);
  // Two devices and one stream description make three reports.
  EXPECT_EQ(g_reports.size(), 3u);
  // The tree can be filled again after a clear, which gives the silent clear below something to
  // remove.
  ASSERT_EQ(add_conmon("a"), AUD_SUCCESS);
  g_reports.clear();
  db_browse_network_clear(net_, 0);
  EXPECT_TRUE(g_reports.empty());
  EXPECT_EQ(db_browse_network_get_num_devices(net_), 0u);
}

}  // namespace
