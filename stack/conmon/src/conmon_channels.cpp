// The client's own channel sockets: set-up per mode, group membership per
// network, transmit multicast sockets, and the receive rules.
#include "conmon_channels.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "aud_event_loop.h"
#include "aud_event_socket.h"
#include "aud_log.h"

namespace {

// One row per channel mode: the flags of the mode table this client reads.
struct ChannelModeInfo {
  // Equals the row's index. Rows are found by position and not by this value, so the table must
  // stay in mode order.
  uint8_t mode;
  // If any configured channel's mode has this set, conmon_channels_initialise opens the
  // per-network transmit sockets.
  uint8_t transmit_sockets;
  // Decides three things at once: port re-use before bind, group joins in update_memberships, and
  // whether receive accepts group or unicast destinations.
  uint8_t multicast_receive;
  // Sockets of such a mode are registered with the event loop when there is one;
  // conmon_channels_process reads a channel's sockets whatever this says.
  uint8_t watched;
};

// Columns are mode, transmit_sockets, multicast_receive, watched. Row {6, 1, 0, 1}, for example,
// needs transmit sockets and is watched, but joins no group and drops datagrams sent to one.
constexpr ChannelModeInfo CHANNEL_MODE_INFO[CONMON_CHANNEL_MODE_COUNT] = {
    {0, 0, 0, 1}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 1}, {4, 1, 1, 1},
    {5, 1, 1, 1}, {6, 1, 0, 1}, {7, 1, 1, 1}, {8, 0, 0, 0}, {9, 0, 0, 0},
};

// The unsigned cast turns a negative mode into a huge number, so one comparison catches both ends
// of the range; anything outside the table gets row 0.
const ChannelModeInfo &mode_info(conmon_channel_mode mode) {
  return CHANNEL_MODE_INFO[static_cast<unsigned>(mode) < CONMON_CHANNEL_MODE_COUNT ? mode : 0];
}

}  // namespace

// One channel with its sockets, joins and duplicate window. The destructor frees only the window,
// so conmon_channel_terminate_sockets has to run first or the descriptors and loop watches are
// left behind.
struct conmon_channel {
  conmon_channels *owner = nullptr;
  uint16_t type = 0;
  conmon_channel_mode mode = CONMON_CHANNEL_MODE_NONE;
  // One place per network, each with that network's address and the bound port;
  // conmon_channels_on_address_change rewrites the addresses and leaves the ports.
  conmon_endpoint_addresses endpoints = {};
  // Only the index is read here: receive uses it to accept local traffic on a REMOTE_ANYCAST
  // channel.
  aud_interface loopback = {};
  int enabled = 1;
  // Zero means no separate unicast port, except in conmon_channel_initialise_remote_unicast, where
  // zero lets the system choose and the chosen port is stored back here.
  uint16_t unicast_port = 0;
  uint16_t multicast_port = 0;
  aud_sockaddr group = {};
  // The channel's main socket and the one that carries its group memberships;
  // conmon_channel_is_active looks at this one alone.
  aud_socket_t normal = AUD_SOCKET_INVALID;
  // Opened only when the multicast and unicast ports are both set and differ; it then takes the
  // unicast port.
  aud_socket_t alternate = AUD_SOCKET_INVALID;
  bool normal_watched = false;
  bool alternate_watched = false;
  // The interface address, in network byte order, under which the group was joined on each
  // network; 0 means no join is recorded.
  uint32_t joined[CONMON_MAX_NETWORKS] = {};
  // The interface each join was made on: a link removed and made anew drops
  // the kernel's membership, even when its address comes back the same.
  int joined_index[CONMON_MAX_NETWORKS] = {};
  conmon_channel_message_fn callback = nullptr;
  void *context = nullptr;
  // Owned by the channel. It remembers messages already seen, so that receive reports a repeat as
  // a duplicate and skips the callback.
  conmon_message_window *window = nullptr;
  unsigned packets_per_pass = CONMON_CHANNEL_PACKETS_PER_PASS_DEFAULT;
  bool read_pass_per_callback = false;
  conmon_client_subscriptions *transmit_list = nullptr;
  conmon_client_subscriptions *receive_list = nullptr;

  ~conmon_channel() { conmon_message_window_delete(window); }
};

// Owns the channels and the transmit sockets, while env, interfaces and networks are borrowed
// pointers that must outlive it. Their contents are read again at each update, so the caller
// changes them in place and then calls conmon_channels_on_address_change.
struct conmon_channels {
  aud_env *env = nullptr;
  char *errbuf = nullptr;
  // Used for error texts when the caller gives no buffer of its own.
  aud_errbuf_t own_errbuf;
  const aud_interface *interfaces = nullptr;
  const conmon_networks *networks = nullptr;
  // Kept as 0 or 1. It sets multicast loopback on the transmit sockets and also turns on the check
  // in receive that drops this client's own messages.
  int loopback = 0;
  int transmit_multicast = 0;
  // When 0, receive skips the interface lookup and files each message under network 0.
  int validate_interface_index = 1;
  daved_instance_id self = {};
  std::unique_ptr<conmon_channel> channels[CONMON_NUM_CHANNELS];
  // AUD_SOCKET_INVALID marks a place without a socket; conmon_channels_initialise fills only such
  // places and the update step passes over them.
  aud_socket_t tx[CONMON_MAX_NETWORKS] = {AUD_SOCKET_INVALID, AUD_SOCKET_INVALID};
  bool tx_interface_set[CONMON_MAX_NETWORKS] = {};
  // The interface and address the multicast interface was set for: one made
  // anew, or given a new address, is set again.
  int tx_interface_index[CONMON_MAX_NETWORKS] = {};
  uint32_t tx_interface_address[CONMON_MAX_NETWORKS] = {};
};

