// Keeping the device map in step with the browse, and filling each record
// with the device's description, standard Daved facts, channel names and
// state image.
#include "DavedControl.h"

#include "conmon_dizidaza_messages.h"

#include "aud_time.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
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

// The steps of one device's description after its routing ping: the vendor
// description, the six standard questions, the channel names (over routing,
// not ConMon) and the state image.
constexpr int kDescriptionStep = 0;
constexpr int kFirstQueryStep = 1;
constexpr int kChannelNamesStep = kFirstQueryStep + static_cast<int>(std::size(kStandardQueries));
constexpr int kStateImageStep = kChannelNamesStep + 1;
constexpr int kStepCount = kStateImageStep + 1;

// How long a request waits for the device's reply.
constexpr aud_utime_t kReplyWait = {5, 0};
// A description cut short by the server is tried again after this, unless
// the link is made again sooner.
constexpr aud_utime_t kRetryAfterCut = {5, 0};
// An unreached device is pinged again after 1 s, doubling to at most 32 s.
constexpr unsigned kReachRetryMaxShift = 5;
// The ConMon client has ten request slots; the keepalive and the
// registrations of a reconnect need some of them too.
constexpr std::size_t kRequestsInFlight = 6;

aud_utime_t now() {
  aud_utime_t t;
  aud_utime_get_for_timing(&t);
  return t;
}

aud_utime_t after(const aud_utime_t &wait) {
  aud_utime_t t = now();
  aud_utime_add(&t, &wait);
  return t;
}

bool reached(const aud_utime_t &time) {
  const aud_utime_t t = now();
  return aud_utime_compare(&t, &time) >= 0;
}

}  // namespace

void DavedControl::refreshConnectedDeviceList() {
  if (state != 2) {
    return;
  }
  // Taken at the start: a request raised while this runs asks for another.
  refreshRequested.exchange(false);
  // The step takes what is ready; the devices are not kept waiting for it.
  signalWakeUp();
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

  // What was awaited for a device is now made good by this refresh, or
  // the device has gone.
  awaitingDescription.clear();
  describeDevices(names);
  deviceListChanged.exchange(true);
}

bool DavedControl::conmonLinkUp() const {
  const conmon_client *client = networkInfo.vendorClient.conmonClient;
  return state == 2 && client != nullptr && conmon_client_state(client) == CONMON_CLIENT_CONNECTED;
}

void DavedControl::awaitReach(const std::string &name) {
  AwaitingDescription &awaiting = awaitingDescription[name];
  const unsigned shift = std::min(awaiting.attempts, kReachRetryMaxShift);
  const aud_utime_t wait = {static_cast<std::int64_t>(1) << shift, 0};
  awaiting.unreached = true;
  awaiting.retryAt = after(wait);
  ++awaiting.attempts;
}

void DavedControl::describeDevices(const std::vector<std::string> &names) {
  chains.clear();
  // The routing pings, one device after another (each at most a few tenths
  // of a second): a device that answers is described below, one that does
  // not is pinged again on its own a little later.
  for (const std::string &name : names) {
    if (abortRequested.load()) {
      break;
    }
    dr_device **handle = nullptr;
    {
      std::lock_guard<RecursivePriorityMutex> guard(lock);
      const auto it = devices.find(name);
      if (it == devices.end()) {
        continue;
      }
      handle = &it->second.routingDevice;
    }
    openDRDevice(handle, name);
    const bool ok = pingDevice(handle, name);
    if (!ok) {
      std::lock_guard<RecursivePriorityMutex> guard(lock);
      devices.at(name).responding = false;
      markDevicesChanged();
      awaitReach(name);
      continue;
    }
    awaitingDescription.erase(name);
    {
      // It is there: listed while it is described, whatever the ConMon link
      // does meanwhile.
      std::lock_guard<RecursivePriorityMutex> guard(lock);
      devices.at(name).responding = true;
      markDevicesChanged();
    }
    DescriptionChain chain;
    chain.name = name;
    chain.sentName = name.substr(0, sizeof networkInfo.vendorClient.targetName - 1);
    chains.push_back(std::move(chain));
  }
  runDescriptionChains();
  chains.clear();
}

aud_error_t DavedControl::sendChainStep(DescriptionChain &chain) {
  vendor_client &client = networkInfo.vendorClient;
  conmon_vendor_id_t dizidaza = *CONMON_VENDOR_ID_DIZIDAZA;
  conmon_vendor_id_t *vendor = &networkInfo.vendorId;
  if (chain.step == kDescriptionStep) {
    composeVendorBody(VendorRequest::deviceDescription());
  } else if (chain.step == kStateImageStep) {
    composeVendorBody(VendorRequest::bulkState());
  } else {
    kStandardQueries[chain.step - kFirstQueryStep].build(&client.sendBody);
    vendor = &dizidaza;
  }
  std::memcpy(client.targetName, chain.sentName.c_str(), chain.sentName.size() + 1);
  chain.head[0] = static_cast<std::uint16_t>(client.sendBody.data[0] << 8 | client.sendBody.data[1]);
  chain.head[1] = static_cast<std::uint16_t>(client.sendBody.data[2] << 8 | client.sendBody.data[3]);
  chain.answered = false;
  chain.refused = AUD_SUCCESS;
  chain.request = nullptr;
  const aud_error_t r = sendControlMessage(&client.sendBody, &client, vendor, &chain.request);
  if (r != AUD_SUCCESS) {
    log(": Error sending control message (request): " + juce::String(static_cast<unsigned>(r)));
    return r;
  }
  chain.waiting = true;
  chain.deadline = after(kReplyWait);
  chain.linkRound = conmonLinkRound;
  return AUD_SUCCESS;
}

