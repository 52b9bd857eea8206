/*
 * Turns the bodies of device messages into changes of a KestovAudioDevice record, and builds the
 * bodies of outgoing vendor requests. decodeDeviceMessage is the way in: it picks the decoder by
 * vendor id, checks that the body is long enough for the fields that will be read, and only then
 * lets a decoder touch the record. What the caller still has to act on comes back in
 * DeviceMessageEffects, whose log entries deviceMessageLogText turns into words. In the other
 * direction the VendorRequest factories fill in a request and writeVendorBody lays it out as
 * bytes. Nothing is kept between calls; the state lives in the record, the effects and the buffers
 * passed in.
 */
#include "VendorProtocol.h"

#include "DavedControl.h"
#include "conmon_dizidaza_messages.h"

#include <algorithm>
#include <cstring>

namespace {

// Needs two readable bytes at p. The shift is done in int, so the high byte is not lost: 0x12,
// 0x34 gives 0x1234.
std::uint16_t readBE16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The second cast keeps only the low eight bits, so 0x1234 is stored as 0x12, 0x34.
void writeBE16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Bytes 0-1 the digital, 2-3 the analog, 4-5 the auxiliary alarm code; the
// level is code + 1.
void applyTemperatureStatus(KestovAudioDevice &record, std::uint8_t status) {
  record.temperatureStatus = status;
  // Two bits per sensor give levels 1 to 4. Status 0x39 is 00 11 10 01 in binary, which yields
  // digital 2, analog 3 and auxiliary 4; the top two bits survive only in temperatureStatus.
  for (int i = 0; i < 3; ++i) {
    record.temperatureLevels[static_cast<std::size_t>(i)] = ((status >> (2 * i)) & 0x03) + 1;
  }
}

// The code is unsigned, so the result runs from 0 to 127.5 in steps of a half: 51 becomes 25.5.
float halfDegrees(std::uint8_t code) {
  return static_cast<float>(code) * 0.5f;
}

// Tenths of a decibel, shifted so that 30 means no trim: 0 gives -3.0 and 60 gives +3.0. Nothing
// is clamped, so the caller gets larger values for larger bytes.
float trimDecibels(std::uint8_t v) {
  return static_cast<float>(v) / 10.0f - 3.0f;
}

// How many bytes a vendor message of this type must carry to be decoded.
std::size_t vendorBytesRead(std::uint16_t type) {
  // Must stay in step with decodeVendorMessage: the short size has to cover body[7], the state
  // image size the last id of its loop. A type no case names needs only the head, so it passes the
  // length check and then changes nothing in the decoder.
  switch (static_cast<VendorMessageType>(type)) {
    case VendorMessageType::BulkState:
    case VendorMessageType::StateImage:
      return kStateImageEnd;
    case VendorMessageType::DeviceDescription:
    case VendorMessageType::SmallStateChange:
    case VendorMessageType::SaveState:
    case VendorMessageType::FirmwareUploadStart:
    case VendorMessageType::FirmwareDataBlock:
    case VendorMessageType::FirmwareUploadEnd:
    case VendorMessageType::FactoryRevert:
    case VendorMessageType::TemperatureQuery:
      return kVendorShortMessageSize;
  }
  return kVendorHeadSize;
}

// Relies on the caller having checked the length with vendorBytesRead. Descriptions, state images,
// small changes and temperatures are applied whether or not the message is an acknowledgement;
// saving, upload start and data blocks take effect only when it is one.
void decodeVendorMessage(KestovAudioDevice &record, const std::uint8_t *body, std::uint16_t type,
                         bool acknowledged, DeviceMessageEffects &effects) {
  switch (static_cast<VendorMessageType>(type)) {
    case VendorMessageType::DeviceDescription: {
      // Only 1 to 3 are cast, so a kind the enum doesn't know is stored as None instead of an
      // undefined value.
      const std::uint8_t kind = body[4];
      record.kind =
          (kind >= 1 && kind <= 3) ? static_cast<KestovAudioDeviceType>(kind) : KestovAudioDeviceType::None;
      record.firmwareMajor = body[5];
      record.firmwareMinor = body[6];
      effects.addLog(DeviceMessageLog::UpdatedDeviceDescription);
      break;
    }
    case VendorMessageType::BulkState:
    case VendorMessageType::StateImage:
      // The offset in the body is also the parameter id: body[29] is parameter 29. The loop starts
      // at 4 because the two head words fill bytes 0 to 3, and ids without a parameter are skipped
      // by applyParameter, whose result isn't needed here.
      for (std::size_t id = 4; id < kStateImageEnd; ++id) {
        applyParameter(record, static_cast<std::uint8_t>(id), body[id], ParameterSource::StateImage);
      }
      break;
    case VendorMessageType::SmallStateChange:
      applyParameter(record, body[5], body[7], ParameterSource::Report);
      break;
    case VendorMessageType::SaveState:
      if (acknowledged) {
        // The codes are those saveState sends, 1 for save and 2 for reset. An acknowledged save is
        // reported as not saved while the record shows calibration mode, so the message depends on
        // dspMode having been decoded before.
        if (body[7] == 1) {
          effects.addLog(record.dspMode == MicDSPMode::Calibration ? DeviceMessageLog::CalibrationNotSaved
                                                                   : DeviceMessageLog::StateSaved);
        } else if (body[7] == 2) {
          effects.addLog(DeviceMessageLog::StateReset);
          effects.stateReset = true;
        }
      }
      break;
    case VendorMessageType::FirmwareUploadStart:
      if (acknowledged) {
        effects.firmware = FirmwareEffect::UploadStartAcknowledged;
      }
      break;
    case VendorMessageType::FirmwareDataBlock:
      if (acknowledged) {
        // In an acknowledged block answer only code 2 counts as accepted; every other code is a
        // rejection. Without the acknowledgement neither effect is set.
        if (body[7] == 2) {
          effects.firmware = FirmwareEffect::BlockAccepted;
        } else {
          effects.firmware = FirmwareEffect::BlockRejected;
          effects.addLog(DeviceMessageLog::FirmwareBlockError);
        }
      }
      break;
    case VendorMessageType::FirmwareUploadEnd:
      break;
    case VendorMessageType::FactoryRevert:
      // Unlike the upload messages, a revert answer without the acknowledgement is itself a
      // result: it is reported as a refusal.
      if (acknowledged) {
        effects.firmware = FirmwareEffect::RevertAcknowledged;
        effects.addLog(DeviceMessageLog::FactoryRevertAcknowledged);
      } else {
        effects.firmware = FirmwareEffect::RevertRefused;
        effects.addLog(DeviceMessageLog::FactoryRevertFailed);
      }
      break;
    case VendorMessageType::TemperatureQuery: {
      // Has to be read before applyTemperatureStatus overwrites it. The alert is raised only when
      // the status byte changes, so repeated answers with the same status refresh the temperatures
      // silently.
      const std::uint8_t before = record.temperatureStatus;
      applyTemperatureStatus(record, body[4]);
      for (std::size_t i = 0; i < 3; ++i) {
        record.temperatures[i] = halfDegrees(body[5 + i]);
      }
      // Keeps the raw status and the three raw codes, since the alert text prints them in
      // hexadecimal and not as degrees.
      std::copy_n(body + 4, 4, effects.temperatureReport.begin());
      if (body[4] != before) {
        effects.addLog(DeviceMessageLog::TemperatureAlert);
      }
      break;
    }
  }
}

// A view of the caller's buffer, not a copy: it is valid only as long as that buffer, and it
// carries no length, so the size must be checked before a field is read through it.
const conmon_message_body_t *asConMonBody(const std::uint8_t *body) {
  return reinterpret_cast<const conmon_message_body_t *>(body);
}

// The standard answer type that completes a pending standard query.
std::uint16_t answerToQuery(std::uint16_t query) {
  // Zero stands for a query with no known answer; decodeDeviceMessage excludes type 0 so that this
  // value can't match a message.
  switch (query) {
    case CONMON_DIZIDAZA_SRATE_CONTROL:
      return CONMON_DIZIDAZA_SRATE_STATUS;
    case CONMON_DIZIDAZA_ENC_CONTROL:
      return CONMON_DIZIDAZA_ENC_STATUS;
    case CONMON_DIZIDAZA_SRATE_PULLUP_CONTROL:
      return CONMON_DIZIDAZA_SRATE_PULLUP_STATUS;
    case CONMON_DIZIDAZA_INTERFACE_CONTROL:
      return CONMON_DIZIDAZA_INTERFACE_STATUS;
    case CONMON_DIZIDAZA_CLOCKING_CONTROL:
      return CONMON_DIZIDAZA_CLOCKING_STATUS;
    case CONMON_DIZIDAZA_LOCK_QUERY:
      return CONMON_DIZIDAZA_LOCK_STATUS;
    case CONMON_DIZIDAZA_IDENTIFY_QUERY:
      return kDizidazaIdentifyAnswer;
    default:
      return 0;
  }
}

// How many bytes a standard answer must carry for the fields read from it.
std::size_t dizidazaBytesRead(std::uint16_t type, const std::uint8_t *body, std::size_t size) {
  switch (type) {
    case CONMON_DIZIDAZA_SRATE_STATUS:
    case CONMON_DIZIDAZA_ENC_STATUS:
    case CONMON_DIZIDAZA_SRATE_PULLUP_STATUS:
      return CONMON_DIZIDAZA_U32_FIELD_END;
    case CONMON_DIZIDAZA_CLOCKING_STATUS:
    case CONMON_DIZIDAZA_LOCK_STATUS:
      return CONMON_DIZIDAZA_U16_FIELD_END;
    case CONMON_DIZIDAZA_INTERFACE_STATUS:
      // The interface count is itself a field of the body, so it may be read only once the body
      // reaches that far. Returning a size larger than the body makes the caller drop the message.
      if (size < CONMON_DIZIDAZA_U16_FIELD_END) {
        return CONMON_DIZIDAZA_U16_FIELD_END;
      }
      // The first record, when the answer lists one.
      return conmon_dizidaza_interface_status_num_interfaces(asConMonBody(body)) == 0
                 ? CONMON_DIZIDAZA_U16_FIELD_END
                 : CONMON_DIZIDAZA_INTERFACE_RECORDS_OFFSET + CONMON_DIZIDAZA_INTERFACE_RECORD_SIZE;
    default:
      return kVendorHeadSize;
  }
}

// The caller must have checked the length with dizidazaBytesRead for the same type. An unknown
// type leaves both the record and the effects as they were.
void decodeDizidazaMessage(KestovAudioDevice &record, const std::uint8_t *bytes, std::uint16_t type,
                           DeviceMessageEffects &effects) {
  const conmon_message_body_t *body = asConMonBody(bytes);
  switch (type) {
    case CONMON_DIZIDAZA_SRATE_STATUS:
      record.sampleRate = conmon_dizidaza_srate_get_current(body);
      effects.addLog(DeviceMessageLog::UpdatedSampleRate);
      break;
    case CONMON_DIZIDAZA_ENC_STATUS:
      record.encoding = conmon_dizidaza_enc_get_current(body);
      effects.addLog(DeviceMessageLog::UpdatedEncoding);
      break;
    case CONMON_DIZIDAZA_SRATE_PULLUP_STATUS:
      record.pullUp =
          DavedControl::sampleRatePullupValueToString(conmon_dizidaza_srate_pullup_get_current(body));
      effects.addLog(DeviceMessageLog::UpdatedPullup);
      break;
    case CONMON_DIZIDAZA_INTERFACE_STATUS:
      // With a count of 0 there is no record at index 0, and dizidazaBytesRead hasn't asked for
      // its bytes either, so the earlier addresses stay.
      if (conmon_dizidaza_interface_status_num_interfaces(body) != 0) {
        const conmon_dizidaza_interface *first = conmon_dizidaza_interface_status_interface_at_index(body, 0);
        record.ipAddress = DavedControl::ipAddressToString(conmon_dizidaza_interface_get_ip_address(first));
        record.macAddress =
            DavedControl::macAddressToString(conmon_dizidaza_interface_get_mac_address(first));
      }
      effects.addLog(DeviceMessageLog::UpdatedAddresses);
      break;
    case CONMON_DIZIDAZA_CLOCKING_STATUS:
      // States 0 and 1 share one text. A state above 3 keeps the text from the previous message.
      switch (conmon_dizidaza_clocking_status_get_clock_state(body)) {
        case 0:
        case 1:
          record.clockStatus = "Unlocked";
          break;
        case 2:
          record.clockStatus = "Leader";
          break;
        case 3:
          record.clockStatus = "Locked";
          break;
        default:
          break;
      }
      effects.addLog(DeviceMessageLog::UpdatedClockStatus);
      break;
    case CONMON_DIZIDAZA_LOCK_STATUS:
      record.locked = conmon_dizidaza_get_lock_status(body) != 0;
      break;
    case kDizidazaIdentifyAnswer:
      effects.addLog(DeviceMessageLog::IdentifyReceived);
      break;
    default:
      break;
  }
}

}  // namespace

