#include "aud_platform.h"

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
    usleep(static_cast<useconds_t>(ms) * 1000);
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
