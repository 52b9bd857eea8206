// The simulated devices' side of the vendor protocol, checked against bytes
// written by hand from the protocol's layout.
#include "sim_vendor_device.h"

#include <gtest/gtest.h>

#include <vector>

using namespace hostsim;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a full-length request with the type in bytes 0 and 1 and the status in bytes 2 and 3,
// high byte first. Byte 5 carries a parameter id and byte 7 a value, so request(11, 2, 70, 9)
// starts 0 11 0 2 0 70 0 9. For an upload block, type 14, the status field holds the block index.
Bytes request(std::uint16_t type, std::uint16_t status = 2, std::uint8_t b5 = 0, std::uint8_t b7 = 0) {
  Bytes b(1028, 0);
  b[0] = static_cast<std::uint8_t>(type >> 8);
  b[1] = static_cast<std::uint8_t>(type);
  b[2] = static_cast<std::uint8_t>(status >> 8);
  b[3] = static_cast<std::uint8_t>(status);
  b[5] = b5;
  b[7] = b7;
  return b;
}

// The body must have at least n bytes; the iterators are not checked.
Bytes head(const SimAnswer &a, std::size_t n = 8) {
  return Bytes(a.body.begin(), a.body.begin() + n);
}

// Drives one simulated device by hand. Time is an argument and not a clock, so reboots and late
// answers are tested without waiting.
struct Device {
  explicit Device(SimKind kind, unsigned index = 1) : sim(simDefaultConfig(kind, index)) {}
  std::vector<SimAnswer> send(const Bytes &b, std::uint64_t now = 0,
                              const SimVendorId &vendor = kSimKestovVendor) {
    return sim.receive(vendor, b.data(), b.size(), now);
  }
  // For requests that must get exactly one answer. With none, the test is marked failed and an
  // empty answer is returned, so front() is not called on an empty vector.
  SimAnswer one(const Bytes &b, std::uint64_t now = 0) {
    auto a = send(b, now);
    EXPECT_EQ(a.size(), 1u);
    return a.empty() ? SimAnswer{} : a.front();
  }
  SimVendorDevice sim;
};

}  // namespace

