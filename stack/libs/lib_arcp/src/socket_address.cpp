// ARCP socket addresses: family, port and IPv4 or IPv6 address.
#include "arcp_channels.h"
#include "arcp_fields.h"

#include <cstring>

namespace {

// The address follows the family at byte 1 and the port at bytes 2 to 3.
constexpr size_t kAddress = 4;

// Returns 0 for an unknown family, which callers use as the test for one.
size_t address_bytes(uint8_t family) {
  switch (family) {
    case ARCP_SOCKADDR_FAMILY_INET:
      return 4;
    case ARCP_SOCKADDR_FAMILY_INET6:
      return 16;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

// IPv4 needs 8 bytes up to the message end and IPv6 needs 20. An unknown family is accepted with
// just 2 bytes, so its port and address must not be read; the readers below test the family for
// that reason.
const uint8_t *arcp_sockaddr_resolve(const dgcp_header *m, dgcp_offset_t offset, size_t lower_bound) {
  size_t remaining = 0;
  const uint8_t *a = dgcp_offset_resolve_sized(m, offset, lower_bound, 0, 2, 2, &remaining);
  if (!a) {
    return nullptr;
  }
  const size_t n = address_bytes(a[1]);
  if (n != 0 && remaining < kAddress + n) {
    return nullptr;
  }
  return a;
}

uint8_t arcp_sockaddr_family(const uint8_t *address) {
  return address ? address[1] : 0;
}

uint16_t arcp_sockaddr_port_raw(const uint8_t *address) {
  if (!address || address_bytes(address[1]) == 0) {
    return 0;
  }
  return dgcp_offset_at(address + 2);
}

uint32_t arcp_sockaddr_inaddr_raw(const uint8_t *address) {
  if (!address || address[1] != ARCP_SOCKADDR_FAMILY_INET) {
    return 0xFFFFFFFFu;
  }
  uint32_t raw;
  std::memcpy(&raw, address + kAddress, 4);
  return raw;
}

// Points into the message rather than to a copy, so it lasts no longer than the message does.
const uint8_t *arcp_sockaddr_in6addr(const uint8_t *address) {
  return address && address[1] == ARCP_SOCKADDR_FAMILY_INET6 ? address + kAddress : nullptr;
}

// Also returns 0 for null or an unknown family, so 0 does not prove that there is a nonzero
// address.
int arcp_sockaddr_is_zero_addr(const uint8_t *address) {
  const size_t n = address ? address_bytes(address[1]) : 0;
  if (n == 0) {
    return 0;
  }
  for (size_t i = 0; i < n; i++) {
    if (address[kAddress + i] != 0) {
      return 0;
    }
  }
  return 1;
}

// Takes address and port in the raw form that the readers above return, and copies them
// unconverted. Returns the new record's offset, or 0 if there was no room.
dgcp_offset_t arcp_sockaddr_alloc_inet(dgcp_packet *context, uint32_t inaddr_raw, uint16_t port_raw) {
  uint8_t *a = nullptr;
  const dgcp_offset_t offset = dgcp_offset_allocate(context, kAddress + 4, 2, &a);
  if (offset != 0) {
    a[1] = ARCP_SOCKADDR_FAMILY_INET;
    std::memcpy(a + 2, &port_raw, 2);
    std::memcpy(a + kAddress, &inaddr_raw, 4);
  }
  return offset;
}

}  // extern "C"
