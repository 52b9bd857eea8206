// The ConMon client object: creation on a dapi, request slots, readiness,
// domain events and the state taken from the local server.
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

// Each bit position is a channel type. The configured channel mask is cut down to these, so other
// bits in it have no effect.
const uint32_t kClientChannelTypes = (1u << CONMON_CHANNEL_TYPE_METERING) |
                                     (1u << CONMON_CHANNEL_TYPE_SERIAL) |
                                     (1u << CONMON_CHANNEL_TYPE_VENDOR_BROADCAST);

// A zero time stands for "no deadline" in the slot code below.
bool is_zero(const aud_utime_t &t) {
  return t.secs == 0 && t.usecs == 0;
}

// Derives the domain kind and the body size limit from the domain id: all bytes 0x00 is no domain,
// all 0xFF is ad hoc, anything else is managed. Both results are cached in the client, so this has
// to run again whenever the domain may have changed.
void compute_domain(conmon_client *client) {
  daved_domain_uuid uuid = conmon_client_get_domain_uuid(client);
  if (conmon_domain_uuid_is_all(uuid, 0)) {
    client->domain_kind = CONMON_DOMAIN_KIND_NONE;
    client->max_body_size = CONMON_CLIENT_MAX_BODY_ADHOC;
  } else if (conmon_domain_uuid_is_all(uuid, 0xFF)) {
    client->domain_kind = CONMON_DOMAIN_KIND_ADHOC;
    client->max_body_size = CONMON_CLIENT_MAX_BODY_ADHOC;
  } else {
    client->domain_kind = CONMON_DOMAIN_KIND_MANAGED;
    client->max_body_size = CONMON_CLIENT_MAX_BODY_MANAGED;
  }
}

// Recomputes both readiness values, stores them and adds a flag for each that differs from the
// stored one. Flags passed in are kept, so a caller can combine its own reason with the readiness
// changes in a single event.
uint32_t conmon_client_update_ready(conmon_client *client, uint32_t flags) {
  daved_domain_uuid uuid = conmon_client_get_domain_uuid(client);
  int local = conmon_client_state(client) == CONMON_CLIENT_CONNECTED && !conmon_domain_uuid_is_all(uuid, 0);
  int remote = 0;
  // A domain change in progress overrides everything else. Otherwise ad hoc follows local
  // readiness, a managed domain follows the Domain Manager connection, and no domain stays at 0.
  // The managed branch needs no null check on component: without one the domain id reads as all
  // 0xFF and the ad hoc branch is taken.
  if (client->component && dapi_component_is_domain_changing(client->component))
    remote = 0;
  else if (conmon_domain_uuid_is_all(uuid, 0xFF))
    remote = local;
  else if (!conmon_domain_uuid_is_all(uuid, 0))
    remote =
        dapi_component_get_ddm_connection_state(client->component) == DAPI_DDM_CONNECTION_STATE_CONNECTED;
  if (local != client->local_ready)
    flags |= CONMON_CLIENT_EVENT_FLAG_LOCAL_READY;
  if (remote != client->remote_ready)
    flags |= CONMON_CLIENT_EVENT_FLAG_REMOTE_READY;
  client->local_ready = local;
  client->remote_ready = remote;
  return flags;
}

// Does nothing when no flag is set, which lets callers pass the result of
// conmon_client_update_ready straight in.
void fire_event(conmon_client *client, uint32_t flags) {
  if (flags == 0 || client->on_event == nullptr)
    return;
  // The event lives on this stack frame, so a callback must not keep the pointer after it returns.
  conmon_client_event event = {client, flags};
  client->on_event(&event);
}

// Drops the remote handlers, the global subscription marks and the received subscriptions. The
// local handlers in column 0 survive; they go in conmon_client_on_local_disconnected. The loop
// starts at 1, so channel 0 is left alone.
void clear_remote_state(conmon_client *client) {
  for (unsigned t = 1; t < CONMON_NUM_CHANNELS; ++t) {
    client->handlers[t][1] = nullptr;
    client->subscribed_global[t] = 0;
  }
  if (client->rx_subscriptions)
    conmon_client_subscriptions_clear(client->rx_subscriptions);
}

