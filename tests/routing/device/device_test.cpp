// The routing device: open, states, the capability exchange to ACTIVE,
// statuses, pages of transmit channels, and renames.
#include "device_test_support.h"

#include "arcp.h"
#include "dr_addresses.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace routing_device_test {
namespace {

using arcp_bodies::Device;

// A message that is nothing but a header, with each field high byte first and a claimed size of
// 10. For example, header(0x1000, 0x0601) gives 28 09 00 0A 00 01 10 00 06 01. A caller that
// appends a body has to raise byte 3 to the new length.
Bytes header(uint16_t opcode, uint16_t status, uint16_t version = 0x2809) {
  return {uint8_t(version >> 8), uint8_t(version), 0, 10, 0, 1, uint8_t(opcode >> 8), uint8_t(opcode),
          uint8_t(status >> 8),  uint8_t(status)};
}

// The moves run one after another on the same device, so each row starts from the state the row
// before it left, and the order of the table is part of the test.
TEST_F(DeviceTest, StateMovesAreForwardOnlyAndErrorIsFinal) {
  dr_device *device = open_manual();
  ASSERT_NE(nullptr, device);
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVED, dr_device_get_state(device));
  EXPECT_TRUE(recorder().changes.empty()) << "manual addresses resolve without a callback";

  // The state asked for, the internal state expected afterwards, and the flags of the one callback
  // expected, where 0 means that no callback comes.
  struct Move {
    dr_device_internal_state to;
    dr_device_internal_state expect;
    uint32_t flags;
  };
  const Move moves[] = {
      {DR_DEVICE_INTERNAL_STATE_RESOLVED, DR_DEVICE_INTERNAL_STATE_RESOLVED, 0},  // same state: silent
      {DR_DEVICE_INTERNAL_STATE_QUERYING, DR_DEVICE_INTERNAL_STATE_QUERYING, 0x100},
      {DR_DEVICE_INTERNAL_STATE_QUERIED, DR_DEVICE_INTERNAL_STATE_QUERIED, 0},    // both public QUERYING
      {DR_DEVICE_INTERNAL_STATE_RESOLVING, DR_DEVICE_INTERNAL_STATE_QUERIED, 0},  // backwards: refused
      {DR_DEVICE_INTERNAL_STATE_ERROR, DR_DEVICE_INTERNAL_STATE_ERROR, 0x100},
      {DR_DEVICE_INTERNAL_STATE_RESOLVED, DR_DEVICE_INTERNAL_STATE_ERROR, 0},  // ERROR only to DELETING
      {DR_DEVICE_INTERNAL_STATE_ACTIVE, DR_DEVICE_INTERNAL_STATE_ERROR, 0},
  };
  for (const Move &m : moves) {
    recorder().changes.clear();
    dr_device_set_state(device, m.to, 7, "seven");
    EXPECT_EQ(m.expect, dr_device_get_internal_state(device)) << dr_device_internal_state_to_string(m.to);
    // Turns the flags into the expected list: one callback with that value, or an empty list for
    // 0.
    EXPECT_EQ(m.flags ? std::vector<uint32_t>{m.flags} : std::vector<uint32_t>{}, recorder().changes)
        << dr_device_internal_state_to_string(m.to);
  }
  EXPECT_EQ(7u, dr_device_get_error_code(device));
  EXPECT_STREQ("seven", dr_device_get_error_message(device));
  // A null device reads as ERROR, so callers can ask for the state without checking the pointer
  // first.
  EXPECT_EQ(DR_DEVICE_STATE_ERROR, dr_device_get_state(nullptr));
  EXPECT_STREQ("UNKNOWN", dr_device_internal_state_to_string(static_cast<dr_device_internal_state>(7)));
  // Closing is the one way out of ERROR.
  dr_device_close(device);
  EXPECT_EQ(DR_DEVICE_STATE_DELETING, dr_device_get_state(device));
  // The callback is set again after the close and then a change is fired. The close itself may
  // have reported something, so the check only rules out that 0x1 was the last thing recorded.
  dr_device_set_changed_callback(device, on_changed);
  dr_device_fire_changes(device, 0x1);
  EXPECT_TRUE(recorder().changes.empty() || recorder().changes.back() != 0x1)
      << "a closed device keeps no callback";
}

TEST_F(DeviceTest, OpenChecksItsConfigurationAndAFailedOpenLeavesNothing) {
  // Starts as a junk value that is not null, so the null seen at the end must have been written by
  // a failed open.
  dr_device *device = reinterpret_cast<dr_device *>(1);
  dr_device_open_config three{};
  // A device takes at most two addresses, so a count of three is refused before anything is
  // created.
  three.address_count = 3;
  three.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_device_open_with_config(set_, &three, &device));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_device_open_with_config(set_, nullptr, &device));
  // Neither a name nor manual addresses: there is nothing to reach the device by.
  dr_device_open_config unnamed{};
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_device_open_with_config(set_, &unnamed, &device));
  dr_device_open_config zero{};
  // The configuration is well formed but both addresses are zero. That gives AUD_ERR_NOTFOUND, not
  // the result for bad parameters.
  zero.address_count = 2;
  zero.flags = DR_DEVICE_OPEN_MANUAL_ADDRESSES;
  EXPECT_EQ(AUD_ERR_NOTFOUND, dr_device_open_with_config(set_, &zero, &device));
  EXPECT_EQ(nullptr, device);
  // Neither a device in the set's list nor a request slot is left over from the four refusals.
  EXPECT_TRUE(dr_devices_open_devices(set_).empty());
  EXPECT_EQ(0u, dr_devices_num_requests_in_use(set_));
}