// Only the low byte of each argument is sent, so both must lie within 0 to 255; an id of 300 would
// go out as 44.
VendorRequest VendorRequest::smallStateChange(std::uint16_t id, std::uint16_t value) {
  VendorRequest r{VendorMessageType::SmallStateChange};
  r.shortPayload[1] = static_cast<std::uint8_t>(id);
  r.shortPayload[3] = static_cast<std::uint8_t>(value);
  return r;
}

VendorRequest VendorRequest::saveState(bool reset) {
  VendorRequest r{VendorMessageType::SaveState};
  // The same codes decodeVendorMessage looks for in the answer's body[7].
  r.shortPayload[3] = reset ? 2 : 1;
  return r;
}

VendorRequest VendorRequest::firmwareUploadStart() {
  VendorRequest r{VendorMessageType::FirmwareUploadStart};
  r.shortPayload[3] = 2;
  return r;
}

VendorRequest VendorRequest::firmwareDataBlock(std::uint16_t index, std::span<const std::uint8_t> data) {
  VendorRequest r{VendorMessageType::FirmwareDataBlock, index};
  // The block only refers to the caller's data, which must stay alive until writeVendorBody has
  // copied it. Anything beyond kVendorPayloadSize is left out, so longer data has to be split into
  // blocks beforehand.
  r.block = data.first(std::min(data.size(), kVendorPayloadSize));
  return r;
}

