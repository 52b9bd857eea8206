/*
 * Parses unsigned numbers with strtoul() for two fixed widths. Both entry points use one helper
 * that checks the range at full width, then narrow the value, so a number too large is caught
 * before the cast can hide it.
 */
#include <cerrno>
#include <cstdlib>

#include "aud_string.h"

namespace {

// The upper limit comes before the lower one.
aud_error_t strto_with_range(const char *str, unsigned long *value, char **end, int base, unsigned long max,
                             unsigned long min) {
  char *stop = nullptr;
  // strtoul() sets errno on failure but does not clear it on success.
  errno = 0;
  *value = std::strtoul(str, &stop, base);
  const int err = errno;
  if (end) {
    *end = stop;
  }
  // glibc reports no error when not a single digit was read; reading nothing
  // is no data, never a valid 0.
  if (stop == str) {
    return AUD_ERR_NODATA;
  }
  if (*value != 0) {
    return (err != 0 || *value > max || *value < min) ? AUD_ERR_RANGE : AUD_SUCCESS;
  }
  return err != 0 ? AUD_ERR_NODATA : AUD_SUCCESS;
}

}  // namespace

extern "C" {

aud_error_t aud_strto_uint32_with_range(const char *str, uint32_t *out, char **end, int base, uint32_t max,
                                        uint32_t min) {
  if (!str) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  unsigned long value = 0;
  const aud_error_t result = strto_with_range(str, &value, end, base, max, min);
  if (out) {
    *out = static_cast<uint32_t>(value);
  }
  return result;
}

aud_error_t aud_strto_uint16_with_range(const char *str, uint16_t *out, char **end, int base, uint16_t max,
                                        uint16_t min) {
  if (!str) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  unsigned long value = 0;
  const aud_error_t result = strto_with_range(str, &value, end, base, max, min);
  // Written on errors too: 70000 gives AUD_ERR_RANGE and stores 4464, so check the result first.
  if (out) {
    *out = static_cast<uint16_t>(value);
  }
  return result;
}

}  // extern "C"
