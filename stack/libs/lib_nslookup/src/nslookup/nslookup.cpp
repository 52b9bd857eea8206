// The lookup driver: question slots, resends and the hand-out of replies.
#include "dt_nslookup.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_socket.h"

namespace {

// Only waiting slots are resent and accept a reply. Error and answered slots stay taken until
// dt_nslookup_query_done.
enum slot_state { k_slot_free = 0, k_slot_error = 1, k_slot_waiting = 2, k_slot_answered = 3 };

struct question_slot {
  // Owned by the caller; null marks the slot as free.
  dt_nslookup_request *request = nullptr;
  // Set when a question is raised during a reply's callbacks; send_deferred sends it afterwards.
  int deferred = 0;
  uint16_t id = 0;
  int state = k_slot_free;
};

// Room for one parsed record: the record, its name, a copy of its data (at
// most a whole message) and a decoded target name.
constexpr size_t k_scratch_size = 2 * DT_DNS_MESSAGE_SIZE;
// Replies read per readiness callback before returning to the loop.
constexpr int k_max_replies_per_event = 16;

// Shared by all lookup objects. dt_nslookup_init_with_port looks at it to decide whether an object
// is hooked.
dt_nslookup_send_hook g_send_hook = nullptr;
void *g_send_hook_user = nullptr;

}  // namespace

struct dt_nslookup {
  aud_env *env = nullptr;
  aud_event_loop *loop = nullptr;
  aud_timer_event *retry_timer = nullptr;
  aud_socket_t socket = AUD_SOCKET_INVALID;
  aud_sockaddr server{};
  // Nonzero while handle_reply runs callbacks. New questions must not be sent then, because
  // message still holds the reply being read.
  int receiving = 0;
  int hooked = 0;  // questions go to the send hook, there is no socket
  std::vector<question_slot> slots;
  dt_nslookup_callback default_callback = nullptr;
  void *default_context = nullptr;
  int notify_end_of_packet = 0;
  // One message serves both sending and receiving, so building a question destroys the last reply.
  dt_dns_message message{};
  alignas(8) uint8_t scratch[k_scratch_size];
};

namespace {

// A new id for a slot: the slot in the low seven bits with bit 7 set, and
// random upper bits that differ from the slot's previous ones, so that a late
// reply to an earlier question of the slot can never match.
uint16_t next_id(uint16_t previous, unsigned slot) {
  uint8_t upper = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (getrandom(&upper, 1, 0) != 1) {
      // Without a random byte, counting up still gives a value that differs from the previous one.
      upper = static_cast<uint8_t>((previous >> 8) + 1);
    }
    if (upper != (previous >> 8)) {
      break;
    }
  }
  // Reached when every draw repeated the old value. The increment wraps from 0xFF to 0, which
  // still differs.
  if (upper == (previous >> 8)) {
    upper = static_cast<uint8_t>(upper + 1);
  }
  return static_cast<uint16_t>((upper << 8) | 0x80 | (slot & 0x7F));
}

// One timer serves all slots, and each successful send moves it DT_NSLOOKUP_RETRY_S seconds ahead.
// It is null after dt_nslookup_stop_processing.
void arm_retry(dt_nslookup *ns) {
  if (ns->retry_timer != nullptr) {
    aud_utime_t delay = {DT_NSLOOKUP_RETRY_S, 0};
    aud_timer_event_update_single(ns->retry_timer, nullptr, &delay);
  }
}

// Rebuilds the question from the slot on every send, with the same id, so a reply to an earlier
// send of it still matches. It overwrites ns->message, hence the deferring while a reply is read.
aud_error_t send_slot(dt_nslookup *ns, unsigned index) {
  question_slot &slot = ns->slots[index];
  if (slot.request == nullptr || (!aud_socket_is_valid(ns->socket) && !ns->hooked)) {
    return AUD_ERR_NOTINITIALISED;
  }
  dt_dns_message &m = ns->message;
  dt_nssupport_init_message(&m);
  m.id = slot.id;
  m.flags = DT_DNS_FLAG_RD;
  aud_error_t result = message_qd(&m, slot.request->name, slot.request->type, DT_DNS_CLASS_IN);
  if (result != AUD_SUCCESS) {
    return result;
  }
  if (ns->hooked) {
    g_send_hook(ns, message_packet(&m), message_packet_len(&m), g_send_hook_user);
  } else {
    result = dt_nssupport_send_message(ns->socket, &ns->server, &m);
  }
  if (result == AUD_SUCCESS) {
    arm_retry(ns);
  }
  return result;
}

