/*
 * Checks the byte layout of vendor and standard messages in both directions, without a network.
 * The first tests write requests into a body and run the parameter table from setting to byte and
 * from byte to record field. The fixture tests then feed handmade messages to a DavedControl with
 * a known device and look at the record, the log and the reply flag of a waiting request. Words
 * are big-endian, and a message shorter than its type needs must leave no trace. A reply is only
 * matched when the expectation was set before the delivery.
 */
#include "DavedControl.h"
#include "ParameterConversions.h"
#include "VendorProtocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// A vendor message as a device sends it, written by hand: type, status word
// and the bytes given from offset 4.
std::vector<std::uint8_t> vendorMessage(std::uint16_t type, std::uint16_t status,
                                        std::vector<std::uint8_t> payload = {}, std::size_t size = 1028) {
  // size is the length of the whole body, and head and payload are cut to fit it, so tests can
  // build messages that end in the middle of a field. The default of 1028 is the 4-byte head and
  // room for a full data block of 1024.
  std::vector<std::uint8_t> b(size, 0);
  const std::uint8_t head[] = {std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(status >> 8),
                               std::uint8_t(status)};
  for (std::size_t i = 0; i < 4 && i < size; ++i) {
    b[i] = head[i];
  }
  for (std::size_t i = 0; i < payload.size() && 4 + i < size; ++i) {
    b[4 + i] = payload[i];
  }
  return b;
}

// Id and value are 16-bit words with a zero high byte: report(32, 17) starts with 0, 11, 0, 2, 0,
// 32, 0, 17.
std::vector<std::uint8_t> report(std::uint8_t id, std::uint8_t value, std::uint16_t status = 2) {
  return vendorMessage(11, status, {0, id, 0, value});
}

// Holds a control that was never started and has one fresh record in its device map. Messages go
// straight into applyDeviceMessage, and their effects are read from the control's public members.
class VendorDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    KestovAudioDevice d;
    d.name = "sim-sferon-1";
    control.devices.emplace(d.name, d);
  }
  // The vendor id decides how the bytes are read. The default takes the vendor path, while
  // standard answers are delivered under CONMON_VENDOR_ID_DIZIDAZA.
  void deliver(const std::vector<std::uint8_t> &body, const std::string &name = "sim-sferon-1",
               const conmon_vendor_id_t &vendor = kKestovVendorId) {
    control.applyDeviceMessage(name, &vendor, body.data(), body.size());
  }
  // Sets up the match as a waiting request would: two head words and the device that has to
  // answer. For standard queries the words are the version 0x0739 and the type of the query. The
  // flag is cleared because a 1 left by an earlier delivery would look like a match.
  void expect(std::uint16_t type, std::uint16_t status, const std::string &device) {
    auto &c = control.networkInfo.vendorClient;
    c.expectedReplyHead[0] = type;
    c.expectedReplyHead[1] = status;
    c.expectedReplyDevice = device;
    c.replyReceived = 0;
  }
  // at() throws when the device is gone, whereas operator[] would quietly add an empty record.
  KestovAudioDevice &record() { return control.devices.at("sim-sferon-1"); }
  juce::StringArray messages() {
    juce::StringArray m;
    for (const auto &line : control.logLines) {
      // Cuts off what stands before the first ": " and keeps the ": " itself, so the expected
      // texts begin with it. A line without it would turn into an empty string.
      m.add(line.fromFirstOccurrenceOf(": ", true, false));
    }
    return m;
  }
  DavedControl control;
};

}  // namespace

TEST(VendorBodyWriter, ComposesEveryRequestOverAZeroedPayload) {
  DavedControl control;
  auto &client = control.networkInfo.vendorClient;
  // Both buffers start full of 0xEE, so a byte the writer leaves out shows up. Over zeroed memory
  // it would pass unnoticed.
  client.stagingBody.fill(0xEE);
  std::fill(std::begin(client.sendBody.data), std::end(client.sendBody.data), std::uint8_t{0xEE});
  // After type and status come two argument words, of which only the low bytes are sent: 0x1204
  // and 0xFFF4 go out as 0x04 and 0xF4 with zero high bytes.
  const struct {
    VendorRequest request;
    std::vector<std::uint8_t> head;  // bytes 0 to 7
  } cases[] = {
      {VendorRequest::deviceDescription(), {0, 7, 0, 2, 0, 0, 0, 0}},
      {VendorRequest::bulkState(), {0, 8, 0, 2, 0, 0, 0, 0}},
      {VendorRequest::smallStateChange(0x1204, 0xFFF4), {0, 11, 0, 2, 0, 0x04, 0, 0xF4}},
      {VendorRequest::saveState(false), {0, 12, 0, 2, 0, 0, 0, 1}},
      {VendorRequest::saveState(true), {0, 12, 0, 2, 0, 0, 0, 2}},
      {VendorRequest::firmwareUploadStart(), {0, 13, 0, 2, 0, 0, 0, 2}},
      {VendorRequest::firmwareUploadEnd(), {0, 15, 0, 2, 0, 0, 0, 0}},
      {VendorRequest::factoryRevert(), {0, 16, 0, 2, 0, 0, 0, 0}},
      {VendorRequest::temperatureQuery(), {0, 19, 0, 2, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    control.composeVendorBody(c.request);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(client.sendBody.data[i], c.head[i]) << "type " << int(c.head[1]) << " byte " << i;
    }
    // The cases share one control, so the rest of the body must be zero after each request,
    // whatever was there before.
    for (std::size_t i = 8; i < kVendorBodySize; ++i) {
      ASSERT_EQ(client.sendBody.data[i], 0) << "type " << int(c.head[1]) << " byte " << i;
    }
    EXPECT_TRUE(std::equal(client.stagingBody.begin(), client.stagingBody.end(), client.sendBody.data));
  }
}

TEST(VendorBodyWriter, DataBlocksCarryTheirIndexAndArePadded) {
  std::vector<std::uint8_t> full(1024);
  for (std::size_t i = 0; i < full.size(); ++i) {
    // Because 7 is odd, the pattern repeats only after 256 bytes. A copy that is shifted by a few
    // bytes or cut short cannot match.
    full[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  VendorBody body;
  body.fill(0xEE);
  // A data block has its index where other requests have the status word. Here both bytes count:
  // 0x0102 is stored as 1 and 2.
  writeVendorBody(body, VendorRequest::firmwareDataBlock(0x0102, full));
  EXPECT_EQ(body[0], 0);
  EXPECT_EQ(body[1], 14);
  EXPECT_EQ(body[2], 0x01);
  EXPECT_EQ(body[3], 0x02);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), body.begin() + 4));

  const std::uint8_t last[] = {0xAB};
  // The body still holds the full block. The zeros from byte 5 on show that a short block wipes
  // the rest of the one before, so old data is not sent as padding.
  writeVendorBody(body, VendorRequest::firmwareDataBlock(1, last));
  EXPECT_EQ(body[3], 1);
  EXPECT_EQ(body[4], 0xAB);
  EXPECT_TRUE(std::all_of(body.begin() + 5, body.end(), [](std::uint8_t b) { return b == 0; }));
}