// Builds the parts of a client that do not need a dapi component. A failure after the client is
// allocated goes through conmon_client_delete, which copes with members that are still null.
aud_error_t conmon_client_new_common(aud_env *env, const conmon_client_config *config, conmon_client **out) {
  if (env == nullptr || config == nullptr || out == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  // The parentheses zero the plain members, so a partly built client can be handed to
  // conmon_client_delete.
  auto *client = new (std::nothrow) conmon_client();
  if (client == nullptr)
    return AUD_ERR_NOMEMORY;
  client->env = env;
  client->config = *config;
  aud_error_t result = conmon_client_local_new(client, &client->local);
  if (result == AUD_SUCCESS)
    result = conmon_client_adhoc_new(client, client->local, &client->adhoc);
  if (result != AUD_SUCCESS) {
    conmon_client_delete(client);
    return result;
  }
  // There is no component yet, so the domain id reads as all 0xFF and the kind comes out as ad
  // hoc. conmon_client_new_env repeats this once the component exists.
  compute_domain(client);
  client->rx_subscriptions = conmon_client_subscriptions_new(CONMON_CLIENT_NUM_SUBSCRIPTIONS);
  client->tx_subscriptions = conmon_client_subscriptions_new(CONMON_CLIENT_NUM_SUBSCRIPTIONS);
  client->channels = conmon_channels_new(env, client->errbuf, client->interfaces, &client->networks,
                                         config->channel_mask & kClientChannelTypes, 0);
  // The three allocations are checked together, since conmon_client_delete releases whichever of
  // them succeeded.
  if (!client->rx_subscriptions || !client->tx_subscriptions || !client->channels) {
    conmon_client_delete(client);
    return AUD_ERR_NOMEMORY;
  }
  conmon_channels_set_instance_id(client->channels, &client->instance_id);
  conmon_channels_set_validate_interface_index(client->channels,
                                               client->domain_kind == CONMON_DOMAIN_KIND_ADHOC);
  const int adhoc = client->domain_kind == CONMON_DOMAIN_KIND_ADHOC;

  if (conmon_channel *metering =
          conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING)) {
    result = conmon_channel_initialise_remote_unicast(metering, config->metering_port,
                                                      client->tx_subscriptions, client->rx_subscriptions);
    if (result == AUD_SUCCESS) {
      conmon_channel_set_max_packets_per_process(metering,
                                                 config->packets_per_pass[CONMON_CHANNEL_TYPE_METERING]);
      conmon_channel_set_read_pass_per_callback(metering, static_cast<int>(config->read_pass_per_callback));
      conmon_channel_set_message_callback(metering, conmon_client_handle_message, client);
    } else if (!config->metering_optional) {
      conmon_client_delete(client);
      return result;
    }
  }
  // inet_addr gives the group in network byte order, so vendor_broadcast_group in the
  // configuration has to use that order too.
  struct {
    uint16_t type;
    uint16_t port;
    uint32_t group;
  } multicast[] = {
      {CONMON_CHANNEL_TYPE_SERIAL, CONMON_SERIAL_PORT, inet_addr(CONMON_SERIAL_GROUP)},
      {CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, CONMON_VENDOR_BROADCAST_PORT, config->vendor_broadcast_group}};
  for (const auto &m : multicast) {
    conmon_channel *channel = conmon_channels_get_channel(client->channels, m.type);
    // A channel left out of the mask, or a group that is not multicast, is skipped without an
    // error. A vendor_broadcast_group of 0 therefore leaves that channel uninitialised.
    if (channel == nullptr || !aud_inaddr_is_multicast(m.group))
      continue;
    result = conmon_channel_initialise_remote_multicast(channel, m.port, m.group);
    if (result != AUD_SUCCESS) {
      conmon_client_delete(client);
      return result;
    }
    conmon_channel_set_max_packets_per_process(channel, config->packets_per_pass[m.type]);
    conmon_channel_set_read_pass_per_callback(channel, static_cast<int>(config->read_pass_per_callback));
    conmon_channel_set_message_callback(channel, conmon_client_handle_message, client);
    // Enabled only for an ad hoc domain; the domain changed event sets this again for the new
    // domain.
    conmon_channels_set_channel_enabled(client->channels, m.type, adhoc);
  }
  client->num_slots = CONMON_CLIENT_NUM_REQUEST_SLOTS;
  // Requests through the Domain Manager need slots before any local connection.
  client->slots = new (std::nothrow) conmon_client_request_slot[client->num_slots]();
  if (client->slots == nullptr) {
    conmon_client_delete(client);
    return AUD_ERR_NOMEMORY;
  }
  *out = client;
  return AUD_SUCCESS;
}

