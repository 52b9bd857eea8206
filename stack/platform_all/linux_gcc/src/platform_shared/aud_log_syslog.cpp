// The logger's system-log sink.
#include <syslog.h>

#include "aud_log.h"

namespace {

// Critical to Debug map one-to-one onto the syslog priorities that follow
// LOG_ALERT; anything else is logged as an error.
int priority_of(aud_loglevel_t level) {
  if (level >= AUD_LOGLEVEL_CRITICAL && level <= AUD_LOGLEVEL_DEBUG) {
    return level + 1;
  }
  return LOG_ERR;
}

}  // namespace

extern "C" void aud_log_to_system(aud_log_t *log, const char *timestamp, aud_loglevel_t level,
                                  const char *text, size_t len) {
  (void)log;
  (void)timestamp;  // the system log stamps its entries itself
  if (text == nullptr) {
    return;
  }
  syslog(priority_of(level), "%s %.*s", aud_loglevel_to_string(level), static_cast<int>(len), text);
}