void send_deferred(dt_nslookup *ns) {
  for (unsigned i = 0; i < ns->slots.size(); ++i) {
    question_slot &slot = ns->slots[i];
    if (slot.request != nullptr && slot.state == k_slot_waiting && slot.deferred) {
      // Cleared before sending so the question goes out once; from here on resends are up to the
      // timer.
      slot.deferred = 0;
      send_slot(ns, i);
    }
  }
}

// Matches by record content rather than by the reply's id, so a reply may serve another slot's
// request too. If an A question is answered with a CNAME record, the types differ and, unless
// another slot wants it, the default callback gets the record.
dt_nslookup_request *matching_request(dt_nslookup *ns, const dt_dns_resource *record) {
  for (question_slot &slot : ns->slots) {
    dt_nslookup_request *r = slot.request;
    if (r != nullptr && (r->type == DT_DNS_RR_ANY || r->type == record->type) &&
        dt_dns_name_equal(r->name, record->name)) {
      return r;
    }
  }
  return nullptr;
}

void handle_reply(dt_nslookup *ns) {
  dt_dns_message &m = ns->message;
  const uint8_t *pos = message_parse_head(&m, m.packet, m.packet_len);
  if (pos == nullptr || (m.flags & DT_DNS_FLAG_QR) == 0) {
    return;
  }
  // Undoes next_id: 0x5A83 gives slot 3. Bit 7 is dropped here but takes part in the full id
  // comparison below.
  unsigned index = m.id & 0x7F;
  if (index >= ns->slots.size()) {
    return;
  }
  question_slot &slot = ns->slots[index];
  // The full id rejects replies to the slot's earlier questions, and the state rejects a second
  // copy of a reply already handled.
  if (slot.request == nullptr || slot.id != m.id || slot.state != k_slot_waiting) {
    return;
  }
  ns->receiving = 1;
  unsigned rcode = DT_DNS_FLAGS_RCODE(m.flags);
  if (rcode != 0) {
    slot.state = k_slot_error;
    dt_nslookup_request *request = slot.request;
    if (request->callback != nullptr) {
      // An error is reported once, with the response code and no record.
      request->callback(ns, request, rcode, nullptr);
    }
  } else {
    // Set before the callbacks run, so that a server change made inside one can put the slot back
    // to waiting without being overwritten.
    slot.state = k_slot_answered;
    // Also ends at the first malformed entry; records before it have been handed out by then. Each
    // record is valid only during its callback, as the next step reuses the scratch area.
    while ((pos = message_parse_next(&m, pos, 0)) != nullptr) {
      if (m.resource == nullptr) {
        continue;  // a question
      }
      dt_nslookup_request *request = matching_request(ns, m.resource);
      if (request != nullptr) {
        if (request->callback != nullptr) {
          request->callback(ns, request, 0, m.resource);
        }
      } else if (ns->default_callback != nullptr) {
        ns->default_callback(ns, nullptr, 0, m.resource);
      }
    }
    if (ns->notify_end_of_packet && ns->default_callback != nullptr) {
      // A null record tells the default callback that the packet is finished.
      ns->default_callback(ns, nullptr, 0, nullptr);
    }
  }
  // Must be cleared before the deferred questions go out, since their sending reuses the message.
  ns->receiving = 0;
  send_deferred(ns);
}

void socket_cb(unsigned cause, int fd, unsigned type, void *user) {
  (void)type;
  auto *ns = static_cast<dt_nslookup *>(user);
  if (cause != AUD_EVENT_CAUSE_FIRED || ns == nullptr || fd != ns->socket) {
    return;
  }
  // The socket is tested on every round because a callback may have stopped processing and closed
  // it.
  for (int i = 0; i < k_max_replies_per_event && aud_socket_is_valid(ns->socket); ++i) {
    aud_sockaddr from{};
    // The socket is non-blocking, so an empty queue ends the loop here as an error.
    if (dt_nssupport_recv_message(ns->socket, &ns->message, &from) != AUD_SUCCESS) {
      break;
    }
    // Only the queried server may answer.
    if (!aud_sockaddr_equal(&from, &ns->server)) {
      continue;
    }
    handle_reply(ns);
  }
}

}  // namespace

// Stands in for socket_cb on hooked objects and applies the same sender check and buffer limit.
void dt_nslookup_receive_for_testing(dt_nslookup *ns, const uint8_t *packet, size_t length,
                                     const aud_sockaddr *from) {
  if (ns == nullptr || !ns->hooked || from == nullptr || (packet == nullptr && length != 0)) {
    return;
  }
  dt_dns_message &m = ns->message;
  dt_nssupport_init_message(&m);
  length = std::min(length, sizeof m.buffer);  // what a receive would have kept
  if (length != 0) {
    std::memcpy(m.buffer, packet, length);
  }
  m.packet = m.buffer;
  m.packet_len = length;
  if (aud_sockaddr_equal(from, &ns->server)) {
    handle_reply(ns);
  }
}

