/*
 * The Domain Manager's message channel behind a flat interface.
 *
 * A tls_tcp_client holds one TLS connection over TCP at a time that carries
 * framed messages (a 12-byte header of sync word, type and length, then the
 * payload). The domain handler creates it with the channel's sync words,
 * gives it the CA certificates to trust, chooses how the server's
 * certificate is checked, connects it to the channel port that the HTTPS
 * login gave, and then sends and receives messages.
 *
 * The network I/O runs on a private thread; its results reach the owner
 * through an event queue whose signal socket the owner watches:
 *
 *   tls_tcp_client_new(env, 0xB91A3725, 0xB91A3726, &client);
 *   tls_tcp_client_set_user(client, me);
 *   tls_tcp_client_register_on_state_changed_cb(client, on_state);
 *   tls_tcp_client_register_on_message_cb(client, on_message);
 *   tls_tcp_client_initialise_from_buffer(client, ca_pem);
 *   tls_tcp_client_get_sockets(client, &sockets);   watch them for reading,
 *   tls_tcp_client_process(client, &sockets);       and call this when readable
 *   tls_tcp_client_connect(client, host, port);
 *
 * Every function runs on the owner's thread. State callbacks report 0
 * disconnected, 1 connecting, 2 connected; they and the message callbacks
 * come only from tls_tcp_client_process, tls_tcp_client_connect (connecting)
 * and tls_tcp_client_disconnect (disconnected). No callback follows
 * tls_tcp_client_delete, which may be called from inside a callback.
 */
#ifndef TLS_TCP_CLIENT_H
#define TLS_TCP_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "daved_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_env aud_env;
typedef struct tls_tcp_client tls_tcp_client;

/* States reported to the state callback. */
enum {
  TLS_TCP_CLIENT_STATE_DISCONNECTED = 0,
  TLS_TCP_CLIENT_STATE_CONNECTING = 1,
  TLS_TCP_CLIENT_STATE_CONNECTED = 2
};

typedef void (*tls_tcp_client_state_changed_fn)(tls_tcp_client *client, unsigned int state, void *user);
/* The payload is valid only during the call. */
typedef void (*tls_tcp_client_message_fn)(tls_tcp_client *client, unsigned int type, const uint8_t *payload,
                                          uint32_t length, void *user);

/* env is not used. AUD_ERR_FAULT when the client cannot be built. */
aud_error_t tls_tcp_client_new(aud_env *env, uint32_t receive_sync, uint32_t send_sync, tls_tcp_client **out);
/* Closes any connection without a state callback; nulls *client. */
void tls_tcp_client_delete(tls_tcp_client **client);

aud_error_t tls_tcp_client_set_user(tls_tcp_client *client, void *user);
void tls_tcp_client_register_on_state_changed_cb(tls_tcp_client *client, tls_tcp_client_state_changed_fn fn);
void tls_tcp_client_register_on_message_cb(tls_tcp_client *client, tls_tcp_client_message_fn fn);

/*
 * Trusts only the CA certificates of the PEM text. A certificate error
 * becomes an aud_error_t of its system error; AUD_ERR_FAULT for any other
 * failure; AUD_ERR_INVALIDSTATE while connecting or connected.
 */
aud_error_t tls_tcp_client_initialise_from_buffer(tls_tcp_client *client, const char *pem);

/* How the next connection checks the server; see TlsVerify.h. */
aud_error_t tls_tcp_client_set_pinned_public_key(tls_tcp_client *client, const char *fingerprint);
aud_error_t tls_tcp_client_set_use_native_trustchain(tls_tcp_client *client);
aud_error_t tls_tcp_client_clear_custom_verify_callback(tls_tcp_client *client);

/* Only when initialised and disconnected; otherwise nothing. */
void tls_tcp_client_connect(tls_tcp_client *client, const char *host, uint16_t port);
/*
 * Ends a connecting or connected channel: the I/O thread is stopped, queued
 * events are dropped and the state callback reports disconnected once, before
 * this returns. Otherwise nothing. AUD_ERR_INVALIDPARAMETER for null.
 */
aud_error_t tls_tcp_client_disconnect(tls_tcp_client *client);

/* Sent only while connected; dropped otherwise. */
void tls_tcp_client_enqueue_message(tls_tcp_client *client, unsigned int type, const uint8_t *payload,
                                    size_t length);

/* Non-zero remote: the server's end; zero: ours. AUD_ERR_NOTCONN unless connected. */
aud_error_t tls_tcp_client_get_address(tls_tcp_client *client, int remote, aud_sockaddr *out);

/* Adds the event queue's signal socket to the read set. */
aud_error_t tls_tcp_client_get_sockets(tls_tcp_client *client, daved_sockets *sockets);
/* Runs every queued event on this thread; the sockets are not looked at. */
aud_error_t tls_tcp_client_process(tls_tcp_client *client, daved_sockets *sockets);

#ifdef __cplusplus
}
#endif

#endif /* TLS_TCP_CLIENT_H */
