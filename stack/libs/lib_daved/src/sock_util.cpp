/*
 * Sends a buffer as consecutive datagrams and stops at the first failed send: 2500 bytes with a
 * segment of 1000 go out as 1000, 1000 and 500. A length of 0 sends nothing and succeeds.
 */
#include "dt_sock_util.h"

extern "C" aud_error_t dt_sendto_segments(aud_socket_t sock, const void *buf, size_t *len,
                                          const aud_sockaddr *to, size_t segment) {
  if (!len || (!buf && *len > 0) || segment == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const auto *bytes = static_cast<const unsigned char *>(buf);
  const size_t total = *len;
  size_t sent = 0;
  while (sent < total) {
    size_t chunk = total - sent < segment ? total - sent : segment;
    const aud_error_t result = aud_socket_sendto(sock, bytes + sent, &chunk, to);
    if (result != AUD_SUCCESS) {
      *len = sent;
      return result;
    }
    // The send gets chunk by address, so progress follows what it left there.
    sent += chunk;
  }
  *len = sent;
  return AUD_SUCCESS;
}
