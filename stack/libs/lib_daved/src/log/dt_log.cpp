// The utility libraries' logger: Warning and worse to the standard error
// stream, with a timestamp.
#include "dt_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "aud_time.h"

namespace {

constexpr const char *k_log_txt[] = {"No error", "Debug", "Info",           "Notice",
                                     "Warning",  "Error", "Critical error", "Fatal error"};

// The configuration is fixed: the standard error stream only, from Warning
// on, with timestamps.
struct LogSettings {
  unsigned threshold;
  bool timestamps;
};
constexpr LogSettings g_log_settings = {DT_LOG_WARNING, true};

const char *level_text(unsigned level) {
  return level < std::size(k_log_txt) ? k_log_txt[level] : "Undefined error";
}

}  // namespace

extern "C" {

void dt_log(unsigned level, const char *fmt, ...) {
  if (level < g_log_settings.threshold || fmt == nullptr) {
    return;
  }
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (n > 0) {
    try {
      std::string text(static_cast<size_t>(n), '\0');
      std::vsnprintf(text.data(), text.size() + 1, fmt, again);
      dt_log_str(level, text.c_str());
    } catch (const std::bad_alloc &) {
      // Logging never fails its caller: without memory the message is lost.
    }
  }
  va_end(again);
}

void dt_log_str(unsigned level, const char *text) {
  if (level < g_log_settings.threshold || text == nullptr || text[0] == '\0') {
    return;
  }
  char timestamp[16] = {};
  if (g_log_settings.timestamps) {
    aud_utime_t now;
    aud_utime_get_for_reporting(&now);
    char ctime_text[26] = {};
    aud_utime_ctime(&now, ctime_text);
    std::snprintf(timestamp, sizeof timestamp, "%15.15s", ctime_text + 4);
  }
  size_t len = std::strlen(text);
  flockfile(stderr);
  std::fprintf(stderr, "%s %s: ", timestamp, level_text(level));
  std::fwrite(text, 1, len, stderr);
  if (text[len - 1] != '\n') {
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  funlockfile(stderr);
}

}  // extern "C"
