// Checked resolution of the offsets of a received message.
#include "dgcp.h"
#include "dt_log.h"

#include <cstring>

namespace {

// Turns offsets stored in a message into pointers, or null when a check fails.
// dgcp_offset_resolve_sized holds the general check of range, room and alignment; plain data,
// bounded strings and offset arrays go through it and add their own conditions.
// dgcp_offset_resolve_str_len makes its range check itself and logs under its own name. The end
// comes from the size field, so the buffer must really hold that many bytes.
const uint8_t *bytes(const dgcp_header *message) {
  return reinterpret_cast<const uint8_t *>(message);
}

// dgcp_get_string and dgcp_offset_array_resolve log under this name too, so a notice bearing it
// may come from any of the three.
constexpr const char *kResolveSized = "dgcp_offset_resolve_sized";
constexpr const char *kResolveStrLen = "dgcp_offset_resolve_str_len";

}  // namespace

extern "C" {

const uint8_t *dgcp_offset_resolve_sized(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound,
                                         size_t upper_bound, unsigned shift, size_t min_size,
                                         size_t *remaining) {
  const size_t position = dgcp_offset_value(offset);
  if (!message || position == 0) {
    return nullptr;
  }
  // Keeps offsets out of the header: position 8 is refused even when the caller gives no lower
  // bound.
  if (lower_bound < DGCP_HEADER_SIZE) {
    lower_bound = DGCP_HEADER_SIZE;
  }
  size_t end = dgcp_size(message);
  if (upper_bound != 0) {
    if (upper_bound <= lower_bound) {
      dt_log(DT_LOG_NOTICE, "%s: upper bound %zu < lower bound %zu\n", kResolveSized, upper_bound,
             lower_bound);
      return nullptr;
    }
    // An upper bound can only narrow the range: with a size of 100, a bound of 60 ends it at 60
    // and one of 200 leaves it at 100.
    if (upper_bound < end) {
      end = upper_bound;
    }
  }
  // Has to precede the room check, where end - position would wrap for a position past the end.
  if (position < lower_bound || position >= end) {
    dt_log(DT_LOG_NOTICE, "%s: offset %zu not in range %zu .. %zu\n", kResolveSized, position, lower_bound,
           end);
    return nullptr;
  }
  if (end - position < min_size) {
    dt_log(DT_LOG_NOTICE, "%s: max size %zu < min size %zu\n", kResolveSized, end - position, min_size);
    return nullptr;
  }
  // Alignment is counted from the message's first byte, not from the memory address. Shift 2 gives
  // mask 3, so 24 passes and 22 fails; a shift of 16 or more refuses every position and avoids an
  // oversized shift.
  const size_t mask = shift >= 16 ? 0xffff : (size_t{1} << shift) - 1;
  if ((position & mask) != 0) {
    dt_log(DT_LOG_NOTICE, "%s: offset %zu mismatched alignment %u (%zx)\n", kResolveSized, position, shift,
           mask);
    return nullptr;
  }
  if (remaining) {
    *remaining = end - position;
  }
  return bytes(message) + position;
}

const uint8_t *dgcp_offset_resolve(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound,
                                   unsigned shift, size_t min_size) {
  return dgcp_offset_resolve_sized(message, offset, lower_bound, 0, shift, min_size, nullptr);
}

const char *dgcp_get_string(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound,
                            size_t upper_bound, size_t *length) {
  size_t remaining = 0;
  const uint8_t *p = dgcp_offset_resolve_sized(message, offset, lower_bound, upper_bound, 0, 1, &remaining);
  if (!p) {
    return nullptr;
  }
  // The search stops at the narrowed end, so a NUL beyond the upper bound does not count even if
  // it lies inside the message.
  const void *nul = std::memchr(p, 0, remaining);
  if (!nul) {
    // The pointer's distance from the start plus the remaining bytes gives back the end that was
    // applied.
    dt_log(DT_LOG_NOTICE, "%s: string offset %u does not terminate within packet len %zu\n", kResolveSized,
           dgcp_offset_value(offset), static_cast<size_t>(p - bytes(message)) + remaining);
    return nullptr;
  }
  if (length) {
    *length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - p);
  }
  return reinterpret_cast<const char *>(p);
}

const char *dgcp_offset_resolve_str_len(const dgcp_header *message, dgcp_offset_t offset, size_t lower_bound,
                                        size_t *length) {
  const size_t position = dgcp_offset_value(offset);
  if (!message || position == 0) {
    return nullptr;
  }
  if (lower_bound < DGCP_HEADER_SIZE) {
    lower_bound = DGCP_HEADER_SIZE;
  }
  const size_t end = dgcp_size(message);
  if (position < lower_bound || position >= end) {
    dt_log(DT_LOG_NOTICE, "%s: offset %zu not in range %zu .. %zu\n", kResolveStrLen, position, lower_bound,
           end);
    return nullptr;
  }
  const uint8_t *p = bytes(message) + position;
  const void *nul = std::memchr(p, 0, end - position);
  if (!nul) {
    dt_log(DT_LOG_NOTICE, "%s: string offset %zu does not terminate within packet len %zu\n", kResolveStrLen,
           position, end);
    return nullptr;
  }
  // The length leaves out the NUL.
  if (length) {
    *length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - p);
  }
  return reinterpret_cast<const char *>(p);
}

const uint8_t *dgcp_offset_array_resolve(const dgcp_header *message, dgcp_offset_t offset,
                                         size_t lower_bound) {
  size_t remaining = 0;
  // Asks for 2-byte alignment and the two leading bytes, because the count must be readable before
  // the full length can be worked out.
  const uint8_t *p = dgcp_offset_resolve_sized(message, offset, lower_bound, 0, 1, 2, &remaining);
  if (!p) {
    return nullptr;
  }
  // Two leading bytes plus two for each offset: a count of 5 needs 12 bytes.
  const size_t needed = 2 + 2 * static_cast<size_t>(p[1]);
  if (remaining < needed) {
    dt_log(DT_LOG_NOTICE, "%s: max size %zu < min size %zu\n", kResolveSized, remaining, needed);
    return nullptr;
  }
  return p;
}

unsigned dgcp_offset_array_count(const uint8_t *offset_array) {
  return offset_array ? offset_array[1] : 0;
}

dgcp_offset_t dgcp_offset_array_entry(const uint8_t *offset_array, unsigned index) {
  // Past the count the result equals a stored "none", so it can be passed on to a resolver, which
  // answers null. The count was checked against the message only if the array came from
  // dgcp_offset_array_resolve.
  if (!offset_array || index >= offset_array[1]) {
    return 0;
  }
  return dgcp_offset_at(offset_array + 2 + 2 * index);
}

int dgcp_packet_validate_ptr(const dgcp_header *message, const void *pointer) {
  const uint8_t *p = static_cast<const uint8_t *>(pointer);
  if (p < bytes(message)) {
    return -1;
  }
  // A pointer equal to the end counts as past it, since no byte of the message lies there.
  return p >= dgcp_message_end(message) ? 1 : 0;
}

int dgcp_packet_object_is_valid(const dgcp_header *message, const void *pointer, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(pointer);
  const uint8_t *begin = bytes(message) + DGCP_HEADER_SIZE;
  const uint8_t *end = dgcp_message_end(message);
  // A pointer equal to the end passes here, so an object of length 0 is valid there and any longer
  // one fails below.
  if (!p || p < begin || p > end) {
    return 0;
  }
  // Compares with the room left instead of adding length to the pointer, which a huge length could
  // overflow.
  return length <= static_cast<size_t>(end - p) ? 1 : 0;
}

}  // extern "C"
