// Device and SDP records from Domain Manager lookups, handed to the domain
// sub-browsers' callbacks as the lookup registries deliver them; and the
// waiting state outside a managed domain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aud_env.h"
#include "db_browse.h"
#include "db_domain_browse.h"

namespace {

// Hands Domain Manager lookup records directly to the callbacks of the device and SDP sub-browsers
// and checks what arrives in the browse's network. The records are built from TXT data in DNS
// form, where each item follows a byte with its length. Both sub-browsers write into the same
// network, whose two callbacks note changes in globals that SetUp resets. Start and stop are
// tested only outside a managed domain, where the device sub-browser waits, yet it still takes
// records passed to it.
std::vector<uint8_t> txt(const std::vector<std::string> &items) {
  std::vector<uint8_t> out;
  for (const auto &i : items) {
    // One byte holds the length, so an item can have at most 255 bytes; "mf=KestovAu" is stored
    // behind the value 11.
    out.push_back(static_cast<uint8_t>(i.size()));
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

// The callbacks are plain functions without a context argument for the test, so they report
// through globals: a count for the network as a whole, and the changes to single nodes in the
// order they came.
int g_changed = 0;
std::vector<db_node_change_t> g_changes;
void on_network_changed(const db_browse *) {
  ++g_changed;
}
void on_node(db_browse *, const db_node_t *, db_node_change_t change) {
  g_changes.push_back(change);
}

class DomainBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_changed = 0;
    g_changes.clear();
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_), AUD_SUCCESS);
    ASSERT_EQ(db_browse_new(env_, 0x25 | DB_BROWSE_TYPE_DDM_SDP, &browse_), AUD_SUCCESS);
    // The network belongs to the browse, so TearDown never deletes it separately.
    net_ = db_browse_get_network(browse_);
    db_browse_set_network_changed_callback(browse_, on_network_changed);
    db_browse_set_node_changed_callback(browse_, on_node);
    db_browse_config_init_defaults(&config_);
    // The test makes its own sub-browsers on the browse's network to have pointers whose callbacks
    // it can call.
    ASSERT_EQ(db_domain_browse_new(browse_, 0x25, net_, nullptr, &domain_), AUD_SUCCESS);
    ASSERT_EQ(db_domain_sdp_browse_new(browse_, DB_BROWSE_TYPE_DDM_SDP, net_, nullptr, &sdp_), AUD_SUCCESS);
  }
  void TearDown() override {
    // Both sub-browsers use the browse and its network, so they go before the browse does.
    db_domain_browse_delete(domain_, 0);
    db_domain_sdp_browse_delete(sdp_, 0);
    db_browse_delete(browse_);
    aud_env_delete(env_);
  }
  // A record with details and the ARCP and ConMon services.
  ddp_domain_lookup_device record(const char *name) {
    // Zeroed first, so the services that are not filled in below have no TXT data and no port.
    ddp_domain_lookup_device r{};
    std::strcpy(r.name, name);
    r.details_present = 1;
    std::strcpy(r.host_name, "mic-host");
    r.routing_address.device_id = 0x0A000007;
    r.services_mask = DDP_LOOKUP_SERVICES_ARCP | DDP_LOOKUP_SERVICES_CONMON;
    // The record only points at the fixture's TXT bytes, so it must not be used after the fixture
    // is gone.
    r.services[DDP_LOOKUP_SERVICE_ARCP] = {DDP_LOOKUP_SERVICE_TYPE_ARCP, arcp_.data(),
                                           static_cast<uint16_t>(arcp_.size()), 4440};
    r.services[DDP_LOOKUP_SERVICE_CONMON] = {DDP_LOOKUP_SERVICE_TYPE_CONMON, cmcp_.data(),
                                             static_cast<uint16_t>(cmcp_.size()), 8800};
    return r;
  }

  std::vector<uint8_t> arcp_ = txt({"arcp_vers=2.8.13", "mf=KestovAu"});
  std::vector<uint8_t> cmcp_ = txt({"id=001dc1fffe000001", "process=3"});
  aud_env *env_ = nullptr;
  db_browse *browse_ = nullptr;
  db_browse_network *net_ = nullptr;
  db_browse_config config_{};
  db_domain_browse *domain_ = nullptr;
  db_domain_sdp_browse *sdp_ = nullptr;
};

