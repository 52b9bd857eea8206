// Firmware images: whether a file name fits the selected device, and the
// checks an image passes before the device is asked to enter upload mode.
//
// The name verdict is a pure function of the file's name and the device's
// kind, firmware version and MAC address, so the firmware window and the
// tests share one table of rules. The image check opens and measures the
// file first: a file that cannot be uploaded whole is refused before
// anything is sent, so a device is never left waiting in upload mode.
#pragma once

#include "KestovAudioDevice.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <memory>

// Images larger than this are refused (the window's limit, 196 blocks).
constexpr std::int64_t kFirmwareImageMaxBytes = 200000;
constexpr std::size_t kFirmwareBlockBytes = 1024;

enum class FirmwareNameVerdict {
  Accepted,
  MissingInformation,
  DifferentKind,
  AlreadyUpToDate,
  NotValidForDevice,
};

// The refusal text the window shows; empty for Accepted.
juce::String firmwareNameVerdictText(FirmwareNameVerdict verdict);

// The hardware number of a MAC address text: its last three hexadecimal
// digits once the ":" are gone, characters that are not digits skipped.
unsigned firmwareHardwareNumber(const juce::String &macAddress);

// The version a file name carries: the two tokens after the first "v" token
// (either case), or the first two tokens when there is none.
struct FirmwareNameVersion {
  int major = 0;
  int minor = 0;
};
FirmwareNameVersion firmwareNameVersion(const juce::String &name);

// `name` is the file's name without folder and extension.
FirmwareNameVerdict firmwareNameVerdict(const juce::String &name, KestovAudioDeviceType kind,
                                        std::uint8_t firmwareMajor, std::uint8_t firmwareMinor,
                                        const juce::String &macAddress);

// True when the file at `path` can be offered for upload by its size: a
// regular file of at most kFirmwareImageMaxBytes. A size that cannot be
// known without reading (a missing file, a folder, a pipe, a device) is
// refused like an oversized one.
bool firmwareImageSizeFits(const juce::String &path);

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};

// An image opened for reading and measured, or the log line that refuses it.
struct FirmwareImage {
  std::unique_ptr<std::FILE, FileCloser> file;
  std::int64_t size = 0;
  // Empty when the image can be uploaded.
  juce::String error;
};

// Opens `path` ("rb") and measures it: the open and seek failures give the
// upload's own texts; a folder or other non-regular file, an unreadable one,
// or one over kFirmwareImageMaxBytes gives ": Error: Invalid firmware image.
// Firmware not updated!".
FirmwareImage openFirmwareImage(const juce::String &path);
