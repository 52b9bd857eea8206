/*
 * Runs the client side of a request/response protocol over one datagram socket. Outgoing messages
 * pass through dgcp2_client_send_message, which numbers them. Incoming ones, whether read by
 * dgcp2_client_process or handed to dgcp2_client_receive, land in one shared buffer and go through
 * handle_datagram, which checks them, refreshes the receive keepalive and passes them on as an
 * event, a response or a keepalive answer. Keepalives run on two timers with the event loop, or on
 * timestamps polled by dgcp2_client_check_keepalives without it. The owner calls new, initialise,
 * optionally set_keepalives, then allocates and sends requests.
 */
#include "dgcp2_client.h"

#include "aud_event_socket.h"
#include "aud_event_timer.h"
#include "aud_log.h"

#include <cstring>
#include <memory>
#include <vector>

// A reusable request slot owned by its client. The message stays in the slot after sending,
// because its head holds the sequence number and opcode against which a response is later matched
// and interpreted.
struct dgcp2_client_request {
  dgcp2_client *client = nullptr;
  unsigned index = 0;
  bool in_use = false;
  dgcp2_message message{};
};

// State of one client, touched without locking, so calls must stay on one thread. The timers, the
// socket watch and each slot hold a plain pointer back to this object, which is why deletion has
// to go through dgcp2_client_terminate first.
struct dgcp2_client {
  aud_env *env = nullptr;
  bool on_loop = false;
  uint8_t format = 0;
  bool connection_mode = false;
  bool wait_for_disconnect_response = false;
  daved_instance_id instance_id{};
  void *context = nullptr;
  int state = DGCP2_CLIENT_STATE_DISCONNECTED;
  aud_socket_t socket = AUD_SOCKET_INVALID;
  // True while the loop holds a watch on socket. The watch has to be removed under the old socket
  // value, so this is checked before socket is overwritten or invalidated.
  bool watching = false;
  aud_sockaddr server{};
  // Selects both directions at once: when set, sends name the server address and datagrams from
  // other senders are dropped; when clear, a plain send is used and the sender is not compared.
  bool server_fixed = false;
  // Number for the next datagram, shared by requests, keepalives and messages sent directly. It
  // wraps from 65535 to 0.
  uint16_t next_seqnum = 0;
  aud_utime_t send_interval{};
  aud_utime_t receive_interval{};
  bool keepalives = false;
  aud_timer_event *send_timer = nullptr;
  aud_timer_event *receive_timer = nullptr;
  aud_utime_t send_due{};     // when the send timer is next due
  aud_utime_t receive_due{};  // when the receive timer is due
  aud_utime_t last_send{};    // without the event loop
  aud_utime_t last_receipt{};
  // One message reused for each keepalive. Its head remembers just the number of the latest one
  // sent, which is what a keepalive answer is compared with.
  dgcp2_message keepalive{};
  dgcp2_client_event_fn callback = nullptr;
  // Held through unique_ptr so that a request pointer given to a caller keeps its address for the
  // client's lifetime, even if the vector were to grow.
  std::vector<std::unique_ptr<dgcp2_client_request>> slots;
  unsigned slots_in_use = 0;
  // Buffer for the datagram being handled. The message pointer in a callback refers to it, so its
  // contents last only until the next read or dgcp2_client_receive; an owner that needs them
  // longer must copy them.
  dgcp2_message receive{};
};

