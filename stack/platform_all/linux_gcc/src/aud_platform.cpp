#include "aud_platform.h"

#include "aud_time.h"

#include <unistd.h>

extern "C" {

aud_error_t aud_platform_startup(void) {
  aud_random32_init();
  return AUD_SUCCESS;
}

aud_error_t aud_platform_shutdown(void) {
  return AUD_SUCCESS;
}

aud_error_t aud_sleep_ms(int ms) {
  if (ms > 0) {
    // Whole seconds apart, so that long sleeps do not wrap usleep's count.
    const aud_utime_t duration = {ms / 1000, (ms % 1000) * 1000};
    aud_usleep(&duration);
  }
  return AUD_SUCCESS;
}

aud_error_t aud_pid_get(unsigned *out) {
  if (out) {
    *out = static_cast<unsigned>(getpid());
  }
  return AUD_SUCCESS;
}

}  // extern "C"