TEST_F(DeviceTest, OpenByNameTakesOneSlotResolvedOnAnyInterface) {
  dr_device_open_config config{};
  config.name = "Stage-Left";
  dr_device *device = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_open_with_config(set_, &config, &device));
  // The count was left at 0 and is written back into the caller's configuration as the number
  // really used.
  EXPECT_EQ(1u, config.address_count);
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVING, dr_device_get_state(device));
  EXPECT_EQ(1u, dr_device_addresses_num_addresses(dr_device_get_addresses(device)));
  EXPECT_STREQ("Stage-Left", dr_device_get_name(device));
}

TEST_F(DeviceTest, InAManagedDomainTheLookupWaitsForTheDomainManager) {
  enter_managed_domain();
  dr_device_open_config counted{};
  counted.name = "Stage-Left";
  // In a managed domain, a name combined with an address count is refused. The same name without a
  // count opens below.
  counted.address_count = 1;
  dr_device *device = nullptr;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_device_open_with_config(set_, &counted, &device));
  ASSERT_EQ(AUD_SUCCESS, dr_device_open_remote(set_, "Stage-Left", &device));
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVING, dr_device_get_state(device));
  // An id of 0 means that no lookup is running, and nothing was sent while the Domain Manager was
  // away.
  EXPECT_EQ(0u, dr_device_get_lookup_id(device));
  EXPECT_TRUE(sent_.empty());
  set_ddm_connected(true);
  EXPECT_NE(0u, dr_device_get_lookup_id(device)) << "the lookup starts when the connection comes up";
  EXPECT_FALSE(sent_.empty());
}

TEST_F(DeviceTest, AddressChangesAreReportedOnceAfterTheLoopRunsWithTheStateChangeWhenResolved) {
  dr_device *resolving = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_open_remote(set_, "Stage-Left", &resolving));
  dr_device_set_changed_callback(resolving, on_changed);
  dr_device *resolved = open_manual();
  aud_sockaddr address{};
  aud_sockaddr_init(&address, AF_INET, "127.0.0.1", 4440);
  recorder().changes.clear();
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_addresses_set_address_at_index(dr_device_get_addresses(resolving), 0, &address));
  dr_device_socket_address_changed(resolving);  // as a finished resolve tells it
  // Two notices for the same device before the loop runs are merged into one report.
  dr_device_socket_address_changed(resolved);
  dr_device_socket_address_changed(resolved);
  EXPECT_TRUE(recorder().changes.empty()) << "reported from the loop, not at once";
  step();
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVED, dr_device_get_state(resolving));
  std::vector<uint32_t> changes = recorder().changes;
  // Sorted because the order in which the loop reports the two devices does not matter here.
  std::sort(changes.begin(), changes.end());
  // The device that was already resolved reports 0x800 alone. The other one becomes RESOLVED in
  // the same step, so its single callback adds the state flag 0x100 and gives 0x900.
  EXPECT_EQ((std::vector<uint32_t>{0x800, 0x900}), changes);
}

// The rows share one device, so a refused row is expected to show the values that earlier rows
// left behind.
TEST_F(DeviceTest, ArcpInformationFromTheAdvert) {
  dr_device *device = open_manual();
  struct Case {
    const char *txt_arcp;
    const char *txt_router;
    aud_error_t result;
    uint16_t version;
    uint32_t router;
  };
  const std::string long_value(64, '1');
  // The protocol version is packed into 4, 4 and 8 bits: 2.8.13 gives 0x280D, and in 4.17.0 the 17
  // keeps only its low four bits, 1, which gives 0x4100. The router version takes 8, 8 and 16
  // bits, so 4.2.1 gives 0x04020001. In the third row the protocol part is stored before the
  // router part fails, hence 0x3102 together with the old router version.
  const Case cases[] = {
      {"2.8.13", "4.2.1", AUD_SUCCESS, 0x280D, 0x04020001},
      {"4.17.0", "1.0.0", AUD_SUCCESS, 0x4100, 0x01000000},
      {"3.1.2", "0.9.9", AUD_ERR_NOTFOUND, 0x3102, 0x01000000},  // router major 0: the version is kept
      {long_value.c_str(), "1.0.0", AUD_ERR_NOTFOUND, 0x3102, 0x01000000},
      {"2.8", "1.0.0", AUD_ERR_NOTFOUND, 0x3102, 0x01000000},
  };
  for (const Case &c : cases) {
    Bytes txt;
    for (const std::string &item :
         {std::string("arcp_vers=") + c.txt_arcp, std::string("router_vers=") + c.txt_router}) {
      // A TXT record is a row of items, each with its length in one byte before the text.
      txt.push_back(uint8_t(item.size()));
      txt.insert(txt.end(), item.begin(), item.end());
    }
    EXPECT_EQ(c.result, dr_device_extract_arcp_info(device, txt.data(), uint16_t(txt.size()))) << c.txt_arcp;
    EXPECT_EQ(c.version, dr_device_get_arcp_version(device)) << c.txt_arcp;
    EXPECT_EQ(c.router, dr_device_get_router_version(device)) << c.txt_arcp;
  }
  EXPECT_EQ(0x280D, dr_device_get_request_version(device)) << "requests never carry more than 2.8.13";
  dr_request_id ping = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_ping(device, on_result, &ping));
  const Bytes sent = request_bytes(ping);
  ASSERT_GE(sent.size(), 10u);
  EXPECT_EQ((Bytes{0x28, 0x0D, 0x00, 0x0A}), Bytes(sent.begin(), sent.begin() + 4));
}

