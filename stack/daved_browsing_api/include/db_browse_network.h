/*
 * The result network of a browse: every device found, sorted by name
 * without regard to case, with what each of its adverts said, its channels
 * and their labels, and the stream descriptions announced.
 *
 * The sub-browsers feed it through the add and remove operations; every one
 * calls the node-changed callback before it returns and sets a tree-changed
 * flag that the caller collects, so that the network-changed callback fires
 * once per batch of work:
 *
 *   int changed = 0;
 *   db_browse_network_add_conmon_device_on_network(net, 0, "mic-1", "mic-1.local.", NULL, 8800, &cmcp,
 * &changed); if (changed) db_browse_network_fire_network_changed(net);
 *
 * The host reads the tree between runtime steps or inside the callbacks. A
 * node pointer stays valid until the callback that reports its removal
 * returns, or until the browse is stopped or deleted.
 *
 * Advert bits are kept per network slot: slot 0 and 1 for networks 0 and 1,
 * slot 2 for the loopback pseudo-network (any number not below the
 * configured network count).
 */
#ifndef DB_BROWSE_NETWORK_H
#define DB_BROWSE_NETWORK_H

#include <stdint.h>

#include "aud_error.h"
#include "cvector_char.h"
#include "daved_adverts.h"
#include "daved_types.h"
#include "db_browse_types.h"
#include "sap_sdp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_BROWSE_NETWORK_SLOTS 3

/* Removal results outside aud_error_t. */
enum {
  DB_BROWSE_ERR_NO_DEVICE = 0x200,
  DB_BROWSE_ERR_NO_CHANNEL_OR_LABEL = 0x201,
  DB_BROWSE_ERR_NO_SDP = 0x202
};

#define DB_BROWSE_ROUTER_INFO_SIZE 64

struct db_browse_device {
  db_browse_network *network;
  uint32_t advert_flags; /* OR of the slots */
  uint32_t advert_flags_by_slot[DB_BROWSE_NETWORK_SLOTS];
  uint32_t reporting_type; /* the advert type reported while the node-changed callback runs */
  daved_name_t name;
  daved_name_t host_name; /* first label of the fully qualified host name */
  vector_char fqdn;       /* fully qualified host name, terminated when not empty */
  uint32_t address;       /* IPv4, host byte order; Domain Manager lookups only */
  uint16_t address_port;
  struct {
    uint16_t port;
    daved_advert_version arcp_vers;
    daved_advert_version arcp_min;
    daved_advert_version router_vers;
    char router_info[DB_BROWSE_ROUTER_INFO_SIZE];
    daved_id64 manufacturer;
    daved_id64 model;
  } media;
  struct {
    uint16_t port;
    daved_instance_id instance; /* device id with process number */
    daved_id64 vendor;
    uint8_t vba[4];
    daved_id64 manufacturer;
    daved_id64 model;
    uint32_t channels;
  } conmon;
  struct {
    uint16_t port;
    daved_instance_id instance;
    daved_advert_version min_version;
    daved_advert_version current_version;
  } via;
  struct {
    daved_instance_id instance;
    uint16_t value;
  } safe_mode, upgrade_mode;
  uint32_t num_channels;
  uint32_t max_channels;
  db_browse_channel **channels; /* sorted by channel id */
};

struct db_browse_channel {
  db_browse_device *device;
  uint32_t advert_flags;
  uint32_t advert_flags_by_slot[DB_BROWSE_NETWORK_SLOTS];
  daved_name_t canonical_name;
  uint16_t id;
  daved_formats formats;
  uint16_t legacy_encodings[DAVED_FORMATS_LEGACY_LIST_SIZE];
  uint32_t num_labels;
  uint32_t max_labels;
  db_browse_label **labels; /* sorted by name, case-sensitive */
};

struct db_browse_label {
  db_browse_channel *channel;
  uint32_t advert_flags;
  uint32_t advert_flags_by_slot[DB_BROWSE_NETWORK_SLOTS];
  daved_name_t name;
};

struct db_browse_sdp_descriptor {
  uint32_t network;
  char *name;
  uint32_t name_size; /* length + 1 */
  sdp_parsed_buffer *sdp;
};

/* Identifies a stream description by its "o=" line. */
typedef struct db_browse_sdp_session_key {
  uint64_t session_id;
  uint64_t session_version;
  uint32_t address_type;
  uint32_t origin_address;
} db_browse_sdp_session_key;

/* ---- Read by the host ---- */
uint32_t db_browse_network_get_num_devices(const db_browse_network *network);
db_browse_device *db_browse_network_device_at_index(const db_browse_network *network, unsigned index);
const char *db_browse_device_get_name(const db_browse_device *device);
/* Slots allocated for devices (8, doubled when full). */
uint32_t db_browse_network_get_device_capacity(const db_browse_network *network);
uint32_t db_browse_network_get_num_sdp_descriptors(const db_browse_network *network);
const db_browse_sdp_descriptor *db_browse_network_sdp_descriptor_at_index(const db_browse_network *network,
                                                                          unsigned index);
