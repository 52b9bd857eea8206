// The browse object on a component core whose active domain and Domain
// Manager connection the test sets: domain changes rebuild the sub-browsers,
// the device lookup follows the connection, and policies and access decide
// what runs. Lookup requests are captured where the demultiplexer sends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aud_env.h"
#include "dapi_core.h"
#include "ddp_packet.h"
#include "db_browse.h"
#include "db_adhoc_browse.h"
#include "db_domain_browse.h"
#include "fake_dns_sd.h"

namespace {

// Runs the browse on a bare component core, with neither a network nor a login. The core asks for
// the domain and connection state through callbacks that return active_ and ddm_state_. A test
// changes those fields and then notifies the core; changing them alone has no effect on a running
// browse.
class BrowseDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env_), AUD_SUCCESS);
    // The demultiplexer is ready before the core is initialised, because demux_of() hands it out
    // from then on. It works on send_buffer_, which therefore has to stay in place until the
    // demultiplexer is freed.
    demux_ = dapi_ddp_demux__alloc();
    ASSERT_EQ(dapi_ddp_demux__init(demux_, send_buffer_, sizeof send_buffer_), AUD_SUCCESS);
    dapi_ddp_demux__config_set_component_id(demux_, 1);
    // Both callbacks get the fixture as their context, which lets the static functions below reach
    // its members.
    dapi_ddp_demux__set_get_component(demux_, &BrowseDomainTest::endpoint_of, nullptr, this);
    dapi_ddp_demux__set_on_send_packet(demux_, &BrowseDomainTest::send, this);
    // Filled by position, with the fixture first as the context the others receive. The null
    // entries are callbacks this fixture does not supply, so a change in the struct's order must
    // be followed here.
    const dapi_core_callbacks cb{this,
                                 nullptr,
                                 &BrowseDomainTest::demux_of,
                                 &BrowseDomainTest::domain_of,
                                 nullptr,
                                 &BrowseDomainTest::ddm_state_of};
    ASSERT_EQ(dapi_core_initialise(&core_, env_, &cb), AUD_SUCCESS);
    dapi_core_set_component_id_bounds(&core_, 1, 0);
    std::memset(active_.domain_uuid.data, 0xFF, 16);  // ad-hoc
    active_.domain_policy = DB_DOMAIN_POLICY_ADHOC | DB_DOMAIN_POLICY_SAP;
    active_.access_policy = 1;
    db_browse_config_init_defaults(&config_);
  }
  // Undone from the top down: the browse before the core it belongs to, then the demultiplexer and
  // the environment the core was given. Termination must succeed, which the test checks as well.
  void TearDown() override {
    db_browse_delete(browse_);
    EXPECT_EQ(dapi_core_terminate(&core_), AUD_SUCCESS);
    dapi_ddp_demux__free(demux_);
    aud_env_delete(env_);
  }
  // Replaces the whole policy, so the ad-hoc and SAP bits from SetUp() are gone unless passed in.
  // The uuid just has to differ from the all-0xFF one that marks the ad-hoc domain. The fields are
  // set before the notice, since the core reads them back through domain_of().
  void managed(uint32_t policy) {
    std::memset(active_.domain_uuid.data, 0x5A, 16);
    active_.domain_policy = policy;
    dapi_core_on_active_domain_changed(&core_);
  }
  void connect(bool on) {
    ddm_state_ = on ? DAPI_DDM_CONNECTION_STATE_CONNECTED : DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED;
    dapi_core_on_ddm_connection_state_changed(&core_);
  }
  // Hands over the opcodes captured since the last call and leaves the list empty, so each
  // expectation covers a single step.
  std::vector<uint16_t> take_sent() {
    std::vector<uint16_t> out;
    out.swap(sent_);
    return out;
  }

  static dapi_ddp_demux *demux_of(void *self) { return static_cast<BrowseDomainTest *>(self)->demux_; }
  static void domain_of(void *self, dapi_active_domain_info *info) {
    *info = static_cast<BrowseDomainTest *>(self)->active_;
  }
  static uint32_t ddm_state_of(void *self) { return static_cast<BrowseDomainTest *>(self)->ddm_state_; }
  // Turns the component id of a packet into the endpoint registered with this core.
  static dapi_ddp_component *endpoint_of(void *self, uint16_t id) {
    return dapi_component_get_ddp_component(
        dapi_core_component_with_id(&static_cast<BrowseDomainTest *>(self)->core_, id));
  }
  // Stands in for the network: it notes the opcode of a packet's first message and reports
  // success. Packets that cannot be parsed are left out of the list. Nothing is ever answered, so
  // the states seen in these tests come from sending alone.
  static aud_error_t send(void *self, const uint8_t *bytes, size_t length) {
    ddp_packet_read_info pr;
    ddp_message_read_info m;
    if (ddp_packet_init_read_first_message(&pr, &m, bytes, length) == AUD_SUCCESS) {
      static_cast<BrowseDomainTest *>(self)->sent_.push_back(m.opcode);
    }
    return AUD_SUCCESS;
  }
  static void on_sockets(db_browse *) { ++sockets_changed_; }
  static void on_domain_change(const db_browse_domain_change *c) { phases_.push_back(c->phase); }

  daved_test::FakeDnsSd fake_;
  aud_env *env_ = nullptr;
  dapi_core core_{};
  dapi_ddp_demux *demux_ = nullptr;
  uint8_t send_buffer_[1500] = {};
  dapi_active_domain_info active_{};
  uint32_t ddm_state_ = DAPI_DDM_CONNECTION_STATE_NOT_CONNECTED;
  std::vector<uint16_t> sent_;
  db_browse_config config_{};
  db_browse *browse_ = nullptr;
  // Static because the browse callbacks have no fixture pointer. The values carry over from one
  // test to the next and from the start of a browse, so they are reset right before the step they
  // measure.
  static inline int sockets_changed_ = 0;
  static inline std::vector<int> phases_;
};