TEST_F(DomainBrowseTest, OutsideAManagedDomainItWaits) {
  ASSERT_EQ(db_domain_browse_start_config(domain_, &config_), AUD_SUCCESS);
  // Starting without a domain is no error: the sub-browser waits and has no lookup, hence the id
  // 0.
  EXPECT_EQ(db_domain_browse_get_state(domain_), DB_DOMAIN_STATE_WAITING);
  EXPECT_EQ(db_domain_browse_get_lookup_id(domain_), 0u);
  db_domain_browse_on_ddm_connection_state_changed(domain_);
  // A connection state change that brings no managed domain leaves it waiting.
  EXPECT_EQ(db_domain_browse_get_state(domain_), DB_DOMAIN_STATE_WAITING);
  // Waiting counts as started, so a second start is refused; likewise only the first stop
  // succeeds.
  EXPECT_EQ(db_domain_browse_start_config(domain_, &config_), AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(db_domain_browse_stop(domain_, 0), AUD_SUCCESS);
  EXPECT_EQ(db_domain_browse_stop(domain_, 0), AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(db_domain_browse_set_id64_filter(nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(DomainBrowseTest, DeviceRecords) {
  const ddp_domain_lookup_device r = record("mic-1");
  db_domain_browse_device_updated(domain_, &r);
  ASSERT_EQ(g_changed, 1);
  const db_browse_device *d = db_browse_network_find_device(net_, "mic-1");
  ASSERT_NE(d, nullptr);
  // The one record carries two services, and each sets its own bit in the flags.
  EXPECT_EQ(d->advert_flags_by_slot[0], 0x05u);
  EXPECT_EQ(d->address, 0x0A000007u);
  EXPECT_EQ(d->conmon.port, 0);  // the Domain Manager gives the routing address instead
  // Read from "process=3" in the ConMon TXT; the patch number below is the last part of "2.8.13"
  // in the ARCP TXT.
  EXPECT_EQ(d->conmon.instance.process_id, 3);
  EXPECT_EQ(d->media.arcp_vers.patch, 13);
  EXPECT_STREQ(d->fqdn.data, "mic-host");
  // ARCP TXT of length 0 removes the media device only.
  ddp_domain_lookup_device no_arcp = record("mic-1");
  // The data pointer and the service bit stay set; the length alone marks the service as gone.
  no_arcp.services[DDP_LOOKUP_SERVICE_ARCP].txt_length = 0;
  db_domain_browse_device_updated(domain_, &no_arcp);
  // The device is changed in place, so the pointer found earlier is still used here. It must not
  // be used once the device is removed below.
  EXPECT_EQ(d->advert_flags, static_cast<uint32_t>(DB_BROWSE_TYPE_CONMON_DEVICE));
  // Empty name or host: nothing happens.
  ddp_domain_lookup_device nameless = record("");
  ddp_domain_lookup_device hostless = record("mic-2");
  hostless.host_name[0] = '\0';
  // Reset so that any notification caused by the two incomplete records would show.
  g_changed = 0;
  db_domain_browse_device_updated(domain_, &nameless);
  db_domain_browse_device_updated(domain_, &hostless);
  EXPECT_EQ(g_changed, 0);
  EXPECT_EQ(db_browse_network_get_num_devices(net_), 1u);
  // No details and no services: the whole device goes.
  ddp_domain_lookup_device gone{};
  std::strcpy(gone.name, "mic-1");
  // Everything except the name is zero here, unlike the record without ARCP above, which kept its
  // details and so kept the device.
  db_domain_browse_device_updated(domain_, &gone);
  EXPECT_EQ(db_browse_network_get_num_devices(net_), 0u);
  EXPECT_EQ(g_changes.back(), DB_NODE_CHANGE_REMOVED);
}

TEST_F(DomainBrowseTest, ClosedLookupReportsEveryDeviceRemoved) {
  ASSERT_EQ(db_domain_browse_start_config(domain_, &config_), AUD_SUCCESS);
  // Two devices, so that a close that reported only the first would be caught.
  for (const char *n : {"a", "b"}) {
    const ddp_domain_lookup_device r = record(n);
    db_domain_browse_device_updated(domain_, &r);
  }
  // Drops the changes from adding the devices; only those from the close are compared.
  g_changes.clear();
  g_changed = 0;
  db_domain_browse_device_lookup_closed(domain_, DAPI_DOMAIN_LOOKUP_CLOSED_FINISHED, 0);
  // One removal for each device, while the network-wide callback stays silent.
  EXPECT_EQ(g_changes, (std::vector<db_node_change_t>{DB_NODE_CHANGE_REMOVED, DB_NODE_CHANGE_REMOVED}));
  EXPECT_EQ(g_changed, 0);
  // The sub-browser goes back to waiting when its lookup closes; it does not count as stopped.
  EXPECT_EQ(db_domain_browse_get_state(domain_), DB_DOMAIN_STATE_WAITING);
}

TEST_F(DomainBrowseTest, SdpRecords) {
  // The text ends with an extra empty line after t=, and it is still accepted.
  const std::string text = "v=0\r\no=- 5 1 IN IP4 10.0.0.9\r\ns=Stage\r\nt=0 0\r\n\n";
  ddp_domain_lookup_sdp r{"stage", text.c_str()};
  db_domain_sdp_browse_sdp_updated(sdp_, &r);
  ASSERT_EQ(db_browse_network_get_num_sdp_descriptors(net_), 1u);
  EXPECT_EQ(db_browse_network_sdp_descriptor_at_index(net_, 0)->network, 1u);
  // A newer version of the same name and origin replaces the held one.
  const std::string newer = "v=0\r\no=- 5 2 IN IP4 10.0.0.9\r\ns=Stage 2\r\nt=0 0\r\n\n";
  // Session id 5 and the address match the first text, and only the version rises from 1 to 2, so
  // the count stays at 1.
  ddp_domain_lookup_sdp r2{"stage", newer.c_str()};
  db_domain_sdp_browse_sdp_updated(sdp_, &r2);
  ASSERT_EQ(db_browse_network_get_num_sdp_descriptors(net_), 1u);
  EXPECT_STREQ(sdp_parsed_buffer__get(db_browse_network_sdp_descriptor_at_index(net_, 0)->sdp)->session_name,
               "Stage 2");
  // Bad text is logged and changes nothing; empty text removes the description.
  ddp_domain_lookup_sdp bad{"stage", "v=1\n"};
  db_domain_sdp_browse_sdp_updated(sdp_, &bad);
  // The version 2 description survives the unreadable text.
  EXPECT_EQ(db_browse_network_get_num_sdp_descriptors(net_), 1u);
  ddp_domain_lookup_sdp empty{"stage", ""};
  // Empty text has no origin line, so the record's name alone has to find the description.
  db_domain_sdp_browse_sdp_updated(sdp_, &empty);
  EXPECT_EQ(db_browse_network_get_num_sdp_descriptors(net_), 0u);
}

}  // namespace
