// The small layer over the routing interface: one routing device per record,
// opened and pinged with bounded waits, its transmit-channel names read into
// the record and renamed.
#include "DavedControl.h"

#include "aud_time.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Limit for each single wait in waitRouting; a ping that first opens its device may wait twice.
constexpr std::int64_t kRoutingWaitMs = 300;

// Both parts are made signed before subtracting, as the microseconds may run backwards. From 10 s
// 900000 us to 11 s 100000 us it is 1000 - 800 = 200 ms.
std::int64_t elapsedMs(const aud_utime_t &start) {
  aud_utime_t now;
  aud_utime_get_for_timing(&now);
  return (static_cast<std::int64_t>(now.secs) - static_cast<std::int64_t>(start.secs)) * 1000 +
         (static_cast<std::int64_t>(now.usecs) - static_cast<std::int64_t>(start.usecs)) / 1000;
}

// Being resolved is enough to count as open; the device needn't be active yet. Null counts as
// closed.
bool isOpen(const dr_device *device) {
  if (device == nullptr) {
    return false;
  }
  const dr_device_state s = dr_device_get_state(device);
  return s == DR_DEVICE_STATE_RESOLVED || s == DR_DEVICE_STATE_QUERYING || s == DR_DEVICE_STATE_ACTIVE;
}

// The context is set in openDRDevice; a callback for a device without one gets null and returns.
DavedControl *ownerOf(const dr_device *device) {
  auto *info = static_cast<NetworkInfo *>(dr_device_get_context(device));
  return info != nullptr ? info->owner : nullptr;
}

juce::String deviceName(const dr_device *device) {
  const char *name = dr_device_get_name(device);
  return name != nullptr ? juce::String(name) : juce::String();
}

}  // namespace

// Steps the connection until a callback clears the flag, which is taken by reference so that the
// loop sees the change. True means the time ran out. False doesn't prove an answer, since leaving
// early, say after 40 ms because of an abort, returns false too; callers therefore check isOpen or
// pingSucceeded afterwards.
bool DavedControl::waitRouting(const bool &waiting, const aud_utime_t &start) {
  while (waiting && elapsedMs(start) < kRoutingWaitMs) {
    // Only a ready connection outside a runtime step can step; anything
    // else could only spin until the limit.
    if (state != 2 || runtimeStepDepth > 0 || abortRequested.load()) {
      break;
    }
    refresh();
  }
  return elapsedMs(start) >= kRoutingWaitMs + 1;
}

// Replaces the device behind handle: the old one is closed, a new one opened, and the call waits
// for it to resolve. Nothing is returned, so callers must test the handle with isOpen.
void DavedControl::openDRDevice(dr_device **handle, const std::string &name, double) {
  closeRoutingDevice(handle);
  NetworkInfo &info = networkInfo;
  // A set with no open device is renewed; one with open devices is kept.
  if (info.routingDevices != nullptr && dr_devices_delete(info.routingDevices) == AUD_SUCCESS) {
    info.routingDevices = nullptr;
  }
  if (info.routingDevices == nullptr) {
    const aud_error_t c = dr_devices_new_dapi(info.dapi, &info.routingDevices);
    if (c != AUD_SUCCESS) {
      info.routingDevices = nullptr;
      char text[128];
      log(": Error creating device factory: " + juce::String(dr_error_message(c, text)));
      return;
    }
  }
  dr_devices_set_context(info.routingDevices, &info);
  dr_device *device = nullptr;
  if (dr_device_open_remote(info.routingDevices, name.c_str(), &device) != AUD_SUCCESS || device == nullptr) {
    log(": Failed to open device for Routing API");
    return;
  }
  {
    // The handle is replaced under the lock because refreshChannelNames and renameTransmitChannel
    // read it under the same lock. It is released before the wait below.
    std::lock_guard<RecursivePriorityMutex> guard(lock);
    *handle = device;
    markDevicesChanged();
  }
  // Must come before the callback is installed and the wait begins: without a context ownerOf
  // finds no owner, and resolveWaiting would stay set until the limit.
  dr_device_set_context(device, &info);
  aud_utime_t start;
  aud_utime_get_for_timing(&start);
  dr_device_set_changed_callback(device, deviceChangedCallback);
  // Set before waitRouting makes its first step, since deviceChangedCallback ends the wait only
  // for the device named here.
  resolveTarget = device;
  resolveWaiting = true;
  if (waitRouting(resolveWaiting, start)) {
    resolveWaiting = false;
    log(": Timeout while trying to resolve " + juce::String(name));
  }
  resolveWaiting = false;
  // A later state change of this device must not end the wait for another one.
  resolveTarget = nullptr;
  dr_request_id id = nullptr;
  dr_device_query_capabilities(device, deviceQueryCapabilitiesCallback, &id);
  log((isOpen(device) ? ": Opened device " : ": Failed to open device ") + juce::String(name));
}