TEST_F(DeviceTest, LegacyDeviceReachesActiveAndListsItsChannels) {
  const Device sim = legacy_device();
  dr_device *device = open_manual();
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &request));
  EXPECT_EQ(DR_DEVICE_STATE_QUERYING, dr_device_get_state(device));
  // Cleared after the move to QUERYING, so that the list holds only what the exchange itself
  // reports.
  recorder().changes.clear();
  // One request slot carries the whole exchange: each answer makes the device send the next
  // question on the same request, and the returned list shows the questions in order.
  EXPECT_EQ((std::vector<uint16_t>{0x1000, 0x1102, 0x1002}), answer(device, request, sim));
  EXPECT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device)) << dr_device_get_error_message(device);
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_STREQ("preamp-1", dr_device_get_name(device));
  // A callback without any flag would tell the application nothing, so none may come.
  for (uint32_t flags : recorder().changes) {
    EXPECT_NE(0u, flags);
  }
  uint16_t count = 0;
  // With a null list only the count is returned. It is known as soon as the device is ACTIVE,
  // before any channel has been asked for.
  ASSERT_EQ(AUD_SUCCESS, dr_device_get_txchannels(device, &count, nullptr));
  EXPECT_EQ(8, count);
  refresh_txchannels(device, sim);
  EXPECT_EQ((std::vector<std::string>{"CH1", "CH2", "CH3", "CH4", "CH5", "CH6", "CH7", "CH8"}),
            names_of(device));
  dr_request_id again = nullptr;
  // After the refresh the update succeeds without creating a request, and again stays null. A
  // caller must check the id before waiting on it.
  EXPECT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &again, DR_DEVICE_COMPONENT_TXCHANNELS));
  EXPECT_EQ(nullptr, again) << "nothing stale: nothing sent";
}

TEST_F(DeviceTest, MediaDeviceListsAudioBeforeVideoAndReadsItsNames) {
  Device sim = media_device(4, 2);
  sim.advertised_name = "MIC-1";  // differs from the name in case only: not kept
  dr_device *device = open_manual();
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &request));
  // The last question is 0x1003 here, where a legacy device is asked 0x1002.
  EXPECT_EQ((std::vector<uint16_t>{0x1000, 0x1102, 0x1003}), answer(device, request, sim));
  ASSERT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device)) << dr_device_get_error_message(device);
  EXPECT_STREQ("mic-1", dr_device_get_device_name(device));
  EXPECT_STREQ("mic-default", dr_device_get_default_name(device));
  EXPECT_STREQ("", dr_device_get_advertised_name(device));
  EXPECT_EQ(0u, dr_device_get_status_flags(device) & 1);
  uint16_t all = 0;
  dr_txchannel **channels = nullptr;
  // Counts both media types, 4 audio and 2 video. Index 3 is therefore the last audio channel and
  // index 4 the first video channel.
  ASSERT_EQ(AUD_SUCCESS, dr_device_get_txchannels__all(device, &all, &channels));
  ASSERT_EQ(6, all);
  EXPECT_EQ(unsigned{DAVED_MEDIA_TYPE_AUDIO}, dr_txchannel_get_media_type(channels[3]));
  EXPECT_EQ(unsigned{DAVED_MEDIA_TYPE_VIDEO}, dr_txchannel_get_media_type(channels[4]));
  dr_request_id update = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &update, DR_DEVICE_COMPONENT_TXCHANNELS));
  const auto asked = arcp_bodies::read_request(request_bytes(update));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(0x2400, asked->opcode);
  // Nothing has been read yet, so a single range is enough for the first question.
  ASSERT_EQ(1u, asked->media_ranges.size());
  EXPECT_EQ(1, asked->media_ranges[0].media_type);
  answer(device, update, sim);
  EXPECT_EQ((std::vector<std::string>{"Mic1", "Mic2", "Mic3", "Mic4"}), names_of(device));
}

TEST_F(DeviceTest, ResponseStatusesAndTheirResults) {
  dr_device *device = open_manual();
  struct Case {
    uint16_t status;
    aud_error_t result;
  };
  // The same ping is answered with one status after another. The two page statuses 0x8112 and
  // 0x0112 count as success, as does 0x8110.
  const Case cases[] = {
      {0x0001, AUD_SUCCESS},     {0x8112, AUD_SUCCESS},    {0x0100, AUD_ERR_INVALIDDATA},
      {0x0112, AUD_SUCCESS},     {0x8110, AUD_SUCCESS},    {0x0031, AUD_ERR_NOTSUPPORTED},
      {0x0010, AUD_ERR_VERSION}, {0x0600, AUD_ERR_POLICY}, {0x0700, AUD_ERR_FAULT},
  };
  for (const Case &c : cases) {
    dr_request_id ping = nullptr;
    ASSERT_EQ(AUD_SUCCESS, dr_device_ping(device, on_result, &ping));
    // Marks where the recorded results end, so that what the next answer adds can be told from
    // older results.
    handed_out_ = recorder().results.size();
    deliver(device, ping, header(0x0000, c.status));
    EXPECT_FALSE(outstanding(ping)) << std::hex << c.status;
    EXPECT_EQ(c.result, last_result()) << std::hex << c.status;
  }
  // The plain mapping calls 0x8110 an error, although the ping above completed with success for
  // it. The device therefore has to sort this status out before it uses the mapping.
  EXPECT_EQ(AUD_ERR_MSGSIZE, dgcp_status_to_aud_error(0x8110));
  EXPECT_EQ(AUD_ERR_FAULT, dgcp_status_to_aud_error(0x0700));
  // None of the error answers to a ping moves the device to another state.
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVED, dr_device_get_state(device));
}

