/*
 * Builds the log's time stamps and keeps the newest log lines in a fixed ring of slots. The ring
 * is two numbers over the slots: first is the slot of the oldest line, count the lines held, and
 * line i sits at (first + i) % capacity(). No method here takes a lock.
 */
#include "ApplicationLog.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

LogTime systemLogTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return {static_cast<std::int64_t>(tv.tv_sec), static_cast<std::int32_t>(tv.tv_usec)};
}

juce::String formatLogStamp(LogTime time) {
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  const auto seconds = static_cast<std::time_t>(time.seconds);
  int second = 0;
  if (static_cast<std::int64_t>(seconds) == time.seconds && localtime_r(&seconds, &local) != nullptr) {
    second = local.tm_sec;
  } else {
    local = std::tm{};
    // Used when the seconds do not fit time_t or localtime_r fails; the zeroed fields then print
    // as "0 Jan 1900 0:00". Adding 60 before the second % keeps times before 1970 in 0 to 59: -1
    // gives 59.
    second = static_cast<int>(((time.seconds % 60) + 60) % 60);
  }
  const int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d %s %d %d:%02d:%02d:%03d", local.tm_mday, kMonths[month],
                local.tm_year + 1900, local.tm_hour, local.tm_min, second,
                static_cast<int>(time.microseconds / 1000));
  return juce::String(stamp).trimEnd();
}

LogLineRing::LogLineRing(int capacity) : slots(static_cast<std::size_t>(juce::jmax(1, capacity))) {}

void LogLineRing::add(juce::String line) {
  const int n = capacity();
  if (count < n) {
    slots[static_cast<std::size_t>((first + count) % n)] = std::move(line);
    ++count;
  } else {
    // The ring is full, so the oldest line is overwritten: with three slots and first at 2, the
    // line lands in slot 2 and first wraps to 0.
    slots[static_cast<std::size_t>(first)] = std::move(line);
    first = (first + 1) % n;
  }
}

const juce::String &LogLineRing::operator[](int index) const {
  jassert(index >= 0 && index < count);
  return slots[static_cast<std::size_t>((first + index) % capacity())];
}

void LogLineRing::clear() {
  for (int i = 0; i < count; ++i) {
    slots[static_cast<std::size_t>((first + i) % capacity())] = juce::String();
  }
  first = 0;
  count = 0;
}

juce::StringArray LogLineRing::takeAll() {
  juce::StringArray taken;
  taken.ensureStorageAllocated(count);
  for (int i = 0; i < count; ++i) {
    taken.add(std::move(slots[static_cast<std::size_t>((first + i) % capacity())]));
  }
  first = 0;
  count = 0;
  return taken;
}
