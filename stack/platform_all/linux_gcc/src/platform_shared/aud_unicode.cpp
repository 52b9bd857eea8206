/*
 * Copies a wide string into a byte buffer, as plain text when all its characters are below 128 and
 * otherwise as hex codes parted by spaces, cutting either form to fit.
 */
#include <cstdio>

#include "aud_string.h"

extern "C" void aud_wchar_print_to_ascii_or_hex(const wchar_t *ws, char *buf, size_t size) {
  if (!buf || size == 0) {
    return;
  }
  buf[0] = '\0';
  if (!ws) {
    return;
  }
  bool ascii = true;
  for (const wchar_t *p = ws; *p; ++p) {
    if (static_cast<uint32_t>(*p) >= 128) {
      ascii = false;
      break;
    }
  }
  size_t used = 0;
  if (ascii) {
    for (const wchar_t *p = ws; *p && used < size - 1; ++p) {
      buf[used++] = static_cast<char>(*p);
    }
    buf[used] = '\0';
    return;
  }
  const char *separator = "";
  for (const wchar_t *p = ws; *p && used < size - 1; ++p) {
    // Four hex digits at least per character: 'a' followed by U+00E9 gives "0061 00e9".
    const int n = std::snprintf(buf + used, size - used, "%s%04x", separator, static_cast<unsigned>(*p));
    if (n < 0) {
      break;
    }
    // snprintf returns the length it wanted, so a cut group can push used past size - 1; the loop
    // condition then ends the walk.
    used += static_cast<size_t>(n);
    separator = " ";
  }
}
