// The ConMon client's domain part: registrations, subscriptions and control
// messages through the Domain Manager.
//
// Control messages wait in a queue until a device lookup has resolved their
// target's name into a routing address; the queue is worked through as
// post-processing of the event loop, never inside a lookup callback. A
// request sent holds its slot until its answer comes or until its own
// time-out plus the connection time-out has passed, when it fails with
// AUD_ERR_TIMEDOUT: a Domain Manager that never answers cannot use up the
// slots.
#include <algorithm>
#include <cstring>
#include <list>
#include <new>

#include "aud_event_loop.h"
#include "aud_event_timer.h"
#include "aud_log.h"
#include "aud_time.h"
#include "conmon_client_internal.h"
#include "dapi_component.h"
#include "dapi_domain_lookup.h"
#include "ddp_domain.h"

namespace {

// Sends the client's requests as DDP packets and matches answers to request slots by a 16-bit
// request id. A control message goes straight out when its target's lookup already has an address;
// otherwise on_lookup_record or the control timer schedules queue_pass, which sends or fails it. A
// slot holds callback, id and deadline until an answer or expiry releases it. Incoming packets
// enter through conmon_client_domain_on_recv_msg. On a domain switch,
// conmon_client_domain_on_domain_changing drops queue and lookups, then
// conmon_client_domain_on_domain_changed announces the new domain.
constexpr uint16_t kSubscribeFirstWord = 96;
// How long a message may wait in the queue when its sender gave no time-out: two seconds.
constexpr aud_utime_t kDefaultQueueTimeout = {2, 0};

// One lookup serves all messages to the same target name. The lookups list owns it, queued
// messages point to it, and the registry holds it as callback context, so messages and
// registration must be dealt with before it is freed.
struct ccd_lookup {
  conmon_client_domain *domain;
  daved_name_t name;
  ddp_domain_routing_address address;  // device id 0 while unresolved
  uint32_t registration_id;            // 0 while not registered
};

// Owned by the queue until it is sent or failed. It carries its own copy of head and body, so the
// sender's body need not outlive the call.
struct ccd_message {
  ccd_lookup *lookup;
  uint16_t size;  // head and body
  // The head is written through a conmon_message_head pointer into these bytes, hence the
  // alignment.
  alignas(8) uint8_t bytes[CONMON_MESSAGE_HEAD_SIZE + CONMON_MESSAGE_BODY_MAX_SIZE];
  conmon_client_request_slot *slot;  // null when the sender asked for no request id
  aud_utime_t deadline;              // of the wait in the queue
  aud_utime_t timeout;               // the sender's own, zero when none was given
};

}  // namespace

const aud_utime_t CCD_DEFAULT_SET_DOMAIN_ID_TIMEOUT = {2, 0};

// Owns the lookups, the queued messages and both timers, but borrows the client and its
// environment. All members start zeroed, which conmon_client_domain_delete relies on when
// construction stops halfway.
struct conmon_client_domain {
  conmon_client *client;
  aud_env *env;
  // Null when the client has no component; control messages are then refused with
  // AUD_ERR_INVALIDSTATE.
  dapi_domain_lookup *lookups_registry;
  std::list<ccd_lookup *> lookups;
  std::list<ccd_message *> queue;
  aud_timer_event *control_timer;
  aud_timer_event *set_domain_timer;
  unsigned postproc_handle;
  // True from adding the post-processing callback until it runs or is removed, so at most one pass
  // is outstanding.
  bool postproc_pending;
  // 0 while no set-domain request awaits its answer; this request has no slot.
  uint16_t set_domain_request_id;
  uint16_t next_request_id;
  uint16_t next_seqnum;
};

