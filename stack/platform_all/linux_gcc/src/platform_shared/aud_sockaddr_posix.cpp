// Socket addresses: IPv4 address and port, or a local socket path.
#include <arpa/inet.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aud_allocation_guard.h"
#include "aud_interface.h"
#include "aud_socket.h"
#include "aud_sockaddr_system.h"

namespace {

// Goes into the record's length byte for IPv4, where aud_sockaddr_equal() takes it as the number
// of bytes to compare.
constexpr uint8_t inet_length = 16;
// Added to the path's length to give the length byte of a local address: "/tmp/a" has 6 characters
// and is stored as 9.
constexpr uint8_t unix_length_extra = 3;

// Without a terminator this returns the size of the whole field, so callers must bound the result
// before they rely on it.
size_t path_length(const aud_sockaddr &addr) {
  return strnlen(addr.local.path, sizeof addr.local.path);
}

// mkstemp() on "<dir>/sXXXXXX"; the file is created so that the name stays
// ours, and closed at once.
aud_error_t make_unique_file(const char *dir, std::string &out) {
  std::string name;
  // The 9 is the eight characters of "/sXXXXXX" plus a terminator.
  name.reserve(std::strlen(dir) + 9);
  name.append(dir).append("/sXXXXXX");
  // mkstemp() overwrites the six X in place, so it needs the string's own writable buffer.
  int fd = mkstemp(name.data());
  if (fd < 0) {
    return AUD_ERR_NODATA;
  }
  // The empty file stays on disk. bind() refuses a path that exists, so the socket code unlinks it
  // just before binding.
  close(fd);
  out = std::move(name);
  return AUD_SUCCESS;
}

}  // namespace

namespace aud_platform {

aud_error_t to_system(const aud_sockaddr &addr, SystemAddress &out) {
  out = SystemAddress{};
  if (addr.any.family == AF_INET) {
    auto *in = reinterpret_cast<sockaddr_in *>(&out.storage);
    in->sin_family = AF_INET;
    // Port and address are kept in network byte order in the record, so both are copied unswapped.
    in->sin_port = addr.inet.port;
    in->sin_addr.s_addr = addr.inet.addr;
    out.length = sizeof(sockaddr_in);
    return AUD_SUCCESS;
  }
  if (addr.any.family == AF_UNIX) {
    auto *un = reinterpret_cast<sockaddr_un *>(&out.storage);
    un->sun_family = AF_UNIX;
    // A record filled by hand may use the whole field without a terminator;
    // its path is then unknown, and reading on would leave the record.
    size_t len = path_length(addr);
    if (len > AUD_SOCKADDR_UNIX_PATH_MAX) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    std::memcpy(un->sun_path, addr.local.path, len);
    // The 1 counts the terminator, which the zeroed storage already holds. For "/tmp/a" the length
    // is 2 + 6 + 1 = 9.
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
    return AUD_SUCCESS;
  }
  return AUD_ERR_AFNOSUPPORT;
}

void from_system(const sockaddr *addr, socklen_t length, aud_sockaddr &out) {
  // Cleared first, so that each early return or unknown family leaves the address unset.
  aud_sockaddr_init_null(&out);
  if (addr == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return;
  }
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    aud_sockaddr_init_inet(&out, in->sin_addr.s_addr, ntohs(in->sin_port));
  } else if (addr->sa_family == AF_UNIX) {
    const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
    // This cannot wrap: the length was checked to cover the family field, and sun_path starts
    // right after it. The scan below needs the bound because the kernel may hand back a path that
    // has no terminator.
    size_t room = length - offsetof(sockaddr_un, sun_path);
    if (room > sizeof un->sun_path) {
      room = sizeof un->sun_path;
    }
    out.any.family = AF_UNIX;
    // An unnamed or abstract socket has no path that this record can hold.
    size_t len = un->sun_path[0] == '\0' ? 0 : strnlen(un->sun_path, room);
    if (len > AUD_SOCKADDR_UNIX_PATH_MAX) {
      len = AUD_SOCKADDR_UNIX_PATH_MAX;
    }
    std::memcpy(out.local.path, un->sun_path, len);
    out.any.len = static_cast<uint8_t>(len + unix_length_extra);
  }
}

}  // namespace aud_platform

