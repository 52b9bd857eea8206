// Renaming transmit channels: the cases of a rename, the requests on the
// wire, and what the name shows until the labels are queried again.
#include "device_test_support.h"

#include "arcp.h"

#include <string>

namespace routing_device_test {
namespace {

using arcp_bodies::Device;

Device labelled_device() {
  Device sim = legacy_device();
  sim.labels = {{1, 1, "Vox"}, {2, 2, "Gtr"}};
  return sim;
}

TEST_F(DeviceTest, RenameCases) {
  const Device sim = labelled_device();
  dr_device *device = open_active(sim);
  refresh_txchannels(device, sim);
  ASSERT_STREQ("Vox", dr_txchannel_get_name(dr_device_txchannel_with_id(device, 1)));
  ASSERT_STREQ("CH3", dr_txchannel_get_name(dr_device_txchannel_with_id(device, 3)));
  struct Case {
    const char *what;
    uint16_t channel;
    const char *name;
    aud_error_t result;
    bool sent;
  };
  const std::string longest(31, 'a');
  const std::string too_long(32, 'a');
  const Case cases[] = {
      {"another channel's canonical name", 3, "ch4", DR_RESULT_LABEL_IS_OTHER_CANONICAL, false},
      {"its own label in another case", 1, "VOX", AUD_ERR_DONE, false},
      {"a reset without label", 3, nullptr, AUD_ERR_DONE, false},
      {"empty", 3, "", AUD_ERR_INVALIDPARAMETER, false},
      {"32 characters", 3, too_long.c_str(), AUD_ERR_INVALIDPARAMETER, false},
      {"a dot", 3, "a.b", AUD_ERR_INVALIDPARAMETER, false},
      {"an equals sign", 3, "a=b", AUD_ERR_INVALIDPARAMETER, false},
      {"an at sign", 3, "a@b", AUD_ERR_INVALIDPARAMETER, false},
      {"31 characters", 3, longest.c_str(), AUD_SUCCESS, true},
      {"its own canonical name in another case: a reset", 4, "ch4", AUD_SUCCESS, true},
  };
  for (const Case &c : cases) {
    const unsigned before = dr_devices_num_requests_in_use(set_);
    dr_request_id request = nullptr;
    EXPECT_EQ(c.result, dr_txchannel_set_name(dr_device_txchannel_with_id(device, c.channel), on_result,
                                              &request, c.name))
        << c.what;
    EXPECT_EQ(c.sent ? before + 1 : before, dr_devices_num_requests_in_use(set_)) << c.what;
    if (c.sent) {
      const auto asked = arcp_bodies::read_request(request_bytes(request));
      ASSERT_TRUE(asked.has_value()) << c.what;
      ASSERT_EQ(1u, asked->labels.size()) << c.what;
      EXPECT_EQ(c.channel, asked->labels[0].channel_id) << c.what;
      EXPECT_EQ(c.channel == 4, !asked->labels[0].text.has_value()) << c.what;
      dr_devices_cancel_request(set_, request);
    }
  }
}

TEST_F(DeviceTest, RenameToAnotherChannelsLabelMovesIt) {
  const Device sim = labelled_device();
  dr_device *device = open_active(sim);
  refresh_txchannels(device, sim);
  dr_txchannel *gtr = dr_device_txchannel_with_id(device, 2);
  ASSERT_STREQ("Gtr", dr_txchannel_get_name(gtr));
  ASSERT_FALSE(dr_txchannel_is_stale(gtr));
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_txchannel_set_name(dr_device_txchannel_with_id(device, 5), on_result, &request, "gtr"));
  const auto asked = arcp_bodies::read_request(request_bytes(request));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(2, asked->labels[0].label_id) << "the label moves: its id is sent";
  EXPECT_EQ(5, asked->labels[0].channel_id);
  EXPECT_TRUE(dr_txchannel_is_stale(gtr));
}

TEST_F(DeviceTest, RenameRequestsOnTheWire) {
  const Device legacy = labelled_device();
  dr_device *device = open_active(legacy);
  refresh_txchannels(device, legacy);
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS,
            dr_txchannel_set_name(dr_device_txchannel_with_id(device, 3), on_result, &request, "Bass"));
  Bytes sent = request_bytes(request);
  ASSERT_GE(sent.size(), 10u);
  sent[4] = sent[5] = 0;  // the set's sequence number
  const Bytes label_replace = {0x28, 0x0D, 0x00, 0x17, 0x00, 0x00, 0x20, 0x13, 0x00, 0x00,  // head
                               0x01, 0x01,                                                  // capacity, count
                               0x00, 0x00, 0x00, 0x03, 0x00, 0x12,  // label 0 (new), channel 3, text at 18
                               'B',  'a',  's',  's',  0x00};
  EXPECT_EQ(label_replace, sent);

