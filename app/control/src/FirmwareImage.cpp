/*
 * Judges from a file's name whether it suits a device, and opens the file after checking what it
 * is and how large it is. The name verdict draws on two parsers, one for the version in the name
 * and one for a number taken from the device's MAC address. Opening looks only at the file itself,
 * so a caller that wants both checks must make both calls. No state is kept between calls.
 */
#include "FirmwareImage.h"

#include <sys/stat.h>

#include <cerrno>

juce::String firmwareNameVerdictText(FirmwareNameVerdict verdict) {
  switch (verdict) {
    case FirmwareNameVerdict::Accepted:
      return {};
    case FirmwareNameVerdict::MissingInformation:
      return "The file name does not contain the requried information (firmware and XTC versions)";
    case FirmwareNameVerdict::DifferentKind:
      return "The selected binary appears to be for a different kind of device.";
    case FirmwareNameVerdict::AlreadyUpToDate:
      return "The device is already up to date with this firmware version";
    case FirmwareNameVerdict::NotValidForDevice:
      return "The selected binary is not valid for this device";
  }
  return {};
}

// Reads the last three hex digits, so the result lies in 0 to 4095. An address ending in 0A:1F
// gives "A1F", which is 10 * 256 + 1 * 16 + 15 = 2591. Characters that are not hex digits are
// skipped, and an empty address gives 0.
unsigned firmwareHardwareNumber(const juce::String &macAddress) {
  const juce::String digits = macAddress.removeCharacters(":");
  const juce::String last = digits.length() <= 3 ? digits : digits.getLastCharacters(3);
  unsigned value = 0;
  for (const juce::juce_wchar c : last) {
    const int digit = juce::CharacterFunctions::getHexDigitValue(c);
    if (digit >= 0) {
      value = value * 16 + static_cast<unsigned>(digit);
    }
  }
  return value;
}

// The two tokens after a lone "v", in either case, are the version:
// "SFERON_DAVED_V_2_7_XTC_14_3.bin" gives 2 and 7. Without such a token the first two tokens are
// read, and plain words there count as 0.
FirmwareNameVersion firmwareNameVersion(const juce::String &name) {
  juce::StringArray tokens;
  tokens.addTokens(name, "_", "\"");
  int at = 0;
  for (int i = 0; i < tokens.size(); ++i) {
    if (tokens[i].equalsIgnoreCase("v")) {
      at = i + 1;
      break;
    }
  }
  // A missing token reads as "", whose value is 0.
  return {tokens[at].getIntValue(), tokens[at + 1].getIntValue()};
}

// The order of the checks decides which reason is reported: a file of the version already on the
// device gets AlreadyUpToDate even if its hardware range would not match. A name containing PROTO
// is accepted before any of them.
FirmwareNameVerdict firmwareNameVerdict(const juce::String &name, KestovAudioDeviceType kind,
                                        std::uint8_t firmwareMajor, std::uint8_t firmwareMinor,
                                        const juce::String &macAddress) {
  if (name.containsIgnoreCase("PROTO")) {
    return FirmwareNameVerdict::Accepted;
  }
  const bool f = name.containsIgnoreCase("XTC_14_3");
  const bool g = name.containsIgnoreCase("XTC_15_3");
  const bool h = name.matchesWildcard("*SFERON_DAVED_*_*_*", false);
  const bool i = name.matchesWildcard("*ORVOCT_DAVED_*_*_*", false);
  if ((!f && !g) || (!h && !i)) {
    return FirmwareNameVerdict::MissingInformation;
  }
  // Any kind other than Sferon or Octrel is refused at this point, whatever the name says.
  if (!(kind == KestovAudioDeviceType::Sferon && h) && !(kind == KestovAudioDeviceType::Octrel && i)) {
    return FirmwareNameVerdict::DifferentKind;
  }
  const FirmwareNameVersion version = firmwareNameVersion(name);
  if (version.major == firmwareMajor && version.minor == firmwareMinor) {
    return FirmwareNameVerdict::AlreadyUpToDate;
  }
  const unsigned p = firmwareHardwareNumber(macAddress);
  // XTC_14_3 needs a number below 215. With XTC_15_3, SFERON needs 215 to 2559 and ORVOCT 2560 to
  // 4095; ORVOCT without XTC_15_3 never passes. So 2591 rejects a SFERON XTC_15_3 name and accepts
  // the ORVOCT one.
  const bool valid = (!i || g) && (!f || p < 215) && (!(h && g) || (p >= 215 && p <= 2559)) &&
                     (!(i && g) || (p >= 2560 && p <= 4095));
  return valid ? FirmwareNameVerdict::Accepted : FirmwareNameVerdict::NotValidForDevice;
}

bool firmwareImageSizeFits(const juce::String &path) {
  struct stat info {};
  // An empty path, a failed stat or anything but a regular file counts as not fitting; a file of
  // exactly the limit fits.
  return path.isNotEmpty() && ::stat(path.toRawUTF8(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<std::int64_t>(info.st_size) <= kFirmwareImageMaxBytes;
}

FirmwareImage openFirmwareImage(const juce::String &path) {
  FirmwareImage image;
  // Cleared first so that an fopen failing without setting errno is not reported with a stale
  // number.
  errno = 0;
  image.file.reset(std::fopen(path.toRawUTF8(), "rb"));
  if (!image.file) {
    const int error = errno;
    image.error = error != 0 ? ": Error: Failed to open input data file with error " + juce::String(error) +
                                   ". Firmware not updated!s"
                             : juce::String(": Error: Failed to open input data file. Firmware not updated!");
    return image;
  }
  const juce::String invalid = ": Error: Invalid firmware image. Firmware not updated!";
  struct stat info {};
  // Asked of the open handle, not the path, so the answer holds for the very file that will be
  // read. A directory can open with "rb" on some systems and is turned away by this test.
  if (::fstat(::fileno(image.file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    image.error = invalid;
    image.file.reset();
    return image;
  }
  if (::fseeko(image.file.get(), 0, SEEK_END) != 0) {
    image.error = ": Error: Failed to discover input data file size. Firmware not updated!";
    image.file.reset();
    return image;
  }
  image.size = static_cast<std::int64_t>(::ftello(image.file.get()));
  // ftello gives -1 on failure. The seek back to the start undoes the jump to the end, so reading
  // begins at byte 0.
  if (image.size < 0 || ::fseeko(image.file.get(), 0, SEEK_SET) != 0) {
    image.error = ": Error: Failed to input file pointer. Firmware not updated!";
    image.file.reset();
    return image;
  }
  if (image.size > kFirmwareImageMaxBytes) {
    image.error = invalid;
    image.file.reset();
    return image;
  }
  // A file that opens but cannot be read would only fail half-way.
  if (image.size > 0) {
    const int first = std::fgetc(image.file.get());
    // The test read consumed one byte; without this seek the caller would start at the second.
    if (first == EOF || std::fseek(image.file.get(), 0, SEEK_SET) != 0) {
      image.error = invalid;
      image.file.reset();
    }
  }
  return image;
}
