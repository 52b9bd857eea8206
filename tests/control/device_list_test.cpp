// The connection end to end against the simulated host: start-up, the
// device map filled from browsing, routing, ConMon queries and vendor
// answers; status reports and metering reaching the records; departures.
#include "DavedControl.h"
#include "log_lines.h"
#include "netns_check.h"
#include "sim_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using control_test::SimHost;
using hostsim::SimKind;

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    ASSERT_TRUE(host_.ok());
    g_isDavedEventLoopThread = true;
  }
  void TearDown() override {
    control_.disconnect();
    EXPECT_EQ(control_.networkInfo.dapi, nullptr);
    EXPECT_FALSE(logged(": Error deleting device factory: "));
    EXPECT_TRUE(host_.server().violations().empty()) << testing::PrintToString(host_.server().violations());
    g_isDavedEventLoopThread = false;
  }

  // Steps the connection until done() holds, for at most bound of real time.
  bool stepUntil(const std::function<bool()> &done,
                 std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end) {
      control_.refresh();
    }
    return done();
  }
  // Started, and the map holding exactly `count` devices.
  void startWith(int count) {
    control_.initialize();
    ASSERT_EQ(control_.state, 2) << control_test::joinedLog(control_);
    ASSERT_TRUE(stepUntil([&] { return control_.browsedDeviceCount.load() == count; }))
        << control_test::joinedLog(control_);
    control_.refreshConnectedDeviceList();
    std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
    ASSERT_EQ(control_.devices.size(), static_cast<size_t>(count));
  }
  bool logged(const std::string &prefix) {
    for (const std::string &line : control_test::logLines(control_)) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  SimHost host_;
  DavedControl control_;
};