TEST_F(DeviceTest, BareCapabilityAnswerDescribesNothingAndGoesActive) {
  dr_device *device = open_manual();
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &request));
  handed_out_ = recorder().results.size();
  // An answer with no body ends the exchange in one step: the device skips the remaining
  // questions, goes straight to ACTIVE and has no channels to show.
  deliver(device, request, header(0x1000, 0x0601));
  EXPECT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_EQ(2u, dr_device_get_status_flags(device));
  EXPECT_EQ(nullptr, dr_device_txchannel_at_index(device, 0));
}

TEST_F(DeviceTest, LegacyDeviceBefore26HasOneInterfaceAndNoLabels) {
  Device sim = legacy_device();
  sim.arcp_version = 0x2500;
  dr_device *device = open_manual();
  dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_RESOLVED, 0, nullptr);
  Bytes txt;
  const std::string items[] = {"arcp_vers=2.5.0", "router_vers=1.0.0"};
  for (const std::string &item : items) {
    txt.push_back(uint8_t(item.size()));
    txt.insert(txt.end(), item.begin(), item.end());
  }
  // Gives the device its version before the query, as the advert would. 2.5.0 packs to 0x2500, the
  // version the simulated device answers with.
  ASSERT_EQ(AUD_SUCCESS, dr_device_extract_arcp_info(device, txt.data(), uint16_t(txt.size())));
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &request));
  answer(device, request, sim);
  ASSERT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device)) << dr_device_get_error_message(device);
  const drm_media_capabilities *audio = drm_device_media_capabilities(device->model, DAVED_MEDIA_TYPE_AUDIO);
  ASSERT_NE(nullptr, audio);
  // These limits come from the version and not from the simulated device's setup: one interface,
  // no labels and no flows, while the eight channels are still read from the answer.
  EXPECT_EQ(1, audio->interfaces);
  EXPECT_EQ(0, audio->tx_labels);
  EXPECT_EQ(0, audio->tx_flows);
  EXPECT_EQ(8, audio->tx_channels);
}

TEST_F(DeviceTest, ARepeatedQueryWithChangedLimitsEndsInErrorAndFreesTheModel) {
  Device sim = legacy_device();
  dr_device *device = open_active(sim);
  // One channel more than when the device became ACTIVE. Its channel array was made for eight, so
  // a changed limit cannot simply be taken over.
  sim.tx_channel_count = 9;
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &request));
  EXPECT_EQ(DR_DEVICE_STATE_ACTIVE, dr_device_get_state(device)) << "a repeated query keeps the state";
  answer(device, request, sim);
  EXPECT_EQ(DR_DEVICE_STATE_ERROR, dr_device_get_state(device));
  EXPECT_EQ(uint32_t{DR_RESULT_CAPABILITIES_CHANGED}, dr_device_get_error_code(device));
  EXPECT_STREQ("Querying capabilities: limits changed", dr_device_get_error_message(device));
  EXPECT_EQ(DR_RESULT_CAPABILITIES_CHANGED, last_result());
  // The model, both arrays and the count are cleared together. If the count stayed at 8, the
  // lookup by index below would read an array that is gone.
  EXPECT_EQ(nullptr, device->model);
  EXPECT_EQ(nullptr, device->txchannels);
  EXPECT_EQ(nullptr, device->txlabels);
  EXPECT_EQ(0, device->txchannel_count);
  EXPECT_EQ(nullptr, dr_device_txchannel_at_index(device, 0));
}

// Eight channels in pages of three: the answers bring 1 to 3, 4 to 6, then 7 and 8, so the
// questions start at 1, 4 and 7. The start is worked out each time from the first channel that is
// still stale.
TEST_F(DeviceTest, PartialPagesAskFromTheFirstStaleChannel) {
  Device sim = legacy_device();
  sim.page_entries = 3;
  dr_device *device = open_active(sim);
  dr_request_id update = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &update, DR_DEVICE_COMPONENT_TXCHANNELS));
  std::vector<uint16_t> firsts;
  handed_out_ = recorder().results.size();
  // The same request is used again for each page and stays outstanding until the last one has been
  // read.
  while (outstanding(update)) {
    const auto asked = arcp_bodies::read_request(request_bytes(update));
    ASSERT_TRUE(asked.has_value());
    ASSERT_EQ(1u, asked->ranges.size());
    firsts.push_back(asked->ranges[0].first);
    deliver(device, update, arcp_bodies::respond(sim, *asked));
    // Ends the loop if the device keeps asking without getting any further.
    ASSERT_LT(firsts.size(), 10u);
  }
  EXPECT_EQ((std::vector<uint16_t>{1, 4, 7}), firsts);
  EXPECT_EQ(AUD_SUCCESS, last_result());

  // Only channel 5 stale: the query asks from 5.
  dr_txchannel_mark_stale(dr_device_txchannel_with_id(device, 5));
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &update, DR_DEVICE_COMPONENT_TXCHANNELS));
  const auto asked = arcp_bodies::read_request(request_bytes(update));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(5, asked->ranges[0].first);
  // last is 0 and not 5: the question gives the stale channel as its start but does not stop
  // there.
  EXPECT_EQ(0, asked->ranges[0].last);
}