/* The device of exactly that name (case-sensitive), or null. */
db_browse_device *db_browse_network_find_device(const db_browse_network *network, const char *name);

/* ---- Used by the browse ---- */
/* Null when out of memory. The configuration is read, not copied: it must outlive the network. */
db_browse_network *db_browse_network_new(const db_browse_config *config, db_browse_types types);
void db_browse_network_delete(db_browse_network *network);
void db_browse_network_set_context(db_browse_network *network, db_browse *context);
db_browse *db_browse_network_get_context(const db_browse_network *network);
void db_browse_network_set_node_changed_callback(db_browse_network *network,
                                                 db_browse_node_changed_callback cb);
void db_browse_network_set_network_changed_callback(db_browse_network *network,
                                                    db_browse_network_changed_callback cb);
void db_browse_network_clear(db_browse_network *network, int report);
void db_browse_network_clear_devices(db_browse_network *network, int report);
void db_browse_network_clear_sdp_descriptors(db_browse_network *network, int report);
void db_browse_network_fire_network_changed(db_browse_network *network);

/* ---- Fed by the sub-browsers; changed (may be null) is set to 1 when the tree changed ---- */
aud_error_t db_browse_network_add_media_device_on_network(db_browse_network *network, uint32_t net,
                                                          const char *name, const char *fqdn,
                                                          const uint32_t *address, uint16_t port,
                                                          const daved_advert_txt_arcp *arcp, int *changed);
aud_error_t db_browse_network_add_conmon_device_on_network(db_browse_network *network, uint32_t net,
                                                           const char *name, const char *fqdn,
                                                           const uint32_t *address, uint16_t port,
                                                           const daved_advert_txt_cmcp *cmcp, int *changed);
aud_error_t db_browse_network_add_via_device_on_network(
    db_browse_network *network, uint32_t net, const char *name, const char *fqdn, const uint32_t *address,
    uint16_t port, const daved_instance_id *instance, const daved_advert_version *min_version,
    const daved_advert_version *current_version, int *changed);
aud_error_t db_browse_network_add_safe_mode_device_on_network(db_browse_network *network, uint32_t net,
                                                              const char *name, const char *fqdn,
                                                              const daved_instance_id *instance, int *changed,
                                                              uint16_t value);
aud_error_t db_browse_network_add_upgrade_mode_device_on_network(db_browse_network *network, uint32_t net,
                                                                 const char *name, const char *fqdn,
                                                                 const daved_instance_id *instance,
                                                                 int *changed, uint16_t value);
aud_error_t db_browse_network_add_media_channel_on_network(db_browse_network *network, uint32_t net,
                                                           const char *device_name, const char *channel_name,
                                                           uint16_t channel_id, const daved_formats *formats,
                                                           int *changed);
aud_error_t db_browse_network_add_media_label_on_network(db_browse_network *network, uint32_t net,
                                                         const char *device_name, const char *label_name,
                                                         uint16_t channel_id, const daved_formats *formats,
                                                         int *changed);
aud_error_t db_browse_network_remove_media_device_on_network(db_browse_network *network, uint32_t net,
                                                             const char *name, int *changed);
aud_error_t db_browse_network_remove_conmon_device_on_network(db_browse_network *network, uint32_t net,
                                                              const char *name, int *changed);
aud_error_t db_browse_network_remove_safe_mode_device_on_network(db_browse_network *network, uint32_t net,
                                                                 const char *name, int *changed);
aud_error_t db_browse_network_remove_upgrade_mode_device_on_network(db_browse_network *network, uint32_t net,
                                                                    const char *name, int *changed);
aud_error_t db_browse_network_remove_via_device_on_network(db_browse_network *network, uint32_t net,
                                                           const char *name, int *changed);
aud_error_t db_browse_network_remove_device_on_network(db_browse_network *network, uint32_t net,
                                                       const char *name, int *changed);
aud_error_t db_browse_network_remove_media_channel_or_label_on_network(db_browse_network *network,
                                                                       uint32_t net, const char *device_name,
                                                                       const char *name, int *changed);
/*
 * Ownership of sdp passes to the network on success (0). AUD_ERR_DONE when
 * the description is already known or older than the one held; the caller
 * keeps sdp then, and on every other error.
 */
aud_error_t db_browse_network_add_sdp_on_network(db_browse_network *network, uint32_t net, const char *name,
                                                 sdp_parsed_buffer *sdp, int *changed);
aud_error_t db_browse_network_remove_sdp_on_network(db_browse_network *network, uint32_t net,
                                                    const char *name, const db_browse_sdp_session_key *key,
                                                    int *changed);

/* Tests: the n-th allocation of the tree from now on fails (0 switches it off). */
void db_browse_network_test_fail_allocation(unsigned n);

#ifdef __cplusplus
}
#endif

#endif /* DB_BROWSE_NETWORK_H */
