// TemperatureLogger: the list of devices whose temperatures are polled, and
// the one log file per device that the poll cycle appends to.
//
// The logger raises the worker's temperature request once a minute; the
// worker (ControlWorker) asks each listed device for its temperatures and
// appends one line per device to "<name>_temp_log.txt" in the folder
// "KestovAudio" of the user's documents folder. The list is changed on the
// GUI thread and copied by the worker, both under the logger's own mutex.
//
// A device name comes from the network, so it never picks the file's folder:
// "/", backslash, control characters and a leading "." or "~" become "_",
// the file must be a direct child of the folder and is opened without
// following a symbolic link.
#pragma once

#include "ApplicationLog.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <array>
#include <cstdint>
#include <mutex>

class ControlSeam;

class TemperatureLogger : public juce::Timer {
 public:
  static constexpr int pollIntervalMs = 60000;

  // Starts the minute timer (a message manager must exist).
  explicit TemperatureLogger(ControlSeam &owner);
  ~TemperatureLogger() override;

  // Raises the owner's temperaturePollPending.
  void timerCallback() override;

  // Exact, case-sensitive names; a name is listed once.
  void startPollingDevice(const juce::String &name);
  void stopPollingDevice(const juce::String &name);
  bool isPollingDevice(const juce::String &name);
  // The list as it stands, for one poll cycle.
  juce::StringArray copyPolledDevices();

  ControlSeam &owner;

 private:
  std::mutex listMutex;
  juce::StringArray polledDevices;
};

// The user's documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs in
// configHome (empty: home + "/.config"), "$HOME" expanded, when it names an
// existing absolute folder; else home + "/Documents".
juce::File documentsFolder(const juce::String &home, const juce::String &configHome);
// The same from the environment.
juce::File userDocumentsFolder();

// The file name of a device's log: the name made safe, + "_temp_log.txt".
juce::String temperatureLogFileName(const juce::String &deviceName);

// One line of a log file, with its line end:
// "7 Mar 2025 14:05:09: Status: 0x5; Digital temp: 47.5; Analog temp: 42; Aux temp: 0".
juce::String temperatureLogLine(LogTime now, std::uint8_t status, const std::array<float, 3> &temperatures);

// Appends the line to the device's file in documents/KestovAudio, creating
// both when missing; false when the file cannot be opened or written.
bool appendTemperatureLogLine(const juce::File &documents, const juce::String &deviceName,
                              const juce::String &line);
