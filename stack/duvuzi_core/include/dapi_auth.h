/*
 * The Domain Manager's HTTPS client.
 *
 * Before it opens the TLS channel, the domain handler asks a Domain Manager
 * over HTTPS who it is and logs in, one request at a time:
 *
 *   identify  GET /dapi: the API version the server speaks and, from its
 *             certificate, its key fingerprint (the host identity);
 *   login     POST of the user name and password: the token, the channel's
 *             port and the channel's protocol version.
 *
 *   dapi_auth__new(env, &auth);
 *   dapi_auth__set_context(auth, me);
 *   dapi_auth__set_callback(auth, on_done);   on_done(me, DAPI_AUTH_RESULT_*)
 *   dapi_auth__set_domain_manager(auth, "ddm.example", 443);
 *   dapi_auth__identify(auth);                ... on_done(me, 0)
 *   dapi_auth__login(auth, user, password);   ... on_done(me, 0)
 *   dapi_auth__get_login_token(auth, &token, &length);
 *
 * Transfers run on libcurl's multi interface driven by the environment's
 * event loop (socket watches and one timer); nothing here blocks or sleeps.
 * The server's certificate is accepted when the platform trust store vouches
 * for it and it names the host, or else when it chains to the built-in CA
 * certificate; login also requires the key seen at identify. libcurl never
 * uses a proxy, never follows a redirect and speaks HTTP/1.1 only.
 *
 * Every function runs on the event loop's thread. The completion callback
 * runs there too, after the state has changed, and may run before identify
 * or login returns. The password and the token are wiped from memory when
 * they are no longer needed, and are never logged.
 */
#ifndef DAPI_AUTH_H
#define DAPI_AUTH_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dapi_auth dapi_auth;

typedef void (*dapi_auth_callback_fn)(void *context, unsigned int result);

enum {
  DAPI_AUTH_STATE_IDLE = 0,
  DAPI_AUTH_STATE_IDENTIFYING = 1,
  DAPI_AUTH_STATE_IDENTIFIED = 2,
  DAPI_AUTH_STATE_ACQUIRING_TOKEN = 3,
  DAPI_AUTH_STATE_TOKEN_ACQUIRED = 4
};

/* Results handed to the completion callback. */
enum {
  DAPI_AUTH_RESULT_SUCCESS = 0,
  DAPI_AUTH_RESULT_UNAUTHORISED = 1,
  DAPI_AUTH_RESULT_CONNECT_FAILED = 2,   /* also an HTTP status outside 200-299 */
  DAPI_AUTH_RESULT_CONNECTION_ERROR = 3, /* any other, a key-pin mismatch included */
  DAPI_AUTH_RESULT_TLS_HANDSHAKE_ERROR = 4,
  DAPI_AUTH_RESULT_CERTIFICATE_ERROR = 5,
  DAPI_AUTH_RESULT_MALFORMED_RESPONSE = 6,
  DAPI_AUTH_RESULT_NO_SUPPORTED_VERSION = 7,
  DAPI_AUTH_RESULT_NO_TRANSFER = 8 /* or no fingerprint, or no memory for the token */
};

/* How the server's certificate was accepted at identify. */
enum { DAPI_AUTH_VERIFY_NONE = 0, DAPI_AUTH_VERIFY_PLATFORM = 1, DAPI_AUTH_VERIFY_BUILTIN_CA = 2 };

/* Longest response body taken; a longer one fails the transfer. */
#define DAPI_AUTH_MAX_RESPONSE_SIZE (1024 * 1024)
/* Longest login token kept; a longer one fails the login as malformed. */
#define DAPI_AUTH_MAX_TOKEN_LENGTH 8192
/* Time-outs of one request: reaching the server, and the whole transfer. */
#define DAPI_AUTH_CONNECT_TIMEOUT_MS 10000
#define DAPI_AUTH_TRANSFER_TIMEOUT_MS 30000
/* Longest Domain Manager host name. */
#define DAPI_AUTH_MAX_HOST_LENGTH 253