void dt_nslookup_set_send_hook_for_testing(dt_nslookup_send_hook hook, void *user) {
  g_send_hook = hook;
  g_send_hook_user = user;
}

namespace {

// Resends every question still waiting; each successful send arms the timer again, so resending
// goes on until no slot waits.
void retry_timer_cb(aud_event_cause_t cause, aud_timer_event *timer) {
  if (cause != AUD_EVENT_CAUSE_FIRED) {
    return;
  }
  auto *ns = static_cast<dt_nslookup *>(aud_timer_event_user(timer));
  for (unsigned i = 0; i < ns->slots.size(); ++i) {
    if (ns->slots[i].request != nullptr && ns->slots[i].state == k_slot_waiting) {
      send_slot(ns, i);
    }
  }
}

void close_socket(dt_nslookup *ns) {
  if (aud_socket_is_valid(ns->socket)) {
    // The loop must let go of the socket before it is closed, or it would keep watching a
    // descriptor number that may be reused.
    aud_event_loop_socket_update(ns->loop, ns->socket, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_EXISTING);
    aud_socket_close(&ns->socket);
  }
}

}  // namespace

extern "C" {

dt_nslookup *dt_nslookup_alloc(aud_env *env, aud_event_loop *loop, unsigned num_slots) {
  // The slot index has seven bits in the id, so at most 127 slots are possible; higher bits of the
  // count are dropped, so 130 gives 2.
  num_slots &= 0x7F;
  if (env == nullptr && loop == nullptr) {
    return nullptr;
  }
  auto *ns = new (std::nothrow) dt_nslookup;
  if (ns == nullptr) {
    return nullptr;
  }
  ns->env = env;
  // env is not null when it is used here, since one of the two was required above.
  ns->loop = loop != nullptr ? loop : env->loop;
  try {
    ns->slots.resize(num_slots);
  } catch (const std::bad_alloc &) {
    delete ns;
    return nullptr;
  }
  for (unsigned i = 0; i < num_slots; ++i) {
    ns->slots[i].id = static_cast<uint16_t>(0x80 | i);
  }
  // Must come before the first dt_nssupport_init_message, which carries the scratch fields over.
  dt_nssupport_set_scratch(&ns->message, ns->scratch, sizeof ns->scratch);
  if (ns->loop == nullptr ||
      aud_event_loop_timer_alloc(ns->loop, retry_timer_cb, ns, &ns->retry_timer) != AUD_SUCCESS) {
    delete ns;
    return nullptr;
  }
  aud_sockaddr_init_null(&ns->server);
  return ns;
}

void dt_nslookup_free(dt_nslookup *ns) {
  if (ns == nullptr) {
    return;
  }
  // Removes the socket registration and the timer first, as both hold ns as their user pointer.
  dt_nslookup_stop_processing(ns);
  for (question_slot &slot : ns->slots) {
    if (slot.request != nullptr) {
      // Requests belong to their callers and outlive ns; a zero slot_ref shows they no longer hold
      // a slot.
      slot.request->slot_ref = 0;
    }
  }
  delete ns;
}

aud_error_t dt_nslookup_init_with_port(dt_nslookup *ns, uint32_t addr, uint16_t port) {
  if (ns == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (aud_socket_is_valid(ns->socket) || ns->hooked) {
    return AUD_ERR_ALREADY;
  }
  // The timer is missing after dt_nslookup_stop_processing, so this allows the object to be
  // started again.
  if (ns->retry_timer == nullptr) {
    aud_error_t result = aud_event_loop_timer_alloc(ns->loop, retry_timer_cb, ns, &ns->retry_timer);
    if (result != AUD_SUCCESS) {
      return result;
    }
  }
  aud_sockaddr_init_inet(&ns->server, addr, port);
  if (g_send_hook != nullptr) {
    ns->hooked = 1;
    return AUD_SUCCESS;
  }
  aud_error_t result = aud_socket_init_datagram(&ns->socket, AF_INET);
  if (result == AUD_SUCCESS) {
    // socket_cb reads until a receive fails, so a blocking socket would stall the event loop.
    result = aud_socket_set_blocking(ns->socket, 0);
  }
  if (result == AUD_SUCCESS) {
    result = aud_event_loop_socket_update(ns->loop, ns->socket, AUD_SOCKET_EVENT_READ, socket_cb, ns,
                                          AUD_SOCKET_UPDATE_NEW);
  }
  if (result != AUD_SUCCESS) {
    aud_socket_close(&ns->socket);
  }
  return result;
}

int dt_nslookup_is_initialised(const dt_nslookup *ns) {
  return ns != nullptr && (aud_socket_is_valid(ns->socket) || ns->hooked);
}

aud_error_t dt_nslookup_set_dns_addr(dt_nslookup *ns, uint32_t addr) {
  if (ns == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_sockaddr next{};
  aud_sockaddr_init_inet(&next, addr, DT_NSLOOKUP_DNS_PORT);
  // The same server causes no resends. The port is part of the comparison, and this function sets
  // DT_NSLOOKUP_DNS_PORT whatever port was used at init.
  if (aud_sockaddr_equal(&next, &ns->server)) {
    return AUD_SUCCESS;
  }
  ns->server = next;
  for (unsigned i = 0; i < ns->slots.size(); ++i) {
    question_slot &slot = ns->slots[i];
    if (slot.request == nullptr) {
      continue;
    }
    // Questions already answered or failed are asked again too, as the new server may answer
    // differently.
    slot.state = k_slot_waiting;
    if (ns->receiving) {
      slot.deferred = 1;
    } else {
      send_slot(ns, i);
    }
  }
  return AUD_SUCCESS;
}

// Takes the first free slot and keeps the request by pointer, so it must live until
// dt_nslookup_query_done or dt_nslookup_free. If sending fails, the slot stays taken and the
// caller still has to release it.
aud_error_t dt_nslookup_query(dt_nslookup *ns, dt_nslookup_request *request) {
  if (ns == nullptr || request == nullptr || request->name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  for (unsigned i = 0; i < ns->slots.size(); ++i) {
    question_slot &slot = ns->slots[i];
    if (slot.request != nullptr) {
      continue;
    }
    slot.request = request;
    slot.state = k_slot_waiting;
    slot.deferred = 0;
    slot.id = next_id(slot.id, i);
    // Stored as index plus one so that 0 can mean no slot.
    request->slot_ref = i + 1;
    if (ns->receiving) {
      slot.deferred = 1;
      return AUD_SUCCESS;
    }
    return send_slot(ns, i);
  }
  return AUD_ERR_NOMEMORY;
}

void dt_nslookup_query_done(dt_nslookup *ns, dt_nslookup_request *request) {
  if (ns == nullptr || request == nullptr || request->slot_ref == 0 || request->slot_ref > ns->slots.size()) {
    return;
  }
  question_slot &slot = ns->slots[request->slot_ref - 1];
  // Guards against a stale slot_ref releasing a slot that now serves another request. The slot's
  // id is kept, so next_id can avoid it.
  if (slot.request == request) {
    slot.request = nullptr;
    slot.state = k_slot_free;
    slot.deferred = 0;
  }
  request->slot_ref = 0;
}

void dt_nslookup_set_default_callback(dt_nslookup *ns, dt_nslookup_callback callback, void *context) {
  if (ns != nullptr) {
    ns->default_callback = callback;
    // The callback is not passed this context; it fetches it with dt_nslookup_get_default_context.
    ns->default_context = context;
  }
}

void *dt_nslookup_get_default_context(const dt_nslookup *ns) {
  return ns != nullptr ? ns->default_context : nullptr;
}

void dt_nslookup_set_notify_end_of_packet(dt_nslookup *ns, int notify) {
  if (ns != nullptr) {
    ns->notify_end_of_packet = notify;
  }
}

// Slots keep their requests, so after a new init a change of server address sends them again. A
// second call finds nothing left to undo.
void dt_nslookup_stop_processing(dt_nslookup *ns) {
  if (ns == nullptr) {
    return;
  }
  close_socket(ns);
  ns->hooked = 0;
  if (ns->retry_timer != nullptr) {
    aud_timer_event_remove(ns->retry_timer);
    ns->retry_timer = nullptr;
  }
}

uint16_t dt_nslookup_request_id(const dt_nslookup *ns, const dt_nslookup_request *request) {
  if (ns == nullptr || request == nullptr || request->slot_ref == 0 || request->slot_ref > ns->slots.size()) {
    return 0;
  }
  const question_slot &slot = ns->slots[request->slot_ref - 1];
  // 0 can stand for no id because next_id sets bit 7 in every id.
  return slot.request == request ? slot.id : 0;
}

}  // extern "C"
