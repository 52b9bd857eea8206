// Bringing the Daved stack up with the maker's identity, stepping it, and
// tearing it down again.
#include "DavedControl.h"

#include "aud_time.h"
#include "daved_types.h"

#include <cstring>
#include <mutex>

namespace {

const char *const kClientName = "kestov_audio_contoller";
const char *const kManagerProcessName = "KestovAudio";
const char *const kStartupTarget = "sferon-013897";
constexpr unsigned kMaxBrowseSockets = 22;
// How long start-up waits for the answers to its registrations.
constexpr aud_utime_t kRegistrationWait = {10, 0};
// How often the manager link is connected again while it is down.
constexpr aud_utime_t kManagerReconnectInterval = {2, 0};

juce::String errorMessage(aud_error_t e) {
  aud_errbuf_t text;
  return aud_error_message(e, text);
}

juce::String errorDescription(aud_error_t e) {
  const char *text = aud_error_get_description(e);
  return text != nullptr ? juce::String(text) : juce::String();
}

// A missing interface, a null name and an empty name all become "None", the text isNone()
// recognises, so the start-up code has one spelling of "no interface" to compare.
juce::String currentInterfaceName(const cmm_config *config, unsigned index) {
  const cmm_interface *itf = cmm_config_interface_at_index(config, index);
  const wchar_t *name = itf != nullptr ? cmm_interface_get_name(itf) : nullptr;
  const juce::String text = name != nullptr ? juce::String(name) : juce::String();
  return text.isEmpty() ? juce::String("None") : text;
}

bool isNone(const juce::String &name) {
  return name.equalsIgnoreCase("none");
}

aud_utime_t nowForTiming() {
  aud_utime_t now;
  aud_utime_get_for_timing(&now);
  return now;
}

}  // namespace

DavedControl::~DavedControl() {
  disconnect();
}

// The depth counter is above zero exactly while dapi_utils_step runs, which is how refresh()
// notices that it was called back from inside a step. Without a runtime, before start-up or after
// a full teardown, the answer is AUD_ERR_INVALIDSTATE.
aud_error_t DavedControl::stepRuntime() {
  if (networkInfo.runtime == nullptr) {
    return AUD_ERR_INVALIDSTATE;
  }
  ++runtimeStepDepth;
  const aud_error_t e = dapi_utils_step(networkInfo.runtime);
  --runtimeStepDepth;
  return e;
}

// Does nothing until initialize() has set state to 2; the start-up loops call their own step
// functions instead.
void DavedControl::refresh() {
  if (state != 2) {
    return;
  }
  checkThread(": Device refresh called from a thread that isn't the Daved event loop!");
  // Called back from inside a step: a nested step would be refused anyway,
  // after waiting in select for up to a second.
  if (runtimeStepDepth > 0) {
    return;
  }
  stepRuntime();
  reconnectManagerWhenIdle();
}

// Retries the manager link without blocking. The first call that finds the link down only sets a
// deadline two seconds ahead; a later call at or past it makes the attempt and sets the next one.
// Seen down at second 10, the link is tried no earlier than second 12, and after a try at 12 no
// earlier than 14. A null client gives -1, which counts as neither idle nor stuck.
void DavedControl::reconnectManagerWhenIdle() {
  cmm_client *client = networkInfo.cmmClient;
  const int link = client != nullptr ? cmm_client_get_connection_state(client) : -1;
  // Down and idle, or a CONNECT still unanswered (sent before the manager
  // was there: it is never answered nor given up).
  const bool idle =
      link == CMM_CLIENT_CONNECTION_STATE_DISCONNECTED && cmm_client_has_active_request(client) == 0;
  const bool stuck = link == CMM_CLIENT_CONNECTION_STATE_CONNECTING;
  if (!idle && !stuck) {
    // A link that is up or busy disarms the timer, so the next outage starts with a full interval
    // again.
    managerReconnectArmed = false;
    return;
  }
  const aud_utime_t now = nowForTiming();
  if (!managerReconnectArmed) {
    managerReconnectArmed = true;
    managerReconnectAt = now;
    aud_utime_add(&managerReconnectAt, &kManagerReconnectInterval);
    return;
  }
  if (aud_utime_compare(&now, &managerReconnectAt) < 0) {
    return;
  }
  // The next deadline counts from now, not from the old deadline, so a late call does not set off
  // several attempts in a row. It is set before the attempt, so failed attempts are spaced out
  // too.
  managerReconnectAt = now;
  aud_utime_add(&managerReconnectAt, &kManagerReconnectInterval);
  aud_error_t e = AUD_SUCCESS;
  if (stuck) {
    // Gives the unanswered CONNECT up; a new one follows.
    e = cmm_client_disconnect(client);
  }
  if (e == AUD_SUCCESS) {
    e = cmm_client_connect(client);
  }
  if (e != AUD_SUCCESS) {
    log(": Error connecting client: " + errorMessage(e));
  }
}