TEST(SimVendorDevice, EveryKindAnswersEveryType) {
  // In the description, bytes 4 to 6 are the kind and the firmware version: 1, 3, 9 is a Sferon
  // with 3.9.
  const struct {
    SimKind kind;
    Bytes description;
  } kinds[] = {
      {SimKind::Sferon, {0, 7, 0, 2, 1, 3, 9, 0}},
      {SimKind::Dravel, {0, 7, 0, 2, 2, 2, 1, 0}},
      {SimKind::Octrel, {0, 7, 0, 2, 3, 3, 4, 0}},
  };
  for (const auto &k : kinds) {
    Device d(k.kind);
    EXPECT_EQ(head(d.one(request(7))), k.description);
    const auto image = d.one(request(8));
    EXPECT_EQ(head(image, 4), (Bytes{0, 8, 0, 2}));
    EXPECT_EQ(image.body.size(), 1028u);
    EXPECT_EQ(image.vendor, kSimKestovVendor);
    // The Dravel lacks parameter 70, so it refuses with status 0 and a zero value; the others hold
    // 9 and echo it.
    EXPECT_EQ(
        head(d.one(request(11, 2, 70, 9))),
        (k.kind == SimKind::Dravel ? Bytes{0, 11, 0, 0, 0, 70, 0, 0} : Bytes{0, 11, 0, 2, 0, 70, 0, 9}));
    EXPECT_EQ(head(d.one(request(12, 2, 0, 1))), (Bytes{0, 12, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(head(d.one(request(12, 2, 0, 2))), (Bytes{0, 12, 0, 2, 0, 0, 0, 2}));
    EXPECT_EQ(head(d.one(request(13, 2, 0, 2))), (Bytes{0, 13, 0, 2, 0, 0, 0, 2}));
    // Block 0 is the next one expected after the upload start, and a 2 in byte 7 accepts it.
    EXPECT_EQ(head(d.one(request(14, 0))), (Bytes{0, 14, 0, 2, 0, 0, 0, 2}));
    EXPECT_EQ(head(d.one(request(15))), (Bytes{0, 15, 0, 2, 0, 0, 0, 0}));
    d.sim.setTemperatures(0x1B, {0x5A, 0x0F, 0});
    // The upload that ended at time 0 installed its one block and started a reboot, so the queries
    // that need an answer move on to 60000, when the device is back.
    EXPECT_EQ(head(d.one(request(19, 2), 60000)), (Bytes{0, 19, 0, 2, 0x1B, 0x5A, 0x0F, 0}));
    // The revert is answered first and starts a reboot at 60000, which is why the type 7 request
    // at that same time stays unanswered.
    EXPECT_EQ(head(d.one(request(16), 60000)), (Bytes{0, 16, 0, 2, 0, 0, 0, 0}));
    EXPECT_TRUE(d.send(request(42)).empty()) << "a type outside the protocol";
    EXPECT_TRUE(d.send(request(7, 2), 60000).empty()) << "rebooting after the revert";
  }
}

TEST(SimVendorDevice, ImageLayoutPerKind) {
  Device sferon(SimKind::Sferon);
  sferon.sim.setTemperatures(0x04, {90, 80, 1});
  const auto image = sferon.one(request(8)).body;
  // A parameter sits in the image at the offset of its id, such as id 30 in byte 30, and bytes 72
  // to 75 hold the alarm flags and the three temperatures set above. Comparing the whole prefix
  // also catches a value at an offset that should be zero.
  Bytes expected(76, 0);
  expected[0] = 0;
  expected[1] = 8;
  expected[3] = 2;
  expected[4] = 8;
  expected[19] = 1;
  for (int i = 20; i <= 27; ++i) {
    expected[static_cast<std::size_t>(i)] = 30;
  }
  expected[30] = 50;
  expected[31] = 90;
  expected[32] = 12;
  expected[69] = 1;
  expected[70] = 128;
  expected[72] = 0x04;
  expected[73] = 90;
  expected[74] = 80;
  expected[75] = 1;
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 76), expected);
  EXPECT_TRUE(std::all_of(image.begin() + 76, image.end(), [](std::uint8_t b) { return b == 0; }));

  Device octrel(SimKind::Octrel);
  const auto o = octrel.one(request(8)).body;
  EXPECT_EQ(o[5], 8);
  EXPECT_EQ(o[12], 8);
  EXPECT_EQ(o[61], 30);
  EXPECT_EQ(o[69], 3);
  EXPECT_EQ(o[19], 0) << "a byte the preamplifier lacks";
  EXPECT_EQ(o[28], 0);
}

TEST(SimVendorDevice, EchoesTheValueHeldAfterClamping) {
  // The echo is the value that the device kept: 200 for id 31 becomes 180, and 0 for id 70 becomes
  // 1. Id 17 is a signed byte from -24 to 0, so 0xE0 (-32) becomes 0xE8 (-24), 5 becomes 0, and
  // 0xF4 (-12) stays. An id that the kind lacks gives status 0 and echo 0.
  const struct {
    SimKind kind;
    std::uint8_t id;
    std::uint8_t sent;
    std::uint8_t status;
    std::uint8_t echo;
  } cases[] = {
      {SimKind::Sferon, 31, 200, 2, 180},  {SimKind::Sferon, 70, 0, 2, 1},
      {SimKind::Sferon, 29, 3, 2, 3},      {SimKind::Sferon, 28, 1, 2, 1},
      {SimKind::Sferon, 4, 20, 2, 20},     {SimKind::Sferon, 4, 64, 2, 64},
      {SimKind::Sferon, 4, 50, 2, 42},     {SimKind::Dravel, 4, 50, 2, 42},
      {SimKind::Dravel, 4, 128, 2, 128},   {SimKind::Dravel, 17, 0xE0, 2, 0xE8},
      {SimKind::Dravel, 17, 0x05, 2, 0},   {SimKind::Dravel, 17, 0xF4, 2, 0xF4},
      {SimKind::Dravel, 31, 9, 0, 0},      {SimKind::Octrel, 5, 0x7F, 2, 0x3E},
      {SimKind::Octrel, 6, 0xFF, 2, 0xFE}, {SimKind::Octrel, 13, 0xFF, 2, 0x3F},
      {SimKind::Octrel, 40, 100, 2, 0},    {SimKind::Octrel, 41, 120, 2, 120},
      {SimKind::Octrel, 45, 7, 2, 180},    {SimKind::Octrel, 72, 1, 0, 0},
  };
  for (const auto &c : cases) {
    // A new device for each case, so no earlier value can pass for the result.
    Device d(c.kind);
    const auto a = d.one(request(11, 2, c.id, c.sent));
    EXPECT_EQ(head(a), (Bytes{0, 11, 0, c.status, 0, c.id, 0, c.echo}))
        << "kind " << int(c.kind) << " id " << int(c.id);
  }

  // A microphone's mute travels only in reports; the image keeps the gain code.
  for (SimKind kind : {SimKind::Sferon, SimKind::Dravel}) {
    Device mic(kind);
    mic.one(request(11, 2, 4, 30));
    // For id 4, 128 mutes and 64 unmutes. Neither is a gain, so neither is clamped to 42 as the 50
    // in the table is.
    mic.one(request(11, 2, 4, 128));
    EXPECT_TRUE(mic.sim.muted());
    EXPECT_EQ(mic.one(request(8)).body[4], 30);
    mic.one(request(11, 2, 4, 64));
    EXPECT_FALSE(mic.sim.muted());
  }
  // The Sferon's calibration store is never part of the image.
  Device sferon(SimKind::Sferon);
  sferon.one(request(11, 2, 28, 1));
  EXPECT_EQ(sferon.one(request(8)).body[28], 0);
}

TEST(SimVendorDevice, SavedValuesSurviveAReboot) {
  Device d(SimKind::Sferon);
  d.one(request(11, 2, 30, 70));
  d.one(request(12, 2, 0, 1));  // save
  // Changed after the save, so the 70 found after the reboot can only come from the saved values
  // and not from the last ones in use.
  d.one(request(11, 2, 30, 20));
  d.sim.reboot(1000);
  // The device is offline up to the last millisecond before 1000 + rebootMs and answers again
  // exactly at that time.
  EXPECT_FALSE(d.sim.online(1000 + d.sim.config().rebootMs - 1));
  EXPECT_TRUE(d.send(request(8), 1500).empty());
  EXPECT_EQ(d.one(request(8), 1000 + d.sim.config().rebootMs).body[30], 70);

  d.one(request(12, 2, 0, 2), 10000);  // reset: the defaults, not yet the power-on values
  // The reset brings back the default 50 for now, but the saved 70 is untouched and returns with
  // the next reboot below.
  EXPECT_EQ(d.sim.parameter(30), 50);
  d.sim.reboot(20000);
  EXPECT_EQ(d.sim.firmware(30000), (SimVersion{3, 9}));
  EXPECT_EQ(d.sim.parameter(30), 70);
  // 5 is neither save (1) nor reset (2). The refusal has status 0 but still echoes the 5, while a
  // refused parameter echoes 0.
  EXPECT_EQ(head(d.one(request(12, 2, 0, 5), 30000)), (Bytes{0, 12, 0, 0, 0, 0, 0, 5}));
}

TEST(SimVendorDevice, UploadChecksBlockIndexes) {
  Device d(SimKind::Octrel);
  EXPECT_EQ(d.one(request(14, 0)).body[7], 1) << "outside upload mode";
  d.one(request(13, 2, 0, 2));
  // Block 0 was due. The wrong index spoils the whole upload: its end is still answered as usual,
  // but nothing is installed and the device stays online.
  EXPECT_EQ(d.one(request(14, 1)).body[7], 1) << "not the next index";
  EXPECT_EQ(head(d.one(request(15))), (Bytes{0, 15, 0, 2, 0, 0, 0, 0}));
  EXPECT_TRUE(d.sim.online(0)) << "a failed upload installs nothing";

  d.one(request(13, 2, 0, 2));
  EXPECT_EQ(d.one(request(15)).body[1], 15);
  EXPECT_TRUE(d.sim.online(0)) << "an empty upload installs nothing";

  // A new start clears the failed attempt, and the block count begins at 0 again.
  d.one(request(13, 2, 0, 2));
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(head(d.one(request(14, i))), (Bytes{0, 14, 0, 2, 0, 0, 0, 2}));
  }
  d.one(request(15), 100);
  EXPECT_FALSE(d.sim.online(100));
  EXPECT_TRUE(d.send(request(7), 101).empty());
  // Installing raised the version from 3.4 to 3.5, and the new one shows once the reboot is over.
  EXPECT_EQ(head(d.one(request(7), 100 + d.sim.config().rebootMs)), (Bytes{0, 7, 0, 2, 3, 3, 5, 0}));
  // Eleven messages up to the end of the upload plus the last type 7 query. The query sent at 101
  // is not counted.
  EXPECT_EQ(d.sim.received().size(), 12u) << "nothing is received while rebooting";

  auto config = simDefaultConfig(SimKind::Sferon, 2);
  config.uploadVersion = SimVersion{4, 2};
  // Device builds only default configurations, so a changed one needs the simulated device itself.
  SimVendorDevice scripted(config);
  const Bytes start = request(13, 2, 0, 2), block = request(14, 0), end = request(15);
  scripted.receive(kSimKestovVendor, start.data(), start.size(), 0);
  scripted.receive(kSimKestovVendor, block.data(), block.size(), 0);
  scripted.receive(kSimKestovVendor, end.data(), end.size(), 0);
  // The configured uploadVersion replaces the usual step up, which took the Octrel above from 3.4
  // to 3.5.
  EXPECT_EQ(scripted.firmware(config.rebootMs), (SimVersion{4, 2}));

  Device revert(SimKind::Dravel);
  revert.one(request(16), 0);
  // The revert goes back from 2.1 to 2.0, read at the moment the reboot ends.
  EXPECT_EQ(revert.sim.firmware(revert.sim.config().rebootMs), (SimVersion{2, 0}));
}

