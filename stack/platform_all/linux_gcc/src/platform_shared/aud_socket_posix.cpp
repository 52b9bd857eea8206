// Datagram sockets over the POSIX socket calls.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "aud_allocation_guard.h"
#include "aud_interface.h"
#include "aud_socket.h"
#include "aud_sockaddr_system.h"

namespace {

using aud_platform::SystemAddress;

// Call this directly after the failed call, before anything else can overwrite errno.
aud_error_t last_error() {
  return aud_error_from_system_error(errno);
}

// The result of unlink() is ignored because the file need not exist. Unnamed sockets have an empty
// path and are skipped.
void remove_local_path(const aud_sockaddr &addr) {
  if (addr.any.family == AF_UNIX && addr.local.path[0] != '\0') {
    unlink(addr.local.path);
  }
}

aud_error_t set_int_option(aud_socket_t sock, int level, int name, int value) {
  if (setsockopt(sock, level, name, &value, sizeof value) < 0) {
    return last_error();
  }
  return AUD_SUCCESS;
}

// Returns network byte order. Without an IPv4 interface the wildcard address leaves the choice of
// interface to the kernel.
uint32_t interface_address(const aud_interface *iface) {
  if (iface == nullptr || iface->address.any.family != AF_INET) {
    return htonl(INADDR_ANY);
  }
  return iface->address.inet.addr;
}

enum class Attach { bind, connect };

// Opens a datagram socket of the address's family and binds or connects it;
// on failure the socket is closed again and the handle left invalid.
aud_error_t open_attached(aud_socket_t *sock, const aud_sockaddr *addr, Attach how) {
  // The handle must be invalid on entry, or an open socket would be overwritten and leaked.
  // Callers therefore set it to AUD_SOCKET_INVALID first.
  if (sock == nullptr || aud_socket_is_valid(*sock) || addr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  SystemAddress sys;
  // Converted before the socket is opened, so that a bad address leaves nothing to close.
  aud_error_t result = aud_platform::to_system(*addr, sys);
  if (result != AUD_SUCCESS) {
    return result;
  }
  result = aud_socket_init_datagram(sock, addr->any.family);
  if (result != AUD_SUCCESS) {
    return result;
  }
  int rc;
  if (how == Attach::bind) {
    // bind() fails on a path that exists, be it left by an earlier run or created by
    // aud_sockaddr_set_unix_path() to reserve the name.
    remove_local_path(*addr);
    rc = bind(*sock, sys.get(), sys.length);
  } else {
    // The path of a local address we connect to belongs to its server.
    rc = connect(*sock, sys.get(), sys.length);
  }
  if (rc < 0) {
    // Read before close(), which may change errno.
    result = last_error();
    close(*sock);
    *sock = AUD_SOCKET_INVALID;
  }
  return result;
}

}  // namespace

extern "C" {

int aud_socket_is_valid(aud_socket_t sock) {
  return sock >= 0;
}

// Local sockets take protocol 0 because IPPROTO_UDP belongs to the internet families. On failure
// the handle holds the negative result of socket() and so still counts as invalid.
aud_error_t aud_socket_init_datagram(aud_socket_t *sock, int family) {
  if (sock == nullptr || aud_socket_is_valid(*sock)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *sock = socket(family, SOCK_DGRAM, family == AF_UNIX ? 0 : IPPROTO_UDP);
  if (*sock < 0) {
    return last_error();
  }
  return AUD_SUCCESS;
}

aud_error_t aud_socket_bind_datagram(aud_socket_t *sock, const aud_sockaddr *addr) {
  return open_attached(sock, addr, Attach::bind);
}

aud_error_t aud_socket_connect_datagram(aud_socket_t *sock, const aud_sockaddr *addr) {
  return open_attached(sock, addr, Attach::connect);
}

// Binds a socket that the caller has already opened, for instance to set options first. Unlike
// open_attached(), a failure leaves the socket open and the caller still has to close it.
aud_error_t aud_socket_bind(aud_socket_t sock, const aud_sockaddr *addr) {
  if (!aud_socket_is_valid(sock) || addr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  SystemAddress sys;
  aud_error_t result = aud_platform::to_system(*addr, sys);
  if (result != AUD_SUCCESS) {
    return result;
  }
  remove_local_path(*addr);
  if (bind(sock, sys.get(), sys.length) < 0) {
    return last_error();
  }
  return AUD_SUCCESS;
}

aud_error_t aud_socket_close(aud_socket_t *sock) {
  if (sock == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!aud_socket_is_valid(*sock)) {
    // Closing an invalid handle succeeds, so a second close through the same variable does
    // nothing.
    return AUD_SUCCESS;
  }
  aud_sockaddr name;
  // The name has to be asked for while the socket is open. A local socket that only connected has
  // no name of its own, so its server's path is left alone.
  if (aud_socket_get_name(*sock, &name) == AUD_SUCCESS) {
    remove_local_path(name);
  }
  close(*sock);
  *sock = AUD_SOCKET_INVALID;
  return AUD_SUCCESS;
}

aud_error_t aud_socket_get_name(aud_socket_t sock, aud_sockaddr *addr) {
  if (!aud_socket_is_valid(sock) || addr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  SystemAddress sys;
  // Goes in as the room available and comes back as the size of the address written.
  sys.length = sizeof sys.storage;
  if (getsockname(sock, sys.get(), &sys.length) < 0) {
    return last_error();
  }
  aud_platform::from_system(sys.get(), sys.length, *addr);
  return AUD_SUCCESS;
}

aud_error_t aud_socket_set_blocking(aud_socket_t sock, int blocking) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) {
    return last_error();
  }
  // Changes one bit of the flags just read, so the other status flags survive.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(sock, F_SETFL, flags) < 0) {
    return last_error();
  }
  return AUD_SUCCESS;
}

aud_error_t aud_socket_set_reuse_address(aud_socket_t sock, int on) {
  // Only exactly 1 switches the option on; 2 or -1 switches it off.
  return set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, on == 1 ? 1 : 0);
}

aud_error_t aud_socket_set_reuse_port(aud_socket_t sock, int on) {
  aud_error_t result = set_int_option(sock, SOL_SOCKET, SO_REUSEPORT, on == 1 ? 1 : 0);
  // A kernel that does not know the option is reported as lacking the feature, which callers can
  // tell from a real failure.
  return result == AUD_ERR_NOPROTOOPT ? AUD_ERR_NOTSUPPORTED : result;
}

aud_error_t aud_socket_set_multicast_loopback(aud_socket_t sock, int on) {
  unsigned char value = on == 1 ? 1 : 0;
  if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value) < 0) {
    return last_error();
  }
  return AUD_SUCCESS;
}

