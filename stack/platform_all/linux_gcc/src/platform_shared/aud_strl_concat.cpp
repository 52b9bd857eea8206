/*
 * Appends a null-terminated list of strings to a buffer, cutting what does not fit. The total
 * counts the uncut text, so a result of at least a non-zero size means truncation.
 */
#include <cstring>

#include "aud_string.h"

extern "C" {

size_t aud_strl_concatv(char *dst, size_t size, va_list args) {
  // Only measures; dst is not touched.
  if (size == 0) {
    size_t total = 0;
    while (const char *s = va_arg(args, const char *)) {
      total += std::strlen(s);
    }
    return total;
  }
  if (!dst) {
    return 0;
  }
  const void *terminator = std::memchr(dst, '\0', size);
  if (!terminator) {
    return 0;
  }
  size_t used = static_cast<const char *>(terminator) - dst;
  size_t total = used;
  while (const char *s = va_arg(args, const char *)) {
    const size_t len = std::strlen(s);
    total += len;
    if (used < size - 1) {
      // With size 6, "abc" plus "defg" has room for 2, giving "abcde" and a total of 7.
      const size_t room = size - 1 - used;
      const size_t n = len < room ? len : room;
      std::memcpy(dst + used, s, n);
      used += n;
      dst[used] = '\0';
    }
  }
  return total;
}

size_t aud_strl_concat(char *dst, size_t size, ...) {
  va_list args;
  va_start(args, size);
  const size_t result = aud_strl_concatv(dst, size, args);
  va_end(args);
  return result;
}

}  // extern "C"
