/*
 * The network addresses of a routing device: at most two slots (its primary
 * and secondary network), each set by hand or found by resolving the
 * device's ARCP service with DNS-SD and then querying its host's IPv4
 * address. The device set watches the DNS-SD sockets; every change of a
 * slot is reported to the device.
 *
 *   dr_device_addresses *a = dr_device_addresses_new(device, 1);
 *   dr_device_addresses_resolve_address_at_index(a, 0, 0);  // any interface
 *   ... runtime steps: dr_device_socket_address_changed(device) ...
 *   const aud_sockaddr *where = dr_device_addresses_address_at_index(a, 0);
 *   dr_device_addresses_delete(a);
 */
#ifndef DR_ADDRESSES_H
#define DR_ADDRESSES_H

#include "aud_error.h"
#include "aud_socket.h"
#include "dr_devices.h"

#include <poll.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dr_device_addresses dr_device_addresses;

enum { DR_DEVICE_ADDRESSES_MAX = 2, DR_DEVICE_DEFAULT_ARCP_PORT = 4440 };

/* The ARCP service type as DNS-SD resolves it (with its trailing dot). */
#define DR_ARCP_DNSSD_SERVICE_TYPE "_netaudio-arc._udp."
#define DR_ARCP_DNSSD_DOMAIN "local"

/* Slot flags. */
enum { DR_DEVICE_ADDRESS_VALID = 0x1, DR_DEVICE_ADDRESS_RESOLVING = 0x2, DR_DEVICE_ADDRESS_QUERYING = 0x4 };

/* count slots, all invalid; null for a count above 2 or when memory runs out. */
dr_device_addresses *dr_device_addresses_new(dr_device *device, unsigned count);
void dr_device_addresses_delete(dr_device_addresses *set);
/* Stops every slot's DNS-SD operation; addresses already found stay. */
void dr_device_addresses_close(dr_device_addresses *set);
unsigned dr_device_addresses_num_addresses(const dr_device_addresses *set);
unsigned dr_device_addresses_num_valid_addresses(const dr_device_addresses *set);
const aud_sockaddr *dr_device_addresses_address_at_index(const dr_device_addresses *set, unsigned index);
aud_error_t dr_device_addresses_set_address_at_index(dr_device_addresses *set, unsigned index,
                                                     const aud_sockaddr *address);
aud_error_t dr_device_addresses_resolve_address_at_index(dr_device_addresses *set, unsigned index,
                                                         uint32_t interface_index);
/* The error a DNS-SD callback left (0 when none). */
aud_error_t dr_device_addresses_get_error(const dr_device_addresses *set);
uint32_t dr_device_addresses_get_flags(const dr_device_addresses *set, unsigned index);
uint32_t dr_device_addresses_get_interface_index(const dr_device_addresses *set, unsigned index);

/* The watch callback of a slot's DNS-SD socket, and the processing pass it runs. */
void dr_device_addresses_socket_fired(unsigned cause, int fd, unsigned type, void *slot);
aud_error_t dr_device_address_process_socket(dr_device_addresses *set, unsigned index);

/* Tests replace poll() to make it fail. Null restores it. */
typedef int (*dr_device_addresses_poll_fn)(struct pollfd *fds, nfds_t count, int timeout);
void dr_device_addresses_set_poll_for_testing(dr_device_addresses_poll_fn fn);

#ifdef __cplusplus
}
#endif

#endif /* DR_ADDRESSES_H */