namespace {

aud_log_t *log_of(const dgcp2_client *c) {
  return c->env != nullptr ? c->env->log : nullptr;
}

aud_utime_t now() {
  aud_utime_t t{};
  aud_utime_get_for_timing(&t);
  return t;
}

aud_utime_t after(const aud_utime_t &start, const aud_utime_t &delay) {
  aud_utime_t t = start;
  aud_utime_add(&t, &delay);
  return t;
}

// Calls the owner synchronously. The info struct lives on this stack frame, so the callback must
// not keep its address. Callers update state and slots beforehand, since the callback may call
// back into the client.
void notify(dgcp2_client *c, uint32_t flags, dgcp2_client_request *request, const dgcp2_message *message,
            aud_error_t result) {
  if (c->callback != nullptr) {
    dgcp2_client_event_info info{flags, request, message, result};
    c->callback(c, &info);
  }
}

// Gives a slot back. The in_use test makes a second release harmless, for example a cancel after
// dgcp2_client_request_send has already released a refused request; without it the counter would
// drop twice.
void release(dgcp2_client_request *r) {
  if (r->in_use) {
    r->in_use = false;
    --r->client->slots_in_use;
  }
}

// Writes the current instance id into the second head of the outgoing messages the client owns.
// Format 1 has no second head, so the null result skips it. A message the caller builds elsewhere
// and passes to dgcp2_client_send_message is not stamped here.
void set_instance_ids(dgcp2_client *c) {
  const daved_instance_id *id = &c->instance_id;
  for (auto &slot : c->slots) {
    if (dgcp2_head2 *h2 = dgcp2_message_get_head2(&slot->message)) {
      dgcp2_head2_set_instance_id(h2, id);
    }
  }
  if (dgcp2_head2 *h2 = dgcp2_message_get_head2(&c->keepalive)) {
    dgcp2_head2_set_instance_id(h2, id);
  }
}

// Moves the moment at which the server counts as lost to one receive interval from now. With the
// loop this re-arms the single-shot timer; without it, noting the time is enough, since the
// deadline is computed from last_receipt on each check.
void restart_receive_keepalive(dgcp2_client *c) {
  if (!c->keepalives) {
    return;
  }
  if (!c->on_loop) {
    c->last_receipt = now();
    return;
  }
  aud_error_t result = AUD_ERR_NOTINITIALISED;
  if (c->receive_timer != nullptr) {
    result = aud_timer_event_update_single(c->receive_timer, nullptr, &c->receive_interval);
  }
  if (result != AUD_SUCCESS) {
    aud_errbuf_t buf;
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s: error creating recv keepalive timer: %s\n", __func__,
            aud_error_message(result, buf));
    return;
  }
  c->receive_due = after(now(), c->receive_interval);
}

// Puts the next keepalive off by a full send interval, because a request just sent already shows
// the server that the client is alive. Called after successful requests, not for messages sent
// directly through dgcp2_client_send_message.
void restart_send_keepalive(dgcp2_client *c) {
  if (!c->keepalives) {
    return;
  }
  if (!c->on_loop) {
    c->last_send = now();
  } else if (c->send_timer != nullptr &&
             aud_timer_event_update_recurring(c->send_timer, nullptr, &c->send_interval) == AUD_SUCCESS) {
    c->send_due = after(now(), c->send_interval);
  }
}

// Sets the state before notifying, so that the callback already sees disconnected and may send a
// new CONNECT from inside it.
void server_lost(dgcp2_client *c, const char *name) {
  aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s: server has disappeared, disconnecting!\n", name);
  c->state = DGCP2_CLIENT_STATE_DISCONNECTED;
  notify(c, DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED | DGCP2_CLIENT_EVENT_FLAG_SERVER_LOST, nullptr, nullptr,
         AUD_ERR_TIMEDOUT);
}

// Sends the periodic keepalive unless the timer ran more than one whole interval late. With a 10 s
// interval and send_due at 100 s, firing at 105 s is 5 s late and sends, with 115 s as the next
// due time; firing at 125 s is 25 s late, sends nothing and sets 135 s.
void on_send_timer(aud_event_cause_t, aud_timer_event *timer) {
  auto *c = static_cast<dgcp2_client *>(aud_timer_event_user(timer));
  const aud_utime_t t = now();
  aud_utime_t lateness = t;
  aud_utime_sub(&lateness, &c->send_due);
  // Must follow the lateness calculation, which needs the old due time.
  c->send_due = after(t, c->send_interval);
  if (aud_utime_compare(&lateness, &c->send_interval) <= 0) {
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s: keepalive interval has expired, sending keepalive!\n",
            __func__);
    dgcp2_client_send_message(c, &c->keepalive);
  } else {
    // After a suspend or a stalled thread a burst of keepalives tells the
    // server nothing; the next one goes out on time.
    aud_log(log_of(c), AUD_LOGLEVEL_WARNING,
            "%s: keepalive transmit interval expiry was excessively delayed:%ld.%d > %ld.%d. NOT firing.\n",
            __func__, static_cast<long>(lateness.secs), lateness.usecs,
            static_cast<long>(c->send_interval.secs), c->send_interval.usecs);
  }
}

