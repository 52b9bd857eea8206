// The batch configuration's holders, continuation and stale marks, on an
// ACTIVE routing device that has every component.
#include "device_test_support.h"
#include "dr_batch_config.h"

#include <cstring>

namespace routing_device_test {
namespace {

using routing_test::arcp;

// The components whose stale flag is set.
std::vector<dr_device_component> stale_components(const dr_device *device) {
  // The result is in the order of the component numbers, whatever order the marks were set in, so
  // tests can compare whole lists.
  std::vector<dr_device_component> out;
  for (unsigned c = 0; c < DR_DEVICE_COMPONENT_COUNT; c++) {
    if (device->stale[c]) {
      out.push_back(dr_device_component(c));
    }
  }
  return out;
}

// ---- Batch configurations ----

class BatchConfig : public DeviceTest {
 protected:
  // The configuration starts with two holders, bits 0x1 and 0x4, and is freed when the last bit is
  // released. Each test has to release what it makes and must not use it afterwards.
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
    DeviceTest::SetUp();
    arcp_bodies::Device sim = legacy_device();
    // Channels, slots, flows and display groups are given counts above zero, so that the device
    // has every component a flag can mark.
    sim.rx_channel_count = 4;
    sim.rx_slots = 4;
    sim.rx_flows = 2;
    sim.max_display_group = 2;
    device_ = open_active(sim);
    // Clears whatever marks opening the device left, so that the tests see only their own.
    std::memset(device_->stale, 0, sizeof device_->stale);
  }
  dr_device *device_ = nullptr;
  // Zeroed, so max_size starts at 0. Messages are still copied then, so 0 does not mean that the
  // packet has no room.
  dgcp_packet packet_{};
};

TEST_F(BatchConfig, CopiesEachQueuedMessageOverThePacketUntilDone) {
  const Bytes first = arcp(0x1111, 0x3010, 0, {1, 2, 3, 4});
  const Bytes second = arcp(0x2222, 0x3010, 0, {5, 6});
  dr_batch_config *config = make({first, second}, 1);
  ASSERT_EQ(AUD_SUCCESS, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));
  EXPECT_EQ(first, Bytes(packet_.message.bytes, packet_.message.bytes + first.size()));
  ASSERT_EQ(AUD_SUCCESS, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));
  // The second message has 12 bytes and the first had 14, so only the second one's own length is
  // compared.
  EXPECT_EQ(second, Bytes(packet_.message.bytes, packet_.message.bytes + second.size()));
  EXPECT_EQ(AUD_ERR_DONE, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));

  // Without continuations the last message ends the batch.
  dr_batch_config *single = make({first}, 0);
  EXPECT_EQ(AUD_ERR_DONE, dr_batch_config_copy_next_pkt(single, &packet_, 0x3010));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_batch_config_copy_next_pkt(nullptr, &packet_, 0));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_batch_config_copy_next_pkt(single, nullptr, 0));
  // 0xFFFF covers every holder bit, so one call frees the configuration.
  EXPECT_EQ(AUD_SUCCESS, dr_batch_config_release_internal(single, 0xFFFF));
  EXPECT_EQ(AUD_SUCCESS, dr_batch_config_release_internal(config, 0xFFFF));
}

TEST_F(BatchConfig, AQueuedMessageWhoseOwnSizeDoesNotFitIsNotCopied) {
  Bytes below = arcp(1, 0x3010, 0);
  // A size of 9 is less than the 10-byte header alone.
  below[3] = 9;
  Bytes past_itself = arcp(1, 0x3010, 0, {1, 2});
  // The message has 12 bytes and claims 13.
  past_itself[3] = 13;
  Bytes huge = arcp(1, 0x3010, 0, Bytes(1400 - 10 + 1, 0));  // 1401 bytes
  // The last one ends after two bytes, before the size field even begins.
  for (const Bytes &bad : {below, past_itself, huge, Bytes{0x28, 0x0D}}) {
    // Queued twice with a continuation, so that the refusal comes from the message and not from a
    // batch that is already done.
    dr_batch_config *config = make({bad, bad}, 1);
    // The fill pattern shows whether the packet was touched: a refused message must leave its
    // first byte at 0xAB.
    std::memset(packet_.message.bytes, 0xAB, sizeof packet_.message.bytes);
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));
    EXPECT_EQ(0xAB, packet_.message.bytes[0]);
    // A refused message is not stepped over; the position stays at the first one.
    EXPECT_EQ(0u, config->current);
    dr_batch_config_release_internal(config, 0xFFFF);
  }
  // The packet's own maximum counts: 1380 in a managed domain.
  dr_batch_config *config = make({arcp(1, 0x3010, 0, Bytes(1371, 0)), {}}, 1);
  // The message is 10 + 1371 = 1381 bytes, one more than this packet allows.
  packet_.max_size = 1380;
  EXPECT_EQ(AUD_ERR_INVALIDDATA, dr_batch_config_copy_next_pkt(config, &packet_, 0x3010));
  dr_batch_config_release_internal(config, 0xFFFF);
}

TEST_F(BatchConfig, HoldersReleaseBitByBitAndStaleMarksFollowTheComponentBits) {
  dr_batch_config *config = make({}, 0);
  // Seven bits for seven components, from bit 0 for transmit channels to bit 6 for display groups.
  config->flags = 0x7F;
  dr_device_batch_config_mark_stale(config);
  EXPECT_EQ((std::vector<dr_device_component>{DR_DEVICE_COMPONENT_TXCHANNELS, DR_DEVICE_COMPONENT_RXCHANNELS,
                                              DR_DEVICE_COMPONENT_TXLABELS, DR_DEVICE_COMPONENT_TXFLOWS,
                                              DR_DEVICE_COMPONENT_RXFLOWS, DR_DEVICE_COMPONENT_PROPERTIES,
                                              DR_DEVICE_COMPONENT_DISPLAY_GROUPS}),
            stale_components(device_));
  std::memset(device_->stale, 0, sizeof device_->stale);
  // Bits 3 and 6 mark transmit flows and display groups; the unknown bit is ignored without an
  // error.
  config->flags = 0x08 | 0x40 | 0x80;  // 0x80 names no component
  dr_device_batch_config_mark_stale(config);
  EXPECT_EQ(
      (std::vector<dr_device_component>{DR_DEVICE_COMPONENT_TXFLOWS, DR_DEVICE_COMPONENT_DISPLAY_GROUPS}),
      stale_components(device_));
  dr_device_batch_config_mark_stale(nullptr);

  // Holders 0x1 and 0x4: releasing 0x4 keeps it (ASan sees a use after free otherwise).
  ASSERT_EQ(AUD_SUCCESS, dr_batch_config_release_internal(config, 0x4));
  // Holders 0x5 without 0x4 leave 0x1, so the object still exists and may be read.
  EXPECT_EQ(0x1, config->holders);
  // This releases the last holder and frees config, so nothing below may touch it.
  ASSERT_EQ(AUD_SUCCESS, dr_batch_config_release_internal(config, 0x1));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_batch_config_release_internal(nullptr, 0x1));
  // This one is on the stack and has no device set. The release has to refuse it before freeing
  // anything, since it was not made with new.
  dr_batch_config orphan;
  orphan.holders = 1;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_batch_config_release_internal(&orphan, 0x1));
}

}  // namespace
}  // namespace routing_device_test