// Decoding by the parameter table, from a one-parameter report and from the
// state image, with the table's edge cases.
TEST(ParameterTable, Decode) {
  using Check = std::function<bool(const KestovAudioDevice &)>;
  // Gains lie 8 above their dB value and are clamped before the shift: 200 is cut to 42, which
  // gives 34 dB. Head angles count in steps of 2 degrees, with the upper half negative: 91 gives
  // 182, less 360 is -178. Trims are tenths shifted by 3: 45 gives 4.5 - 3 = 1.5. Levels of id 17
  // are signed and negated: 0xF4 is -12 and gives 12.
  const struct {
    // The id also selects the array element: 5 is the gain of channel 0 and 12 that of channel 7.
    // The pair ids cover two channels, so 14 stands for channels 2 and 3 and 16 for channels 6 and
    // 7.
    std::uint8_t id;
    // In a channel gain the two top bits are the link mark and the lower six the gain. 0xFF is
    // linked with 63, cut to 62, which gives 54 dB. 0x80 has only one of the two bits and is not
    // linked.
    std::uint8_t value;
    // Takes the whole record, since one byte can set several fields.
    Check check;
    const char *what;
  } cases[] = {
      {4, 50, [](auto &d) { return d.dravelGain == 34.0f && !d.dravelMuted; }, "gain 50 -> 34 dB"},
      {4, 200, [](auto &d) { return d.dravelGain == 34.0f; }, "gain clamped at 42 - 8"},
      {4, 0, [](auto &d) { return d.dravelGain == -8.0f; }, "gain 0 -> -8 dB"},
      {5, 0x3F, [](auto &d) { return d.channelGains[0] == 54.0f && !d.channelLinked[0]; }, "0x3F"},
      {6, 0xFF, [](auto &d) { return d.channelGains[1] == 54.0f && d.channelLinked[1]; }, "0xFF"},
      {12, 0xC0, [](auto &d) { return d.channelGains[7] == -8.0f && d.channelLinked[7]; }, "0xC0"},
      {7, 0x80, [](auto &d) { return !d.channelLinked[2]; }, "one top bit is not linked"},
      {14, 0x32,
       [](auto &d) {
         // 0x32 has bits 1, 4 and 5 set. They switch on phantom power and mute of the pair's first
         // channel and must leave the second alone.
         return d.phantomPower[2] && !d.phantomPower[3] && d.channelMuted[2] && !d.channelMuted[3];
       },
       "pair 1"},
      {16, 0x0D,
       [](auto &d) {
         // 0x0D has bits 0, 2 and 3 set, which do the same for the pair's second channel.
         return !d.phantomPower[6] && d.phantomPower[7] && !d.channelMuted[6] && d.channelMuted[7];
       },
       "pair 3"},
      {17, 0xF4, [](auto &d) { return d.unprocessedLevel == 12.0f; }, "echo of level 12"},
      {17, 0, [](auto &d) { return d.unprocessedLevel == 0.0f; }, "level 0"},
      {17, 5, [](auto &d) { return d.unprocessedLevel == -5.0f; }, "byte 5"},
      {18, 24, [](auto &d) { return d.patternLevel == 24.0f; }, "pattern level"},
      {19, 0, [](auto &d) { return d.dspMode == MicDSPMode::Unprocessed; }, "mode byte 0"},
      {19, 5, [](auto &d) { return d.dspMode == MicDSPMode::Unprocessed; }, "mode byte 5"},
      {19, 4, [](auto &d) { return d.dspMode == MicDSPMode::Surround; }, "mode byte 4"},
      {19, 3, [](auto &d) { return d.dspMode == MicDSPMode::Calibration; }, "mode byte 3"},
      {20, 0, [](auto &d) { return d.micTrims[0] == -3.0f; }, "trim 0"},
      {27, 60, [](auto &d) { return d.micTrims[7] == 3.0f; }, "trim 60"},
      {30, 100, [](auto &d) { return d.directivityPattern == 100.0f; }, "pattern"},
      {31, 180, [](auto &d) { return d.patternAngle == 180.0f; }, "angle"},
      {32, 24, [](auto &d) { return d.outputLevel == 24.0f; }, "output level"},
      {33, 3, [](auto &d) { return d.surroundLayout == 3; }, "layout 3"},
      {33, 4, [](auto &d) { return d.surroundLayout == 0; }, "layout 4"},
      {34, 90, [](auto &d) { return d.headOrientation[0] == 180.0f; }, "rotation 90"},
      {35, 91, [](auto &d) { return d.headOrientation[1] == -178.0f; }, "tilt 91"},
      {36, 180, [](auto &d) { return d.headOrientation[2] == 0.0f; }, "roll 180"},
      {40, 120, [](auto &d) { return d.lowCut[3] == 120; }, "low cut"},
      {45, 1, [](auto &d) { return d.polarityInverted[0]; }, "any non-zero polarity"},
      {52, 0, [](auto &d) { return !d.polarityInverted[7]; }, "polarity 0"},
      {55, 1, [](auto &d) { return d.channelSwitches[2] == 1; }, "switch"},
      {68, 45, [](auto &d) { return d.channelTrims[7] == 1.5f; }, "channel trim"},
      {69, 2, [](auto &d) { return !d.networkLedsOn && d.uiLedsOn; }, "LED byte 2"},
      {70, 255, [](auto &d) { return d.brightness == 255; }, "brightness"},
      {71, 1, [](auto &d) { return d.ambisonicFormat == 1; }, "FuMa"},
      {71, 2, [](auto &d) { return d.ambisonicFormat == 0; }, "format 2"},
  };
  for (const auto &c : cases) {
    // These rows must hold for a report and for the state image alike. Rules that differ between
    // the two have a test of their own.
    for (auto source : {ParameterSource::Report, ParameterSource::StateImage}) {
      KestovAudioDevice d;
      // A start value that none of the gain rows expects, so a gain that was not written would be
      // noticed.
      d.dravelGain = 10.0f;
      EXPECT_TRUE(applyParameter(d, c.id, c.value, source));
      EXPECT_TRUE(c.check(d)) << c.what << (source == ParameterSource::Report ? " (report)" : " (image)");
    }
  }
}