// Fires when no counted message has re-armed the timer for a receive interval. With receive_due at
// 131 s and a 31 s interval, firing at 132 s declares the server lost, while firing at 137 s is 6
// s late and gives the server a fresh interval, until 168 s. If re-arming fails there would be no
// further check, so the server is then taken as lost.
void on_receive_timer(aud_event_cause_t, aud_timer_event *timer) {
  auto *c = static_cast<dgcp2_client *>(aud_timer_event_user(timer));
  aud_log(log_of(c), AUD_LOGLEVEL_INFO, "%s: starting.\n", __func__);
  const aud_utime_t t = now();
  aud_utime_t lateness = t;
  aud_utime_sub(&lateness, &c->receive_due);
  if (lateness.secs >= 6) {
    // The host was most likely suspended: the server had no chance to answer.
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR,
            "%s: keepalive timer was excessively delayed and therefore unreliable. Not disconnecting.\n",
            __func__);
    aud_error_t result = aud_timer_event_update_single(timer, nullptr, &c->receive_interval);
    if (result == AUD_SUCCESS) {
      aud_timer_event_set_tag(timer, "on_receive_timer", "ka recv");
      c->receive_due = after(t, c->receive_interval);
      return;
    }
    aud_errbuf_t buf;
    aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s: error resetting keepalive, disconnecting: %s\n", __func__,
            aud_error_message(result, buf));
  }
  server_lost(c, __func__);
}

// Completes a request. The opcode is taken from the stored request and the status from the
// received message, so what a response means depends on what was asked, not on the opcode the
// server sent back.
void handle_response(dgcp2_client *c, dgcp2_client_request *r) {
  const uint16_t opcode = dgcp2_head_get_opcode(dgcp2_message_get_const_head(&r->message));
  const uint16_t status = dgcp2_head_get_status(dgcp2_message_get_const_head(&c->receive));
  uint32_t flags = DGCP2_CLIENT_EVENT_FLAG_RESPONSE;
  if (opcode == DGCP2_OPCODE_DISCONNECT) {
    if (c->state != DGCP2_CLIENT_STATE_DISCONNECTED) {
      c->state = DGCP2_CLIENT_STATE_DISCONNECTED;
      flags |= DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED;
    }
  } else if (opcode == DGCP2_OPCODE_CONNECT) {
    // An answer to CONNECT changes the state only while connecting; one arriving later is still
    // delivered, but cannot revive a connection already being closed. While connecting, status 1
    // gives connected and another value, such as 130, gives disconnected.
    if (c->state == DGCP2_CLIENT_STATE_CONNECTING) {
      c->state =
          status == DGCP2_STATUS_RESPONSE ? DGCP2_CLIENT_STATE_CONNECTED : DGCP2_CLIENT_STATE_DISCONNECTED;
      flags |= DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED;
    }
  } else if (c->connection_mode && c->state != DGCP2_CLIENT_STATE_CONNECTED) {
    return;
  }
  // Released before the callback so that the owner can allocate the slot again from inside it. The
  // request's message stays readable in the callback until the slot is reused.
  release(r);
  notify(c, flags, r, &c->receive, AUD_SUCCESS);
}

