// The link to the host's ConMon manager: its events, the interface lists kept
// for the GUI, changing the interfaces, and the network-OK flag.
#include "DavedControl.h"

#include "dapi_utils.h"

#include <sys/select.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

const char *const kDetailPrefix = "  ";

// A null name becomes an empty string, which the callers below treat as no interface.
juce::String interfaceName(const cmm_interface *itf) {
  const wchar_t *name = cmm_interface_get_name(itf);
  return name != nullptr ? juce::String(name) : juce::String();
}

juce::String interfaceLine(const cmm_interface *itf) {
  return " " + interfaceName(itf) + "(" +
         DavedControl::macAddressToString(cmm_interface_get_mac_address(itf)) + ")";
}

// "None" is the entry the options event adds to the list of names, so a choice made from that list
// comes back in this form.
bool isNoInterface(const juce::String &name) {
  return name.isEmpty() || name == "None";
}

// Each byte one character: only plain ASCII names can match.
std::wstring widen(const juce::String &name) {
  std::wstring wide;
  for (const char *p = name.toRawUTF8(); *p != '\0'; ++p) {
    // The cast through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xC3
    // becomes 0x00C3, not a negative value.
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  }
  return wide;
}

}  // namespace

void DavedControl::logDetail(const char *prefix, const juce::String &text) {
  log(": " + juce::String(prefix) + text);
}

// Runs one step of the runtime: waits for its sockets, then lets it process what is ready. It
// returns nothing, and errors are only logged, so a loop around it must test its own end
// condition, as setNetworkInterfaces does.
void DavedControl::cmmClientRun(NetworkInfo *info) {
  DavedControl *owner = info->owner;
  daved_runtime *runtime = info->runtime != nullptr
                               ? info->runtime
                               : (info->dapi != nullptr ? dapi_get_runtime(info->dapi) : nullptr);
  if (runtime == nullptr || owner == nullptr) {
    return;
  }
  daved_sockets sockets;
  sockets.max_fd_plus_one = 0;
  FD_ZERO(&sockets.read_fds);
  FD_ZERO(&sockets.write_fds);
  FD_ZERO(&sockets.except_fds);
  aud_utime_t timeout = {1, 0};
  daved_runtime_get_sockets_and_timeout(runtime, &sockets, &timeout);
  // Caps the wait at one second: 30 s or 1.4 s becomes 1 s, while 0.2 s stays as it is. Loops
  // around this method can therefore look at abortRequested between short waits.
  if (timeout.secs > 0) {
    timeout = {1, 0};
  }
  // select is not given the exception set: it must not reach the runtime as
  // if every socket had an exception.
  FD_ZERO(&sockets.except_fds);
  timeval tv{static_cast<time_t>(timeout.secs), static_cast<suseconds_t>(timeout.usecs)};
  // select leaves only the ready sockets in the two sets, and those are what the runtime is given.
  // On a timeout it returns 0 and the runtime is still processed, with empty sets. After an error
  // the sets cannot be relied on, so processing is skipped.
  const int n = select(sockets.max_fd_plus_one, &sockets.read_fds, &sockets.write_fds, nullptr, &tv);
  if (n < 0) {
    owner->log(": Error select()ing: " +
               juce::String(aud_error_get_name(aud_error_from_system_error(aud_system_error_get_last()))));
    return;
  }
  // A count instead of a flag, so that a step started from within another leaves it above zero
  // until the outer one ends.
  ++owner->runtimeStepDepth;
  const aud_error_t e = daved_runtime_process_with_sockets(runtime, &sockets);
  --owner->runtimeStepDepth;
  if (e != AUD_SUCCESS) {
    owner->log(": Error processing : " + juce::String(aud_error_get_name(e)));
  }
}

// A null config prints nothing below its heading, which is the normal case for the pending config
// when no change is waiting.
void DavedControl::cmmClientPrintConfig(const cmm_config *config, const char *prefix, DavedControl *owner) {
  if (config == nullptr) {
    return;
  }
  const unsigned count = cmm_config_num_interfaces(config);
  for (unsigned i = 0; i < count; ++i) {
    const cmm_interface *itf = cmm_config_interface_at_index(config, i);
    if (itf != nullptr) {
      owner->logDetail(prefix, interfaceLine(itf));
    }
  }
}