namespace {

aud_log_t *log_of(const conmon_channels *c) {
  return c->env ? c->env->log : nullptr;
}

// Formatting a line costs more than a datagram's checks: ask first.
bool logs(const conmon_channels *c, aud_loglevel_t level) {
  const aud_log_t *log = log_of(c);
  // A line passes when its level is at or below the threshold; without a log the answer is false.
  return log && level <= aud_log_get_threshold(log, AUD_LOG_SINK_OVERALL);
}

// Null when there is no environment or no loop. Sockets are then left unwatched and datagrams are
// read only through conmon_channels_process.
aud_event_loop *loop_of(const conmon_channels *c) {
  return c->env ? c->env->loop : nullptr;
}

const char *name_of(const conmon_channel *ch) {
  return conmon_channel_type_to_string(ch->type);
}

// The channels share one buffer for error texts, so use the result at once and don't keep it
// across another call.
const char *err_text(conmon_channels *c, aud_error_t e) {
  return aud_error_message(e, c->errbuf);
}

// Missing networks count as zero, which lets the loops over networks skip their bodies without a
// null check.
uint16_t network_count(const conmon_channels *c) {
  return c->networks ? conmon_networks_count(c->networks) : 0;
}

// The IPv4 address of a network's interface record, 0 when it has none.
uint32_t interface_address(const aud_interface &iface) {
  return iface.address.any.family == AF_INET ? iface.address.inet.addr : 0;
}

bool same_instance(const daved_instance_id &a, const daved_instance_id &b) {
  // Both parts must match: two processes on one device share the device id but are different
  // senders.
  return a.process_id == b.process_id &&
         std::memcmp(a.device_id.data, b.device_id.data, DAVED_ID64_SIZE) == 0;
}

// Does nothing for a socket that is not open, so terminating a channel twice, or after only one of
// its sockets was opened, is harmless.
void close_socket(conmon_channels *c, conmon_channel *ch, aud_socket_t *sock, bool *watched,
                  const char *which) {
  if (*sock == AUD_SOCKET_INVALID) {
    return;
  }
  // Drop the watch while the descriptor is still open. The system can give a closed descriptor's
  // number to the next socket, and a leftover watch would then refer to the wrong one.
  if (*watched && loop_of(c)) {
    aud_event_loop_socket_update(loop_of(c), *sock, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_EXISTING);
  }
  *watched = false;
  aud_socket_close(sock);
  aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s/%s): closed socket\n", "conmon_channel_terminate_sockets",
          name_of(ch), which);
}

// Declared ahead because read_one calls it. The from_process flag changes only what is logged, not
// which messages are accepted.
conmon_channel_rx_result receive(conmon_channel *ch, const void *bytes, size_t size,
                                 const aud_socket_recv_info *info, const aud_utime_t *now, bool from_process);

// Event-loop callback; user is the channel that finish_socket registered. Each datagram goes
// through receive, whose result is ignored here because a refused datagram must not stop the pass.
void read_one(unsigned cause, int fd, unsigned, void *user) {
  static const char *const fn = "conmon_channel_on_read";
  if (cause != AUD_EVENT_CAUSE_FIRED) {
    return;
  }
  auto *ch = static_cast<conmon_channel *>(user);
  conmon_channels *c = ch->owner;
  if (logs(c, AUD_LOGLEVEL_DEBUG)) {
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "\n");
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "-------------------------------------------------------\n");
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): starting\n", fn, name_of(ch));
  }
  // With packets_per_pass at 8, a callback reads up to 8 datagrams when read_pass_per_callback is
  // on and exactly one attempt is made when it is off.
  const unsigned reads = ch->read_pass_per_callback ? ch->packets_per_pass : 1;
  for (unsigned n = 0; n < reads; ++n) {
    uint8_t buf[CONMON_CHANNEL_RECV_BUFFER_SIZE];
    size_t len = sizeof buf;
    aud_socket_recv_info info = {};
    // Ask for sender, destination and interface index. On return the flags tell which were
    // delivered, and receive refuses the datagram if one is missing.
    info.flags = AUD_SOCKET_RECV_INFO_FROM | AUD_SOCKET_RECV_INFO_DEST | AUD_SOCKET_RECV_INFO_IFINDEX;
    const aud_error_t result = aud_socket_recv_destination(fd, buf, &len, &info);
    // Running out after at least one datagram is the normal end of a pass: with two waiting and a
    // limit of 8, the third read times out and returns quietly. A timeout on the first read goes
    // to the error branch below.
    if (result == AUD_ERR_TIMEDOUT && n > 0) {
      return;  // read dry
    }
    if (result != AUD_SUCCESS) {
      aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s) error recving message: %s\n", fn, name_of(ch),
              err_text(c, result));
      return;
    }
    aud_utime_t now;
    // Taken per datagram, since the duplicate window works with the time of arrival.
    aud_utime_get_for_timing(&now);
    receive(ch, buf, len, &info, &now, false);
  }
}

