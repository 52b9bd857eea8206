// Counted lists inside received bodies: how many 2-byte items of a claimed
// count fit between a place in the message and its end.
#ifndef LIB_ARCP_LISTS_H
#define LIB_ARCP_LISTS_H

#include "arcp_fields.h"

namespace lib_arcp {

inline unsigned fitting_words(const dgcp_header *m, const uint8_t *p, size_t at, unsigned count) {
  if (!fits(m, p, at, 0)) {
    return 0;
  }
  const size_t fit = static_cast<size_t>(dgcp_message_end(m) - p - at) / 2;
  return count < fit ? count : static_cast<unsigned>(fit);
}

// A count byte at count_at of entries of entry_size from entries_at,
// clamped to the entries that lie inside the message.
inline unsigned fitting_entries(const dgcp_header *m, size_t count_at, size_t entries_at, size_t entry_size) {
  const size_t size = dgcp_size(m);
  if (size <= count_at || size < entries_at) {
    return 0;
  }
  const unsigned count = base(m)[count_at];
  const size_t fit = (size - entries_at) / entry_size;
  return count < fit ? count : static_cast<unsigned>(fit);
}

// Bundles of both directions hold two lists of 2-byte items one after the
// other from lists_at, counted by the words at 12 and 14; how many of each
// fit (none of the second when the first does not fit whole).
inline unsigned bundle_first_list(const dgcp_header *m, const uint8_t *bundle, size_t lists_at) {
  return fitting_words(m, bundle, lists_at, dgcp_be16(bundle + 12));
}
inline unsigned bundle_second_list(const dgcp_header *m, const uint8_t *bundle, size_t lists_at) {
  const unsigned a = dgcp_be16(bundle + 12);
  if (bundle_first_list(m, bundle, lists_at) < a) {
    return 0;
  }
  return fitting_words(m, bundle, lists_at + 2 * size_t{a}, dgcp_be16(bundle + 14));
}

}  // namespace lib_arcp

#endif
