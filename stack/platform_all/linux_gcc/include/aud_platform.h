/*
 * Platform start-up and small process services.
 *
 * aud_platform_startup runs once per set-up of the static environment
 * (aud_env.h) and seeds the random source from the kernel's entropy, so that
 * aud_random32 differs from process to process.
 */
#ifndef AUD_PLATFORM_H
#define AUD_PLATFORM_H

#include <stdint.h>

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

aud_error_t aud_platform_startup(void);
aud_error_t aud_platform_shutdown(void);

/* Seeds the random source from getrandom(2) and marks it initialised. */
void aud_random32_init(void);

/* 1 once the random source was seeded. */
int aud_random32_is_initialised(void);

/* 32 random bits (not for cryptography); seeds the source on first use. */
uint32_t aud_random32(void);

aud_error_t aud_sleep_ms(int ms);
aud_error_t aud_pid_get(unsigned *out);

#ifdef __cplusplus
}
#endif

#endif /* AUD_PLATFORM_H */
