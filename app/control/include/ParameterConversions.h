// Conversions from the values of the controls to the parameter bytes the
// devices expect, one function per request of the worker loop.
//
// nearest() rounds to the nearest integer, halves away from zero. Results are
// 16-bit values of which only the low byte goes on the wire, so a negative
// result travels as its two's-complement byte. A slider's value arrives as a
// double and is taken as a float before the arithmetic, except for the head
// orientation, which is computed in double.
#pragma once

#include "KestovAudioDevice.h"

#include <cstdint>
#include <optional>

struct ParameterValue {
  std::uint16_t id;
  std::uint16_t value;

  bool operator==(const ParameterValue &) const = default;
};

int nearest(double x);

ParameterValue dravelGainParameter(double gain);
// k = 0 rotation, 1 tilt, 2 roll.
ParameterValue headOrientationParameter(int k, double degrees);
// The UI-LED bit is sent only for the preamplifier (kind 3).
ParameterValue ledSettingsParameter(bool networkLedsOn, KestovAudioDeviceType settingsKind, bool uiLedsOn);
ParameterValue brightnessParameter(double brightness);
// Flips the switch the device reported: 64 unmutes, 128 mutes.
ParameterValue dravelMuteParameter(bool currentlyMuted);
// Parameter 17 in the unprocessed mode, 18 in the pattern mode, nothing else.
std::optional<ParameterValue> modeLevelParameter(MicDSPMode mode, double level);
ParameterValue dspModeParameter(int requestedMode);
ParameterValue micOrientationParameter(int requestedOrientation);
ParameterValue directivityPatternParameter(double pattern);
ParameterValue patternAngleParameter(double angle);
ParameterValue outputLevelParameter(double level);
ParameterValue calibrationSaveParameter();
ParameterValue surroundLayoutParameter(int requestedLayout);
ParameterValue ambisonicFormatParameter(int requestedFormat);
ParameterValue micTrimParameter(int capsule, double trim);
// Selection 0 off, 1 to 3 for 80, 120 and 160 Hz.
ParameterValue lowCutParameter(int channel, int selection);
ParameterValue channelTrimParameter(int channel, double trim);
ParameterValue polarityParameter(int channel, bool inverted);
ParameterValue channelSwitchParameter(int channel, bool on);
ParameterValue channelGainParameter(int channel, double gain, bool linked);
// Channels 2p and 2p + 1.
ParameterValue channelPairParameter(int pair, bool phantomFirst, bool phantomSecond, bool mutedFirst,
                                    bool mutedSecond);
