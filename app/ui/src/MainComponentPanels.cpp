// The main component's side of the pop-up panels.
#include "MainComponent.h"

#include <mutex>
#include <optional>

// Device records are looked up by name for display: the details are copied out under the map's
// lock and shown after it is released, with "n/a" when the name is not in the map.
void MainComponent::setInfoWindowDetails(juce::String name) {
  std::optional<KestovAudioDevice> record;
  {
    std::lock_guard<RecursivePriorityMutex> guard(davedControl.lock);
    if (const auto it = davedControl.devices.find(name.toStdString()); it != davedControl.devices.end())
      record = it->second;
  }
  if (!record) {
    const juce::String na = "n/a";
    infoWindow.setInfoParameters(na, na, na, na, na, false, na, na, na, na);
    return;
  }
  if (name.isEmpty())
    return;
  const auto &r = *record;
  infoWindow.setInfoParameters(
      juce::String(r.name), kestovAudioModelName(r.kind),
      juce::String(unsigned(r.firmwareMajor)) + "." + juce::String(unsigned(r.firmwareMinor)), r.ipAddress,
      r.macAddress, davedControl.networkOk.load(), juce::String(r.sampleRate / 1000u), r.pullUp,
      r.clockStatus, juce::String(unsigned(r.encoding)));
}

std::uint16_t MainComponent::getCurrentDeviceFirmware() {
  const KestovAudioDevice record = davedControl.getDevice(currentDeviceName.toStdString());
  // Major goes in the low byte and minor in the high byte: 3.9 becomes 0x0903. Packed values
  // therefore do not sort by version.
  return static_cast<std::uint16_t>(record.firmwareMajor | (record.firmwareMinor << 8));
}