TEST(ParameterTable, DecodeRulesThatDependOnTheSource) {
  KestovAudioDevice d;
  d.dravelMuted = false;
  d.dravelGain = 20.0f;
  // In a report 128 and 64 under id 4 are codes for muted and unmuted, not gains. The gain stays
  // at 20, where a clamped 128 would have made it 34. The encoder test expects these two codes the
  // other way round for requests, so the directions cannot share one constant.
  applyParameter(d, 4, 128, ParameterSource::Report);
  EXPECT_TRUE(d.dravelMuted);
  EXPECT_EQ(d.dravelGain, 20.0f);
  applyParameter(d, 4, 64, ParameterSource::Report);
  EXPECT_FALSE(d.dravelMuted);
  applyParameter(d, 4, 50, ParameterSource::Report);
  EXPECT_FALSE(d.dravelMuted);

  // The two settings start out opposite, so that a change of either one shows. A LED byte of 7 is
  // not known to the table and must leave both as they were.
  d.networkLedsOn = true;
  d.uiLedsOn = false;
  applyParameter(d, 69, 7, ParameterSource::Report);
  EXPECT_TRUE(d.networkLedsOn);
  EXPECT_FALSE(d.uiLedsOn);

  // Orientation 3 only through a report; the image ignores it.
  applyParameter(d, 29, 3, ParameterSource::Report);
  EXPECT_EQ(d.micOrientation, SferonMicOrient::Orientation3);
  applyParameter(d, 29, 1, ParameterSource::StateImage);
  EXPECT_EQ(d.micOrientation, SferonMicOrient::Orientation1);
  applyParameter(d, 29, 3, ParameterSource::StateImage);
  EXPECT_EQ(d.micOrientation, SferonMicOrient::Orientation1);
  // An unknown orientation in a report falls back to 0; it is not ignored.
  applyParameter(d, 29, 9, ParameterSource::Report);
  EXPECT_EQ(d.micOrientation, SferonMicOrient::Orientation0);

  // Ids a report does not carry change nothing.
  const KestovAudioDevice before = d;
  // 0 and 3 lie below the first parameter, and 28 is the request to save a calibration. 72, 73 and
  // 75 are temperature bytes, which arrive with the state image or a temperature message, and 76
  // lies past the image.
  for (int id : {0, 3, 28, 72, 73, 75, 76, 255}) {
    EXPECT_FALSE(applyParameter(d, static_cast<std::uint8_t>(id), 1, ParameterSource::Report)) << id;
  }
  EXPECT_FALSE(applyParameter(d, 28, 1, ParameterSource::StateImage));
  EXPECT_EQ(d.temperatureStatus, before.temperatureStatus);
  EXPECT_EQ(d.brightness, before.brightness);
}

