/*
 * SAP listening: the sub-browser of a browse that hears AES67 stream
 * announcements on one interface, keeps one session per announced stream
 * for as long as it is repeated (an hour at most after the last
 * announcement) and files each stream description in the result network
 * under network 0, named by the announcement's message id hash.
 *
 *   db_sap_browse *sap;
 *   db_sap_browse_new(env, network, &sap);
 *   db_sap_browse_open(sap, ifindex, SAP_GROUP_AES67);
 *   ...
 *   db_sap_browse_delete(sap);
 *
 * SAP is unauthenticated multicast, so the number of sessions kept is capped
 * (DB_SAP_MAX_SESSIONS); announcements of further sessions are logged and
 * dropped until some expire or are deleted.
 */
#ifndef DB_SAP_BROWSE_H
#define DB_SAP_BROWSE_H

#include <stddef.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "db_browse_network.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_SAP_MAX_SESSIONS 1024
/* How long a session lives after its last announcement, in seconds. */
#define DB_SAP_SESSION_TIMEOUT_S 3600

typedef struct db_sap_browse db_sap_browse;

aud_error_t db_sap_browse_new(aud_env *env, db_browse_network *network, db_sap_browse **out);
/* AUD_ERR_INVALIDPARAMETER for interface index 0, AUD_ERR_NODEV for an unknown one, or a socket error. */
aud_error_t db_sap_browse_open(db_sap_browse *sap, uint32_t ifindex, const char *group);
/* Reads one datagram from the socket and handles it. */
aud_error_t db_sap_browse_process(db_sap_browse *sap);
/* Handles one received packet as if it had come from the socket (also used by the socket path). */
aud_error_t db_sap_browse_process_packet(db_sap_browse *sap, const uint8_t *packet, size_t length);
/* Removes the sessions not announced for an hour and arms the expiry timer. */
void db_sap_browse_node_timeout_process(db_sap_browse *sap);
/* Closes the socket and removes every session, each description reported removed. */
void db_sap_browse_stop(db_sap_browse *sap);
void db_sap_browse_delete(db_sap_browse *sap);
size_t db_sap_browse_num_sessions(const db_sap_browse *sap);
int db_sap_browse_socket(const db_sap_browse *sap);

#ifdef __cplusplus
}
#endif

#endif /* DB_SAP_BROWSE_H */
