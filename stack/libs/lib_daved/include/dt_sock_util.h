/*
 * Socket helpers of the utility library.
 *
 * dt_sendto_segments sends a buffer larger than one datagram as consecutive
 * datagrams of at most `segment` bytes each, for peers that reassemble by
 * order of arrival.
 */
#ifndef DT_SOCK_UTIL_H
#define DT_SOCK_UTIL_H

#include <stddef.h>

#include "aud_error.h"
#include "aud_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * *len: bytes to send on entry; on return the total sent, or on the first
 * failure the bytes sent before it (whose code is returned). A segment size
 * of 0: AUD_ERR_INVALIDPARAMETER.
 */
aud_error_t dt_sendto_segments(aud_socket_t sock, const void *buf, size_t *len, const aud_sockaddr *to,
                               size_t segment);

#ifdef __cplusplus
}
#endif

#endif /* DT_SOCK_UTIL_H */