TEST(ParameterTable, EncodeRoundTripsThroughTheDecoder) {
  const struct {
    // Settings are rounded to the nearest step and clamped. 2.5 dB plus 8 is 10.5 and goes out as
    // 11, and a trim of 3.5 becomes 65 and is cut to 60. A negative angle is first raised by 360:
    // -90 becomes 270, and half of that is 135. Brightness drops its fraction, so 254.9 goes out
    // as 254.
    ParameterValue sent;
    // A choice outside its list is sent as 0, as for mode 9, orientation 4, layout 7 and low cut
    // 4. Modes are numbered from 1 in the setting and from 0 on the wire. The LED byte adds 1 for
    // the network and 2 for the UI LEDs, and the 2 is left out for a Sferon.
    ParameterValue expected;
  } cases[] = {
      {dravelGainParameter(40), {4, 42}},
      {dravelGainParameter(-8), {4, 0}},
      {dravelGainParameter(2.5), {4, 11}},
      {headOrientationParameter(1, -90), {35, 135}},
      {headOrientationParameter(0, 180), {34, 90}},
      {headOrientationParameter(0, -2), {34, 179}},
      {channelGainParameter(0, 54, true), {5, 0xFE}},
      {channelGainParameter(7, -8, false), {12, 0}},
      {channelGainParameter(1, 70, false), {6, 62}},
      {*modeLevelParameter(MicDSPMode::Unprocessed, 12), {17, 0xFFF4}},
      {*modeLevelParameter(MicDSPMode::Pattern, 6.5), {18, 7}},
      {dspModeParameter(1), {19, 0}},
      {dspModeParameter(5), {19, 4}},
      {dspModeParameter(2), {19, 1}},
      {dspModeParameter(9), {19, 0}},
      {ledSettingsParameter(true, KestovAudioDeviceType::Sferon, true), {69, 1}},
      {ledSettingsParameter(true, KestovAudioDeviceType::Octrel, true), {69, 3}},
      {ledSettingsParameter(false, KestovAudioDeviceType::Octrel, true), {69, 2}},
      {brightnessParameter(254.9), {70, 254}},
      {dravelMuteParameter(true), {4, 64}},
      {dravelMuteParameter(false), {4, 128}},
      {micOrientationParameter(3), {29, 3}},
      {micOrientationParameter(4), {29, 0}},
      {directivityPatternParameter(49.5), {30, 50}},
      {patternAngleParameter(179.4), {31, 179}},
      {outputLevelParameter(23.5), {32, 24}},
      {calibrationSaveParameter(), {28, 1}},
      {surroundLayoutParameter(2), {33, 2}},
      {surroundLayoutParameter(7), {33, 0}},
      {ambisonicFormatParameter(1), {71, 1}},
      {ambisonicFormatParameter(3), {71, 0}},
      {micTrimParameter(0, 3.5), {20, 60}},
      {micTrimParameter(7, -0.05), {27, 30}},
      {lowCutParameter(0, 1), {37, 80}},
      {lowCutParameter(7, 3), {44, 160}},
      {lowCutParameter(2, 4), {39, 0}},
      {channelTrimParameter(3, -3), {64, 0}},
      {polarityParameter(2, true), {47, 180}},
      {channelSwitchParameter(4, true), {57, 1}},
      {channelPairParameter(0, true, false, true, false), {13, 0x32}},
      {channelPairParameter(3, false, true, false, true), {16, 0x0D}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.sent, c.expected) << "id " << c.expected.id;
  }
  // This mode has no level parameter, so callers must test the optional before they take its
  // value.
  EXPECT_FALSE(modeLevelParameter(MicDSPMode::Ambisonics, 12).has_value());
  // Halves go away from zero on both sides. Adding 0.5 and rounding down would turn -2.5 into -2.
  EXPECT_EQ(nearest(-2.5), -3);
  EXPECT_EQ(nearest(2.5), 3);

  // What the device echoes of an encoded byte decodes to the setting sent.
  KestovAudioDevice d;
  for (double level : {0.0, 1.0, 12.0, 24.0}) {
    // The level is sent negated: 12 becomes -12, which is 0xFFF4 in 16 bits. The cast below keeps
    // the low byte 0xF4, as the message does, and the decoder reads that as -12 and negates it
    // back to 12.
    const auto p = *modeLevelParameter(MicDSPMode::Unprocessed, level);
    applyParameter(d, static_cast<std::uint8_t>(p.id), static_cast<std::uint8_t>(p.value),
                   ParameterSource::Report);
    EXPECT_EQ(d.unprocessedLevel, level);
  }
  for (double gain : {-8.0, 0.0, 54.0}) {
    // 54 dB gives 62, and with the two link bits added 0xFE. The highest gain still fits in six
    // bits, so it cannot disturb the link mark.
    const auto p = channelGainParameter(2, gain, true);
    applyParameter(d, static_cast<std::uint8_t>(p.id), static_cast<std::uint8_t>(p.value),
                   ParameterSource::Report);
    EXPECT_EQ(d.channelGains[2], gain);
    EXPECT_TRUE(d.channelLinked[2]);
  }
}

TEST_F(VendorDecoder, DescriptionKindsAndVersion) {
  // 0 and 4 lie outside the known kinds and give None, yet the version beside them is still taken.
  // The minor number moves with the kind, from 9 to 13 to 11, so each delivery must really write
  // it. Kind 2 comes last and leaves the record a Dravel.
  for (std::uint8_t kind : {0, 4, 2}) {
    deliver(vendorMessage(7, 2, {kind, 3, static_cast<std::uint8_t>(9 + kind)}));
    EXPECT_EQ(record().kind, kind == 2 ? KestovAudioDeviceType::Dravel : KestovAudioDeviceType::None);
    EXPECT_EQ(record().firmwareMajor, 3);
    EXPECT_EQ(record().firmwareMinor, 9 + kind);
  }
  EXPECT_TRUE(record().responding);
  // Status 2 brings the acknowledgement line, and it comes before the line about the contents.
  EXPECT_EQ(messages()[0], ": Message acknowledged");
  EXPECT_EQ(messages()[1], ": Updated sim-sferon-1 device description");
}