  const Device media = media_device(2);
  dr_device *mic = open_active(media);
  refresh_txchannels(mic, media);
  ASSERT_EQ(AUD_SUCCESS,
            dr_txchannel_set_name(dr_device_txchannel_with_id(mic, 2), on_result, &request, "Lead"));
  sent = request_bytes(request);
  ASSERT_GE(sent.size(), 10u);
  sent[4] = sent[5] = 0;
  // The media device reported ARCP 2.8.9 in its names answer: its requests carry 0x2809.
  const Bytes resource_label = {0x28, 0x09, 0x00, 0x1F, 0x00, 0x00, 0x24, 0x38, 0x00, 0x00,  // head
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00,  // static array: entry size 6
                                0x01, 0x01,                                      // capacity, count
                                0x00, 0x02, 0x00, 0x03, 0x00, 0x1A,  // media id 2, audio, text at 26
                                'L',  'e',  'a',  'd',  0x00};
  EXPECT_EQ(resource_label, sent);
}

TEST_F(DeviceTest, ALegacyDeviceShowsTheCanonicalNameUntilLabelsAreQueried) {
  Device sim = labelled_device();
  dr_device *device = open_active(sim);
  refresh_txchannels(device, sim);
  dr_txchannel *channel = dr_device_txchannel_with_id(device, 3);
  dr_request_id request = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_txchannel_set_name(channel, on_result, &request, "Keys"));
  sim.labels.push_back({3, 3, "Keys"});
  answer(device, request, sim);
  EXPECT_EQ(AUD_SUCCESS, last_result());
  EXPECT_STREQ("CH3", dr_txchannel_get_name(channel));
  refresh_txchannels(device, sim);
  EXPECT_STREQ("Keys", dr_txchannel_get_name(channel));
}

TEST_F(DeviceTest, ALegacyChannelIsNamedByItsFirstLabelAsLabelsComeAndGo) {
  Device sim = legacy_device();
  sim.labels = {{1, 2, "A"}, {2, 3, "C"}, {3, 2, "B"}};
  dr_device *device = open_active(sim);
  struct Step {
    const char *what;
    std::vector<arcp_bodies::TxLabel> labels;
    const char *channel2, *channel3;
  };
  const Step steps[] = {
      {"two labels: the first in table order", sim.labels, "A", "C"},
      {"the first goes: the next one", {{2, 3, "C"}, {3, 2, "B"}}, "B", "C"},
      {"moved to another channel after that one's own", {{2, 3, "C"}, {3, 3, "B"}}, "CH2", "C"},
      {"the other channel's first goes", {{3, 3, "B"}}, "CH2", "B"},
      {"none left", {}, "CH2", "CH3"},
  };
  for (const Step &step : steps) {
    sim.labels = step.labels;
    dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXLABELS);
    refresh_txchannels(device, sim);
    EXPECT_STREQ(step.channel2, dr_txchannel_get_name(dr_device_txchannel_with_id(device, 2))) << step.what;
    EXPECT_STREQ(step.channel3, dr_txchannel_get_name(dr_device_txchannel_with_id(device, 3))) << step.what;
  }
}

}  // namespace
}  // namespace routing_device_test
