/*
 * Builds DNS query packets in a buffer owned by the caller. dt_dns_packet_write_init must come
 * first: it zeroes the buffer and skips the header. Each question is then appended at the shared
 * position as labels, a zero byte, type and class, and the count in the header goes up. The
 * variadic form gathers its pieces and passes them to the list form, which moves the position back
 * when a question fails.
 */
#include "dt_dns_packet_write.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxLabel = 63;

bool put(dt_dns_packet_write *w, uint8_t byte) {
  if (w->position >= w->capacity) {
    return false;
  }
  w->buffer[w->position++] = byte;
  return true;
}

// Writes the labels of one piece; false when malformed or out of room.
bool write_piece(dt_dns_packet_write *w, const char *piece) {
  // The label is collected in a local array first because its length byte goes in front of it and
  // escapes make the length unknown until its end.
  const char *p = piece;
  while (*p != '\0') {
    uint8_t label[kMaxLabel + 1];
    size_t len = 0;
    while (*p != '\0' && *p != '.') {
      uint8_t byte = 0;
      if (*p == '\\') {
        // An escaped dot is data and does not end the label. The later digit tests stop at the
        // terminator, so a cut-off escape is never read past its end.
        if (p[1] == '.' || p[1] == '\\') {
          byte = static_cast<uint8_t>(p[1]);
          p += 2;
        } else if (p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9' && p[3] >= '0' && p[3] <= '9') {
          // "\046" gives byte 46, a dot inside the label, while "\300" is refused because it does
          // not fit in a byte.
          const int value = (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
          if (value > 255) {
            return false;
          }
          byte = static_cast<uint8_t>(value);
          p += 4;
        } else {
          return false;
        }
      } else {
        byte = static_cast<uint8_t>(*p++);
      }
      // Label lengths stop at 63 because DNS uses the top two bits of the length byte for other
      // purposes.
      if (len == kMaxLabel) {
        return false;
      }
      label[len++] = byte;
    }
    if (len == 0) {
      return false;  // an empty label inside a name
    }
    if (!put(w, static_cast<uint8_t>(len))) {
      return false;
    }
    for (size_t i = 0; i < len; ++i) {
      if (!put(w, label[i])) {
        return false;
      }
    }
    if (*p == '.') {
      ++p;  // a trailing dot ends the piece
    }
  }
  return true;
}

}  // namespace

extern "C" {

aud_error_t dt_dns_packet_write_init(dt_dns_packet_write *w, uint8_t *buffer, size_t length) {
  if (w == nullptr || buffer == nullptr || length == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(buffer, 0, length);
  w->buffer = buffer;
  w->capacity = length;
  // In a buffer shorter than the header the writer starts out full, so later additions return 0.
  w->position = length < kHeader ? length : kHeader;
  w->section = 0;
  w->qclass = 1;
  return AUD_SUCCESS;
}

size_t dns_packet_write_add_uint16(dt_dns_packet_write *w, uint16_t value) {
  // The subtraction is unsigned and relies on position never passing capacity.
  if (w == nullptr || w->buffer == nullptr || w->capacity - w->position < 2) {
    return 0;
  }
  w->buffer[w->position++] = static_cast<uint8_t>(value >> 8);
  w->buffer[w->position++] = static_cast<uint8_t>(value);
  return 2;
}

size_t dt_dns_packet_write_query_namelist_n(dt_dns_packet_write *w, uint16_t qtype, const char *const *pieces,
                                            size_t count) {
  if (w == nullptr || w->buffer == nullptr || w->section != 0 || w->capacity < kHeader ||
      w->position >= w->capacity) {
    return 0;
  }
  const uint64_t start = w->position;
  bool ok = true;
  for (size_t i = 0; ok && i < count; ++i) {
    const char *piece = pieces != nullptr ? pieces[i] : nullptr;
    if (piece == nullptr || piece[0] == '\0' || piece[0] == '.') {
      break;
    }
    ok = write_piece(w, piece);
  }
  // A whole name is at most 255 bytes, its final zero included.
  ok = ok && w->position - start < 255;
  // With no pieces the name is the root, just the zero byte. For the pieces "_netaudio-cmc._udp"
  // and "local" the name takes 14 + 5 + 6 + 1 = 26 bytes and the question 30.
  ok = ok && put(w, 0) && dns_packet_write_add_uint16(w, qtype) == 2 &&
       dns_packet_write_add_uint16(w, w->qclass) == 2;
  if (!ok) {
    w->position = start;
    return 0;
  }
  // Bytes 4 and 5 of the header hold the number of questions, big-endian. It is raised only once
  // the whole question is in place.
  const uint16_t questions = static_cast<uint16_t>((w->buffer[4] << 8 | w->buffer[5]) + 1);
  w->buffer[4] = static_cast<uint8_t>(questions >> 8);
  w->buffer[5] = static_cast<uint8_t>(questions);
  return static_cast<size_t>(w->position - start);
}

size_t dt_dns_packet_write_query_names(dt_dns_packet_write *w, unsigned qtype, ...) {
  const char *pieces[DT_DNS_PACKET_WRITE_MAX_PIECES];
  size_t count = 0;
  va_list args;
  va_start(args, qtype);
  while (count < DT_DNS_PACKET_WRITE_MAX_PIECES) {
    const char *piece = va_arg(args, const char *);
    // Stopping at the first null or empty piece keeps va_arg from reading past the end of the
    // list.
    if (piece == nullptr || piece[0] == '\0') {
      break;
    }
    pieces[count++] = piece;
  }
  va_end(args);
  return dt_dns_packet_write_query_namelist_n(w, static_cast<uint16_t>(qtype), pieces, count);
}

}  // extern "C"