TEST_F(DeviceTest, ATwoPageAnswerIsReadWhicheverPageStatusTheDeviceSends) {
  Device sim = legacy_device();
  sim.page_entries = 4;
  dr_device *device = open_active(sim);
  for (const uint16_t page_status : {uint16_t{0x8112}, uint16_t{0x0112}}) {
    SCOPED_TRACE(page_status);
    std::vector<std::string> expected;
    for (uint16_t id = 1; id <= 8; ++id) {
      // The status is part of the name, so names left over from the first round cannot pass in the
      // second: channel 1 is "33042-1" for 0x8112 and "274-1" for 0x0112.
      sim.tx_channels[id - 1].name = std::to_string(page_status) + "-" + std::to_string(id);
      expected.push_back(sim.tx_channels[id - 1].name);
      // Without this the second round would find every channel fresh and send nothing.
      dr_txchannel_mark_stale(dr_device_txchannel_with_id(device, id));
    }
    dr_request_id update = nullptr;
    ASSERT_EQ(AUD_SUCCESS,
              dr_device_update_component(device, on_result, &update, DR_DEVICE_COMPONENT_TXCHANNELS));
    handed_out_ = recorder().results.size();
    int pages = 0;
    for (int answers = 0; outstanding(update) && answers < 10; ++answers) {
      const auto asked = arcp_bodies::read_request(request_bytes(update));
      ASSERT_TRUE(asked.has_value());
      Bytes page = arcp_bodies::respond(sim, *asked);
      if (asked->opcode == 0x2000) {
        ++pages;
        // Only a page that announces more to come has its status replaced. The last page keeps its
        // own, so the update can still end.
        if (page[8] == 0x81 && page[9] == 0x12) {
          page[8] = uint8_t(page_status >> 8);
          page[9] = uint8_t(page_status);
        }
      }
      deliver(device, update, page);
    }
    // Eight channels at four to a page. Only questions with opcode 0x2000 are counted as pages.
    EXPECT_EQ(2, pages);
    EXPECT_EQ(AUD_SUCCESS, last_result());
    EXPECT_EQ(expected, names_of(device));
  }
}

TEST_F(DeviceTest, MediaPagesAskPerMediaTypeFromItsFirstStaleChannel) {
  Device sim = media_device(4, 2);
  sim.page_entries = 3;
  dr_device *device = open_active(sim);
  dr_request_id update = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &update, DR_DEVICE_COMPONENT_TXCHANNELS));
  handed_out_ = recorder().results.size();
  std::vector<std::vector<std::tuple<uint16_t, uint16_t>>> asked_ranges;
  while (outstanding(update) && asked_ranges.size() < 10) {
    const auto asked = arcp_bodies::read_request(request_bytes(update));
    ASSERT_TRUE(asked.has_value());
    asked_ranges.emplace_back();
    for (const auto &r : asked->media_ranges) {
      asked_ranges.back().emplace_back(r.media_type, r.first);
    }
    deliver(device, update, arcp_bodies::respond(sim, *asked));
  }
  using R = std::vector<std::tuple<uint16_t, uint16_t>>;
  // While everything is stale, one range from channel 1 is enough. The first page fills three
  // entries, audio 1 to 3, which leaves audio 4 and both video channels. The second question
  // therefore has two ranges, one from 4 and one from 1, and its three entries fit into one page.
  EXPECT_EQ((std::vector<R>{R{{1, 1}}, R{{3, 4}, {4, 1}}}), asked_ranges);
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_EQ((std::vector<std::string>{"Mic1", "Mic2", "Mic3", "Mic4"}), names_of(device));
}

TEST_F(DeviceTest, PagesThatBringNothingOrNameNoChannelStop) {
  Device sim = legacy_device();
  dr_device *device = open_active(sim);
  struct Case {
    const char *what;
    uint16_t id;
    uint16_t status;
    aud_error_t result;
    dr_device_state state;
  };
  // In the first row the page promises more but brings only a channel that is already fresh, so
  // asking again would never end. In the second, ids start at 1, so 0 names no channel. The third
  // has to come last, because it puts the device into ERROR and that is final.
  const Case cases[] = {
      {"a partial page of a channel already fresh", 1, 0x8112, AUD_ERR_INVALIDDATA, DR_DEVICE_STATE_ACTIVE},
      {"entry id 0", 0, 0x0001, AUD_ERR_INVALIDDATA, DR_DEVICE_STATE_ACTIVE},
      {"channel 9 of 8", 9, 0x0001, DR_RESULT_CAPABILITIES_CHANGED, DR_DEVICE_STATE_ERROR},
  };
  dr_request_id first = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &first, DR_DEVICE_COMPONENT_TXCHANNELS));
  handed_out_ = recorder().results.size();
  // Channel 1 arrives, the rest stays stale.
  Device one = sim;
  // Two channels in pages of one: the simulated device answers with channel 1 and the status of a
  // partial page.
  one.tx_channels.resize(1);
  one.page_entries = 1;
  one.tx_channels.push_back(sim.tx_channels[1]);
  deliver(device, first, arcp_bodies::respond(one, *arcp_bodies::read_request(request_bytes(first))));
  ASSERT_TRUE(outstanding(first)) << "partial page: asks again";
  for (const Case &c : cases) {
    // The first row uses the request still waiting from above. Each row ends its request, so the
    // later rows start a new one.
    dr_request_id request = first;
    if (!outstanding(request)) {
      ASSERT_EQ(AUD_SUCCESS,
                dr_device_update_component(device, on_result, &request, DR_DEVICE_COMPONENT_TXCHANNELS));
    }
    handed_out_ = recorder().results.size();
    Device page = sim;
    page.tx_channels = {sim.tx_channels[0]};
    page.tx_channels[0].name = "Changed";
    arcp_bodies::Request any;
    any.opcode = 0x2000;
    any.ranges = {{1, 0}};
    Bytes answer_bytes = arcp_bodies::respond(page, any);
    // The entries start at byte 12, two bytes after the 10-byte header, and each begins with its
    // channel id.
    arcp_bodies::hostile::set_u16(answer_bytes, 12, c.id);  // the first entry's channel id
    answer_bytes[8] = uint8_t(c.status >> 8);
    answer_bytes[9] = uint8_t(c.status);
    recorder().changes.clear();
    deliver(device, request, answer_bytes);
    EXPECT_FALSE(outstanding(request)) << c.what;
    EXPECT_EQ(c.result, last_result()) << c.what;
    EXPECT_EQ(c.state, dr_device_get_state(device)) << c.what;
    // A null id is not outstanding, which makes the next round start an update of its own.
    first = nullptr;
  }
  EXPECT_STREQ("TxChannelQuery: invalid ID", dr_device_get_error_message(device));
}