// Handles component events. Apart from the domain changing case, which returns early, each case
// only collects flags, and the common tail recomputes the domain and readiness and fires at most
// one event.
void conmon_client_on_event(dapi_component *component, const dapi_component_event *event) {
  auto *client = static_cast<conmon_client *>(dapi_component_get_context(component));
  if (client == nullptr)
    return;
  uint32_t flags = 0;
  switch (dapi_component_event_get_type(event)) {
    case DAPI_COMPONENT_EVENT_DOMAIN_CHANGING:
      // The event goes out before anything is cleared, so the callback still sees the old handlers
      // and subscriptions. The client is used again afterwards, so the callback must not delete
      // it.
      fire_event(client, conmon_client_update_ready(client, CONMON_CLIENT_EVENT_FLAG_DOMAIN_CHANGING));
      if (client->domain)
        conmon_client_domain_on_domain_changing(client->domain);
      conmon_client_adhoc_on_domain_changing(client->adhoc);
      clear_remote_state(client);
      return;
    case DAPI_COMPONENT_EVENT_DOMAIN_CHANGED: {
      // Asks for the current domain id because domain_kind still holds the previous kind until
      // compute_domain runs below.
      int adhoc = conmon_domain_uuid_is_all(conmon_client_get_domain_uuid(client), 0xFF);
      conmon_channels_set_validate_interface_index(client->channels, adhoc);
      if (client->domain)
        conmon_client_domain_on_domain_changed(client->domain);
      // These two multicast channels carry traffic only in an ad hoc domain.
      conmon_channels_set_channel_enabled(client->channels, CONMON_CHANNEL_TYPE_SERIAL, adhoc);
      conmon_channels_set_channel_enabled(client->channels, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, adhoc);
      flags = CONMON_CLIENT_EVENT_FLAG_DOMAIN_CHANGED;
      break;
    }
    case DAPI_COMPONENT_EVENT_DDM_CONNECTION:
      if (dapi_component_get_ddm_connection_state(component) == DAPI_DDM_CONNECTION_STATE_CONNECTED) {
        if (client->domain)
          conmon_client_domain_on_ddm_connection(client->domain, 1);
      } else {
        conmon_client_domain_fail_requests_in_flight(client->domain);
        // Tests the kind cached before this event. In an ad hoc domain the remote state does not
        // depend on the Domain Manager, so it is kept when that connection drops.
        if (client->domain_kind == CONMON_DOMAIN_KIND_MANAGED) {
          if (client->domain)
            conmon_client_domain_on_ddm_connection(client->domain, 0);
          clear_remote_state(client);
        }
      }
      flags = CONMON_CLIENT_EVENT_FLAG_DDM_CONNECTION;
      break;
    // Other events add no flag of their own but still reach the recomputation below, so a
    // readiness change they cause is reported.
    default:
      break;
  }
  // Remembered before compute_domain overwrites it. Moving between ad hoc and no domain keeps the
  // same limit and raises no size flag; moving to or from a managed domain raises it if the two
  // limits differ.
  uint16_t old_size = client->max_body_size;
  compute_domain(client);
  if (client->max_body_size != old_size)
    flags |= CONMON_CLIENT_EVENT_FLAG_MAX_BODY_SIZE;
  fire_event(client, conmon_client_update_ready(client, flags));
}

