/*
 * The host's network interfaces, its name servers and IPv4 text helpers.
 *
 * The stack chooses where Daved traffic and multicast go, matches received
 * packets to an interface and shows link state from the interface list;
 * every call reads the system afresh. The list holds at most 32 interfaces:
 * wired and other Ethernet-like links (VLANs, bonds, bridges, virtual
 * Ethernet), wireless links and the loopback interface.
 *
 *   aud_interface *list = NULL;
 *   unsigned count = 0;
 *   if (aud_interface_list(&list, &count) == AUD_SUCCESS) {
 *     for (unsigned i = 0; i < count; ++i)
 *       use(list[i].name, list[i].usable);
 *     aud_interface_list_free(list);
 *   }
 *
 * Name servers and the default domain come from the resolver configuration
 * (/etc/resolv.conf; without a domain there, the host name's after its first
 * dot); tests point the reader at a file of their own with
 * aud_inet_set_resolver_config_path().
 */
#ifndef AUD_INTERFACE_H
#define AUD_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_env aud_env;

#define AUD_INTERFACE_NAME_SIZE 64
#define AUD_INTERFACE_LIST_MAX 32

/* aud_interface.kind */
enum {
  AUD_INTERFACE_KIND_NONE = 0,     /* not a supported or not a visible link */
  AUD_INTERFACE_KIND_ETHERNET = 1, /* wired Ethernet */
  AUD_INTERFACE_KIND_LOOPBACK = 2,
  AUD_INTERFACE_KIND_WIRELESS = 3,
  AUD_INTERFACE_KIND_OTHER = 4 /* Ethernet-like: VLAN, bond, bridge, virtual */
};

struct aud_interface {
  char name[AUD_INTERFACE_NAME_SIZE];
  int index;
  int kind;
  uint8_t mac[6];
  aud_sockaddr address; /* first IPv4 address, unset when there is none */
  aud_sockaddr netmask;
  int link_speed; /* Mbit/s, 0 when unknown or down */
  int usable;     /* link up and interface up and running */
  int loopback;
  int multicast;
};

/* aud_interface_identifier_request.flags */
enum { AUD_INTERFACE_IDENTIFIER_NAME = 1, AUD_INTERFACE_IDENTIFIER_INDEX = 2 };

typedef struct aud_interface_identifier_request {
  int flags; /* on entry what is given; on return 3 when resolved, else 0 */
  char name[AUD_INTERFACE_NAME_SIZE];
  int index;
} aud_interface_identifier_request;

/* env is used only for its logger and may be null. Free with aud_interface_list_free. */
aud_error_t aud_interface_list_with_env(aud_env *env, aud_interface **list, unsigned *count);
aud_error_t aud_interface_list(aud_interface **list, unsigned *count);
void aud_interface_list_free(aud_interface *list);

aud_error_t aud_interface_get_by_index(aud_interface *out, int index);
aud_error_t aud_interface_get_loopback(aud_interface *out);
/* reserved: pass null. A request with both flags is resolved by index. */
aud_error_t aud_interface_get_identifiers(void *reserved, aud_interface_identifier_request *items,
                                          unsigned n);

/* 1 when an Ethernet-like interface of that name exists; Linux hides none. */
int aud_osx_is_available_and_visible_ethernet_interface(const char *name);

/*
 * Where the link facts (kind, carrier, speed) are read: the directory that
 * holds one folder per interface, "/sys/class/net" unless a test names
 * another (null restores the default). Entries whose ifindex does not match
 * the interface, as when sysfs shows another network namespace, are ignored.
 */
void aud_interface_set_sysfs_root(const char *path);

/* text to a network-order address. */
aud_error_t aud_inet_aton(const char *text, uint32_t *addr);
/* Dotted decimal of a network-order address; null when size is below 16. */
char *aud_inet_ntoa(uint32_t addr, char *buf, size_t size);

/*
 * *count: room on entry, number of IPv4 servers configured on return (may
 * exceed the room). Servers are written as IPv4 addresses with port 0.
 */
aud_error_t aud_inet_get_dns_servers(unsigned *count, aud_sockaddr *servers);
aud_error_t aud_inet_get_dns_domain_name(char *buf, size_t size);

/* Which resolver configuration is read ("/etc/resolv.conf"; null restores it). */
void aud_inet_set_resolver_config_path(const char *path);

/* Resolves host and service for a UDP socket; family 0 takes the first IPv4 result. */
aud_error_t aud_sockaddr_init_dns_datagram(aud_sockaddr *out, int family, const char *host,
                                           const char *service);

#ifdef __cplusplus
}
#endif

#endif /* AUD_INTERFACE_H */