TEST(SimVendorDevice, FaultModes) {
  // Each call makes a new Sferon with one fault. The text must parse, because the result is used
  // without a check.
  auto faulted = [](const char *text) {
    auto d = std::make_unique<Device>(SimKind::Sferon);
    d->sim.faults().apply(*parseSimFault(text));
    return d;
  };
  EXPECT_TRUE(faulted("silent")->send(request(7)).empty());
  // The delay is added to the time of the request: 1000 + 250.
  EXPECT_EQ(faulted("late:250")->one(request(7), 1000).sendAtMs, 1250u);
  // A late device reboots once its revert answer is out, so that it still goes.
  auto late = faulted("late:250");
  EXPECT_EQ(late->one(request(16), 1000).sendAtMs, 1250u);
  // Going down at 1000 would lose the answer due at 1250, so the reboot waits for that time plus
  // the margin, and its duration counts from there.
  const std::uint64_t down = 1250 + SimVendorDevice::kLateAnswerMarginMs;
  EXPECT_TRUE(late->sim.online(down - 1));
  EXPECT_FALSE(late->sim.online(down));
  EXPECT_TRUE(late->sim.online(down + late->sim.config().rebootMs));
  EXPECT_EQ(faulted("short")->one(request(8)).body.size(), 6u);
  EXPECT_EQ(faulted("oversize")->one(request(8)).body.size(), 1449u);
  EXPECT_EQ(head(faulted("wrong-status")->one(request(7)), 4), (Bytes{0, 7, 0, 0}));
  EXPECT_EQ(head(faulted("wrong-type")->one(request(7)), 4), (Bytes{0, 19, 0, 2}));
  EXPECT_EQ(head(faulted("wrong-type")->one(request(8)), 4), (Bytes{0, 7, 0, 2}));
  EXPECT_EQ(head(faulted("unknown-type")->one(request(7)), 4), (Bytes{0x77, 0x77, 0, 2}));
  EXPECT_EQ(head(faulted("refuse-start")->one(request(13, 2, 0, 2)), 4), (Bytes{0, 13, 0, 0}));
  EXPECT_EQ(head(faulted("refuse-revert")->one(request(16)), 4), (Bytes{0, 16, 0, 0}));
  // For these two faults only the flags are checked here, not an answer.
  EXPECT_TRUE(faulted("stale-seq")->sim.faults().staleSequence);
  EXPECT_TRUE(faulted("head-size")->sim.faults().headSizeMismatch);

  auto reject = faulted("reject-block:1");
  reject->one(request(13, 2, 0, 2));
  EXPECT_EQ(reject->one(request(14, 0)).body[7], 2);
  // Blocks count from 0, so block 0 is accepted with 2 and block 1 is refused with 1. Block 2 is
  // then refused too, although the fault names only block 1.
  EXPECT_EQ(reject->one(request(14, 1)).body[7], 1);
  EXPECT_EQ(reject->one(request(14, 2)).body[7], 1) << "nothing after a rejected block";

  auto vanish = faulted("vanish-at-block:2:5000");
  vanish->one(request(13, 2, 0, 2));
  vanish->one(request(14, 0));
  vanish->one(request(14, 1));
  EXPECT_TRUE(vanish->send(request(14, 2), 100).empty());
  // The device vanished at 100, when block 2 arrived, and the 5000 ms count from then: still away
  // at 5099, back at 5100.
  EXPECT_FALSE(vanish->sim.online(5099));
  EXPECT_TRUE(vanish->sim.online(5100));
  auto gone = faulted("vanish-at-block:0");
  gone->one(request(13, 2, 0, 2));
  gone->send(request(14, 0));
  // Without a duration the device does not return; 1u << 30 ms is more than twelve days.
  EXPECT_FALSE(gone->sim.online(1u << 30));
}

