/*
 * The IPC codec of the local ConMon server link.
 *
 * Every datagram between the client and the local ConMon server is one IPC
 * message: a 10-byte header of 16-bit words in the host's byte order
 * (version, length, sequence number, opcode, status) and an opcode-specific
 * body. ConMon heads and Dizidaza bodies carried inside stay big-endian;
 * IPv4 addresses are in network order; every other word, ports included, is
 * in host order.
 *
 * Writers build a request in the caller's buffer (at least
 * CONMON_IPC_REQUEST_MAX_SIZE bytes; they zero every byte up to the length
 * they write) at the version they are given. A received datagram is used
 * only after conmon_ipc_validate() returned 0 for it; the readers then go by
 * the version in its own header and never read past its length field:
 *
 *   uint16_t reason = conmon_ipc_validate(buf, received);
 *   if (reason != CONMON_IPC_STATUS_REQUEST) {
 *     log("dropped: %s", conmon_ipc_status_to_string(reason));
 *   } else if (conmon_ipc_get_opcode(buf) == CONMON_IPC_EVENT_NETWORKS) {
 *     conmon_networks networks;
 *     conmon_ipc_read_networks_changed(buf, &networks);
 *   }
 *
 * Nothing here allocates.
 */
#ifndef CONMON_IPC_H
#define CONMON_IPC_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_time.h"
#include "conmon_client_subscriptions.h"
#include "conmon_common.h"
#include "conmon_message.h"
#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CONMON_IPC_HEADER_SIZE = 10,
  /* The client's request and receive buffers. */
  CONMON_IPC_MAX_MESSAGE_SIZE = 6940,
  /* The longest request a writer builds: a control message with the largest body. */
  CONMON_IPC_REQUEST_MAX_SIZE = 76 + CONMON_MESSAGE_BODY_MAX_SIZE,
  CONMON_IPC_VERSION_MIN = 0x1000,
  CONMON_IPC_VERSION_MAX = 0x1FFF,
  /* Versions at which a layout changes. */
  CONMON_IPC_VERSION_PORTS = 0x1100,       /* ports in registrations, 72-byte subscription records */
  CONMON_IPC_VERSION_NETWORKS_V2 = 0x1200, /* sized network records, long name, server flags */
  CONMON_IPC_VERSION_CONNECTIONS = 0x1300, /* connections in subscription records */
  CONMON_IPC_VERSION_CONNECT_V2 = 0x1400,  /* fixed-size CONNECT request, two extra response words */
  CONMON_IPC_VERSION_DEFAULT = 0x1503
};

/* Offsets of the header words. */
enum {
  CONMON_IPC_OFFSET_VERSION = 0,
  CONMON_IPC_OFFSET_LENGTH = 2,
  CONMON_IPC_OFFSET_SEQNUM = 4,
  CONMON_IPC_OFFSET_OPCODE = 6,
  CONMON_IPC_OFFSET_STATUS = 8
};

/* Status: the low 12 bits are the kind or result; set on a request, 0xF000 asks for no response. */
enum {
  CONMON_IPC_STATUS_REQUEST = 0,
  CONMON_IPC_STATUS_RESPONSE = 1,
  CONMON_IPC_STATUS_EVENT = 2,
  CONMON_IPC_STATUS_INVALID_VERSION = 3,
  CONMON_IPC_STATUS_INVALID_SIZE = 4,
  CONMON_IPC_STATUS_INVALID_OPCODE = 5,
  CONMON_IPC_STATUS_INVALID_STATUS = 6,
  CONMON_IPC_STATUS_INVALID_DATA = 7,
  CONMON_IPC_STATUS_INTERNAL_ERROR = 8,
  CONMON_IPC_STATUS_NOT_SUPPORTED = 9,
  CONMON_IPC_STATUS_TIMEOUT = 10,
  CONMON_IPC_STATUS_INVALID_STATE = 11,
  CONMON_IPC_STATUS_NO_BUFFERS = 12,
  CONMON_IPC_STATUS_NOT_FOUND = 13,
  CONMON_IPC_STATUS_MASK = 0x0FFF,
  CONMON_IPC_STATUS_FLAG_NO_RESPONSE = 0xF000
};