// Memberships of a multicast-receive channel on each of the client's networks.
void update_memberships(conmon_channel *ch) {
  static const char *const fn = "conmon_channel_update_sockets";
  conmon_channels *c = ch->owner;
  // Joins need a group mode, an open socket and interface records. Returning quietly lets callers
  // run this for any channel in any state.
  if (!mode_info(ch->mode).multicast_receive || ch->normal == AUD_SOCKET_INVALID || !c->interfaces) {
    return;
  }
  const uint16_t count = network_count(c);
  for (uint16_t i = 0; i < count; ++i) {
    const aud_interface &iface = c->interfaces[i];
    const uint32_t address = interface_address(iface);
    const bool up = iface.usable != 0;
    aud_log(log_of(c), AUD_LOGLEVEL_INFO, "%s(%s/%d): link=%s iface=0x%08x join=0x%08x \n", fn, name_of(ch),
            i, up ? "up" : "down", ntohl(address), ntohl(ch->joined[i]));
    // A join is kept only if address and interface index are unchanged and the link is up. If the
    // address stays the same but the index goes from 3 to 7, the interface was made anew and the
    // group is joined again.
    if (ch->joined[i] != 0 && ch->joined[i] == address && ch->joined_index[i] == iface.index && up) {
      continue;
    }
    // No explicit leave: the socket keeps a membership on the same link, and
    // joining it again is refused as address-in-use (logged at Notice).
    ch->joined[i] = 0;
    // A network that is down or has no address is left with joined at 0, so a later update tries
    // it again once it is usable.
    if (!up || address == 0) {
      continue;
    }
    // The join is made on this interface alone, so one socket can hold a membership on each
    // network. On failure joined stays 0 and the loop goes on, so one bad network doesn't hold
    // back the others.
    const aud_error_t result = aud_socket_add_membership(ch->normal, ch->group.inet.addr, &iface);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(c), result == AUD_ERR_ADDRINUSE ? AUD_LOGLEVEL_NOTICE : AUD_LOGLEVEL_ERROR,
              "%s(%s/%d): Error adding multicast membership: %s\n", fn, name_of(ch), i, err_text(c, result));
      continue;
    }
    ch->joined[i] = address;
    ch->joined_index[i] = iface.index;
    aud_log(log_of(c), AUD_LOGLEVEL_INFO, "%s(%s/%d): Added multicast membership\n", fn, name_of(ch), i);
  }
}

// Destination information, event-loop watch and non-blocking mode of one socket.
aud_error_t finish_socket(conmon_channel *ch, aud_socket_t sock, bool *watched, const char *which) {
  static const char *const fn = "conmon_channel_initialise_sockets";
  conmon_channels *c = ch->owner;
  // Without destination information receive could not tell group traffic from unicast and would
  // refuse every datagram, so failure here fails the socket.
  aud_error_t result = aud_socket_set_recv_destination(sock, 1);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s/%s): Error enabling recv destination: %s\n", fn,
            name_of(ch), which, err_text(c, result));
    return result;
  }
  if (mode_info(ch->mode).watched && loop_of(c)) {
    // The loop keeps the raw channel pointer. The channel is allocated on its own and never moved,
    // so the pointer holds until close_socket drops the watch.
    result = aud_event_loop_socket_update(loop_of(c), sock, AUD_SOCKET_EVENT_READ, read_one, ch,
                                          AUD_SOCKET_UPDATE_NEW);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s/%s): Error adding socket to event loop: %s\n", fn,
              name_of(ch), which, err_text(c, result));
      return result;
    }
    *watched = true;
  }
  // The read loops stop when a read reports AUD_ERR_TIMEDOUT; on a blocking socket the read after
  // the last datagram would stall the whole client.
  result = aud_socket_set_blocking(sock, 0);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s/%s): Error making socket non-blocking: %s\n", fn,
            name_of(ch), which, err_text(c, result));
  }
  return result;
}

// Creates, configures and binds one socket, then hands it to finish_socket. On failure the socket
// may still be open in *sock; initialise_sockets does the closing.
aud_error_t open_socket(conmon_channel *ch, aud_socket_t *sock, const aud_sockaddr &bind_to, bool *watched,
                        const char *which) {
  static const char *const fn = "conmon_channel_initialise_sockets";
  conmon_channels *c = ch->owner;
  aud_error_t result = aud_socket_init_datagram(sock, AF_INET);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s/%s): Error initialising socket: %s\n", fn, name_of(ch),
            which, err_text(c, result));
    return result;
  }
  // A REMOTE_ANYCAST port has to belong to this client alone, as peers send to it directly, so
  // address re-use stays off. Other modes may share their port with further sockets on the host.
  // The option only matters if set before bind.
  if (ch->mode != CONMON_CHANNEL_MODE_REMOTE_ANYCAST) {
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s/%s): socket is %d, setting socket re-use\n", fn,
            name_of(ch), which, *sock);
    result = aud_socket_set_reuse_address(*sock, 1);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s/%s): Error enabling address re-use: %s\n", fn,
              name_of(ch), which, err_text(c, result));
    }
  }
  // Lets several sockets on the host receive the same group and port. Failure is only logged, as
  // some platforms lack the option and bind decides whether the port can be had.
  if (mode_info(ch->mode).multicast_receive) {
    result = aud_socket_set_reuse_port(*sock, 1);
    if (result == AUD_ERR_NOTSUPPORTED) {
      aud_log(log_of(c), AUD_LOGLEVEL_NOTICE, "%s(%s/%s): Can't enable port re-use, continuing anyway: %s\n",
              fn, name_of(ch), which, err_text(c, result));
    } else if (result != AUD_SUCCESS) {
      aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s/%s): Error enabling port re-use: %s\n", fn, name_of(ch),
              which, err_text(c, result));
    }
  }
  aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s/%s): binding to address 0x%08x:%u\n", fn, name_of(ch), which,
          ntohl(bind_to.inet.addr), unsigned{aud_sockaddr_port(&bind_to)});
  result = aud_socket_bind(*sock, &bind_to);
  if (result != AUD_SUCCESS) {
    char text[64];
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s/%s): Error binding to %s: %s\n", fn, name_of(ch), which,
            aud_sockaddr_to_string(&bind_to, text, sizeof text), err_text(c, result));
    return result;
  }
  return finish_socket(ch, *sock, watched, which);
}