namespace {

// Hands out 1 to 65535 and skips 0, which stands for no request id. From 0 it returns 1 and stores
// 2; after 65535 the stored value wraps to 0, so the next call returns 1 again.
uint16_t next_counter(uint16_t *counter) {
  uint16_t value = *counter ? *counter : 1;
  *counter = static_cast<uint16_t>(value + 1);
  return value;
}

aud_log_t *log_of(const conmon_client_domain *domain) {
  return conmon_client_log(domain->client);
}

// The text serves as the format string and must hold exactly one %s, for the error name.
void log_error(const conmon_client_domain *domain, const char *text, aud_error_t error) {
  aud_log(log_of(domain), AUD_LOGLEVEL_ERROR, text, aud_error_get_name(error));
}

// Looked up afresh on each call; null without a component, which callers check before building a
// packet.
dapi_ddp_component *ddp_of(const conmon_client_domain *domain) {
  return domain->client->component ? dapi_component_get_ddp_component(domain->client->component) : nullptr;
}

// Without an environment there is no loop, and then neither timers nor passes exist.
aud_event_loop *loop_of(const conmon_client_domain *domain) {
  return domain->env ? domain->env->loop : nullptr;
}

// Maps the status of a DDP response. Statuses 4 and 5 share one error, and an unknown status, say
// 9, counts as a fault just like 1.
aud_error_t ddp_status_to_error(uint16_t status) {
  switch (status) {
    case 0:
      return AUD_SUCCESS;
    case 1:
      return AUD_ERR_FAULT;
    case 2:
      return AUD_ERR_NOTSUPPORTED;
    case 3:
      return AUD_ERR_VERSION;
    case 4:
    case 5:
      return AUD_ERR_INVALIDDATA;
    case 6:
      return AUD_ERR_POLICY;
    default:
      return AUD_ERR_FAULT;
  }
}

// Lookup statuses have a mapping of their own: status 2 is AUD_ERR_INVALIDPARAMETER here but
// AUD_ERR_NOTSUPPORTED in ddp_status_to_error. The status counts only if the lookup failed; any
// other cause of closing means the name was not found.
aud_error_t lookup_failure_to_error(uint32_t cause, uint16_t status) {
  if (cause != DAPI_DOMAIN_LOOKUP_CLOSED_FAILED)
    return AUD_ERR_NOTFOUND;
  switch (status) {
    case 2:
    case 3:
      return AUD_ERR_INVALIDPARAMETER;
    case 4:
      return AUD_ERR_SYSTEM;
    case 5:
      return AUD_ERR_INVALIDDATA;
    case 6:
      return AUD_ERR_POLICY;
    default:
      return AUD_ERR_SYSTEM;
  }
}

// Fails a queued message: its slot (if any) hears the error and is released; the message is freed.
void fail_message(conmon_client_domain *domain, ccd_message *message, aud_error_t error) {
  // The response is fired first because it needs the callback held in the slot, which release
  // gives up.
  if (message->slot) {
    conmon_client_fire_response(domain->client, message->slot, error);
    conmon_client_release_handle(domain->client, message->slot);
  }
  delete message;
}

void ccd_postproc_control_messages(aud_event_cause_t, aud_event_loop *, unsigned, void *user);
void arm_control_timer(conmon_client_domain *domain);

bool is_zero(const aud_utime_t &t) {
  return t.secs == 0 && t.usecs == 0;
}

// A request sent now waits for its answer until its own time-out plus the connection time-out.
void set_answer_deadline(conmon_client_domain *domain, conmon_client_request_slot *slot,
                         const aud_utime_t &timeout) {
  // With a time-out of 3 s and a connection time-out of 5 s, the deadline lies 8 s from now. With
  // no time-out given, only the 5 s remain.
  aud_utime_get_for_timing(&slot->deadline);
  aud_utime_add(&slot->deadline, &timeout);
  const aud_utime_t grace = {
      static_cast<int64_t>(conmon_client_get_config(domain->client)->connection_timeout), 0};
  aud_utime_add(&slot->deadline, &grace);
}

// Fails every sent request whose answer is overdue; it frees its slot.
void ccd_expire_requests(conmon_client_domain *domain, const aud_utime_t &now) {
  conmon_client *client = domain->client;
  for (unsigned i = 0; client->slots && i < client->num_slots; ++i) {
    conmon_client_request_slot *slot = &client->slots[i];
    // Slots marked local are not handled here, and a zero deadline means that no answer is being
    // waited for yet, as with a message still in the queue. A deadline equal to now counts as
    // overdue.
    if (!slot->in_use || slot->local || is_zero(slot->deadline) ||
        aud_utime_compare(&slot->deadline, &now) > 0)
      continue;
    aud_log(log_of(domain), AUD_LOGLEVEL_NOTICE, "%s: no response to DDP request id 0x%04x, giving up",
            __func__, slot->ddp_request_id);
    conmon_client_fire_response(client, slot, AUD_ERR_TIMEDOUT);
    conmon_client_release_handle(client, slot);
  }
}

// May be called any number of times before the pass runs; only the first call adds the callback.
// If adding fails the flag stays false, so a later call tries again.
void schedule_pass(conmon_client_domain *domain) {
  if (domain->postproc_pending)
    return;
  aud_event_loop *loop = loop_of(domain);
  if (loop && aud_event_loop_postproc_add(loop, &domain->postproc_handle, ccd_postproc_control_messages,
                                          domain) == AUD_SUCCESS)
    domain->postproc_pending = true;
}

// Removal names the same handle, function and user pointer as the addition did. It must happen
// before the domain is freed, as the callback would otherwise run with a dangling pointer.
void cancel_pass(conmon_client_domain *domain) {
  if (!domain->postproc_pending)
    return;
  aud_event_loop_postproc_remove(loop_of(domain), domain->postproc_handle, ccd_postproc_control_messages,
                                 domain);
  domain->postproc_pending = false;
}

// Does no queue work itself. It stops the timer and leaves sending and expiry to the pass, which
// arms the timer again.
void on_control_timer(aud_event_cause_t, aud_timer_event *timer) {
  auto *domain = static_cast<conmon_client_domain *>(aud_timer_event_user(timer));
  aud_timer_event_stop(timer);
  schedule_pass(domain);
}

// Gives up waiting for the set-domain answer. With the id cleared, a late answer is no longer
// taken as its reply.
void on_set_domain_timer(aud_event_cause_t, aud_timer_event *timer) {
  auto *domain = static_cast<conmon_client_domain *>(aud_timer_event_user(timer));
  aud_timer_event_stop(timer);
  domain->set_domain_request_id = 0;
  schedule_pass(domain);
}

// Sends a finished request packet: a slot takes the response callback and the DDP request id.
aud_error_t ccd_send_packet(conmon_client_domain *domain, ddp_packet_write_info *packet,
                            conmon_client_response_fn response_fn, conmon_client_request_id *request_id,
                            uint16_t ddp_request_id, const aud_utime_t &timeout) {
  // The slot is taken before sending, so that a full slot table fails the call while nothing has
  // gone out. It is taken even when the caller wants no request id.
  conmon_client_request_slot *slot = conmon_client_acquire_domain_handle(domain->client);
  if (slot == nullptr)
    return AUD_ERR_NOBUFS;
  slot->callback = response_fn;
  slot->ddp_request_id = ddp_request_id;
  aud_error_t result = dapi_ddp_component__send_packet(ddp_of(domain), packet);
  // The callback is not fired here; the caller gets the error as the return value, and the slot
  // goes back at once.
  if (result != AUD_SUCCESS) {
    log_error(domain, "Error sending packet (%s)\n", result);
    conmon_client_release_handle(domain->client, slot);
    return result;
  }
  set_answer_deadline(domain, slot, timeout);
  // A pending pass arms the timer when it ends, so arming it now would be wasted work.
  if (!domain->postproc_pending)
    arm_control_timer(domain);
  if (request_id)
    *request_id = conmon_client_get_handle_id(domain->client, slot);
  return AUD_SUCCESS;
}

// Writes a control request carrying a ConMon message (head and body) to a routing address.
aud_error_t write_control(conmon_client_domain *domain, ddp_packet_write_info *packet,
                          uint16_t ddp_request_id, ddp_domain_routing_address address, const uint8_t *bytes,
                          uint16_t size) {
  // The size must be at least CONMON_MESSAGE_HEAD_SIZE, since the body length is found by
  // subtraction in 16 bits. A size of head plus 12 writes 12 body bytes; a size equal to the head
  // writes a null body of length 0.
  dapi_ddp_component *ddp = ddp_of(domain);
  if (ddp == nullptr)
    return AUD_ERR_INVALIDSTATE;
  // Each step runs only if the one before succeeded, so the first error is the one returned.
  aud_error_t result = dapi_ddp_component__init_packet_to_address(ddp, packet, address);
  ddp_message_write_info message = {};
  if (result == AUD_SUCCESS)
    result = ddp_packet_allocate_request_head(packet, &message, DDP_OP_CONMON_CONTROL, ddp_request_id);
  if (result == AUD_SUCCESS)
    result = ddp_domain_write_conmon_control_payload(
        &message, CONMON_CHANNEL_TYPE_CONTROL, bytes, CONMON_MESSAGE_HEAD_SIZE,
        size > CONMON_MESSAGE_HEAD_SIZE ? bytes + CONMON_MESSAGE_HEAD_SIZE : nullptr,
        static_cast<uint16_t>(size - CONMON_MESSAGE_HEAD_SIZE));
  return result;
}

// Fails every message waiting on the lookup before freeing it, because those messages hold a
// pointer to it. Messages for other targets keep their place in the queue.
void remove_lookup(conmon_client_domain *domain, ccd_lookup *lookup, aud_error_t error) {
  for (auto it = domain->queue.begin(); it != domain->queue.end();) {
    ccd_message *message = *it;
    if (message->lookup != lookup) {
      ++it;
      continue;
    }
    // Taken off the queue before the callback runs, so the list no longer holds a message that is
    // about to be freed.
    it = domain->queue.erase(it);
    fail_message(domain, message, error);
  }
  domain->lookups.remove(lookup);
  delete lookup;
}

// Only stores the address and schedules a pass; the waiting messages go out from queue_pass.
void on_lookup_record(void *context, const ddp_domain_lookup_device *record) {
  auto *lookup = static_cast<ccd_lookup *>(context);
  if (record == nullptr)
    return;
  // A repeated record with the same device id changes nothing and needs no pass. A new device id
  // replaces the old one, so later messages follow the device.
  if (record->routing_address.device_id == lookup->address.device_id && lookup->address.component_id == 0)
    return;
  lookup->address.device_id = record->routing_address.device_id;
  // Messages are addressed to the device as a whole, with component id 0, whatever component the
  // record names.
  lookup->address.component_id = 0;
  schedule_pass(lookup->domain);
}

void on_lookup_closed(void *context, uint32_t cause, uint16_t status) {
  // This return must come before the context is touched: conmon_client_domain_on_domain_changing
  // has already freed the lookups when it deregisters them all.
  if (cause == DAPI_DOMAIN_LOOKUP_CLOSED_DEREGISTERED)
    return;
  auto *lookup = static_cast<ccd_lookup *>(context);
  remove_lookup(lookup->domain, lookup, lookup_failure_to_error(cause, status));
}

// Registers the name within the client's current domain, which is why lookups cannot be carried
// over a domain change.
aud_error_t register_lookup(conmon_client_domain *domain, ccd_lookup *lookup) {
  ddp_domain_device_lookup_query query = {};
  query.domain = conmon_client_get_domain_uuid(domain->client);
  query.flags = DDP_DEVICE_LOOKUP_FLAG_NAME;
  // Keeps the copied name terminated: if both arrays were 32 bytes, 31 would be copied and the
  // last byte would stay 0 from the initialisation.
  std::memcpy(query.name, lookup->name,
              sizeof lookup->name < sizeof query.name ? sizeof lookup->name : sizeof query.name - 1);
  aud_error_t result = dapi_domain_lookup_register_lookup(domain->lookups_registry, lookup, on_lookup_record,
                                                          on_lookup_closed, &query);
  // The id comes back in the query and is needed to deregister; it is stored only on success, so 0
  // keeps meaning not registered.
  if (result == AUD_SUCCESS)
    lookup->registration_id = query.lookup_id;
  return result;
}

// Leaves registration_id as it is; a caller that keeps the lookup has to clear it.
void deregister_lookup(conmon_client_domain *domain, ccd_lookup *lookup) {
  if (lookup->registration_id != 0)
    dapi_domain_lookup_deregister_lookup(domain->lookups_registry, lookup->registration_id);
}

ccd_lookup *find_lookup(conmon_client_domain *domain, const char *name) {
  for (ccd_lookup *lookup : domain->lookups)
    if (daved_name_equals(lookup->name, name))
      return lookup;
  return nullptr;
}

// The control-messages timer at the earliest deadline of the queue and of the requests waiting for
// their answers, stopped when there is none.
void arm_control_timer(conmon_client_domain *domain) {
  if (domain->control_timer == nullptr)
    return;
  // Points at a deadline inside a message or slot, so nothing may be removed between the search
  // and the timer update.
  const aud_utime_t *earliest = nullptr;
  for (const ccd_message *message : domain->queue)
    if (earliest == nullptr || aud_utime_compare(&message->deadline, earliest) < 0)
      earliest = &message->deadline;
  const conmon_client *client = domain->client;
  for (unsigned i = 0; client->slots && i < client->num_slots; ++i) {
    const conmon_client_request_slot *slot = &client->slots[i];
    // The same conditions as in ccd_expire_requests; if they differed, the timer could fire for a
    // slot that the pass then passes over.
    if (slot->in_use && !slot->local && !is_zero(slot->deadline) &&
        (earliest == nullptr || aud_utime_compare(&slot->deadline, earliest) < 0))
      earliest = &slot->deadline;
  }
  if (earliest)
    aud_timer_event_update_single(domain->control_timer, earliest, &AUD_UTIME_ZERO);
  else
    aud_timer_event_stop(domain->control_timer);
}

// Walks the queue once: messages with a resolved target are sent, overdue ones fail, and the rest
// stay. It then expires unanswered requests and arms the timer for whatever still waits.
void queue_pass(conmon_client_domain *domain) {
  aud_utime_t now = {};
  aud_utime_get_for_timing(&now);
  for (auto it = domain->queue.begin(); it != domain->queue.end();) {
    ccd_message *message = *it;
    if (message->lookup == nullptr) {
      ++it;
      continue;
    }
    // Checked before the deadline, so a message whose address has arrived is still sent even if
    // its time in the queue has just run out.
    if (message->lookup->address.device_id != 0) {
      it = domain->queue.erase(it);
      // The request id is drawn at sending, not at queueing; until now the slot held 0.
      uint16_t id = next_counter(&domain->next_request_id);
      ddp_packet_write_info packet = {};
      aud_error_t result =
          write_control(domain, &packet, id, message->lookup->address, message->bytes, message->size);
      if (result == AUD_SUCCESS)
        result = dapi_ddp_component__send_packet(ddp_of(domain), &packet);
      if (result != AUD_SUCCESS) {
        log_error(domain, "Error sending packet (%s)\n", result);
        fail_message(domain, message, result);
        continue;
      }
      // A message without a slot is sent and forgotten: its answer will find no slot and be
      // dropped.
      if (message->slot) {
        message->slot->ddp_request_id = id;
        // The answer deadline counts from sending, so time spent in the queue does not shorten it.
        set_answer_deadline(domain, message->slot, message->timeout);
      }
      delete message;
      continue;
    }
    // Still waiting only if the deadline lies strictly in the future. At the deadline the name
    // counts as not found, since no address came in time.
    if (aud_utime_compare(&message->deadline, &now) > 0) {
      ++it;
      continue;
    }
    it = domain->queue.erase(it);
    fail_message(domain, message, AUD_ERR_NOTFOUND);
  }
  ccd_expire_requests(domain, now);
  // A response callback fired above may have scheduled another pass, which will then arm the timer
  // itself.
  if (!domain->postproc_pending)
    arm_control_timer(domain);
}

void ccd_postproc_control_messages(aud_event_cause_t, aud_event_loop *, unsigned, void *user) {
  auto *domain = static_cast<conmon_client_domain *>(user);
  // Cleared before the work, so that callbacks fired during the pass can schedule a new one.
  domain->postproc_pending = false;
  queue_pass(domain);
}

// Queues a message for a lookup; with a request-id pointer a slot waits with it.
aud_error_t queue_message(conmon_client_domain *domain, ccd_lookup *lookup,
                          conmon_client_response_fn response_fn, conmon_client_request_id *request_id,
                          ccd_message **out) {
  auto *message = new (std::nothrow) ccd_message();
  if (message == nullptr) {
    log_error(domain, "Error adding control message (%s)\n", AUD_ERR_NOMEMORY);
    return AUD_ERR_NOMEMORY;
  }
  // Without a request-id pointer no slot is taken, and response_fn is not kept.
  if (request_id) {
    message->slot = conmon_client_acquire_domain_handle(domain->client);
    if (message->slot == nullptr) {
      delete message;
      log_error(domain, "Error adding control message (%s)\n", AUD_ERR_NOBUFS);
      return AUD_ERR_NOBUFS;
    }
    message->slot->callback = response_fn;
    // Id 0 marks the slot as not yet sent; conmon_client_domain_process_response ignores answers
    // with id 0, so none can match it.
    message->slot->ddp_request_id = 0;
  }
  message->lookup = lookup;
  // The message is queued unfinished: the caller must fill in bytes, size, timeout and deadline
  // before control returns to the event loop.
  domain->queue.push_back(message);
  *out = message;
  return AUD_SUCCESS;
}

// Builds the head in place; the bytes must have room for CONMON_MESSAGE_HEAD_SIZE and be aligned
// for the head. Each call uses up one sequence number, even if the message is later not sent.
void write_head(conmon_client_domain *domain, uint8_t *bytes, uint16_t message_class,
                const conmon_vendor_id_t *vendor_id, uint16_t body_size) {
  std::memset(bytes, 0, CONMON_MESSAGE_HEAD_SIZE);
  auto *head = reinterpret_cast<conmon_message_head *>(bytes);
  conmon_message_head_set_message_class(head, message_class);
  conmon_message_head_set_body_size(head, body_size);
  conmon_message_head_set_seqnum(head, next_counter(&domain->next_seqnum));
  // The instance id is written only while the client is connected; otherwise the field stays zero,
  // as does an omitted vendor id.
  if (conmon_client_state(domain->client) == CONMON_CLIENT_CONNECTED)
    conmon_message_head_set_instance_id(head, conmon_client_get_instance_id(domain->client));
  if (vendor_id)
    conmon_message_head_set_vendor_id(head, vendor_id);
}

// Common path for requests to the Domain Manager. The payload is passed untyped, so it must be of
// the type that the given write function casts to. On an error the callback is not fired.
aud_error_t send_request(conmon_client_domain *domain, uint16_t opcode, conmon_client_response_fn response_fn,
                         conmon_client_request_id *request_id,
                         aud_error_t (*write)(ddp_message_write_info *, const void *), const void *payload) {
  dapi_ddp_component *ddp = ddp_of(domain);
  if (ddp == nullptr)
    return AUD_ERR_INVALIDSTATE;
  uint16_t id = next_counter(&domain->next_request_id);
  ddp_packet_write_info packet = {};
  ddp_message_write_info message = {};
  aud_error_t result = dapi_ddp_component__init_packet_to_ddm(ddp, &packet);
  if (result == AUD_SUCCESS)
    result = ddp_packet_allocate_request_head(&packet, &message, opcode, id);
  if (result == AUD_SUCCESS)
    result = write(&message, payload);
  if (result != AUD_SUCCESS)
    return result;
  // With a zero time-out, the answer is awaited for the connection time-out alone.
  return ccd_send_packet(domain, &packet, response_fn, request_id, id, AUD_UTIME_ZERO);
}

// This and the next two functions only restore the payload's type, giving the writers the one
// signature that send_request takes.
aud_error_t write_register(ddp_message_write_info *message, const void *payload) {
  return ddp_domain_write_conmon_register_payload(message,
                                                  static_cast<const ddp_conmon_registration *>(payload));
}
aud_error_t write_subscribe(ddp_message_write_info *message, const void *payload) {
  return ddp_domain_write_conmon_subscribe_payload(message,
                                                   static_cast<const ddp_conmon_subscription *>(payload));
}
aud_error_t write_set_domain(ddp_message_write_info *message, const void *payload) {
  return ddp_domain_write_conmon_set_domain_payload(message, static_cast<const daved_domain_uuid *>(payload));
}

void conmon_client_domain_process_response(conmon_client_domain *domain,
                                           const ddp_message_read_info *message) {
  uint16_t id = 0, status = 0;
  if (ddp_message_read_request_id(message, &id) != AUD_SUCCESS || id == 0)
    return;
  ddp_message_read_status(message, &status);
  // Checked before the slots, because the set-domain request has none; its status is not passed on
  // to anyone.
  if (id == domain->set_domain_request_id) {
    if (domain->set_domain_timer)
      aud_timer_event_stop(domain->set_domain_timer);
    domain->set_domain_request_id = 0;
    return;
  }
  conmon_client_request_slot *slot = conmon_client_handle_for_ddp_request_id(domain->client, id);
  // An unknown id is normal: the request may have expired already, or was sent without a slot.
  if (slot == nullptr || slot->local)
    return;
  conmon_client_fire_response(domain->client, slot, ddp_status_to_error(status));
  conmon_client_release_handle(domain->client, slot);
}

// Answers to where the received message came from, with the same opcode and request id. Failures
// are ignored, as nobody waits for the result.
void answer(const dapi_ddp_component__on_recv_msg *received, uint16_t opcode, uint16_t request_id) {
  ddp_packet_write_info packet = {};
  ddp_message_write_info message = {};
  if (dapi_ddp_component__on_recv_msg_init_response_packet(received, &packet) == AUD_SUCCESS &&
      ddp_packet_allocate_response_head(&packet, &message, opcode, request_id) == AUD_SUCCESS)
    dapi_ddp_component__send_packet(dapi_ddp_component__on_recv_msg_get_client(received), &packet);
}

// A monitoring message is delivered only when its ConMon message holds a whole head and the head's
// total size lies within it.
void deliver_monitoring(conmon_client_domain *domain, const ddp_conmon_monitoring_message &record) {
  // The length is checked before the head is read, so the size field below is never read past the
  // end of the record.
  if (record.conmon_message == nullptr || record.conmon_message_length < CONMON_MESSAGE_HEAD_SIZE)
    return;
  auto *head = reinterpret_cast<const conmon_message_head *>(record.conmon_message);
  // A head that claims 200 bytes within a 150-byte record is dropped, and so is one that claims
  // less than its own size.
  if (conmon_message_head_get_total_size(head) < CONMON_MESSAGE_HEAD_SIZE ||
      conmon_message_head_get_total_size(head) > record.conmon_message_length)
    return;
  conmon_client_fire_named_channel_message(domain->client, record.channel_type, 1, record.device_name, head);
}

// Turns a received status into a subscription record stored under the index the sender gave.
// Subscribe responses and unasked status requests both end here.
void update_from_status(conmon_client_domain *domain, const ddp_conmon_subscription_status &status) {
  daved_name_t name = {};
  // Copies at most one byte less than the array, which stays terminated thanks to the zeroed name.
  // A missing device name is treated as an empty one.
  if (status.device_name)
    std::strncpy(name, status.device_name, sizeof name - 1);
  conmon_client_subscription_key key = {status.channel_type, name, status.port};
  conmon_client_subscription record = {};
  conmon_client_subscription_initialise_rx(&record, &key, status.status);
  daved_instance_id id = {};
  id.device_id = status.device_id;
  id.process_id = status.process_id;
  conmon_client_subscription_set_instance_id(&record, &id);
  conmon_client_subscription_set_connections_available(&record, status.connections_available);
  conmon_client_subscription_set_connections_active(&record, status.connections_active);
  conmon_client_update_subscription(domain->client, status.index, &record);
}

}  // namespace