TEST_F(DeviceListTest, TheThreeKindsAreListedWithEveryFieldFilled) {
  const std::string sferon = host_.add(SimKind::Sferon, 1);
  const std::string dravel = host_.add(SimKind::Dravel, 1);
  const std::string octrel = host_.add(SimKind::Octrel, 1);
  startWith(3);

  struct Expected {
    std::string name;
    KestovAudioDeviceType kind;
    const char *ip;
  };
  const Expected expected[] = {
      {sferon, KestovAudioDeviceType::Sferon, "10.10.0.11"},
      {dravel, KestovAudioDeviceType::Dravel, "10.10.0.12"},
      {octrel, KestovAudioDeviceType::Octrel, "10.10.0.13"},
  };
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.name);
    const KestovAudioDevice d = control_.getDevice(e.name);
    EXPECT_EQ(d.name, e.name);
    ASSERT_TRUE(d.responding) << control_test::joinedLog(control_);
    EXPECT_EQ(d.kind, e.kind);
    const hostsim::SimVersion firmware = host_.vendor(e.name).config().firmware;
    EXPECT_EQ(d.firmwareMajor, firmware.major);
    EXPECT_EQ(d.firmwareMinor, firmware.minor);
    EXPECT_EQ(d.sampleRate, 48000u);
    EXPECT_EQ(d.encoding, 24);
    EXPECT_EQ(d.pullUp, "None");
    EXPECT_EQ(d.clockStatus, "Locked");
    EXPECT_EQ(d.ipAddress, e.ip);
    EXPECT_NE(d.macAddress, "00:00:00:00:00:00");
    ASSERT_EQ(d.channelNames.size(), 8u);
    EXPECT_NE(d.routingDevice, nullptr);
    EXPECT_TRUE(logged(": Opened device " + e.name));
    EXPECT_TRUE(logged(": Updated " + e.name + " device description"));
  }
  // The state image reached the records: the Dravel's gain code, the
  // Sferon's capsule trims.
  hostsim::SimVendorDevice &mic = host_.vendor(dravel);
  EXPECT_FLOAT_EQ(control_.getDevice(dravel).dravelGain, std::min<int>(mic.parameter(4), 42) - 8);
  EXPECT_FLOAT_EQ(control_.getDevice(sferon).micTrims[0], host_.vendor(sferon).parameter(20) / 10.0f - 3.0f);

  // Channel names come from the routing model once the device is active:
  // the worker asks again every 100 ms.
  EXPECT_TRUE(stepUntil([&] {
    control_.refreshChannelNames(octrel);
    control_.refresh();
    return control_.getDevice(octrel).channelNames[7] == "CH8";
  })) << control_test::joinedLog(control_);
  EXPECT_EQ(control_.getDevice(octrel).channelNames[0], "CH1");
  // Reading the same names again is no change of the record: the GUI copies
  // nothing for it.
  const auto unchanged = control_.deviceChanges.load();
  const std::size_t asksBefore = host_.arcp(octrel).requests().size();
  EXPECT_TRUE(stepUntil([&] {
    control_.refreshChannelNames(octrel);
    control_.refresh();
    return host_.arcp(octrel).requests().size() >= asksBefore + 4;
  }));
  EXPECT_EQ(control_.deviceChanges.load(), unchanged);
  // A rename goes to the device as a relabel of that channel and comes back
  // in the record with a later read; the other channels keep their names.
  control_.renameTransmitChannel(octrel, 1, "Vocal");
  EXPECT_TRUE(stepUntil([&] {
    control_.refreshChannelNames(octrel);
    control_.refresh();
    return control_.getDevice(octrel).channelNames[1] == "Vocal";
  })) << control_test::joinedLog(control_);
  const std::vector<arcp_responder::ReceivedRequest> asked = host_.arcp(octrel).requests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const arcp_responder::ReceivedRequest &r) {
    return r.accepted && r.opcode == 0x2013;
  }));
  EXPECT_EQ(control_.getDevice(octrel).channelNames[0], "CH1");
  EXPECT_EQ(control_.getDevice(octrel).channelNames[2], "CH3");
  // A rename past the Dravel's two channels does nothing.
  control_.renameTransmitChannel(dravel, 7, "Vocal");
  EXPECT_TRUE(control_.getDevice(dravel).channelNames[7].empty());

  // A setting changed on the device itself arrives as a report.
  ASSERT_TRUE(host_.setParameter(dravel, 4, 30));
  EXPECT_TRUE(stepUntil([&] { return control_.getDevice(dravel).dravelGain == 22.0f; }));

  // A setting sent by the application is echoed into the record.
  control_.setSmallStateChangeMessage(octrel, 5, 20);
  EXPECT_TRUE(stepUntil([&] { return control_.getDevice(octrel).channelGains[0] == 12.0f; }));

  // Routing access: an unlisted name is refused without a line; an unknown
  // device cannot be opened or pinged.
  const int lines = control_.logLines.size();
  EXPECT_FALSE(control_.pingDevice("nobody"));
  EXPECT_EQ(control_.logLines.size(), lines);
  dr_device *unknown = nullptr;
  EXPECT_FALSE(control_.pingDevice(&unknown, "nobody"));
  EXPECT_TRUE(logged(": Failed to open device nobody"));
  EXPECT_TRUE(logged(": Device was not opened. Cannot ping."));
  control_.openDRDevice(&unknown, "nobody");
  dr_device *closed = unknown;
  control_.openDRDevice(&unknown, "nobody");
  EXPECT_NE(unknown, closed);
  dr_device_close(unknown);
}

