// The channel messages of the Domain Manager as the domain handler reads
// them: JSON domain items and their checks, handshake results, version-1
// domain list pages, and the current domain following the list. Frames are
// handed to the handler directly, in the state they arrive in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dapi.h"
#include "dapi_component.h"
#include "dapi_core.h"
#include "ddm_channel_session.h"

namespace {

using hostsim::DdmChannelSession;
using hostsim::DdmDomain;

constexpr unsigned k_json = 7;
constexpr unsigned k_v1_list = 3;
constexpr unsigned k_ddp = 2;

std::vector<uint32_t> *g_flags = nullptr;
std::vector<aud_error_t> *g_errors = nullptr;
std::vector<dapi_component_event> *g_events = nullptr;
int *g_received = nullptr;

void on_changes(const ddh_changes *c) {
  g_flags->push_back(ddh_changes_get_change_flags(c));
  g_errors->push_back(ddh_changes_get_error(c));
}
void on_event(dapi_component *, const dapi_component_event *e) {
  g_events->push_back(*e);
}
void on_receive(void *, const dapi_ddp_component__on_recv_msg *) {
  ++*g_received;
}

std::string uuid_hex(uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += buf;
  }
  return s;
}

// One JSON domain item written by hand; `extra` is spliced in before the end.
std::string item(int id, uint8_t uuid, const std::string &name, const std::string &extra = "",
                 const std::string &mask = R"({"capCount": 1, "caps": "05", "validCaps": "07"})") {
  return R"({"id16": )" + std::to_string(id) + R"(, "uuid": ")" + uuid_hex(uuid) + R"(", "name": ")" + name +
         R"(", "ptpV1SubdomainName": "_DFLT", "capabilityMask": )" + mask + extra + "}";
}

std::string domain_list(const std::vector<std::string> &items) {
  std::string s = R"({"type": "domain_list", "domainItems": [)";
  for (size_t i = 0; i < items.size(); ++i) {
    s += (i ? ", " : "") + items[i];
  }
  return s + "]}";
}

class DomainList : public ::testing::Test {
 protected:
  void SetUp() override {
    g_flags = &flags_;
    g_errors = &errors_;
    g_events = &events_;
    g_received = &received_;
    ASSERT_EQ(dapi_new(&api_), AUD_SUCCESS);
    h_ = dapi_get_domain_handler(api_);
    daved_domain_handler_set_event_fn(h_, on_changes);
    component_ = dapi_component_new(aud_env_get_dapi_core(dapi_get_env(api_)), nullptr, on_event, on_receive);
    ASSERT_NE(component_, nullptr);
    dapi_component_set_events_enable(component_, 1);
  }
  void TearDown() override {
    dapi_component_delete(component_);
    dapi_delete(api_);
  }

  void json(unsigned state, const std::string &text, bool with_nul = true) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (with_nul) {
      bytes.push_back(0);
    }
    daved_domain_handler_receive_frame_for_testing(h_, state, k_json, bytes.data(), bytes.size());
  }
  void frame(unsigned state, unsigned type, const std::vector<uint8_t> &bytes) {
    daved_domain_handler_receive_frame_for_testing(h_, state, type, bytes.data(), bytes.size());
  }
  unsigned state() { return daved_domain_handler_get_internal_state_for_testing(h_); }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (unsigned i = 0; i < daved_domain_handler_num_available_domains(h_); ++i) {
      n.push_back(daved_domain_handler_available_domain_at(h_, i)->info.name);
    }
    return n;
  }
  const daved_domain_info_extended *named(const std::string &name) {
    for (unsigned i = 0; i < daved_domain_handler_num_available_domains(h_); ++i) {
      const daved_domain_info_extended *d = daved_domain_handler_available_domain_at(h_, i);
      if (name == d->info.name) {
        return d;
      }
    }
    return nullptr;
  }

  dapi *api_ = nullptr;
  daved_domain_handler *h_ = nullptr;
  dapi_component *component_ = nullptr;
  std::vector<uint32_t> flags_;
  std::vector<aud_error_t> errors_;
  std::vector<dapi_component_event> events_;
  int received_ = 0;
};