TEST_F(VendorDecoder, StateImage) {
  // Holds the parameter bytes 4 to 75. at() subtracts 4 because the payload starts behind the
  // 4-byte head, so in the whole body each id is its own offset.
  std::vector<std::uint8_t> image(72, 0);
  auto at = [&](int id) -> std::uint8_t & { return image[static_cast<std::size_t>(id - 4)]; };
  at(19) = 2;
  at(29) = 3;
  at(30) = 40;
  at(70) = 200;
  at(72) = 0x1B;
  at(73) = 90;
  at(75) = 1;
  at(28) = 0xFF;
  // The image carries 3 for the orientation, which is only taken from a report. The value set here
  // must therefore survive the delivery.
  record().micOrientation = SferonMicOrient::Orientation2;
  // Status 5 is not an acknowledgement, but the state in the image is taken all the same.
  deliver(vendorMessage(8, 5, image));
  EXPECT_EQ(record().dspMode, MicDSPMode::Pattern);
  EXPECT_EQ(record().micOrientation, SferonMicOrient::Orientation2);
  EXPECT_EQ(record().directivityPattern, 40.0f);
  EXPECT_EQ(record().brightness, 200);
  EXPECT_EQ(record().temperatureStatus, 0x1B);
  // The status holds one level in every two bits, lowest first, each stored one lower than shown.
  // 0x1B is 00 01 10 11 in binary, so the low pairs 3, 2 and 1 give 4, 3 and 2.
  EXPECT_EQ(record().temperatureLevels, (std::array<int, 3>{4, 3, 2}));
  // Temperature codes count in halves: 90 gives 45 and 1 gives 0.5.
  EXPECT_EQ(record().temperatures, (std::array<float, 3>{45.0f, 0.0f, 0.5f}));
  EXPECT_TRUE(control.logLines.isEmpty());  // not acknowledged, no alert from an image
}

TEST_F(VendorDecoder, ReplyMatching) {
  auto &client = control.networkInfo.vendorClient;
  const struct {
    std::vector<std::uint8_t> body;
    std::string sender;
    bool matches;
    const char *what;
  } cases[] = {
      {vendorMessage(8, 2, {}), "sim-sferon-1", true, "the answer"},
      {vendorMessage(9, 2, {}), "sim-sferon-1", false, "a type-9 image never completes a type-8 request"},
      {vendorMessage(8, 3, {}), "sim-sferon-1", false, "status not 2"},
      {vendorMessage(8, 2, {}), "sim-other", false, "another device"},
  };
  // This device is listed too, so its message is decoded like any other. Only the sender's name
  // keeps it from completing the request.
  KestovAudioDevice other;
  other.name = "sim-other";
  control.devices.emplace(other.name, other);
  for (const auto &c : cases) {
    // Set again for each case, so that a match in one row cannot carry over to the next.
    expect(8, 2, "sim-sferon-1");
    deliver(c.body, c.sender);
    EXPECT_EQ(client.replyReceived, c.matches ? 1 : 0) << c.what;
  }
  expect(8, 2, "sim-sferon-1");
  deliver(vendorMessage(8, 2, {}), "sim-sferon-1", *CONMON_VENDOR_ID_DIZIDAZA);
  EXPECT_EQ(client.replyReceived, 0) << "another vendor";
  // A type outside the table is only acknowledged and matched.
  expect(42, 2, "sim-sferon-1");
  // Four bytes are enough here, since only the head of an unknown type is read.
  deliver(vendorMessage(42, 2, {}, 4));
  EXPECT_EQ(client.replyReceived, 1);
}

TEST_F(VendorDecoder, SaveAndResetAnswers) {
  // The text logged for a save depends on the mode the record has when the answer arrives. The
  // first two deliveries are therefore the same message with a different mode set before each.
  record().dspMode = MicDSPMode::Calibration;
  deliver(vendorMessage(12, 2, {0, 0, 0, 1}));
  record().dspMode = MicDSPMode::Pattern;
  deliver(vendorMessage(12, 2, {0, 0, 0, 1}));
  deliver(vendorMessage(12, 2, {0, 0, 0, 2}));
  // The last word tells the operation: 1 is a save and 2 a reset. An unknown 3 gets only the
  // acknowledgement line.
  deliver(vendorMessage(12, 2, {0, 0, 0, 3}));
  // With a status other than 2 no line is written, so the five messages leave seven lines.
  deliver(vendorMessage(12, 1, {0, 0, 0, 1}));
  const juce::StringArray expected{": Message acknowledged", ": Mic in calibration mode. State not saved!",
                                   ": Message acknowledged", ": Successfully saved device state",
                                   ": Message acknowledged", ": Successfully reset device state",
                                   ": Message acknowledged"};
  EXPECT_EQ(messages(), expected);
}

