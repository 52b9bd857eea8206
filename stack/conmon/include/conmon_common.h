/*
 * Types and text helpers shared by every part of the ConMon client: channel
 * types, the endpoint addresses of a channel or subscription, and the texts
 * that log lines use.
 *
 * Endpoint addresses hold one {IPv4 address, port} per network with a
 * valid-bit mask; the same 20-byte layout travels inside the IPC
 * subscription records. The count is never trusted beyond 2: every loop over
 * the endpoints stops at the second.
 *
 *   char text[64];
 *   aud_log(log, AUD_LOG_DEBUG, "%s: addresses are %s\n", __func__,
 *           conmon_endpoint_addresses_to_string(&addresses, text, sizeof text));
 */
#ifndef CONMON_COMMON_H
#define CONMON_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel types, 0 to 8. */
typedef enum conmon_channel_type {
  CONMON_CHANNEL_TYPE_CONTROL = 0,
  CONMON_CHANNEL_TYPE_METERING = 1,
  CONMON_CHANNEL_TYPE_STATUS = 2,
  CONMON_CHANNEL_TYPE_BROADCAST = 3,
  CONMON_CHANNEL_TYPE_LOCAL = 4,
  CONMON_CHANNEL_TYPE_SERIAL = 5,
  CONMON_CHANNEL_TYPE_KEEPALIVE = 6,
  CONMON_CHANNEL_TYPE_VENDOR_BROADCAST = 7,
  CONMON_CHANNEL_TYPE_MONITORING = 8,
  CONMON_NUM_CHANNELS = 9
} conmon_channel_type;

/* Message directions of registrations and events. */
enum { CONMON_CHANNEL_DIRECTION_LOCAL = 0, CONMON_CHANNEL_DIRECTION_REMOTE = 1 };

/* "control", "metering", ... "monitoring" for 0 to 8; null above. */
const char *conmon_channel_type_to_string(uint16_t type);

/* aud_error_message() of the stack's error table. */
char *conmon_error_message(aud_error_t error, aud_errbuf_t buffer);

enum { CONMON_MAX_ENDPOINTS = 2 };

typedef struct conmon_endpoint {
  uint32_t addr; /* IPv4, network order */
  uint16_t port; /* host order */
  uint16_t pad;
} conmon_endpoint;

/* 20 bytes: count (at most 2), valid bit i for endpoint i, the endpoints. */
typedef struct conmon_endpoint_addresses {
  uint16_t count;
  uint16_t valid_mask;
  conmon_endpoint endpoints[CONMON_MAX_ENDPOINTS];
} conmon_endpoint_addresses;

/* The count as far as it can be believed: at most 2. */
uint16_t conmon_endpoint_addresses_count(const conmon_endpoint_addresses *addresses);

/*
 * Orders by count (a's minus b's), then for each endpoint below the count
 * (at most 2) by valid bit, address as an unsigned number, port: -1 or 1 at
 * the first difference, 0 when equal.
 */
int conmon_endpoint_addresses_compare(const conmon_endpoint_addresses *a, const conmon_endpoint_addresses *b);

/*
 * "[]" for no endpoints, else "[10.0.0.1:8700,10.1.0.1:8700]", written into
 * buffer and returned; text that does not fit is cut (always terminated).
 */
char *conmon_endpoint_addresses_to_string(const conmon_endpoint_addresses *addresses, char *buffer,
                                          size_t size);

#ifdef __cplusplus
}
#endif

#endif /* CONMON_COMMON_H */