TEST_F(BrowseDomainTest, DomainChangesRebuildTheSubBrowsers) {
  // The two types map to different sub-browsers by domain: ad-hoc and SAP at first, then device
  // lookup and SDP lookup once the domain is managed.
  ASSERT_EQ(db_browse_new(env_, DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_DDM_SDP, &browse_),
            AUD_SUCCESS);
  db_browse_set_sockets_changed_callback(browse_, on_sockets);
  db_browse_set_domain_change_callback(browse_, on_domain_change);
  config_.interface_indexes[0] = 1;  // for the SAP socket of the ad-hoc domain
  ASSERT_EQ(db_browse_start_config(browse_, &config_), AUD_SUCCESS);
  EXPECT_NE(db_browse_get_adhoc(browse_), nullptr);
  EXPECT_NE(db_browse_get_sap(browse_), nullptr);
  EXPECT_EQ(db_browse_get_domain_browse(browse_), nullptr);

  // Into a managed domain with device and SDP lookups: not connected yet, so both wait.
  sockets_changed_ = 0;
  phases_.clear();
  managed(DB_DOMAIN_POLICY_DDM_LOOKUP | DB_DOMAIN_POLICY_DDM_SDP);
  // One domain change is announced twice, as phase 0 and then phase 1.
  EXPECT_EQ(phases_, (std::vector<int>{0, 1}));
  EXPECT_EQ(sockets_changed_, 1);  // the ad-hoc and SAP sockets went
  EXPECT_EQ(db_browse_get_adhoc(browse_), nullptr);
  EXPECT_EQ(db_browse_get_sap(browse_), nullptr);
  ASSERT_NE(db_browse_get_domain_browse(browse_), nullptr);
  ASSERT_NE(db_browse_get_domain_sdp_browse(browse_), nullptr);
  EXPECT_TRUE(db_browse_is_running(browse_));
  EXPECT_EQ(db_domain_browse_get_state(db_browse_get_domain_browse(browse_)), DB_DOMAIN_STATE_WAITING);
  // Waiting must not send anything; a request would have been captured even without a connection.
  EXPECT_TRUE(take_sent().empty());

  // The Domain Manager connects: both lookups are registered.
  connect(true);
  // Registered is reached by sending the request, as no reply exists here. The lookup id is
  // non-zero from the same moment.
  EXPECT_EQ(db_domain_browse_get_state(db_browse_get_domain_browse(browse_)), DB_DOMAIN_STATE_REGISTERED);
  EXPECT_NE(db_domain_browse_get_lookup_id(db_browse_get_domain_browse(browse_)), 0u);
  EXPECT_EQ(take_sent(), (std::vector<uint16_t>{DDP_OP_DEVICE_LOOKUP_REGISTER, DDP_OP_SDP_LOOKUP_REGISTER}));
  // It disconnects: deregistered, waiting again.
  connect(false);
  EXPECT_EQ(db_domain_browse_get_state(db_browse_get_domain_browse(browse_)), DB_DOMAIN_STATE_WAITING);
  // The device lookup comes before the SDP lookup on the way out too, in the same order as when
  // registering.
  EXPECT_EQ(take_sent(),
            (std::vector<uint16_t>{DDP_OP_DEVICE_LOOKUP_DEREGISTER, DDP_OP_SDP_LOOKUP_DEREGISTER}));

  // Another domain with the same policies changes nothing.
  db_domain_browse *before = db_browse_get_domain_browse(browse_);
  std::memset(active_.domain_uuid.data, 0x6B, 16);
  phases_.clear();
  dapi_core_on_active_domain_changed(&core_);
  EXPECT_TRUE(phases_.empty());
  EXPECT_EQ(db_browse_get_domain_browse(browse_), before);

  // Access without the browse bit: no sub-browser at all.
  active_.access_policy = 0;
  dapi_core_on_active_domain_changed(&core_);
  EXPECT_EQ(db_browse_get_domain_browse(browse_), nullptr);
  EXPECT_EQ(db_browse_get_adhoc(browse_), nullptr);
}

// The delay applies to the return from a managed domain, so the test has to leave the ad-hoc
// domain first and then come back.
TEST_F(BrowseDomainTest, BackToTheAdhocDomainStartsDelayed) {
  ASSERT_EQ(db_browse_new(env_, DB_BROWSE_TYPE_CONMON_DEVICE, &browse_), AUD_SUCCESS);
  db_browse_set_start_delay(browse_, 5);
  ASSERT_EQ(db_browse_start_config(browse_, &config_), AUD_SUCCESS);
  managed(DB_DOMAIN_POLICY_DDM_LOOKUP);
  EXPECT_EQ(db_browse_get_adhoc(browse_), nullptr);
  // Puts back the ad-hoc marker and policy by hand, because managed() writes a managed uuid. The
  // SAP bit is left out, as this browse asks for ConMon devices alone.
  std::memset(active_.domain_uuid.data, 0xFF, 16);
  active_.domain_policy = DB_DOMAIN_POLICY_ADHOC;
  dapi_core_on_active_domain_changed(&core_);
  ASSERT_NE(db_browse_get_adhoc(browse_), nullptr);
  // The event loop is not run between the notice and this check, so the delay cannot have passed
  // and the state is still the first one.
  EXPECT_EQ(db_adhoc_browse_get_state(db_browse_get_adhoc(browse_)), DB_ADHOC_STATE_START_DELAY);
}

}  // namespace
