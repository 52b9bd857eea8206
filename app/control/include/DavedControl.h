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
#include "dapi_utils.h"
#include "daved_domain_handler.h"
#include "db_browse.h"
#include "dr_device.h"
#include "dr_devices.h"
#include "daved_runtime.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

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

// The ConMon client block, the user context of every ConMon callback: the
// client and its configuration, the registration confirmations, and the
// vendor request state (one pending request at a time, recorded by the
// senders and completed by the decoder).
struct vendor_client {
  aud_env *env = nullptr;
  conmon_client_config *config = nullptr;
  conmon_client *conmonClient = nullptr;
  char targetName[32] = {};
  daved_runtime *runtime = nullptr;
  daved_domain_handler *domainHandler = nullptr;
  int controlRegistered = 0;
  int deviceSubscribed = 0;
  int statusRegistered = 0;
  int replyReceived = 0;
  conmon_message_body_t sendBody{};
  VendorBody stagingBody{};
  std::uint16_t expectedReplyHead[2] = {0, 0};
  std::string expectedReplyDevice;
  DavedControl *owner = nullptr;
  conmon_client_request_id subscribeAllRequestId = nullptr;
  // Start-up waits until every registration and subscription it asked for
  // has been answered, whatever the answer: the requests sent and not yet
  // answered, and whether the local and the remote round were made.
  int answersPending = 0;
  bool localRoundMade = false;
  bool remoteRoundMade = false;
};

struct NetworkInfo {
  struct dapi *dapi = nullptr;
  aud_env *env = nullptr;
  daved_runtime *runtime = nullptr;
  daved_domain_handler *domainHandler = nullptr;
  db_browse *browse = nullptr;
  dr_devices *routingDevices = nullptr;
  dapi_utils_ddm_config ddmSettings{};
  db_browse_config browseConfig{};
  const char *manufacturerFilter = "_4B6573746F764175";
  char domainName[128] = {};
  conmon_vendor_id_t vendorId = kKestovVendorId;
  vendor_client vendorClient;
  cmm_client *cmmClient = nullptr;
  DavedControl *owner = nullptr;
};

// What a device-description request returns: the kind and firmware version
// held in the device's record once the answer (if any) was decoded.
struct KestovAudioDeviceDescription {
  KestovAudioDeviceType kind = KestovAudioDeviceType::None;
  std::uint8_t firmwareMajor = 0;
  std::uint8_t firmwareMinor = 0;
};

class DavedControl {
 public:
  DavedControl();
  // Releases the Daved handles (disconnect).
  ~DavedControl();
  DavedControl(const DavedControl &) = delete;
  DavedControl &operator=(const DavedControl &) = delete;

  // Brings the Daved stack up: the ConMon manager link, the routing device
  // set, browsing for the maker's devices, the ConMon client and its
  // registrations; leaves `state` at 2 when the connection is up, else at 0
  // with every handle released (the worker calls it again).
  void initialize();
  // Releases every Daved handle in order; safe to call twice.
  void disconnect();

  // Appends one stamped line; at most logCapacity lines are kept, the oldest
  // go first. Either thread.
  void log(juce::String message);

  // A copy of the record of `name`, or a default record when it is not listed.
  KestovAudioDevice getDevice(std::string name);
  // Rebuilds the device map from the browse and, for every device that
  // answers a routing ping, fetches its description, standard facts, channel
  // names and state image. A device is listed (responding) once it answered
  // its ping; the devices are described side by side, each with one request
  // in flight.
  void refreshConnectedDeviceList();
  // Describes again, each on its own, the devices whose description was cut
  // short (the ConMon link down, a request refused by the server, a routing
  // ping unanswered) once what stopped it has gone; the worker calls it on
  // every pass. Does nothing while none is due.
  void describeAwaitingDevices();
  // Devices whose description is to be made again, and when.
  struct AwaitingDescription {
    // The ConMon link's registration round it was cut under: a new round
    // makes it due at once.
    unsigned linkRound = 0;
    aud_utime_t retryAt{0, 0};
    // Unreached by its routing ping: due at retryAt whatever the link does.
    bool unreached = false;
    unsigned attempts = 0;
  };
  std::map<std::string, AwaitingDescription> awaitingDescription;