void DavedControl::cmmClientPrintProcess(const cmm_process *process, const char *prefix,
                                         DavedControl *owner) {
  if (process == nullptr) {
    return;
  }
  const char *name = cmm_process_get_name(process);
  juce::String line =
      " " + juce::String(name != nullptr ? name : "") + " " + juce::String(cmm_process_get_id(process)) + " ";
  if (cmm_process_is_locking_configuration(process) != 0) {
    line += " (locked)";
  }
  owner->logDetail(prefix, line);
}

juce::String DavedControl::cmmClientConnectionStateName(int state) {
  switch (state) {
    case 0:
      return "INITIALISED";
    case 1:
      return "CONNECTING";
    case 2:
      return "CONNECTED";
    default:
      return "?";
  }
}

// The flags are bits and one event can carry several, so each is tested on its own, without else.
// The client's context must be the NetworkInfo, whose owner receives the results; without either
// the event is dropped.
void DavedControl::cmmClientEventCallback(cmm_client *client, const cmm_client_event_info_t *info) {
  auto *network = static_cast<NetworkInfo *>(cmm_client_get_context(client));
  if (network == nullptr || network->owner == nullptr || info == nullptr) {
    return;
  }
  DavedControl *owner = network->owner;
  const char *p = kDetailPrefix;
  char flags[16];
  // "0x", eight digits and the terminator take 11 of the 16 bytes.
  std::snprintf(flags, sizeof flags, "0x%08x", static_cast<unsigned>(info->flags));
  owner->log(": Got an event, flags=" + juce::String(flags));

  if ((info->flags & CMM_CLIENT_EVENT_FLAG_CONNECTION) != 0) {
    const int state = cmm_client_get_connection_state(client);
    owner->log(": Client connection state is now " + cmmClientConnectionStateName(state));
    if (state == CMM_CLIENT_CONNECTION_STATE_CONNECTED) {
      owner->log(": Info is:");
      if (const cmm_info *sys = cmm_client_get_system_info(client)) {
        cmm_version v{};
        cmm_info_get_version(sys, &v);
        owner->logDetail(p, "Version: " + juce::String(v.major) + "." + juce::String(v.minor) + "." +
                                juce::String(v.build));
        owner->logDetail(p, "Max Daved Networks: " + juce::String(cmm_info_max_daved_networks(sys)));
      }
      // The manager back (after a restart of the host's services): the
      // network status is read again and shown anew, whatever came first.
      owner->refreshNetworkConnectionList();
    }
  }
  if ((info->flags & CMM_CLIENT_EVENT_FLAG_OPTIONS) != 0) {
    owner->log(":  Options have changed, now:");
    owner->logDetail(p, "Interfaces:");
    // Collected locally and stored under the lock in one go, so a reader under the lock sees the
    // old list or the new one, never a half-built one.
    juce::StringArray names;
    if (const cmm_options *options = cmm_client_get_system_options(client)) {
      const unsigned count = cmm_options_num_interfaces(options);
      for (unsigned i = 0; i < count; ++i) {
        const cmm_interface *itf = cmm_options_interface_at_index(options, i);
        if (itf != nullptr && cmm_interface_is_configured(itf) != 0) {
          owner->logDetail(p, interfaceLine(itf));
          names.add(interfaceName(itf));
        } else {
          owner->logDetail(p, " NONE");
        }
      }
    }
    // Added even when the client has no options, so the list is never empty. Configured interfaces
    // eth0 and eth1 give eth0, eth1, None.
    names.add("None");
    std::lock_guard<RecursivePriorityMutex> guard(owner->lock);
    owner->interfaceNames = names;
  }
  if ((info->flags & CMM_CLIENT_EVENT_FLAG_STATE) != 0) {
    owner->log(": State has changed, now:");
    if (const cmm_state *sys = cmm_client_get_system_state(client)) {
      const uint16_t status = cmm_state_get_system_status(sys);
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(status));
      const char *statusText = cmm_system_status_to_string(status);
      owner->logDetail(p, "System status: " + juce::String(statusText != nullptr ? statusText : "") + " (" +
                              juce::String(hex) + ")");
      const char *deviceName = cmm_state_get_daved_device_name(sys);
      owner->logDetail(p, "Daved device name: " + juce::String(deviceName != nullptr ? deviceName : ""));
      const cmm_config *current = cmm_state_get_current_config(sys);
      owner->logDetail(p, "Current config:");
      cmmClientPrintConfig(current, p, owner);
      owner->logDetail(p, "Pending config:");
      cmmClientPrintConfig(cmm_state_get_pending_config(sys), p, owner);
      owner->logDetail(p, "Processes:");
      const unsigned processes = cmm_state_num_processes(sys);
      for (unsigned i = 0; i < processes; ++i) {
        cmmClientPrintProcess(cmm_state_process_at_index(sys, i), p, owner);
      }
      // Without a current config the pair keeps its last known names and no change is signalled.
      if (current != nullptr) {
        bool changed = false;
        {
          std::lock_guard<RecursivePriorityMutex> guard(owner->lock);
          KestovAudioConnectedInterfaces &pair = owner->connectedInterfaces;
          // Copied before the loop writes into the pair, since pair is a reference and the old
          // names would otherwise be lost for the comparison. State events that repeat the same
          // names then raise no flag.
          const KestovAudioConnectedInterfaces before = pair;
          const unsigned count = cmm_config_num_interfaces(current);
          for (unsigned i = 0; i < count; ++i) {
            const cmm_interface *itf = cmm_config_interface_at_index(current, i);
            juce::String name = itf != nullptr ? interfaceName(itf) : juce::String();
            // A missing or unnamed interface is stored as "None", the same word the choice list
            // uses, so the two can be compared.
            if (name.isEmpty()) {
              name = "None";
            }
            (i == 0 ? pair.primary : pair.secondary) = name;
          }
          changed = pair.primary != before.primary || pair.secondary != before.secondary;
        }
        // The status shown depends on the pair as much as on the networks:
        // raised after the pair is written, so whoever takes the flag reads
        // the new pair.
        if (changed) {
          owner->networkChanged.exchange(true);
        }
      }
    }
  }
  if ((info->flags & CMM_CLIENT_EVENT_FLAG_PROCESS_LOCK) != 0) {
    owner->log(":  Process has changed, now:");
    cmmClientPrintProcess(cmm_client_get_process(client), p, owner);
  }
  if ((info->flags & CMM_CLIENT_EVENT_FLAG_REQUEST_DONE) != 0) {
    if (info->result == AUD_SUCCESS) {
      owner->log(": Request completed");
    } else {
      aud_errbuf_t text;
      owner->log(":  Request failed: +" + juce::String(aud_error_message(info->result, text)));
    }
  }
}

