/*
 * The ConMon client's own channel sockets.
 *
 * Most ConMon traffic reaches the client through the local ConMon server,
 * but three channel types arrive on sockets of the client's own: metering
 * (type 1), sent by devices straight to the client's unicast port; serial
 * (type 5), the multicast group 224.0.0.232 port 8705; and vendor broadcast
 * (type 7), a configured group on port 8707. The channels join their groups
 * on each of the client's (at most two) networks, open one transmit
 * multicast socket per network when a mode needs it, and drop malformed,
 * misaddressed, self-sent and duplicate messages before the client's
 * message callback sees them.
 *
 *   conmon_channels *ch = conmon_channels_new(env, errbuf, interfaces, &networks, 0x02, 0);
 *   conmon_channel *metering = conmon_channels_get_channel(ch, CONMON_CHANNEL_TYPE_METERING);
 *   conmon_channel_set_message_callback(metering, on_message, client);
 *   conmon_channel_initialise_remote_unicast(metering, 0, tx_list, rx_list);
 *   uint16_t port = conmon_channel_get_unicast_port(metering);   // what devices send to
 *
 * With an event loop the sockets are watched and every datagram is read by
 * its own callback; without one the host calls conmon_channels_process().
 * The rules applied to one datagram are conmon_channel_receive_datagram(), a
 * function of the bytes, the addresses and arrival interface, and the time,
 * so they can be exercised without a socket.
 */
#ifndef CONMON_CHANNELS_H
#define CONMON_CHANNELS_H

#include <stddef.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_interface.h"
#include "aud_socket.h"
#include "conmon_client_subscriptions.h"
#include "conmon_common.h"
#include "conmon_ipc.h"
#include "conmon_message.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  /* Largest datagram a channel reads; longer ones are cut and then refused by size. */
  CONMON_CHANNEL_RECV_BUFFER_SIZE = 1472,
  CONMON_CHANNEL_PACKETS_PER_PASS_DEFAULT = 32,
  CONMON_SERIAL_PORT = 8705,
  CONMON_VENDOR_BROADCAST_PORT = 8707
};

/* 224.0.0.232, the serial channel's group, as text. */
#define CONMON_SERIAL_GROUP "224.0.0.232"

/* Rows of the channel-mode table. */
typedef enum conmon_channel_mode {
  CONMON_CHANNEL_MODE_NONE = 0,
  CONMON_CHANNEL_MODE_REMOTE_ANYCAST = 3,
  CONMON_CHANNEL_MODE_REMOTE_MULTICAST = 4,
  CONMON_CHANNEL_MODE_COUNT = 10
} conmon_channel_mode;

typedef struct conmon_channels conmon_channels;
typedef struct conmon_channel conmon_channel;

/* Called for every new message; head is followed by its body in the receive buffer. */
typedef void (*conmon_channel_message_fn)(conmon_channel *channel, const conmon_message_head *head,
                                          void *context);

/* What became of one received datagram. */
typedef enum conmon_channel_rx_result {
  CONMON_CHANNEL_RX_NEW = 0,
  CONMON_CHANNEL_RX_DUPLICATE,
  CONMON_CHANNEL_RX_TOO_SHORT,
  CONMON_CHANNEL_RX_SIZE_MISMATCH,
  CONMON_CHANNEL_RX_FROM_SELF,
  CONMON_CHANNEL_RX_NO_FROM,
  CONMON_CHANNEL_RX_NO_TO,
  CONMON_CHANNEL_RX_NO_INDEX,
  CONMON_CHANNEL_RX_UNKNOWN_INTERFACE,
  CONMON_CHANNEL_RX_DISABLED,
  CONMON_CHANNEL_RX_UNEXPECTED_UNICAST,
  CONMON_CHANNEL_RX_UNEXPECTED_MULTICAST
} conmon_channel_rx_result;

/* ---- The set ---- */

/*
 * A channel record for every type 0-8 in type_mask. interfaces points at the
 * client's two per-network interface records and networks at its network
 * list; both are borrowed and read at every change. loopback turns multicast
 * loopback on for the transmit sockets (and with it the check for messages
 * from the client itself). Null when anything cannot be allocated.
 */