// Opens the one or two sockets the ports call for, then joins the group. Mode, ports and group
// must already be set, because the options and the bind address are derived from them.
aud_error_t initialise_sockets(conmon_channel *ch) {
  static const char *const fn = "conmon_channel_initialise_sockets";
  conmon_channels *c = ch->owner;
  aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): creating socket\n", fn, name_of(ch));
  // Multicast port 5000 with unicast port 5001 needs two sockets; 5000 for both, or 0 for either,
  // needs one.
  const bool two = ch->multicast_port != 0 && ch->unicast_port != 0 && ch->multicast_port != ch->unicast_port;
  aud_sockaddr bind_to;
  if (two) {
    // With two sockets, the normal one binds to the group address itself and the alternate one
    // takes unicast traffic on its own port.
    aud_sockaddr_init_inet(&bind_to, ch->group.inet.addr, ch->multicast_port);
  } else {
    // A single socket binds to the wildcard address, on the multicast port if there is one and
    // otherwise on the unicast port.
    aud_sockaddr_init_unspec(&bind_to, AF_INET, ch->multicast_port ? ch->multicast_port : ch->unicast_port);
  }
  aud_error_t result = open_socket(ch, &ch->normal, bind_to, &ch->normal_watched, "normal");
  if (result == AUD_SUCCESS && two) {
    aud_sockaddr_init_unspec(&bind_to, AF_INET, ch->unicast_port);
    result = open_socket(ch, &ch->alternate, bind_to, &ch->alternate_watched, "alternate");
  }
  if (result != AUD_SUCCESS) {
    // Closes whatever was opened, including a normal socket that succeeded before the alternate
    // one failed, so the channel never stays half open.
    conmon_channel_terminate_sockets(ch);
    return result;
  }
  aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): finished\n", fn, name_of(ch));
  // Comes last because joins are made on the open normal socket; for a mode without group
  // reception it returns at once.
  update_memberships(ch);
  return AUD_SUCCESS;
}