TEST_F(DeviceTest, AChannelBeyondTheCountEndsInErrorAfterTheChangesBeforeItAreReported) {
  Device sim = legacy_device();
  dr_device *device = open_active(sim);
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &request, DR_DEVICE_COMPONENT_TXCHANNELS));
  handed_out_ = recorder().results.size();
  Device page = sim;
  // Two entries in one answer: the first is good and brings a new name, the second gets an id out
  // of range. The change from the first must still be reported although the answer as a whole
  // fails.
  page.tx_channels = {sim.tx_channels[0], sim.tx_channels[1]};
  page.tx_channels[0].name = "Changed";
  Bytes answer_bytes = arcp_bodies::respond(page, *arcp_bodies::read_request(request_bytes(request)));
  // An entry takes 8 bytes, so the second one starts at 12 + 8 = 20.
  arcp_bodies::hostile::set_u16(answer_bytes, 20, 9);  // the second entry: channel 9 of 8
  recorder().changes.clear();
  deliver(device, request, answer_bytes);
  EXPECT_EQ(DR_RESULT_CAPABILITIES_CHANGED, last_result());
  EXPECT_EQ(DR_DEVICE_STATE_ERROR, dr_device_get_state(device));
  ASSERT_EQ(1u, recorder().changes.size()) << "one callback for the answer";
  // Both flags arrive in the same callback; the mask leaves out whatever else it carries.
  EXPECT_EQ(DR_DEVICE_CHANGE_TXCHANNELS | DR_DEVICE_CHANGE_STATE, recorder().changes[0] & 0x101u);
}

TEST_F(DeviceTest, UpdatesAreRefusedOutsideActiveForUnknownComponentsAndWithoutASlot) {
  const Device sim = legacy_device();
  dr_device *queried = open_manual();
  dr_request_id query = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(queried, on_result, &query));
  // Only the first answer of the exchange is given, so the device stops at QUERIED with its next
  // question still waiting in the slot.
  deliver(queried, query, arcp_bodies::respond(sim, *arcp_bodies::read_request(request_bytes(query))));
  ASSERT_EQ(DR_DEVICE_INTERNAL_STATE_QUERIED, dr_device_get_internal_state(queried));
  dr_device *active = open_active(sim);
  dr_request_id request = nullptr;
  EXPECT_EQ(AUD_ERR_INVALIDSTATE,
            dr_device_update_component(queried, on_result, &request, DR_DEVICE_COMPONENT_TXCHANNELS));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_device_update_component(active, on_result, &request, 7));
  // The query of the QUERIED device holds one slot; fifteen pings take the rest.
  for (int i = 0; i < 15; i++) {
    // The id pointer may be null when the caller does not want to follow the request.
    ASSERT_EQ(AUD_SUCCESS, dr_device_ping(active, on_result, nullptr)) << i;
  }
  EXPECT_EQ(AUD_ERR_NOBUFS,
            dr_device_update_component(active, on_result, &request, DR_DEVICE_COMPONENT_TXCHANNELS));
  EXPECT_EQ(AUD_ERR_NOBUFS, dr_device_ping(active, on_result, nullptr));
  dr_device_close(active);
  // Closing gave the pings' slots back, and the result now names the closing instead of a lack of
  // slots or a wrong state.
  EXPECT_EQ(AUD_ERR_CLOSING,
            dr_device_update_component(active, on_result, &request, DR_DEVICE_COMPONENT_TXCHANNELS));
}

TEST_F(DeviceTest, PropertyAvailabilityNotSupportedLeavesTheDeviceQueried) {
  const Device sim = legacy_device();
  dr_device *device = open_manual();
  dr_request_id query = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &query));
  deliver(device, query, arcp_bodies::respond(sim, *arcp_bodies::read_request(request_bytes(query))));
  ASSERT_EQ(0x1102, arcp_bodies::read_request(request_bytes(query))->opcode);
  handed_out_ = recorder().results.size();
  deliver(device, query, header(0x1102, 0x0031));
  EXPECT_FALSE(outstanding(query));
  EXPECT_EQ(AUD_ERR_NOTSUPPORTED, last_result());
  // A refused question ends the query but is not an error of the device. It stays short of ACTIVE,
  // so component updates are still refused, as the test before this one shows.
  EXPECT_EQ(DR_DEVICE_INTERNAL_STATE_QUERIED, dr_device_get_internal_state(device));
}

