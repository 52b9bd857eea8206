/*
 * Socket watches of an event loop.
 *
 * A component that owns a socket registers a watch for reading, writing or
 * exceptional conditions and is called back when the socket is ready. Add a
 * watch with AUD_SOCKET_UPDATE_NEW and remove it with a null callback and
 * AUD_SOCKET_UPDATE_EXISTING:
 *
 *   aud_event_loop_socket_update(loop, fd, AUD_SOCKET_EVENT_READ, on_readable, client,
 * AUD_SOCKET_UPDATE_NEW);
 *   ...
 *   aud_event_loop_socket_update(loop, fd, AUD_SOCKET_EVENT_READ, NULL, NULL, AUD_SOCKET_UPDATE_EXISTING);
 *
 * The runtime driver collects the watched sockets into 1024-bit sets
 * (aud_event_loop_sockets_get), the host waits, and the ready sets come back
 * through aud_event_loop_process_socket_fds; additions and removals made by
 * callbacks during that dispatch are applied by
 * aud_event_loop_process_sockets_done. A watch added by a callback is served
 * from the next step on; a removed one is not called again.
 */
#ifndef AUD_EVENT_SOCKET_H
#define AUD_EVENT_SOCKET_H

#include "aud_event_loop.h"

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_event_loop aud_event_loop;
typedef struct aud_event_loop_count aud_event_loop_count;
typedef struct aud_fdset_ref aud_fdset_ref;

enum { AUD_SOCKET_EVENT_READ = 0, AUD_SOCKET_EVENT_WRITE = 1, AUD_SOCKET_EVENT_EXCEPT = 2 };

enum {
  AUD_SOCKET_UPDATE_ANY = 0,      /* add, replace or remove as needed */
  AUD_SOCKET_UPDATE_EXISTING = 1, /* the watch must exist */
  AUD_SOCKET_UPDATE_NEW = 2       /* the watch must not exist */
};

/* cause is always AUD_EVENT_CAUSE_FIRED. */
typedef void (*aud_socket_event_fn)(unsigned cause, int fd, unsigned type, void *user);

/*
 * Adds, replaces (non-null fn) or removes (null fn) the watch of (fd, type).
 * AUD_ERR_ALREADY: mode NEW and the watch exists; AUD_ERR_NOTFOUND: mode
 * EXISTING and it does not; AUD_ERR_INVALIDPARAMETER: type above 2 or fd -1.
 */
aud_error_t aud_event_loop_socket_update(aud_event_loop *loop, int fd, unsigned type, aud_socket_event_fn fn,
                                         void *user, unsigned mode);

/*
 * Adds every socket watched for type to the set (which is not cleared first).
 * A socket above 1023 is left out and the result is AUD_ERR_TRUNCATED.
 */
aud_error_t aud_event_loop_sockets_get(aud_event_loop *loop, unsigned type, aud_fdset_ref *set);

/*
 * Calls the watches of type whose sockets are set in the ready set, clearing
 * the bit of each socket that has a watch.
 */
aud_error_t aud_event_loop_process_socket_fds(aud_event_loop *loop, unsigned type, aud_fdset_ref *ready,
                                              aud_event_loop_count *stats);

/* Applies the additions and removals made during dispatch. */
aud_error_t aud_event_loop_process_sockets_done(aud_event_loop *loop);

/* Switches the loop's internal wait to the poll tracker (no socket limit). */
aud_error_t aud_event_loop_sockets__use_poll(aud_event_loop *loop);

/*
 * Switches the loop's internal wait to the epoll tracker (no socket limit;
 * the wait costs what is ready, not what is watched).
 */
aud_error_t aud_event_loop_sockets__use_epoll(aud_event_loop *loop);

#ifdef __cplusplus
}
#endif

#endif /* AUD_EVENT_SOCKET_H */