  static juce::String sampleRatePullupValueToString(unsigned code);
  // The address as it lies in memory (network order): first byte first.
  static juce::String ipAddressToString(unsigned address);
  static juce::String macAddressToString(const unsigned char *mac);

  // Composes a vendor request in stagingBody and copies the whole body into
  // sendBody, which is what goes to the ConMon client.
  void composeVendorBody(const VendorRequest &request);

  // Vendor requests of one device (worker thread).
  KestovAudioDeviceDescription deviceDescriptionRequest(std::string name);
  void updateDeviceFromBulkState(std::string name);
  void setSmallStateChangeMessage(std::string name, std::uint16_t id, std::uint16_t value);
  void sendSaveStateMessage(std::string name, bool reset);

  // The status channel's handler: a message of another device goes to the
  // decoder under the sender's Daved name.
  static void handleMonitoringMessageCallback(conmon_client *client, std::uint16_t channelType,
                                              std::uint16_t direction, const conmon_message_head *head,
                                              const conmon_message_body_t *body);
  // The metering channel's handler: the levels of meteringDeviceName only.
  static void handleMeteringMessage(conmon_client *client, std::uint16_t channelType, std::uint16_t direction,
                                    const conmon_message_head *head, const conmon_message_body_t *body);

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
  // Counts the ConMon client's remote registration rounds: a new one means
  // the link to the server was made again, and what was asked of the
  // devices before it is lost.
  unsigned conmonLinkRound = 0;

  // The ConMon manager link. One runtime step with its own select, waiting at
  // most 1 s.
  static void cmmClientRun(NetworkInfo *info);
  static void cmmClientEventCallback(cmm_client *client, const cmm_client_event_info_t *info);
  static void cmmClientPrintConfig(const cmm_config *config, const char *prefix, DavedControl *owner);
  static void cmmClientPrintProcess(const cmm_process *process, const char *prefix, DavedControl *owner);
  // The manager link's connection state as the event log names it; a state
  // the client does not define is "?".
  static juce::String cmmClientConnectionStateName(int state);
  // Asks the manager for this primary and secondary interface and waits until
  // it has applied or refused them, or shutdown is requested.
  void setNetworkInterfaces(const KestovAudioConnectedInterfaces &interfaces);
  // Re-reads the ConMon client's network list into networkOk.
  void refreshNetworkConnectionList();
  // One runtime step when the connection is ready; inside a runtime step
  // (a callback) it does nothing, since the step could not be re-entered.
  void refresh();
  // The worker's wake-up: an eventfd the runtime watches from its creation
  // to disconnect, so a raise, quit or abort ends a select at once.
  int wakeUpFd = -1;
  void watchWakeUp();
  void unwatchWakeUp();
  // Makes the next runtime step take only what is ready, without waiting.
  void signalWakeUp();

  // Registrations and subscriptions, made at start-up and again whenever the
  // ConMon client reports that it is ready.
  void setupLocalRegistrations(vendor_client *client);
  void setupRemoteRegistrations(vendor_client *client);
  void setupRemoteSubscriptions(vendor_client *client);

  // Callbacks handed to the Daved stack at start-up.
  static void eventHandDdhChangesCallback(const ddh_changes *changes);
  static void networkChangedCallback(const db_browse *browse);
  static void nodeChangedCallback(db_browse *browse, const db_node_t *node, db_node_change_t change);
  static void conmonHandleConnectionStateChanged(conmon_client *client);
  static void conmonHandleNetworksChangedCallback(conmon_client *client);
  static void conmonHandleDavedDeviceNameChangedCallback(conmon_client *client);
  static void conmonHandleSubscriptionsChangedCallback(
      conmon_client *client, unsigned count, const conmon_client_subscription *const *subscriptions);
  static void conmonClientEventCallback(const conmon_client_event *event);
  static void conmonRegisterControlMessagesCallback(conmon_client *client, conmon_client_request_id id,
                                                    aud_error_t result);
  static void conmonRegMonitoringCallback(conmon_client *client, conmon_client_request_id id,
                                          aud_error_t result);
  static void handleMeteringMessageResponse(conmon_client *client, conmon_client_request_id id,
                                            aud_error_t result);
  static void conmonRegClientSubscribeCallback(conmon_client *client, conmon_client_request_id id,
                                               aud_error_t result);
  static void conmonRegSubAllCallback(conmon_client *client, conmon_client_request_id id, aud_error_t result);
  static void vendorClientHandleControlMessageCallback(conmon_client *client, const conmon_message_head *head,
                                                       const conmon_message_body_t *body);