void writeVendorBody(VendorBody &staging, const VendorRequest &request) {
  writeBE16(staging.data(), static_cast<std::uint16_t>(request.type));
  writeBE16(staging.data() + 2, request.statusWord);
  // The staging buffer is reused, so the whole payload is cleared first; otherwise bytes of a
  // longer earlier request would go out behind a short one.
  std::fill(staging.begin() + kVendorHeadSize, staging.end(), std::uint8_t{0});
  std::copy(request.shortPayload.begin(), request.shortPayload.end(), staging.begin() + kVendorHeadSize);
  // Starts at the same place as the short payload and so overwrites it. An empty block copies
  // nothing and leaves the short payload standing.
  std::copy(request.block.begin(), request.block.end(), staging.begin() + kVendorHeadSize);
}

// Returns phantom power for the first and second channel of a pair, then mute for the first and
// second. Either bit of a phantom field counts as on: 0x31 gives phantom on, off and mute off, on.
// The top two bits are ignored.
std::array<bool, 4> valueToOctrelPhantomMute(std::uint8_t value) {
  return {(value & 0x30) != 0, (value & 0x0C) != 0, (value & 0x02) != 0, (value & 0x01) != 0};
}

// The result says whether the id has a parameter, not whether the record changed: a value out of
// range may be ignored and still return true.
bool applyParameter(KestovAudioDevice &r, std::uint8_t id, std::uint8_t v, ParameterSource source) {
  const bool image = source == ParameterSource::StateImage;
  // Ids 72 to 75, the temperature bytes, are accepted only from a state image. The chain below
  // depends on this test: its branches check just the upper bound, and the last one would index
  // temperatures past 75 without it.
  if (id < 4 || id == 28 || id > (image ? 75 : 71)) {
    return false;
  }
  if (id == 4) {
    // One byte carries both mute and gain: 64 and 128 switch mute and leave the gain alone. Any
    // other value is a gain, from -8 for 0 up to 34 for 42 and above, and leaves mute alone.
    if (v == 64) {
      r.dravelMuted = false;
    } else if (v == 128) {
      r.dravelMuted = true;
    } else {
      r.dravelGain = static_cast<float>(std::min<int>(v, 42) - 8);
    }
  } else if (id <= 12) {
    const std::size_t ch = id - 5u;
    // The low six bits are the gain and the top two the link flag, which needs both bits set: 0xCA
    // gives gain 10 - 8 = 2 and linked.
    r.channelGains[ch] = static_cast<float>(std::min<int>(v & 0x3F, 62) - 8);
    r.channelLinked[ch] = (v & 0xC0) == 0xC0;
  } else if (id <= 16) {
    // Each id covers two neighbouring channels: id 14 gives first = 2, so channels 2 and 3.
    const std::size_t first = 2u * (id - 13u);
    const auto flags = valueToOctrelPhantomMute(v);
    r.phantomPower[first] = flags[0];
    r.phantomPower[first + 1] = flags[1];
    r.channelMuted[first] = flags[2];
    r.channelMuted[first + 1] = flags[3];
  } else if (id == 17) {
    // The level goes out as the two's-complement byte of its negation, so
    // the byte is read back as a signed value.
    r.unprocessedLevel = static_cast<float>(-static_cast<std::int8_t>(v));
  } else if (id == 18) {
    r.patternLevel = v;
  } else if (id == 19) {
    // The wire values 1 to 4 map to the enum values 2 to 5; 0 and anything above 4 mean
    // Unprocessed.
    r.dspMode = (v >= 1 && v <= 4) ? static_cast<MicDSPMode>(v + 1) : MicDSPMode::Unprocessed;
  } else if (id <= 27) {
    r.micTrims[id - 20u] = trimDecibels(v);
  } else if (id == 29) {
    // The two sources differ: an image accepts 0 to 2 and otherwise keeps the current orientation,
    // while a report accepts 0 to 3 and otherwise falls back to Orientation0.
    if (image) {
      if (v <= 2) {
        r.micOrientation = static_cast<SferonMicOrient>(v);
      }
    } else {
      r.micOrientation = v <= 3 ? static_cast<SferonMicOrient>(v) : SferonMicOrient::Orientation0;
    }
  } else if (id == 30) {
    r.directivityPattern = v;
  } else if (id == 31) {
    r.patternAngle = v;
  } else if (id == 32) {
    r.outputLevel = v;
  } else if (id == 33) {
    r.surroundLayout = v <= 3 ? v : 0;
  } else if (id <= 36) {
    // Steps of two degrees, with the upper part wrapped to negative angles: 45 gives 90, 90 gives
    // 180, 91 gives -178 and 179 gives -2.
    r.headOrientation[id - 34u] = static_cast<float>(v <= 90 ? 2 * v : 2 * v - 360);
  } else if (id <= 44) {
    r.lowCut[id - 37u] = v;
  } else if (id <= 52) {
    r.polarityInverted[id - 45u] = v != 0;
  } else if (id <= 60) {
    r.channelSwitches[id - 53u] = v;
  } else if (id <= 68) {
    r.channelTrims[id - 61u] = trimDecibels(v);
  } else if (id == 69) {
    // Bit 0 is the network LEDs and bit 1 the interface LEDs; with a value above 3 both keep their
    // state.
    if (v <= 3) {
      r.networkLedsOn = (v & 0x01) != 0;
      r.uiLedsOn = (v & 0x02) != 0;
    }
  } else if (id == 70) {
    r.brightness = v;
  } else if (id == 71) {
    r.ambisonicFormat = v == 1 ? 1 : 0;
  } else if (id == 72) {
    applyTemperatureStatus(r, v);
  } else {
    r.temperatures[id - 73u] = halfDegrees(v);
  }
  return true;
}

