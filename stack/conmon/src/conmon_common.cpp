/*
 * Compares, counts and prints sets of endpoint addresses, and passes error text on to the audio
 * library. Comparing and printing both take their loop bound from the capped count, so a stored
 * count above CONMON_MAX_ENDPOINTS can't index past the array. No state is kept between calls; the
 * text goes into a buffer that the caller owns.
 */
#include "conmon_common.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// Subtracting two uint32_t values and returning an int would give the wrong sign for distant
// values, hence the explicit three-way result.
int compare_u32(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

extern "C" {

char *conmon_error_message(aud_error_t error, aud_errbuf_t buffer) {
  return aud_error_message(error, buffer);
}

uint16_t conmon_endpoint_addresses_count(const conmon_endpoint_addresses *addresses) {
  return addresses->count < CONMON_MAX_ENDPOINTS ? addresses->count : uint16_t{CONMON_MAX_ENDPOINTS};
}

int conmon_endpoint_addresses_compare(const conmon_endpoint_addresses *a,
                                      const conmon_endpoint_addresses *b) {
  if (a->count != b->count) {
    // Counts decide first, and uncapped: two sets whose counts both exceed the cap still differ
    // here.
    return int{a->count} - int{b->count};
  }
  const uint16_t count = conmon_endpoint_addresses_count(a);
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned bit = 1u << i;
    const bool a_valid = (a->valid_mask & bit) != 0;
    const bool b_valid = (b->valid_mask & bit) != 0;
    if (a_valid != b_valid) {
      return a_valid ? 1 : -1;
    }
    // The address orders as the number it is on the wire (network order).
    const int by_addr = compare_u32(ntohl(a->endpoints[i].addr), ntohl(b->endpoints[i].addr));
    if (by_addr != 0) {
      return by_addr;
    }
    const int by_port = compare_u32(a->endpoints[i].port, b->endpoints[i].port);
    if (by_port != 0) {
      return by_port;
    }
  }
  return 0;
}

char *conmon_endpoint_addresses_to_string(const conmon_endpoint_addresses *addresses, char *buffer,
                                          size_t size) {
  if (!buffer || size == 0) {
    return buffer;
  }
  buffer[0] = '\0';
  const uint16_t count = conmon_endpoint_addresses_count(addresses);
  if (count == 0) {
    std::snprintf(buffer, size, "[]");
    return buffer;
  }
  size_t used = 0;
  for (uint16_t i = 0; i < count; ++i) {
    char dotted[INET_ADDRSTRLEN];
    const in_addr addr = {addresses->endpoints[i].addr};
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    const int n = std::snprintf(buffer + used, size - used, "%c%s:%u", i == 0 ? '[' : ',', dotted,
                                unsigned{addresses->endpoints[i].port});
    // snprintf returns the length it wanted, so a result equal to the room left already means a
    // cut text.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      return buffer;  // full: the text stands cut
    }
    used += static_cast<size_t>(n);
  }
  std::snprintf(buffer + used, size - used, "]");
  return buffer;
}

}  // extern "C"