// Writes to out only on success. Without a component there is no lookup registry, and without an
// event loop there are no timers; neither is an error here.
aud_error_t conmon_client_domain_new(conmon_client *client, conmon_client_domain **out) {
  if (client == nullptr || out == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  auto *domain = new (std::nothrow) conmon_client_domain();
  if (domain == nullptr)
    return AUD_ERR_NOMEMORY;
  domain->client = client;
  domain->env = conmon_client_get_env(client);
  aud_error_t result = AUD_SUCCESS;
  if (client->component)
    result = dapi_domain_lookup_new(domain->env, client->component, &domain->lookups_registry);
  if (result == AUD_SUCCESS && loop_of(domain))
    result = aud_event_loop_timer_alloc(loop_of(domain), on_control_timer, domain, &domain->control_timer);
  if (result == AUD_SUCCESS && loop_of(domain))
    result =
        aud_event_loop_timer_alloc(loop_of(domain), on_set_domain_timer, domain, &domain->set_domain_timer);
  if (result != AUD_SUCCESS) {
    // Deletion copes with a partly built object, as members not reached yet are still null.
    conmon_client_domain_delete(domain);
    return result;
  }
  *out = domain;
  return AUD_SUCCESS;
}

// The order matters: timers and the pending pass go first so that no callback reaches the object,
// then the registry, which holds lookups as context, then messages and lookups. Callbacks of
// queued messages are not fired.
void conmon_client_domain_delete(conmon_client_domain *domain) {
  if (domain == nullptr)
    return;
  if (domain->control_timer)
    aud_timer_event_remove(domain->control_timer);
  if (domain->set_domain_timer)
    aud_timer_event_remove(domain->set_domain_timer);
  cancel_pass(domain);
  if (domain->lookups_registry)
    dapi_domain_lookup_delete(domain->lookups_registry);
  for (ccd_message *message : domain->queue) {
    // A client being deleted has freed its slots already.
    if (message->slot && domain->client->slots)
      conmon_client_release_handle(domain->client, message->slot);
    delete message;
  }
  for (ccd_lookup *lookup : domain->lookups)
    delete lookup;
  delete domain;
}

// Sends at once when the target's address is known; otherwise finds or creates its lookup and
// queues the message. Success in the queued case only means that it waits: a later failure reaches
// the sender through the slot, which exists only if request_id was given.
aud_error_t conmon_client_domain_send_control_message(
    conmon_client_domain *domain, conmon_client_response_fn response_fn, conmon_client_request_id *request_id,
    const char *target, uint16_t message_class, const conmon_vendor_id_t *vendor_id,
    const conmon_message_body_t *body, uint16_t body_size, const aud_utime_t *timeout) {
  if (domain == nullptr || target == nullptr || body_size > CONMON_MESSAGE_BODY_MAX_SIZE ||
      (body_size && body == nullptr))
    return AUD_ERR_INVALIDPARAMETER;
  if (domain->lookups_registry == nullptr)
    return AUD_ERR_INVALIDSTATE;
  aud_utime_t given_timeout = AUD_UTIME_ZERO;
  // Carries whole seconds over from the microseconds: {1, 2500000} becomes {3, 500000}. A null or
  // zero time-out leaves zero, meaning none given.
  if (timeout && (timeout->secs > 0 || timeout->usecs > 0)) {
    given_timeout.secs = timeout->secs + timeout->usecs / 1000000;
    given_timeout.usecs = timeout->usecs % 1000000;
  }
  ccd_lookup *lookup = find_lookup(domain, target);
  // Without a wait for the name there is no queue deadline; the given time-out goes into the
  // answer deadline alone.
  if (lookup && lookup->address.device_id != 0) {
    alignas(8) uint8_t bytes[CONMON_MESSAGE_HEAD_SIZE + CONMON_MESSAGE_BODY_MAX_SIZE];
    write_head(domain, bytes, message_class, vendor_id, body_size);
    if (body_size)
      std::memcpy(bytes + CONMON_MESSAGE_HEAD_SIZE, body, body_size);
    uint16_t id = next_counter(&domain->next_request_id);
    ddp_packet_write_info packet = {};
    aud_error_t result = write_control(domain, &packet, id, lookup->address, bytes,
                                       static_cast<uint16_t>(CONMON_MESSAGE_HEAD_SIZE + body_size));
    if (result != AUD_SUCCESS) {
      log_error(domain, "Error writing control message (%s)\n", result);
      return result;
    }
    return ccd_send_packet(domain, &packet, response_fn, request_id, id, given_timeout);
  }
  // Remembers whether this call made the lookup. Only then may a failure below undo it, since an
  // existing one can have other messages waiting.
  bool created = false;
  if (lookup == nullptr) {
    lookup = new (std::nothrow) ccd_lookup();
    if (lookup == nullptr) {
      log_error(domain, "Error adding lookup (%s)\n", AUD_ERR_NOMEMORY);
      return AUD_ERR_NOMEMORY;
    }
    lookup->domain = domain;
    // A longer name is cut; the last byte stays 0 because the lookup was created zeroed.
    std::strncpy(lookup->name, target, sizeof lookup->name - 1);
    aud_error_t result = register_lookup(domain, lookup);
    if (result != AUD_SUCCESS) {
      delete lookup;
      log_error(domain, "Error adding lookup (%s)\n", result);
      return result;
    }
    // Listed only once registered, so a failed registration needs no more than the delete above.
    domain->lookups.push_back(lookup);
    created = true;
  }
  ccd_message *message = nullptr;
  aud_error_t result = queue_message(domain, lookup, response_fn, request_id, &message);
  if (result != AUD_SUCCESS) {
    if (created) {
      // Deregistered before it is freed, as the registry holds the lookup as callback context.
      domain->lookups.remove(lookup);
      deregister_lookup(domain, lookup);
      delete lookup;
    }
    return result;
  }
  write_head(domain, message->bytes, message_class, vendor_id, body_size);
  if (body_size)
    std::memcpy(message->bytes + CONMON_MESSAGE_HEAD_SIZE, body, body_size);
  message->size = static_cast<uint16_t>(CONMON_MESSAGE_HEAD_SIZE + body_size);
  message->timeout = given_timeout;
  // The time-out applies to each stage separately: 3 s allows up to 3 s in the queue and, once
  // sent, another 3 s plus the connection time-out for the answer.
  const aud_utime_t delay = is_zero(given_timeout) ? kDefaultQueueTimeout : given_timeout;
  aud_utime_get_for_timing(&message->deadline);
  aud_utime_add(&message->deadline, &delay);
  // The slot cannot be null here, since queue_message fails if a request id is wanted and no slot
  // is free.
  if (request_id)
    *request_id = conmon_client_get_handle_id(domain->client, message->slot);
  if (!domain->postproc_pending)
    arm_control_timer(domain);
  return AUD_SUCCESS;
}

aud_error_t conmon_client_domain_register_monitoring_messages(conmon_client_domain *domain,
                                                              conmon_client_response_fn response_fn,
                                                              conmon_client_request_id *request_id,
                                                              uint16_t type, uint16_t direction,
                                                              uint16_t port, int do_register) {
  if (domain == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  ddp_conmon_registration registration = {};
  registration.enable = do_register ? 1 : 0;
  registration.channel_type = type;
  registration.direction = direction;
  registration.port = port;
  registration.domain = conmon_client_get_domain_uuid(domain->client);
  // Vendor broadcasts need a multicast group from the configuration; without one the call fails
  // before anything is sent.
  if (type == DDP_CONMON_CHANNEL_TYPE_VENDOR_BROADCAST) {
    registration.multicast_group = conmon_client_get_config(domain->client)->vendor_broadcast_group;
    if (registration.multicast_group == 0)
      return AUD_ERR_NOTSUPPORTED;
  }
  return send_request(domain, DDP_OP_CONMON_REGISTER, response_fn, request_id, write_register, &registration);
}

// The request carries the client's own IPv4 address in the domain, if there is one. A null
// component counts as not connected.
aud_error_t conmon_client_domain_subscribe(conmon_client_domain *domain,
                                           conmon_client_response_fn response_fn,
                                           conmon_client_request_id *request_id, uint16_t type,
                                           const char *name, uint16_t port, int subscribe) {
  if (domain == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  ddp_conmon_subscription subscription = {};
  subscription.first_word = kSubscribeFirstWord;
  subscription.enable = subscribe ? 1 : 0;
  subscription.channel_type = type;
  subscription.port = port;
  subscription.device_name = name;
  subscription.domain = conmon_client_get_domain_uuid(domain->client);
  aud_sockaddr address = {};
  aud_error_t result = domain->client->component
                           ? dapi_component_get_domain_address(domain->client->component, 0, &address)
                           : AUD_ERR_NOTCONN;
  // Only metering insists on a local IPv4 address. Other channel types go on with the address
  // field left at zero.
  if (result == AUD_SUCCESS && address.any.family == AF_INET)
    subscription.local_address = address.inet.addr;
  else if (type == CONMON_CHANNEL_TYPE_METERING)
    return result != AUD_SUCCESS ? result : AUD_ERR_NOTCONN;
  return send_request(domain, DDP_OP_CONMON_SUBSCRIBE, response_fn, request_id, write_subscribe,
                      &subscription);
}

// Queued messages fail and lookups go, since names were resolved in the old domain. Messages are
// failed before the lookups they point to are freed.
void conmon_client_domain_on_domain_changing(conmon_client_domain *domain) {
  for (ccd_message *message : domain->queue)
    fail_message(domain, message, AUD_ERR_NOTFOUND);
  domain->queue.clear();
  for (ccd_lookup *lookup : domain->lookups)
    delete lookup;
  domain->lookups.clear();
  if (domain->lookups_registry)
    dapi_domain_lookup_deregister_all(domain->lookups_registry);
  // With the queue empty the pass has nothing to send; expiry of sent requests is left to the
  // timer.
  cancel_pass(domain);
  // Requests already sent still wait for their answers, or their deadlines.
  arm_control_timer(domain);
}

// Tells the Domain Manager the client's domain, using the zeroed UUID for ad-hoc. Any earlier
// set-domain request is forgotten first, so that its late answer is not taken for this one's.
void conmon_client_domain_on_domain_changed(conmon_client_domain *domain) {
  if (domain->set_domain_timer)
    aud_timer_event_stop(domain->set_domain_timer);
  domain->set_domain_request_id = 0;
  if (ddp_of(domain) == nullptr)
    return;
  daved_domain_uuid uuid = {};
  if (!conmon_client_domain_is_adhoc(domain->client))
    uuid = conmon_client_get_domain_uuid(domain->client);
  uint16_t id = next_counter(&domain->next_request_id);
  ddp_packet_write_info packet = {};
  ddp_message_write_info message = {};
  // If any step fails, no id is kept and the timer stays stopped, so nothing waits for an answer.
  if (dapi_ddp_component__init_packet_to_ddm(ddp_of(domain), &packet) != AUD_SUCCESS ||
      ddp_packet_allocate_request_head(&packet, &message, DDP_OP_CONMON_SET_DOMAIN, id) != AUD_SUCCESS ||
      write_set_domain(&message, &uuid) != AUD_SUCCESS ||
      dapi_ddp_component__send_packet(ddp_of(domain), &packet) != AUD_SUCCESS)
    return;
  if (domain->set_domain_timer)
    aud_timer_event_update_single(domain->set_domain_timer, nullptr, &CCD_DEFAULT_SET_DOMAIN_ID_TIMEOUT);
  domain->set_domain_request_id = id;
}

// Fails requests that were sent and can no longer be answered with AUD_ERR_NOTCONN. Slots of
// queued messages are spared: those messages have not been sent and keep waiting for their lookup
// or deadline.
void conmon_client_domain_fail_requests_in_flight(conmon_client_domain *domain) {
  if (domain == nullptr)
    return;
  conmon_client *client = domain->client;
  for (unsigned i = 0; client->slots && i < client->num_slots; ++i) {
    conmon_client_request_slot *slot = &client->slots[i];
    if (!slot->in_use || slot->local)
      continue;
    const bool queued = std::any_of(domain->queue.begin(), domain->queue.end(),
                                    [slot](const ccd_message *m) { return m->slot == slot; });
    if (queued)
      continue;
    conmon_client_fire_response(client, slot, AUD_ERR_NOTCONN);
    conmon_client_release_handle(client, slot);
  }
}

// Keeps lookups and their queued messages across a lost link. Without an address, messages wait in
// the queue until the renewed lookup resolves or their deadline passes.
void conmon_client_domain_on_ddm_connection(conmon_client_domain *domain, int connected) {
  if (domain->lookups_registry == nullptr)
    return;
  if (!connected) {
    // A lookup lost with the link forgets its registration and its address, so that it is
    // registered again, and resolved afresh, when the link returns.
    for (ccd_lookup *lookup : domain->lookups) {
      deregister_lookup(domain, lookup);
      // Cleared after deregistering, which needs the id; 0 is what marks the lookup for
      // registration when the link returns.
      lookup->registration_id = 0;
      lookup->address = {0, 0};
    }
    return;
  }
  for (auto it = domain->lookups.begin(); it != domain->lookups.end();) {
    // The iterator moves on first, because remove_lookup may erase this element from the list.
    ccd_lookup *lookup = *it++;
    if (lookup->registration_id == 0 && register_lookup(domain, lookup) != AUD_SUCCESS)
      remove_lookup(domain, lookup, AUD_ERR_NOTFOUND);
  }
}

// Sorts messages by opcode and direction. Answers go to the waiting slot, monitoring messages to
// the client, lookup messages to the registry; unknown opcodes and unexpected directions are
// dropped.
void conmon_client_domain_on_recv_msg(conmon_client_domain *domain,
                                      const dapi_ddp_component__on_recv_msg *received) {
  if (domain == nullptr || received == nullptr)
    return;
  const ddp_message_read_info *message = dapi_ddp_component__on_recv_msg_get_message(received);
  uint8_t direction = ddp_packet_read_direction(dapi_ddp_component__on_recv_msg_get_packet(received));
  const bool response = direction == DDP_DIRECTION_RESPONSE;
  const bool request = direction == DDP_DIRECTION_REQUEST;
  switch (message->opcode) {
    case DDP_OP_CONMON_CONTROL:
    case DDP_OP_CONMON_REGISTER:
    case DDP_OP_CONMON_SET_DOMAIN:
      if (response)
        conmon_client_domain_process_response(domain, message);
      return;
    case DDP_OP_CONMON_MONITORING:
    case 0x2007: {
      uint16_t id = 0;
      ddp_conmon_monitoring_message record = {};
      // A response with a nonzero id answers one of our requests; with id 0 it is an event that
      // carries a monitoring message.
      if (response) {
        if (ddp_message_read_request_id(message, &id) == AUD_SUCCESS && id != 0) {
          conmon_client_domain_process_response(domain, message);
          return;
        }
        if (ddp_domain_read_conmon_monitoring_event(message, &id, &record) == AUD_SUCCESS)
          deliver_monitoring(domain, record);
        return;
      }
      if (!request || ddp_domain_read_conmon_monitoring_request(message, &id, &record) != AUD_SUCCESS)
        return;
      // Id 0 means that the sender wants no answer. Otherwise it is answered before delivery, and
      // even if deliver_monitoring then drops the message as malformed.
      if (id != 0)
        answer(received, message->opcode, id);
      deliver_monitoring(domain, record);
      return;
    }
    case DDP_OP_DEVICE_LOOKUP_REGISTER:
    case DDP_OP_DEVICE_LOOKUP_DEREGISTER:
    case DDP_OP_DEVICE_LOOKUP_UPDATE:
      if (domain->lookups_registry)
        dapi_domain_lookup_process_message(domain->lookups_registry, received);
      return;
    case DDP_OP_CONMON_SUBSCRIBE: {
      if (!response)
        return;
      // Status starts at 1, so a status that cannot be read does not pass for success.
      uint16_t id = 0, status = 1;
      ddp_conmon_subscription_status record = {};
      if (ddp_message_read_status(message, &status) == AUD_SUCCESS && status == 0 &&
          ddp_domain_read_conmon_subscribe_response(message, &id, &record) == AUD_SUCCESS)
        update_from_status(domain, record);
      // Runs whatever the status, so that a refused subscription also reaches its requester. On
      // success the record above is updated first, and the callback already sees the new state.
      conmon_client_domain_process_response(domain, message);
      return;
    }
    case DDP_OP_CONMON_SUBSCRIPTION_STATUS: {
      if (!request)
        return;
      uint16_t id = 0;
      ddp_conmon_subscription_status record = {};
      if (ddp_domain_read_conmon_subscription_status_request(message, &id, &record) != AUD_SUCCESS)
        return;
      // The status is taken over before it is acknowledged; a request that cannot be read gets no
      // answer.
      update_from_status(domain, record);
      answer(received, message->opcode, id);
      return;
    }
    default:
      return;
  }
}
