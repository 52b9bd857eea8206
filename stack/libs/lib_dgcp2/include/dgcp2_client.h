/*
 * DGCP version 2 client: one UDP link to a server on the local host.
 *
 * The client stamps a 16-bit sequence number into every datagram it sends,
 * matches responses to its request slot by that number, keeps the link alive
 * with keepalives in both directions and hands server events to its owner.
 * In connection mode CONNECT and DISCONNECT drive a state machine:
 * disconnected -> connecting (CONNECT sent) -> connected (answered with
 * status 1), back to disconnected on any other answer, on DISCONNECT, or when
 * the server is lost (no counted message for the receive interval, or a
 * connection reset). Everything runs on the thread that steps the event loop;
 * the callback runs inside dgcp2_client_process, a timer, or
 * dgcp2_client_request_send.
 *
 *   dgcp2_client *c = dgcp2_client_new(env, 1, DGCP2_FORMAT_2, 1);
 *   dgcp2_client_initialise(c, NULL, sock, 1, 0, NULL);
 *   dgcp2_client_set_keepalives(c, 0x1001, &ten_seconds, &thirty_one_seconds);
 *   dgcp2_client_set_event_cb(c, on_event);
 *   dgcp2_client_request *r;
 *   dgcp2_client_allocate_request(c, &r);
 *   dgcp2_message_init_request(dgcp2_client_request_get_message(r), 0x1001, DGCP2_OPCODE_CONNECT);
 *   ... heap writers on the request's message ...
 *   dgcp2_client_request_send(r);
 *   ...
 *   dgcp2_client_delete(c);   // the socket stays the caller's
 */
#ifndef DGCP2_CLIENT_H
#define DGCP2_CLIENT_H

#include "aud_env.h"
#include "aud_error.h"
#include "aud_socket.h"
#include "aud_time.h"
#include "daved_types.h"
#include "dgcp2_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dgcp2_client dgcp2_client;
typedef struct dgcp2_client_request dgcp2_client_request;

enum {
  DGCP2_CLIENT_STATE_DISCONNECTED = 0,
  DGCP2_CLIENT_STATE_CONNECTING = 1,
  DGCP2_CLIENT_STATE_CONNECTED = 2,
  DGCP2_CLIENT_STATE_DISCONNECTING = 3
};

enum {
  DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED = 0x1,
  DGCP2_CLIENT_EVENT_FLAG_SERVER_LOST = 0x2,
  DGCP2_CLIENT_EVENT_FLAG_RESPONSE = 0x4,
  DGCP2_CLIENT_EVENT_FLAG_EVENT = 0x8
};

typedef struct dgcp2_client_event_info {
  uint32_t flags;
  dgcp2_client_request *request; /* the request concerned, or null */
  const dgcp2_message *message;  /* the message concerned, or null */
  aud_error_t result;
} dgcp2_client_event_info;

typedef void (*dgcp2_client_event_fn)(dgcp2_client *client, const dgcp2_client_event_info *info);

/* Null when the event loop is asked for and the environment has none. */
dgcp2_client *dgcp2_client_new(aud_env *env, int use_event_loop, uint8_t format, int has_request_slot);
void dgcp2_client_delete(dgcp2_client *client);

/*
 * A null instance id means device id zero and the socket's local port as
 * process id. With a server address datagrams go to it and only its are
 * taken; without one the socket must be connected.
 */
aud_error_t dgcp2_client_initialise(dgcp2_client *client, const daved_instance_id *instance_id,
                                    aud_socket_t socket, int connection_mode,
                                    int wait_for_disconnect_response, const aud_sockaddr *server_address);
aud_error_t dgcp2_client_set_keepalives(dgcp2_client *client, uint16_t protocol,
                                        const aud_utime_t *send_interval,
                                        const aud_utime_t *receive_interval);
/* Removes the socket watch and the keepalive timers, forgets the socket, sequence numbers restart at 0. */
void dgcp2_client_terminate(dgcp2_client *client);

aud_error_t dgcp2_client_allocate_request(dgcp2_client *client, dgcp2_client_request **request);
dgcp2_message *dgcp2_client_request_get_message(dgcp2_client_request *request);
const dgcp2_message *dgcp2_client_request_get_const_message(const dgcp2_client_request *request);
aud_error_t dgcp2_client_request_send(dgcp2_client_request *request);
void dgcp2_client_request_cancel(dgcp2_client_request *request);

/* Stamps the next sequence number into the message and sends it. */
aud_error_t dgcp2_client_send_message(dgcp2_client *client, dgcp2_message *message);

/* The most datagrams one dgcp2_client_process reads; the rest wait for the next call. */
enum { DGCP2_CLIENT_MAX_READS_PER_PROCESS = 32 };

/*
 * Reads the waiting datagrams, at most DGCP2_CLIENT_MAX_READS_PER_PROCESS of
 * them, so that a server sending faster than the client reads cannot hold
 * the caller. Without the event loop the keepalive deadlines are checked too
 * and the next one comes back (null: not wanted).
 */
aud_error_t dgcp2_client_process(dgcp2_client *client, aud_utime_t *next_deadline);

/*
 * The keepalives without the event loop: a server silent past the receive
 * interval is taken as gone (disconnected, callback with AUD_ERR_TIMEDOUT);
 * past the send interval a keepalive goes out, and its send failure comes
 * back. The next deadline is the earlier of the two (null: not wanted).
 */
aud_error_t dgcp2_client_check_keepalives(dgcp2_client *client, aud_utime_t *next_deadline);

/*
 * One datagram as the socket delivered it, from its sender: the checks and
 * the handling dgcp2_client_process gives each datagram it reads. For a
 * reader that has the datagram in hand; one longer than a packet is refused.
 */
aud_error_t dgcp2_client_receive(dgcp2_client *client, const uint8_t *data, size_t len,
                                 const aud_sockaddr *from);

/* The socket watch's callback (the event loop calls it). */
void dgcp2_client_socket_event(unsigned cause, int fd, unsigned type, void *user);

int dgcp2_client_get_state(const dgcp2_client *client);
void *dgcp2_client_get_context(const dgcp2_client *client);
void dgcp2_client_set_context(dgcp2_client *client, void *context);
void dgcp2_client_set_event_cb(dgcp2_client *client, dgcp2_client_event_fn callback);

#ifdef __cplusplus
}
#endif

#endif /* DGCP2_CLIENT_H */
