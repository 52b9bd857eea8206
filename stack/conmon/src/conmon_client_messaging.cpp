// ConMon client messaging: registering for messages, sending control
// messages, subscribing, and delivery of what the local server and the
// channels bring in.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <new>

#include "aud_log.h"
#include "aud_string.h"
#include "conmon_client_internal.h"
#include "dapi.h"
#include "dapi_component.h"
#include "dapi_core.h"

namespace {

// The server's answer to a client it has no record of (it restarted, or let
// the client's connection expire). It proves the server is there but not that
// the link is, so it does not keep the link alive: the connection time-out
// runs out and the client connects again.
constexpr uint16_t kStatusNotConnected = 129;

// The range test must come first, because the shift is only meaningful for types below
// CONMON_NUM_CHANNELS. An out-of-range type simply answers false, so callers can use this as their
// bounds check too. With channel_mask 0x5, types 0 and 2 answer true and type 1 false.
bool mask_has(const conmon_client *client, uint16_t type) {
  return type < CONMON_NUM_CHANNELS && (client->config.channel_mask & (1u << type)) != 0;
}

// Process and device must both match, so two processes on one device are different instances.
bool same_instance(const daved_instance_id &a, const daved_instance_id &b) {
  return a.process_id == b.process_id &&
         std::memcmp(a.device_id.data, b.device_id.data, DAVED_ID64_SIZE) == 0;
}

// A name of at most 31 characters from a 32-byte field that may lack its terminator.
const char *terminated_copy(daved_name_t out, const char *field) {
  // The length stops one short of the field, so there is always room for a terminator. A
  // five-character name copies 5 bytes, and the memset below clears the other 27, which supplies
  // the terminator as well.
  size_t n = strnlen(field, DAVED_NAME_SIZE - 1);
  std::memcpy(out, field, n);
  std::memset(out + n, 0, DAVED_NAME_SIZE - n);
  return out;
}

// A monitoring message with its sender's name, readable while the handler runs.
void fire_monitoring(conmon_client *client, uint16_t type, uint16_t direction, const char *sender_name,
                     const conmon_message_head *head, const conmon_message_body_t *body) {
  // Both values index the handler table and may come straight from a received message; the
  // monitoring case of handle_event relies on this check.
  if (type >= CONMON_NUM_CHANNELS || direction > 1)
    return;
  conmon_client_monitoring_message_fn handler = client->handlers[type][direction];
  if (handler == nullptr)
    return;
  if (sender_name)
    terminated_copy(client->sender_name_copy, sender_name);
  else
    client->sender_name_copy[0] = 0;
  // An empty name becomes a null sender_name, so conmon_client_device_name_for_instance_id skips
  // it instead of answering with an empty string.
  client->sender_name = client->sender_name_copy[0] ? client->sender_name_copy : nullptr;
  client->sender_head = head;
  // While the handler runs, it can ask conmon_client_device_name_for_instance_id for the sender,
  // even if no subscription names that device. Both fields are cleared afterwards because the head
  // belongs to the caller and may not outlive this call.
  handler(client, type, direction, head, body);
  client->sender_name = nullptr;
  client->sender_head = nullptr;
}

// Subscription records of a SUBSCRIBE response or SUBSCRIPTIONS event; the changed records go to the
// callback.
void handle_subscriptions(conmon_client *client, const void *message) {
  uint16_t kind = 0, count = 0;
  if (conmon_ipc_read_subscription_changes(message, &kind, &count) != AUD_SUCCESS)
    return;
  if (kind == CONMON_IPC_SUBSCRIPTIONS_KIND_TX) {
    // The flag is set by a successful TX_SUBSCRIPTIONS response in handle_response; until then,
    // transmit records are dropped.
    if (!client->keep_tx_subscriptions)
      return;
    // Transmit records replace the whole table, entry i taking record i, whereas receive records
    // are merged below. No callback is made for them. If a record cannot be read, the fill stops
    // and the entries before it stay.
    conmon_client_subscriptions_clear(client->tx_subscriptions);
    for (uint16_t i = 0; i < count && i < CONMON_CLIENT_NUM_SUBSCRIPTIONS; ++i) {
      conmon_client_subscription *entry =
          conmon_client_subscriptions_subscription_at_index(client->tx_subscriptions, i);
      if (conmon_ipc_read_subscription_change(message, i, entry) != AUD_SUCCESS)
        break;
      conmon_client_subscription_update_sockaddrs(entry);
    }
    return;
  }
  if (client->rx_subscriptions == nullptr || count == 0)
    return;
  // These are pointers to the table's entries, not copies, and the array itself lives only until
  // this function returns. A callback that needs the list later must copy what it wants.
  const conmon_client_subscription *changed[CONMON_CLIENT_NUM_SUBSCRIPTIONS];
  unsigned n_changed = 0;
  for (uint16_t i = 0; i < count; ++i) {
    conmon_client_subscription record = {};
    if (conmon_ipc_read_subscription_change(message, i, &record) != AUD_SUCCESS)
      break;
    // The key only points at the name, so this terminated copy has to live as long as the key is
    // in use.
    daved_name_t name;
    terminated_copy(name, record.device_name);
    conmon_client_subscription_key key = {record.channel_type, name, 0};
    conmon_client_subscription *entry =
        conmon_client_subscriptions_get_rx_subscription(client->rx_subscriptions, &key);
    int change = 0;
    // A device seen for the first time counts as changed even if every setter below finds nothing
    // to alter, because change already starts at 1.
    if (entry == nullptr) {
      // When the entry cannot be added, the loop ends but the function goes on, so entries changed
      // by earlier records are still reported.
      if (conmon_client_subscriptions_add_rx_subscription(client->rx_subscriptions, &key, record.status,
                                                          &entry) != AUD_SUCCESS)
        break;
      change = 1;
    }
    // The setters are joined with |= so that each one runs. A short-circuiting || would stop at
    // the first difference and leave the later fields stale. If only the status differs, the other
    // setters add nothing and the entry is still reported.
    change |= conmon_client_subscription_set_instance_id(entry,
                                                         conmon_client_subscription_get_instance_id(&record));
    change |=
        conmon_client_subscription_set_addresses(entry, conmon_client_subscription_get_addresses(&record));
    change |= conmon_client_subscription_set_status(entry, record.status);
    change |= conmon_client_subscription_set_connections_available(entry, record.connections_available);
    change |= conmon_client_subscription_set_connections_active(entry, record.connections_active);
    // The entry has been updated by now either way; the bound only limits what is reported. An
    // entry changed by two records of the same message is listed twice.
    if (change && n_changed < CONMON_CLIENT_NUM_SUBSCRIPTIONS)
      changed[n_changed++] = entry;
  }
  // One call covers the whole message, made after the last record has been merged, so the callback
  // sees the finished table.
  if (n_changed && client->on_subscriptions_changed)
    client->on_subscriptions_changed(client, n_changed, changed);
}

// Network and name events are decoded into a local first, so a message that cannot be read leaves
// the client's stored value as it was.
void handle_event(conmon_client *client, const void *message) {
  const char *fn = "process_local_message";
  switch (conmon_ipc_get_opcode(message)) {
    case CONMON_IPC_EVENT_NETWORKS: {
      // The structure is zeroed because it is compared as raw bytes below; anything the read does
      // not fill in must not look like a difference.
      conmon_networks networks = {};
      if (conmon_ipc_read_networks_changed(message, &networks) != AUD_SUCCESS)
        return;
      // A repeated event with the same networks ends here, without disturbing the channels or
      // calling the application.
      if (std::memcmp(&networks, &client->networks, sizeof networks) == 0)
        return;
      // The new networks are stored before the lookup and the callback, so both work from the
      // current values. The callback runs whether or not the lookup led to an address change on
      // the channels.
      client->networks = networks;
      if (conmon_client_lookup_interfaces(client, fn))
        conmon_channels_on_address_change(client->channels);
      if (client->on_networks_changed)
        client->on_networks_changed(client);
      return;
    }
    case CONMON_IPC_EVENT_DEVICE_NAME: {
      daved_name_t name = {};
      if (conmon_ipc_read_device_name(message, name) != AUD_SUCCESS)
        return;
      if (std::memcmp(name, client->device_name, sizeof name) == 0)
        return;
      // This name also decides what conmon_client_send_control_message treats as a local target,
      // so it is updated before the application is told.
      std::memcpy(client->device_name, name, sizeof name);
      if (client->on_device_name_changed)
        client->on_device_name_changed(client);
      return;
    }
    case CONMON_IPC_EVENT_LONG_NAME: {
      // A new long name is stored silently; unlike the device name, it has no change callback
      // here.
      char name[CONMON_LONG_NAME_SIZE] = {};
      if (conmon_ipc_read_long_name(message, name) == AUD_SUCCESS)
        std::memcpy(client->long_name, name, sizeof name);
      return;
    }
    case CONMON_IPC_EVENT_CHANNEL_MESSAGE: {
      conmon_ipc_channel_message m = {};
      // The type and direction are checked here because they index the handler tables directly
      // below, without going through fire_monitoring.
      if (conmon_ipc_read_channel_message(message, &m) != AUD_SUCCESS ||
          m.channel_type >= CONMON_NUM_CHANNELS || m.direction > 1)
        return;
      // Control messages have their own table, indexed by direction alone. All other types go to
      // the monitoring handlers, here without a sender name being set.
      if (m.channel_type != CONMON_CHANNEL_TYPE_CONTROL) {
        if (auto handler = client->handlers[m.channel_type][m.direction])
          handler(client, m.channel_type, m.direction, m.head, m.body);
        return;
      }
      conmon_client_control_message_fn handler = client->control_handlers[m.direction];
      if (handler == nullptr)
        return;
      // The restriction is applied only when the client has a component. A UUID of all 0xFF is ad
      // hoc, and one of all zeros is neither ad hoc nor managed. With all zeros, therefore, both
      // restricted kinds are dropped and only unrestricted messages reach the handler.
      if (client->component) {
        daved_domain_uuid uuid = conmon_client_get_domain_uuid(client);
        if (m.restriction == CONMON_IPC_RESTRICT_ADHOC_ONLY && !conmon_domain_uuid_is_all(uuid, 0xFF))
          return;
        if (m.restriction == CONMON_IPC_RESTRICT_MANAGED_ONLY &&
            (conmon_domain_uuid_is_all(uuid, 0xFF) || conmon_domain_uuid_is_all(uuid, 0)))
          return;
      }
      handler(client, m.head, m.body);
      return;
    }
    case CONMON_IPC_EVENT_MONITORING_MESSAGE: {
      conmon_ipc_channel_message m = {};
      if (conmon_ipc_read_channel_message(message, &m) != AUD_SUCCESS)
        return;
      fire_monitoring(client, m.channel_type, m.direction, m.sender_name, m.head, m.body);
      return;
    }
    case CONMON_IPC_EVENT_SUBSCRIPTIONS:
      handle_subscriptions(client, message);
      return;
    default:
      return;
  }
}

// Returns 1 when the connection time-out must not be restarted.
int handle_response(conmon_client *client, const void *message) {
  // A response is paired with its request by sequence number: first against the connection's own
  // slot, then against the client's pool. The opcode must then agree as well. In the paths that
  // complete a pool request, its callback is fired before the slot is released, since the callback
  // is reached through the slot.
  const uint16_t seq = conmon_ipc_get_seqnum(message);
  const uint16_t opcode = conmon_ipc_get_opcode(message);
  const uint16_t status = conmon_ipc_get_status(message) & CONMON_IPC_STATUS_MASK;
  conmon_client_request_slot *connection = conmon_client_local_get_connection_req_handle(client->local);
  conmon_client_request_slot *slot = nullptr;
  if (connection->in_use && connection->seqnum == seq)
    slot = connection;
  // Slots that are free or not marked local are passed over even if their number happens to match.
  // The loop ends as soon as a slot is found, so it does not run at all when the connection slot
  // matched.
  for (unsigned i = 0; slot == nullptr && client->slots && i < client->num_slots; ++i)
    if (client->slots[i].in_use && client->slots[i].local && client->slots[i].seqnum == seq)
      slot = &client->slots[i];
  if (slot == nullptr) {
    aud_log(conmon_client_log(client), AUD_LOGLEVEL_INFO,
            "%s: Unhandled response seqnum=0x%04x opcode=0x%04x", "process_local_message", seq, opcode);
    return 0;
  }
  // The request is finished with an error instead of being left to time out. The connection slot
  // is not part of the pool, so it is only marked free, while a pool slot goes through
  // conmon_client_release_handle.
  if (slot->opcode != opcode) {
    aud_log(conmon_client_log(client), AUD_LOGLEVEL_ERROR,
            "%s: Response seqnum=0x%04x has opcode 0x%04x, expected 0x%04x", "process_local_message", seq,
            opcode, slot->opcode);
    conmon_client_fire_response(client, slot, AUD_ERR_INVALIDDATA);
    if (slot == connection)
      slot->in_use = 0;
    else
      conmon_client_release_handle(client, slot);
    return 0;
  }
  switch (opcode) {
    case CONMON_IPC_OPCODE_KEEPALIVE:
      // A keepalive on the connection slot is the link's own and goes to client->local. One on a
      // pool slot breaks out and completes like an ordinary request.
      if (slot == connection) {
        conmon_client_local_on_null_response(client->local);
        return 0;
      }
      break;
    case CONMON_IPC_OPCODE_CONNECT:
      // The return value is passed on unchanged, so client->local decides whether this answer
      // restarts the connection time-out.
      return conmon_client_local_on_connect_response(client->local, message, slot);
    case CONMON_IPC_OPCODE_DEVICE_NAME:
      if (status == CONMON_IPC_STATUS_RESPONSE)
        conmon_ipc_read_device_name(message, client->device_name);
      break;
    case CONMON_IPC_OPCODE_SUBSCRIBE:
      // A response with another status or a length below 11 takes the common path at the end,
      // where the caller gets the status as an error code.
      if (status == CONMON_IPC_STATUS_RESPONSE && conmon_ipc_get_length(message) >= 11 &&
          slot != connection) {
        // The records' callback comes after the request's own.
        conmon_client_fire_response(client, slot, AUD_SUCCESS);
        // The slot must not be touched after this. Returning from here also keeps the common path
        // from firing the same request a second time.
        conmon_client_release_handle(client, slot);
        handle_subscriptions(client, message);
        return 0;
      }
      break;
    case CONMON_IPC_OPCODE_TX_SUBSCRIPTIONS:
      // From now on handle_subscriptions keeps transmit records instead of dropping them.
      if (status == CONMON_IPC_STATUS_RESPONSE)
        client->keep_tx_subscriptions = 1;
      break;
    default:
      break;
  }
  // The connection slot has no completion to fire here, and it must not be released into the pool.
  if (slot == connection)
    return 0;
  conmon_client_fire_response(client, slot, conmon_ipc_status_to_error(status));
  conmon_client_release_handle(client, slot);
  return 0;
}

}  // namespace