TEST_F(VendorDecoder, FirmwareAnswers) {
  control.dfuBlockAcknowledged = 0;
  // For the answer to an upload start the status alone decides. Status 3 does not count even with
  // a last word of 2, and status 2 counts even with a 0 there.
  deliver(vendorMessage(13, 3, {0, 0, 0, 2}));
  EXPECT_EQ(control.dfuStartAcknowledged, 0);
  deliver(vendorMessage(13, 2, {0, 0, 0, 0}));
  EXPECT_EQ(control.dfuStartAcknowledged, 1);

  // For a data block the last word matters as well: 2 means taken, and 1 is logged as an error.
  // Each result clears the flag of the other, so a sender that waits never sees both set.
  deliver(vendorMessage(14, 2, {0, 0, 0, 2}));
  EXPECT_EQ(control.dfuBlockAcknowledged, 1);
  EXPECT_EQ(control.dfuBlockError, 0);
  deliver(vendorMessage(14, 2, {0, 0, 0, 1}));
  EXPECT_EQ(control.dfuBlockAcknowledged, 0);
  EXPECT_EQ(control.dfuBlockError, 1);
  EXPECT_EQ(messages().strings.getLast(), ": dfu_error: 1");
  deliver(vendorMessage(14, 7, {0, 0, 0, 2}));  // not acknowledged: changes nothing
  EXPECT_EQ(control.dfuBlockError, 1);

  // Set before the delivery, because the acknowledgement copies the version from the record into
  // the two "before" fields.
  record().firmwareMajor = 3;
  record().firmwareMinor = 9;
  deliver(vendorMessage(16, 2));
  EXPECT_TRUE(control.awaitingFirmwareChange);
  EXPECT_TRUE(control.revertAcknowledged);
  EXPECT_EQ(control.firmwareMajorBefore, 3);
  EXPECT_EQ(control.firmwareMinorBefore, 9);
  // Only shows that a time was stored, as its value depends on when the test runs.
  EXPECT_NE(control.revertAcknowledgedTime.load().time_since_epoch().count(), 0);
  EXPECT_EQ(messages().strings.getLast(), ": Factory revert request acknowledged");
  // Status 0 is a refusal. It must take back the wait that the earlier acknowledgement began.
  deliver(vendorMessage(16, 0));
  EXPECT_FALSE(control.awaitingFirmwareChange);
  EXPECT_FALSE(control.revertAcknowledged);
  EXPECT_EQ(messages().strings.getLast(), ": Failed to revert to factory");
}

TEST_F(VendorDecoder, TemperatureReports) {
  // Status word 0 brings no acknowledgement line, so the alert stands alone in the log. The codes
  // are halves: 0x5A is 90 and gives 45, and 0x0F is 15 and gives 7.5.
  deliver(vendorMessage(19, 0, {0x1B, 0x5A, 0x0F, 0x00}));
  EXPECT_EQ(record().temperatureLevels, (std::array<int, 3>{4, 3, 2}));
  EXPECT_EQ(record().temperatures, (std::array<float, 3>{45.0f, 7.5f, 0.0f}));
  ASSERT_EQ(control.logLines.size(), 1);
  EXPECT_EQ(messages()[0],
            ": Temperature Alert!\nDevice: sim-sferon-1\nStatus: 0x1b\nDigital temp code: "
            "0x5a\nAnalog temp code: 0xf\nAux temp code: 0x0");
  // The same status again: new temperatures, no further alert.
  deliver(vendorMessage(19, 0, {0x1B, 0x60, 0x10, 0x01}));
  EXPECT_EQ(record().temperatures, (std::array<float, 3>{48.0f, 8.0f, 0.5f}));
  EXPECT_EQ(control.logLines.size(), 1);
}

// The GUI copies the selected record only when the map's change count
// moved: every message decoded into a record moves it, one of a device not
// listed does not.
TEST_F(VendorDecoder, DecodedMessagesMoveTheChangeCount) {
  const auto before = control.deviceChanges.load();
  deliver(report(32, 17));
  EXPECT_EQ(record().outputLevel, 17.0f);
  EXPECT_EQ(control.deviceChanges.load(), before + 1);
  deliver(report(32, 17), "sim-stranger");
  EXPECT_EQ(control.deviceChanges.load(), before + 1);
}

TEST_F(VendorDecoder, UnlistedSenders) {
  // Cleared first, so that only the delivery can have set it.
  control.refreshRequested = false;
  deliver(report(30, 10), "sim-stranger");
  EXPECT_TRUE(control.refreshRequested);
  EXPECT_EQ(
      messages()[0],
      ": Received a message from a Kestov Audio device that isn't in the list. Try refreshing the list.");
  // A message does not add its sender to the map; it only asks for a refresh of the list.
  EXPECT_EQ(control.devices.count("sim-stranger"), 0u);

  control.refreshRequested = false;
  // A foreign vendor id is ignored even from a listed device: the record is not marked as
  // responding, no refresh is asked for and no second line is logged.
  const conmon_vendor_id_t other{{'S', 'o', 'm', 'e', 'o', 'n', 'e', '!'}};
  deliver(report(30, 10), "sim-sferon-1", other);
  EXPECT_FALSE(record().responding);
  EXPECT_FALSE(control.refreshRequested);
  EXPECT_EQ(control.logLines.size(), 1);
}