  // Routing access. The time-out arguments are not used: the waits are fixed
  // at 300 ms of the monotonic clock.
  void openDRDevice(dr_device **handle, const std::string &name, double timeout = 0.3);
  bool pingDevice(dr_device **handle, const std::string &name, double timeout = 0.3);
  bool pingDevice(const std::string &name, double timeout = 0.3);
  void refreshChannelNames(const std::string &name);
  // Renames transmit channel `index` of the device `name` (the worker's step
  // for a raised channel-name request).
  void renameTransmitChannel(const std::string &name, int index, const juce::String &newName);
  static void deviceChangedCallback(dr_device *device, dr_device_change_flags flags);
  static void devicePingCallback(dr_device *device, dr_request_id id, aud_error_t result);
  static void deviceQueryCapabilitiesCallback(dr_device *device, dr_request_id id, aud_error_t result);
  static void deviceUpdateCalledback(dr_device *device, dr_request_id id, aud_error_t result);

  int state = 0;
  NetworkInfo networkInfo;
  std::atomic<bool> deviceListChanged{false};
  std::atomic<bool> networkChanged{false};
  std::atomic<bool> abortRequested{false};
  std::atomic<bool> refreshRequested{true};
  std::atomic<bool> networkOk{false};
  std::atomic<int> browsedDeviceCount{0};
  std::unordered_map<std::string, KestovAudioDevice> devices;
  // Moves on every write of a record in `devices`; the writer holds `lock`
  // and calls markDevicesChanged() before letting it go. The GUI copies the
  // selected record only when this count (or the selection) moved.
  std::atomic<std::uint64_t> deviceChanges{0};
  void markDevicesChanged() { deviceChanges.fetch_add(1, std::memory_order_relaxed); }
  std::array<std::atomic<float>, 8> meterLevels;
  std::atomic<bool> metersUpdated{false};
  juce::String meteringDeviceName;
  // Raised whenever the remote registrations are made again (a ConMon
  // server restart subscribes metering for whatever target was last used):
  // the worker then moves metering to meteringDeviceName.
  std::atomic<bool> meteringResubscribeRequested{false};
  // The alarms of devices that left the map, given back to their records
  // when they return (under `lock`; at most kDepartedAlarmsKept of them).
  struct DepartedAlarm {
    std::uint8_t status = 0;
    std::array<int, 3> levels{};
    std::uint8_t alerted = 0;
  };
  static constexpr std::size_t kDepartedAlarmsKept = 64;
  std::map<std::string, DepartedAlarm> departedAlarms;
  // Devices that acknowledged a reset to their defaults since the worker
  // last asked for their full state (under `lock`).
  std::vector<std::string> stateWantedAfterReset;
  // The log's pending lines, guarded by `lock`; the log window takes them out.
  LogLineRing logLines{logCapacity};
  juce::StringArray interfaceNames{"None"};
  KestovAudioConnectedInterfaces connectedInterfaces;
  std::atomic<bool> postUpdateResetPending{false};
  std::atomic<bool> awaitingFirmwareChange{false};
  std::atomic<bool> revertAcknowledged{false};
  std::atomic<std::uint8_t> firmwareMajorBefore{0};
  std::atomic<std::uint8_t> firmwareMinorBefore{0};
  std::atomic<std::chrono::steady_clock::time_point> revertAcknowledgedTime{};
  static constexpr int logCapacity = 500;
  int keepRunning = 1;
  std::atomic<int> dfuStartAcknowledged{0};
  std::atomic<int> dfuBlockAcknowledged{1};
  std::atomic<int> dfuBlockError{0};
  std::atomic<double> dfuProgress{0.0};
  RecursivePriorityMutex lock;
  bool resolveWaiting = false;
  bool pingWaiting = false;
  bool pingSucceeded = false;

