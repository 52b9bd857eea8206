// The connection's log as the tests read it: each line without its time
// stamp (everything before the first ": ").
#pragma once

#include "DavedControl.h"

#include <string>
#include <vector>

namespace control_test {

inline std::vector<std::string> logLines(const DavedControl &control) {
  std::vector<std::string> out;
  for (const juce::String &line : control.logLines) {
    out.push_back(line.substring(line.indexOf(": ")).toStdString());
  }
  return out;
}

// Index of the first line equal to text, or -1.
inline int logIndexOf(const DavedControl &control, const std::string &text) {
  const std::vector<std::string> all = logLines(control);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == text) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

inline std::string joinedLog(const DavedControl &control) {
  std::string out;
  for (const std::string &line : logLines(control)) {
    out += line + "\n";
  }
  return out;
}

}  // namespace control_test
