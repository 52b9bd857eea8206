/*
 * Checks, compares and copies names held in fixed-size buffers, ignoring letter case when
 * comparing. The validity test and daved_name_copy refuse '.', '=' and '@'; the advertised name
 * copy and daved_name_update do not look for them. In the copy functions a null source is no error
 * and empties the destination.
 */
#include <strings.h>

#include <cstring>

#include "aud_string.h"
#include "daved_types.h"

namespace {

bool is_forbidden_name_char(char c) {
  return c == '.' || c == '=' || c == '@';
}

}  // namespace

extern "C" int daved_name_is_valid_channel_or_label_name(const char *name) {
  if (!name) {
    return 0;
  }
  size_t len = 0;
  for (; name[len] != '\0'; ++len) {
    // The terminator ends the loop before this test, so a name of exactly DAVED_NAME_SIZE - 1
    // characters passes and one more fails.
    if (len == DAVED_NAME_SIZE - 1 || is_forbidden_name_char(name[len])) {
      return 0;
    }
  }
  return len > 0 ? 1 : 0;
}

extern "C" int daved_name_equals(const char *a, const char *b) {
  if (a == b) {
    return 1;
  }
  return a && b && strcasecmp(a, b) == 0 ? 1 : 0;
}

extern "C" aud_error_t daved_name_copy(daved_name_t dst, const char *src) {
  if (!dst) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!src) {
    dst[0] = '\0';
    return AUD_SUCCESS;
  }
  size_t i = 0;
  for (; src[i] != '\0'; ++i) {
    // Length is tested before content, so a forbidden character beyond the limit gives a truncated
    // name, while one within it empties dst.
    if (i == DAVED_NAME_SIZE - 1) {
      dst[i] = '\0';
      return AUD_ERR_TRUNCATED;
    }
    if (is_forbidden_name_char(src[i])) {
      dst[0] = '\0';
      return AUD_ERR_INVALIDDATA;
    }
    dst[i] = src[i];
  }
  dst[i] = '\0';
  return AUD_SUCCESS;
}

extern "C" aud_error_t daved_advertised_name_copy(daved_advertised_name_t dst, const char *src) {
  if (!dst) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!src) {
    dst[0] = '\0';
    return AUD_SUCCESS;
  }
  // aud_strlcpy returns the full source length, so a result as large as the buffer means the copy
  // was cut.
  return aud_strlcpy(dst, src, DAVED_ADVERTISED_NAME_SIZE) >= DAVED_ADVERTISED_NAME_SIZE ? AUD_ERR_TRUNCATED
                                                                                         : AUD_SUCCESS;
}

// Returns 1 only when dst was rewritten. A name that differs only in letter case is no change, and
// dst keeps its old spelling.
extern "C" int daved_name_update(daved_name_t dst, const char *src) {
  if (!dst) {
    return 0;
  }
  if (!src || src[0] == '\0') {
    if (dst[0] == '\0') {
      return 0;
    }
    dst[0] = '\0';
    return 1;
  }
  if (daved_name_equals(dst, src)) {
    return 0;
  }
  // A name longer than the buffer keeps its first 31 characters: when those
  // are what dst already holds, the same long name seen again is no change.
  daved_name_t updated;
  aud_strlcpy(updated, src, DAVED_NAME_SIZE);
  if (strcasecmp(updated, dst) == 0) {
    return 0;
  }
  std::memcpy(dst, updated, DAVED_NAME_SIZE);
  return 1;
}
