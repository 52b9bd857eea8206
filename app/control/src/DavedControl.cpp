/*
 * Holds the device records and turns incoming messages into changes that the worker and other
 * readers can pick up. A message goes from updateDeviceWithMessage, which bounds its body, to
 * applyDeviceMessage, which decodes it into the sender's record under the lock and passes firmware
 * answers on to atomics. Metering takes its own path, straight to atomic levels. The remaining
 * methods compose outgoing bodies, keep the log and format values as text.
 */
#include "DavedControl.h"

#include "ControlClock.h"

#include "MeteringLevels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The record of a message's sender. A record named longer than a Daved name
// is addressed by its first 31 bytes, and its device answers under them.
std::unordered_map<std::string, KestovAudioDevice>::iterator senderRecord(
    std::unordered_map<std::string, KestovAudioDevice> &devices, const std::string &sender) {
  const auto exact = devices.find(sender);
  constexpr std::size_t kLongestName = sizeof(vendor_client::targetName) - 1;
  // Only a sender of exactly 31 bytes can stand for a longer name, so any other miss is final and
  // the search through all records is avoided.
  if (exact != devices.end() || sender.size() != kLongestName) {
    return exact;
  }
  return std::find_if(devices.begin(), devices.end(), [&](const auto &entry) {
    return entry.first.size() > kLongestName && entry.first.compare(0, kLongestName, sender) == 0;
  });
}

}  // namespace

DavedControl::DavedControl() {
  devices.max_load_factor(1.0f);
  for (auto &level : meterLevels) {
    level.store(-200.0f);
  }
  networkInfo.owner = this;
  networkInfo.vendorClient.owner = this;
}

void DavedControl::log(juce::String message) {
  // applyDeviceMessage logs while it already holds this lock, which works because the mutex is
  // recursive.
  std::lock_guard<RecursivePriorityMutex> guard(lock);
  logLines.add(formatLogStamp(logClock()) + message);
}

// Returns a copy, which stays valid after the lock is released. An unknown name gives a default
// record and adds nothing to the map.
KestovAudioDevice DavedControl::getDevice(std::string name) {
  std::lock_guard<RecursivePriorityMutex> guard(lock);
  const auto it = devices.find(name);
  return it != devices.end() ? it->second : KestovAudioDevice{};
}

juce::String DavedControl::sampleRatePullupValueToString(unsigned code) {
  switch (code) {
    case 0:
      return "None";
    case 1:
      return "4.1667%";
    case 2:
      return "0.1%";
    case 3:
      return "-0.1%";
    case 4:
      return "-4.0%";
    default:
      return "UNKNOWN";
  }
}

