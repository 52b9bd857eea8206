/*
 * Ad-hoc DNS-SD browsing: the sub-browser of a browse that finds Daved
 * devices on a network without a Domain Manager.
 *
 * It browses the Daved service types of its type mask in the "local" domain
 * on one shared DNS-SD connection, resolves each advertised instance (at
 * most a budget of resolves at once, each with a deadline), reads the
 * advert's TXT record and files the result in the result network. Every
 * callback comes inside a runtime step. The browse (db_browse.h) owns it:
 *
 *   db_adhoc_browse *adhoc;
 *   db_adhoc_browse_new(env, DB_BROWSE_TYPE_CONMON_DEVICE, network, &adhoc);
 *   db_adhoc_browse_set_id64_filter(adhoc, &maker);   // browse "<type>,<maker>"
 *   db_adhoc_browse_start_config(adhoc, &config, 0);
 *   ...
 *   db_adhoc_browse_rediscover(adhoc, 0);             // devices answer again
 *   db_adhoc_browse_delete(adhoc);
 */
#ifndef DB_ADHOC_BROWSE_H
#define DB_ADHOC_BROWSE_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "daved_types.h"
#include "db_browse_network.h"
#include "db_browse_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_adhoc_browse db_adhoc_browse;
typedef void (*db_adhoc_browse_sockets_changed_fn)(db_adhoc_browse *adhoc);

/* States of the sub-browser. */
enum { DB_ADHOC_STATE_STOPPED = 0, DB_ADHOC_STATE_START_DELAY = 1, DB_ADHOC_STATE_BROWSING = 2 };

/* Resolves that may run at once unless the socket maximum says otherwise. */
#define DB_ADHOC_DEFAULT_RESOLVE_BUDGET 16

/* AUD_ERR_INVALIDPARAMETER when the types hold no DNS-SD kind (0x01 to 0x20). */
aud_error_t db_adhoc_browse_new(aud_env *env, db_browse_types types, db_browse_network *network,
                                db_adhoc_browse **out);
void db_adhoc_browse_delete(db_adhoc_browse *adhoc);
/* AUD_ERR_INVALIDSTATE when not stopped; with a delay the start continues on a timer. */
aud_error_t db_adhoc_browse_start_config(db_adhoc_browse *adhoc, const db_browse_config *config,
                                         uint32_t delay_s);
aud_error_t db_adhoc_browse_stop(db_adhoc_browse *adhoc, int report);
/* Null clears the filter; it takes effect at the next start. */
aud_error_t db_adhoc_browse_set_id64_filter(db_adhoc_browse *adhoc, const daved_id64 *id);
aud_error_t db_adhoc_browse_set_max_sockets(db_adhoc_browse *adhoc, uint32_t count);
uint32_t db_adhoc_browse_num_browses_for_types(db_browse_types types);
void *db_adhoc_browse_get_context(const db_adhoc_browse *adhoc);
void db_adhoc_browse_set_context(db_adhoc_browse *adhoc, void *context);
void db_adhoc_browse_set_sockets_changed_callback(db_adhoc_browse *adhoc,
                                                  db_adhoc_browse_sockets_changed_fn fn);
void db_adhoc_browse_set_discover_port_zero(db_adhoc_browse *adhoc, int on);
/* Sends the rediscovery question on every enabled network whose interface is known. */
aud_error_t db_adhoc_browse_rediscover(db_adhoc_browse *adhoc, uint32_t flags);

/* Introspection. */
int db_adhoc_browse_get_state(const db_adhoc_browse *adhoc);
uint32_t db_adhoc_browse_get_resolve_budget(const db_adhoc_browse *adhoc);
uint32_t db_adhoc_browse_num_running_resolves(const db_adhoc_browse *adhoc);
uint32_t db_adhoc_browse_num_queued_resolves(const db_adhoc_browse *adhoc);
/* The configuration in use, with the interface indexes learnt so far. */
const db_browse_config *db_adhoc_browse_get_config(const db_adhoc_browse *adhoc);

/* Rediscovery's packet, built on the first call (for tests: its bytes and length). */
const uint8_t *db_adhoc_browse_rediscovery_packet(uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif /* DB_ADHOC_BROWSE_H */