TEST(SimVendorDevice, FaultArguments) {
  const auto named = parseSimFault("late:40@sim-octrel-1");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->mode, SimFaultMode::Late);
  EXPECT_EQ(named->value, 40u);
  EXPECT_EQ(named->device, "sim-octrel-1");
  // Late needs a number and silent takes none, 70000 does not fit the 16-bit block index,
  // vanish-at-block takes at most two numbers, and an @ must be followed by a device name.
  for (const char *bad : {"", "late", "late:", "late:x", "silent:1", "reject-block:70000",
                          "vanish-at-block:1:2:3", "loud", "silent@"}) {
    EXPECT_FALSE(parseSimFault(bad)) << bad;
  }
}

TEST(SimVendorDevice, UnsolicitedReportsAndTheReceiveLog) {
  Device d(SimKind::Octrel);
  // A change made on the device itself gives the same type 11 message as an answer, with the value
  // as kept: 0xFF became 0xFE.
  const auto report = d.sim.setParameter(6, 0xFF, 10);
  ASSERT_TRUE(report);
  EXPECT_EQ(head(*report), (Bytes{0, 11, 0, 2, 0, 6, 0, 0xFE}));
  EXPECT_FALSE(d.sim.setParameter(19, 1, 10)) << "an id the preamplifier lacks";
  EXPECT_TRUE(d.sim.received().empty()) << "a local change is not a received message";

  const Bytes q = {0x07, 0x39, 0x00, 0x63, 0, 0, 0, 0};
  d.send(q, 20, kSimDizidazaVendor);
  d.send(request(19), 30);
  ASSERT_EQ(d.sim.received().size(), 2u);
  EXPECT_EQ(d.sim.received()[0].atMs, 20u);
  EXPECT_EQ(d.sim.received()[0].vendor, kSimDizidazaVendor);
  // Under this vendor id the type stands in bytes 2 and 3, after 0x0739; under the other vendor id
  // it is in bytes 0 and 1. The log has to choose by vendor.
  EXPECT_EQ(d.sim.received()[0].type, 0x0063);
  EXPECT_EQ(d.sim.received()[0].bytes, q);
  EXPECT_EQ(d.sim.received()[1].type, 19);
  EXPECT_EQ(d.sim.identifyCount(), 1);
}

