#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "aud_platform.h"

namespace {

std::atomic<bool> seeded{false};

}  // namespace

extern "C" {

void aud_random32_init(void) {
  unsigned seed = 0;
  // getrandom blocks only until the kernel's pool is first initialised; if
  // it fails anyway, time and pid still make the seed differ per process.
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<unsigned>(time(nullptr)) ^ (static_cast<unsigned>(getpid()) << 16);
  }
  srandom(seed);
  seeded = true;
}

int aud_random32_is_initialised(void) {
  return seeded ? 1 : 0;
}

uint32_t aud_random32(void) {
  if (!seeded) {
    aud_random32_init();
  }
  // random() gives 31 bits; two calls fill all 32.
  return (static_cast<uint32_t>(random()) << 16) ^ static_cast<uint32_t>(random());
}

}  // extern "C"