enum {
  CONMON_IPC_OPCODE_KEEPALIVE = 0x0000,
  CONMON_IPC_OPCODE_CONNECT = 0x0100,
  CONMON_IPC_OPCODE_DISCONNECT = 0x0101,
  CONMON_IPC_OPCODE_DEVICE_NAME = 0x0200,
  CONMON_IPC_OPCODE_0210 = 0x0210,
  CONMON_IPC_OPCODE_REGISTER = 0x0300,
  CONMON_IPC_OPCODE_DEREGISTER = 0x0301,
  CONMON_IPC_OPCODE_SUBSCRIBE = 0x0310,
  CONMON_IPC_OPCODE_UNSUBSCRIBE = 0x0311,
  CONMON_IPC_OPCODE_TX_SUBSCRIPTIONS = 0x0320,
  CONMON_IPC_OPCODE_0321 = 0x0321,
  CONMON_IPC_OPCODE_CLEAR_REMOTE = 0x0330,
  CONMON_IPC_OPCODE_SEND_MESSAGE = 0x0400,
  CONMON_IPC_OPCODE_0401 = 0x0401,
  CONMON_IPC_EVENT_NETWORKS = 0x0500,
  CONMON_IPC_EVENT_DEVICE_NAME = 0x0501,
  CONMON_IPC_EVENT_LONG_NAME = 0x0502,
  CONMON_IPC_EVENT_CHANNEL_MESSAGE = 0x0510,
  CONMON_IPC_EVENT_MONITORING_MESSAGE = 0x0511,
  CONMON_IPC_EVENT_0520 = 0x0520,
  CONMON_IPC_EVENT_SUBSCRIPTIONS = 0x0521
};

/* CONNECT request word from 0x1400. */
enum { CONMON_IPC_CONNECT_WORD_AUTO = 10 };

/* Subscription-record kinds. */
enum { CONMON_IPC_SUBSCRIPTIONS_KIND_TX = 0, CONMON_IPC_SUBSCRIPTIONS_KIND_RX = 1 };

/* Domain restriction of a control message (CHANNEL_MESSAGE byte 15, bits 0-1). */
enum { CONMON_IPC_RESTRICT_ADHOC_ONLY = 2, CONMON_IPC_RESTRICT_MANAGED_ONLY = 3 };

enum { CONMON_LONG_NAME_SIZE = 256, CONMON_NETWORK_NAME_SIZE = 64 };

/*
 * One network of the server, 104 bytes. The interface index, the link word
 * and the IPv4 address are what the client uses; the other words are carried
 * as received.
 */
typedef struct conmon_network {
  char name[CONMON_NETWORK_NAME_SIZE]; /* always empty */
  uint32_t interface_index;
  uint32_t word_68;
  uint32_t link; /* non-zero when the network is usable */
  uint32_t word_76;
  uint16_t word_80;
  uint16_t pad_82;
  uint32_t word_84;
  uint32_t ip_address; /* network order */
  uint32_t word_92;
  uint32_t word_96;
  uint32_t word_100;
} conmon_network;

/* At most two networks: count (never above 2), then the records. */
typedef struct conmon_networks {
  uint16_t num_networks;
  uint16_t pad;
  conmon_network networks[CONMON_MAX_NETWORKS];
} conmon_networks;

/* What a CONNECT response tells the client. */
typedef struct conmon_ipc_connect_response_data {
  uint16_t server_flags;
  uint32_t word_316;
  uint32_t word_320;
  daved_name_t device_name;
  char long_name[CONMON_LONG_NAME_SIZE];
  daved_instance_id instance_id;
  conmon_networks networks;
} conmon_ipc_connect_response_data;

/* A CHANNEL_MESSAGE or MONITORING_MESSAGE event as read in place. */
typedef struct conmon_ipc_channel_message {
  uint16_t channel_type;
  uint16_t direction;
  uint8_t restriction;      /* CHANNEL_MESSAGE only: byte 15, bits 0-1 */
  daved_name_t sender_name; /* MONITORING_MESSAGE only; "" when unknown */
  const conmon_message_head *head;
  const conmon_message_body_t *body;
  uint16_t body_size;
} conmon_ipc_channel_message;

/* ---- Header ---- */

uint16_t conmon_ipc_get_version(const void *message);
uint16_t conmon_ipc_get_length(const void *message);
uint16_t conmon_ipc_get_seqnum(const void *message);
uint16_t conmon_ipc_get_opcode(const void *message);
uint16_t conmon_ipc_get_status(const void *message);
void conmon_ipc_set_seqnum(void *message, uint16_t seqnum);
/* Zeroes the header and writes its five words. */
void conmon_ipc_write_header(void *buffer, uint16_t version, uint16_t length, uint16_t seqnum,
                             uint16_t opcode, uint16_t status);

