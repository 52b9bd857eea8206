// Keeping the device map in step with the browse, and filling each record
// with the device's description, standard Daved facts, channel names and
// state image.
#include "DavedControl.h"

#include "conmon_dizidaza_messages.h"

#include <mutex>
#include <vector>

namespace {

// The standard questions of a refresh, in the order they are asked, each
// with the text its failure is logged with.
struct StandardQuery {
  void (*build)(conmon_message_body_t *body);
  const char *failure;
};

const StandardQuery kStandardQueries[] = {
    {[](conmon_message_body_t *b) { conmon_dizidaza_init_srate_control(b, 0); },
     ": Error sending device sample rate request message to device "},
    {[](conmon_message_body_t *b) { conmon_dizidaza_init_enc_control(b, 0); },
     ": Error sending device encoding request message to device "},
    {[](conmon_message_body_t *b) { conmon_dizidaza_init_srate_pullup_control(b, 0); },
     ": Error sending device sample pullup request message to device "},
    {[](conmon_message_body_t *b) { conmon_dizidaza_init_clocking_control(b, 0); },
     ": Error sending device clocking status request message to device "},
    {[](conmon_message_body_t *b) { conmon_dizidaza_init_query_message(b, 0x1008, 0); },
     ": Error sending device lock status request message to device "},
    {[](conmon_message_body_t *b) { conmon_dizidaza_init_interface_control(b, 0); },
     ": Error sending device mac & ip address request message to device "},
};

}  // namespace

void DavedControl::refreshConnectedDeviceList() {
  if (state != 2) {
    return;
  }
  // Taken at the start: a request raised while this runs asks for another.
  refreshRequested.exchange(false);
  refresh();
  networkChanged.exchange(true);
  log(": Refreshing connected device list");

  std::vector<std::string> names;
  const db_browse_network *network = db_browse_get_network(networkInfo.browse);
  const unsigned count = db_browse_network_get_num_devices(network);
  for (unsigned i = 0; i < count; ++i) {
    const char *name = db_browse_device_get_name(db_browse_network_device_at_index(network, i));
    if (name != nullptr) {
      names.emplace_back(name);
    }
  }

  {
    std::lock_guard<RecursivePriorityMutex> guard(lock);
    std::unordered_map<std::string, KestovAudioDevice> next;
    next.max_load_factor(1.0f);
    for (const std::string &name : names) {
      const auto it = devices.find(name);
      if (it != devices.end()) {
        next.emplace(name, it->second);
        it->second.routingDevice = nullptr;  // now the new map's
      } else {
        KestovAudioDevice record;
        record.name = name;
        // A device back from an absence has the alarm it had when it left,
        // so the alarm it still raises is not alerted a second time.
        if (const auto alarm = departedAlarms.find(name); alarm != departedAlarms.end()) {
          record.temperatureStatus = alarm->second.status;
          record.temperatureLevels = alarm->second.levels;
          record.alertedTemperatureStatus = alarm->second.alerted;
          departedAlarms.erase(alarm);
        }
        next.emplace(name, std::move(record));
      }
    }
    // A device that has left takes its routing device with it, and leaves
    // its alarm behind for its return.
    for (auto &entry : devices) {
      closeRoutingDevice(&entry.second.routingDevice);
      const KestovAudioDevice &gone = entry.second;
      if (next.count(entry.first) == 0 && gone.alertedTemperatureStatus != 0) {
        if (departedAlarms.size() >= kDepartedAlarmsKept) {
          departedAlarms.erase(departedAlarms.begin());
        }
        departedAlarms[entry.first] = {gone.temperatureStatus, gone.temperatureLevels,
                                       gone.alertedTemperatureStatus};
      }
    }
    devices.swap(next);
    markDevicesChanged();
  }

  for (const std::string &name : names) {
    if (abortRequested.load()) {
      break;
    }
    dr_device **handle = nullptr;
    {
      std::lock_guard<RecursivePriorityMutex> guard(lock);
      handle = &devices.at(name).routingDevice;
    }
    openDRDevice(handle, name);
    const bool ok = pingDevice(handle, name);
    if (ok) {
      const KestovAudioDeviceDescription description = deviceDescriptionRequest(name);
      {
        std::lock_guard<RecursivePriorityMutex> guard(lock);
        KestovAudioDevice &record = devices.at(name);
        record.kind = description.kind;
        record.firmwareMajor = description.firmwareMajor;
        record.firmwareMinor = description.firmwareMinor;
        markDevicesChanged();
      }
      vendor_client &client = networkInfo.vendorClient;
      conmon_vendor_id_t dizidaza = *CONMON_VENDOR_ID_DIZIDAZA;
      for (const StandardQuery &query : kStandardQueries) {
        if (abortRequested.load()) {
          break;
        }
        query.build(&client.sendBody);
        const aud_error_t r = sendConMonMessageBlocking(name, &client.sendBody, &dizidaza);
        if (r != AUD_SUCCESS) {
          log(query.failure + juce::String(name) + ": " + juce::String(static_cast<unsigned>(r)));
        }
      }
      {
        std::lock_guard<RecursivePriorityMutex> guard(lock);
        devices.at(name).channelNames.resize(kKestovChannelCount);
        markDevicesChanged();
      }
      refreshChannelNames(name);
      updateDeviceFromBulkState(name);
    }
    std::lock_guard<RecursivePriorityMutex> guard(lock);
    devices.at(name).responding = ok;
    markDevicesChanged();
  }
  deviceListChanged.exchange(true);
}