// Builds a config with the primary first and the secondary second, sends it, then steps the
// runtime until the manager has answered and nothing is pending. It blocks for all that time,
// ending early only on an error or when abortRequested is set. An interface that cannot be added
// ends it before anything is sent.
void DavedControl::setNetworkInterfaces(const KestovAudioConnectedInterfaces &interfaces) {
  checkThread(": Setting network interfaces on a thread that isn't the Daved event loop thread!");
  cmm_client *client = networkInfo.cmmClient;
  if (client == nullptr) {
    return;
  }
  const cmm_options *options = cmm_client_get_system_options(client);
  log(": Switching to interfaces " + interfaces.primary + ", " + interfaces.secondary + "...");
  cmm_config *config = cmm_client_get_temp_config(client);
  if (config == nullptr) {
    return;
  }
  // Starts from an empty config, so entries left by an earlier call, for instance one that stopped
  // after adding its primary, cannot get into this one.
  cmm_config_reset(config);
  const cmm_info *sys = cmm_client_get_system_info(client);
  // Without system info this is 0, which below means that a named secondary is refused.
  const unsigned maxNetworks = sys != nullptr ? cmm_info_max_daved_networks(sys) : 0;

  // Looks the name up in the manager's options and adds the interface by its MAC address. Without
  // options each name counts as unknown. On false the caller must leave without sending.
  auto addNamed = [&](const juce::String &name) {
    const std::wstring wide = widen(name);
    const cmm_interface *itf =
        options != nullptr ? cmm_options_interface_with_name(options, wide.c_str()) : nullptr;
    if (itf == nullptr) {
      log(": Unknown interface " + name + "!");
      return false;
    }
    cmm_config_add_interface(config, options, cmm_interface_get_mac_address(itf));
    return true;
  };

  if (isNoInterface(interfaces.primary)) {
    // The primary place is filled even when no interface is chosen: the state event reads index 0
    // as primary, so leaving it out would move the secondary into its place.
    cmm_config_add_null_interface(config);
  } else if (!addNamed(interfaces.primary)) {
    return;
  }
  if (isNoInterface(interfaces.secondary)) {
    // With room for one network, eth0 and None give a config of one entry; with room for two, they
    // give eth0 and a null interface.
    if (maxNetworks > 1) {
      cmm_config_add_null_interface(config);
    }
  } else if (maxNetworks < 2) {
    log(": Error: cannot configure secondary interface a non-redundant system!");
    return;
  } else if (!addNamed(interfaces.secondary)) {
    return;
  }

  cmm_system_config request{};
  request.flags = 1;
  request.config = config;
  const aud_error_t e = cmm_client_set_system_config(client, &request);
  if (e != AUD_SUCCESS) {
    aud_errbuf_t text;
    log(": Error sending config: " + juce::String(aud_error_message(e, text)));
    return;
  }
  // Sending only starts the request. Its answer arrives through the runtime, so the steps must be
  // run from this loop for it to end.
  while (cmm_client_has_active_request(client) != 0) {
    if (abortRequested.load()) {
      return;
    }
    cmmClientRun(&networkInfo);
  }
  // Fetches the state anew on each call, because the runtime steps between calls can change it. No
  // state counts as nothing pending.
  auto pending = [&] {
    const cmm_state *s = cmm_client_get_system_state(client);
    return s != nullptr && cmm_state_get_pending_config(s) != nullptr;
  };
  // A finished request does not mean the change is in force: the manager may still hold it as
  // pending, which calls for this second wait.
  if (pending()) {
    log(": Action complete, waiting for pending configuration to be applied...");
    while (pending()) {
      if (abortRequested.load()) {
        return;
      }
      cmmClientRun(&networkInfo);
    }
    log(": Action complete, configuration has been applied!");
  } else {
    log(": Action complete, no pending changes");
  }
  // Reached only when nothing is pending any more; the early returns above leave the flag alone.
  networkChanged.exchange(true);
}

// The network counts as up if at least one ConMon network has a link. Without a client or a
// network list it counts as down. Before state 2 nothing is read and the flags stay as they were.
void DavedControl::refreshNetworkConnectionList() {
  if (state != 2) {
    return;
  }
  refresh();
  const conmon_networks *list = networkInfo.vendorClient.conmonClient != nullptr
                                    ? conmon_client_get_networks(networkInfo.vendorClient.conmonClient)
                                    : nullptr;
  bool up = false;
  if (list != nullptr) {
    // Bounded by the array's size, so a larger reported number cannot lead to a read past its end.
    const unsigned count = std::min<unsigned>(list->num_networks, CONMON_MAX_NETWORKS);
    // Stops at the first link found; otherwise a later network without one would overwrite the
    // true. Links 0 and 1 give up, as do 1 and 0.
    for (unsigned i = 0; i < count && !up; ++i) {
      up = list->networks[i].link != 0;
    }
  }
  // One store: the message thread reads the flag at any moment, and a
  // passing false would show a network failure that never happened.
  networkOk.exchange(up);
  // Raised after networkOk is stored, so whoever takes the flag finds the new value, and raised
  // even if the value is the same, so the status is shown again.
  networkChanged.exchange(true);
}