conmon_channels *conmon_channels_new(aud_env *env, char *errbuf, const aud_interface *interfaces,
                                     const conmon_networks *networks, uint32_t type_mask, int loopback);
/* Closes every socket and frees everything; null is ignored. */
void conmon_channels_delete(conmon_channels *channels);

/* The client's own instance (null: zero), for the self check. */
void conmon_channels_set_instance_id(conmon_channels *channels, const daved_instance_id *instance_id);
conmon_channel *conmon_channels_get_channel(conmon_channels *channels, uint16_t type);
void conmon_channels_set_channel_enabled(conmon_channels *channels, uint16_t type, int enabled);
void conmon_channels_set_validate_interface_index(conmon_channels *channels, int on);

/* Opens the transmit multicast sockets when a channel's mode needs them. */
aud_error_t conmon_channels_initialise(conmon_channels *channels);
/* Closes the transmit sockets. */
void conmon_channels_terminate(conmon_channels *channels);
void conmon_channels_update_tx_multicast_sockets(conmon_channels *channels);
/* After a CONNECT response or a NETWORKS event: new addresses, new memberships. */
void conmon_channels_on_address_change(conmon_channels *channels);
/* Without an event loop: reads every channel socket, up to each channel's packets per pass. */
aud_error_t conmon_channels_process(conmon_channels *channels);
/* A transmit socket (network 0 or 1), AUD_SOCKET_INVALID when closed. */
aud_socket_t conmon_channels_get_tx_socket(const conmon_channels *channels, uint16_t network);

/* ---- One channel ---- */

aud_error_t conmon_channel_initialise_remote_unicast(conmon_channel *channel, uint16_t port,
                                                     conmon_client_subscriptions *transmit_list,
                                                     conmon_client_subscriptions *receive_list);
/* group in network order. */
aud_error_t conmon_channel_initialise_remote_multicast(conmon_channel *channel, uint16_t port,
                                                       uint32_t group);
void conmon_channel_terminate_sockets(conmon_channel *channel);
/* 0 means 32. */
void conmon_channel_set_max_packets_per_process(conmon_channel *channel, unsigned n);
/* Off: the event loop's read callback takes one datagram; on: up to the packets per pass. */
void conmon_channel_set_read_pass_per_callback(conmon_channel *channel, int enabled);
int conmon_channel_is_active(const conmon_channel *channel);
uint16_t conmon_channel_get_channel_type(const conmon_channel *channel);
conmon_channel_mode conmon_channel_get_mode(const conmon_channel *channel);
uint16_t conmon_channel_get_unicast_port(const conmon_channel *channel);
const conmon_endpoint_addresses *conmon_channel_get_endpoint_addresses(const conmon_channel *channel);
/* Interface address on which the group is joined on a network, 0 when not joined. */
uint32_t conmon_channel_get_joined_address(const conmon_channel *channel, uint16_t network);
conmon_client_subscriptions *conmon_channel_get_transmit_subscriptions(const conmon_channel *channel);
conmon_client_subscriptions *conmon_channel_get_receive_subscriptions(const conmon_channel *channel);
void conmon_channel_set_message_callback(conmon_channel *channel, conmon_channel_message_fn callback,
                                         void *context);

/*
 * The receive rules for one datagram of `size` bytes with what the read
 * learnt in info (sender, destination, arrival index): size against the
 * head, self, arrival network, enabled, unicast or multicast, duplicates.
 * A new message goes to the callback. Logs as the read callback does.
 */
conmon_channel_rx_result conmon_channel_receive_datagram(conmon_channel *channel, const void *bytes,
                                                         size_t size, const aud_socket_recv_info *info,
                                                         const aud_utime_t *now);

/*
 * For hosts without sockets (tests, fuzzing): gives a channel the mode
 * that set-up would, and the loopback interface index a unicast channel
 * maps to network 0, without opening anything.
 */
void conmon_channel_set_mode__for_testing(conmon_channel *channel, conmon_channel_mode mode,
                                          int loopback_index);

#ifdef __cplusplus
}
#endif

#endif /* CONMON_CHANNELS_H */