// The common way out of a failed or aborted start-up. It may be called at any stage, because
// disconnect() tests each handle before releasing it, and state 0 lets initialize() run again. An
// empty text, as on an abort, logs nothing.
void DavedControl::failStartup(const juce::String &text) {
  if (text.isNotEmpty()) {
    log(text);
  }
  state = 0;
  disconnect();
}

// Settled means that all three registrations are in place, or that both rounds were made and no
// answer is outstanding. The second case ends the wait when a registration was refused. Both round
// flags are needed there, since answersPending is also 0 before anything has been asked.
bool DavedControl::registrationsSettled() const {
  const vendor_client &client = networkInfo.vendorClient;
  if (client.controlRegistered != 0 && client.statusRegistered != 0 && client.deviceSubscribed != 0) {
    return true;
  }
  return client.localRoundMade && client.remoteRoundMade && client.answersPending <= 0;
}

// Runs the whole start-up on the event loop thread and blocks until it is done, given up or
// aborted. The order matters: the instance and its runtime come first, then the manager link,
// whose state supplies the interfaces, then domain, browse and conmon client, and last the
// registrations. state is 1 throughout, which turns away a second call made meanwhile, and becomes
// 2 at the end.
void DavedControl::initialize() {
  if (state == 1) {
    return;
  }
  checkThread(": Initialising DavedControl on a thread that isn't the Daved event loop thread!");
  NetworkInfo &info = networkInfo;
  vendor_client &client = info.vendorClient;
  // An instance kept by an earlier teardown (a routing device still open)
  // goes first; while it cannot, nothing new is started beside it.
  if (info.dapi != nullptr) {
    disconnect();
    if (info.dapi != nullptr) {
      return;
    }
  }
  info.owner = this;
  state = 1;
  info.manufacturerFilter = "_4B6573746F764175";
  info.vendorId = kKestovVendorId;
  db_browse_config_init_defaults(&info.browseConfig);

  if (dapi_new(&info.dapi) != AUD_SUCCESS) {
    info.dapi = nullptr;
    failStartup(": Error initialising environment");
    return;
  }
  // The manager link is stepped before the handles are stored (step 15
  // below); its step needs the runtime already.
  info.runtime = dapi_get_runtime(info.dapi);
  // Paired with unwatchWakeUp() in disconnect(), which runs before the instance is deleted.
  watchWakeUp();

  info.cmmClient = cmm_client_new_dapi(info.dapi);
  if (info.cmmClient == nullptr) {
    failStartup(": Error creating client : NO_MEMORY");
    return;
  }
  aud_error_t e = cmm_client_set_server_port(info.cmmClient, 0);
  if (e != AUD_SUCCESS) {
    failStartup(": Error setting client's server port: " + errorMessage(e));
    return;
  }
  e = cmm_client_init(info.cmmClient, kManagerProcessName);
  if (e != AUD_SUCCESS) {
    failStartup(": Error initialising client: " + errorMessage(e));
    return;
  }
  // The context goes in before the callback, so no event can reach the callback without it.
  cmm_client_set_context(info.cmmClient, &info);
  cmm_client_set_event_cb(info.cmmClient, cmmClientEventCallback);

  log(": Connecting...");
  e = cmm_client_connect(info.cmmClient);
  if (e != AUD_SUCCESS) {
    failStartup(": Error connecting client: " + errorMessage(e));
    return;
  }
  log(": Waiting for conmon manager connection...");
  // A deadline left from an earlier run would already have passed, and since a connecting link
  // counts as stuck, the loop below would at once drop the connect just sent.
  managerReconnectArmed = false;
  // There is no time limit here: the loop ends when the manager answers or abortRequested is set.
  // A manager that starts late is still reached, because the unanswered connect is renewed every
  // two seconds.
  while (cmm_client_get_connection_state(info.cmmClient) != CMM_CLIENT_CONNECTION_STATE_CONNECTED) {
    if (abortRequested.load()) {
      failStartup({});
      return;
    }
    cmmClientRun(&info);
    reconnectManagerWhenIdle();
  }
  log(": Connected to conmon manager, waiting for options and state...\n");
  // Being connected is not enough, as options and state arrive separately and the interface
  // configuration below is read from the state.
  while (cmm_client_get_system_options(info.cmmClient) == nullptr ||
         cmm_client_get_system_state(info.cmmClient) == nullptr) {
    if (abortRequested.load()) {
      failStartup({});
      return;
    }
    cmmClientRun(&info);
    reconnectManagerWhenIdle();
  }
  log(": Acquired options and state for conmon manager\n");

  KestovAudioConnectedInterfaces current;
  const cmm_config *config = cmm_state_get_current_config(cmm_client_get_system_state(info.cmmClient));
  const unsigned n = config != nullptr ? cmm_config_num_interfaces(config) : 0;
  if (n >= 1) {
    current.primary = currentInterfaceName(config, 0);
    for (unsigned i = 1; i < n; ++i) {
      current.secondary = currentInterfaceName(config, i);
    }
  }
  {
    std::lock_guard<RecursivePriorityMutex> guard(lock);
    connectedInterfaces = current;
  }
  const KestovAudioConnectedInterfaces initialInterfaces = current;
  bool corrected = false;
  // Replaces a pair that names no interface, or the same one twice. "en0" and "en0" become "en0"
  // and "None"; "None" and "None" become the first entry of interfaceNames and "None", or an empty
  // primary when that list is empty.
  if ((isNone(current.primary) && isNone(current.secondary)) || current.primary == current.secondary) {
    KestovAudioConnectedInterfaces pair;
    pair.secondary = "None";
    if (current.primary == current.secondary && !isNone(current.primary)) {
      pair.primary = current.primary;
    } else {
      std::lock_guard<RecursivePriorityMutex> guard(lock);
      pair.primary = interfaceNames.isEmpty() ? juce::String() : interfaceNames[0];
    }
    setNetworkInterfaces(pair);
    // Remembered for the end of start-up, where writing the initial pair back would undo this
    // correction.
    corrected = true;
  }

  info.env = dapi_get_env(info.dapi);
  info.runtime = dapi_get_runtime(info.dapi);
  info.domainHandler = dapi_get_domain_handler(info.dapi);

  const aud_error_t r = dr_devices_new_dapi(info.dapi, &info.routingDevices);
  if (r != AUD_SUCCESS) {
    info.routingDevices = nullptr;
    char text[128];
    log(": Error creating device factory: " + juce::String(dr_error_message(r, text)));
  }
  dr_devices_set_context(info.routingDevices, &info);
  daved_domain_handler_set_context(info.domainHandler, &info);

  e = dapi_utils_ddm_connect_blocking(&info.ddmSettings, info.domainHandler, info.runtime, &keepRunning);
  if (e != AUD_SUCCESS) {
    failStartup(": Error initiating ddm connection : " + errorDescription(e));
    return;
  }
  std::memcpy(info.domainName, info.ddmSettings.domain, sizeof info.ddmSettings.domain);
  // The copy may fill the field without a terminator, so the last copied byte is overwritten to
  // keep domainName a proper string.
  info.domainName[sizeof info.ddmSettings.domain - 1] = '\0';
  daved_domain_handler_set_event_fn(info.domainHandler, eventHandDdhChangesCallback);

  // A browse that cannot be created or started is only logged; start-up goes on, and disconnect()
  // skips the null handle.
  if (db_browse_new(info.env, DB_BROWSE_TYPE_CONMON_DEVICE, &info.browse) != AUD_SUCCESS) {
    info.browse = nullptr;
    log(": Browse object creation failed");
  }
  if (info.browse != nullptr) {
    if (db_browse_set_max_sockets(info.browse, kMaxBrowseSockets) != AUD_SUCCESS) {
      log(": Error setting max browse sockets");
    }
    db_browse_set_network_changed_callback(info.browse, networkChangedCallback);
    db_browse_set_node_changed_callback(info.browse, nodeChangedCallback);
    db_browse_set_context(info.browse, &info);
    daved_id64 maker{};
    // The filter is set only when its text parses as an id; otherwise browsing starts without it.
    if (info.manufacturerFilter != nullptr && info.manufacturerFilter[0] != '\0' &&
        daved_id64_from_dnssd_text(&maker, info.manufacturerFilter)) {
      db_browse_set_id64_filter(info.browse, &maker);
    }
    if (db_browse_start_config(info.browse, &info.browseConfig) != AUD_SUCCESS) {
      log(": Error starting Daved browse");
    }
  }

  std::strncpy(client.targetName, kStartupTarget, sizeof client.targetName - 1);
  client.env = dapi_get_env(info.dapi);
  client.runtime = dapi_get_runtime(info.dapi);
  client.domainHandler = dapi_get_domain_handler(info.dapi);
  dapi_utils_ddm_connect_blocking(&info.ddmSettings, client.domainHandler, client.runtime, nullptr);

  client.config = conmon_client_config_new(kClientName);
  if (client.config == nullptr) {
    failStartup(": Error creating client config: NO_MEMORY");
    return;
  }
  // Both settings must be made on the config before conmon_client_new_dapi builds the client from
  // it.
  conmon_client_config_set_metering_channel_enabled(client.config, 1);
  // The selected device meters many times a second: one readiness takes
  // what is queued, so the worker keeps up however seldom it steps.
  conmon_client_config_set_read_pass_per_callback(client.config, 1);
  e = conmon_client_new_dapi(info.dapi, client.config, &client.conmonClient);
  if (e != AUD_SUCCESS) {
    // Cleared so that the teardown in failStartup() does not disconnect and delete a client that
    // was never made; the config is still released there.
    client.conmonClient = nullptr;
    failStartup(": Error creating client: " + juce::String(static_cast<unsigned>(e)));
    return;
  }
  if (conmon_client_is_metering_channel_active(client.conmonClient) == 0) {
    log(": Metering channel configuration failed\n");
  }
  // These callbacks get the vendor_client as their context, not the NetworkInfo used for the
  // manager and browse callbacks. Context, owner and callbacks are all in place before
  // auto-connect, because events may arrive from the first step on.
  conmon_client_set_context(client.conmonClient, &client);
  client.owner = this;
  conmon_client_set_connection_state_changed_callback(client.conmonClient,
                                                      conmonHandleConnectionStateChanged);
  conmon_client_set_networks_changed_callback(client.conmonClient, conmonHandleNetworksChangedCallback);
  conmon_client_set_daved_device_name_changed_callback(client.conmonClient,
                                                       conmonHandleDavedDeviceNameChangedCallback);
  conmon_client_set_subscriptions_changed_callback(client.conmonClient,
                                                   conmonHandleSubscriptionsChangedCallback);
  conmon_client_set_event_callback(client.conmonClient, conmonClientEventCallback);
  e = conmon_client_auto_connect(client.conmonClient);
  if (e != AUD_SUCCESS) {
    log(": Error connecting client: " + juce::String(static_cast<unsigned>(e)));
  }
  // Connecting only progresses while the runtime is stepped, and those steps also run the
  // callbacks set above.
  while (conmon_client_state(client.conmonClient) != CONMON_CLIENT_CONNECTED && !abortRequested.load()) {
    stepRuntime();
  }

  const daved_domain_info domain = daved_domain_handler_get_current_domain(info.domainHandler);
  // An empty configured domain means there is nothing to compare; a mismatch is logged and does
  // not stop start-up.
  if (info.ddmSettings.domain[0] != '\0' &&
      std::strncmp(info.ddmSettings.domain, domain.name, sizeof info.ddmSettings.domain) != 0) {
    log(": On the wrong domain: " + juce::String(domain.name));
  }

  // The client's ready events during the wait above may have made these
  // rounds already; made twice they would only use up its request slots.
  if (!client.localRoundMade && conmon_client_is_local_ready(client.conmonClient) != 0) {
    setupLocalRegistrations(&client);
  }
  if (!client.remoteRoundMade && conmon_client_is_remote_ready(client.conmonClient) != 0) {
    setupRemoteRegistrations(&client);
    setupRemoteSubscriptions(&client);
  }
  // The ten seconds start after the rounds have been made, so the time spent connecting does not
  // count against them. When they run out, start-up still finishes with whatever has been
  // registered, and a failing step is logged without ending the wait.
  aud_utime_t deadline = nowForTiming();
  aud_utime_add(&deadline, &kRegistrationWait);
  while (!registrationsSettled() && !abortRequested.load()) {
    const aud_utime_t now = nowForTiming();
    if (aud_utime_compare(&now, &deadline) >= 0) {
      log(": Gave up waiting for the conmon registrations");
      break;
    }
    const aud_error_t step = stepRuntime();
    if (step != AUD_SUCCESS) {
      log(": Error setting up registrations: " + juce::String(static_cast<unsigned>(step)));
    }
  }

  // Must come before refresh(), which returns at once in any other state.
  state = 2;
  refresh();
  refreshRequested.exchange(true);
  refreshNetworkConnectionList();
  refreshConnectedDeviceList();
  // Raised after both lists have been refreshed, so a reader that reacts to these flags comes
  // after those calls.
  deviceListChanged.exchange(true);
  networkChanged.exchange(true);
  if (!corrected) {
    setNetworkInterfaces(initialInterfaces);
  }
}

