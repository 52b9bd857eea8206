// The application log's pieces: the time stamp of its lines, the local date
// and time of the call, "1 Mar 2025 9:05:03:007" (day and hours without
// leading zeros, minutes and seconds with two digits, milliseconds with
// three), which the message follows directly (by convention it begins with
// ": "); and the bounded list of lines waiting to be shown, which drops its
// oldest line for each new one once full.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <iterator>
#include <vector>

// A reading of the wall clock: seconds since the epoch and microseconds.
struct LogTime {
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;
};

LogTime systemLogTime();

// When the local time cannot be computed, the calendar fields fall back to
// zero values (day 0, January, year 1900, 0 hours and minutes); the seconds
// and milliseconds still come from the reading.
juce::String formatLogStamp(LogTime time);

// The pending lines, oldest first, at most `capacity` of them. The lines sit
// in a ring, so a new line costs the same however full the list is: once
// full, it takes the place of the oldest. Not locked: the owner guards it.
class LogLineRing {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = juce::String;
    using difference_type = std::ptrdiff_t;
    using pointer = const juce::String *;
    using reference = const juce::String &;

    const_iterator(const LogLineRing *ring, int index) : ring(ring), index(index) {}
    reference operator*() const { return (*ring)[index]; }
    pointer operator->() const { return &(*ring)[index]; }
    const_iterator &operator++() {
      ++index;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index;
      return before;
    }
    bool operator==(const const_iterator &other) const { return ring == other.ring && index == other.index; }
    bool operator!=(const const_iterator &other) const { return !(*this == other); }

   private:
    const LogLineRing *ring;
    int index;
  };

  explicit LogLineRing(int capacity);

  // Appends a line, dropping the oldest when the ring is full.
  void add(juce::String line);
  int size() const { return count; }
  bool isEmpty() const { return count == 0; }
  int capacity() const { return static_cast<int>(slots.size()); }
  // Line `index`, 0 the oldest; index must be below size().
  const juce::String &operator[](int index) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count}; }
  void clear();
  // Every line, oldest first, leaving the ring empty.
  juce::StringArray takeAll();

 private:
  std::vector<juce::String> slots;
  int first = 0;  // slot of the oldest line
  int count = 0;
};