// A body that does not reach every byte its type reads is dropped: nothing of
// a stale buffer gets into the record.
TEST_F(VendorDecoder, ShortBodiesAreDropped) {
  // Several sizes lie just under the limit. Type 11 needs 8 bytes and gets 7, type 8 needs 76 and
  // gets 75, and the unknown type 42 needs its 4-byte head and gets 3.
  const struct {
    std::uint16_t type;
    std::size_t size;
  } cases[] = {{7, 7},  {8, 75}, {9, 20}, {11, 7}, {12, 6}, {13, 5},
               {14, 7}, {15, 4}, {16, 7}, {19, 7}, {42, 3}};
  control.dfuBlockAcknowledged = 0;
  for (const auto &c : cases) {
    // The 0x03 bytes make a partial decode visible, as any field filled from them would no longer
    // have its first value. The vector is as long as the shortened message.
    auto body = vendorMessage(c.type, 2, std::vector<std::uint8_t>(72, 0x03), c.size);
    // Uses the message's own head words, so nothing but the length can keep it from matching.
    expect(c.type, 2, "sim-sferon-1");
    deliver(body);
    EXPECT_EQ(control.networkInfo.vendorClient.replyReceived, 0) << c.type;
  }
  EXPECT_FALSE(record().responding);
  EXPECT_EQ(record().kind, KestovAudioDeviceType::None);
  // A fresh record has brightness 1, so the dropped bodies did not write it.
  EXPECT_EQ(record().brightness, 1);
  EXPECT_EQ(control.dfuStartAcknowledged, 0);
  EXPECT_EQ(control.dfuBlockAcknowledged, 0);
  EXPECT_FALSE(control.awaitingFirmwareChange);
  EXPECT_TRUE(control.logLines.isEmpty());

  // Exactly the bytes read are enough.
  deliver(vendorMessage(11, 2, {0, 70, 0, 9}, 8));
  EXPECT_EQ(record().brightness, 9);
  // 76 is the 4-byte head and the 72 bytes for the ids 4 to 75.
  deliver(vendorMessage(8, 2, std::vector<std::uint8_t>(72, 0x03), 76));
  EXPECT_EQ(record().brightness, 3);
}

namespace {

// A standard answer as a device sends it: version 0x0739, the type, four
// zero bytes, then the bytes given from offset 8.
std::vector<std::uint8_t> standardAnswer(std::uint16_t type, std::vector<std::uint8_t> from8 = {}) {
  // Index n of from8 ends up at body byte n + 8. Four bytes given at index 4 are therefore read
  // from 12 to 15.
  std::vector<std::uint8_t> b = {0x07, 0x39, std::uint8_t(type >> 8), std::uint8_t(type), 0, 0, 0, 0};
  b.insert(b.end(), from8.begin(), from8.end());
  return b;
}

}  // namespace

TEST_F(VendorDecoder, StandardAnswers) {
  const auto dizidaza = *CONMON_VENDOR_ID_DIZIDAZA;
  // The rate is a 32-bit number in the last four bytes: 0x00017700 is 96000.
  deliver(standardAnswer(0x0080, {0, 0, 0, 0, 0x00, 0x01, 0x77, 0x00}), "sim-sferon-1", dizidaza);
  EXPECT_EQ(record().sampleRate, 96000u);
  EXPECT_TRUE(record().responding);
  // Only the last word is the encoding, 0x0018 or 24. The 1 in front of it is a different field:
  // read as one 32-bit number the bytes would give 65560.
  deliver(standardAnswer(0x0082, {0, 0, 0, 0, 0x00, 0x01, 0x00, 0x18}), "sim-sferon-1", dizidaza);
  EXPECT_EQ(record().encoding, 24);
  // The 3 is a code that selects the text, not an amount.
  deliver(standardAnswer(0x0084, {0, 0, 0, 0, 0, 0, 0, 3}), "sim-sferon-1", dizidaza);
  EXPECT_EQ(record().pullUp, "-0.1%");
  deliver(standardAnswer(0x0020, {0, 2}), "sim-sferon-1", dizidaza);
  EXPECT_EQ(record().clockStatus, "Leader");
  // Still writes a log line: the three clock answers give three lines, although this one does not
  // change the text.
  deliver(standardAnswer(0x0020, {0, 4}), "sim-sferon-1", dizidaza);
  EXPECT_EQ(record().clockStatus, "Leader") << "state 4 leaves the text";
  deliver(standardAnswer(0x0020, {0, 0}), "sim-sferon-1", dizidaza);
  EXPECT_EQ(record().clockStatus, "Unlocked");
  // Sets the lock mark without a log line of its own, which is why the expected list has none.
  deliver(standardAnswer(0x1009, {0x01, 0x00}), "sim-sferon-1", dizidaza);
  EXPECT_TRUE(record().locked);
  deliver(standardAnswer(0x0011, {0, 0, 0, 0}), "sim-sferon-1", dizidaza);
  EXPECT_EQ(record().ipAddress, "0.0.0.0") << "no interface listed";
  // The first word is the number of interfaces. After two more bytes the entry starts at index 4,
  // with the MAC address 6 bytes into it and the IPv4 address 12 bytes into it. The resize fills
  // the entry up to its 28 bytes.
  std::vector<std::uint8_t> one = {0,    1,    0,    0,    0,    0,    0,   0,   0, 0,
                                   0x00, 0x1d, 0xc1, 0x0a, 0x0b, 0x0c, 192, 168, 1, 10};
  one.resize(4 + 28, 0);
  deliver(standardAnswer(0x0011, one), "sim-sferon-1", dizidaza);
  EXPECT_EQ(record().ipAddress, "192.168.1.10");
  EXPECT_EQ(record().macAddress, "00:1D:C1:0A:0B:0C");
  // An Identify message has no contents beyond the head and only logs a line. The unknown type
  // 0x4321 after it adds nothing.
  deliver(standardAnswer(0x0062), "sim-sferon-1", dizidaza);
  deliver(standardAnswer(0x4321), "sim-sferon-1", dizidaza);
  const juce::StringArray expected{": Updated sim-sferon-1 sample rate",
                                   ": Updated sim-sferon-1 encoding",
                                   ": Updated sim-sferon-1 pullup",
                                   ": Updated sim-sferon-1 clock status",
                                   ": Updated sim-sferon-1 clock status",
                                   ": Updated sim-sferon-1 clock status",
                                   ": Updated sim-sferon-1 mac and IP addresses",
                                   ": Updated sim-sferon-1 mac and IP addresses",
                                   ": sim-sferon-1 received an Identify message"};
  EXPECT_EQ(messages(), expected);

  // An unlisted sender of a standard answer changes nothing, asks for nothing.
  control.refreshRequested = false;
  deliver(standardAnswer(0x0080, {0, 0, 0, 0, 0, 0, 0xBB, 0x80}), "sim-stranger", dizidaza);
  EXPECT_FALSE(control.refreshRequested);
  EXPECT_EQ(control.logLines.size(), expected.size());
}