TEST(SimVendorDevice, TheJournalKeepsTheLastMessages) {
  auto config = simDefaultConfig(SimKind::Dravel, 1);
  // Five messages with the values 0 to 4 go into a journal of three, so 0 and 1 are dropped and 2
  // is the oldest left.
  config.journalLimit = 3;
  SimVendorDevice d(config);
  for (std::uint8_t v = 0; v < 5; ++v) {
    const Bytes b = request(11, 2, 18, v);
    d.receive(kSimKestovVendor, b.data(), b.size(), v);
  }
  ASSERT_EQ(d.received().size(), 3u);
  EXPECT_EQ(d.receivedDropped(), 2u);
  EXPECT_EQ(d.received().front().bytes[7], 2) << "the oldest went first";
  EXPECT_EQ(d.received().back().bytes[7], 4);
}

TEST(SimVendorDevice, ANewTemperatureAlarmIsReportedAsAStateImage) {
  Device d(SimKind::Sferon);
  const auto report = d.sim.changeTemperatures(0x1B, {95, 84, 0}, 10);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sendAtMs, 10u);
  EXPECT_EQ(report->vendor, kSimKestovVendor);
  auto image = d.one(request(8), 10).body;
  // Only the type byte differs between the two messages, so the queried image is turned into type
  // 9 and compared as a whole.
  image[1] = 9;
  EXPECT_EQ(report->body, image) << "the type-8 image under type 9";
  EXPECT_EQ(Bytes(image.begin() + 72, image.begin() + 76), (Bytes{0x1B, 95, 84, 0}));
  // The flags decide, not the temperatures: 95 became 96, but 0x1B is unchanged, so nothing is
  // reported.
  EXPECT_FALSE(d.sim.changeTemperatures(0x1B, {96, 84, 0}, 20)) << "the same alarm";
  d.sim.reboot(30);
  // The device is rebooting since 30, so the new flags give no report, but they are stored and
  // answer the query at 60000.
  EXPECT_FALSE(d.sim.changeTemperatures(0x15, {80, 76, 70}, 40)) << "offline";
  EXPECT_EQ(d.one(request(19), 60000).body[4], 0x15) << "kept for the next query";
}