// Steps 2 to 7 of the receive path for one datagram.
conmon_channel_rx_result receive(conmon_channel *ch, const void *bytes, size_t size,
                                 const aud_socket_recv_info *info, const aud_utime_t *now,
                                 bool from_process) {
  static const char *const fn = "conmon_channel_on_read";
  conmon_channels *c = ch->owner;
  const auto *head = static_cast<const conmon_message_head *>(bytes);
  // Must come before any header field is read, since head is only a cast of the received bytes.
  if (size < CONMON_MESSAGE_HEAD_SIZE) {
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR,
            "%s(%s) receved invalid message: size %u < conmon message head size %d\n", fn, name_of(ch),
            static_cast<unsigned>(size), CONMON_MESSAGE_HEAD_SIZE);
    return CONMON_CHANNEL_RX_TOO_SHORT;
  }
  // The header carries the body size, so a body of 40 bytes must arrive as exactly 40 plus the
  // header size. Longer datagrams are refused as well as shorter ones, so the callback can rely on
  // the size in the header.
  const unsigned expected = conmon_message_head_get_body_size(head) + unsigned{CONMON_MESSAGE_HEAD_SIZE};
  if (size != expected) {
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s) receved invalid message: size %u != expected size %d\n",
            fn, name_of(ch), static_cast<unsigned>(size), static_cast<int>(expected));
    return CONMON_CHANNEL_RX_SIZE_MISMATCH;
  }
  daved_instance_id sender;
  conmon_message_head_get_instance_id(head, &sender);
  // With multicast loopback on, this client's own group messages come back to it; they are dropped
  // before they can reach the window or the callback.
  if (c->loopback && same_instance(sender, c->self)) {
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s) recv'ed message from self, ignoring\n", fn, name_of(ch));
    return CONMON_CHANNEL_RX_FROM_SELF;
  }
  if (from_process) {
    aud_log(log_of(c), AUD_LOGLEVEL_INFO, "%s(%s): got message\n", "conmon_channels_process", name_of(ch));
  }
  if (!(info->flags & AUD_SOCKET_RECV_INFO_FROM)) {
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s) error recving message: no 'from' information\n", fn,
            name_of(ch));
    return CONMON_CHANNEL_RX_NO_FROM;
  }
  if (!(info->flags & AUD_SOCKET_RECV_INFO_DEST)) {
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s) error recving message: no 'to' information\n", fn,
            name_of(ch));
    return CONMON_CHANNEL_RX_NO_TO;
  }
  if (!(info->flags & AUD_SOCKET_RECV_INFO_IFINDEX)) {
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s) error recving message: no 'index' information\n", fn,
            name_of(ch));
    return CONMON_CHANNEL_RX_NO_INDEX;
  }
  int network_id = 0;
  if (c->validate_interface_index) {
    network_id = -1;
    const uint16_t count = network_count(c);
    for (uint16_t i = 0; i < count; ++i) {
      // Index 0 marks a network without an interface and must not match. With indexes 2 and 3 in
      // the table, a datagram that came in on interface 3 gets network id 1.
      if (c->networks->networks[i].interface_index != 0 &&
          static_cast<int>(c->networks->networks[i].interface_index) == info->ifindex) {
        network_id = i;
        break;
      }
    }
    if (network_id < 0) {
      // Local processes reach a REMOTE_ANYCAST channel over the loopback interface, which is not
      // in the network table, so it counts as network 0. In other modes loopback traffic is
      // refused like any unknown interface.
      if (ch->mode == CONMON_CHANNEL_MODE_REMOTE_ANYCAST && ch->loopback.index != 0 &&
          info->ifindex == ch->loopback.index) {
        aud_log(log_of(c), AUD_LOGLEVEL_INFO, "%s(%s): mapping localhost index %d to network id 0\n", fn,
                name_of(ch), info->ifindex);
        network_id = 0;
      } else {
        aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s): error finding network id for interface index %d\n",
                fn, name_of(ch), info->ifindex);
        return CONMON_CHANNEL_RX_UNKNOWN_INTERFACE;
      }
    }
  }
  // Checked before the window, so a message dropped while the channel is disabled is not
  // remembered and can still count as new if it arrives again after enabling.
  if (!ch->enabled) {
    return CONMON_CHANNEL_RX_DISABLED;
  }
  if (logs(c, AUD_LOGLEVEL_DEBUG)) {
    char from[64], to[64];
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): got a message (length=%lu from=%s to=%s network_id=%d)\n",
            fn, name_of(ch), static_cast<unsigned long>(size),
            aud_sockaddr_to_string(&info->from, from, sizeof from),
            aud_sockaddr_to_string(&info->dest, to, sizeof to), network_id);
  }
  const bool to_group = aud_sockaddr_is_multicast(&info->dest) != 0;
  // The destination must fit the mode: group channels take only multicast and the others only
  // unicast. The sockets can be bound to the wildcard address, so binding alone doesn't ensure
  // this.
  if (mode_info(ch->mode).multicast_receive) {
    if (!to_group) {
      aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): ignoring unexpected unicast message\n", fn,
              name_of(ch));
      return CONMON_CHANNEL_RX_UNEXPECTED_UNICAST;
    }
  } else if (to_group) {
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): ignoring unexpected multicast message\n", fn,
            name_of(ch));
    return CONMON_CHANNEL_RX_UNEXPECTED_MULTICAST;
  }
  // The last check, because adding is also recording: a datagram refused above leaves no trace in
  // the window. By now network_id is 0 or more, so the cast loses nothing.
  if (!conmon_message_window_add(ch->window, &sender, conmon_message_head_get_seqnum(head),
                                 static_cast<uint16_t>(network_id), &info->from, now)) {
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): finished (duplicate message)\n", fn, name_of(ch));
    return CONMON_CHANNEL_RX_DUPLICATE;
  }
  if (ch->callback) {
    // The header points into the reader's buffer, which is gone after the pass. A callback that
    // needs the message later must copy it.
    ch->callback(ch, head, ch->context);
  }
  aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): finished (new message)\n", fn, name_of(ch));
  return CONMON_CHANNEL_RX_NEW;
}

// Reads one socket until it has nothing more or the pass is full.
aud_error_t process_socket(conmon_channel *ch, aud_socket_t sock) {
  conmon_channels *c = ch->owner;
  // Refused datagrams count towards the limit too, so a flood of bad traffic on one socket can't
  // keep the others waiting without end.
  for (unsigned n = 0; n < ch->packets_per_pass; ++n) {
    uint8_t buf[CONMON_CHANNEL_RECV_BUFFER_SIZE];
    size_t len = sizeof buf;
    aud_socket_recv_info info = {};
    info.flags = AUD_SOCKET_RECV_INFO_FROM | AUD_SOCKET_RECV_INFO_DEST | AUD_SOCKET_RECV_INFO_IFINDEX;
    const aud_error_t result = aud_socket_recv_destination(sock, buf, &len, &info);
    // Nothing left to read is the normal end here, even on the first attempt, since a poll may
    // find the socket empty.
    if (result == AUD_ERR_TIMEDOUT) {
      return AUD_SUCCESS;
    }
    if (result != AUD_SUCCESS) {
      aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s(%s): error recving: %s\n", "conmon_channels_process",
              name_of(ch), err_text(c, result));
      return result;
    }
    aud_utime_t now;
    aud_utime_get_for_timing(&now);
    receive(ch, buf, len, &info, &now, true);
  }
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