// The record may be null, which means that the sender isn't listed. The order of the checks
// matters: vendor first, then the record, then the length, and only then the contents.
DeviceMessageEffects decodeDeviceMessage(KestovAudioDevice *record, const DeviceMessage &message,
                                         const PendingReply &pending) {
  DeviceMessageEffects effects;
  if (message.vendorId == nullptr) {
    return effects;
  }
  const bool kestov = conmon_vendor_id_equals(message.vendorId, &kKestovVendorId) != 0;
  const bool dizidaza = conmon_vendor_id_equals(message.vendorId, CONMON_VENDOR_ID_DIZIDAZA) != 0;
  if (!kestov && !dizidaza) {
    return effects;
  }
  // Comes before the length check, so even a short message from an unlisted Kestov device asks for
  // a refresh. Dizidaza messages from unlisted devices are passed over.
  if (record == nullptr) {
    if (kestov) {
      effects.refreshRequested = true;
      effects.addLog(DeviceMessageLog::UnlistedKestovDevice);
    }
    return effects;
  }
  // Both protocols read the two 16-bit words of the head, so these bytes must be there before the
  // type can be looked at.
  if (message.body == nullptr || message.bodySize < kVendorHeadSize) {
    effects.droppedShort = true;
    return effects;
  }
  if (dizidaza) {
    const std::uint16_t type = readBE16(message.body + 2);
    if (message.bodySize < dizidazaBytesRead(type, message.body, message.bodySize)) {
      effects.droppedShort = true;
      return effects;
    }
    effects.decoded = true;
    // Set only after the length check, so a dropped message doesn't mark the device as responding.
    record->responding = true;
    decodeDizidazaMessage(*record, message.body, type, effects);
    // The first test makes sure that the pending request was a standard one, whose query type is
    // in the second head word. A message that matches nothing has still been decoded, so
    // unrequested reports update the record too.
    effects.replyMatched = pending.head[0] == CONMON_DIZIDAZA_BODY_VERSION && type != 0 &&
                           type == answerToQuery(pending.head[1]) && message.sender == pending.device;
    return effects;
  }
  const std::uint16_t type = readBE16(message.body);
  const std::uint16_t status = readBE16(message.body + 2);
  if (message.bodySize < vendorBytesRead(type)) {
    effects.droppedShort = true;
    return effects;
  }
  effects.decoded = true;
  record->responding = true;
  const bool acknowledged = status == kVendorStatusAcknowledged;
  if (acknowledged) {
    effects.addLog(DeviceMessageLog::MessageAcknowledged);
  }
  decodeVendorMessage(*record, message.body, type, acknowledged, effects);
  // A vendor answer repeats the type of its request, so the types are compared directly. Without
  // the acknowledgement the message is decoded but doesn't complete the pending request.
  effects.replyMatched = acknowledged && type == pending.head[0] && message.sender == pending.device;
  return effects;
}

