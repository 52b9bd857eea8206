/*
 * Subscription records and their fixed-capacity lists.
 *
 * A subscription ties the client to one device's channel (or to every
 * device's, with an empty name). The local ConMon server and the Domain
 * Manager report each subscription's state; the client keeps those reports
 * in lists of records and hands the ones that changed to its user. Every
 * setter reports whether it changed the record, so one pass over a report
 * collects exactly the records that changed:
 *
 *   conmon_client_subscription_key key = {CONMON_CHANNEL_TYPE_METERING, "mic-1", port};
 *   conmon_client_subscription *s = conmon_client_subscriptions_get_rx_subscription(list, &key);
 *   if (!s && conmon_client_subscriptions_add_rx_subscription(list, &key, status, &s) != AUD_SUCCESS)
 *     return;  // AUD_ERR_NOBUFS: the list is full
 *   int changed = conmon_client_subscription_set_status(s, status);
 *   changed |= conmon_client_subscription_set_instance_id(s, &id);
 *
 * A record whose flags are 0 is free. Names compare with
 * daved_name_equals() (case ignored; a null name equals "").
 */
#ifndef CONMON_CLIENT_SUBSCRIPTIONS_H
#define CONMON_CLIENT_SUBSCRIPTIONS_H

#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "conmon_common.h"
#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* conmon_client_subscription.flags: which fields are valid. */
enum {
  CONMON_SUBSCRIPTION_FLAG_CHANNEL_TYPE = 0x01,
  CONMON_SUBSCRIPTION_FLAG_DEVICE_NAME = 0x02,
  CONMON_SUBSCRIPTION_FLAG_PORT = 0x04,
  CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID = 0x08,
  CONMON_SUBSCRIPTION_FLAG_ADDRESSES = 0x10,
  CONMON_SUBSCRIPTION_FLAG_STATUS = 0x20,
  /* What a receive subscription starts with. */
  CONMON_SUBSCRIPTION_FLAGS_RX = 0x27
};

/* The client's lists hold 96 records each. */
enum { CONMON_CLIENT_SUBSCRIPTIONS_CAPACITY = 96 };

typedef struct conmon_client_subscription {
  uint32_t flags;
  uint16_t channel_type;
  daved_name_t device_name;
  uint16_t port; /* the subscriber's receiving port */
  daved_instance_id instance_id;
  conmon_endpoint_addresses addresses;
  aud_sockaddr sockaddrs[CONMON_MAX_ENDPOINTS]; /* built from the valid endpoints */
  uint16_t status;
  uint16_t connections_available; /* bit set */
  uint16_t connections_active;    /* bit set, within the available one */
} conmon_client_subscription;

/* What the lookups match: channel type, device name (null: "") and port. */
typedef struct conmon_client_subscription_key {
  uint16_t channel_type;
  const char *device_name;
  uint16_t port;
} conmon_client_subscription_key;

/* ---- Records ---- */

void conmon_client_subscription_clear(conmon_client_subscription *record);
/* Cleared, then flags 0x27 with the key (name cut to 31 characters) and the status. */
void conmon_client_subscription_initialise_rx(conmon_client_subscription *record,
                                              const conmon_client_subscription_key *key, uint16_t status);

uint32_t conmon_client_subscription_get_flags(const conmon_client_subscription *record);
uint16_t conmon_client_subscription_get_channel_type(const conmon_client_subscription *record);
const char *conmon_client_subscription_get_device_name(const conmon_client_subscription *record);
uint16_t conmon_client_subscription_get_port(const conmon_client_subscription *record);
uint16_t conmon_client_subscription_get_status(const conmon_client_subscription *record);
uint16_t conmon_client_subscription_get_connections_available(const conmon_client_subscription *record);
uint16_t conmon_client_subscription_get_connections_active(const conmon_client_subscription *record);
/* The field when its flag is set, else null. */
const daved_instance_id *conmon_client_subscription_get_instance_id(const conmon_client_subscription *record);
const conmon_endpoint_addresses *conmon_client_subscription_get_addresses(
    const conmon_client_subscription *record);

/* Setters: 1 when the record changed, 0 when it did not. Null clears the field and its flag. */
int conmon_client_subscription_set_instance_id(conmon_client_subscription *record,
                                               const daved_instance_id *id);
int conmon_client_subscription_set_addresses(conmon_client_subscription *record,
                                             const conmon_endpoint_addresses *addresses);
int conmon_client_subscription_set_status(conmon_client_subscription *record, uint16_t status);
/* A new available set also narrows the active set to it. */
int conmon_client_subscription_set_connections_available(conmon_client_subscription *record, uint16_t set);
int conmon_client_subscription_set_connections_active(conmon_client_subscription *record, uint16_t set);

/*
 * With the addresses valid: socket address i becomes endpoint i for each
 * endpoint below the count (at most 2) whose valid bit is set.
 */
void conmon_client_subscription_update_sockaddrs(conmon_client_subscription *record);

/* ---- Lists ---- */

typedef struct conmon_client_subscriptions conmon_client_subscriptions;

/* A list of `capacity` free records; null when out of memory. */
conmon_client_subscriptions *conmon_client_subscriptions_new(uint16_t capacity);
/* Null is ignored. */
void conmon_client_subscriptions_delete(conmon_client_subscriptions *list);
uint16_t conmon_client_subscriptions_size(const conmon_client_subscriptions *list);
/* Record i below the capacity, else null. */
conmon_client_subscription *conmon_client_subscriptions_subscription_at_index(
    conmon_client_subscriptions *list, uint16_t i);
void conmon_client_subscriptions_clear(conmon_client_subscriptions *list);

/* The first record with any of flags 0x07 that matches the key; else null. */
conmon_client_subscription *conmon_client_subscriptions_get_rx_subscription(
    conmon_client_subscriptions *list, const conmon_client_subscription_key *key);
/* The same, whatever the port. */
conmon_client_subscription *conmon_client_subscriptions_get_rx_subscription_ignore_port(
    conmon_client_subscriptions *list, const conmon_client_subscription_key *key);
/* The first free record, initialised from the key; AUD_ERR_NOBUFS when none is free. */
aud_error_t conmon_client_subscriptions_add_rx_subscription(conmon_client_subscriptions *list,
                                                            const conmon_client_subscription_key *key,
                                                            uint16_t status,
                                                            conmon_client_subscription **out);
/* Frees the record (all zero). */
void conmon_client_subscriptions_remove_subscription(conmon_client_subscriptions *list,
                                                     conmon_client_subscription *record);

#ifdef __cplusplus
}
#endif

#endif /* CONMON_CLIENT_SUBSCRIPTIONS_H */