// Builds the channels named in type_mask without opening sockets; the initialise functions do that
// later. Returns null if an allocation fails, and the unique_ptrs then free whatever was built so
// far.
conmon_channels *conmon_channels_new(aud_env *env, char *errbuf, const aud_interface *interfaces,
                                     const conmon_networks *networks, uint32_t type_mask, int loopback) {
  auto channels = std::unique_ptr<conmon_channels>(new (std::nothrow) conmon_channels);
  if (!channels) {
    return nullptr;
  }
  channels->env = env;
  channels->errbuf = errbuf ? errbuf : channels->own_errbuf;
  channels->interfaces = interfaces;
  channels->networks = networks;
  channels->loopback = loopback != 0;
  for (uint16_t type = 0; type < CONMON_NUM_CHANNELS; ++type) {
    // Bit n selects type n, so a mask of 0x5 creates types 0 and 2 and leaves the other places
    // null.
    if (!(type_mask & (1u << type))) {
      continue;
    }
    auto ch = std::unique_ptr<conmon_channel>(new (std::nothrow) conmon_channel);
    if (!ch) {
      return nullptr;
    }
    // A raw back pointer that stays good because the owner is on the heap and outlives its
    // channels.
    ch->owner = channels.get();
    ch->type = type;
    ch->window = conmon_message_window_new(CONMON_MESSAGE_WINDOW_CHANNEL_ENTRIES,
                                           CONMON_MESSAGE_WINDOW_CHANNEL_LIFETIME_S);
    if (!ch->window) {
      return nullptr;
    }
    channels->channels[type] = std::move(ch);
  }
  return channels.release();
}

// Accepts null. Channel sockets are closed first, while each channel still has its owner for the
// loop and log, then the transmit sockets, and only then is the memory freed.
void conmon_channels_delete(conmon_channels *channels) {
  if (!channels) {
    return;
  }
  for (auto &ch : channels->channels) {
    if (ch) {
      conmon_channel_terminate_sockets(ch.get());
    }
  }
  conmon_channels_terminate(channels);
  delete channels;
}

void conmon_channels_set_instance_id(conmon_channels *channels, const daved_instance_id *instance_id) {
  // Null resets the id to all zeros. The id is copied, so the caller need not keep its own.
  channels->self = instance_id ? *instance_id : daved_instance_id{};
}

// Returns null for a type out of range or not selected at creation; the channel stays owned by
// channels.
conmon_channel *conmon_channels_get_channel(conmon_channels *channels, uint16_t type) {
  return (channels && type < CONMON_NUM_CHANNELS) ? channels->channels[type].get() : nullptr;
}

void conmon_channels_set_channel_enabled(conmon_channels *channels, uint16_t type, int enabled) {
  conmon_channel *ch = conmon_channels_get_channel(channels, type);
  if (ch) {
    ch->enabled = enabled != 0;
  }
}

void conmon_channels_set_validate_interface_index(conmon_channels *channels, int on) {
  channels->validate_interface_index = on != 0;
}

// Call this after the channels have been given their modes, because the modes decide whether
// transmit sockets are needed at all. With none needed it succeeds without opening any.
aud_error_t conmon_channels_initialise(conmon_channels *channels) {
  static const char *const fn = "conmon_channels_initialise";
  for (auto &ch : channels->channels) {
    if (ch && mode_info(ch->mode).transmit_sockets) {
      channels->transmit_multicast = 1;
    }
  }
  if (!channels->transmit_multicast) {
    return AUD_SUCCESS;
  }
  for (uint16_t i = 0; i < CONMON_MAX_NETWORKS; ++i) {
    // Keeps sockets from an earlier call, so calling again opens only the missing ones.
    if (channels->tx[i] != AUD_SOCKET_INVALID) {
      continue;
    }
    aud_error_t result = aud_socket_init_datagram(&channels->tx[i], AF_INET);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(channels), AUD_LOGLEVEL_ERROR,
              "%s: Error initialising tx multicast socket on interface %d: %s\n", fn, i,
              err_text(channels, result));
      // Closes all transmit sockets, not just the failed one, so that a failed call leaves none
      // behind.
      conmon_channels_terminate(channels);
      return result;
    }
    result = aud_socket_set_multicast_loopback(channels->tx[i], channels->loopback);
    // Only a warning: the socket can still send without the loopback setting.
    if (result != AUD_SUCCESS) {
      aud_log(log_of(channels), AUD_LOGLEVEL_WARNING,
              "%s: Error %s multicast loopback for tx multicast socket on network %d: %s\n", fn,
              channels->loopback ? "enabling" : "disabling", i, err_text(channels, result));
    }
  }
  conmon_channels_update_tx_multicast_sockets(channels);
  return AUD_SUCCESS;
}

// Closes the transmit sockets and leaves the channels' own sockets alone. Clearing the flags
// matters because a socket opened later starts without a multicast interface and must be given
// one.
void conmon_channels_terminate(conmon_channels *channels) {
  for (uint16_t i = 0; i < CONMON_MAX_NETWORKS; ++i) {
    aud_socket_close(&channels->tx[i]);
    channels->tx_interface_set[i] = false;
  }
}