// Checks and dispatches the datagram in c->receive, of which len bytes are new. The order matters:
// sender, length, size field, keepalive refresh, then event, request slots and keepalive answer.
// Datagrams failing a check are logged and dropped without refreshing the keepalive.
void handle_datagram(dgcp2_client *c, size_t len, const aud_sockaddr &from) {
  char source[64] = "";
  aud_sockaddr_to_string(&from, source, sizeof source);
  aud_log(log_of(c), AUD_LOGLEVEL_VERBOSE, "%s: read a message (size=%u source=%s\n", __func__,
          static_cast<unsigned>(len), source);
  if (c->server_fixed && !aud_sockaddr_equal(&from, &c->server)) {
    char server[64] = "";
    aud_sockaddr_to_string(&c->server, server, sizeof server);
    aud_log(log_of(c), AUD_LOGLEVEL_WARNING, "%s: not from server (server=%s address=%s)\n", __func__, server,
            source);
    return;
  }
  const unsigned head_size = c->receive.head_size;
  // Must come before the head is read: in a shorter datagram the remaining head bytes would be
  // left over from an earlier one in the same buffer.
  if (len < head_size) {
    aud_log(log_of(c), AUD_LOGLEVEL_WARNING, "%s: message too small (%u < %u)\n", __func__,
            static_cast<unsigned>(len), head_size);
    return;
  }
  const dgcp2_head *head = dgcp2_message_get_const_head(&c->receive);
  // The size field has to match the length exactly, because body readers take it as the end of the
  // body. A 24-byte datagram claiming 100 would otherwise expose 76 stale bytes of the buffer.
  if (dgcp2_head_get_size(head) != len) {
    aud_log(log_of(c), AUD_LOGLEVEL_WARNING, "%s: invalid size in message (msg=%u, recved=%u)\n", __func__,
            dgcp2_head_get_size(head), static_cast<unsigned>(len));
    return;
  }
  const uint16_t status = dgcp2_head_get_status(head);
  // A "not connected" answer proves the server runs but no longer knows this client, so it does
  // not count as a sign of life and the receive interval keeps running out.
  if (c->keepalives && status != DGCP2_STATUS_NOT_CONNECTED) {
    aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s: Got a server message, updating keepalives...\n", __func__);
    restart_receive_keepalive(c);
  }
  // Events are tested before sequence numbers are compared, so an event whose number happens to
  // equal a pending request's cannot complete that request. Outside the connected state they are
  // dropped.
  if (status == DGCP2_STATUS_EVENT) {
    if (c->state == DGCP2_CLIENT_STATE_CONNECTED) {
      notify(c, DGCP2_CLIENT_EVENT_FLAG_EVENT, nullptr, &c->receive, AUD_SUCCESS);
    }
    return;
  }
  const uint16_t seqnum = dgcp2_head_get_seqnum(head);
  for (auto &slot : c->slots) {
    if (slot->in_use && dgcp2_head_get_seqnum(dgcp2_message_get_const_head(&slot->message)) == seqnum) {
      handle_response(c, slot.get());
      return;
    }
  }
  // Only the latest keepalive's number is known, so a late answer to an earlier one falls through
  // to the log line below. It has still refreshed the receive keepalive above.
  if (c->keepalives && dgcp2_head_get_seqnum(dgcp2_message_get_const_head(&c->keepalive)) == seqnum) {
    aud_log(log_of(c), AUD_LOGLEVEL_VERBOSE, "%s: Got a keepalive response\n", __func__);
    return;
  }
  aud_log(log_of(c), AUD_LOGLEVEL_INFO,
          "%s: No active request for non-event message with seqnum 0x%04x: ignoring message\n", __func__,
          seqnum);
}

}  // namespace

