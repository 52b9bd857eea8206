// The batch configuration's holders, continuation and stale marks, on the
// recording test device (it shows each packet init and stale mark it gets).
#include "dr_batch_config.h"
#include "routing_transport_fixture.h"

namespace routing_test {
namespace {

// ---- Batch configurations ----

class BatchConfig : public RoutingTransport {
 protected:
  dr_batch_config *make(std::vector<Bytes> messages, uint32_t continuation) {
    auto *config = new dr_batch_config;
    config->device = device_;
    config->holders = 0x0005;
    config->continuation_count = continuation;
    for (auto &m : messages) {
      config->messages.push_back(m);
    }
    return config;
  }
  void SetUp() override {
    RoutingTransport::SetUp();
    device_ = open_device(set_, "mic-1");
  }
  dr_device *device_ = nullptr;
  dgcp_packet packet_{};
};

TEST_F(BatchConfig, CopiesEachQueuedMessageOverThePacketUntilDone) {
  const Bytes first = arcp(0x1111, 0x3010, 0, {1, 2, 3, 4});
  const Bytes second = arcp(0x2222, 0x3010, 0, {5, 6});
  dr_batch_config *config = make({first, second}, 1);
  ASSERT_EQ(AUD_SUCCESS, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));
  EXPECT_EQ(first, Bytes(packet_.message.bytes, packet_.message.bytes + first.size()));
  EXPECT_EQ(std::vector<uint16_t>{0x3010}, device_->init_opcodes);
  ASSERT_EQ(AUD_SUCCESS, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));
  EXPECT_EQ(second, Bytes(packet_.message.bytes, packet_.message.bytes + second.size()));
  EXPECT_EQ(AUD_ERR_DONE, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));

  // Without continuations the last message ends the batch.
  dr_batch_config *single = make({first}, 0);
  EXPECT_EQ(AUD_ERR_DONE, dr_batch_config_copy_next_pkt(single, &packet_, 0x3010));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_batch_config_copy_next_pkt(nullptr, &packet_, 0));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_batch_config_copy_next_pkt(single, nullptr, 0));
  EXPECT_EQ(AUD_SUCCESS, dr_batch_config_release_internal(single, 0xFFFF));
  EXPECT_EQ(AUD_SUCCESS, dr_batch_config_release_internal(config, 0xFFFF));
}

TEST_F(BatchConfig, AQueuedMessageWhoseOwnSizeDoesNotFitIsNotCopied) {
  Bytes below = arcp(1, 0x3010, 0);
  below[3] = 9;
  Bytes past_itself = arcp(1, 0x3010, 0, {1, 2});
  past_itself[3] = 13;
  Bytes huge = arcp(1, 0x3010, 0, Bytes(1400 - 10 + 1, 0));  // 1401 bytes
  for (const Bytes &bad : {below, past_itself, huge, Bytes{0x28, 0x0D}}) {
    dr_batch_config *config = make({bad, bad}, 1);
    std::memset(packet_.message.bytes, 0xAB, sizeof packet_.message.bytes);
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));
    EXPECT_EQ(0xAB, packet_.message.bytes[0]);
    EXPECT_EQ(0u, config->current);
    dr_batch_config_release_internal(config, 0xFFFF);
  }
  // The packet's own maximum counts: 1380 in a managed domain.
  dr_batch_config *config = make({arcp(1, 0x3010, 0, Bytes(1371, 0)), {}}, 1);
  packet_.max_size = 1380;
  EXPECT_EQ(AUD_ERR_INVALIDDATA, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));
  dr_batch_config_release_internal(config, 0xFFFF);
}

TEST_F(BatchConfig, HoldersReleaseBitByBitAndStaleMarksFollowTheComponentBits) {
  dr_batch_config *config = make({}, 0);
  config->flags = 0x7F;
  dr_device_batch_config_mark_stale(config);
  EXPECT_EQ((std::vector<dr_device_component>{DR_DEVICE_COMPONENT_TXCHANNELS, DR_DEVICE_COMPONENT_RXCHANNELS,
                                              DR_DEVICE_COMPONENT_TXLABELS, DR_DEVICE_COMPONENT_TXFLOWS,
                                              DR_DEVICE_COMPONENT_RXFLOWS, DR_DEVICE_COMPONENT_PROPERTIES,
                                              DR_DEVICE_COMPONENT_DISPLAY_GROUPS}),
            device_->stale);
  device_->stale.clear();
  config->flags = 0x08 | 0x40 | 0x80;  // 0x80 names no component
  dr_device_batch_config_mark_stale(config);
  EXPECT_EQ(
      (std::vector<dr_device_component>{DR_DEVICE_COMPONENT_TXFLOWS, DR_DEVICE_COMPONENT_DISPLAY_GROUPS}),
      device_->stale);
  dr_device_batch_config_mark_stale(nullptr);

  // Holders 0x1 and 0x4: releasing 0x4 keeps it (ASan sees a use after free otherwise).
  ASSERT_EQ(AUD_SUCCESS, dr_batch_config_release_internal(config, 0x4));
  EXPECT_EQ(0x1, config->holders);
  ASSERT_EQ(AUD_SUCCESS, dr_batch_config_release_internal(config, 0x1));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_batch_config_release_internal(nullptr, 0x1));
  dr_batch_config orphan;
  orphan.holders = 1;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_batch_config_release_internal(&orphan, 0x1));
}

}  // namespace
}  // namespace routing_test
