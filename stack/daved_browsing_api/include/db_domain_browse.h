/*
 * Browsing through the Domain Manager: the sub-browsers of a browse that,
 * in a managed domain, register a device lookup (db_domain_browse) or an
 * SDP-session lookup (db_domain_sdp_browse) and turn the records delivered
 * into devices (network 0) and stream descriptions (network 1) of the result
 * network. They register only while the browse's domain is a real managed
 * domain and the Domain Manager is connected, and follow the connection as
 * the browse reports its changes (state 0 stopped, 1 waiting, 2 registered).
 */
#ifndef DB_DOMAIN_BROWSE_H
#define DB_DOMAIN_BROWSE_H

#include <stdint.h>

#include "aud_error.h"
#include "dapi_domain_lookup.h"
#include "daved_types.h"
#include "db_browse_network.h"
#include "db_browse_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { DB_DOMAIN_STATE_STOPPED = 0, DB_DOMAIN_STATE_WAITING = 1, DB_DOMAIN_STATE_REGISTERED = 2 };

typedef struct db_domain_browse db_domain_browse;
typedef struct db_domain_sdp_browse db_domain_sdp_browse;

aud_error_t db_domain_browse_new(db_browse *browse, db_browse_types types, db_browse_network *network,
                                 dapi_domain_lookup *lookups, db_domain_browse **out);
aud_error_t db_domain_browse_start_config(db_domain_browse *d, const db_browse_config *config);
aud_error_t db_domain_browse_stop(db_domain_browse *d, int report);
void db_domain_browse_delete(db_domain_browse *d, int report);
/* A null id clears the filter (used at the next registration). */
aud_error_t db_domain_browse_set_id64_filter(db_domain_browse *d, const daved_id64 *id);
void db_domain_browse_on_ddm_connection_state_changed(db_domain_browse *d);
void db_domain_browse_device_updated(void *context, const ddp_domain_lookup_device *record);
void db_domain_browse_device_lookup_closed(void *context, uint32_t reason, uint16_t ddp_status);
int db_domain_browse_get_state(const db_domain_browse *d);
uint32_t db_domain_browse_get_lookup_id(const db_domain_browse *d);

aud_error_t db_domain_sdp_browse_new(db_browse *browse, db_browse_types types, db_browse_network *network,
                                     dapi_domain_sdp_lookup *lookups, db_domain_sdp_browse **out);
aud_error_t db_domain_sdp_browse_start_config(db_domain_sdp_browse *d, const db_browse_config *config);
aud_error_t db_domain_sdp_browse_stop(db_domain_sdp_browse *d, int report);
void db_domain_sdp_browse_delete(db_domain_sdp_browse *d, int report);
void db_domain_sdp_browse_on_ddm_connection_state_changed(db_domain_sdp_browse *d);
void db_domain_sdp_browse_sdp_updated(void *context, const ddp_domain_lookup_sdp *record);
void db_domain_sdp_browse_sdp_lookup_closed(void *context, uint32_t reason, uint16_t ddp_status);
int db_domain_sdp_browse_get_state(const db_domain_sdp_browse *d);

#ifdef __cplusplus
}
#endif

#endif /* DB_DOMAIN_BROWSE_H */