aud_error_t dapi_auth__new(aud_env *env, dapi_auth **out);
/* Stops any transfer, wipes what it holds, frees and nulls *auth. */
void dapi_auth__delete(dapi_auth **auth);

aud_error_t dapi_auth__set_context(dapi_auth *auth, void *context);
/*
 * Replaces the time-outs of the requests started from now on (0 keeps the
 * default: DAPI_AUTH_CONNECT_TIMEOUT_MS, DAPI_AUTH_TRANSFER_TIMEOUT_MS).
 */
aud_error_t dapi_auth__set_timeouts(dapi_auth *auth, uint32_t connect_ms, uint32_t transfer_ms);
aud_error_t dapi_auth__set_callback(dapi_auth *auth, dapi_auth_callback_fn callback);

/*
 * Idle only. The host is an IPv4 literal or a name of letters, digits, '-',
 * '_' and '.' of at most 253 characters; anything else is AUD_ERR_INVALIDDATA.
 */
aud_error_t dapi_auth__set_domain_manager(dapi_auth *auth, const char *host, uint16_t port);
/* Either out may be null, not both; AUD_ERR_NOTSUPPORTED when no host is set. */
aud_error_t dapi_auth__get_domain_manager(dapi_auth *auth, const char **host, uint16_t *port);

aud_error_t dapi_auth__identify(dapi_auth *auth);
/* AUD_ERR_INVALIDSTATE before identify; AUD_ERR_FAULT for an unknown API version. */
aud_error_t dapi_auth__login(dapi_auth *auth, const char *user, const char *password);
/* In states 3 and 4: stops the transfer or wipes the token; back to identified. */
aud_error_t dapi_auth__clear_login(dapi_auth *auth);
aud_error_t dapi_auth__reset(dapi_auth *auth);

/* The state value itself (DAPI_AUTH_STATE_*); 0 for a null handle. */
int dapi_auth__get_state(dapi_auth *auth);

/*
 * State 2 or later. The key fingerprint seen at identify ("sha256//" and 44
 * base64 characters, owned by the handle); *length is the base64 length plus
 * one (45), not the text's length: compare the whole NUL-terminated text.
 */
aud_error_t dapi_auth__get_host_identity(dapi_auth *auth, const char **identity, uint32_t *length);
aud_error_t dapi_auth__get_verify_source(dapi_auth *auth, int *source);
aud_error_t dapi_auth__get_api_version(dapi_auth *auth, uint16_t *version);

/* State 4 only. The token stays owned by the handle. */
aud_error_t dapi_auth__get_login_token(dapi_auth *auth, const char **token, uint32_t *length);
aud_error_t dapi_auth__get_service_port(dapi_auth *auth, uint16_t *port);
aud_error_t dapi_auth__get_service_protocol_version(dapi_auth *auth, uint16_t *version);
aud_error_t dapi_auth__get_device_port(dapi_auth *auth, uint16_t *port);
/* The channel's host: the Domain Manager host itself. */
aud_error_t dapi_auth__get_service_host(dapi_auth *auth, const char **host);
/* Null and 0 when the login gave none. */
aud_error_t dapi_auth__get_graphql_url(dapi_auth *auth, const char **url, uint32_t *length);

/* The event-loop callbacks of a transfer. */
void dapi_auth__handle_socket_event(unsigned cause, int fd, unsigned type, void *user);
void dapi_auth__timer_fired(aud_event_cause_t cause, aud_timer_event *timer);

/*
 * Built-in trust anchors: the CA certificate (PEM) trusted for HTTPS when the
 * platform is not, and given to the TLS channel; and the key fingerprint of
 * version-1.0.x Domain Managers. They are public values, not secrets.
 */
const char *dapi_auth__get_ca_cert(void);
const char *dapi_auth__get_ddm_v1_fingerprint(void);
/* Replaces either (null restores the built-in value), for tests. */
void dapi_auth__set_builtin_trust_for_testing(const char *ca_pem, const char *v1_fingerprint);

#ifdef __cplusplus
}
#endif

#endif /* DAPI_AUTH_H */
