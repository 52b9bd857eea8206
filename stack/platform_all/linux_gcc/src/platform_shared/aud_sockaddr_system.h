// Conversion between aud_sockaddr, which carries a length byte of its own,
// and the system's socket-address records, which on Linux do not.
#pragma once

#include <sys/socket.h>

#include "aud_socket.h"

namespace aud_platform {

struct SystemAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// AUD_ERR_AFNOSUPPORT for an address of a family the system calls cannot
// take (unset), AUD_ERR_INVALIDPARAMETER for a local path that is not
// terminated inside its field.
aud_error_t to_system(const aud_sockaddr &addr, SystemAddress &out);

// An address of a family aud_sockaddr cannot hold becomes unset.
void from_system(const sockaddr *addr, socklen_t length, aud_sockaddr &out);

}  // namespace aud_platform
