// DavedControl: the application's one connection to the Daved network.
//
// It owns the map of the maker's devices, the in-memory log and the flags and
// levels through which the Daved worker thread and the GUI thread meet. The
// worker alone talks to the Daved stack; the message thread reads the device
// records through copies taken under `lock` (getDevice), and reads the flags,
// meter levels and firmware members, which are atomics, without it.
#pragma once

#include "ApplicationLog.h"
#include "KestovAudioDevice.h"
#include "RecursivePriorityMutex.h"
#include "VendorProtocol.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

class DavedControl;

// The ConMon client block and the vendor request state: one pending request
// at a time, recorded by the senders and completed by the decoder.
struct vendor_client {
  int replyReceived = 0;
  conmon_message_body_t sendBody{};
  VendorBody stagingBody{};
  std::uint16_t expectedReplyHead[2] = {0, 0};
  std::string expectedReplyDevice;
  DavedControl *owner = nullptr;
};

struct NetworkInfo {
  conmon_vendor_id_t vendorId = kKestovVendorId;
  vendor_client vendorClient;
  DavedControl *owner = nullptr;
};

class DavedControl {
 public:
  DavedControl();
  ~DavedControl() = default;
  DavedControl(const DavedControl &) = delete;
  DavedControl &operator=(const DavedControl &) = delete;

  // Appends one stamped line; at most logCapacity lines are kept, the oldest
  // go first. Either thread.
  void log(juce::String message);

  // A copy of the record of `name`, or a default record when it is not listed.
  KestovAudioDevice getDevice(std::string name);

  static juce::String sampleRatePullupValueToString(unsigned code);
  // The address as it lies in memory (network order): first byte first.
  static juce::String ipAddressToString(unsigned address);
  static juce::String macAddressToString(const unsigned char *mac);

  // Composes a vendor request in stagingBody and copies the whole body into
  // sendBody, which is what goes to the ConMon client.
  void composeVendorBody(const VendorRequest &request);

  // The decoder of a status message from the device `name`: the body's size
  // comes from the head, every other field of the head is not read.
  void updateDeviceWithMessage(std::string name, const conmon_message_head *head,
                               const conmon_message_body_t *body, const conmon_vendor_id_t *vendorId);

  // Applies one message of a device: decodes it into the sender's record
  // under `lock` and carries out the log lines, flags and reply match.
  void applyDeviceMessage(const std::string &name, const conmon_vendor_id_t *vendorId,
                          const std::uint8_t *body, std::size_t bodySize);

  // Stores the levels of a metering body in meterLevels and raises
  // metersUpdated; a body that cannot be read is logged and changes nothing.
  void applyMeteringBody(const std::uint8_t *body, std::size_t bodySize);

  int state = 0;
  NetworkInfo networkInfo;
  std::atomic<bool> refreshRequested{true};
  std::unordered_map<std::string, KestovAudioDevice> devices;
  std::array<std::atomic<float>, 8> meterLevels;
  std::atomic<bool> metersUpdated{false};
  juce::StringArray logLines;
  std::atomic<bool> postUpdateResetPending{false};
  std::atomic<bool> awaitingFirmwareChange{false};
  std::atomic<bool> revertAcknowledged{false};
  std::atomic<std::uint8_t> firmwareMajorBefore{0};
  std::atomic<std::uint8_t> firmwareMinorBefore{0};
  std::atomic<std::chrono::steady_clock::time_point> revertAcknowledgedTime{};
  int logCapacity = 500;
  std::atomic<int> dfuStartAcknowledged{0};
  std::atomic<int> dfuBlockAcknowledged{1};
  std::atomic<int> dfuBlockError{0};
  std::atomic<double> dfuProgress{0.0};
  RecursivePriorityMutex lock;

  // The wall clock the log stamps its lines with; tests replace it.
  LogTime (*logClock)() = systemLogTime;

 private:
  void applyFirmwareEffect(FirmwareEffect effect, const KestovAudioDevice &record);
};
