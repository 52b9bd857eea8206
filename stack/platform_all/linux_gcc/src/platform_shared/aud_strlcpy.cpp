#include <cstring>

#include "aud_string.h"

// glibc 2.36 has no strlcpy, so the stack carries its own.
extern "C" size_t aud_strlcpy(char *dst, const char *src, size_t size) {
  if (!src) {
    if (dst && size > 0) {
      dst[0] = '\0';
    }
    return 0;
  }
  const size_t len = std::strlen(src);
  if (size > 0 && dst) {
    const size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}
