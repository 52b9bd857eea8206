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

#include "cmm_client.h"
#include "conmon_client.h"
#include "dapi.h"
#include "daved_runtime.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

class DavedControl;

// True on the Daved worker thread only (it sets it first thing); the Daved
// stack is stepped from that thread alone.
extern thread_local bool g_isDavedEventLoopThread;

// The interface names of the ConMon manager's current configuration; "None"
// stands for no interface.
struct KestovAudioConnectedInterfaces {
  juce::String primary = "None";
  juce::String secondary = "None";
};

// The ConMon client block and the vendor request state: one pending request
// at a time, recorded by the senders and completed by the decoder.
struct vendor_client {
  conmon_client *conmonClient = nullptr;
  char targetName[32] = {};
  daved_runtime *runtime = nullptr;
  int replyReceived = 0;
  conmon_message_body_t sendBody{};
  VendorBody stagingBody{};
  std::uint16_t expectedReplyHead[2] = {0, 0};
  std::string expectedReplyDevice;
  DavedControl *owner = nullptr;
};

struct NetworkInfo {
  struct dapi *dapi = nullptr;
  aud_env *env = nullptr;
  daved_runtime *runtime = nullptr;
  conmon_vendor_id_t vendorId = kKestovVendorId;
  vendor_client vendorClient;
  cmm_client *cmmClient = nullptr;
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

  // Vendor requests. Each refuses at once, sending nothing: AUD_ERR_INVALIDSTATE
  // when the connection is not ready or has no ConMon client,
  // AUD_ERR_INVALIDPARAMETER (one log line) for an empty target name, which
  // would address the host's own Daved device.
  // One ConMon control message to client's target; no bookkeeping.
  aud_error_t sendVendorSpecificControlMsgOverConmon(conmon_message_body_t *body, vendor_client *client,
                                                     conmon_vendor_id_t *vendorId);
  // Records the pending request (replacing any earlier one) and sends.
  aud_error_t sendConMonMessageNonBlocking(std::string name, conmon_message_body_t *body,
                                           conmon_vendor_id_t *vendorId);
  // Sends and steps the runtime until the reply arrives (0), or 5 s on the
  // monotonic clock pass, a step fails or shutdown is requested
  // (AUD_ERR_TIMEDOUT).
  aud_error_t sendConMonMessageBlocking(std::string name, conmon_message_body_t *body,
                                        conmon_vendor_id_t *vendorId);
  static void handleRegResponseCallback(conmon_client *client, conmon_client_request_id id,
                                        aud_error_t result);

  // The ConMon manager link. One runtime step with its own select, waiting at
  // most 1 s.
  static void cmmClientRun(NetworkInfo *info);
  static void cmmClientEventCallback(cmm_client *client, const cmm_client_event_info_t *info);
  static void cmmClientPrintConfig(const cmm_config *config, const char *prefix, DavedControl *owner);
  static void cmmClientPrintProcess(const cmm_process *process, const char *prefix, DavedControl *owner);
  // Asks the manager for this primary and secondary interface and waits until
  // it has applied or refused them, or shutdown is requested.
  void setNetworkInterfaces(const KestovAudioConnectedInterfaces &interfaces);
  // Re-reads the ConMon client's network list into networkOk.
  void refreshNetworkConnectionList();
  // One runtime step when the connection is ready.
  void refresh();

  int state = 0;
  NetworkInfo networkInfo;
  std::atomic<bool> deviceListChanged{false};
  std::atomic<bool> networkChanged{false};
  std::atomic<bool> abortRequested{false};
  std::atomic<bool> refreshRequested{true};
  std::atomic<bool> networkOk{false};
  std::atomic<int> browsedDeviceCount{0};
  std::unordered_map<std::string, KestovAudioDevice> devices;
  std::array<std::atomic<float>, 8> meterLevels;
  std::atomic<bool> metersUpdated{false};
  juce::StringArray logLines;
  juce::StringArray interfaceNames{"None"};
  KestovAudioConnectedInterfaces connectedInterfaces;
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
  // Logs `warning` when called off the Daved worker thread, then carries on.
  void checkThread(const char *warning);
  // The logged detail line: ": " + prefix + text.
  void logDetail(const char *prefix, const juce::String &text);
};
