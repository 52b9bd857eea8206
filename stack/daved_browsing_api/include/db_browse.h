/*
 * The browse object: the entry point of device browsing.
 *
 * A host creates one on an environment for a set of advert types,
 * configures it, starts it and reads what it finds from its result network
 * (db_browse_network.h). Which sub-browsers run follows the domain policy of
 * the browse's Daved domain: ad-hoc DNS-SD browsing, SAP listening, and
 * device and SDP lookups through a Domain Manager. All calls and callbacks
 * belong to the thread that steps the environment's runtime:
 *
 *   db_browse_config config;
 *   db_browse_config_init_defaults(&config);
 *   db_browse *browse;
 *   db_browse_new(env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse);
 *   db_browse_set_id64_filter(browse, &maker);
 *   db_browse_set_max_sockets(browse, 22);
 *   db_browse_set_network_changed_callback(browse, on_network_changed);
 *   db_browse_start_config(browse, &config);
 *   ... step the runtime; read db_browse_get_network(browse) ...
 *   db_browse_stop(browse);
 *   db_browse_delete(browse);
 */
#ifndef DB_BROWSE_H
#define DB_BROWSE_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "daved_types.h"
#include "db_browse_network.h"
#include "db_browse_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Domain policy bits. */
enum {
  DB_DOMAIN_POLICY_ADHOC = 0x1,
  DB_DOMAIN_POLICY_DDM_LOOKUP = 0x2,
  DB_DOMAIN_POLICY_SAP = 0x4,
  DB_DOMAIN_POLICY_DDM_SDP = 0x8
};
/* Access policy bit: browsing is allowed at all. */
#define DB_ACCESS_POLICY_BROWSE 0x1

typedef struct db_browse_domain_change {
  db_browse *browse;
  int phase; /* 0 before, 1 after */
} db_browse_domain_change;
typedef void (*db_browse_sockets_changed_fn)(db_browse *browse);
typedef void (*db_browse_domain_change_fn)(const db_browse_domain_change *change);

/* AUD_ERR_INVALIDPARAMETER for types with an empty low byte; AUD_ERR_NOMEMORY. */
aud_error_t db_browse_new(aud_env *env, db_browse_types types, db_browse **out);
void db_browse_delete(db_browse *browse);
/* AUD_ERR_INVALIDSTATE while running; a failed start leaves the browse stopped with no sub-browser reporting.
 */
aud_error_t db_browse_start_config(db_browse *browse, const db_browse_config *config);
void db_browse_stop(db_browse *browse);
/* Null clears the filter, for the ad-hoc and the domain sub-browsers alike. */
aud_error_t db_browse_set_id64_filter(db_browse *browse, const daved_id64 *id);
aud_error_t db_browse_set_max_sockets(db_browse *browse, uint32_t count);
void *db_browse_get_context(const db_browse *browse);
void db_browse_set_context(db_browse *browse, void *context);
db_browse_network *db_browse_get_network(const db_browse *browse);
void db_browse_set_network_changed_callback(db_browse *browse, db_browse_network_changed_callback cb);
void db_browse_set_node_changed_callback(db_browse *browse, db_browse_node_changed_callback cb);
/* AUD_ERR_NOTSUPPORTED without a browse or an ad-hoc sub-browser. */
aud_error_t db_browse_rediscover(db_browse *browse, uint32_t flags);
aud_env *db_browse_get_env(const db_browse *browse);
uint32_t db_browse_get_ddm_connection_state(const db_browse *browse);
daved_domain_uuid db_browse_get_domain_uuid(const db_browse *browse);

/* Settings the design leaves without a setter, for hosts that need them. */
void db_browse_set_sockets_changed_callback(db_browse *browse, db_browse_sockets_changed_fn fn);
void db_browse_set_domain_change_callback(db_browse *browse, db_browse_domain_change_fn fn);
void db_browse_set_discover_port_zero(db_browse *browse, int on);
void db_browse_set_start_delay(db_browse *browse, uint32_t seconds);

/* Introspection. */
int db_browse_is_running(const db_browse *browse);
struct db_adhoc_browse *db_browse_get_adhoc(const db_browse *browse);
struct db_sap_browse *db_browse_get_sap(const db_browse *browse);
struct db_domain_browse *db_browse_get_domain_browse(const db_browse *browse);
struct db_domain_sdp_browse *db_browse_get_domain_sdp_browse(const db_browse *browse);

#ifdef __cplusplus
}
#endif

#endif /* DB_BROWSE_H */
