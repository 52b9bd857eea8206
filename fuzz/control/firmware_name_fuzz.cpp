// Firmware file names as the firmware window judges them against the
// selected device: the hardware number read from the device's MAC address
// text, the version tokens of the name, and the verdict with its text.
//
// Input: byte 0 the device's kind (0-3), bytes 1-2 its firmware version,
// byte 3 the length of the MAC address text that follows (at most 32); the
// rest is the file's name without folder and extension, both as UTF-8 text
// up to a terminator.
//
// Checked: the hardware number is below 4096; a name holding "PROTO" in any
// case is accepted; a verdict has a text exactly when it refuses.
#include "FirmwareImage.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return 0;
  }
  const auto kind = static_cast<KestovAudioDeviceType>(data[0] & 3);
  const size_t mac_length = data[3] % 33 < size - 4 ? data[3] % 33 : size - 4;
  // Texts as juce::String holds them: UTF-8 (JUCE's constructors read and
  // write past their ends on other bytes, before any code of ours runs).
  const std::string mac_bytes(data + 4, data + 4 + mac_length);
  const std::string name_bytes(data + 4 + mac_length, data + size);
  if (!juce::CharPointer_UTF8::isValidString(mac_bytes.c_str(), INT_MAX) ||
      !juce::CharPointer_UTF8::isValidString(name_bytes.c_str(), INT_MAX)) {
    return 0;
  }
  const juce::String mac(juce::CharPointer_UTF8(mac_bytes.c_str()));
  const juce::String name(juce::CharPointer_UTF8(name_bytes.c_str()));
  if (firmwareHardwareNumber(mac) > 0xFFF || firmwareHardwareNumber(name) > 0xFFF) {
    std::abort();
  }
  (void)firmwareNameVersion(name);
  const FirmwareNameVerdict verdict = firmwareNameVerdict(name, kind, data[1], data[2], mac);
  if (name.containsIgnoreCase("PROTO") && verdict != FirmwareNameVerdict::Accepted) {
    std::abort();
  }
  if (firmwareNameVerdictText(verdict).isEmpty() != (verdict == FirmwareNameVerdict::Accepted)) {
    std::abort();
  }
  return 0;
}