TEST_F(DeviceListTest, MeteringOfTheSelectedDeviceOnlyBecomesLevels) {
  const std::string sferon = host_.add(SimKind::Sferon, 1);
  const std::string octrel = host_.add(SimKind::Octrel, 1);
  startWith(2);
  conmon_client *client = control_.networkInfo.vendorClient.conmonClient;
  for (const std::string &name : {sferon, octrel}) {
    ASSERT_EQ(conmon_client_subscribe(client, DavedControl::conmonRegClientSubscribeCallback, nullptr,
                                      CONMON_CHANNEL_TYPE_METERING, name.c_str()),
              AUD_SUCCESS);
  }
  uint16_t port = 0;
  ASSERT_TRUE(stepUntil([&] {
    for (const std::string &s : host_.server().subscriptions()) {
      const std::string prefix = "1/" + sferon + "/";
      if (s.rfind(prefix, 0) == 0) {
        port = static_cast<uint16_t>(std::stoi(s.substr(prefix.size())));
      }
    }
    return port != 0;
  }));
  control_.refresh();
  {
    std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
    control_.meteringDeviceName = sferon;
  }
  const std::uint8_t peaks[] = {0, 2, 253, 254, 1, 1, 1, 1};
  // Another device's levels, and the maker's vendor id, are not taken.
  ASSERT_TRUE(host_.sendMetering(octrel, host_.vendor(octrel).meteringBody(peaks),
                                 hostsim::kSimDizidazaVendor, port));
  ASSERT_TRUE(
      host_.sendMetering(sferon, host_.vendor(sferon).meteringBody(peaks), hostsim::kSimKestovVendor, port));
  for (int i = 0; i < 3; ++i) {
    control_.refresh();
  }
  EXPECT_FALSE(control_.metersUpdated.load());
  ASSERT_TRUE(host_.sendMetering(sferon, host_.vendor(sferon).meteringBody(peaks),
                                 hostsim::kSimDizidazaVendor, port));
  ASSERT_TRUE(stepUntil([&] { return control_.metersUpdated.load(); }));
  EXPECT_FLOAT_EQ(control_.meterLevels[0].load(), 0.0f);
  EXPECT_FLOAT_EQ(control_.meterLevels[1].load(), -0.5f);
  EXPECT_FLOAT_EQ(control_.meterLevels[2].load(), -126.0f);
  EXPECT_FLOAT_EQ(control_.meterLevels[3].load(), -200.0f);
}

TEST_F(DeviceListTest, ADepartedDeviceLeavesTheMapAndAKeptOneKeepsItsRecord) {
  const std::string sferon = host_.add(SimKind::Sferon, 1);
  const std::string dravel = host_.add(SimKind::Dravel, 1);
  startWith(2);
  host_.remove(dravel);
  ASSERT_TRUE(stepUntil([&] { return control_.browsedDeviceCount.load() == 1; }));
  EXPECT_TRUE(control_.refreshRequested.load());
  const auto changes = control_.deviceChanges.load();
  control_.refreshConnectedDeviceList();
  EXPECT_GT(control_.deviceChanges.load(), changes);  // the GUI copies the new records
  EXPECT_FALSE(control_.refreshRequested.load());
  EXPECT_TRUE(control_.deviceListChanged.load());
  EXPECT_EQ(control_.getDevice(dravel).name, "");
  const KestovAudioDevice kept = control_.getDevice(sferon);
  EXPECT_TRUE(kept.responding);
  EXPECT_EQ(kept.kind, KestovAudioDeviceType::Sferon);
  // The departed record's routing device was closed: the teardown's set
  // deletion is not refused (checked in TearDown).
}

// A hot device leaves and comes back with the same alarm: its new record
// holds the alarm as already alerted, so the window does not alert again.
TEST_F(DeviceListTest, AReturningDeviceKeepsTheAlarmItWasAlertedFor) {
  const std::string sferon = host_.add(SimKind::Sferon, 1);
  const auto heat = [&] {
    host_.withVendor(sferon, [](hostsim::SimVendorDevice &d) {
      d.setTemperatures(0x1B, {80, 76, 70});
      return 0;
    });
  };
  heat();
  startWith(1);
  {
    std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
    auto &record = control_.devices.at(sferon);
    ASSERT_EQ(record.temperatureStatus, 0x1B);
    record.alertedTemperatureStatus = record.temperatureStatus;  // as the window's alert does
  }
  host_.remove(sferon);
  ASSERT_TRUE(stepUntil([&] { return control_.browsedDeviceCount.load() == 0; }));
  control_.refreshConnectedDeviceList();
  ASSERT_EQ(control_.getDevice(sferon).name, "");

  ASSERT_EQ(host_.add(SimKind::Sferon, 1), sferon);
  heat();
  ASSERT_TRUE(stepUntil([&] { return control_.browsedDeviceCount.load() == 1; }));
  // Until the new address resolves the device does not answer yet.
  ASSERT_TRUE(stepUntil([&] {
    control_.refreshConnectedDeviceList();
    return control_.getDevice(sferon).responding;
  })) << control_test::joinedLog(control_);
  const KestovAudioDevice back = control_.getDevice(sferon);
  EXPECT_EQ(back.temperatureStatus, 0x1B);
  EXPECT_EQ(back.alertedTemperatureStatus, 0x1B);
  EXPECT_EQ(back.temperatureLevels, (std::array<int, 3>{4, 3, 2}));
}

