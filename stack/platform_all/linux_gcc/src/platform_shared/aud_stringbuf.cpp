#include <cstdio>
#include <cstring>

#include "aud_string.h"

namespace {

// Where the next piece goes and how much room is left there, once the text
// has run past the buffer nothing more is written.
size_t room_left(const aud_stringbuf *sb) {
  return sb->len < sb->size ? sb->size - sb->len : 0;
}

}  // namespace

extern "C" {

void aud_stringbuf_init(aud_stringbuf *sb, char *buf, size_t size) {
  sb->buf = buf;
  sb->size = size;
  sb->len = 0;
  if (buf && size > 0) {
    buf[0] = '\0';
  }
}

int aud_stringbuf_append(aud_stringbuf *sb, const char *text) {
  if (!sb || !text) {
    return 0;
  }
  const size_t len = std::strlen(text);
  const size_t room = room_left(sb);
  if (room > 0 && sb->buf) {
    const size_t n = len < room - 1 ? len : room - 1;
    std::memcpy(sb->buf + sb->len, text, n);
    sb->buf[sb->len + n] = '\0';
  }
  sb->len += len;
  return sb->len < sb->size ? 1 : 0;
}

int aud_stringbuf_printf(aud_stringbuf *sb, const char *fmt, ...) {
  if (!sb || !fmt) {
    return 0;
  }
  const size_t room = room_left(sb);
  va_list args;
  va_start(args, fmt);
  const int n =
      std::vsnprintf(room > 0 && sb->buf ? sb->buf + sb->len : nullptr, sb->buf ? room : 0, fmt, args);
  va_end(args);
  if (n < 0) {
    return 0;
  }
  sb->len += static_cast<size_t>(n);
  return sb->len < sb->size ? 1 : 0;
}

}  // extern "C"