TEST_F(DeviceTest, AQueryStepThatCannotBeSentEndsTheQueryInError) {
  const Device sim = legacy_device();
  struct Case {
    // How many answers the exchange gets. After the first the device sends the property question,
    // after the second the names question, and that send is the one that fails.
    int answers;  // the last of them is handled with the device unreachable
    const char *message;
  };
  for (const Case &c : {Case{1, "QueryCapabilities: Error sending PROP_AVAIL query"},
                        Case{2, "QueryCapabilities: Error sending NAMES query"}}) {
    dr_device *device = open_manual();
    dr_request_id query = nullptr;
    ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &query));
    handed_out_ = recorder().results.size();
    for (int i = 1; i <= c.answers; i++) {
      // The next question is sent while an answer is being handled, so the address has to change
      // just before that answer is delivered.
      if (i == c.answers) {
        make_unreachable(device);
      }
      deliver(device, query, arcp_bodies::respond(sim, *arcp_bodies::read_request(request_bytes(query))));
    }
    EXPECT_EQ(DR_DEVICE_STATE_ERROR, dr_device_get_state(device)) << c.message;
    EXPECT_STREQ(c.message, dr_device_get_error_message(device));
    EXPECT_EQ(static_cast<uint32_t>(AUD_ERR_NETUNREACH), dr_device_get_error_code(device)) << c.message;
    EXPECT_FALSE(outstanding(query)) << c.message;
    // The failed send must not complete the request a second time on its way out.
    EXPECT_EQ(handed_out_ + 1, recorder().results.size()) << "completed once";
    EXPECT_EQ(AUD_ERR_NETUNREACH, last_result()) << c.message;
    dr_device_close(device);
  }
}

TEST_F(DeviceTest, ALabelIdListStopsAt255Ids) {
  Device sim = legacy_device();
  sim.tx_labels = 600;
  dr_device *device = open_active(sim);
  // Freshens the odd indexes, so the stale ids are 1, 3, 5 and so on up to 599. No two are
  // neighbours, and each needs an entry of its own.
  for (unsigned i = 1; i < device->txlabel_count; i += 2) {
    device->txlabels[i].stale = 0;  // every other label fresh: 300 ids that make no range
  }
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &request, DR_DEVICE_COMPONENT_TXLABELS));
  const Bytes sent = request_bytes(request);
  ASSERT_GE(sent.size(), 12u);
  // Byte 11 holds the number of entries. The 300 stale ids would wrap to 44 in one byte, so the
  // list has to stop at 255.
  EXPECT_EQ(255, sent[11]) << "the count byte does not wrap";
  const auto asked = arcp_bodies::read_request(sent);
  ASSERT_TRUE(asked.has_value());
  ASSERT_EQ(255u, asked->ranges.size());
  // The 255th odd id is 2 * 255 - 1 = 509. The next one, 511, is at index 510 and has to wait for
  // another update.
  EXPECT_EQ(509, asked->ranges.back().last);
  EXPECT_EQ(1u, device->txlabels[510].stale) << "the labels left out stay stale";
}

TEST_F(DeviceTest, ChannelValuesFollowTheLastPageOnDevicesThatHaveThem) {
  Device sim = legacy_device();
  sim.capability_flags = ARCP_CAPABILITY_TX_CHANNEL_VALUES;
  sim.tx_values = {{1, 8, 3}};
  dr_device *device = open_active(sim);
  dr_request_id update = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_update_component(device, on_result, &update, DR_DEVICE_COMPONENT_TXCHANNELS));
  // Stops after one answer. All the channels are in by then, but on this device the update is not
  // finished.
  EXPECT_EQ((std::vector<uint16_t>{0x2000}), answer(device, update, sim, 1));
  EXPECT_EQ(1u, device->stale[DR_DEVICE_COMPONENT_TXCHANNELS]) << "stale until the values are in";
  // The question for the values goes out on the same request, so the caller sees one completion
  // for both parts.
  EXPECT_EQ((std::vector<uint16_t>{0x2032}), answer(device, update, sim));
  EXPECT_EQ(AUD_SUCCESS, last_result());
  // The value 3 that the simulated device holds for channel 8 has arrived.
  EXPECT_EQ(3, dr_device_txchannel_with_id(device, 8)->parameter);
  EXPECT_EQ(0u, device->stale[DR_DEVICE_COMPONENT_TXCHANNELS]);
}

TEST_F(DeviceTest, AnEntryWithoutAValueClearsTheChannelValueAndReportsItOnce) {
  Device sim = legacy_device();
  sim.tx_channels[0].flags = 0;  // no value (bit 8) on channel 1
  dr_device *device = open_active(sim);
  refresh_txchannels(device, sim);
  dr_txchannel *channel = dr_device_txchannel_with_id(device, 1);
  ASSERT_NE(nullptr, channel);
  channel->parameter = 3;  // as a value answer leaves it
  // The first pass turns the value from 3 into 0x7FFF and has to report it. The second finds
  // 0x7FFF already there and the names unchanged, so it must report no channel change.
  for (bool first : {true, false}) {
    // Everything is fresh after the refresh, so without this the update would send nothing and the
    // entry would not be read again.
    dr_device_mark_component_and_children_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS, 0);
    recorder().changes.clear();
    dr_request_id update = nullptr;
    ASSERT_EQ(AUD_SUCCESS,
              dr_device_update_component(device, on_result, &update, DR_DEVICE_COMPONENT_TXCHANNELS));
    answer(device, update, sim);
    EXPECT_EQ(0x7FFF, channel->parameter);
    // Joins the flags of all callbacks, since the change may arrive in any one of them.
    uint32_t changes = 0;
    for (uint32_t c : recorder().changes) {
      changes |= c;
    }
    EXPECT_EQ(first, (changes & DR_DEVICE_CHANGE_TXCHANNELS) != 0) << (first ? "first" : "second");
  }
}