// Entry point for messages that arrive on a channel, with the client as context. Direction is
// worked out from the sender in the head: 0 when it is this very instance, 1 for anyone else,
// including another process on the same device. The body starts CONMON_MESSAGE_HEAD_SIZE bytes
// after the head. No sender name is set, so a name lookup from the handler depends on the client's
// own name and its receive subscriptions.
void conmon_client_handle_message(conmon_channel *channel, const conmon_message_head *head, void *context) {
  auto *client = static_cast<conmon_client *>(context);
  daved_instance_id sender = {};
  conmon_message_head_get_instance_id(head, &sender);
  uint16_t direction = same_instance(sender, client->instance_id) ? 0 : 1;
  uint16_t type = conmon_channel_get_channel_type(channel);
  if (type >= CONMON_NUM_CHANNELS)
    return;
  if (conmon_client_monitoring_message_fn fn = client->handlers[type][direction])
    fn(client, type, direction, head,
       reinterpret_cast<const conmon_message_body_t *>(head->bytes + CONMON_MESSAGE_HEAD_SIZE));
}

// Takes in up to `reads` messages from the local server, then deals with expired requests, the
// channels and the next deadline. With `reads` at 0 only the later steps run.
aud_error_t conmon_client_process_sockets_inner(conmon_client *client, aud_utime_t *next_action_time,
                                                unsigned reads) {
  for (unsigned n = 0; n < reads; ++n) {
    // The size goes in as the buffer's capacity and comes back as the message's length, so it has
    // to be reset on every round.
    size_t size = CONMON_IPC_MAX_MESSAGE_SIZE;
    aud_error_t result = conmon_client_local_process_sockets(client->local, client->receive_buffer, &size);
    if (result == AUD_ERR_INTERRUPTED)
      return result;
    if (result == AUD_ERR_CONNREFUSED || result == AUD_ERR_CONNRESET) {
      // Zero from the handler means the error was not dealt with; it then falls through to the
      // branch below, is logged and returned.
      if (conmon_client_local_on_socket_error(client->local, result))
        return AUD_SUCCESS;
    }
    // Finding nothing to read is not a failure. The zero size leaves the loop, so the time-outs
    // further down are still handled.
    if (result == AUD_ERR_TIMEDOUT) {
      size = 0;  // nothing to read
    } else if (result != AUD_SUCCESS) {
      aud_errbuf_t buf;
      aud_log(conmon_client_log(client), AUD_LOGLEVEL_ERROR, "%s: Error reading local socket: %s",
              "conmon_client_process_sockets_inner", aud_error_message(result, buf));
      return result;
    }
    if (size == 0)
      break;
    const uint8_t *message = client->receive_buffer;
    // Validation comes before any field is read. A message that fails is logged and dropped
    // without restarting the connection time-out, and the loop goes on to the next read.
    uint16_t reason = conmon_ipc_validate(message, size);
    if (reason != 0) {
      const char *text = conmon_ipc_status_to_string(reason);
      aud_log(conmon_client_log(client), AUD_LOGLEVEL_ERROR, "%s: Error validating: %s!",
              "process_local_message", text ? text : "?");
    } else {
      // Events always restart the time-out. For responses, handle_response stands first in the ||
      // so that it runs whatever the status: a reply with status 129 still completes its request,
      // but the time-out keeps running.
      int keep_timeout = 0;
      const uint16_t status = conmon_ipc_get_status(message) & CONMON_IPC_STATUS_MASK;
      if (status == CONMON_IPC_STATUS_EVENT)
        handle_event(client, message);
      else
        keep_timeout = handle_response(client, message) || status == kStatusNotConnected;
      if (!keep_timeout)
        conmon_client_local_update_connection_timeout(client->local);
    }
  }
  aud_utime_t now = {};
  aud_utime_get_for_timing(&now);
  // Requests are expired after the reads, so an answer taken in by this call is matched before its
  // slot can be timed out.
  conmon_client_expire_slots(client, &now);
  // Without an event loop in the environment, this call has to drive the channels and the local
  // connection's pending actions itself.
  if (client->env == nullptr || client->env->loop == nullptr) {
    const aud_error_t result = conmon_channels_process(client->channels);
    if (result != AUD_SUCCESS) {
      aud_errbuf_t buf;
      aud_log(conmon_client_log(client), AUD_LOGLEVEL_ERROR, "%s: Error processing channels: %s",
              "conmon_client_process_sockets_inner", aud_error_message(result, buf));
      return result;
    }
    conmon_client_local_process_actions(client->local);
  }
  // The time starts at zero and is then passed to the local connection and to the pending slots in
  // turn, so the answer takes both into account.
  if (next_action_time) {
    *next_action_time = AUD_UTIME_ZERO;
    conmon_client_local_get_next_action_time(client->local, next_action_time);
    conmon_client_next_slot_deadline(client, next_action_time);
  }
  return AUD_SUCCESS;
}

