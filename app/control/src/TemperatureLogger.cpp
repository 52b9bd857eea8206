/*
 * Keeps the list of devices whose temperature is polled and writes their readings to text files.
 * The timer reads no temperature itself; it only raises a flag on the owner. The list is guarded
 * by a mutex, and a caller gets a copy of it. For a log entry, the free functions find the
 * documents folder, build a file name from the device name, format the line and append it.
 */
#include "TemperatureLogger.h"

#include "ControlSeam.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>

TemperatureLogger::TemperatureLogger(ControlSeam &ownerSeam) : owner(ownerSeam) {
  startTimer(pollIntervalMs);
}

TemperatureLogger::~TemperatureLogger() {
  // Stopped here so that no callback runs while the members are being destroyed.
  stopTimer();
}

void TemperatureLogger::timerCallback() {
  owner.raise(owner.temperaturePollPending);
}

void TemperatureLogger::startPollingDevice(const juce::String &name) {
  std::lock_guard<std::mutex> guard(listMutex);
  // Names are compared with case and entered once, so a repeated start doesn't have the device
  // polled twice.
  if (!polledDevices.contains(name, false)) {
    polledDevices.add(name);
  }
}

void TemperatureLogger::stopPollingDevice(const juce::String &name) {
  std::lock_guard<std::mutex> guard(listMutex);
  polledDevices.removeString(name, false);
}

bool TemperatureLogger::isPollingDevice(const juce::String &name) {
  std::lock_guard<std::mutex> guard(listMutex);
  return polledDevices.contains(name, false);
}

// Returns a copy so that the caller can walk the list without holding the mutex.
juce::StringArray TemperatureLogger::copyPolledDevices() {
  std::lock_guard<std::mutex> guard(listMutex);
  return polledDevices;
}

// Finds the documents folder from user-dirs.dirs. If the config path is relative, or the entry is
// missing, relative or not an existing directory, it falls back to Documents under home.
juce::File documentsFolder(const juce::String &home, const juce::String &configHome) {
  const juce::File fallback = juce::File(home).getChildFile("Documents");
  const juce::String config = configHome.isNotEmpty() ? configHome : home + "/.config";
  if (!juce::File::isAbsolutePath(config)) {
    return fallback;
  }
  juce::StringArray lines;
  juce::File(config).getChildFile("user-dirs.dirs").readLines(lines);
  juce::String value;
  for (const juce::String &raw : lines) {
    const juce::String line = raw.trim();
    if (line.startsWith("XDG_DOCUMENTS_DIR=")) {
      // As the shell reads it: the last assignment holds.
      value = line.fromFirstOccurrenceOf("=", false, false).trim().unquoted();
    }
  }
  // Only a leading $HOME is replaced, not other variables: with home /home/u, $HOME/Docs becomes
  // /home/u/Docs.
  if (value.startsWith("$HOME")) {
    value = home + value.substring(5);
  }
  if (value.isEmpty() || !juce::File::isAbsolutePath(value) || !juce::File(value).isDirectory()) {
    return fallback;
  }
  return juce::File(value);
}

juce::File userDocumentsFolder() {
  const char *home = std::getenv("HOME");
  const char *config = std::getenv("XDG_CONFIG_HOME");
  // HOME counts only as an absolute path; otherwise JUCE is asked for the home directory.
  const juce::String homeText =
      home != nullptr && home[0] == '/'
          ? juce::String::fromUTF8(home)
          : juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName();
  return documentsFolder(homeText, config != nullptr ? juce::String::fromUTF8(config) : juce::String());
}

juce::String temperatureLogFileName(const juce::String &deviceName) {
  juce::String safe;
  bool first = true;
  for (const juce::juce_wchar c : deviceName) {
    // Separators and control characters are replaced everywhere, a dot or tilde only in front,
    // where it would make a hidden file or an absolute path for JUCE. The name ../a becomes _._a.
    const bool unsafe = c == '/' || c == '\\' || c < 0x20 || c == 0x7f || (first && (c == '.' || c == '~'));
    safe += unsafe ? juce::juce_wchar('_') : c;
    first = false;
  }
  return safe + "_temp_log.txt";
}

namespace {

juce::String shortestDecimal(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  // to_chars writes no terminator, so the length must be passed. Six significant digits are kept:
  // 23.456789 gives 23.4568 and 25 gives 25, whatever the locale.
  return juce::String(text, static_cast<size_t>(result.ptr - text));
}

}  // namespace

juce::String temperatureLogLine(LogTime now, std::uint8_t status, const std::array<float, 3> &temperatures) {
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  const auto seconds = static_cast<std::time_t>(now.seconds);
  // If the time can't be converted, the zeroed fields still give a readable stamp, 0 Jan 1900
  // 0:00:00.
  if (localtime_r(&seconds, &local) == nullptr) {
    local = std::tm{};
  }
  const int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d %s %d %d:%02d:%02d", local.tm_mday, kMonths[month],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return juce::String(stamp) + ": Status: 0x" + juce::String::toHexString(static_cast<int>(status)) +
         "; Digital temp: " + shortestDecimal(temperatures[0]) +
         "; Analog temp: " + shortestDecimal(temperatures[1]) +
         "; Aux temp: " + shortestDecimal(temperatures[2]) + "\n";
}

bool appendTemperatureLogLine(const juce::File &documents, const juce::String &deviceName,
                              const juce::String &line) {
  const juce::File folder = documents.getChildFile("KestovAudio");
  if (!folder.createDirectory()) {
    return false;
  }
  const juce::File target = folder.getChildFile(temperatureLogFileName(deviceName));
  // The file must lie directly in the folder; a name that led elsewhere is refused.
  if (target.getParentDirectory() != folder) {
    return false;
  }
  // O_NOFOLLOW makes the call fail if the file is a symbolic link, and O_APPEND puts each write at
  // the current end.
  const int fd = ::open(target.getFullPathName().toRawUTF8(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::FILE *file = ::fdopen(fd, "a");
  // Until fdopen succeeds the descriptor has no other owner and must be closed by hand; afterwards
  // fclose closes it.
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  // The stream uses this buffer until it is closed, so it must outlive the calls below. One per
  // thread keeps two writers apart.
  static thread_local char buffer[16384];
  std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  const char *text = line.toRawUTF8();
  const size_t size = line.getNumBytesAsUTF8();
  const bool written = std::fwrite(text, 1, size, file) == size && std::fflush(file) == 0;
  // fclose stands first so that it runs after a failed write too; the other way round, the short
  // circuit would leave the file open.
  return std::fclose(file) == 0 && written;
}