aud_error_t aud_socket_set_multicast_interface(aud_socket_t sock, const aud_interface *iface) {
  in_addr addr{};
  addr.s_addr = interface_address(iface);
  if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) < 0) {
    return last_error();
  }
  return AUD_SUCCESS;
}

aud_error_t aud_socket_add_membership(aud_socket_t sock, uint32_t group, const aud_interface *iface) {
  // The group is in network byte order, as aud_inaddr_is_multicast() expects. Other addresses are
  // refused before the kernel is asked.
  if (!aud_inaddr_is_multicast(group)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interface_address(iface);
  if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) < 0) {
    return last_error();
  }
  return AUD_SUCCESS;
}

// Makes the kernel attach the TTL and IP_PKTINFO control messages that
// aud_socket_recv_destination() reads. Without them that call can report only the sender. Any
// non-zero value switches both on.
aud_error_t aud_socket_set_recv_destination(aud_socket_t sock, int on) {
  int value = on != 0 ? 1 : 0;
  aud_error_t result = set_int_option(sock, IPPROTO_IP, IP_RECVTTL, value);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return set_int_option(sock, IPPROTO_IP, IP_PKTINFO, value);
}

aud_error_t aud_socket_recv(aud_socket_t sock, void *buf, size_t *len) {
  return aud_socket_recvfrom(sock, buf, len, nullptr);
}

