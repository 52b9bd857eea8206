/*
 * Checks the device record and the text helpers of device control without a network or a device.
 * The records are built by hand: one is read as constructed, another goes into the control's
 * device map and is read back by name. The last tests feed fixed codes and bytes to the model,
 * pull-up and address helpers and compare the text. No test leaves state for the next.
 */
#include "DavedControl.h"
#include "KestovAudioDevice.h"

#include <gtest/gtest.h>

TEST(DeviceRecord, DefaultRecordHoldsTheDefaults) {
  const KestovAudioDevice d;
  EXPECT_TRUE(d.name.empty());
  EXPECT_EQ(d.kind, KestovAudioDeviceType::None);
  EXPECT_EQ(d.dspMode, MicDSPMode::NotReported);
  EXPECT_FLOAT_EQ(d.directivityPattern, 0.5f);
  EXPECT_EQ(d.brightness, 1);
  EXPECT_EQ(d.pullUp, "UNKNOWN");
  EXPECT_EQ(d.clockStatus, "UNKNOWN");
  EXPECT_EQ(d.ipAddress, "0.0.0.0");
  EXPECT_EQ(d.macAddress, "00:00:00:00:00:00");
  // A fatal check, because the loop below would pass without comparing anything if the list were
  // empty.
  ASSERT_EQ(d.channelNames.size(), 8u);
  for (const auto &n : d.channelNames) {
    EXPECT_TRUE(n.empty());
  }
  EXPECT_FALSE(d.responding);
  EXPECT_EQ(d.temperatureStatus, 0);
  EXPECT_EQ(d.alertedTemperatureStatus, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.temperatures[i], 0.0f);
    EXPECT_EQ(d.temperatureLevels[i], 0);
  }
  EXPECT_EQ(d.routingDevice, nullptr);
  EXPECT_EQ(d.dravelPadState, DravelPadState::NoPad);
  EXPECT_EQ(sizeof(d.kind), 4u);
  EXPECT_EQ(sizeof(d.dspMode), 4u);
}

TEST(DeviceRecord, ChangingACopyLeavesTheMapAlone) {
  DavedControl control;
  KestovAudioDevice original;
  original.name = "sim-dravel-1";
  original.channelNames[2] = "Vox";
  original.patternLevel = 6.0f;
  control.devices.emplace(original.name, original);

  KestovAudioDevice copy = control.getDevice("sim-dravel-1");
  copy.channelNames[2] = "Guitar";
  copy.patternLevel = 12.0f;
  // Shrinks the copy's list too: the stored record must still have 8 names, so the list itself is
  // copied and not shared.
  copy.channelNames.resize(3);

  const KestovAudioDevice again = control.getDevice("sim-dravel-1");
  EXPECT_EQ(again.channelNames.size(), 8u);
  EXPECT_EQ(again.channelNames[2], "Vox");
  EXPECT_EQ(again.patternLevel, 6.0f);
  // A name missing from the map yields a record with an empty name instead of a failure.
  EXPECT_EQ(control.getDevice("not-listed").name, "");
}

TEST(DeviceRecord, ModelNames) {
  EXPECT_STREQ(kestovAudioModelName(KestovAudioDeviceType::None), "None");
  EXPECT_STREQ(kestovAudioModelName(KestovAudioDeviceType::Sferon), "Sferon Daved");
  EXPECT_STREQ(kestovAudioModelName(KestovAudioDeviceType::Dravel), "Dravel Daved");
  EXPECT_STREQ(kestovAudioModelName(KestovAudioDeviceType::Octrel), "Orvela Octrel");
  EXPECT_STREQ(kestovAudioModelName(static_cast<KestovAudioDeviceType>(4)), "None");
  EXPECT_STREQ(kestovAudioModelName(static_cast<KestovAudioDeviceType>(-1)), "None");
}

TEST(DeviceTexts, PullupIpAndMac) {
  const std::pair<unsigned, const char *> pullups[] = {
      {0, "None"},    {1, "4.1667%"},          {2, "0.1%"}, {3, "-0.1%"}, {4, "-4.0%"},
      {5, "UNKNOWN"}, {0xFFFFFFFFu, "UNKNOWN"}};
  for (const auto &[code, text] : pullups) {
    EXPECT_EQ(DavedControl::sampleRatePullupValueToString(code), text) << code;
  }
  const unsigned char ip[4] = {192, 168, 1, 10};
  unsigned address = 0;
  // Copying the four octets keeps 192 first in memory whatever the host's byte order, which is how
  // the helper reads the number.
  std::memcpy(&address, ip, 4);
  EXPECT_EQ(DavedControl::ipAddressToString(address), "192.168.1.10");
  EXPECT_EQ(DavedControl::ipAddressToString(0), "0.0.0.0");
  EXPECT_EQ(DavedControl::ipAddressToString(0xFFFFFFFFu), "255.255.255.255");
  const unsigned char mac[6] = {0x00, 0x1d, 0xc1, 0x0a, 0x0b, 0x0c};
  EXPECT_EQ(DavedControl::macAddressToString(mac), "00:1D:C1:0A:0B:0C");
}