void conmon_client_on_recv_msg(void *context, const dapi_ddp_component__on_recv_msg *received) {
  auto *client = static_cast<conmon_client *>(context);
  // The component exists before the domain part does, so a message that arrives during creation is
  // dropped here.
  if (client && client->domain)
    conmon_client_domain_on_recv_msg(client->domain, received);
}

// Hands out a free slot by searching round from next_slot, or null when all are taken. With 4
// slots, next_slot 2 and slot 2 busy, slot 3 is taken and next_slot becomes 0. Going round also
// delays the reuse of a slot that was just released.
conmon_client_request_slot *acquire(conmon_client *client, int local) {
  if (client->slots == nullptr || client->slots_in_use >= client->num_slots)
    return nullptr;
  for (unsigned n = 0; n < client->num_slots; ++n) {
    unsigned i = (client->next_slot + n) % client->num_slots;
    conmon_client_request_slot *slot = &client->slots[i];
    if (slot->in_use)
      continue;
    // Only these four fields are reset. The callback, seqnum, opcode and ddp_request_id keep the
    // values of the previous request until the new owner sets them.
    slot->in_use = 1;
    slot->local = local;
    slot->word = 0;
    slot->deadline = AUD_UTIME_ZERO;
    client->slots_in_use++;
    client->next_slot = (i + 1) % client->num_slots;
    return slot;
  }
  return nullptr;
}

}  // namespace

// Used with 0 to recognise "no domain" and with 0xFF to recognise the ad hoc domain.
bool conmon_domain_uuid_is_all(const daved_domain_uuid &uuid, uint8_t value) {
  for (uint8_t b : uuid.data)
    if (b != value)
      return false;
  return true;
}

// The interface of each network, by its index; false (logged) when one cannot be found.
bool conmon_client_lookup_interfaces(conmon_client *client, const char *fn) {
  // Clears entries from an earlier connection. A network with interface index 0 is skipped and
  // keeps a zeroed entry; after a failure the entries from the failing one onwards are not filled
  // in.
  std::memset(client->interfaces, 0, sizeof client->interfaces);
  uint16_t count = conmon_networks_count(&client->networks);
  for (uint16_t i = 0; i < count && i < CONMON_MAX_NETWORKS; ++i) {
    uint32_t index = client->networks.networks[i].interface_index;
    if (index == 0)
      continue;
    aud_error_t result = aud_interface_get_by_index(&client->interfaces[i], static_cast<int>(index));
    if (result != AUD_SUCCESS) {
      aud_errbuf_t buf;
      aud_log(conmon_client_log(client), AUD_LOGLEVEL_WARNING, "%s: Error initialising interfaces: %s", fn,
              aud_error_message(result, buf));
      return false;
    }
  }
  return true;
}

// ---- For the parts ----

aud_log_t *conmon_client_log(const conmon_client *client) {
  return client->env ? client->env->log : nullptr;
}

// Reads the domain id afresh instead of the cached domain_kind, so the answer is current even in
// the middle of an event. A client without a component counts as ad hoc.
int conmon_client_domain_is_adhoc(const conmon_client *client) {
  return conmon_domain_uuid_is_all(conmon_client_get_domain_uuid(client), 0xFF);
}

int conmon_client_domain_is_none(const conmon_client *client) {
  return conmon_domain_uuid_is_all(conmon_client_get_domain_uuid(client), 0);
}