// Takes the address of the handle so that the owner's own pointer is cleared and a second call
// does nothing. The lock is recursive, so disconnect() can call this while already holding it.
void DavedControl::closeRoutingDevice(dr_device **handle) {
  std::lock_guard<RecursivePriorityMutex> guard(lock);
  if (*handle != nullptr) {
    // The entry is keyed by the pointer itself, so it goes before the close; a later device at the
    // same address would otherwise inherit it.
    channelUpdatesOutstanding.erase(*handle);
    dr_device_close(*handle);
    *handle = nullptr;
    markDevicesChanged();
  }
}

// Releases whatever exists and can be called repeatedly, which the destructor, failStartup() and
// initialize() rely on. Everything built on the instance goes first and the instance last. state
// is left to the caller.
void DavedControl::disconnect() {
  NetworkInfo &info = networkInfo;
  vendor_client &client = info.vendorClient;
  bool routingKept = false;
  if (info.routingDevices != nullptr) {
    {
      std::lock_guard<RecursivePriorityMutex> guard(lock);
      // The lock is held across the whole loop, so the device map cannot change under the
      // iteration.
      for (auto &entry : devices) {
        closeRoutingDevice(&entry.second.routingDevice);
      }
    }
    const aud_error_t r = dr_devices_delete(info.routingDevices);
    if (r == AUD_SUCCESS) {
      info.routingDevices = nullptr;
    } else {
      // A device of the set is still open: freeing the instance under it
      // would leave the device on freed memory, so both are kept.
      char text[128];
      log(": Error deleting device factory: " + juce::String(dr_error_message(r, text)));
      routingKept = true;
    }
  }
  if (client.config != nullptr) {
    conmon_client_config_delete(client.config);
    client.config = nullptr;
  }
  if (client.conmonClient != nullptr) {
    conmon_client_disconnect(client.conmonClient);
    conmon_client_delete(client.conmonClient);
    client.conmonClient = nullptr;
  }
  // Reset for the next start-up: a leftover round flag would make initialize() skip that round,
  // and leftover registration marks would make registrationsSettled() answer true too early.
  client.controlRegistered = 0;
  client.statusRegistered = 0;
  client.deviceSubscribed = 0;
  client.subscribeAllRequestId = nullptr;
  client.answersPending = 0;
  client.localRoundMade = false;
  client.remoteRoundMade = false;
  if (info.browse != nullptr) {
    db_browse_stop(info.browse);
    db_browse_delete(info.browse);
    info.browse = nullptr;
  }
  if (info.cmmClient != nullptr) {
    cmm_client_disconnect(info.cmmClient);
    cmm_client_terminate(info.cmmClient);
    cmm_client_delete(info.cmmClient);
    info.cmmClient = nullptr;
  }
  // With a routing device still open, the instance, its runtime and the wake-up watch stay, and
  // the next initialize() tries the teardown again before building anything. Otherwise every
  // pointer obtained from the instance is cleared with it, so stepRuntime() refuses instead of
  // stepping a freed runtime.
  if (info.dapi != nullptr && !routingKept) {
    unwatchWakeUp();
    dapi_delete(info.dapi);
    info.dapi = nullptr;
    info.env = nullptr;
    info.runtime = nullptr;
    info.domainHandler = nullptr;
    client.env = nullptr;
    client.runtime = nullptr;
    client.domainHandler = nullptr;
  }
}