TEST_F(VendorDecoder, StandardAnswersCompleteTheirQueries) {
  const auto dizidaza = *CONMON_VENDOR_ID_DIZIDAZA;
  // First the type of the query a request waits on, then the type of its answer. The two differ,
  // so an answer has to be traced back to its query before it is compared with the expected words.
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {
      {0x0081, 0x0080}, {0x0083, 0x0082}, {0x0085, 0x0084}, {0x0013, 0x0011},
      {0x0021, 0x0020}, {0x1008, 0x1009}, {0x0063, 0x0062}};
  auto &client = control.networkInfo.vendorClient;
  for (const auto &[query, answer] : pairs) {
    auto body = standardAnswer(answer, std::vector<std::uint8_t>(32, 0));
    expect(0x0739, query, "sim-sferon-1");
    deliver(body, "sim-sferon-1", dizidaza);
    EXPECT_EQ(client.replyReceived, 1) << std::hex << query;
    // The same answer now meets a request for something else: 0x0081, or 0x0083 when 0x0081 is
    // itself the query under test.
    expect(0x0739, query == 0x0081 ? 0x0083 : 0x0081, "sim-sferon-1");
    deliver(body, "sim-sferon-1", dizidaza);
    EXPECT_EQ(client.replyReceived, 0) << "another query's answer " << std::hex << answer;
  }
  KestovAudioDevice other;
  other.name = "sim-other";
  control.devices.emplace(other.name, other);
  expect(0x0739, 0x0081, "sim-sferon-1");
  deliver(standardAnswer(0x0080, std::vector<std::uint8_t>(8, 0)), "sim-other", dizidaza);
  EXPECT_EQ(client.replyReceived, 0) << "another device";
  // A vendor body of the same first words is not a standard answer.
  expect(0x0739, 0x0081, "sim-sferon-1");
  deliver(standardAnswer(0x0080, std::vector<std::uint8_t>(8, 0)));
  EXPECT_EQ(client.replyReceived, 0);
}

TEST_F(VendorDecoder, ShortStandardAnswersAreDropped) {
  const auto dizidaza = *CONMON_VENDOR_ID_DIZIDAZA;
  const struct {
    std::uint16_t type;
    std::size_t size;
  } cases[] = {{0x0080, 15}, {0x0082, 12}, {0x0084, 8},  {0x0020, 9},
               {0x1009, 9},  {0x0011, 9},  {0x0011, 39}, {0x0062, 3}};
  for (const auto &c : cases) {
    // The 0x01 bytes claim 257 interfaces for type 0x0011, while even the single entry in the test
    // above takes 40 bytes of body. The claimed number must not lead to reads beyond the end.
    auto body = standardAnswer(c.type, std::vector<std::uint8_t>(40, 0x01));
    body.resize(c.size);
    deliver(body, "sim-sferon-1", dizidaza);
  }
  EXPECT_FALSE(record().responding);
  // These are the values of a fresh record, so they show that no field was written before the
  // length was found too short.
  EXPECT_EQ(record().sampleRate, 0u);
  EXPECT_EQ(record().clockStatus, "UNKNOWN");
  EXPECT_EQ(record().ipAddress, "0.0.0.0");
  EXPECT_TRUE(control.logLines.isEmpty());
}

TEST_F(VendorDecoder, TheBodySizeComesFromTheHead) {
  // Head: class, total size 24 + 8, sequence, process, device id, vendor id.
  std::vector<std::uint8_t> datagram = {0xFF, 0xFF, 0, 32, 0, 1, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8};
  // The vendor id takes bytes 16 to 23 and ends the head, so the body starts at 24.
  datagram.insert(datagram.end(), kKestovVendorId.data, kKestovVendorId.data + 8);
  const auto body = vendorMessage(11, 2, {0, 70, 0, 9}, 8);
  datagram.insert(datagram.end(), body.begin(), body.end());
  datagram.resize(24 + 1448, 0x05);  // what lies beyond the body is never read
  // Points into the vector's storage, so the changes made to datagram below are seen through it.
  // The vector must not grow after this line, or the pointer would be left dangling.
  const auto *head = reinterpret_cast<const conmon_message_head *>(datagram.data());
  control.updateDeviceWithMessage("sim-sferon-1", head, conmon_message_head_get_body_const(head),
                                  conmon_message_head_get_vendor_id(head));
  EXPECT_EQ(record().brightness, 9);

  // The same head claiming a 7-byte body: dropped.
  datagram[3] = 31;
  datagram[4 + 24 + 3] = 20;  // a different value, which must not arrive
  control.updateDeviceWithMessage("sim-sferon-1", head, conmon_message_head_get_body_const(head),
                                  conmon_message_head_get_vendor_id(head));
  EXPECT_EQ(record().brightness, 9);
}
