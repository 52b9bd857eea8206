// Reading the requests a simulated device receives.
#include "arcp_bodies.h"

#include <algorithm>
#include <cstring>

namespace arcp_bodies {

namespace {

// Does no bounds check: the caller must already know that at + 1 lies inside the message.
uint16_t be16(const Bytes &m, size_t at) {
  return uint16_t((m[at] << 8) | m[at + 1]);
}

// A NUL-terminated text at `at`, which must lie at or above `lower` and end
// inside the message; offset 0 is none.
bool read_text(const Bytes &m, uint16_t at, size_t lower, std::optional<std::string> *out) {
  // No text (offset 0) and an empty text (offset of a NUL) stay distinct: the first leaves
  // nullopt, the second gives "".
  out->reset();
  if (at == 0) {
    return true;
  }
  if (at < lower || at >= m.size()) {
    return false;
  }
  const auto nul = std::find(m.begin() + at, m.end(), 0);
  if (nul == m.end()) {
    return false;
  }
  *out = std::string(m.begin() + at, nul);
  return true;
}

bool is_range_query(uint16_t op) {
  switch (op) {
    case 0x1F11:
    case 0x2000:
    case 0x2010:
    case 0x2020:
    case 0x2021:
    case 0x2022:
    case 0x2023:
    case 0x2032:
    case 0x2200:
    case 0x3000:
    case 0x3200:
    case 0x3210:
    case 0x3240:
      return true;
    default:
      return false;
  }
}

bool is_media_range_query(uint16_t op) {
  return op == 0x2400 || op == 0x2600 || op == 0x3400 || op == 0x3600 || op == 0x4100;
}

bool is_empty_request(uint16_t op) {
  switch (op) {
    case 0x0000:
    case 0x1000:
    case 0x1002:
    case 0x1003:
    case 0x1102:
    case 0x2320:
    case 0x3300:
    case 0x3320:
      return true;
    default:
      return false;
  }
}

// Byte 10 must be zero and byte 11 counts the 4-byte entries. The size must match exactly: 2
// ranges make 20 bytes.
bool read_ranges(const Bytes &m, Request &r) {
  if (m.size() < 12 || m[10] != 0 || m.size() != 12 + 4 * size_t{m[11]}) {
    return false;
  }
  for (size_t i = 0; i < m[11]; i++) {
    r.ranges.push_back({be16(m, 12 + 4 * i), be16(m, 14 + 4 * i)});
  }
  return true;
}

// Entries of 6 bytes start at 18 and 10 bytes of padding follow them. With 2 entries the message
// is 40 bytes: entries in 18 to 29, padding in 30 to 39.
bool read_media_ranges(const Bytes &m, Request &r) {
  // Has to come first, since byte 17 is read next.
  if (m.size() < 28) {
    return false;
  }
  const size_t n = m[17];
  if (m.size() != 28 + 6 * n ||
      std::any_of(m.begin() + 10, m.begin() + 17, [](uint8_t b) { return b != 0; })) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    const size_t at = 18 + 6 * i;
    r.media_ranges.push_back({be16(m, at), be16(m, at + 2), be16(m, at + 4)});
  }
  // What follows the entries is padding and must be zero.
  return std::all_of(m.begin() + 18 + 6 * n, m.end(), [](uint8_t b) { return b == 0; });
}

bool read_keys(const Bytes &m, Request &r) {
  // Byte 10 is not looked at. A count of 3 in byte 11 needs exactly 18 bytes.
  if (m.size() < 12 || m.size() != 12 + 2 * size_t{m[11]}) {
    return false;
  }
  for (size_t i = 0; i < m[11]; i++) {
    r.keys.push_back(be16(m, 12 + 2 * i));
  }
  return true;
}

bool read_label_changes(const Bytes &m, Request &r) {
  if (m.size() < 12) {
    return false;
  }
  const size_t capacity = m[10];
  const size_t count = m[11];
  // The table's end follows from its capacity, not from the entries in use, and texts must start
  // at or after it. Capacity 4 with count 1 puts the lowest text offset at 36.
  const size_t entries_end = 12 + 6 * capacity;
  if (count > capacity || entries_end > m.size()) {
    return false;
  }
  for (size_t i = 0; i < count; i++) {
    const size_t at = 12 + 6 * i;
    LabelChange c{be16(m, at), be16(m, at + 2), std::nullopt};
    // One bad text offset refuses the whole request, so a request is never applied in part.
    if (!read_text(m, be16(m, at + 4), entries_end, &c.text)) {
      return false;
    }
    r.labels.push_back(c);
  }
  return true;
}

bool read_resource_labels(const Bytes &m, Request &r) {
  // The fixed part is 20 bytes here, and the capacity and count sit in bytes 18 and 19. Bytes 12
  // to 15 and 17 are not checked.
  if (m.size() < 20 || m[10] != 0 || m[11] != 0 || m[16] != 6) {
    return false;
  }
  const size_t capacity = m[18];
  const size_t count = m[19];
  const size_t entries_end = 20 + 6 * capacity;
  if (count > capacity || entries_end > m.size()) {
    return false;
  }
  for (size_t i = 0; i < count; i++) {
    const size_t at = 20 + 6 * i;
    ResourceLabel l{be16(m, at), be16(m, at + 2), std::nullopt};
    if (!read_text(m, be16(m, at + 4), entries_end, &l.text)) {
      return false;
    }
    r.resource_labels.push_back(l);
  }
  return true;
}

}  // namespace

