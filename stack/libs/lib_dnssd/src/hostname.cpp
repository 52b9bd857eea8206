// A host's IPv4 address by a bounded blocking multicast DNS lookup.
#include "dnssd_internal.h"

#include "dt_log.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace {

// Looks up one IPv4 address and blocks the calling thread until a reply or the deadline.
// dt_dnssd_gethostbyname_inet starts a DNS-SD query whose context is an Answer on its own stack,
// then dt_dnssd_sdref_process_one polls the query's socket and lets the library process one batch
// of input. That processing calls on_address, which fills the Answer, and the lookup then turns it
// into a result code. The query must be released before the Answer goes out of scope.
struct Answer {
  bool seen = false;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  uint16_t length = 0;
  uint8_t addr[4] = {};
};

void on_address(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err, const char *,
                uint16_t, uint16_t, uint16_t rdlen, const void *rdata, uint32_t, void *context) {
  auto *a = static_cast<Answer *>(context);
  // The first outcome wins, so later records in the same batch can't overwrite it. Removals lack
  // the Add flag and are skipped, but an error is kept whatever its flags.
  if (a->seen || (err == kDNSServiceErr_NoError && !(flags & kDNSServiceFlagsAdd))) {
    return;
  }
  a->seen = true;
  a->error = err;
  a->length = rdlen;
  // The length is stored even when it isn't 4, so the caller can report it; the bytes are copied
  // here because rdata belongs to the library.
  if (err == kDNSServiceErr_NoError && rdlen == 4) {
    std::memcpy(a->addr, rdata, 4);
  }
}

// Time left until the deadline, clamped to zero so that it is never negative.
aud_utime_t remaining(const aud_utime_t &deadline) {
  aud_utime_t now;
  aud_utime_get_for_timing(&now);
  aud_utime_t left = deadline;
  if (aud_utime_compare(&left, &now) <= 0) {
    return AUD_UTIME_ZERO;
  }
  aud_utime_sub(&left, &now);
  return left;
}

}  // namespace

extern "C" {

int dt_dnssd_sdref_process_one(DNSServiceRef ref, const aud_utime_t *timeout) {
  // A null timeout means half a second.
  const aud_utime_t wait = timeout != nullptr ? *timeout : aud_utime_t{0, 500000};
  aud_utime_t deadline;
  aud_utime_get_for_timing(&deadline);
  aud_utime_add(&deadline, &wait);
  const int fd = DNSServiceRefSockFD(ref);
  for (;;) {
    const aud_utime_t left = remaining(deadline);
    // Rounds up to whole milliseconds: 1 microsecond left gives 1, not 0, so the loop doesn't spin
    // through its last fraction of a millisecond.
    const int64_t ms = (static_cast<int64_t>(left.secs) * 1000000 + left.usecs + 999) / 1000;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n > 0) {
      // Called only once the socket is readable, since it would otherwise block past the deadline.
      // The 0 returned means input was processed, not that an answer arrived.
      DNSServiceProcessResult(ref);
      return 0;
    }
    const aud_utime_t after = remaining(deadline);
    const bool time_up = after.secs == 0 && after.usecs == 0;
    if (n < 0 && errno == EINTR) {
      if (time_up) {
        dt_log(DT_LOG_INFO, "%s: interrupted (%d.%06ld remains), timed out\n", __func__, 0, 0L);
        return DT_DNSSD_ERR_NOT_FOUND;
      }
      dt_log(DT_LOG_INFO, "%s: interrupted (%d.%06ld remains), restarting\n", __func__,
             static_cast<int>(after.secs), static_cast<long>(after.usecs));
      continue;
    }
    if (n < 0) {
      const int e = errno;
      dt_log(DT_LOG_ERROR, "%s: %s (%d)\n", __func__, std::strerror(e), e);
      return DT_DNSSD_ERR_OTHER;
    }
    if (time_up) {
      return DT_DNSSD_ERR_NOT_FOUND;
    }
    dt_log(DT_LOG_NOTICE, "%s: early return from wait (%d.%06ld remains), restarting\n", __func__,
           static_cast<int>(after.secs), static_cast<long>(after.usecs));
  }
}

aud_error_t dt_dnssd_gethostbyname_inet(const char *name, uint8_t addr[4], const aud_utime_t *timeout,
                                        int force_multicast) {
  if (name == nullptr || addr == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  Answer answer;
  DNSServiceRef ref = nullptr;
  const DNSServiceFlags flags = force_multicast ? kDNSServiceFlagsForceMulticast : 0;
  if (DNSServiceQueryRecord(&ref, flags, kDNSServiceInterfaceIndexAny, name, kDNSServiceType_A,
                            kDNSServiceClass_IN, on_address, &answer) != kDNSServiceErr_NoError) {
    return AUD_ERR_DNSSDFAIL;
  }
  // Stays in place when the wait fails, times out or brings no usable callback; addr is written
  // only on success.
  aud_error_t result = AUD_ERR_DNSSDFAIL;
  const int r = dt_dnssd_sdref_process_one(ref, timeout);
  if (r == 0 && answer.seen) {
    if (answer.error != kDNSServiceErr_NoError) {
      dt_log(DT_LOG_ERROR, "%s: MDNS error: %d\n", __func__, answer.error);
      result = AUD_ERR_NOTFOUND;
    } else if (answer.length != 4) {
      dt_log(DT_LOG_ERROR, "%s: bad rdata length %u (expected %u)\n", __func__, answer.length, 4u);
      result = AUD_ERR_NOTFOUND;
    } else {
      std::memcpy(addr, answer.addr, 4);
      result = AUD_SUCCESS;
    }
  } else if (r == DT_DNSSD_ERR_NOT_FOUND || r == 0) {
    dt_log(DT_LOG_INFO, "%s(\"%s\"): no record found\n", __func__, name);
  }
  // Reached on every path once the query has started, because the callback's context is the local
  // answer.
  DNSServiceRefDeallocate(ref);
  return result;
}

}  // extern "C"