void conmon_channels_update_tx_multicast_sockets(conmon_channels *channels) {
  static const char *const fn = "conmon_channels_update_tx_multicast_sockets";
  aud_log(log_of(channels), AUD_LOGLEVEL_INFO, "%s: starting\n", fn);
  const uint16_t count = network_count(channels);
  for (uint16_t i = 0; i < CONMON_MAX_NETWORKS; ++i) {
    if (channels->tx[i] == AUD_SOCKET_INVALID) {
      continue;
    }
    // A place beyond the current network count has no interface record, although it does have a
    // socket; it can be set up once the network appears.
    const aud_interface *iface = (i < count && channels->interfaces) ? &channels->interfaces[i] : nullptr;
    // A setting stands if its interface record is gone or unchanged. If the index stays at 3 but
    // the address changes, the interface is set again.
    if (channels->tx_interface_set[i] &&
        (!iface || (channels->tx_interface_index[i] == iface->index &&
                    channels->tx_interface_address[i] == interface_address(*iface)))) {
      aud_log(log_of(channels), AUD_LOGLEVEL_INFO, "%s: Already set multicast interface for network %d\n", fn,
              i);
      continue;
    }
    // Cleared before the attempt, so that a link that is down or a failed call leaves the place
    // open for the next update.
    channels->tx_interface_set[i] = false;
    if (!iface || interface_address(*iface) == 0 || !iface->usable) {
      aud_log(log_of(channels), AUD_LOGLEVEL_INFO,
              "%s: Not setting multicast interface for network %d: no address or link down\n", fn, i);
      continue;
    }
    const aud_error_t result = aud_socket_set_multicast_interface(channels->tx[i], iface);
    if (result != AUD_SUCCESS) {
      aud_log(log_of(channels), AUD_LOGLEVEL_WARNING,
              "%s: Unable to set multicast interface for tx multicast socket on network %d: %s\n", fn, i,
              err_text(channels, result));
      continue;
    }
    channels->tx_interface_set[i] = true;
    channels->tx_interface_index[i] = iface->index;
    channels->tx_interface_address[i] = interface_address(*iface);
    aud_log(log_of(channels), AUD_LOGLEVEL_INFO,
            "%s: Set multicast interface for tx multicast socket on network %d\n", fn, i);
  }
}

// Run this after the interface or network records change. It brings the transmit sockets, the
// endpoint addresses and the group joins into line with them, without reopening any socket.
void conmon_channels_on_address_change(conmon_channels *channels) {
  conmon_channels_update_tx_multicast_sockets(channels);
  const uint16_t count = network_count(channels);
  for (auto &ch : channels->channels) {
    if (!ch) {
      continue;
    }
    const uint16_t endpoints = conmon_endpoint_addresses_count(&ch->endpoints);
    for (uint16_t i = 0; i < endpoints; ++i) {
      if (ch->endpoints.valid_mask & (1u << i)) {
        // A place whose network no longer exists gets address 0 but stays valid, so it is filled
        // again if the network returns.
        ch->endpoints.endpoints[i].addr = i < count ? channels->networks->networks[i].ip_address : 0;
      }
    }
    update_memberships(ch.get());
  }
}

// One polling pass over the channels, normal socket before alternate. The first read error ends
// the pass, and channels after it wait for the next call.
aud_error_t conmon_channels_process(conmon_channels *channels) {
  for (auto &ch : channels->channels) {
    if (!ch) {
      continue;
    }
    for (aud_socket_t sock : {ch->normal, ch->alternate}) {
      if (sock == AUD_SOCKET_INVALID) {
        continue;
      }
      const aud_error_t result = process_socket(ch.get(), sock);
      if (result != AUD_SUCCESS) {
        return result;
      }
    }
  }
  return AUD_SUCCESS;
}

// An out-of-range network gives AUD_SOCKET_INVALID, the same answer as for a network whose socket
// is not open.
aud_socket_t conmon_channels_get_tx_socket(const conmon_channels *channels, uint16_t network) {
  return network < CONMON_MAX_NETWORKS ? channels->tx[network] : AUD_SOCKET_INVALID;
}

