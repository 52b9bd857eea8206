/*
 * Scans words and converts hex text in one forward pass, without allocating. The word helpers
 * share one test for white space, and both hex readers build each byte from two looked-up digits,
 * stopping at the first character that doesn't fit.
 */
#include <cctype>
#include <cstring>

#include "dt_text_util.h"

namespace {

// The cast matters: isspace is undefined for negative values other than EOF, which a plain char
// above 0x7F can give.
bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

extern "C" {

// Modifies s, so it can't be used on a literal. Feeding rest back in walks the text: "ab cd" gives
// "ab", then "cd", then null.
char *dt_get_next_word(char *s, char **rest) {
  if (!s) {
    return nullptr;
  }
  while (is_space(*s)) {
    ++s;
  }
  if (*s == '\0') {
    if (rest) {
      *rest = s;
    }
    return nullptr;
  }
  char *word = s;
  while (*s != '\0' && !is_space(*s)) {
    ++s;
  }
  // Steps over the separator just overwritten, but stays on the real terminator, so the next call
  // ends there.
  if (*s != '\0') {
    *s++ = '\0';
  }
  if (rest) {
    *rest = s;
  }
  return word;
}

const char *dt_str_skip_whitespace(const char *s) {
  while (is_space(*s)) {
    ++s;
  }
  return s;
}

char dt_str_skip_whitespace_char(const char *s) {
  return *dt_str_skip_whitespace(s);
}

size_t dt_str_prefix_len_non_whitespace(const char *s) {
  size_t n = 0;
  while (s[n] != '\0' && !is_space(s[n])) {
    ++n;
  }
  return n;
}

const char *dt_str_match_prefix(const char *s, const char *prefix) {
  if (!s || !prefix) {
    return nullptr;
  }
  const size_t len = std::strlen(prefix);
  if (len == 0 || std::strncmp(s, prefix, len) != 0) {
    return nullptr;
  }
  return s + len;
}

int dt_hexchar_to_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// "1A2" into three bytes gives 1A 20 00 and returns 3, while "1Ax" returns 1 and leaves the later
// bytes untouched.
unsigned dt_hex_to_bytes(const char *hex, uint8_t *out, size_t len) {
  if (!hex || !out) {
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    if (hex[0] == '\0') {
      std::memset(out + done, 0, len - done);
      return static_cast<unsigned>(len);
    }
    const int high = dt_hexchar_to_value(hex[0]);
    if (high < 0) {
      return static_cast<unsigned>(done);
    }
    if (hex[1] == '\0') {
      out[done] = static_cast<uint8_t>(high << 4);
      std::memset(out + done + 1, 0, len - done - 1);
      return static_cast<unsigned>(len);
    }
    const int low = dt_hexchar_to_value(hex[1]);
    if (low < 0) {
      return static_cast<unsigned>(done);
    }
    out[done++] = static_cast<uint8_t>((high << 4) | low);
    hex += 2;
  }
  return static_cast<unsigned>(done);
}

unsigned dt_hex_to_bytes_with_separator(const char *hex, uint8_t *out, size_t len, char sep) {
  if (!hex || !out) {
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    // The separator is expected only between bytes, so one after the last byte is never looked at.
    if (done > 0) {
      if (*hex != sep) {
        break;
      }
      ++hex;
    }
    const int high = dt_hexchar_to_value(hex[0]);
    if (high < 0) {
      break;
    }
    // hex[1] can be read because hex[0] was a digit, not the terminator; a terminator here fails
    // as a digit and ends the loop.
    const int low = dt_hexchar_to_value(hex[1]);
    if (low < 0) {
      break;
    }
    out[done++] = static_cast<uint8_t>((high << 4) | low);
    hex += 2;
  }
  return static_cast<unsigned>(done);
}

}  // extern "C"