// Each text begins with ": ". Only the temperature alert reads the effects; a value outside the
// enum gives an empty string.
juce::String deviceMessageLogText(DeviceMessageLog line, const std::string &name,
                                  const DeviceMessageEffects &effects) {
  const juce::String device(name);
  switch (line) {
    case DeviceMessageLog::UnlistedKestovDevice:
      return ": Received a message from a Kestov Audio device that isn't in the list. Try refreshing the "
             "list.";
    case DeviceMessageLog::MessageAcknowledged:
      return ": Message acknowledged";
    case DeviceMessageLog::UpdatedDeviceDescription:
      return ": Updated " + device + " device description";
    case DeviceMessageLog::CalibrationNotSaved:
      return ": Mic in calibration mode. State not saved!";
    case DeviceMessageLog::StateSaved:
      return ": Successfully saved device state";
    case DeviceMessageLog::StateReset:
      return ": Successfully reset device state";
    case DeviceMessageLog::FirmwareBlockError:
      return ": dfu_error: 1";
    case DeviceMessageLog::FactoryRevertAcknowledged:
      return ": Factory revert request acknowledged";
    case DeviceMessageLog::FactoryRevertFailed:
      return ": Failed to revert to factory";
    case DeviceMessageLog::TemperatureAlert: {
      // The bytes are widened to int so that they print as numbers; there is no padding, so 5
      // appears as 0x5.
      const auto &t = effects.temperatureReport;
      return ": Temperature Alert!\nDevice: " + device + "\nStatus: 0x" +
             juce::String::toHexString(int{t[0]}) + "\nDigital temp code: 0x" +
             juce::String::toHexString(int{t[1]}) + "\nAnalog temp code: 0x" +
             juce::String::toHexString(int{t[2]}) + "\nAux temp code: 0x" +
             juce::String::toHexString(int{t[3]});
    }
    case DeviceMessageLog::UpdatedSampleRate:
      return ": Updated " + device + " sample rate";
    case DeviceMessageLog::UpdatedEncoding:
      return ": Updated " + device + " encoding";
    case DeviceMessageLog::UpdatedPullup:
      return ": Updated " + device + " pullup";
    case DeviceMessageLog::UpdatedAddresses:
      return ": Updated " + device + " mac and IP addresses";
    case DeviceMessageLog::UpdatedClockStatus:
      return ": Updated " + device + " clock status";
    case DeviceMessageLog::IdentifyReceived:
      return ": " + device + " received an Identify message";
  }
  return {};
}