// On entry *len is the room in buf, on success the bytes received; a failure leaves it alone. The
// rest of a datagram longer than the buffer is discarded without an error.
aud_error_t aud_socket_recvfrom(aud_socket_t sock, void *buf, size_t *len, aud_sockaddr *from) {
  if (!aud_socket_is_valid(sock) || buf == nullptr || len == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  SystemAddress sys;
  sys.length = sizeof sys.storage;
  ssize_t got = recvfrom(sock, buf, *len, 0, from != nullptr ? sys.get() : nullptr,
                         from != nullptr ? &sys.length : nullptr);
  if (got < 0) {
    return last_error();
  }
  *len = static_cast<size_t>(got);
  if (from != nullptr) {
    aud_platform::from_system(sys.get(), sys.length, *from);
  }
  return AUD_SUCCESS;
}

aud_error_t aud_socket_send(aud_socket_t sock, const void *buf, size_t *len) {
  if (!aud_socket_is_valid(sock) || buf == nullptr || len == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE, which would
  // end the process by default.
  ssize_t sent = send(sock, buf, *len, MSG_NOSIGNAL);
  if (sent < 0) {
    return last_error();
  }
  *len = static_cast<size_t>(sent);
  return AUD_SUCCESS;
}

aud_error_t aud_socket_sendto(aud_socket_t sock, const void *buf, size_t *len, const aud_sockaddr *to) {
  if (!aud_socket_is_valid(sock) || buf == nullptr || len == nullptr || to == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  SystemAddress sys;
  aud_error_t result = aud_platform::to_system(*to, sys);
  if (result != AUD_SUCCESS) {
    return result;
  }
  ssize_t sent = sendto(sock, buf, *len, MSG_NOSIGNAL, sys.get(), sys.length);
  if (sent < 0) {
    return last_error();
  }
  *len = static_cast<size_t>(sent);
  return AUD_SUCCESS;
}

aud_error_t aud_socket_wait_for_read(aud_socket_t sock, const aud_utime_t *timeout) {
  // Waits on the local copy of the handle, so the marking of unready sockets never reaches the
  // caller's variable.
  return aud_sockets_wait_for_read(&sock, 1, timeout);
}

// poll() rather than select(): handles of 1024 and above, and invalid ones,
// must never index past an fd_set. What select() would report is kept: a
// socket in error counts as readable, and a closed handle fails the wait.
aud_error_t aud_sockets_wait_for_read(aud_socket_t *socks, unsigned n, const aud_utime_t *timeout) {
  return aud_platform::guard_allocation([&]() -> aud_error_t {
    if (socks == nullptr && n != 0) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    std::vector<pollfd> fds(n);
    for (unsigned i = 0; i < n; ++i) {
      // poll() skips negative handles and reports no events for them, so invalid entries are
      // allowed and simply stay invalid.
      fds[i].fd = socks[i];
      fds[i].events = POLLIN;
    }
    timespec limit{};
    // Left null when there is no time-out, which makes ppoll() wait without limit.
    const timespec *limit_ptr = nullptr;
    if (timeout != nullptr) {
      int64_t secs = timeout->secs + timeout->usecs / 1000000;
      int64_t usecs = timeout->usecs % 1000000;
      // ppoll() rejects negative nanoseconds, so a second is borrowed: 1 s and -250000 us become 0
      // s and 750000 us.
      if (usecs < 0) {
        secs -= 1;
        usecs += 1000000;
      }
      // A time-out already past polls once.
      if (secs < 0) {
        secs = 0;
        usecs = 0;
      }
      limit.tv_sec = static_cast<time_t>(secs);
      limit.tv_nsec = static_cast<long>(usecs * 1000);
      limit_ptr = &limit;
    }
    // ppoll() takes a timespec, which keeps the microseconds that poll() would lose to its
    // milliseconds.
    int ready = ppoll(fds.data(), fds.size(), limit_ptr, nullptr);
    if (ready < 0) {
      return last_error();
    }
    if (ready == 0) {
      return AUD_ERR_TIMEDOUT;
    }
    // A separate pass before the marking below, so that a closed handle fails the call with the
    // caller's array unchanged.
    for (const pollfd &p : fds) {
      if (p.revents & POLLNVAL) {
        return AUD_ERR_BADF;
      }
    }
    for (unsigned i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
        // The array is the result as well as the input: handles with nothing to read are
        // overwritten, so the caller must fill it again before the next wait.
        socks[i] = AUD_SOCKET_INVALID;
      }
    }
    return AUD_SUCCESS;
  });
}

}  // extern "C"
