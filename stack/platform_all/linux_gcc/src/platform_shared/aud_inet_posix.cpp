// IPv4 text conversions and name resolution for datagram sockets.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "aud_interface.h"
#include "aud_sockaddr_system.h"

namespace {

// getaddrinfo() returns codes from its own EAI_ range, not errno values, so they are matched by
// name here.
aud_error_t from_getaddrinfo_error(int code) {
  switch (code) {
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return AUD_ERR_NODATA;
    case EAI_AGAIN:
      return AUD_ERR_TRYAGAIN;
    case EAI_BADFLAGS:
      return AUD_ERR_INVALIDPARAMETER;
    case EAI_FAIL:
      return AUD_ERR_FAULT;
    case EAI_FAMILY:
    case EAI_SOCKTYPE:
      return AUD_ERR_NOTSUPPORTED;
    case EAI_MEMORY:
      return AUD_ERR_NOMEMORY;
    case EAI_NONAME:
    case EAI_SERVICE:
      return AUD_ERR_NOTFOUND;
    default:
      // EAI_SYSTEM lands here: getaddrinfo() then leaves the cause in errno, so no call that may
      // change errno can go between it and this line.
      return aud_error_from_system_error(errno);
  }
}

struct AddrinfoDeleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

}  // namespace

extern "C" {

aud_error_t aud_inet_aton(const char *text, uint32_t *addr) {
  in_addr parsed{};
  // On failure *addr keeps its old value.
  if (text == nullptr || addr == nullptr || inet_aton(text, &parsed) == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *addr = parsed.s_addr;
  return AUD_SUCCESS;
}

char *aud_inet_ntoa(uint32_t addr, char *buf, size_t size) {
  if (buf == nullptr || size < 16) {
    return nullptr;
  }
  const auto *b = reinterpret_cast<const unsigned char *>(&addr);
  std::snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

aud_error_t aud_sockaddr_init_dns_datagram(aud_sockaddr *out, int family, const char *host,
                                           const char *service) {
  if (out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(host, service, &hints, &found);
  if (rc != 0) {
    return from_getaddrinfo_error(rc);
  }
  std::unique_ptr<addrinfo, AddrinfoDeleter> results(found);
  for (const addrinfo *ai = results.get(); ai != nullptr; ai = ai->ai_next) {
    // Family 0 lets the resolver return IPv6 results too; they are passed over in favour of a
    // later IPv4 one. A family the caller named is not filtered.
    if (family == 0 && ai->ai_family != AF_INET) {
      continue;
    }
    // Converted into a local first, so *out changes only on success.
    aud_sockaddr converted;
    aud_platform::from_system(ai->ai_addr, ai->ai_addrlen, converted);
    // aud_sockaddr holds IPv4 and local addresses only.
    if (converted.any.family == 0) {
      return AUD_ERR_NOTSUPPORTED;
    }
    *out = converted;
    return AUD_SUCCESS;
  }
  // Reached when family is 0 and no result was IPv4.
  return AUD_ERR_NODATA;
}

}  // extern "C"