TEST(SimVendorDevice, StandardAnswersReportTheDevicesOwnFacts) {
  Device d(SimKind::Sferon, 2);
  // Sends an eight-byte query with 0x0739 in front and its type in bytes 2 and 3, and requires
  // exactly one answer under the same vendor id.
  auto ask = [&](std::uint16_t query) {
    const Bytes q = {
        0x07, 0x39, static_cast<std::uint8_t>(query >> 8), static_cast<std::uint8_t>(query), 0, 0, 0, 0};
    auto a = d.send(q, 0, kSimDizidazaVendor);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.front().vendor, kSimDizidazaVendor);
    return a.front().body;
  };
  // The answer has its own type, often the query's less one, as 0x81 gives 0x80, but 0x1008 gives
  // 0x1009 and 0x0013 gives 0x0011. The last four bytes are a number with the high byte first:
  // 0x0000BB80 is 48000.
  EXPECT_EQ(ask(0x0081), (Bytes{0x07, 0x39, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xBB, 0x80}));
  EXPECT_EQ(ask(0x0083), (Bytes{0x07, 0x39, 0x00, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24}));
  EXPECT_EQ(ask(0x0085), (Bytes{0x07, 0x39, 0x00, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ask(0x0021), (Bytes{0x07, 0x39, 0x00, 0x20, 0, 0, 0, 0, 0, 3, 0, 0}));
  EXPECT_EQ(ask(0x1008), (Bytes{0x07, 0x39, 0x10, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes interfaces = ask(0x0013);
  ASSERT_EQ(interfaces.size(), 40u);
  EXPECT_EQ(Bytes(interfaces.begin(), interfaces.begin() + 12),
            (Bytes{0x07, 0x39, 0x00, 0x11, 0, 0, 0, 0, 0, 1, 0, 0}));
  // Bytes 18 to 23 are the MAC address and the next four the IP address, 10.10.1.2.
  EXPECT_EQ(Bytes(interfaces.begin() + 18, interfaces.begin() + 28),
            (Bytes{0x02, 0x4B, 0x53, 0x01, 0x01, 0x02, 10, 10, 1, 2}));
  EXPECT_EQ(ask(0x0063), (Bytes{0x07, 0x39, 0x00, 0x62, 0, 0, 0, 0}));
}

TEST(SimVendorDevice, DefaultDevices) {
  // The hardware number the firmware window reads: the MAC's last three
  // hexadecimal digits; Sferon images of the newer hardware need 215..2559,
  // preamplifier images 2560..4095.
  auto hardware = [](const SimVendorConfig &c) {
    // The low half of byte 4 and all of byte 5 make the number. A MAC address ending in 01 02
    // gives 0x102, which is 258 and inside the Sferon range.
    return ((c.facts.macAddress[4] & 0x0F) << 8) | c.facts.macAddress[5];
  };
  const auto s1 = simDefaultConfig(SimKind::Sferon, 1), s2 = simDefaultConfig(SimKind::Sferon, 2);
  EXPECT_EQ(s1.name, "sim-sferon-1");
  EXPECT_EQ(s1.firmware, (SimVersion{3, 9}));
  EXPECT_EQ(s2.firmware, (SimVersion{3, 0}));
  EXPECT_NE(s1.facts.macAddress, s2.facts.macAddress);
  for (const auto &c : {s1, s2}) {
    EXPECT_GE(hardware(c), 215);
    EXPECT_LE(hardware(c), 2559);
  }
  const auto o = simDefaultConfig(SimKind::Octrel, 1);
  EXPECT_EQ(o.name, "sim-octrel-1");
  EXPECT_GE(hardware(o), 2560);
  EXPECT_EQ(SimVendorDevice(simDefaultConfig(SimKind::Dravel, 1)).channelCount(), 2u);
  EXPECT_EQ(SimVendorDevice(o).channelCount(), 8u);
  const std::uint8_t peaks[] = {5, 6, 7};
  // The body uses format 1: format, count, second count, then the peaks. The Dravel has two
  // channels, so the third peak, 7, is left out.
  EXPECT_EQ(SimVendorDevice(simDefaultConfig(SimKind::Dravel, 1)).meteringBody(peaks),
            (Bytes{1, 2, 0, 5, 6}));
}