TEST_F(DeviceTest, MarkingOnQueriedSetsOnlyTheComponentAndManualMarkingRaisesNothing) {
  Device sim = legacy_device();
  dr_device *device = open_active(sim);
  refresh_txchannels(device, sim);
  recorder().changes.clear();
  dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
  EXPECT_TRUE(recorder().changes.empty());
  EXPECT_EQ(1u, device->stale[DR_DEVICE_COMPONENT_TXCHANNELS]);
  // Marking the component is enough for a channel that has just been refreshed to read as stale.
  EXPECT_TRUE(dr_txchannel_is_stale(dr_device_txchannel_with_id(device, 8)));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_device_update_component(device, on_result, nullptr, 7));
}

TEST_F(DeviceTest, AnswerFromAnUnknownSourceIsDropped) {
  dr_device *device = open_manual(4440);
  dr_request_id ping = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_ping(device, on_result, &ping));
  handed_out_ = recorder().results.size();
  const Bytes answer_bytes = header(0x0000, 0x0001);
  const auto *message = reinterpret_cast<const dgcp_header *>(answer_bytes.data());
  // Each wrong address differs from the right one in a single part, so the port and the host are
  // both shown to be compared.
  aud_sockaddr wrong_port{}, wrong_host{}, right{};
  aud_sockaddr_init(&wrong_port, AF_INET, "127.0.0.1", 4441);
  aud_sockaddr_init(&wrong_host, AF_INET, "127.0.0.2", 4440);
  aud_sockaddr_init(&right, AF_INET, "127.0.0.1", 4440);
  dr_device_handle_socket_response(device, ping, &wrong_port, message);
  dr_device_handle_socket_response(device, ping, &wrong_host, message);
  // A dropped answer neither completes the request nor fails it; the right answer can still
  // arrive.
  EXPECT_TRUE(outstanding(ping));
  EXPECT_EQ(DR_DEVICE_STATE_RESOLVED, dr_device_get_state(device));
  // The same bytes as before, now from the device's own address. Only the source made the
  // difference.
  dr_device_handle_socket_response(device, ping, &right, message);
  EXPECT_FALSE(outstanding(ping));
  EXPECT_EQ(AUD_SUCCESS, last_result());
}

TEST_F(DeviceTest, CloseInsideTheChangedCallback) {
  const Device sim = legacy_device();
  dr_device *device = open_manual();
  // Closes the device from within the callback that reports QUERYING, which is raised while
  // dr_device_query_capabilities is still running on that device.
  recorder().on_change = [](dr_device *d, uint32_t) { dr_device_close(d); };
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_device_query_capabilities(device, on_result, &request));
  // The device can still be read here because close only marks it; it is freed when the loop runs.
  EXPECT_EQ(DR_DEVICE_STATE_DELETING, dr_device_get_state(device));
  recorder().on_change = nullptr;
  // Runs the work put off by the close, now that no call on the device is in progress.
  step();
}

}  // namespace
}  // namespace routing_device_test

namespace routing_device_test {
namespace {

TEST_F(DeviceTest, CorruptNameAnswersAndZeroMappedErrorsCompleteWithInvalidData) {
  struct Case {
    const char *what;
    uint16_t opcode;
    uint16_t status;
    Bytes body;
    dr_device_state state;
  };
  // The first name runs to the end of the message without a NUL. The second body points to offset
  // 0x7FF0 in a message of 16 bytes. The third has a status that maps to 0, which would pass for
  // success if it were handed on as it is.
  const Case cases[] = {
      {"0x1002 name without its NUL", 0x1002, 0x0001, {'a', 'b', 'c'}, DR_DEVICE_STATE_ERROR},
      {"0x1003 name record offset outside the message",
       0x1003,
       0x0001,
       {0, 0, 0x7F, 0xF0, 0, 0},
       DR_DEVICE_STATE_ERROR},
      {"an error status that maps to 0", 0x0000, 0x0002, {}, DR_DEVICE_STATE_RESOLVED},
  };
  for (const Case &c : cases) {
    dr_device *device = open_manual();
    dr_request_id request = nullptr;
    // A ping serves only to hold a request. The answer is read by its own opcode, so a names
    // answer to a ping still goes through the code that reads names.
    ASSERT_EQ(AUD_SUCCESS, dr_device_ping(device, on_result, &request));
    handed_out_ = recorder().results.size();
    Bytes message = header(c.opcode, c.status);
    message.insert(message.end(), c.body.begin(), c.body.end());
    // The size has to include the body, 13 or 16 bytes here, or the body would lie outside the
    // message. One byte is enough for such short messages.
    message[3] = uint8_t(message.size());
    deliver(device, request, message);
    EXPECT_FALSE(outstanding(request)) << c.what;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, last_result()) << c.what;
    // A corrupt name puts the device into ERROR, while a bad status on a ping fails only the
    // request.
    EXPECT_EQ(c.state, dr_device_get_state(device)) << c.what;
    dr_device_close(device);
  }
}

}  // namespace
}  // namespace routing_device_test
