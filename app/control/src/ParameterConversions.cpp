/*
 * Turns control settings into pairs of parameter id and 16-bit value. Values are clamped, scaled
 * or mapped to codes first, and param then narrows both halves. Per-channel functions add the
 * channel to a base id without checking it; the bases lie eight apart, so channels 0 to 7 stay
 * clear of the next block.
 */
#include "ParameterConversions.h"

#include <algorithm>
#include <cmath>

namespace {

// A negative value wraps modulo 65536, so -1 becomes 65535.
std::uint16_t wire(int v) {
  return static_cast<std::uint16_t>(v);
}

ParameterValue param(int id, int value) {
  return {wire(id), wire(value)};
}

float asFloat(double x) {
  return static_cast<float>(x);
}

// Maps -3 to 3 onto 0 to 60 in steps of a tenth: a trim of 1.5 gives 45.
int trimCode(double trim) {
  return nearest((std::clamp(asFloat(trim), -3.0f, 3.0f) + 3.0f) * 10.0f);
}

}  // namespace

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int nearest(double x) {
  return static_cast<int>(std::lround(x));
}

ParameterValue dravelGainParameter(double gain) {
  return param(4, nearest(std::clamp(asFloat(gain), -8.0f, 34.0f) + 8.0f));
}

// Negative angles are moved up a full turn and then halved: -90 becomes 270 and is sent as 135.
ParameterValue headOrientationParameter(int k, double degrees) {
  return param(34 + k, nearest((degrees < 0 ? degrees + 360.0 : degrees) * 0.5));
}

ParameterValue ledSettingsParameter(bool networkLedsOn, KestovAudioDeviceType settingsKind, bool uiLedsOn) {
  int v = networkLedsOn ? 0x01 : 0;
  if (settingsKind == KestovAudioDeviceType::Octrel && uiLedsOn) {
    v |= 0x02;
  }
  return param(69, v);
}

// The fraction is cut off, not rounded: 79.9 is sent as 79.
ParameterValue brightnessParameter(double brightness) {
  return param(70, static_cast<int>(asFloat(brightness)));
}

// Takes the state before the switch. It shares id 4 with the gain, whose codes end at 42, so 64
// and 128 can't be mistaken for a gain.
ParameterValue dravelMuteParameter(bool currentlyMuted) {
  return param(4, currentlyMuted ? 64 : 128);
}

// The Unprocessed level is sent with its sign turned, so -12 goes out as 12. Modes other than
// these two have no level and give no parameter.
std::optional<ParameterValue> modeLevelParameter(MicDSPMode mode, double level) {
  if (mode == MicDSPMode::Unprocessed) {
    return param(17, -nearest(asFloat(level)));
  }
  if (mode == MicDSPMode::Pattern) {
    return param(18, nearest(asFloat(level)));
  }
  return std::nullopt;
}

// Modes 2 to 5 become 1 to 4; other numbers become 0.
ParameterValue dspModeParameter(int m) {
  return param(19, (m >= 2 && m <= 5) ? m - 1 : 0);
}

ParameterValue micOrientationParameter(int x) {
  return param(29, (x >= 0 && x < 4) ? x : 0);
}

ParameterValue directivityPatternParameter(double pattern) {
  return param(30, nearest(asFloat(pattern)));
}

ParameterValue patternAngleParameter(double angle) {
  return param(31, nearest(asFloat(angle)));
}

ParameterValue outputLevelParameter(double level) {
  return param(32, nearest(asFloat(level)));
}

ParameterValue calibrationSaveParameter() {
  return param(28, 1);
}

ParameterValue surroundLayoutParameter(int x) {
  return param(33, (x >= 0 && x < 4) ? x : 0);
}

ParameterValue ambisonicFormatParameter(int x) {
  return param(71, x == 1 ? 1 : 0);
}

ParameterValue micTrimParameter(int capsule, double trim) {
  return param(20 + capsule, trimCode(trim));
}

// Settings 1, 2 and 3 give 80, 120 and 160; other numbers give 0.
ParameterValue lowCutParameter(int channel, int s) {
  return param(37 + channel, (s >= 1 && s <= 3) ? 40 * s + 40 : 0);
}

ParameterValue channelTrimParameter(int channel, double trim) {
  return param(61 + channel, trimCode(trim));
}

ParameterValue polarityParameter(int channel, bool inverted) {
  return param(45 + channel, inverted ? 180 : 0);
}

ParameterValue channelSwitchParameter(int channel, bool on) {
  return param(53 + channel, on ? 1 : 0);
}

ParameterValue channelGainParameter(int channel, double gain, bool linked) {
  // The clamp leaves codes 0 to 62, which fit the low six bits beside the link bits. A linked gain
  // of 0 gives 8 | 0xC0 = 200.
  const int code = nearest(std::clamp(asFloat(gain), -8.0f, 54.0f) + 8.0f) & 0x3F;
  return param(5 + channel, (linked ? 0xC0 : 0) | code);
}

ParameterValue channelPairParameter(int pair, bool phantomFirst, bool phantomSecond, bool mutedFirst,
                                    bool mutedSecond) {
  return param(13 + pair, (phantomFirst ? 0x30 : 0) | (phantomSecond ? 0x0C : 0) | (mutedFirst ? 0x02 : 0) |
                              (mutedSecond ? 0x01 : 0));
}
