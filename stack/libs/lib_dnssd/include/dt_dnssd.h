/*
 * The stack's DNS-SD client.
 *
 * Keeps, per queried service name, the current SRV and TXT records as the
 * DNS-SD provider adds and removes them per interface, and calls the user
 * once at the end of each burst of replies in which something changed. Every
 * provider socket is watched on an event loop, so replies are handled inside
 * runtime steps. Also: a bounded blocking lookup of a host's IPv4 address,
 * DNS names from wire form, and a walker over the key=value items of a TXT
 * record.
 *
 *   dt_dnssd *h;
 *   dt_dnssd_new_with_size(loop, &h, DT_DNSSD_FLAG_SHARED, 0);
 *   struct dt_dnssd_query_service *q = dt_dnssd_query_service(h, "default._x._tcp.local", on_change, ctx);
 *   ... in on_change: dt_dnssd_query_results_srv(q), dt_dnssd_srv_host(...), dt_dnssd_srv_port(...) ...
 *   dt_dnssd_query_delete(q);
 *   dt_dnssd_release(h);
 *
 * Functions return 0 or the negative codes below unless they say otherwise.
 */
#ifndef DT_DNSSD_H
#define DT_DNSSD_H

#include "aud_error.h"
#include "aud_event_loop.h"
#include "aud_time.h"
#include "daved_dns_sd.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DT_DNSSD_ERR_NOMEM = -255,        /* handle, notification */
  DT_DNSSD_ERR_SERVICE = -254,      /* the DNS-SD service failed */
  DT_DNSSD_ERR_EVENT = -253,        /* the query's socket cannot be watched */
  DT_DNSSD_ERR_RECORD_NOMEM = -251, /* record */
  DT_DNSSD_ERR_NO_RECORD = -249,    /* no record at that index */
  DT_DNSSD_ERR_NO_DATA = -248,      /* no record data given */
  DT_DNSSD_ERR_NOT_FOUND = -246,    /* nothing found, or the wait timed out */
  DT_DNSSD_ERR_MALFORMED = -3,      /* TXT item or DNS label malformed */
  DT_DNSSD_ERR_BUFFER = -2,         /* name buffer too small */
  DT_DNSSD_ERR_OTHER = -1
};

/* Handle flag: use one shared DNS-SD connection when the provider allows. */
#define DT_DNSSD_FLAG_SHARED 1

/* Query flags given to the callback. */
enum {
  DT_DNSSD_QUERY_SRV_ADDED = 0x1,
  DT_DNSSD_QUERY_SRV_REMOVED = 0x2,
  DT_DNSSD_QUERY_TXT_ADDED = 0x10,
  DT_DNSSD_QUERY_TXT_REMOVED = 0x20,
  DT_DNSSD_QUERY_IN_CALLBACK = 0x100,
  DT_DNSSD_QUERY_DELETE_PENDING = 0x200
};

typedef struct dt_dnssd dt_dnssd;
struct dt_dnssd_query_service;
typedef struct dt_dnssd_rdata_list dt_dnssd_rdata_list;
typedef struct dt_dnssd_rdata dt_dnssd_rdata;

typedef void (*dt_dnssd_query_service_fn)(struct dt_dnssd_query_service *query, void *user, unsigned flags);

/* size is not used. */
int dt_dnssd_new_with_size(aud_event_loop *loop, dt_dnssd **out, int flags, size_t size);
void dt_dnssd_release(dt_dnssd *handle);
int dt_dnssd_stop_processing(dt_dnssd *handle);
/* 1 when the handle uses a shared connection. */
int dt_dnssd_is_shared(const dt_dnssd *handle);

/* Null on an empty name or any failure (logged). */
struct dt_dnssd_query_service *dt_dnssd_query_service(dt_dnssd *handle, const char *name,
                                                      dt_dnssd_query_service_fn callback, void *user);
/* Inside the query's own callback the deletion waits until it returns. */
void dt_dnssd_query_delete(struct dt_dnssd_query_service *query);
const char *dt_dnssd_query_name(const struct dt_dnssd_query_service *query);
const dt_dnssd_rdata_list *dt_dnssd_query_results_srv(const struct dt_dnssd_query_service *query);
const dt_dnssd_rdata_list *dt_dnssd_query_results_txt(const struct dt_dnssd_query_service *query);

int dt_dnssd_rdata_list_count(const dt_dnssd_rdata_list *list);
/* Null past the slots in use or for an empty slot. */
const dt_dnssd_rdata *dt_dnssd_rdata_list_get(const dt_dnssd_rdata_list *list, int index);
/* Slots in use (highest used index + 1), for walking with dt_dnssd_rdata_list_get. */
int dt_dnssd_rdata_list_slots(const dt_dnssd_rdata_list *list);

uint32_t dt_dnssd_rdata_length(const dt_dnssd_rdata *record);
const uint8_t *dt_dnssd_rdata_data(const dt_dnssd_rdata *record);
uint32_t dt_dnssd_rdata_serial(const dt_dnssd_rdata *record);
/* 1 when the record is present on that interface index (the local-only
 * index included); index 0 asks whether it is on any interface at all. */
int dt_dnssd_rdata_on_interface(const dt_dnssd_rdata *record, uint32_t ifindex);

/* SRV record data: priority, weight, port, target. Data shorter than 7 bytes
 * gives port 0 and, for the host, DT_DNSSD_ERR_MALFORMED with an empty text. */
int dt_dnssd_srv_host(const dt_dnssd_rdata *record, char *buf, int len);
uint16_t dt_dnssd_srv_port(const dt_dnssd_rdata *record);

/* A one-off multicast lookup of name's A record, waiting at most timeout
 * (0.5 s when null). */
aud_error_t dt_dnssd_gethostbyname_inet(const char *name, uint8_t addr[4], const aud_utime_t *timeout,
                                        int force_multicast);
/* Waits for the reference's socket (at most timeout, 0.5 s when null), then
 * processes its results once. */
int dt_dnssd_sdref_process_one(DNSServiceRef ref, const aud_utime_t *timeout);
DNSServiceErrorType dt_dns_sd_process_result(dt_dnssd *handle, DNSServiceRef ref);

/* Length-prefixed labels to text, each label followed by "."; the text's
 * length, or a negative code. The buffer is always terminated. */
int dt_dns_rdata_to_name(const uint8_t *data, int len, char *buf, int buflen);

typedef struct dt_dnssd_txt_cursor {
  const uint8_t *start;
  const uint8_t *current;
  size_t total;
  size_t remaining;
} dt_dnssd_txt_cursor;

typedef struct dt_dnssd_txt_item {
  char text[256];      /* the item; the key ends at its "=" (replaced by a terminator) */
  size_t value_offset; /* where the value starts in text, 0 without "=" */
  size_t value_len;
} dt_dnssd_txt_item;

void dt_dnssd_txt_cursor_init(dt_dnssd_txt_cursor *cursor, const uint8_t *data, size_t len);
/* 0 at the end, DT_DNSSD_ERR_MALFORMED for an item longer than what
 * remains, else the item's length. */
int dt_dnssd_txt_nvpair_unpack_next(dt_dnssd_txt_cursor *cursor, dt_dnssd_txt_item *item);
const char *dt_dnssd_txt_nvpair_value(const dt_dnssd_txt_item *item, size_t *len);

#ifdef __cplusplus
}
#endif

#endif