extern "C" {

// ---- Delivery on the Domain Manager path ----

void conmon_client_fire_named_channel_message(conmon_client *client, uint16_t channel_type,
                                              uint16_t direction, const char *sender_name,
                                              const conmon_message_head *head) {
  // The head must be present because the body's address is computed from it. Type and direction
  // are left to fire_monitoring to check.
  if (client == nullptr || head == nullptr)
    return;
  fire_monitoring(client, channel_type, direction, sender_name, head,
                  reinterpret_cast<const conmon_message_body_t *>(head->bytes + CONMON_MESSAGE_HEAD_SIZE));
}

aud_error_t conmon_client_update_subscription(conmon_client *client, uint16_t index,
                                              const conmon_client_subscription *record) {
  // The index counts from 1: index 3 addresses entry 2, 0 is refused, and the table's size is the
  // highest value accepted.
  if (client == nullptr || client->rx_subscriptions == nullptr || index == 0 ||
      index > conmon_client_subscriptions_size(client->rx_subscriptions))
    return AUD_ERR_INVALIDDATA;
  conmon_client_subscription *entry = conmon_client_subscriptions_subscription_at_index(
      client->rx_subscriptions, static_cast<uint16_t>(index - 1));
  if (entry == nullptr)
    return AUD_ERR_INVALIDDATA;
  // A record overwrites the entry and is reported even if nothing differs. A null record clears
  // the entry, and if its flags are already 0 the call succeeds without a callback.
  if (record) {
    *entry = *record;
  } else {
    if (conmon_client_subscription_get_flags(entry) == 0)
      return AUD_SUCCESS;
    conmon_client_subscription_clear(entry);
  }
  const conmon_client_subscription *changed[1] = {entry};
  if (client->on_subscriptions_changed)
    client->on_subscriptions_changed(client, 1, changed);
  return AUD_SUCCESS;
}

// ---- Operations ----

aud_error_t conmon_client_register_control_messages(conmon_client *client,
                                                    conmon_client_response_fn response_fn,
                                                    conmon_client_request_id *request_id,
                                                    conmon_client_control_message_fn handler) {
  if (client == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  aud_log(conmon_client_log(client), AUD_LOGLEVEL_DEBUG, "%s: starting",
          "conmon_client_register_control_messages");
  // The handler is in place before the server is asked to deliver. A null handler turns the
  // request below into an unregistration. This goes to the ad hoc side whatever the domain UUID
  // is.
  client->control_handlers[1] = handler;
  aud_error_t result = conmon_client_adhoc_register_control_messages(client->adhoc, response_fn, request_id,
                                                                     handler != nullptr);
  aud_log(conmon_client_log(client), AUD_LOGLEVEL_DEBUG, "%s: finished",
          "conmon_client_register_control_messages");
  return result;
}

aud_error_t conmon_client_send_control_message(conmon_client *client, conmon_client_response_fn response_fn,
                                               conmon_client_request_id *request_id, const char *target,
                                               uint16_t message_class, const conmon_vendor_id_t *vendor_id,
                                               const conmon_message_body_t *body, uint16_t body_size,
                                               const aud_utime_t *timeout) {
  if (client == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  const char *fn = "conmon_client_send_control_message";
  aud_log(conmon_client_log(client), AUD_LOGLEVEL_DEBUG, "%s: starting", fn);
  aud_error_t result = AUD_SUCCESS;
  daved_domain_uuid uuid = conmon_client_get_domain_uuid(client);
  // A managed domain is one whose UUID is neither all zeros nor all 0xFF.
  const bool managed = !conmon_domain_uuid_is_all(uuid, 0) && !conmon_domain_uuid_is_all(uuid, 0xFF);
  // A null or empty target means this device, just as its own name does.
  const bool local_target = target == nullptr || target[0] == '\0' ||
                            std::strncmp(target, client->device_name, DAVED_NAME_SIZE) == 0;
  bool via_domain = false;
  // The first failing test decides the error, so with an all-zero UUID the body size is not even
  // looked at. For the vendor id tested below, a body of 7 bytes is refused and one of 8 passes;
  // other vendor ids have no minimum here.
  if (conmon_domain_uuid_is_all(uuid, 0)) {
    result = AUD_ERR_INVALIDSTATE;
  } else if (body_size > client->max_body_size) {
    result = AUD_ERR_TRUNCATED;
  } else if (conmon_vendor_id_equals(vendor_id, CONMON_VENDOR_ID_DIZIDAZA) && body_size <= 7) {
    aud_log(conmon_client_log(client), AUD_LOGLEVEL_ERROR, "%s: message (body) size too small %u\n", fn,
            static_cast<unsigned>(body_size));
    result = AUD_ERR_MSGSIZE;
  } else if (client->component) {
    // Environment 1 uses the domain path only for a managed domain and a remote target, so a
    // message to the device's own name goes out ad hoc. NONE is always ad hoc. The standalone
    // handler sends everything in a managed domain through the domain path but refuses a local
    // target. Any other value is refused. Without a component, the message goes ad hoc.
    switch (dapi_component_get_dapi_environment(client->component)) {
      case 1:
        via_domain = managed && !local_target;
        break;
      case DAPI_ENVIRONMENT_NONE:
        break;
      case DAPI_ENVIRONMENT_STANDALONE_DOMAIN_HANDLER:
        if (managed && local_target)
          result = AUD_ERR_INVALIDSTATE;
        via_domain = managed;
        break;
      default:
        result = AUD_ERR_INVALIDSTATE;
        break;
    }
  }
  if (result == AUD_SUCCESS)
    result =
        via_domain
            ? conmon_client_domain_send_control_message(client->domain, response_fn, request_id, target,
                                                        message_class, vendor_id, body, body_size, timeout)
            : conmon_client_adhoc_send_control_message(client->adhoc, response_fn, request_id, target,
                                                       message_class, vendor_id, body, body_size, timeout);
  aud_log(conmon_client_log(client), AUD_LOGLEVEL_DEBUG, "%s: finished", fn);
  return result;
}

aud_error_t conmon_client_register_monitoring_messages(conmon_client *client,
                                                       conmon_client_response_fn response_fn,
                                                       conmon_client_request_id *request_id,
                                                       uint16_t channel_type, uint16_t direction,
                                                       conmon_client_monitoring_message_fn handler) {
  if (client == nullptr || direction > 1)
    return AUD_ERR_INVALIDPARAMETER;
  const char *fn = "conmon_client_register_monitoring_messages";
  aud_log(conmon_client_log(client), AUD_LOGLEVEL_DEBUG, "%s: starting", fn);
  aud_error_t result = AUD_SUCCESS;
  daved_domain_uuid uuid = conmon_client_get_domain_uuid(client);
  const bool adhoc = conmon_domain_uuid_is_all(uuid, 0xFF);
  const bool managed = !adhoc && !conmon_domain_uuid_is_all(uuid, 0);
  // Direction 0 is handled locally in every domain state. Direction 1 is local only when ad hoc;
  // in a managed domain it goes through client->domain, and with an all-zero UUID it is refused
  // below.
  const bool use_local = direction == 0 || adhoc;
  // This also bounds channel_type before it is used as an index into the handler table.
  if (!mask_has(client, channel_type)) {
    aud_log(conmon_client_log(client), AUD_LOGLEVEL_ERROR, "%s: not initialised", fn);
    result = AUD_ERR_NOTINITIALISED;
  } else if (direction == 1 && conmon_domain_uuid_is_all(uuid, 0)) {
    result = AUD_ERR_INVALIDSTATE;
  } else if (client->component && managed &&
             dapi_component_get_dapi_environment(client->component) ==
                 DAPI_ENVIRONMENT_STANDALONE_DOMAIN_HANDLER &&
             (direction == 0 || channel_type == CONMON_CHANNEL_TYPE_LOCAL)) {
    result = AUD_ERR_INVALIDSTATE;
  } else {
    // The handler is stored only once every check has passed, so a refused call leaves the
    // previous one in place. Null removes it.
    client->handlers[channel_type][direction] = handler;
    // On the local path these two channels need no request to the server. The caller therefore
    // gets a null request id, and its response function is not called from here.
    if (use_local && (channel_type == CONMON_CHANNEL_TYPE_SERIAL ||
                      channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST)) {
      if (request_id)
        *request_id = nullptr;
    } else {
      // A port is passed only when registering for metering. It stays 0 for other channels, when
      // unregistering, and when the metering channel does not exist.
      uint16_t port = 0;
      if (handler && channel_type == CONMON_CHANNEL_TYPE_METERING) {
        conmon_channel *metering =
            conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING);
        port = metering ? conmon_channel_get_unicast_port(metering) : 0;
      }
      result =
          use_local
              ? conmon_client_adhoc_register_monitoring_messages(
                    client->adhoc, response_fn, request_id, channel_type, direction, port, handler != nullptr)
              : conmon_client_domain_register_monitoring_messages(client->domain, response_fn, request_id,
                                                                  channel_type, direction, port,
                                                                  handler != nullptr);
    }
  }
  aud_log(conmon_client_log(client), AUD_LOGLEVEL_DEBUG, "%s: finished", fn);
  return result;
}

namespace {

// Shared by the subscribe calls and unsubscribe. check_mask is 1 for calls that name a device and
// 0 for the global one, which must check the channel type's range itself.
aud_error_t subscribe_common(conmon_client *client, conmon_client_response_fn response_fn,
                             conmon_client_request_id *request_id, uint16_t channel_type,
                             const char *device_name, int subscribe, int check_mask, const char *fn) {
  aud_log(conmon_client_log(client), AUD_LOGLEVEL_DEBUG, "%s: starting", fn);
  aud_error_t result = AUD_SUCCESS;
  if (check_mask && !mask_has(client, channel_type)) {
    aud_log(conmon_client_log(client), AUD_LOGLEVEL_ERROR, "%s: not initialised", fn);
    result = AUD_ERR_NOTINITIALISED;
  } else {
    uint16_t port = 0;
    // As with registration, only a metering subscription passes a port; unsubscribing sends 0.
    if (subscribe && channel_type == CONMON_CHANNEL_TYPE_METERING) {
      conmon_channel *metering = conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING);
      port = metering ? conmon_channel_get_unicast_port(metering) : 0;
    }
    daved_domain_uuid uuid = conmon_client_get_domain_uuid(client);
    // With an all-zero UUID nothing is sent. A call that names a device fails, while a global one
    // succeeds, since conmon_client_subscribe_global records it in the client. All 0xFF goes to
    // the ad hoc side and any other UUID to the domain side.
    if (conmon_domain_uuid_is_all(uuid, 0))
      result = check_mask ? AUD_ERR_INVALIDSTATE : AUD_SUCCESS;
    else if (conmon_domain_uuid_is_all(uuid, 0xFF))
      result = conmon_client_adhoc_subscribe(client->adhoc, response_fn, request_id, channel_type,
                                             device_name, port, subscribe);
    else
      result = conmon_client_domain_subscribe(client->domain, response_fn, request_id, channel_type,
                                              device_name, port, subscribe);
  }
  aud_log(conmon_client_log(client), AUD_LOGLEVEL_DEBUG, "%s: finished", fn);
  return result;
}

}  // namespace

aud_error_t conmon_client_subscribe(conmon_client *client, conmon_client_response_fn response_fn,
                                    conmon_client_request_id *request_id, uint16_t channel_type,
                                    const char *device_name) {
  if (client == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  return subscribe_common(client, response_fn, request_id, channel_type, device_name, 1, 1,
                          "conmon_client_subscribe");
}

aud_error_t conmon_client_unsubscribe(conmon_client *client, conmon_client_response_fn response_fn,
                                      conmon_client_request_id *request_id, uint16_t channel_type,
                                      const char *device_name) {
  if (client == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  aud_error_t result = subscribe_common(client, response_fn, request_id, channel_type, device_name, 0, 1,
                                        "conmon_client_unsubscribe");
  {
    // The record is dropped whatever the request returned, and the port plays no part in finding
    // it. Later lookups by instance id no longer get the device's name from it.
    conmon_client_subscription_key key = {channel_type, device_name, 0};
    if (conmon_client_subscription *record =
            conmon_client_subscriptions_get_rx_subscription_ignore_port(client->rx_subscriptions, &key))
      conmon_client_subscriptions_remove_subscription(client->rx_subscriptions, record);
  }
  return result;
}

aud_error_t conmon_client_subscribe_global(conmon_client *client, conmon_client_response_fn response_fn,
                                           conmon_client_request_id *request_id, uint16_t channel_type) {
  // The range is checked here because subscribe_common skips the mask test for global calls, and
  // the type indexes subscribed_global below.
  if (client == nullptr || channel_type >= CONMON_NUM_CHANNELS)
    return AUD_ERR_INVALIDPARAMETER;
  aud_error_t result = subscribe_common(client, response_fn, request_id, channel_type, nullptr, 1, 0,
                                        "conmon_client_subscribe_global");
  // The flag is set whatever the result, including when an all-zero UUID meant that no request
  // went out.
  client->subscribed_global[channel_type] = 1;
  return result;
}

int conmon_client_is_subscribed_global(const conmon_client *client, uint16_t channel_type) {
  // An out-of-range type answers 0 without reading the array. The client itself must not be null.
  return channel_type < CONMON_NUM_CHANNELS && client->subscribed_global[channel_type];
}

// Tries the client's own identity, then the receive subscriptions, then the sender of the message
// being handled. The result points into client->name_result, so the next successful lookup
// overwrites it; copy it to keep it.
const char *conmon_client_device_name_for_instance_id(conmon_client *client,
                                                      const daved_instance_id *instance_id) {
  if (client == nullptr || instance_id == nullptr)
    return nullptr;
  if (same_instance(*instance_id, client->instance_id))
    return terminated_copy(client->name_result, client->device_name);
  for (uint16_t i = 0;
       client->rx_subscriptions && i < conmon_client_subscriptions_size(client->rx_subscriptions); ++i) {
    const conmon_client_subscription *record =
        conmon_client_subscriptions_subscription_at_index(client->rx_subscriptions, i);
    const daved_instance_id *id = conmon_client_subscription_get_instance_id(record);
    // Only the device id is compared, so any process on a subscribed device resolves to that
    // device's name. The other two steps need the process id to match as well.
    if (id && std::memcmp(id->device_id.data, instance_id->device_id.data, DAVED_ID64_SIZE) == 0)
      return terminated_copy(client->name_result, record->device_name);
  }
  // This works only from inside a handler called by fire_monitoring, which clears both fields when
  // the handler returns.
  if (client->sender_name && client->sender_head) {
    daved_instance_id sender = {};
    conmon_message_head_get_instance_id(client->sender_head, &sender);
    if (same_instance(sender, *instance_id))
      return terminated_copy(client->name_result, client->sender_name);
  }
  return nullptr;
}

const conmon_client_subscriptions *conmon_client_get_rx_subscriptions(const conmon_client *client) {
  // This hands out the live table, not a snapshot: later subscription messages and
  // conmon_client_unsubscribe alter it. Unlike the operations above, it needs a client that is not
  // null.
  return client->rx_subscriptions;
}
const conmon_client_subscriptions *conmon_client_get_tx_subscriptions(const conmon_client *client) {
  return client->tx_subscriptions;
}

aud_error_t conmon_client_process_sockets(conmon_client *client, aud_utime_t *next_action_time) {
  if (client == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  // One call reads at most one message, so a caller with more waiting on the socket has to call
  // again.
  return conmon_client_process_sockets_inner(client, next_action_time, 1);
}

aud_socket_t conmon_client_get_socket(const conmon_client *client) {
  return conmon_client_local_get_socket(client->local);
}

}  // extern "C"