// Opens the device anew before each ping, so a dr_device pointer taken from this handle earlier
// must not be used afterwards.
bool DavedControl::pingDevice(dr_device **handle, const std::string &name, double timeout) {
  openDRDevice(handle, name, timeout);
  dr_device *device = *handle;
  if (!isOpen(device)) {
    log(": Device was not opened. Cannot ping.");
    return false;
  }
  pingTarget = device;
  pingWaiting = true;
  dr_request_id id = nullptr;
  dr_device_ping(device, devicePingCallback, &id);
  aud_utime_t start;
  aud_utime_get_for_timing(&start);
  // Stays false if no answer comes, so a timeout or an abandoned wait is reported as a failed
  // ping.
  pingSucceeded = false;
  if (waitRouting(pingWaiting, start)) {
    pingWaiting = false;
    log(": Timeout of " + juce::String(name) + " while waiting for ping.");
  }
  pingWaiting = false;
  pingTarget = nullptr;
  return pingSucceeded;
}

// Looks the record up under the lock but pings without it, as the wait may take long. The handle
// points into the record, which must therefore stay in devices until the ping is over.
bool DavedControl::pingDevice(const std::string &name, double timeout) {
  dr_device **handle = nullptr;
  {
    std::lock_guard<RecursivePriorityMutex> guard(lock);
    const auto it = devices.find(name);
    if (it == devices.end()) {
      return false;
    }
    handle = &it->second.routingDevice;
  }
  return pingDevice(handle, name, timeout);
}

// Asks for fresh channel names without waiting for them. While a round for the device is still
// open it sends nothing and reports success, so success doesn't mean that the names have arrived.
aud_error_t DavedControl::requestChannelUpdate(dr_device *device) {
  if (channelUpdatesOutstanding.count(device) != 0) {
    return AUD_SUCCESS;
  }
  // Marked stale first, because a component held as current would not be fetched again.
  dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXCHANNELS);
  dr_request_id id = nullptr;
  const aud_error_t r =
      dr_device_update_component(device, deviceUpdateCalledback, &id, DR_DEVICE_COMPONENT_TXCHANNELS);
  if (r != AUD_SUCCESS) {
    return r;
  }
  std::vector<dr_request_id> requests;
  if (id != nullptr) {
    requests.push_back(id);
  }
  // Without media resources a channel's given name lives in the label table,
  // which a rename leaves stale: fetch it too, or the new name never shows.
  // Nothing is sent while the labels are current; a failure is retried with
  // the next round, as they stay stale.
  dr_request_id labels = nullptr;
  if (dr_device_update_component(device, deviceUpdateCalledback, &labels, DR_DEVICE_COMPONENT_TXLABELS) ==
          AUD_SUCCESS &&
      labels != nullptr) {
    requests.push_back(labels);
  }
  // An entry is made only for requests that will be answered. An empty one would never be removed
  // by deviceUpdateCalledback and would block further rounds for this device.
  if (!requests.empty()) {
    channelUpdatesOutstanding[device] = std::move(requests);
  }
  return AUD_SUCCESS;
}