extern "C" {

// Checks the receive deadline first, so no keepalive goes to a server just declared lost. With
// both times at 100 s and intervals of 10 s and 31 s, a call at 110 s sends a keepalive and
// returns 120 s, the earlier of 120 and 131; silence up to 131 s means lost. After a loss the
// returned deadline is zero.
aud_error_t dgcp2_client_check_keepalives(dgcp2_client *c, aud_utime_t *next_deadline) {
  if (c == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const aud_utime_t t = now();
  const aud_utime_t receive_deadline = after(c->last_receipt, c->receive_interval);
  if (aud_utime_compare(&receive_deadline, &t) <= 0) {
    server_lost(c, __func__);
    if (next_deadline != nullptr) {
      *next_deadline = AUD_UTIME_ZERO;
    }
    return AUD_SUCCESS;
  }
  aud_utime_t send_deadline = after(c->last_send, c->send_interval);
  aud_error_t result = AUD_SUCCESS;
  if (aud_utime_compare(&send_deadline, &t) <= 0) {
    aud_log(log_of(c), AUD_LOGLEVEL_INFO,
            "%s: keepalive interval has expired, sending keepalive (seqnum=0x%04x)!\n", __func__,
            c->next_seqnum);
    result = dgcp2_client_send_message(c, &c->keepalive);
    // Recorded even when the send failed, so a failing socket is tried again after a full interval
    // rather than on each call.
    c->last_send = t;
    send_deadline = after(t, c->send_interval);
  }
  if (next_deadline != nullptr) {
    *next_deadline =
        aud_utime_compare(&send_deadline, &receive_deadline) < 0 ? send_deadline : receive_deadline;
  }
  return result;
}

// Creates a disconnected client without a socket; sending returns AUD_ERR_INVALIDSTATE until
// dgcp2_client_initialise succeeds in setting one. The environment is borrowed and must outlive
// the client. Without a request slot, dgcp2_client_allocate_request returns AUD_ERR_NOTFOUND, but
// direct messages and events still work.
dgcp2_client *dgcp2_client_new(aud_env *env, int use_event_loop, uint8_t format, int has_request_slot) {
  if (env == nullptr || (use_event_loop != 0 && env->loop == nullptr)) {
    return nullptr;
  }
  auto c = std::make_unique<dgcp2_client>();
  c->env = env;
  c->on_loop = use_event_loop != 0;
  c->format = format;
  dgcp2_message_prepare(&c->receive, format);
  dgcp2_message_prepare(&c->keepalive, format);
  if (has_request_slot != 0) {
    auto slot = std::make_unique<dgcp2_client_request>();
    slot->client = c.get();
    slot->index = 0;
    dgcp2_message_prepare(&slot->message, format);
    c->slots.push_back(std::move(slot));
  }
  set_instance_ids(c.get());
  return c.release();
}

void dgcp2_client_delete(dgcp2_client *client) {
  if (client == nullptr) {
    return;
  }
  dgcp2_client_terminate(client);
  delete client;
}

aud_error_t dgcp2_client_initialise(dgcp2_client *client, const daved_instance_id *instance_id,
                                    aud_socket_t socket, int connection_mode,
                                    int wait_for_disconnect_response, const aud_sockaddr *server_address) {
  if (client == nullptr || !aud_socket_is_valid(socket)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A repeated initialise drops the watch on the previous socket first, while client->socket still
  // names it.
  if (client->watching) {
    aud_event_loop_socket_update(client->env->loop, client->socket, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_EXISTING);
    client->watching = false;
  }
  if (instance_id != nullptr) {
    client->instance_id = *instance_id;
  } else {
    // The local port serves as process id, so the socket should be bound by now. If its name
    // cannot be read, the id stays all zero and initialisation goes on.
    aud_sockaddr local{};
    client->instance_id = daved_instance_id{};
    if (aud_socket_get_name(socket, &local) == AUD_SUCCESS) {
      client->instance_id.process_id = aud_sockaddr_port(&local);
    }
  }
  client->socket = socket;
  client->connection_mode = connection_mode != 0;
  client->wait_for_disconnect_response = wait_for_disconnect_response != 0;
  client->server_fixed = server_address != nullptr;
  if (server_address != nullptr) {
    client->server = *server_address;
  }
  set_instance_ids(client);
  if (client->on_loop) {
    const aud_error_t result =
        aud_event_loop_socket_update(client->env->loop, socket, AUD_SOCKET_EVENT_READ,
                                     dgcp2_client_socket_event, client, AUD_SOCKET_UPDATE_NEW);
    if (result != AUD_SUCCESS) {
      return result;
    }
    client->watching = true;
  }
  char id[DAVED_INSTANCE_ID_STRING_SIZE];
  aud_log(log_of(client), AUD_LOGLEVEL_DEBUG, "%s: Client id is now %s\n", __func__,
          daved_instance_id_to_string(&client->instance_id, id));
  return AUD_SUCCESS;
}

aud_error_t dgcp2_client_set_keepalives(dgcp2_client *client, uint16_t protocol,
                                        const aud_utime_t *send_interval,
                                        const aud_utime_t *receive_interval) {
  if (client == nullptr || send_interval == nullptr || receive_interval == nullptr || protocol == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // May be called again to change the protocol or the intervals: existing timers are kept and
  // merely re-armed. The intervals are copied, so the caller's values need not outlive the call.
  client->keepalives = true;
  client->send_interval = *send_interval;
  client->receive_interval = *receive_interval;
  dgcp2_message_prepare(&client->keepalive, client->format);
  dgcp2_message_init_request(&client->keepalive, protocol, DGCP2_OPCODE_KEEPALIVE);
  // The keepalive has just been rebuilt, so the id is stamped into it again.
  set_instance_ids(client);
  const aud_utime_t t = now();
  if (!client->on_loop) {
    client->last_send = t;
    client->last_receipt = t;
    return AUD_SUCCESS;
  }
  aud_event_loop *loop = client->env->loop;
  aud_error_t result = AUD_SUCCESS;
  if (client->send_timer == nullptr) {
    result = aud_event_loop_timer_alloc(loop, on_send_timer, client, &client->send_timer);
    if (result != AUD_SUCCESS) {
      return result;
    }
    aud_timer_event_set_tag(client->send_timer, "dgcp2_client_set_keepalives", "keepalive send");
  }
  if (client->receive_timer == nullptr) {
    result = aud_event_loop_timer_alloc(loop, on_receive_timer, client, &client->receive_timer);
    if (result != AUD_SUCCESS) {
      return result;
    }
    aud_timer_event_set_tag(client->receive_timer, "dgcp2_client_set_keepalives", "keepalive recv");
  }
  // The send timer recurs by itself, while the receive timer is single-shot and is pushed back by
  // each counted message.
  result = aud_timer_event_update_recurring(client->send_timer, nullptr, send_interval);
  if (result != AUD_SUCCESS) {
    return result;
  }
  client->send_due = after(t, *send_interval);
  result = aud_timer_event_update_single(client->receive_timer, nullptr, receive_interval);
  if (result != AUD_SUCCESS) {
    return result;
  }
  client->receive_due = after(t, *receive_interval);
  return AUD_SUCCESS;
}

// Leaves the connection state, the slots, the callback and the keepalive settings as they are.
// With the event loop, the removed timers come back only through another
// dgcp2_client_set_keepalives. Calling it twice is harmless, since each step checks or resets what
// it releases.
void dgcp2_client_terminate(dgcp2_client *client) {
  if (client == nullptr) {
    return;
  }
  if (client->watching) {
    aud_event_loop_socket_update(client->env->loop, client->socket, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_EXISTING);
    client->watching = false;
  }
  for (aud_timer_event **timer : {&client->send_timer, &client->receive_timer}) {
    if (*timer != nullptr) {
      aud_timer_event_remove(*timer);
      *timer = nullptr;
    }
  }
  client->socket = AUD_SOCKET_INVALID;
  client->next_seqnum = 0;
}

// Hands out a free slot, which the caller owns until a response, a refused send or a cancel
// returns it. AUD_ERR_NOTFOUND means the client was made without slots, AUD_ERR_NOBUFS that they
// are in use. The message keeps its earlier content, so it must be initialised before use.
aud_error_t dgcp2_client_allocate_request(dgcp2_client *client, dgcp2_client_request **request) {
  if (client == nullptr || request == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (client->slots.empty()) {
    return AUD_ERR_NOTFOUND;
  }
  for (auto &slot : client->slots) {
    if (!slot->in_use) {
      slot->in_use = true;
      ++client->slots_in_use;
      *request = slot.get();
      return AUD_SUCCESS;
    }
  }
  return AUD_ERR_NOBUFS;
}

dgcp2_message *dgcp2_client_request_get_message(dgcp2_client_request *request) {
  return request != nullptr ? &request->message : nullptr;
}

const dgcp2_message *dgcp2_client_request_get_const_message(const dgcp2_client_request *request) {
  return request != nullptr ? &request->message : nullptr;
}

void dgcp2_client_request_cancel(dgcp2_client_request *request) {
  if (request != nullptr) {
    release(request);
  }
}

// Checks the opcode against the state, sends, then moves the state machine. The slot's fate
// depends on the result: a refused request is released here, one whose send failed stays with the
// caller to retry or cancel, and one sent waits for its response.
aud_error_t dgcp2_client_request_send(dgcp2_client_request *request) {
  if (request == nullptr || !request->in_use) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dgcp2_client *c = request->client;
  const uint16_t opcode = dgcp2_head_get_opcode(dgcp2_message_get_const_head(&request->message));
  bool allowed = true;
  aud_error_t refusal = AUD_ERR_INVALIDSTATE;
  // Without connection mode CONNECT and DISCONNECT are invalid parameters. With it, disconnected
  // allows just CONNECT, connected allows anything else, and the two transitional states allow
  // just DISCONNECT; a violation gives AUD_ERR_INVALIDSTATE.
  if (!c->connection_mode) {
    allowed = opcode != DGCP2_OPCODE_CONNECT && opcode != DGCP2_OPCODE_DISCONNECT;
    refusal = AUD_ERR_INVALIDPARAMETER;
  } else if (c->state == DGCP2_CLIENT_STATE_DISCONNECTED) {
    allowed = opcode == DGCP2_OPCODE_CONNECT;
  } else if (c->state == DGCP2_CLIENT_STATE_CONNECTED) {
    allowed = opcode != DGCP2_OPCODE_CONNECT;
  } else {
    allowed = opcode == DGCP2_OPCODE_DISCONNECT;
  }
  if (!allowed) {
    release(request);
    return refusal;
  }
  const aud_error_t result = dgcp2_client_send_message(c, &request->message);
  if (result != AUD_SUCCESS) {
    // A server that refuses or resets the link is already gone, which is what DISCONNECT was meant
    // to achieve, so this counts as success. The callback gets a null request because the slot has
    // been released.
    if (c->connection_mode && opcode == DGCP2_OPCODE_DISCONNECT &&
        (result == AUD_ERR_CONNREFUSED || result == AUD_ERR_CONNRESET)) {
      c->state = DGCP2_CLIENT_STATE_DISCONNECTED;
      release(request);
      notify(c, DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED, nullptr, nullptr, AUD_SUCCESS);
      return AUD_SUCCESS;
    }
    return result;
  }
  restart_send_keepalive(c);
  if (!c->connection_mode) {
    return AUD_SUCCESS;
  }
  if (opcode == DGCP2_OPCODE_CONNECT) {
    c->state = DGCP2_CLIENT_STATE_CONNECTING;
    // Starts the wait for the answer now. With keepalives on the event loop, a CONNECT left
    // unanswered for a receive interval ends in server_lost.
    restart_receive_keepalive(c);
    notify(c, DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED, request, nullptr, AUD_SUCCESS);
  } else if (opcode == DGCP2_OPCODE_DISCONNECT) {
    // Waiting keeps the slot in use so that the response can be matched. Otherwise the client is
    // disconnected at once, and a later response finds no slot and is ignored.
    if (c->wait_for_disconnect_response) {
      c->state = DGCP2_CLIENT_STATE_DISCONNECTING;
    } else {
      release(request);
      c->state = DGCP2_CLIENT_STATE_DISCONNECTED;
    }
    if (c->on_loop && c->receive_timer != nullptr) {
      aud_timer_event_stop(c->receive_timer);
    }
    notify(c, DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED, request, nullptr, AUD_SUCCESS);
  }
  return AUD_SUCCESS;
}

// Writes the number into the message itself, which is how a slot or the keepalive can later be
// matched to its answer. The number is used up even if the send fails, so a retry carries a new
// one. The head's size field decides how many bytes go out.
aud_error_t dgcp2_client_send_message(dgcp2_client *client, dgcp2_message *message) {
  if (client == nullptr || message == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!aud_socket_is_valid(client->socket)) {
    return AUD_ERR_INVALIDSTATE;
  }
  dgcp2_head *head = dgcp2_message_get_head(message);
  dgcp2_head_set_seqnum(head, client->next_seqnum++);
  size_t len = dgcp2_head_get_size(head);
  aud_log(log_of(client), AUD_LOGLEVEL_DEBUG,
          "%s: sending message (seqnum=0x%04x, opcode=0x%04x len=0x%04zx)\n", __func__,
          dgcp2_head_get_seqnum(head), dgcp2_head_get_opcode(head), len);
  const uint8_t *packet = dgcp2_message_get_const_packet(message);
  return client->server_fixed ? aud_socket_sendto(client->socket, packet, &len, &client->server)
                              : aud_socket_send(client->socket, packet, &len);
}

aud_error_t dgcp2_client_process(dgcp2_client *client, aud_utime_t *next_deadline) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (next_deadline != nullptr) {
    *next_deadline = AUD_UTIME_ZERO;
  }
  // The socket is tested again on each pass because the callback run by handle_datagram may have
  // terminated the client. It must not delete it, as the loop still reads the client afterwards.
  for (unsigned reads = 0; reads < DGCP2_CLIENT_MAX_READS_PER_PROCESS && aud_socket_is_valid(client->socket);
       ++reads) {
    size_t len = sizeof client->receive.packet.bytes;
    aud_sockaddr from{};
    const aud_error_t result = aud_socket_recvfrom(client->socket, client->receive.packet.bytes, &len, &from);
    // A timeout from the receive call means no datagram is waiting, which ends the loop normally.
    if (result == AUD_ERR_TIMEDOUT) {
      break;
    }
    if (result == AUD_ERR_CONNRESET) {
      aud_log(log_of(client), AUD_LOGLEVEL_ERROR, "%s: error recving (CONNRESET): disconnecting\n", __func__);
      client->state = DGCP2_CLIENT_STATE_DISCONNECTED;
      // State is set and the owner told before returning, because dgcp2_client_socket_event
      // discards the returned error.
      notify(client, DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED, nullptr, nullptr, AUD_ERR_CONNRESET);
      return result;
    }
    if (result != AUD_SUCCESS) {
      aud_errbuf_t buf;
      aud_log(log_of(client), AUD_LOGLEVEL_ERROR, "%s: error recving: %s\n", __func__,
              aud_error_message(result, buf));
      return result;
    }
    handle_datagram(client, len, from);
  }
  // Nothing more waiting, or stopped by the bound with datagrams left for the next call: the
  // keepalives are kept either way.
  if (aud_socket_is_valid(client->socket) && !client->on_loop && client->keepalives &&
      client->state == DGCP2_CLIENT_STATE_CONNECTED) {
    // Reached only when connected; in other states next_deadline keeps the zero written at the
    // top.
    return dgcp2_client_check_keepalives(client, next_deadline);
  }
  return AUD_SUCCESS;
}

// Copies the datagram into the shared buffer, replacing the previous message. Success means it was
// handled, not accepted: one that is empty, malformed or from another sender is dropped inside
// handle_datagram and still returns AUD_SUCCESS.
aud_error_t dgcp2_client_receive(dgcp2_client *client, const uint8_t *data, size_t len,
                                 const aud_sockaddr *from) {
  if (client == nullptr || (data == nullptr && len != 0) || from == nullptr ||
      len > sizeof client->receive.packet.bytes) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (len != 0) {
    std::memcpy(client->receive.packet.bytes, data, len);
  }
  handle_datagram(client, len, *from);
  return AUD_SUCCESS;
}

// Passes no deadline, since a client with a socket watch has its keepalives on loop timers.
void dgcp2_client_socket_event(unsigned, int, unsigned, void *user) {
  dgcp2_client_process(static_cast<dgcp2_client *>(user), nullptr);
}

int dgcp2_client_get_state(const dgcp2_client *client) {
  return client != nullptr ? client->state : DGCP2_CLIENT_STATE_DISCONNECTED;
}
void *dgcp2_client_get_context(const dgcp2_client *client) {
  return client != nullptr ? client->context : nullptr;
}
void dgcp2_client_set_context(dgcp2_client *client, void *context) {
  if (client != nullptr) {
    client->context = context;
  }
}
void dgcp2_client_set_event_cb(dgcp2_client *client, dgcp2_client_event_fn callback) {
  if (client != nullptr) {
    client->callback = callback;
  }
}

}  // extern "C"