// Fills gaps in the configuration before connecting. The defaults are written into the client's
// own copy, so later connects find them already there.
aud_error_t conmon_client_pre_connect(conmon_client *client) {
  if (client->slots == nullptr) {
    client->slots = new (std::nothrow) conmon_client_request_slot[client->num_slots]();
    if (client->slots == nullptr)
      return AUD_ERR_NOMEMORY;
  }
  aud_sockaddr *address = &client->config.server_address;
  // Family 0 means that no server address was configured.
  if (address->any.family == 0) {
    aud_error_t result =
        aud_sockaddr_init(address, AF_INET, CONMON_DEFAULT_SERVER_ADDRESS, CONMON_DEFAULT_SERVER_PORT);
    if (result != AUD_SUCCESS) {
      aud_log(conmon_client_log(client), AUD_LOGLEVEL_ERROR, "%s: Unknown address %s port %s",
              "conmon_client_pre_connect", CONMON_DEFAULT_SERVER_ADDRESS, "8900");
      return result;
    }
  }
  // An IPv4 address given without a port keeps its address and takes the default port.
  if (address->any.family == AF_INET && address->inet.port == 0)
    address->inet.port = htons(CONMON_DEFAULT_SERVER_PORT);
  return AUD_SUCCESS;
}

void conmon_client_set_config_ipc_version(conmon_client *client, uint16_t version) {
  client->config.ipc_version = version;
}

// Takes over the identity and networks reported by the local server, then brings up the channel
// sockets. A message that cannot be read leaves the client as it was.
void conmon_client_set_ipc_connect_response_data(conmon_client *client, const void *message) {
  conmon_ipc_connect_response_data data = {};
  if (conmon_ipc_read_connect_response_data(message, &data) != AUD_SUCCESS)
    return;
  client->server_flags = data.server_flags;
  std::memcpy(client->device_name, data.device_name, sizeof client->device_name);
  std::memcpy(client->long_name, data.long_name, sizeof client->long_name);
  client->instance_id = data.instance_id;
  client->networks = data.networks;
  // The networks must already be stored, because the interface lookup that follows reads them from
  // the client. If the lookup fails, the new names, id and networks stay in place but the channels
  // are not initialised.
  conmon_channels_set_instance_id(client->channels, &client->instance_id);
  if (!conmon_client_lookup_interfaces(client, "conmon_client_set_ipc_connect_response_data"))
    return;
  // A failure here is only logged, and the channels are still told of the address change.
  aud_error_t result = conmon_channels_initialise(client->channels);
  if (result != AUD_SUCCESS) {
    aud_errbuf_t buf;
    aud_log(conmon_client_log(client), AUD_LOGLEVEL_WARNING, "%s: Error initialising channel sockets: %s",
            "conmon_client_set_ipc_connect_response_data", aud_error_message(result, buf));
  }
  conmon_channels_on_address_change(client->channels);
}

// Undoes what the local connection provided. Requests and state that belong to a managed domain
// stay, since they do not run over this connection.
void conmon_client_on_local_disconnected(conmon_client *client) {
  // In an ad hoc domain remote readiness follows the local connection, so the remote state goes
  // with it.
  if (client->domain_kind == CONMON_DOMAIN_KIND_ADHOC)
    clear_remote_state(client);
  if (client->channels)
    conmon_channels_terminate(client->channels);
  // Slots taken for domain requests stay in use. The local ones are released without calling their
  // callbacks from here.
  for (unsigned i = 0; client->slots && i < client->num_slots; ++i)
    if (client->slots[i].in_use && client->slots[i].local)
      conmon_client_release_handle(client, &client->slots[i]);
  for (unsigned t = 0; t < CONMON_NUM_CHANNELS; ++t)
    client->handlers[t][0] = nullptr;
  client->control_handlers[0] = nullptr;
  std::memset(client->device_name, 0, sizeof client->device_name);
  std::memset(&client->networks, 0, sizeof client->networks);
  std::memset(&client->instance_id, 0, sizeof client->instance_id);
  // The channels are given the id again now that it has been zeroed.
  if (client->channels)
    conmon_channels_set_instance_id(client->channels, &client->instance_id);
}