TEST_F(DomainList, JsonItemsAreCheckedOneByOne) {
  json(
      10,
      domain_list({
          item(1, 0x01, "plain"),
          item(2, 0x02, "flags2", R"(, "policyFlags": 2, "accessPolicy": 1)"),
          item(3, 0x03, "flags4", R"(, "policyFlags": 4)"),
          item(4, 0x04, "flags9", R"(, "policyFlags": 9, "accessPolicy": 3, "roleName": "Op")"),
          item(5, 0x05, "nocaps", "", R"({"capCount": 0, "caps": "", "validCaps": ""})"),
          // Each of these is skipped:
          R"({"id16": "6", "uuid": ")" + uuid_hex(6) + R"(", "name": "badid"})",
          item(7, 0x07, "shortuuid")
              .replace(item(7, 0x07, "shortuuid").find(uuid_hex(7)), 32, uuid_hex(7).substr(1)),
          item(8, 0x08, std::string(128, 'n')),
          item(9, 0x09, "longptp").replace(item(9, 0x09, "longptp").find("_DFLT"), 5, std::string(16, 'p')),
          item(10, 0x0A, "nomask", "", "0"),
          item(11, 0x0B, "nosubprops", "", R"({"capCount": 1, "caps": "05"})"),
          item(12, 0x0C, "count5", "", R"({"capCount": 5, "caps": "0102030405", "validCaps": "0102030405"})"),
          item(13, 0x0D, "negcount", "", R"({"capCount": -1, "caps": "", "validCaps": ""})"),
          item(14, 0x0E, "shortcaps", "", R"({"capCount": 2, "caps": "050", "validCaps": "0707"})"),
          item(15, 0x0F, "badvalid", "", R"({"capCount": 1, "caps": "05", "validCaps": "zz"})"),
          R"("not an object")",
      }));
  EXPECT_EQ(state(), 12u);
  EXPECT_EQ(names(), (std::vector<std::string>{"", "plain", "flags2", "flags4", "flags9", "nocaps"}));
  EXPECT_EQ(named("plain")->info.access_policy_id, 0u);
  EXPECT_EQ(named("plain")->domain_policy, 0u);
  EXPECT_EQ(named("flags2")->domain_policy, 4u);
  EXPECT_EQ(named("flags4")->domain_policy, 2u);
  EXPECT_EQ(named("flags9")->domain_policy, 9u);
  // caps 05 valid 07: kinds 0 and 2 granted, kind 1 refused, on top of bit 0.
  EXPECT_EQ(named("plain")->access_permissions, 0x1u | 0x2u | 0x8u);
  EXPECT_EQ(named("flags9")->access_permissions, 0xFFFFFFFFu & ~0x4u);
  EXPECT_STREQ(named("flags9")->info.role_name, "Op");
  EXPECT_STREQ(named("plain")->info.role_name, "");
  EXPECT_STREQ(named("plain")->info.ptp_v1_subdomain_name, "_DFLT");
  EXPECT_EQ(named("nocaps")->access_permissions, 0x1u);
  // Entering the connected state told the component first.
  EXPECT_EQ(dapi_component_get_ddm_connection_state(component_), DAPI_DDM_CONNECTION_STATE_CONNECTED);
  // The first notification also carries the ad-hoc domain made current at creation.
  ASSERT_EQ(flags_.size(), 1u);
  EXPECT_EQ(flags_[0], DDH_CHANGE_STATE | DDH_CHANGE_DOMAIN_LIST | DDH_CHANGE_CURRENT_DOMAIN);
}

TEST_F(DomainList, TheCurrentDomainFollowsTheList) {
  json(10, domain_list({item(1, 0x01, "a"), item(2, 0x02, "b")}));
  daved_domain_uuid a;
  std::memset(&a, 0x01, sizeof a);
  ASSERT_EQ(daved_domain_handler_set_current_domain_by_uuid(h_, a), AUD_SUCCESS);
  flags_.clear();
  // Same list again: nothing changes, the host still hears of the message.
  json(12, domain_list({item(1, 0x01, "a"), item(2, 0x02, "b")}));
  ASSERT_TRUE(flags_.empty());
  // New rights for the current domain reach it without a domain change.
  events_.clear();
  json(12, domain_list({item(1, 0x01, "a", R"(, "policyFlags": 1)"), item(2, 0x02, "b")}));
  ASSERT_EQ(flags_.size(), 1u);
  EXPECT_EQ(flags_[0], DDH_CHANGE_DOMAIN_LIST);
  EXPECT_EQ(daved_domain_handler_get_domain_policy(h_), 1u);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(dapi_component_event_get_type(&events_.back()), 3u);
  // The current domain disappears: the ad-hoc domain becomes current.
  flags_.clear();
  json(12, domain_list({item(2, 0x02, "b")}));
  ASSERT_EQ(flags_.size(), 1u);
  EXPECT_EQ(flags_[0], DDH_CHANGE_DOMAIN_LIST | DDH_CHANGE_CURRENT_DOMAIN);
  EXPECT_EQ(daved_domain_handler_get_current_domain(h_).id, DAVED_DOMAIN_ID_ADHOC);
}

