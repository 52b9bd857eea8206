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

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Well-formed UTF-8 up to the first NUL, as the standard defines it. JUCE's
// own check lets overlong forms (0xC1 0x9F) through, and its String
// constructor then sizes the buffer from the decoded text and copies the
// longer bytes past its end.
bool wellFormedUtf8(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p++;
    if (lead < 0x80) {
      continue;
    }
    size_t extra = 0;
    uint32_t code = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < extra) {
      return false;
    }
    for (size_t i = 0; i < extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (p[i] & 0x3F);
    }
    p += extra;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return 0;
  }
  const auto kind = static_cast<KestovAudioDeviceType>(data[0] & 3);
  const size_t mac_length = data[3] % 33 < size - 4 ? data[3] % 33 : size - 4;
  // Texts as juce::String holds them: well-formed UTF-8 (JUCE's constructors
  // read and write past their ends on other bytes, before any code of ours runs).
  const std::string mac_bytes(data + 4, data + 4 + mac_length);
  const std::string name_bytes(data + 4 + mac_length, data + size);
  if (!wellFormedUtf8(mac_bytes.c_str()) || !wellFormedUtf8(name_bytes.c_str())) {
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