juce::String DavedControl::ipAddressToString(unsigned address) {
  unsigned char b[4];
  // Takes the bytes in memory order, so the address must be in network byte order whatever the
  // machine. The 16 characters hold the longest text, 15, and its terminator.
  std::memcpy(b, &address, sizeof b);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

juce::String DavedControl::macAddressToString(const unsigned char *mac) {
  // Twelve digits, five colons and the terminator make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

// Overwrites the one shared send body, so each call belongs directly before the send it is meant
// for.
void DavedControl::composeVendorBody(const VendorRequest &request) {
  auto &client = networkInfo.vendorClient;
  writeVendorBody(client.stagingBody, request);
  std::memcpy(client.sendBody.data, client.stagingBody.data(), client.stagingBody.size());
}

void DavedControl::updateDeviceWithMessage(std::string name, const conmon_message_head *head,
                                           const conmon_message_body_t *body,
                                           const conmon_vendor_id_t *vendorId) {
  if (head == nullptr || body == nullptr) {
    return;
  }
  // The receiving channel checked the head's total size against the
  // datagram; a body can still not be larger than the largest body.
  const std::size_t size =
      std::min<std::size_t>(conmon_message_head_get_body_size(head), CONMON_MESSAGE_BODY_MAX_SIZE);
  applyDeviceMessage(name, vendorId, body->data, size);
}

// Applies one message: finds which reply is awaited, decodes into the record, then carries out the
// effects. The decoder only reports effects, so flags, log lines and reply marks are all set here.
void DavedControl::applyDeviceMessage(const std::string &name, const conmon_vendor_id_t *vendorId,
                                      const std::uint8_t *body, std::size_t bodySize) {
  auto &client = networkInfo.vendorClient;
  PendingReply pending{{client.expectedReplyHead[0], client.expectedReplyHead[1]},
                       client.expectedReplyDevice};
  // A device being described answers its own chain's request.
  DescriptionChain *chain = nullptr;
  for (DescriptionChain &c : chains) {
    // A chain takes part only while it waits for this very device. Its awaited head then replaces
    // the client's, so the answer is not credited to a blocking send.
    if (c.waiting && !c.answered && c.sentName == name) {
      chain = &c;
      pending = PendingReply{{c.head[0], c.head[1]}, c.sentName};
    }
  }
  const DeviceMessage message{name, vendorId, body, bodySize};
  std::lock_guard<RecursivePriorityMutex> guard(lock);
  const auto it = senderRecord(devices, name);
  // Null for a sender without a record. Decoding still runs, so its reply can match and be logged,
  // but firmware effects are dropped.
  KestovAudioDevice *record = it != devices.end() ? &it->second : nullptr;
  const DeviceMessageEffects effects = decodeDeviceMessage(record, message, pending);
  if (record != nullptr) {
    markDevicesChanged();
  }
  for (std::uint8_t i = 0; i < effects.logCount; ++i) {
    log(deviceMessageLogText(effects.logs[i], name, effects));
  }
  if (effects.refreshRequested) {
    refreshRequested.exchange(true);
  }
  // A reset changes every setting without reporting one: the worker asks
  // for the whole state on its next pass.
  if (effects.stateReset && std::find(stateWantedAfterReset.begin(), stateWantedAfterReset.end(), name) ==
                                stateWantedAfterReset.end()) {
    stateWantedAfterReset.push_back(name);
  }
  if (record != nullptr) {
    applyFirmwareEffect(effects.firmware, *record);
  }
  if (effects.replyMatched) {
    if (chain != nullptr) {
      chain->answered = true;
    } else {
      client.replyReceived = 1;
    }
  }
}

void DavedControl::applyFirmwareEffect(FirmwareEffect effect, const KestovAudioDevice &record) {
  switch (effect) {
    case FirmwareEffect::None:
      break;
    case FirmwareEffect::UploadStartAcknowledged:
      dfuStartAcknowledged.store(1);
      break;
    // Each block answer sets one flag and clears the other, so waitForBlockAnswer finds a single
    // outcome.
    case FirmwareEffect::BlockAccepted:
      dfuBlockError.store(0);
      dfuBlockAcknowledged.store(1);
      break;
    case FirmwareEffect::BlockRejected:
      dfuBlockAcknowledged.store(0);
      dfuBlockError.store(1);
      break;
    case FirmwareEffect::RevertAcknowledged:
      firmwareMajorBefore.store(record.firmwareMajor);
      firmwareMinorBefore.store(record.firmwareMinor);
      revertAcknowledgedTime.store(controlClockNow());
      awaitingFirmwareChange.store(true);
      // Set last: once watchFirmwareChange sees it, it relies on the time stored above.
      revertAcknowledged.store(true);
      break;
    case FirmwareEffect::RevertRefused:
      awaitingFirmwareChange.store(false);
      revertAcknowledged.store(false);
      break;
  }
}

void DavedControl::applyMeteringBody(const std::uint8_t *body, std::size_t bodySize) {
  // A body that cannot be parsed is logged and leaves the previous levels standing.
  const MeteringLevels m = readMeteringLevels(body, bodySize);
  if (m.result != AUD_SUCCESS) {
    aud_errbuf_t text;
    log(": Error parsing metering message header: " + juce::String(aud_error_message(m.result, text)));
    return;
  }
  for (std::size_t i = 0; i < m.count; ++i) {
    meterLevels[i].store(m.levels[i], std::memory_order_relaxed);
  }
  // Raised after the levels are stored, so a reader that takes this flag finds the new values.
  // Levels from m.count upwards keep their old ones.
  metersUpdated.exchange(true);
}