// One device that never answers over ConMon costs its own waits only: the
// others, asked beside it, are described before its first request runs out.
TEST_F(DeviceListTest, ADeviceThatNeverAnswersHoldsNoOtherBack) {
  // By name the silent one comes first, so asked in turn it would go first.
  const std::string dravel = host_.add(SimKind::Dravel, 1);
  const std::string octrel = host_.add(SimKind::Octrel, 1);
  const std::string sferon = host_.add(SimKind::Sferon, 1);
  startWith(3);
  host_.withVendor(dravel, [](hostsim::SimVendorDevice &d) {
    d.faults().silent = true;
    return 0;
  });
  control_.logLines.clear();
  control_.refreshConnectedDeviceList();

  const int firstTimeOut =
      control_test::logIndexOf(control_, ": Vendor specific conmon control message timed out");
  ASSERT_GE(firstTimeOut, 0) << control_test::joinedLog(control_);
  for (const std::string &name : {octrel, sferon}) {
    const int last = control_test::logIndexOf(control_, ": Updated " + name + " mac and IP addresses");
    EXPECT_GE(last, 0) << name;
    EXPECT_LT(last, firstTimeOut) << name << "\n" << control_test::joinedLog(control_);
  }
  // Answering its routing ping, the silent one stays listed.
  EXPECT_TRUE(control_.getDevice(dravel).responding);
  EXPECT_TRUE(logged(": Error sending device sample rate request message to device " + dravel + ": 10"));
}

// The ConMon server goes while the devices are being described: no request
// waits out its time-out for an answer that cannot come, the devices that
// answer their routing pings stay listed, and each is described again on
// its own once a server is back, with no new browse event.
TEST_F(DeviceListTest, ADescriptionStopsWhenTheServerGoesAndGoesOnWhenItIsBack) {
  const std::string names[] = {host_.add(SimKind::Dravel, 1), host_.add(SimKind::Octrel, 1),
                               host_.add(SimKind::Sferon, 1)};
  startWith(3);
  host_.stopServer();
  control_.logLines.clear();
  control_.refreshConnectedDeviceList();
  EXPECT_FALSE(logged(": Vendor specific conmon control message timed out"))
      << control_test::joinedLog(control_);
  for (const std::string &name : names) {
    EXPECT_TRUE(control_.getDevice(name).responding) << name;
    EXPECT_FALSE(logged(": Updated " + name + " sample rate")) << name;
  }

  ASSERT_TRUE(host_.startServer());
  const auto describedAgain = [&] {
    return std::all_of(std::begin(names), std::end(names),
                       [&](const std::string &name) { return logged(": Updated " + name + " sample rate"); });
  };
  // As the worker does on each pass; the client finds the new server on its
  // own retry timer.
  EXPECT_TRUE(stepUntil(
      [&] {
        control_.describeAwaitingDevices();
        return describedAgain();
      },
      std::chrono::seconds(90)))
      << control_test::joinedLog(control_);
  EXPECT_TRUE(control_.awaitingDescription.empty());
}

// A device already described that misses its routing ping once (its
// answers lost while the host comes back) is pinged again on its own: no
// browse event, no refresh and no message of its own is needed to list it
// again.
TEST_F(DeviceListTest, ADeviceThatMissedItsPingIsPingedAgainOnItsOwn) {
  const std::string sferon = host_.add(SimKind::Sferon, 1);
  const std::string dravel = host_.add(SimKind::Dravel, 1);
  startWith(2);
  arcp_responder::Faults silent;
  silent.drop_all = true;
  host_.arcp(dravel).set_faults(silent);
  control_.refreshConnectedDeviceList();
  ASSERT_FALSE(control_.getDevice(dravel).responding);
  EXPECT_TRUE(control_.getDevice(sferon).responding);
  EXPECT_EQ(control_.getDevice(dravel).kind, KestovAudioDeviceType::Dravel);

  host_.arcp(dravel).set_faults({});
  EXPECT_TRUE(stepUntil([&] {
    control_.describeAwaitingDevices();
    return control_.getDevice(dravel).responding;
  })) << control_test::joinedLog(control_);
}

}  // namespace
