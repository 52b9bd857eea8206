/*
 * Types shared by the browse object and its result network: the advert
 * kinds a browse looks for, its configuration, and the nodes and changes
 * its callbacks report.
 */
#ifndef DB_BROWSE_TYPES_H
#define DB_BROWSE_TYPES_H

#include <stdint.h>

#include "aud_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* db_browse_types: one bit per kind of advert; only the low byte counts. */
enum {
  DB_BROWSE_TYPE_MEDIA_DEVICE = 0x01,  /* "_netaudio-arc._udp" */
  DB_BROWSE_TYPE_MEDIA_CHANNEL = 0x02, /* "_netaudio-chan._udp" */
  DB_BROWSE_TYPE_CONMON_DEVICE = 0x04, /* "_netaudio-cmc._udp" */
  DB_BROWSE_TYPE_SAFE_MODE = 0x08,     /* "_daved-safe._udp" */
  DB_BROWSE_TYPE_UPGRADE_MODE = 0x10,  /* "_daved-upgr._udp" */
  DB_BROWSE_TYPE_VIA_DEVICE = 0x20,    /* "_netaudio-via._tcp" */
  DB_BROWSE_TYPE_SAP = 0x40,           /* SAP-announced stream descriptions */
  DB_BROWSE_TYPE_DDM_SDP = 0x80        /* stream descriptions from the Domain Manager */
};
typedef uint32_t db_browse_types;

/* The device kinds of a result network's devices. */
#define DB_BROWSE_DEVICE_TYPES 0x3Du

/* Networks a browse covers; the loopback pseudo-network has the next number. */
#define DB_BROWSE_MAX_NETWORKS 2

typedef struct db_browse_config {
  uint32_t num_networks;                              /* 1 or 2 */
  uint32_t interface_indexes[DB_BROWSE_MAX_NETWORKS]; /* 0: learnt from the first advert */
  uint32_t network_mask;                              /* bit n enables network n */
  uint32_t accept_loopback;                           /* file loopback adverts under the pseudo-network */
  aud_utime_t resolve_timeout;                        /* for one DNS-SD resolve */
} db_browse_config;

/* One network, any interface, mask all ones, loopback accepted, 30 s resolves. */
void db_browse_config_init_defaults(db_browse_config *config);

typedef struct db_browse db_browse;
typedef struct db_browse_network db_browse_network;
typedef struct db_browse_device db_browse_device;
typedef struct db_browse_channel db_browse_channel;
typedef struct db_browse_label db_browse_label;
typedef struct db_browse_sdp_descriptor db_browse_sdp_descriptor;

typedef enum db_node_type {
  DB_NODE_TYPE_DEVICE = 0,
  DB_NODE_TYPE_CHANNEL = 1,
  DB_NODE_TYPE_LABEL = 2,
  DB_NODE_TYPE_SDP_DESCRIPTOR = 3
} db_node_type;

typedef struct db_node_t {
  int type; /* db_node_type */
  union {
    db_browse_device *device;
    db_browse_channel *channel;
    db_browse_label *label;
    db_browse_sdp_descriptor *sdp_descriptor;
    void *any;
  } node;
} db_node_t;

typedef enum db_node_change_t {
  DB_NODE_CHANGE_ADDED = 0,
  DB_NODE_CHANGE_MODIFIED = 1,
  DB_NODE_CHANGE_REMOVED = 2,
  DB_NODE_CHANGE_UNCHANGED = 3 /* an advert resolved again with the same data */
} db_node_change_t;

typedef void (*db_browse_node_changed_callback)(db_browse *browse, const db_node_t *node,
                                                db_node_change_t change);
typedef void (*db_browse_network_changed_callback)(const db_browse *browse);

#ifdef __cplusplus
}
#endif

#endif /* DB_BROWSE_TYPES_H */
