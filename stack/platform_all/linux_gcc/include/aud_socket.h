/*
 * Socket addresses and datagram sockets.
 *
 * A thin, uniform layer over the system's datagram sockets. An aud_sockaddr
 * holds either an IPv4 address and port or a local (Unix-domain) socket path
 * and keeps a length byte of its own, which is what the stack compares and
 * prints; every call converts it to the system's address records. Creators
 * refuse to overwrite an open handle, sends and receives report lengths in
 * and out through the same size_t, and every failing system call comes back
 * as the code of its errno.
 *
 *   aud_socket_t s = AUD_SOCKET_INVALID;
 *   aud_sockaddr any;
 *   aud_sockaddr_init_unspec(&any, AF_INET, 4440);
 *   if (aud_socket_bind_datagram(&s, &any) == AUD_SUCCESS) {
 *     char buf[1500];
 *     size_t len = sizeof buf;
 *     aud_socket_recvfrom(s, buf, &len, NULL);
 *     aud_socket_close(&s);
 *   }
 */
#ifndef AUD_SOCKET_H
#define AUD_SOCKET_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "aud_error.h"
#include "aud_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int aud_socket_t;
#define AUD_SOCKET_INVALID (-1)

/* Longest local socket path, terminator excluded. */
#define AUD_SOCKADDR_UNIX_PATH_MAX 103

/*
 * BSD socket-address layout with its length byte: 16 for IPv4, path length
 * + 3 for a local address. All members share the length and family bytes, so
 * any of them may be read to learn the family.
 */
typedef union aud_sockaddr {
  struct {
    uint8_t len;
    uint8_t family; /* 0 unset, AF_INET or AF_UNIX */
  } any;
  struct {
    uint8_t len;
    uint8_t family;
    uint16_t port; /* network order */
    uint32_t addr; /* network order */
    uint8_t zero[8];
  } inet;
  struct {
    uint8_t len;
    uint8_t family;
    char path[AUD_SOCKADDR_UNIX_PATH_MAX + 1];
  } local;
  uint8_t bytes[108];
} aud_sockaddr;

typedef struct aud_interface aud_interface;

/* Items of aud_socket_recv_info.flags: asked for on entry, obtained on return. */
enum {
  AUD_SOCKET_RECV_INFO_FROM = 1,
  AUD_SOCKET_RECV_INFO_DEST = 2,
  AUD_SOCKET_RECV_INFO_IFNAME = 4,
  AUD_SOCKET_RECV_INFO_IFINDEX = 8,
  AUD_SOCKET_RECV_INFO_TTL = 16
};

typedef struct aud_socket_recv_info {
  int flags;
  aud_sockaddr from;
  aud_sockaddr dest;
  char *ifname; /* caller's buffer for the arrival interface's name */
  int ifname_size;
  int ifindex;
  uint8_t ttl;
} aud_socket_recv_info;

/* Addresses */

aud_error_t aud_sockaddr_init_null(aud_sockaddr *addr);
aud_error_t aud_sockaddr_init_unspec(aud_sockaddr *addr, int family, uint16_t port);
aud_error_t aud_sockaddr_init(aud_sockaddr *addr, int family, const char *dotted, uint16_t port);
/* addr in network order, port in host order. */
aud_error_t aud_sockaddr_init_inet(aud_sockaddr *addr, uint32_t inaddr, uint16_t port);
aud_error_t aud_sockaddr_init_inaddr(aud_sockaddr *addr, const struct in_addr *inaddr, uint16_t port);
aud_error_t aud_sockaddr_init_unix(aud_sockaddr *addr, const char *path);
/*
 * Absolute paths are taken as they are, relative ones below the current
 * directory; a null or empty path makes a fresh unique file under /tmp.
 */
aud_error_t aud_sockaddr_set_unix_path(aud_sockaddr *addr, const char *path);
/* Writes dir + "/sXXXXXX" made unique by creating the file (which stays). */
aud_error_t aud_get_prefixed_unique_unix_path(const char *dir, char *buf, size_t size);
const char *aud_sockaddr_unix_path(const aud_sockaddr *addr);
aud_error_t aud_sockaddr_set_port(aud_sockaddr *addr, uint16_t port);
uint16_t aud_sockaddr_port(const aud_sockaddr *addr);
int aud_sockaddr_is_multicast(const aud_sockaddr *addr);
/* addr in network order. */
int aud_inaddr_is_multicast(uint32_t inaddr);
/* "192.168.1.5:4440 (len=16)" or the path; empty for anything else. */
char *aud_sockaddr_to_string(const aud_sockaddr *addr, char *buf, unsigned size);
int aud_sockaddr_equal(const aud_sockaddr *a, const aud_sockaddr *b);

/* Sockets */

aud_error_t aud_socket_init_datagram(aud_socket_t *sock, int family);
aud_error_t aud_socket_bind_datagram(aud_socket_t *sock, const aud_sockaddr *addr);
aud_error_t aud_socket_connect_datagram(aud_socket_t *sock, const aud_sockaddr *addr);
aud_error_t aud_socket_bind(aud_socket_t sock, const aud_sockaddr *addr);
aud_error_t aud_socket_close(aud_socket_t *sock);
aud_error_t aud_socket_get_name(aud_socket_t sock, aud_sockaddr *addr);
int aud_socket_is_valid(aud_socket_t sock);
aud_error_t aud_socket_set_blocking(aud_socket_t sock, int blocking);
aud_error_t aud_socket_set_reuse_address(aud_socket_t sock, int on);
aud_error_t aud_socket_set_reuse_port(aud_socket_t sock, int on);
aud_error_t aud_socket_set_multicast_loopback(aud_socket_t sock, int on);
/* Null interface: the system's choice. */
aud_error_t aud_socket_set_multicast_interface(aud_socket_t sock, const aud_interface *iface);
/* group in network order; null interface: the system's choice. */
aud_error_t aud_socket_add_membership(aud_socket_t sock, uint32_t group, const aud_interface *iface);
/* Asks the system to deliver destination, arrival interface and TTL. */
aud_error_t aud_socket_set_recv_destination(aud_socket_t sock, int on);

/* *len: room on entry, size received on return. */
aud_error_t aud_socket_recv(aud_socket_t sock, void *buf, size_t *len);
aud_error_t aud_socket_recvfrom(aud_socket_t sock, void *buf, size_t *len, aud_sockaddr *from);
/* *len: size to send on entry, size sent on return. */
aud_error_t aud_socket_send(aud_socket_t sock, const void *buf, size_t *len);
aud_error_t aud_socket_sendto(aud_socket_t sock, const void *buf, size_t *len, const aud_sockaddr *to);

/*
 * Waits until a socket is readable or the time-out (null: none) passes. When
 * some are readable, every other entry of the array becomes
 * AUD_SOCKET_INVALID. Entries that already hold AUD_SOCKET_INVALID are never
 * readable.
 */
aud_error_t aud_socket_wait_for_read(aud_socket_t sock, const aud_utime_t *timeout);
aud_error_t aud_sockets_wait_for_read(aud_socket_t *socks, unsigned n, const aud_utime_t *timeout);

/* Receives one datagram with the items that info->flags asks for. */
aud_error_t aud_socket_recv_destination(aud_socket_t sock, void *buf, size_t *len,
                                        aud_socket_recv_info *info);

#ifdef __cplusplus
}
#endif

#endif /* AUD_SOCKET_H */