/* ---- Writers (status 0; AUD_ERR_INVALIDPARAMETER for a null buffer) ---- */

/* KEEPALIVE, DISCONNECT, CLEAR_REMOTE: header only, length 10. */
aud_error_t conmon_ipc_write_simple_request(void *buffer, uint16_t version, uint16_t seqnum, uint16_t opcode);
/* Before 0x1400 the terminated name (at most 31 characters); from 0x1400 name[32] and the word, 44 bytes. */
aud_error_t conmon_ipc_write_connect_request(void *buffer, uint16_t version, uint16_t seqnum,
                                             const char *name, uint16_t connect_word);
/* REGISTER when `do_register` is non-zero, else DEREGISTER; the port from 0x1100. */
aud_error_t conmon_ipc_write_register_messages_request(void *buffer, uint16_t version, uint16_t seqnum,
                                                       int do_register, uint16_t type, uint16_t direction,
                                                       uint16_t port);
/* Name null or "" for every device; at most 31 characters are sent. */
aud_error_t conmon_ipc_write_subscribe_request(void *buffer, uint16_t version, uint16_t seqnum, uint16_t type,
                                               const char *name, uint16_t port);
aud_error_t conmon_ipc_write_unsubscribe_request(void *buffer, uint16_t version, uint16_t seqnum,
                                                 uint16_t type, const char *name, uint16_t port);
/*
 * Channel 0: the control form (time-out, target name, head, body); channels
 * 1-8: the channel form (head, body). A body above 1448 bytes is refused
 * with AUD_ERR_INVALIDPARAMETER once the header and leading fields are
 * written. timeout and target may be null; body may be null only when
 * body_size is 0.
 */
aud_error_t conmon_ipc_write_send_message(void *buffer, uint16_t version, uint16_t seqnum, uint16_t channel,
                                          const aud_utime_t *timeout, const char *target,
                                          uint16_t message_class, const conmon_vendor_id_t *vendor_id,
                                          const void *body, uint16_t body_size);

/* ---- Validator ---- */

/*
 * 0 when a received datagram of `size` bytes may be used, otherwise the IPC
 * status that says why not. Reads nothing past `size`.
 */
uint16_t conmon_ipc_validate(const void *message, size_t size);

/* ---- Readers (of validated messages) ---- */

/*
 * CONNECT response: each output but the names, the instance id and the
 * networks may be null. Names are always terminated (31 and 255 characters
 * at most); networks are cleared first and take at most two records.
 */
aud_error_t conmon_ipc_read_connect_response(const void *message, uint16_t *server_flags, uint32_t *word_316,
                                             uint32_t *word_320, char *device_name, char *long_name,
                                             daved_instance_id *instance_id, conmon_networks *networks);
aud_error_t conmon_ipc_read_connect_response_data(const void *message, conmon_ipc_connect_response_data *out);
/* NETWORKS event. */
aud_error_t conmon_ipc_read_networks_changed(const void *message, conmon_networks *networks);
/* DEVICE_NAME response or event: name[32] at 10, terminated. */
aud_error_t conmon_ipc_read_device_name(const void *message, char *device_name);
/* LONG_NAME event: name[256] at 10, terminated. */
aud_error_t conmon_ipc_read_long_name(const void *message, char *long_name);
/* CHANNEL_MESSAGE or MONITORING_MESSAGE event, pointing into the message. */
aud_error_t conmon_ipc_read_channel_message(const void *message, conmon_ipc_channel_message *out);

/*
 * SUBSCRIPTIONS event or SUBSCRIBE response: the kind (always 1 before
 * 0x1100) and the number of records, cut to the records the message holds.
 */
aud_error_t conmon_ipc_read_subscription_changes(const void *message, uint16_t *kind, uint16_t *count);
/* Record `index`; AUD_ERR_INVALIDPARAMETER when it is not below the count. */
aud_error_t conmon_ipc_read_subscription_change(const void *message, uint16_t index,
                                                conmon_client_subscription *subscription);

/* ---- Status values ---- */

aud_error_t conmon_ipc_status_to_error(uint16_t status);
/* Text of the low 12 bits; null above 13. */
const char *conmon_ipc_status_to_string(uint16_t status);

/* Network helpers for the client and its channels. */
uint16_t conmon_networks_count(const conmon_networks *networks);

#ifdef __cplusplus
}
#endif

#endif /* CONMON_IPC_H */