// A manual change skips the dedicated callback but still produces the general event. Readiness is
// updated between the two, so the first callback sees the old readiness values and the second the
// new ones.
void conmon_client_fire_connection_state_changed(conmon_client *client, int manual) {
  if (!manual && client->on_connection_state_changed)
    client->on_connection_state_changed(client);
  fire_event(client, conmon_client_update_ready(client, CONMON_CLIENT_EVENT_FLAG_LOCAL_CONNECTION));
}

// Does not release the slot; the caller does that itself, as conmon_client_expire_slots shows.
void conmon_client_fire_response(conmon_client *client, conmon_client_request_slot *slot,
                                 aud_error_t result) {
  if (slot && slot->callback)
    slot->callback(client, slot, result);
}

// Gives up on local requests whose deadline has been reached; a deadline equal to now counts as
// reached. Domain slots and slots with a zero deadline are passed over.
void conmon_client_expire_slots(conmon_client *client, const aud_utime_t *now) {
  for (unsigned i = 0; client->slots && i < client->num_slots; ++i) {
    conmon_client_request_slot *slot = &client->slots[i];
    if (!slot->in_use || !slot->local || is_zero(slot->deadline) ||
        aud_utime_compare(&slot->deadline, now) > 0)
      continue;
    aud_log(conmon_client_log(client), AUD_LOGLEVEL_NOTICE,
            "%s: no response to seqnum=0x%04x opcode=0x%04x, giving up", "conmon_client_expire_slots",
            slot->seqnum, slot->opcode);
    // Released first so that the callback can start a new request even when all slots were busy.
    // The slot's fields stay readable, since releasing clears only in_use.
    conmon_client_release_handle(client, slot);
    conmon_client_fire_response(client, slot, AUD_ERR_TIMEDOUT);
  }
}

// Lowers time to the earliest local deadline and never raises it; zero on entry means none is
// known yet. With time at 12 s and deadlines of 9 s and 15 s the result is 9 s, and with no
// deadlines time is unchanged.
void conmon_client_next_slot_deadline(const conmon_client *client, aud_utime_t *time) {
  for (unsigned i = 0; client->slots && i < client->num_slots; ++i) {
    const conmon_client_request_slot *slot = &client->slots[i];
    if (!slot->in_use || !slot->local || is_zero(slot->deadline))
      continue;
    if (is_zero(*time) || aud_utime_compare(&slot->deadline, time) < 0)
      *time = slot->deadline;
  }
}