// Checks the header first, then lets the opcode choose the body reader. Entries read before a
// failure are dropped with the request, so callers get a complete request or nullopt.
std::optional<Request> read_request(const Bytes &m) {
  // The length test must come first, because be16() reads the header unchecked.
  if (m.size() < 10 || be16(m, 2) != m.size()) {
    return std::nullopt;
  }
  Request r;
  r.version = be16(m, 0);
  r.seq = be16(m, 4);
  r.opcode = be16(m, 6);
  r.status = be16(m, 8);
  if (r.status != 0) {
    return std::nullopt;
  }
  // Stays true for an opcode no branch knows. Its body is left unread and the request still counts
  // as valid, so the responder can answer "not supported".
  bool ok = true;
  if (is_range_query(r.opcode)) {
    ok = read_ranges(m, r);
  } else if (is_media_range_query(r.opcode)) {
    ok = read_media_ranges(m, r);
  } else if (r.opcode == 0x1100) {
    ok = read_keys(m, r);
  } else if (r.opcode == 0x2011 || r.opcode == 0x2013) {
    ok = read_label_changes(m, r);
  } else if (r.opcode == 0x2438) {
    ok = read_resource_labels(m, r);
  } else if (is_empty_request(r.opcode)) {
    ok = m.size() == 10;
  }
  return ok ? std::optional<Request>(r) : std::nullopt;
}

// An empty list names nothing.
bool ranges_name(const std::vector<Range> &ranges, uint16_t id) {
  for (const Range &r : ranges) {
    // {0, 5} names only 5, {5, 0} names 5 and above, and {5, 9} names 5 to 9. {0, 0} names only id
    // 0.
    if (r.first == 0 ? r.last == id : r.last == 0 ? id >= r.first : id >= r.first && id <= r.last) {
      return true;
    }
  }
  return false;
}

bool media_ranges_name(const std::vector<MediaRange> &ranges, uint16_t media_type, uint16_t id) {
  for (const MediaRange &r : ranges) {
    // {type, first, last}: first to last, last 0 meaning to the end; type 1
    // is every media type.
    if ((r.media_type == 1 || r.media_type == media_type) && id >= r.first && (r.last == 0 || id <= r.last)) {
      return true;
    }
  }
  return false;
}

}  // namespace arcp_bodies