TEST_F(DomainList, JsonThatCannotBeReadChangesNothing) {
  const std::string texts[] = {"{", "[]", R"({"type": 5})", R"({"type": "surprise"})", ""};
  for (const std::string &t : texts) {
    json(10, t);
    EXPECT_EQ(state(), 10u) << t;
  }
  // A NUL inside the frame ends nothing early: the frame is read with its length.
  std::string list = domain_list({item(1, 0x01, "a")});
  std::vector<uint8_t> bytes(list.begin(), list.end());
  bytes.push_back(0);
  bytes.insert(bytes.end(), {'x', 'y'});
  frame(10, k_json, bytes);
  EXPECT_EQ(state(), 10u);
  // The same text without its NUL is still a whole message.
  json(10, list, false);
  EXPECT_EQ(state(), 12u);
  EXPECT_EQ(names(), (std::vector<std::string>{"", "a"}));
}

TEST_F(DomainList, HandshakeErrors) {
  const std::pair<const char *, aud_error_t> cases[] = {
      {R"("invalid-state")", AUD_ERR_INVALIDSTATE},
      {R"("not-authorized")", AUD_ERR_ACCES},
      {R"("token-expired")", AUD_ERR_NOTCONN},
      {R"("other")", AUD_ERR_FAULT},
      {"7", AUD_ERR_FAULT},
  };
  for (const auto &c : cases) {
    flags_.clear();
    errors_.clear();
    json(10, std::string(R"({"type": "handshake_response", "result": "error", "error": {"code": )") +
                 c.first + "}}");
    EXPECT_EQ(state(), 2u) << c.first;
    ASSERT_EQ(flags_.size(), 1u) << c.first;
    EXPECT_EQ(flags_[0] & DDH_CHANGE_ERROR, DDH_CHANGE_ERROR);
    EXPECT_EQ(errors_[0], c.second) << c.first;
  }
  // Success, or a response outside its state, changes nothing.
  json(10, R"({"type": "handshake_response", "result": "ok"})");
  EXPECT_EQ(state(), 10u);
  json(9, R"({"type": "handshake_response", "result": "error"})");
  EXPECT_EQ(state(), 9u);
}

TEST_F(DomainList, HelloResponseOnlyWhileWaitingForIt) {
  json(9, R"({"type": "hello_response"})");
  EXPECT_EQ(state(), 10u);
  json(10, R"({"type": "hello_response"})");
  EXPECT_EQ(state(), 10u);
  // A list before the handshake was sent is not taken.
  json(9, domain_list({item(1, 0x01, "a")}));
  EXPECT_EQ(state(), 9u);
  EXPECT_EQ(names(), (std::vector<std::string>{""}));
}

TEST_F(DomainList, Version1PagesKeepTheAdHocDomain) {
  std::vector<DdmDomain> first(1), second(1), outside(1);
  first[0].id16 = 10;
  first[0].uuid = hostsim::ddm_uuid_of(0x10);
  first[0].name = "ten";
  first[0].policy_flags = 2;
  first[0].caps = {0x01};
  first[0].valid_caps = {0x01};
  second[0].id16 = 20;
  second[0].uuid = hostsim::ddm_uuid_of(0x20);
  second[0].name = "twenty";
  frame(10, k_v1_list, DdmChannelSession::v1_domain_list_packet(first, 1, 10, true));
  EXPECT_EQ(state(), 11u);
  EXPECT_TRUE(flags_.empty());
  frame(11, k_v1_list, DdmChannelSession::v1_domain_list_packet(second, 11, 0xFFFF, true));
  EXPECT_EQ(state(), 12u);
  EXPECT_EQ(names(), (std::vector<std::string>{"", "ten", "twenty"}));
  ASSERT_EQ(flags_.size(), 1u);
  EXPECT_EQ(flags_[0], DDH_CHANGE_STATE | DDH_CHANGE_DOMAIN_LIST | DDH_CHANGE_CURRENT_DOMAIN);
  EXPECT_EQ(named("ten")->domain_policy, 4u);
  // Kind 0 granted; kind 28 not valid in a version-1 item, so refused.
  EXPECT_EQ(named("ten")->access_permissions, 0x3u);

  // A page of ids 1 to 15 without "ten" removes it and leaves "twenty".
  flags_.clear();
  outside[0].id16 = 5;
  outside[0].uuid = hostsim::ddm_uuid_of(0x05);
  outside[0].name = "five";
  frame(12, k_v1_list, DdmChannelSession::v1_domain_list_packet(outside, 1, 15, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"", "twenty", "five"}));
  ASSERT_EQ(flags_.size(), 1u);
  EXPECT_EQ(flags_[0], DDH_CHANGE_DOMAIN_LIST);
}