extern "C" {

// ---- Events ----

conmon_client *conmon_client_event_get_client(const conmon_client_event *event) {
  return event->client;
}
uint32_t conmon_client_event_get_flags(const conmon_client_event *event) {
  return event->flags;
}

// ---- Creation ----

aud_error_t conmon_client_new_dapi(dapi *api, const conmon_client_config *config, conmon_client **out) {
  if (api == nullptr || out == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  return conmon_client_new_env(dapi_get_env(api), config, out);
}

// Creates a complete client. Once the environment has passed the first check, out is null on
// failure and is set only at the very end.
aud_error_t conmon_client_new_env(aud_env *env, const conmon_client_config *config, conmon_client **out) {
  if (env == nullptr || out == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  *out = nullptr;
  dapi_core *core = aud_env_get_dapi_core(env);
  if (core == nullptr || core->callbacks.get_dapi_environment == nullptr)
    return AUD_ERR_INVALIDDATA;
  int32_t kind = core->callbacks.get_dapi_environment(core->callbacks.context);
  if (kind != 1 && kind != 2)
    return AUD_ERR_INVALIDDATA;
  conmon_client *client = nullptr;
  aud_error_t result = conmon_client_new_common(env, config, &client);
  if (result != AUD_SUCCESS)
    return result;
  // Made after the common parts because the event handler uses the channels and the ad hoc part.
  client->component = dapi_component_new(core, client, conmon_client_on_event, conmon_client_on_recv_msg);
  if (client->component == nullptr) {
    conmon_client_delete(client);
    return AUD_ERR_NOMEMORY;
  }
  // Tells conmon_client_delete to delete the component as well.
  client->owns_component = 1;
  // The domain is set before the kind is computed below, and before events are enabled.
  if (client->config.join_domain)
    dapi_component_set_domain(client->component, &client->config.join_domain_uuid);
  result = conmon_client_domain_new(client, &client->domain);
  if (result != AUD_SUCCESS) {
    conmon_client_delete(client);
    return result;
  }
  // The component now supplies the real domain id, so the ad hoc assumption made in
  // conmon_client_new_common is replaced.
  compute_domain(client);
  conmon_channels_set_validate_interface_index(client->channels,
                                               client->domain_kind == CONMON_DOMAIN_KIND_ADHOC);
  // Enabled last, so that events meet a client whose domain part and domain kind are already in
  // place.
  dapi_component_set_events_enable(client->component, 1);
  *out = client;
  return AUD_SUCCESS;
}

// Also serves as the cleanup for a client that was only partly created. Pointers into the client,
// including request ids, are invalid afterwards.
aud_error_t conmon_client_delete(conmon_client *client) {
  if (client == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  // Disconnecting comes first, while the slots and channels that a disconnect cleans up still
  // exist.
  if (client->local)
    conmon_client_local_disconnect(client->local);
  delete[] client->slots;
  // The slot loops test this pointer, so they do nothing if a part deleted below still reaches
  // them.
  client->slots = nullptr;
  conmon_client_subscriptions_delete(client->rx_subscriptions);
  conmon_client_subscriptions_delete(client->tx_subscriptions);
  conmon_channels_delete(client->channels);
  client->channels = nullptr;
  conmon_client_domain_delete(client->domain);
  conmon_client_adhoc_delete(client->adhoc);
  conmon_client_local_delete(client->local);
  // Goes after the parts that were created with this client, and while the client itself still
  // exists.
  if (client->owns_component && client->component)
    dapi_component_delete(client->component);
  delete client;
  return AUD_SUCCESS;
}

aud_error_t conmon_client_auto_connect(conmon_client *client) {
  if (client == nullptr || client->local == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  return conmon_client_local_auto_connect(client->local);
}

// A null client gives AUD_ERR_INVALIDSTATE here, whereas conmon_client_auto_connect gives
// AUD_ERR_INVALIDPARAMETER.
aud_error_t conmon_client_disconnect(conmon_client *client) {
  if (client == nullptr || client->local == nullptr)
    return AUD_ERR_INVALIDSTATE;
  return conmon_client_local_disconnect(client->local);
}

conmon_client_connection_state conmon_client_state(const conmon_client *client) {
  return client && client->local ? conmon_client_local_get_state(client->local) : CONMON_CLIENT_NO_CONNECTION;
}

// Returns the value stored by the last conmon_client_update_ready, not a fresh calculation, so it
// agrees with the flags already sent.
int conmon_client_is_local_ready(const conmon_client *client) {
  return client->local_ready;
}
int conmon_client_is_remote_ready(const conmon_client *client) {
  return client->remote_ready;
}

// Null unless connected. The result points into the client and is zeroed on a local disconnect, so
// copy what has to last; the same holds for the device name and instance id below.
const conmon_networks *conmon_client_get_networks(const conmon_client *client) {
  return conmon_client_state(client) == CONMON_CLIENT_CONNECTED ? &client->networks : nullptr;
}
const char *conmon_client_get_daved_device_name(const conmon_client *client) {
  return conmon_client_state(client) == CONMON_CLIENT_CONNECTED ? client->device_name : nullptr;
}
const daved_instance_id *conmon_client_get_instance_id(const conmon_client *client) {
  return conmon_client_state(client) == CONMON_CLIENT_CONNECTED ? &client->instance_id : nullptr;
}

int conmon_client_is_metering_channel_active(const conmon_client *client) {
  const conmon_channel *channel =
      client->channels ? conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING)
                       : nullptr;
  return channel != nullptr && conmon_channel_is_active(channel);
}

// Without a client or component the id is all 0xFF, which the rest of the code takes as the ad hoc
// domain.
daved_domain_uuid conmon_client_get_domain_uuid(const conmon_client *client) {
  if (client == nullptr || client->component == nullptr) {
    daved_domain_uuid all = {};
    std::memset(all.data, 0xFF, sizeof all.data);
    return all;
  }
  return dapi_component_get_domain_uuid(client->component);
}

// Can change with the domain; CONMON_CLIENT_EVENT_FLAG_MAX_BODY_SIZE announces a new value when a
// component event causes it.
uint16_t conmon_client_get_max_body_size(const conmon_client *client) {
  return client->max_body_size;
}
aud_env *conmon_client_get_env(const conmon_client *client) {
  return client->env;
}
char *conmon_client_get_errbuf(conmon_client *client) {
  return client->errbuf;
}
dapi_component *conmon_client_get_component(const conmon_client *client) {
  return client->component;
}
const conmon_client_config *conmon_client_get_config(const conmon_client *client) {
  return &client->config;
}
// There is one buffer per client, so a second request built in it overwrites the first.
uint8_t *conmon_client_get_request_buffer(conmon_client *client) {
  return client->request_buffer;
}
uint16_t conmon_client_get_server_flags(const conmon_client *client) {
  return client->server_flags;
}

void conmon_client_set_context(conmon_client *client, void *context) {
  client->context = context;
}
void *conmon_client_context(const conmon_client *client) {
  return client->context;
}
// Null switches the events off; readiness is still tracked.
void conmon_client_set_event_callback(conmon_client *client, conmon_client_event_fn fn) {
  client->on_event = fn;
}
void conmon_client_set_connection_state_changed_callback(conmon_client *client, conmon_client_changed_fn fn) {
  client->on_connection_state_changed = fn;
}
void conmon_client_set_networks_changed_callback(conmon_client *client, conmon_client_changed_fn fn) {
  client->on_networks_changed = fn;
}
void conmon_client_set_daved_device_name_changed_callback(conmon_client *client,
                                                          conmon_client_changed_fn fn) {
  client->on_device_name_changed = fn;
}
void conmon_client_set_subscriptions_changed_callback(conmon_client *client,
                                                      conmon_client_subscriptions_changed_fn fn) {
  client->on_subscriptions_changed = fn;
}

// ---- Request slots ----

conmon_client_request_slot *conmon_client_acquire_local_handle(conmon_client *client) {
  return acquire(client, 1);
}
// Not covered by the deadline functions here, and kept across a local disconnect.
conmon_client_request_slot *conmon_client_acquire_domain_handle(conmon_client *client) {
  return acquire(client, 0);
}

// A null or already released slot is ignored, so a double release does not lower the count twice.
void conmon_client_release_handle(conmon_client *client, conmon_client_request_slot *slot) {
  if (slot == nullptr || !slot->in_use)
    return;
  slot->in_use = 0;
  if (client->slots_in_use > 0)
    client->slots_in_use--;
}

// The id is the slot's address, so a later request that gets the same slot has the same id.
conmon_client_request_id conmon_client_get_handle_id(conmon_client *, conmon_client_request_slot *slot) {
  return slot;
}

conmon_client_request_slot *conmon_client_handle_for_ddp_request_id(conmon_client *client, uint16_t id) {
  // The in_use test matters because a released slot keeps its old ddp_request_id.
  for (unsigned i = 0; client->slots && i < client->num_slots; ++i)
    if (client->slots[i].in_use && client->slots[i].ddp_request_id == id)
      return &client->slots[i];
  return nullptr;
}

// Counts local and domain requests together.
unsigned conmon_client_num_handles_in_use(const conmon_client *client) {
  return client->slots_in_use;
}

}  // extern "C"