extern "C" {

aud_error_t aud_sockaddr_init_null(aud_sockaddr *addr) {
  if (addr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(addr, 0, sizeof *addr);
  return AUD_SUCCESS;
}

// Family 0 is a caller's mistake, while any other family but IPv4 is reported as unsupported,
// since only IPv4 has a wildcard address here.
aud_error_t aud_sockaddr_init_unspec(aud_sockaddr *addr, int family, uint16_t port) {
  if (addr == nullptr || family == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (family != AF_INET) {
    return AUD_ERR_NOTSUPPORTED;
  }
  return aud_sockaddr_init_inet(addr, htonl(INADDR_ANY), port);
}

aud_error_t aud_sockaddr_init(aud_sockaddr *addr, int family, const char *dotted, uint16_t port) {
  if (addr == nullptr || family == 0 || dotted == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (family != AF_INET) {
    return AUD_ERR_NOTSUPPORTED;
  }
  uint32_t inaddr = 0;
  if (aud_inet_aton(dotted, &inaddr) != AUD_SUCCESS) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return aud_sockaddr_init_inet(addr, inaddr, port);
}

// Takes the address in network byte order but the port in host order. The record is zeroed first
// so that unused bytes cannot upset the bytewise comparison in aud_sockaddr_equal().
aud_error_t aud_sockaddr_init_inet(aud_sockaddr *addr, uint32_t inaddr, uint16_t port) {
  if (addr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->inet.len = inet_length;
  addr->inet.family = AF_INET;
  addr->inet.port = htons(port);
  addr->inet.addr = inaddr;
  return AUD_SUCCESS;
}

aud_error_t aud_sockaddr_init_inaddr(aud_sockaddr *addr, const struct in_addr *inaddr, uint16_t port) {
  if (inaddr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return aud_sockaddr_init_inet(addr, inaddr->s_addr, port);
}

aud_error_t aud_sockaddr_init_unix(aud_sockaddr *addr, const char *path) {
  if (addr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(addr, 0, sizeof *addr);
  // Must be set before the call below, which refuses a record of any other family.
  addr->any.family = AF_UNIX;
  return aud_sockaddr_set_unix_path(addr, path);
}

// A null or empty path becomes a new unique file in /tmp, an absolute path is taken as it is, and
// a relative one is put behind the working directory: "a.sock" in /run gives "/run/a.sock". The
// record is changed only after the result is known to fit, so a failure keeps the old path.
aud_error_t aud_sockaddr_set_unix_path(aud_sockaddr *addr, const char *path) {
  return aud_platform::guard_allocation([&]() -> aud_error_t {
    if (addr == nullptr || addr->any.family != AF_UNIX) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    std::string full;
    if (path == nullptr || path[0] == '\0') {
      aud_error_t result = make_unique_file("/tmp", full);
      if (result != AUD_SUCCESS) {
        return result;
      }
    } else if (path[0] == '/') {
      full = path;
    } else {
      std::array<char, PATH_MAX> cwd{};
      if (getcwd(cwd.data(), cwd.size()) == nullptr) {
        return aud_error_from_system_error(errno);
      }
      full.append(cwd.data()).append("/").append(path);
    }
    if (full.size() > AUD_SOCKADDR_UNIX_PATH_MAX) {
      return AUD_ERR_TRUNCATED;
    }
    // Clearing the whole field supplies the terminator and removes the tail of a longer earlier
    // path.
    std::memset(addr->local.path, 0, sizeof addr->local.path);
    std::memcpy(addr->local.path, full.data(), full.size());
    addr->local.len = static_cast<uint8_t>(full.size() + unix_length_extra);
    return AUD_SUCCESS;
  });
}

aud_error_t aud_get_prefixed_unique_unix_path(const char *dir, char *buf, size_t size) {
  return aud_platform::guard_allocation([&]() -> aud_error_t {
    if (dir == nullptr || dir[0] == '\0' || buf == nullptr) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    // Checked before the file is created, so a buffer that is too small leaves nothing on disk.
    // For "/run" the caller needs 4 + 9 = 13 bytes.
    if (size < std::strlen(dir) + 9) {
      return AUD_ERR_NOBUFS;
    }
    std::string name;
    aud_error_t result = make_unique_file(dir, name);
    if (result != AUD_SUCCESS) {
      return result;
    }
    std::memcpy(buf, name.c_str(), name.size() + 1);
    return AUD_SUCCESS;
  });
}

// The result points into the record, so it lives only as long as addr and changes with it.
const char *aud_sockaddr_unix_path(const aud_sockaddr *addr) {
  if (addr == nullptr || addr->any.family != AF_UNIX) {
    return nullptr;
  }
  return addr->local.path;
}

aud_error_t aud_sockaddr_set_port(aud_sockaddr *addr, uint16_t port) {
  if (addr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (addr->any.family != AF_INET) {
    return AUD_ERR_AFNOSUPPORT;
  }
  addr->inet.port = htons(port);
  return AUD_SUCCESS;
}

// 0 means either a port of zero or an address that has no port.
uint16_t aud_sockaddr_port(const aud_sockaddr *addr) {
  if (addr == nullptr || addr->any.family != AF_INET) {
    return 0;
  }
  return ntohs(addr->inet.port);
}

int aud_inaddr_is_multicast(uint32_t inaddr) {
  return (ntohl(inaddr) & 0xf0000000u) == 0xe0000000u;
}

int aud_sockaddr_is_multicast(const aud_sockaddr *addr) {
  return addr != nullptr && addr->any.family == AF_INET && aud_inaddr_is_multicast(addr->inet.addr);
}

char *aud_sockaddr_to_string(const aud_sockaddr *addr, char *buf, unsigned size) {
  if (buf == nullptr || size == 0) {
    return buf;
  }
  // Terminated before anything else, so null, unset or unprintable addresses give an empty string.
  buf[0] = '\0';
  if (addr == nullptr) {
    return buf;
  }
  if (addr->any.family == AF_UNIX) {
    std::snprintf(buf, size, "%.*s", static_cast<int>(path_length(*addr)), addr->local.path);
  } else if (addr->any.family == AF_INET && size >= 16) {
    if (aud_inet_ntoa(addr->inet.addr, buf, size) != nullptr) {
      size_t used = std::strlen(buf);
      std::snprintf(buf + used, size - used, ":%u (len=%u)", static_cast<unsigned>(ntohs(addr->inet.port)),
                    static_cast<unsigned>(addr->inet.len));
    }
  }
  return buf;
}

int aud_sockaddr_equal(const aud_sockaddr *a, const aud_sockaddr *b) {
  // An unset address equals nothing, not even another unset one.
  if (a == nullptr || b == nullptr || a->any.family == 0 || b->any.family == 0) {
    return 0;
  }
  if (a->any.family == AF_UNIX && b->any.family == AF_UNIX) {
    // Local addresses are compared by path alone; their length bytes play no part.
    return std::strncmp(a->local.path, b->local.path, sizeof a->local.path) == 0;
  }
  size_t len = a->any.len;
  // The length byte may come from a record filled by hand, so it is capped to keep the comparison
  // inside the record.
  if (len > sizeof a->bytes) {
    len = sizeof a->bytes;
  }
  return std::memcmp(a->bytes, b->bytes, len) == 0;
}

}  // extern "C"