  // The wall clock the log stamps its lines with; tests replace it.
  LogTime (*logClock)() = systemLogTime;

 private:
  void applyFirmwareEffect(FirmwareEffect effect, const KestovAudioDevice &record);
  // Logs `warning` when called off the Daved worker thread, then carries on.
  void checkThread(const char *warning);
  // The logged detail line: ": " + prefix + text.
  void logDetail(const char *prefix, const juce::String &text);
  // A failed start-up: the text (when there is one) logged, state 0, every
  // handle released.
  void failStartup(const juce::String &text);
  // One step of the Daved runtime, counted so that a callback inside it
  // knows it cannot step again.
  aud_error_t stepRuntime();
  // Connects the manager link again every 2 s while it is down and idle.
  void reconnectManagerWhenIdle();
  // Start-up's wait for the registration answers is over.
  bool registrationsSettled() const;
  // Closes a record's routing device and forgets it (under lock).
  void closeRoutingDevice(dr_device **handle);
  // The routing waits: steps while `waiting` is set and less than 300 ms
  // have passed since `start`; true when 301 ms or more have passed.
  bool waitRouting(const bool &waiting, const aud_utime_t &start);
  // Marks the device's transmit channels stale and asks for their update,
  // unless an update is still outstanding.
  aud_error_t requestChannelUpdate(dr_device *device);

  // One device's description under way: its step, and the one request of
  // it in flight. Every device's chain moves on its own, so one device's
  // waits hold no other back.
  struct DescriptionChain {
    std::string name;
    // The name as it went out (31 bytes at most): the answers carry it.
    std::string sentName;
    int step = 0;
    bool waiting = false;
    bool answered = false;
    bool done = false;
    // The server's answer to the request, when it refused it.
    aud_error_t refused = AUD_SUCCESS;
    conmon_client_request_id request = nullptr;
    std::uint16_t head[2] = {0, 0};
    aud_utime_t deadline{0, 0};
    unsigned linkRound = 0;
  };
  // Pings the devices one by one and describes those that answer, all at
  // once; those cut short wait in awaitingDescription.
  void describeDevices(const std::vector<std::string> &names);
  void runDescriptionChains();
  // Sends the chain's present step: AUD_ERR_NOBUFS while the ConMon client
  // has no request slot free, another error when it cannot be sent at all.
  aud_error_t sendChainStep(DescriptionChain &chain);
  // A step's reply came, or its wait ended: the next step.
  void finishChainStep(DescriptionChain &chain, aud_error_t result);
  // Ends the chain and keeps the device for describeAwaitingDevices.
  void cutChain(DescriptionChain &chain, const juce::String &why);
  // The device missed its ping: pinged again later, each time later still.
  void awaitReach(const std::string &name);
  bool conmonLinkUp() const;
  // The send of a ConMon control message, handing out the request's id.
  aud_error_t sendControlMessage(conmon_message_body_t *body, vendor_client *client,
                                 conmon_vendor_id_t *vendorId, conmon_client_request_id *id);
  std::vector<DescriptionChain> chains;

  int runtimeStepDepth = 0;
  aud_utime_t managerReconnectAt{0, 0};
  bool managerReconnectArmed = false;
  // The device whose resolve or ping is awaited: other devices' callbacks
  // only log.
  dr_device *resolveTarget = nullptr;
  dr_device *pingTarget = nullptr;
  // Devices with a channel update outstanding, and its requests (channels,
  // and labels when a rename left them stale): no new mark until they are
  // done, or a large device's update would restart for ever.
  std::unordered_map<dr_device *, std::vector<dr_request_id>> channelUpdatesOutstanding;
};
