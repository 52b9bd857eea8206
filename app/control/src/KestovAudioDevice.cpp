/*
 * Gives each new device record its full set of channel name slots and maps a device kind to its
 * model name.
 */
#include "KestovAudioDevice.h"

KestovAudioDevice::KestovAudioDevice() : channelNames(kKestovChannelCount) {}

const char *kestovAudioModelName(KestovAudioDeviceType kind) {
  static constexpr const char *kModelNames[] = {"Sferon Daved", "Dravel Daved", "Orvela Octrel"};
  const auto index = static_cast<std::int32_t>(kind) - 1;
  // Kinds count from 1: kind 1 is index 0, while 0 or 4 falls outside the table.
  if (index < 0 || index >= static_cast<std::int32_t>(std::size(kModelNames))) {
    return "None";
  }
  return kModelNames[index];
}