aud_error_t conmon_channel_initialise_remote_unicast(conmon_channel *ch, uint16_t port,
                                                     conmon_client_subscriptions *transmit_list,
                                                     conmon_client_subscriptions *receive_list) {
  static const char *const fn = "conmon_channel_initialise_remote_unicast";
  conmon_channels *c = ch->owner;
  aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s (%s): initialising channel as REMOTE_ANYCAST\n", fn,
          name_of(ch));
  // Set before the sockets are opened, because open_socket leaves out address re-use for this
  // mode.
  ch->mode = CONMON_CHANNEL_MODE_REMOTE_ANYCAST;
  ch->unicast_port = port;
  ch->multicast_port = 0;
  ch->transmit_list = transmit_list;
  ch->receive_list = receive_list;
  // Fetched before any socket exists, so failure needs no clean-up; receive needs the index to
  // accept local senders.
  aud_error_t result = aud_interface_get_loopback(&ch->loopback);
  if (result != AUD_SUCCESS) {
    return result;
  }
  result = initialise_sockets(ch);
  if (result != AUD_SUCCESS) {
    return result;
  }
  aud_sockaddr bound;
  // Ask the socket for its real port: if the caller passed 0, the system chose one at bind, and
  // the endpoints below must carry that number.
  result = aud_socket_get_name(ch->normal, &bound);
  if (result != AUD_SUCCESS) {
    conmon_channel_terminate_sockets(ch);
    return result;
  }
  ch->unicast_port = aud_sockaddr_port(&bound);
  // One endpoint per network place, so that the addresses of networks that
  // appear later fill them in.
  const uint16_t count = network_count(c);
  ch->endpoints = {};
  ch->endpoints.count = CONMON_MAX_ENDPOINTS;
  // Sets one bit per endpoint, so that on_address_change updates each of them: for two endpoints
  // (1 << 2) - 1 gives 3, bits 0 and 1.
  ch->endpoints.valid_mask = (1u << CONMON_MAX_ENDPOINTS) - 1;
  for (uint16_t i = 0; i < CONMON_MAX_ENDPOINTS; ++i) {
    ch->endpoints.endpoints[i].addr = i < count ? c->networks->networks[i].ip_address : 0;
    ch->endpoints.endpoints[i].port = ch->unicast_port;
  }
  if (logs(c, AUD_LOGLEVEL_DEBUG)) {
    char text[64];
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s(%s): unicast channel addresses are %s\n", fn, name_of(ch),
            conmon_endpoint_addresses_to_string(&ch->endpoints, text, sizeof text));
  }
  update_memberships(ch);
  return AUD_SUCCESS;
}

// The group is in network byte order. The unicast port is cleared, so initialise_sockets opens a
// single socket on the multicast port.
aud_error_t conmon_channel_initialise_remote_multicast(conmon_channel *ch, uint16_t port, uint32_t group) {
  static const char *const fn = "conmon_channel_initialise_remote_multicast";
  ch->mode = CONMON_CHANNEL_MODE_REMOTE_MULTICAST;
  aud_log(log_of(ch->owner), AUD_LOGLEVEL_DEBUG, "%s(%s): initialising channel as REMOTE_MULTICAST\n", fn,
          name_of(ch));
  ch->unicast_port = 0;
  ch->multicast_port = port;
  aud_sockaddr_init_inet(&ch->group, group, port);
  return initialise_sockets(ch);
}

void conmon_channel_terminate_sockets(conmon_channel *ch) {
  conmon_channels *c = ch->owner;
  close_socket(c, ch, &ch->alternate, &ch->alternate_watched, "alternate");
  close_socket(c, ch, &ch->normal, &ch->normal_watched, "normal");
  // Closing a socket ends its memberships, so the record must go too; otherwise update_memberships
  // would take a new socket as already joined. The indexes can stay, as they count only beside a
  // nonzero address.
  for (uint32_t &joined : ch->joined) {
    joined = 0;
  }
}

void conmon_channel_set_max_packets_per_process(conmon_channel *ch, unsigned n) {
  // Zero restores the default; taken literally it would make each pass read nothing.
  ch->packets_per_pass = n ? n : unsigned{CONMON_CHANNEL_PACKETS_PER_PASS_DEFAULT};
}

void conmon_channel_set_read_pass_per_callback(conmon_channel *ch, int enabled) {
  ch->read_pass_per_callback = enabled != 0;
}

int conmon_channel_is_active(const conmon_channel *ch) {
  return ch && ch->normal != AUD_SOCKET_INVALID;
}

uint16_t conmon_channel_get_channel_type(const conmon_channel *ch) {
  return ch->type;
}

conmon_channel_mode conmon_channel_get_mode(const conmon_channel *ch) {
  return ch->mode;
}

uint16_t conmon_channel_get_unicast_port(const conmon_channel *ch) {
  return ch->unicast_port;
}

// Points into the channel itself, so it shows later address changes and must not be used after the
// channel is deleted.
const conmon_endpoint_addresses *conmon_channel_get_endpoint_addresses(const conmon_channel *ch) {
  return &ch->endpoints;
}

uint32_t conmon_channel_get_joined_address(const conmon_channel *ch, uint16_t network) {
  return network < CONMON_MAX_NETWORKS ? ch->joined[network] : 0;
}

conmon_client_subscriptions *conmon_channel_get_transmit_subscriptions(const conmon_channel *ch) {
  return ch->transmit_list;
}

conmon_client_subscriptions *conmon_channel_get_receive_subscriptions(const conmon_channel *ch) {
  return ch->receive_list;
}

// The callback may be null: new messages then still enter the window and are reported as new, but
// go nowhere.
void conmon_channel_set_message_callback(conmon_channel *ch, conmon_channel_message_fn callback,
                                         void *context) {
  ch->callback = callback;
  ch->context = context;
}

// Runs a datagram the caller already holds through the same checks as one read from a socket. info
// must be filled in with its flags, since receive reads it without a null check.
conmon_channel_rx_result conmon_channel_receive_datagram(conmon_channel *ch, const void *bytes, size_t size,
                                                         const aud_socket_recv_info *info,
                                                         const aud_utime_t *now) {
  return receive(ch, bytes, size, info, now, false);
}

// Changes the mode and loopback index without touching sockets, so the receive rules of a mode can
// be tried by passing datagrams to conmon_channel_receive_datagram.
void conmon_channel_set_mode__for_testing(conmon_channel *ch, conmon_channel_mode mode, int loopback_index) {
  ch->mode = mode;
  ch->loopback.index = loopback_index;
}

}  // extern "C"
