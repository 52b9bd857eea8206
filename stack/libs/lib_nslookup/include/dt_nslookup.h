/*
 * Asynchronous unicast DNS lookups over UDP, driven by an event loop.
 *
 * A dt_nslookup keeps up to 127 outstanding questions to one IPv4 name
 * server, resends every waiting question every 3 seconds, and hands every
 * record of a reply to the request whose name and type it matches (records
 * that match none go to the default callback). Replies are accepted only from
 * the server's own address and port and only with the id of a waiting
 * question; the id carries the question's slot in its low seven bits and
 * random upper bits. There is no retry limit: the user releases a request
 * with dt_nslookup_query_done() when it has waited long enough.
 *
 *   dt_nslookup *ns = dt_nslookup_alloc(env, NULL, 4);
 *   dt_nslookup_init_with_port(ns, server_addr, 53);
 *   dt_nslookup_request req = {"_x._tcp.example", DT_DNS_RR_SRV, on_record, ctx};
 *   dt_nslookup_query(ns, &req);
 *   ... step the runtime; on_record runs inside the steps ...
 *   dt_nslookup_query_done(ns, &req);
 *   dt_nslookup_free(ns);
 *
 * Callbacks run inside runtime steps; a callback may issue new requests,
 * which are sent once the reply has been handed out.
 */
#ifndef DT_NSLOOKUP_H
#define DT_NSLOOKUP_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "dt_dns_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_env aud_env;
typedef struct aud_event_loop aud_event_loop;
typedef struct dt_nslookup dt_nslookup;
typedef struct dt_nslookup_request dt_nslookup_request;

#define DT_NSLOOKUP_MAX_SLOTS 127
#define DT_NSLOOKUP_RETRY_S 3
#define DT_NSLOOKUP_DNS_PORT 53

/*
 * One record of a reply (request null when it matched none), or an error
 * RCODE with no record, or, with the end-of-packet mark set, the end of a
 * reply (request and record both null).
 */
typedef void (*dt_nslookup_callback)(dt_nslookup *lookup, dt_nslookup_request *request, unsigned rcode,
                                     const dt_dns_resource *record);

struct dt_nslookup_request {
  const char *name;
  uint16_t type; /* DT_DNS_RR_ANY asks for every type */
  dt_nslookup_callback callback;
  void *context;
  /* Slot it occupies, plus one; 0 when it holds none. Set by the driver. */
  unsigned slot_ref;
};

/* Slot count: low 7 bits used (1 to 127). Null on failure. */
dt_nslookup *dt_nslookup_alloc(aud_env *env, aud_event_loop *loop, unsigned num_slots);
void dt_nslookup_free(dt_nslookup *lookup);

/* addr: IPv4 address in network order. */
aud_error_t dt_nslookup_init_with_port(dt_nslookup *lookup, uint32_t addr, uint16_t port);
int dt_nslookup_is_initialised(const dt_nslookup *lookup);
/* Points the driver at another server (port 53) and resends every question. */
aud_error_t dt_nslookup_set_dns_addr(dt_nslookup *lookup, uint32_t addr);

/* No free slot: AUD_ERR_NOMEMORY. */
aud_error_t dt_nslookup_query(dt_nslookup *lookup, dt_nslookup_request *request);
void dt_nslookup_query_done(dt_nslookup *lookup, dt_nslookup_request *request);

void dt_nslookup_set_default_callback(dt_nslookup *lookup, dt_nslookup_callback callback, void *context);
void *dt_nslookup_get_default_context(const dt_nslookup *lookup);
void dt_nslookup_set_notify_end_of_packet(dt_nslookup *lookup, int notify);

/* Stops watching and closes the socket and removes the retry timer. */
void dt_nslookup_stop_processing(dt_nslookup *lookup);

/* The current DNS id of a request (0 when it holds no slot); for diagnostics. */
uint16_t dt_nslookup_request_id(const dt_nslookup *lookup, const dt_nslookup_request *request);

/*
 * Seam for fuzzing and tests that must not touch a network: while a hook is
 * set, lookups initialised from then on open no socket. Each question goes to
 * the hook instead, and a reply is handed in with
 * dt_nslookup_receive_for_testing as if it had arrived from `from`: the same
 * source, id and owner checks apply as to a datagram from the socket.
 */
typedef void (*dt_nslookup_send_hook)(dt_nslookup *lookup, const uint8_t *packet, size_t length, void *user);
void dt_nslookup_set_send_hook_for_testing(dt_nslookup_send_hook hook, void *user);
void dt_nslookup_receive_for_testing(dt_nslookup *lookup, const uint8_t *packet, size_t length,
                                     const aud_sockaddr *from);

#ifdef __cplusplus
}
#endif

#endif /* DT_NSLOOKUP_H */
