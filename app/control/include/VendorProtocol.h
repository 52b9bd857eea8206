// The maker's vendor-specific message protocol, carried in ConMon messages
// under the vendor id "KestovAu".
//
// A vendor body is always 1028 bytes, big-endian: bytes 0-1 the message type,
// bytes 2-3 the status word (2 in every request except a firmware data block,
// which carries its block index; in an answer 2 means acknowledged), and 1024
// bytes of payload that are zero unless the type puts something there.
//
// This header holds the body writer used for every request, the parameter
// table (decode and encode of each parameter byte) and the decoder of the
// messages a device sends. The decoder is a pure function over one message and
// the record of its sender: it updates the record and returns what else the
// connection has to do (log lines, flags, the reply match), so it can be
// tested, fuzzed and measured without a network. DavedControl wraps it.
#pragma once

#include "KestovAudioDevice.h"
#include "conmon_message.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

constexpr std::size_t kVendorBodySize = 1028;
constexpr std::size_t kVendorHeadSize = 4;
constexpr std::size_t kVendorPayloadSize = kVendorBodySize - kVendorHeadSize;
constexpr std::uint16_t kVendorStatusAcknowledged = 2;

// The maker's vendor id, 8 bytes without a terminator. Standard messages
// carry CONMON_VENDOR_ID_DIZIDAZA instead.
inline constexpr conmon_vendor_id_t kKestovVendorId{{'K', 'e', 's', 't', 'o', 'v', 'A', 'u'}};

enum class VendorMessageType : std::uint16_t {
  DeviceDescription = 7,
  BulkState = 8,
  StateImage = 9,
  SmallStateChange = 11,
  SaveState = 12,
  FirmwareUploadStart = 13,
  FirmwareDataBlock = 14,
  FirmwareUploadEnd = 15,
  FactoryRevert = 16,
  TemperatureQuery = 19,
};

// The state image of types 8 and 9 lies in bytes 4 to 75: byte n of the body
// is parameter n. A message must reach every byte its type reads.
constexpr std::size_t kStateImageEnd = 76;
constexpr std::size_t kVendorShortMessageSize = 8;

using VendorBody = std::array<std::uint8_t, kVendorBodySize>;

// The standard answer to an identify query (0x0063).
constexpr std::uint16_t kDizidazaIdentifyAnswer = 0x0062;

// One request as the writer composes it: the head words and the payload bytes
// that the type sets, starting at body byte 4.
struct VendorRequest {
  VendorMessageType type;
  std::uint16_t statusWord = kVendorStatusAcknowledged;
  std::array<std::uint8_t, 4> shortPayload{};
  std::span<const std::uint8_t> block;

  static VendorRequest deviceDescription() { return {VendorMessageType::DeviceDescription}; }
  static VendorRequest bulkState() { return {VendorMessageType::BulkState}; }
  // Byte 5 carries the parameter id, byte 7 the value: the low byte of each.
  static VendorRequest smallStateChange(std::uint16_t id, std::uint16_t value);
  static VendorRequest saveState(bool reset);
  static VendorRequest firmwareUploadStart();
  // At most 1024 bytes; a shorter last block is zero-padded.
  static VendorRequest firmwareDataBlock(std::uint16_t index, std::span<const std::uint8_t> data);
  static VendorRequest firmwareUploadEnd() { return {VendorMessageType::FirmwareUploadEnd}; }
  static VendorRequest factoryRevert() { return {VendorMessageType::FactoryRevert}; }
  static VendorRequest temperatureQuery() { return {VendorMessageType::TemperatureQuery}; }
};

// Writes the whole 1028-byte body: the head, every payload byte zeroed, then
// the type's payload bytes, so nothing of an earlier request survives.
void writeVendorBody(VendorBody &staging, const VendorRequest &request);

// Unpacks one channel-pair byte (parameters 13 to 16): phantom power of the
// first channel, of the second, mute of the first, of the second.
std::array<bool, 4> valueToOctrelPhantomMute(std::uint8_t value);

// Where a parameter byte came from; parameter 29 is read differently in the
// state image and in a one-parameter report.
enum class ParameterSource { StateImage, Report };

// Applies one parameter byte to the record by the parameter table. Returns
// false when the id is not a parameter of that source (the record is left
// alone): a report carries ids 4 to 71 except 28, the image 4 to 75 except 28.
bool applyParameter(KestovAudioDevice &record, std::uint8_t id, std::uint8_t value, ParameterSource source);

// The request a reply is matched against: its body's first two 16-bit words
// (type and status word of a vendor body; 0x0739 and the query type of a
// standard Dizidaza query) and its target's Daved name.
struct PendingReply {
  std::uint16_t head[2] = {0, 0};
  std::string_view device;
};

// The log lines a decoded message asks for, in the order they are written.
enum class DeviceMessageLog : std::uint8_t {
  UnlistedKestovDevice,
  MessageAcknowledged,
  UpdatedDeviceDescription,
  CalibrationNotSaved,
  StateSaved,
  StateReset,
  FirmwareBlockError,
  FactoryRevertAcknowledged,
  FactoryRevertFailed,
  TemperatureAlert,
  UpdatedSampleRate,
  UpdatedEncoding,
  UpdatedPullup,
  UpdatedAddresses,
  UpdatedClockStatus,
  IdentifyReceived,
};

// The firmware flags of the connection that an answer changes.
enum class FirmwareEffect : std::uint8_t {
  None,
  UploadStartAcknowledged,
  BlockAccepted,
  BlockRejected,
  RevertAcknowledged,
  RevertRefused,
};

struct DeviceMessageEffects {
  // A known vendor, a listed sender, and a body long enough for its type.
  bool decoded = false;
  // The body did not reach every byte its type reads; nothing was changed.
  bool droppedShort = false;
  bool refreshRequested = false;
  bool replyMatched = false;
  // The device acknowledged a reset to its default settings.
  bool stateReset = false;
  FirmwareEffect firmware = FirmwareEffect::None;
  std::uint8_t logCount = 0;
  std::array<DeviceMessageLog, 2> logs{};
  // Type 19 bytes 4 to 7, for the temperature alert's text.
  std::array<std::uint8_t, 4> temperatureReport{};

  void addLog(DeviceMessageLog line) {
    if (logCount < logs.size()) {
      logs[logCount++] = line;
    }
  }
};

struct DeviceMessage {
  std::string_view sender;
  const conmon_vendor_id_t *vendorId = nullptr;
  const std::uint8_t *body = nullptr;
  std::size_t bodySize = 0;
};

// Decodes one status message of a device into its record (null when the
// sender is not in the device map): the maker's vendor messages and
// Dizidaza's standard answers; messages of other vendors are ignored. A body
// must reach every byte its type reads, or it is dropped undecoded.
DeviceMessageEffects decodeDeviceMessage(KestovAudioDevice *record, const DeviceMessage &message,
                                         const PendingReply &pending);

// The text of one log line of a decoded message, with its leading ": ".
juce::String deviceMessageLogText(DeviceMessageLog line, const std::string &name,
                                  const DeviceMessageEffects &effects);