TEST_F(DomainList, RepeatedVersion1PageReplacesItsDomainsInsteadOfAddingThem) {
  // Ids outside the page's range: matching by id alone never finds them.
  std::vector<DdmDomain> page(2);
  page[0].id16 = 100;
  page[0].uuid = hostsim::ddm_uuid_of(0x41);
  page[0].name = "a";
  page[1].id16 = 101;
  page[1].uuid = hostsim::ddm_uuid_of(0x42);
  page[1].name = "b";
  frame(10, k_v1_list, DdmChannelSession::v1_domain_list_packet(page, 1, 10, true));
  frame(11, k_v1_list, DdmChannelSession::v1_domain_list_packet(page, 1, 10, true));
  frame(11, k_v1_list, DdmChannelSession::v1_domain_list_packet(page, 1, 0xFFFF, true));
  EXPECT_EQ(state(), 12u);
  EXPECT_EQ(names(), (std::vector<std::string>{"", "a", "b"}));
  // Once more while connected, "b" renamed: replaced in place, a list change.
  flags_.clear();
  page[1].name = "b2";
  frame(12, k_v1_list, DdmChannelSession::v1_domain_list_packet(page, 1, 10, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"", "a", "b2"}));
  ASSERT_EQ(flags_.size(), 1u);
  EXPECT_EQ(flags_[0], DDH_CHANGE_DOMAIN_LIST);
  // An item claiming the ad-hoc UUID leaves the ad-hoc domain as it is.
  std::vector<DdmDomain> adhoc(1);
  adhoc[0].id16 = 7;
  adhoc[0].uuid = hostsim::ddm_uuid_of(0xFF);
  adhoc[0].name = "impostor";
  frame(12, k_v1_list, DdmChannelSession::v1_domain_list_packet(adhoc, 200, 300, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"", "a", "b2"}));
}

TEST_F(DomainList, Version1UnpagedListAndBadPages) {
  std::vector<DdmDomain> domains(2);
  domains[0].id16 = 1;
  domains[0].uuid = hostsim::ddm_uuid_of(0x31);
  domains[0].name = std::string(130, 'L');
  domains[1].id16 = 2;
  domains[1].uuid = hostsim::ddm_uuid_of(0x32);
  domains[1].name = "ok";
  // Unreadable packets change nothing.
  frame(10, k_v1_list, {0x00, 0x04});
  frame(10, k_v1_list, {0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00});
  EXPECT_EQ(state(), 10u);
  // The over-long name is skipped; an unpaged list connects at once.
  frame(10, k_v1_list, DdmChannelSession::v1_domain_list_packet(domains, 0, 0, false));
  EXPECT_EQ(state(), 12u);
  EXPECT_EQ(names(), (std::vector<std::string>{"", "ok"}));
}

TEST_F(DomainList, DdpFramesOnlyWhileConnected) {
  // To this end's device (as the Domain Manager numbers it), component 2.
  const std::vector<uint8_t> packet = {0x00, 0x18, 0x00, 0x01, 0x10, 0x00, 0x02, 0x08, 0x08,
                                       0x40, 0x12, 0x34, 0x56, 0x78, 0x00, 0x02, 0x08, 0x41,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x0C, 0x20,
                                       0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00};
  frame(10, k_ddp, packet);
  EXPECT_EQ(received_, 0);
  json(10, domain_list({}));
  frame(12, k_ddp, packet);
  EXPECT_EQ(received_, 1);
  // The same bytes at an address that is not 4-byte aligned.
  std::vector<uint8_t> shifted(packet.size() + 1);
  std::memcpy(shifted.data() + 1, packet.data(), packet.size());
  daved_domain_handler_receive_frame_for_testing(h_, 12, k_ddp, shifted.data() + 1, packet.size());
  EXPECT_EQ(received_, 2);
}

}  // namespace