void DavedControl::finishChainStep(DescriptionChain &chain, aud_error_t result) {
  chain.waiting = false;
  chain.request = nullptr;
  log(result == AUD_SUCCESS ? ": Vendor specific conmon control message successful"
                            : ": Vendor specific conmon control message timed out");
  if (result != AUD_SUCCESS && chain.step == kDescriptionStep) {
    log(": Error sending device description request message to device " + juce::String(chain.name) + ": " +
        juce::String(static_cast<int>(result)));
  } else if (result != AUD_SUCCESS && chain.step >= kFirstQueryStep && chain.step < kChannelNamesStep) {
    log(kStandardQueries[chain.step - kFirstQueryStep].failure + juce::String(chain.name) + ": " +
        juce::String(static_cast<unsigned>(result)));
  }
  ++chain.step;
  if (chain.step == kChannelNamesStep) {
    {
      std::lock_guard<RecursivePriorityMutex> guard(lock);
      devices.at(chain.name).channelNames.resize(kKestovChannelCount);
      markDevicesChanged();
    }
    refreshChannelNames(chain.name);
    ++chain.step;
  }
  if (chain.step == kStepCount) {
    chain.done = true;
  }
}

void DavedControl::cutChain(DescriptionChain &chain, const juce::String &why) {
  chain.waiting = false;
  chain.request = nullptr;
  chain.done = true;
  log(": " + juce::String(chain.name) + " is described again later: " + why);
  AwaitingDescription &awaiting = awaitingDescription[chain.name];
  awaiting = AwaitingDescription{};
  awaiting.linkRound = conmonLinkRound;
  awaiting.retryAt = after(kRetryAfterCut);
}

void DavedControl::runDescriptionChains() {
  while (!abortRequested.load()) {
    // A server that is gone answers nothing: every description waits for
    // the link to come back instead of its requests' time-outs.
    const bool linkUp = conmonLinkUp();
    std::size_t inFlight = 0;
    for (DescriptionChain &chain : chains) {
      if (chain.done) {
        continue;
      }
      if (!linkUp) {
        cutChain(chain, "no connection to the ConMon server");
      } else if (chain.waiting && chain.answered) {
        finishChainStep(chain, AUD_SUCCESS);
      } else if (chain.waiting && chain.refused != AUD_SUCCESS) {
        aud_errbuf_t text;
        cutChain(chain, "the ConMon server did not deliver a request (" +
                            juce::String(aud_error_message(chain.refused, text)) + ")");
      } else if (chain.waiting && chain.linkRound != conmonLinkRound) {
        // Sent before the link was made again: asked again.
        chain.waiting = false;
      } else if (chain.waiting && reached(chain.deadline)) {
        finishChainStep(chain, AUD_ERR_TIMEDOUT);
      }
      inFlight += chain.waiting ? 1 : 0;
    }
    bool left = false;
    for (DescriptionChain &chain : chains) {
      if (chain.done) {
        continue;
      }
      left = true;
      if (chain.waiting || inFlight >= kRequestsInFlight) {
        continue;
      }
      // No free request slot: tried again after the next step.
      const aud_error_t r = sendChainStep(chain);
      if (r == AUD_SUCCESS) {
        ++inFlight;
      } else if (r != AUD_ERR_NOBUFS) {
        cutChain(chain, "a request could not be sent (" + juce::String(static_cast<unsigned>(r)) + ")");
      }
    }
    if (!left) {
      break;
    }
    const aud_error_t step = stepRuntime();
    if (step != AUD_SUCCESS) {
      for (DescriptionChain &chain : chains) {
        if (!chain.done) {
          cutChain(chain, "the runtime step failed (" + juce::String(static_cast<unsigned>(step)) + ")");
        }
      }
      break;
    }
  }
}

void DavedControl::describeAwaitingDevices() {
  if (state != 2 || awaitingDescription.empty() || abortRequested.load()) {
    return;
  }
  const bool linkUp = conmonLinkUp();
  std::vector<std::string> due;
  {
    std::lock_guard<RecursivePriorityMutex> guard(lock);
    for (auto it = awaitingDescription.begin(); it != awaitingDescription.end();) {
      const AwaitingDescription &awaiting = it->second;
      if (devices.count(it->first) == 0) {
        it = awaitingDescription.erase(it);
        continue;
      }
      const bool ready = awaiting.unreached
                             ? reached(awaiting.retryAt)
                             : linkUp && (awaiting.linkRound != conmonLinkRound || reached(awaiting.retryAt));
      if (ready) {
        due.push_back(it->first);
      }
      ++it;
    }
  }
  if (due.empty()) {
    return;
  }
  for (const std::string &name : due) {
    // Kept for an unreached device: its next ping waits longer.
    const auto it = awaitingDescription.find(name);
    if (!it->second.unreached) {
      awaitingDescription.erase(it);
    }
  }
  log(": Describing " + juce::String(static_cast<int>(due.size())) + " device(s) again");
  describeDevices(due);
  deviceListChanged.exchange(true);
}
