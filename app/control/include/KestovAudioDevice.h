// The application's whole knowledge of one of the maker's devices.
//
// DavedControl keeps one KestovAudioDevice per device in its device map,
// keyed by the device's Daved name. The worker thread fills the records from
// the device list upkeep, the standard Daved queries and the vendor messages,
// always under DavedControl's lock; every other reader takes a copy under that
// lock and never writes it back. The record is a plain value type: copying it
// copies every field, and the copy shares nothing mutable with the original
// apart from the non-owning routing-device pointer.
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct dr_device;

// The device kind, as the device-description reply names it.
enum class KestovAudioDeviceType : std::int32_t {
  None = 0,
  Sferon = 1,
  Dravel = 2,
  Octrel = 3,
};

// The processing mode of a microphone. 0 appears only in a record that has not
// had a report yet.
enum class MicDSPMode : std::int32_t {
  NotReported = 0,
  Unprocessed = 1,
  Ambisonics = 2,
  Pattern = 3,
  Calibration = 4,
  Surround = 5,
};

// Mounting orientation of the multi-capsule microphone: 0 to 3; any other
// value is shown as 0.
enum class SferonMicOrient : std::int32_t {
  Orientation0 = 0,
  Orientation1 = 1,
  Orientation2 = 2,
  Orientation3 = 3,
};

// Input pad of the single-capsule microphone; no message sets it.
enum class DravelPadState : std::int32_t {
  NoPad = 0,
  Minus10dB = 1,
  Minus20dB = 2,
};

// The model name shown for a kind: "Sferon Daved", "Dravel Daved",
// "Orvela Octrel", and "None" for every other value.
const char *kestovAudioModelName(KestovAudioDeviceType kind);

constexpr int kKestovChannelCount = 8;

struct KestovAudioDevice {
  KestovAudioDevice();

  std::string name;
  KestovAudioDeviceType kind = KestovAudioDeviceType::None;
  std::uint8_t firmwareMajor = 0;
  std::uint8_t firmwareMinor = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t encoding = 0;
  juce::String pullUp{"UNKNOWN"};
  juce::String ipAddress{"0.0.0.0"};
  juce::String macAddress{"00:00:00:00:00:00"};
  juce::String clockStatus{"UNKNOWN"};
  bool locked = false;
  float dravelGain = 0.0f;
  std::array<float, kKestovChannelCount> micTrims{};
  MicDSPMode dspMode = MicDSPMode::NotReported;
  bool dravelMuted = false;
  SferonMicOrient micOrientation = SferonMicOrient::Orientation0;
  DravelPadState dravelPadState = DravelPadState::NoPad;
  float unprocessedLevel = 0.0f;
  float patternLevel = 0.0f;
  float directivityPattern = 0.5f;
  float patternAngle = 0.0f;
  float outputLevel = 0.0f;
  int surroundLayout = 0;
  int ambisonicFormat = 0;
  std::array<float, 3> headOrientation{};
  bool networkLedsOn = false;
  bool uiLedsOn = false;
  int brightness = 1;
  std::vector<std::string> channelNames;
  std::array<int, kKestovChannelCount> lowCut{};
  std::array<float, kKestovChannelCount> channelTrims{};
  std::array<bool, kKestovChannelCount> polarityInverted{};
  std::array<int, kKestovChannelCount> channelSwitches{};
  std::array<bool, kKestovChannelCount> phantomPower{};
  std::array<bool, kKestovChannelCount> channelMuted{};
  std::array<float, kKestovChannelCount> channelGains{};
  std::array<bool, kKestovChannelCount> channelLinked{};
  bool responding = false;
  std::array<float, 3> temperatures{};
  std::array<int, 3> temperatureLevels{};
  std::uint8_t temperatureStatus = 0;
  dr_device *routingDevice = nullptr;
  std::uint8_t alertedTemperatureStatus = 0;
};