// Copies the names the library holds now into the record. The request just made may still be open,
// so a new name can take until a later call to show.
void DavedControl::refreshChannelNames(const std::string &name) {
  dr_device *device = nullptr;
  dr_device **handle = nullptr;
  {
    std::lock_guard<RecursivePriorityMutex> guard(lock);
    const auto it = devices.find(name);
    if (it == devices.end() || !it->second.responding || !isOpen(it->second.routingDevice)) {
      return;
    }
    device = it->second.routingDevice;
    handle = &it->second.routingDevice;
  }
  // The ping reopens the device and a good one is followed by another opening, so the pointer
  // taken above is stale by then. The call must return here and leave the names to the next round.
  if (requestChannelUpdate(device) != AUD_SUCCESS) {
    if (pingDevice(name)) {
      openDRDevice(handle, name);
    }
    log(": Error updating tx channels");
    return;
  }
  uint16_t count = 0;
  dr_txchannel **channels = nullptr;
  if (dr_device_get_txchannels(device, &count, &channels) != AUD_SUCCESS) {
    return;
  }
  std::lock_guard<RecursivePriorityMutex> guard(lock);
  // The lock was released in between, so this relies on the record still being there; at throws if
  // it is gone.
  KestovAudioDevice &record = devices.at(name);
  // Bounded by both sides: the device may have more channels than the record has room for, or
  // fewer.
  const std::size_t n = std::min<std::size_t>(count, record.channelNames.size());
  bool renamed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char *text = dr_txchannel_get_name(dr_device_txchannel_at_index(device, static_cast<unsigned>(i)));
    if (text != nullptr && record.channelNames[i] != text) {
      record.channelNames[i] = text;
      renamed = true;
    }
  }
  // The names are read again every 100 ms; only a new one is news to the GUI.
  if (renamed) {
    markDevicesChanged();
  }
}

// Asks the device to take a new name and doesn't touch the record, which gets it from
// refreshChannelNames. A failed update is only logged, and the rename is still tried.
void DavedControl::renameTransmitChannel(const std::string &name, int index, const juce::String &newName) {
  dr_device *device = nullptr;
  {
    std::lock_guard<RecursivePriorityMutex> guard(lock);
    const auto it = devices.find(name);
    if (it == devices.end() || it->second.routingDevice == nullptr) {
      return;
    }
    device = it->second.routingDevice;
  }
  if (dr_device_get_state(device) == DR_DEVICE_STATE_ACTIVE && requestChannelUpdate(device) != AUD_SUCCESS) {
    log(": Error updating tx channels");
  }
  uint16_t count = 0;
  dr_txchannel **channels = nullptr;
  // A negative index is refused before the cast to unsigned would make it a huge one.
  if (index < 0 || dr_device_get_txchannels(device, &count, &channels) != AUD_SUCCESS) {
    return;
  }
  if (dr_txchannel *channel = dr_device_txchannel_at_index(device, static_cast<unsigned>(index))) {
    dr_request_id id = nullptr;
    // This id is not entered in channelUpdatesOutstanding, so its answer finds no match there and
    // leaves an open round as it is.
    dr_txchannel_set_name(channel, deviceUpdateCalledback, &id, newName.toRawUTF8());
  }
}

void DavedControl::deviceChangedCallback(dr_device *device, dr_device_change_flags flags) {
  DavedControl *owner = ownerOf(device);
  if (owner == nullptr || (flags & DR_DEVICE_CHANGE_STATE) == 0) {
    return;
  }
  // Any change of state ends the wait, not just a successful one; openDRDevice then judges the
  // device with isOpen.
  if (device == owner->resolveTarget) {
    owner->resolveWaiting = false;
  }
  owner->log(": Successfully resolved " + deviceName(device) + " for Routing API.");
}

void DavedControl::devicePingCallback(dr_device *device, dr_request_id, aud_error_t result) {
  DavedControl *owner = ownerOf(device);
  if (owner == nullptr) {
    return;
  }
  // An answer from a device other than the one being pinged is logged but must not decide this
  // ping.
  if (device == owner->pingTarget) {
    owner->pingSucceeded = result == AUD_SUCCESS;
    owner->pingWaiting = false;
  }
  owner->log(": Received ping for " + deviceName(device) + ".");
}

void DavedControl::deviceQueryCapabilitiesCallback(dr_device *, dr_request_id, aud_error_t) {}

// Strikes the answered request off the device's round. The result isn't looked at, so a failed
// update counts as answered too. With two requests open, the first answer leaves the entry in
// place and the second removes it, after which requestChannelUpdate may send again.
void DavedControl::deviceUpdateCalledback(dr_device *device, dr_request_id id, aud_error_t) {
  DavedControl *owner = ownerOf(device);
  if (owner == nullptr) {
    return;
  }
  const auto it = owner->channelUpdatesOutstanding.find(device);
  if (it == owner->channelUpdatesOutstanding.end()) {
    return;
  }
  std::vector<dr_request_id> &requests = it->second;
  requests.erase(std::remove(requests.begin(), requests.end(), id), requests.end());
  if (requests.empty()) {
    owner->channelUpdatesOutstanding.erase(it);
  }
}
