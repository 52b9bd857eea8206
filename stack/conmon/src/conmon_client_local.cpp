// The link to the local ConMon server: a connected UDP socket, the
// connection state machine with its time-outs and keepalives, request
// numbering, and reading one IPC datagram at a time.
#include <netinet/in.h>

#include <cstring>
#include <initializer_list>
#include <new>

#include "aud_event_loop.h"
#include "aud_event_socket.h"
#include "aud_log.h"
#include "conmon_client_internal.h"

// State of one link to the server, which runs in one of two modes. With auto_connect set, each
// state change picks new intervals, and a lost link is tried again after a wait. Without it (a
// manual connection) no timers are started, and the outcome is reported through connection_slot's
// callback. Timing has two forms as well: with an event loop the two timer events drive it, and
// without one the next_ times are polled by conmon_client_local_process_actions.
struct conmon_client_local {
  conmon_client *client = nullptr;
  aud_env *env = nullptr;
  int auto_connect = 0;
  aud_socket_t sock = AUD_SOCKET_INVALID;
  // Set only once the event loop has accepted the socket, so that closing knows whether it must
  // unregister it first.
  int watched = 0;
  conmon_client_connection_state state = CONMON_CLIENT_NO_CONNECTION;
  // Number for the next request. Zero in a message means "not numbered yet", so zero is not handed
  // out.
  uint16_t next_seqnum = 0;
  aud_timer_event *keepalive_timer = nullptr;
  aud_timer_event *timeout_timer = nullptr;
  // Both intervals are chosen by to_state for the state being entered. Zero means that the timer
  // stays off in that state.
  aud_utime_t keepalive_interval = {};
  aud_utime_t timeout_interval = {};
  // Without an event loop.
  aud_utime_t next_keepalive = {};
  // Zero means nothing is due, as for next_keepalive.
  aud_utime_t next_timeout = {};
  // Shared by CONNECT and KEEPALIVE, so at most one of them is awaiting an answer. It belongs to
  // the link and is not one of the client's slots.
  conmon_client_request_slot connection_slot = {};
};

namespace {

const char kOwner[] = "conmon_client_local_new";

aud_log_t *log_of(const conmon_client_local *local) {
  return local->env ? local->env->log : nullptr;
}
aud_event_loop *loop_of(const conmon_client_local *local) {
  return local->env ? local->env->loop : nullptr;
}

// Zero stands for "unset" in both the intervals and the next_ times.
bool is_zero(const aud_utime_t &t) {
  return t.secs == 0 && t.usecs == 0;
}

aud_utime_t now() {
  aud_utime_t t = {};
  aud_utime_get_for_timing(&t);
  return t;
}

aud_utime_t seconds(unsigned s) {
  return aud_utime_t{static_cast<int64_t>(s), 0};
}

// Leaves a request that already has a number alone. The counter wraps past zero: with next_seqnum
// at 65535 the request gets 65535, the counter becomes 0, and the following request gets 1.
void number(conmon_client_local *local, void *request) {
  if (conmon_ipc_get_seqnum(request) != 0)
    return;
  uint16_t seq = local->next_seqnum ? local->next_seqnum : 1;
  conmon_ipc_set_seqnum(request, seq);
  local->next_seqnum = static_cast<uint16_t>(seq + 1);
}

// The length is taken from the request's own header, so the header must be complete before this is
// called.
aud_error_t send_raw(conmon_client_local *local, const void *request) {
  if (!aud_socket_is_valid(local->sock))
    return AUD_ERR_NOTCONN;
  size_t len = conmon_ipc_get_length(request);
  return aud_socket_send(local->sock, request, &len);
}

// Restarts a recurring interval, with or without an event loop.
void restart(conmon_client_local *local, aud_timer_event *timer, const aud_utime_t &interval,
             aud_utime_t *next, const char *what) {
  // A manual link returns here with timer and next time untouched, which is why callers need not
  // check the mode themselves.
  if (!local->auto_connect) {
    aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, "%s: finished (manually connected)\n", what);
    return;
  }
  // A zero interval turns the timer off instead of making it fire at once.
  if (is_zero(interval)) {
    if (timer)
      aud_timer_event_stop(timer);
    *next = AUD_UTIME_ZERO;
    aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, "%s: finished (no timeout interval)\n", what);
    return;
  }
  if (timer) {
    aud_timer_event_update_recurring(timer, nullptr, &interval);
    const aud_utime_t *due = aud_timer_event_time(timer);
    if (due)
      aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, "%s: finished (updated recurring timer to %lu.%06lu)\n",
              what, static_cast<unsigned long>(due->secs), static_cast<unsigned long>(due->usecs));
  } else {
    *next = now();
    aud_utime_add(next, &interval);
    aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, "%s: finished (next connection timeout is now %lu.%06lu\n",
            what, static_cast<unsigned long>(next->secs), static_cast<unsigned long>(next->usecs));
  }
}

// Called after a successful send, because the traffic itself serves as a sign of life. With an
// interval of 10 s, a request sent 7 s into the wait moves the keepalive to second 17.
void restart_keepalive(conmon_client_local *local) {
  restart(local, local->keepalive_timer, local->keepalive_interval, &local->next_keepalive, "keepalive send");
}

// Entering the current state again does nothing: no callback runs and no timer restarts. Code that
// wants a fresh wait in the same state must call restart itself, as on_connection_timeout does.
void to_state(conmon_client_local *local, conmon_client_connection_state state, int fire, const char *caller,
              const char *reason) {
  if (local->state == state)
    return;
  aud_log(log_of(local), AUD_LOGLEVEL_INFO, "%s(%s): %s->%s (%s)\n", "conmon_client_local_to_state_inner",
          caller ? caller : "???", conmon_client_state_to_string(local->state),
          conmon_client_state_to_string(state), reason ? reason : "???");
  // Manual links report only the step to CONNECTED, whatever fire says. Other outcomes reach the
  // caller through the response callback of connection_slot.
  if (!local->auto_connect) {
    local->state = state;
    if (state == CONMON_CLIENT_CONNECTED)
      conmon_client_fire_connection_state_changed(local->client, 1);
    return;
  }
  // Everything from the old state is cleared first, so a state that sets no interval below, such
  // as NO_CONNECTION, ends with both timers off.
  if (local->keepalive_timer)
    aud_timer_event_stop(local->keepalive_timer);
  if (local->timeout_timer)
    aud_timer_event_stop(local->timeout_timer);
  local->next_keepalive = local->next_timeout = AUD_UTIME_ZERO;
  local->keepalive_interval = local->timeout_interval = AUD_UTIME_ZERO;
  local->state = state;
  const conmon_client_config *config = &local->client->config;
  switch (state) {
    case CONMON_CLIENT_CONNECTING:
      // A server that stays silent is tried about every 7 s: 2 s here waiting for the answer, then
      // 5 s in RECONNECT_PENDING before the next CONNECT.
      local->timeout_interval = seconds(2);
      break;
    case CONMON_CLIENT_CONNECTED:
      // Both values come from the configuration in seconds. A zero there disables that timer for
      // the whole connection.
      local->timeout_interval = seconds(config->connection_timeout);
      local->keepalive_interval = seconds(config->keepalive_interval);
      break;
    case CONMON_CLIENT_RECONNECT_PENDING:
      local->timeout_interval = seconds(5);
      break;
    default:
      break;
  }
  // Needs the interval chosen above, since restart reads it to decide between starting and
  // stopping.
  restart(local, local->timeout_timer, local->timeout_interval, &local->next_timeout, "connection timeout");
  if (state == CONMON_CLIENT_CONNECTED)
    restart_keepalive(local);
  // Comes last so that the callback sees the new state with its timers already running, and a
  // state change made from inside the callback is not overwritten here.
  if (fire)
    conmon_client_fire_connection_state_changed(local->client, 0);
}

// Tears the link down and settles the next state: RECONNECT_PENDING for an auto connection,
// NO_CONNECTION for a manual one. Pass send as 0 when no one is there to receive a DISCONNECT. The
// result reaches only a manual caller still waiting in connection_slot, and only if fire is set.
void disconnect_inner(conmon_client_local *local, int send, aud_error_t result, int fire) {
  if (aud_socket_is_valid(local->sock)) {
    // Unregistering has to come before the close: the system may give the same descriptor number
    // to another socket, which the loop would then be watching.
    if (local->watched && loop_of(local))
      aud_event_loop_socket_update(loop_of(local), local->sock, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                   AUD_SOCKET_UPDATE_ANY);
    local->watched = 0;
    if (send) {
      // A DISCONNECT is just a header, so it is built on the stack and leaves the client's
      // request_buffer untouched.
      uint8_t request[CONMON_IPC_HEADER_SIZE];
      conmon_ipc_write_simple_request(request, local->client->config.ipc_version, 0,
                                      CONMON_IPC_OPCODE_DISCONNECT);
      number(local, request);
      // The result is ignored because the socket is closed next either way.
      send_raw(local, request);
    }
    aud_socket_close(&local->sock);
    local->sock = AUD_SOCKET_INVALID;
  }
  // The client is told before the state changes, so during this call the link still shows its old
  // state.
  conmon_client_on_local_disconnected(local->client);
  if (local->auto_connect) {
    // Freed without a callback. Left in use, it would make the next send_connect fail with
    // AUD_ERR_INVALIDSTATE.
    local->connection_slot.in_use = 0;
    to_state(local, CONMON_CLIENT_RECONNECT_PENDING, fire, "conmon_client_local_disconnect_inner",
             "auto-connection disconnected");
  } else {
    to_state(local, CONMON_CLIENT_NO_CONNECTION, fire, "conmon_client_local_disconnect_inner",
             "manual connection disconnected");
    // By now the state is NO_CONNECTION, so the callback of a failed connect sees a link that is
    // already down.
    if (fire && local->connection_slot.in_use)
      conmon_client_fire_response(local->client, &local->connection_slot, result);
    local->connection_slot.in_use = 0;
  }
}

// Writes CONNECT into the client's request_buffer and fills connection_slot once it has gone out.
// A failed send still returns success but leaves the slot free, so a caller that must know whether
// it was sent checks in_use as well.
aud_error_t send_connect(conmon_client_local *local, conmon_client_response_fn callback) {
  conmon_client *client = local->client;
  uint8_t *buffer = client->request_buffer;
  std::memset(buffer, 0, CONMON_IPC_MAX_MESSAGE_SIZE);
  conmon_ipc_write_connect_request(buffer, client->config.ipc_version, 0, client->config.client_name,
                                   local->auto_connect ? CONMON_IPC_CONNECT_WORD_AUTO : 0);
  // Only one connection request may be outstanding. Callers that replace an earlier one clear
  // in_use first.
  if (local->connection_slot.in_use)
    return AUD_ERR_INVALIDSTATE;
  number(local, buffer);
  if (send_raw(local, buffer) != AUD_SUCCESS)
    return AUD_SUCCESS;  // the CONNECTING time-out recovers
  restart_keepalive(local);
  local->connection_slot.in_use = 1;
  local->connection_slot.local = 1;
  local->connection_slot.seqnum = conmon_ipc_get_seqnum(buffer);
  local->connection_slot.opcode = CONMON_IPC_OPCODE_CONNECT;
  local->connection_slot.callback = callback;
  // No deadline of its own: the link's connection time-out watches over this request.
  local->connection_slot.deadline = AUD_UTIME_ZERO;
  return AUD_SUCCESS;
}

// Hands the reading to the client, which owns the receive buffer and the other channels. The next
// action time is null because the event loop's timers already do the timing.
void on_socket_event(unsigned cause, int fd, unsigned type, void *user) {
  auto *local = static_cast<conmon_client_local *>(user);
  if (cause != AUD_EVENT_CAUSE_FIRED)
    return;
  if (type != AUD_SOCKET_EVENT_READ) {
    aud_log(log_of(local), AUD_LOGLEVEL_ERROR, "%s: unhandled event type %u for socket %d\n",
            "conmon_client_local", type, fd);
    return;
  }
  // With read_pass_per_callback set, one wake-up may take several datagrams of a burst; otherwise
  // it takes one and the loop calls again for the rest.
  const conmon_client_config *config = conmon_client_get_config(local->client);
  conmon_client_process_sockets_inner(
      local->client, nullptr,
      config && config->read_pass_per_callback ? unsigned{CONMON_CHANNEL_PACKETS_PER_PASS_DEFAULT} : 1u);
}

// Opens the socket, registers it and sends CONNECT, then enters CONNECTING. If the socket cannot
// be opened or registered, the state is left unchanged and the caller decides how to wait for
// another attempt.
aud_error_t connect_inner(conmon_client_local *local) {
  const char *fn = "conmon_client_local_connect_inner";
  aud_error_t result = conmon_client_pre_connect(local->client);
  if (result != AUD_SUCCESS)
    return result;
  if (aud_socket_is_valid(local->sock)) {
    aud_log(log_of(local), AUD_LOGLEVEL_WARNING, "%s: Already connected", fn);
    return AUD_ERR_ISCONN;
  }
  result = aud_socket_connect_datagram(&local->sock, &local->client->config.server_address);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(local), AUD_LOGLEVEL_ERROR, "%s: Error initialising socket", fn);
    local->sock = AUD_SOCKET_INVALID;
    return result;
  }
  aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, "%s: opened conmon client socket %d\n", fn, local->sock);
  // Several reads may be tried per wake-up, and on a blocking socket the one that finds the queue
  // empty would stall the whole event loop. A failure here is logged but does not stop the
  // connection.
  if (aud_socket_set_blocking(local->sock, 0) != AUD_SUCCESS)
    aud_log(log_of(local), AUD_LOGLEVEL_WARNING, "%s: Could not set conmon socket %d to blocking", fn,
            local->sock);
  if (loop_of(local)) {
    result = aud_event_loop_socket_update(loop_of(local), local->sock, AUD_SOCKET_EVENT_READ, on_socket_event,
                                          local, AUD_SOCKET_UPDATE_ANY);
    if (result != AUD_SUCCESS) {
      aud_errbuf_t buf;
      aud_log(log_of(local), AUD_LOGLEVEL_WARNING,
              "%s: Could not add ConMon socket %d to event loop: %s (%d)", fn, local->sock,
              aud_error_message(result, buf), static_cast<int>(result));
      aud_socket_close(&local->sock);
      local->sock = AUD_SOCKET_INVALID;
      return result;
    }
    local->watched = 1;
  } else {
    // The socket stays unwatched. The application can get it from conmon_client_local_get_socket
    // and must drive the reading and the timed actions itself.
    aud_log(log_of(local), AUD_LOGLEVEL_NOTICE,
            "%s: No event loop in env, assuming application is managing sockets", fn);
  }
  // Passes on the callback the slot already holds, so one stored before connecting survives the
  // rewrite of the slot.
  result = send_connect(local, local->connection_slot.callback);
  if (result != AUD_SUCCESS) {
    // No CONNECT went out, so there is no DISCONNECT to send, and the error is returned rather
    // than reported by callback.
    disconnect_inner(local, 0, result, 0);
    return result;
  }
  // Must follow the send: for an auto connection this also clears the keepalive timing and starts
  // the 2 s wait for the answer.
  to_state(local, CONMON_CLIENT_CONNECTING, 1, fn, "Connecting");
  return AUD_SUCCESS;
}

// Absorbs a failed attempt: the link goes to RECONNECT_PENDING and the time-out makes the next
// try.
void connect_or_pend(conmon_client_local *local) {
  if (connect_inner(local) != AUD_SUCCESS)
    to_state(local, CONMON_CLIENT_RECONNECT_PENDING, 1, "conmon_client_local_connect",
             "Connection attempt failed");
}

// What a time-out means depends on the state: an unanswered CONNECT, a connected server not heard
// from in time, or the end of the wait before another attempt. The first two send DISCONNECT in
// case the server still holds the connection.
void on_connection_timeout(conmon_client_local *local) {
  aud_log(log_of(local), AUD_LOGLEVEL_INFO, "%s: connection timed out\n", "connection timeout");
  switch (local->state) {
    case CONMON_CLIENT_CONNECTING:
    case CONMON_CLIENT_CONNECTED:
      disconnect_inner(local, 1, AUD_ERR_TIMEDOUT, 1);
      break;
    case CONMON_CLIENT_RECONNECT_PENDING:
      // A failed attempt leaves the state as it is; restart the 5 s wait.
      if (connect_inner(local) != AUD_SUCCESS)
        restart(local, local->timeout_timer, local->timeout_interval, &local->next_timeout,
                "connection timeout");
      break;
    default:
      aud_log(log_of(local), AUD_LOGLEVEL_WARNING, "%s: Ignoring event in unexpected state %s\n",
              "connection timeout", conmon_client_state_to_string(local->state));
      break;
  }
}

// Also serves as a regular sweep for requests whose deadline has passed.
void send_keepalive(conmon_client_local *local) {
  if (local->state != CONMON_CLIENT_CONNECTED) {
    aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, "%s: finished (not connected)\n", "keepalive send");
    return;
  }
  aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, "%s: sending keepalive\n", "keepalive send");
  aud_utime_t t = now();
  // Done before the buffer is filled, because a response callback run from here could send
  // something itself and overwrite request_buffer.
  conmon_client_expire_slots(local->client, &t);
  uint8_t *buffer = local->client->request_buffer;
  conmon_ipc_write_simple_request(buffer, local->client->config.ipc_version, 0, CONMON_IPC_OPCODE_KEEPALIVE);
  // An earlier keepalive still unanswered is given up, and the slot is reused for the new number.
  local->connection_slot.in_use = 0;
  number(local, buffer);
  // The slot stays free and the timing is not touched. The recurring timer, or process_actions
  // without a loop, brings the next attempt one interval later.
  if (send_raw(local, buffer) != AUD_SUCCESS)
    return;
  restart_keepalive(local);
  local->connection_slot.in_use = 1;
  local->connection_slot.local = 1;
  local->connection_slot.seqnum = conmon_ipc_get_seqnum(buffer);
  local->connection_slot.opcode = CONMON_IPC_OPCODE_KEEPALIVE;
  // No one waits for this answer. It only has to free the slot, which
  // conmon_client_local_on_null_response does.
  local->connection_slot.callback = nullptr;
}

// The timer's user pointer is the link itself, so the link must outlive its timers. Causes other
// than FIRED do not mean the interval has passed and send nothing.
void on_keepalive_timer(aud_event_cause_t cause, aud_timer_event *timer) {
  auto *local = static_cast<conmon_client_local *>(aud_timer_event_user(timer));
  if (cause != AUD_EVENT_CAUSE_FIRED) {
    aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, "%s: finished (cause != FIRED)\n", "keepalive send");
    return;
  }
  send_keepalive(local);
}

void on_timeout_timer(aud_event_cause_t cause, aud_timer_event *timer) {
  auto *local = static_cast<conmon_client_local *>(aud_timer_event_user(timer));
  if (cause != AUD_EVENT_CAUSE_FIRED) {
    aud_log(log_of(local), AUD_LOGLEVEL_INFO, "%s: finished (cause != FIRED)\n", "connection timeout");
    return;
  }
  on_connection_timeout(local);
}

}  // namespace

extern "C" const char *conmon_client_state_to_string(conmon_client_connection_state state) {
  switch (state) {
    case CONMON_CLIENT_NO_CONNECTION:
      return "NO_CONNECTION";
    case CONMON_CLIENT_CONNECTING:
      return "CONNECTING";
    case CONMON_CLIENT_CONNECTED:
      return "CONNECTED";
    case CONMON_CLIENT_RECONNECT_PENDING:
      return "RECONNECT_PENDING";
  }
  return "???";
}

// Only prepares the link; no socket is opened yet. On failure *out is left unwritten. Without an
// event loop the timers stay null, which is how restart knows to use the next_ times.
aud_error_t conmon_client_local_new(conmon_client *client, conmon_client_local **out) {
  auto *local = new (std::nothrow) conmon_client_local();
  if (local == nullptr)
    return AUD_ERR_NOMEMORY;
  local->client = client;
  local->env = client->env;
  if (aud_event_loop *loop = loop_of(local)) {
    aud_error_t result = aud_event_loop_timer_alloc(loop, on_keepalive_timer, local, &local->keepalive_timer);
    if (result == AUD_SUCCESS)
      result = aud_event_loop_timer_alloc(loop, on_timeout_timer, local, &local->timeout_timer);
    if (result != AUD_SUCCESS) {
      // Copes with a half-built link: the timer that could not be allocated is still null and is
      // skipped.
      conmon_client_local_delete(local);
      return result;
    }
    aud_timer_event_set_tag(local->keepalive_timer, "keepalive send", kOwner);
    aud_timer_event_set_tag(local->timeout_timer, "connection timeout", kOwner);
  }
  *out = local;
  return AUD_SUCCESS;
}

// Accepts null. Sends no DISCONNECT and runs no callbacks, so call conmon_client_local_disconnect
// first if the server and the application should hear of it.
void conmon_client_local_delete(conmon_client_local *local) {
  if (local == nullptr)
    return;
  if (aud_socket_is_valid(local->sock)) {
    if (local->watched && loop_of(local))
      aud_event_loop_socket_update(loop_of(local), local->sock, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                   AUD_SOCKET_UPDATE_ANY);
    aud_socket_close(&local->sock);
  }
  // The timers go before the link is freed, since they hold a pointer to it.
  if (local->keepalive_timer)
    aud_timer_event_remove(local->keepalive_timer);
  if (local->timeout_timer)
    aud_timer_event_remove(local->timeout_timer);
  delete local;
}

conmon_client_connection_state conmon_client_local_get_state(const conmon_client_local *local) {
  return local->state;
}

// Points into the link, so it is valid only as long as the link is and must not be released like
// one of the client's slots.
conmon_client_request_slot *conmon_client_local_get_connection_req_handle(conmon_client_local *local) {
  return &local->connection_slot;
}

aud_socket_t conmon_client_local_get_socket(const conmon_client_local *local) {
  return local->sock;
}

// Success means that auto-connection is switched on, not that the server was reached; the state
// tells that. Calling it again is harmless, but an existing manual connection must be disconnected
// first.
aud_error_t conmon_client_local_auto_connect(conmon_client_local *local) {
  if (local->auto_connect)
    return AUD_SUCCESS;
  if (local->state != CONMON_CLIENT_NO_CONNECTION)
    return AUD_ERR_INVALIDSTATE;
  // Set before connecting because the CONNECT word, the timers and the reporting all depend on it.
  local->auto_connect = 1;
  connect_or_pend(local);
  return AUD_SUCCESS;
}

// An auto connection passes through two changes, first to RECONNECT_PENDING and then to
// NO_CONNECTION, and the callback can run for both.
aud_error_t conmon_client_local_disconnect(conmon_client_local *local) {
  aud_log(log_of(local), AUD_LOGLEVEL_INFO, "%s: disconnecting", "conmon_client_local_disconnect");
  disconnect_inner(local, 1, AUD_SUCCESS, 1);
  if (local->auto_connect) {
    to_state(local, CONMON_CLIENT_NO_CONNECTION, 1, "conmon_client_local_disconnect",
             "disabling auto-connection");
    // Cleared only after the move to NO_CONNECTION. In manual mode to_state leaves timers alone,
    // so the 5 s timer just started would keep running.
    local->auto_connect = 0;
  }
  return AUD_SUCCESS;
}

// Sends without a slot, so any answer has no callback here. renew tells whether this message
// counts as a sign of life and postpones the keepalive.
aud_error_t conmon_client_local_send_message(conmon_client_local *local, void *request, int renew) {
  number(local, request);
  aud_error_t result = send_raw(local, request);
  if (result == AUD_SUCCESS && renew)
    restart_keepalive(local);
  return result;
}

// Takes a slot when the caller wants a callback or an id, and otherwise sends without tracking the
// answer. RECONNECT_PENDING passes the first check, but with its socket closed the send gives
// AUD_ERR_NOTCONN.
aud_error_t conmon_client_local_send_message_with_handler(conmon_client_local *local,
                                                          conmon_client_response_fn response_fn,
                                                          conmon_client_request_id *request_id, void *request,
                                                          const aud_utime_t *timeout) {
  if (local->state == CONMON_CLIENT_NO_CONNECTION)
    return AUD_ERR_NOTCONN;
  if (response_fn != nullptr || request_id != nullptr) {
    // Acquired before sending, so that no request goes out whose answer could not be recorded.
    conmon_client_request_slot *slot = conmon_client_acquire_local_handle(local->client);
    if (slot == nullptr)
      return AUD_ERR_NOBUFS;
    number(local, request);
    aud_error_t result = send_raw(local, request);
    if (result != AUD_SUCCESS) {
      conmon_client_release_handle(local->client, slot);
      return result;
    }
    restart_keepalive(local);
    slot->seqnum = conmon_ipc_get_seqnum(request);
    slot->opcode = conmon_ipc_get_opcode(request);
    slot->callback = response_fn;
    // An answer lost on the way must not hold the slot for ever.
    slot->deadline = now();
    // For example, with a connection_timeout of 10 s, a request time-out of 3 s sets the deadline
    // 13 s from now, and a null one sets it at 10 s.
    if (timeout)
      aud_utime_add(&slot->deadline, timeout);
    aud_utime_t grace = seconds(local->client->config.connection_timeout);
    aud_utime_add(&slot->deadline, &grace);
    if (request_id)
      *request_id = conmon_client_get_handle_id(local->client, slot);
    return AUD_SUCCESS;
  }
  // When the server's flags have bit 0 set, it is asked not to answer, as no one is waiting. The
  // status is combined with the flag so that its other bits survive, and copied bytewise because
  // the request may not be aligned.
  if (local->client->server_flags & 1u) {
    uint8_t *bytes = static_cast<uint8_t *>(request);
    uint16_t status = conmon_ipc_get_status(request) | CONMON_IPC_STATUS_FLAG_NO_RESPONSE;
    std::memcpy(bytes + CONMON_IPC_OFFSET_STATUS, &status, 2);
  }
  number(local, request);
  return send_raw(local, request);
}

// On entry *size is the room in the buffer, on return the bytes received. A closed link gives
// success with size 0, so polling it is not an error.
aud_error_t conmon_client_local_process_sockets(conmon_client_local *local, void *buffer, size_t *size) {
  if (!aud_socket_is_valid(local->sock)) {
    *size = 0;
    return AUD_SUCCESS;
  }
  return aud_socket_recv(local->sock, buffer, size);
}

// Ends the CONNECTING phase in one of three ways: connected, refused, or CONNECT sent again in the
// server's version. In the last case 1 is returned and the state stays as it was.
int conmon_client_local_on_connect_response(conmon_client_local *local, const void *message,
                                            conmon_client_request_slot *slot) {
  const uint16_t status = conmon_ipc_get_status(message) & CONMON_IPC_STATUS_MASK;
  conmon_client *client = local->client;
  if (status == CONMON_IPC_STATUS_RESPONSE) {
    if (slot != &local->connection_slot) {
      aud_log(log_of(local), AUD_LOGLEVEL_NOTICE, "%s: connection handle mismatch, ignoring message!\n",
              "conmon_client_local_on_connect_response");
      return 0;
    }
    // Stored before the state changes, so that a callback run on CONNECTED already finds the
    // server's data in the client.
    conmon_client_set_ipc_connect_response_data(client, message);
  } else if (status == CONMON_IPC_STATUS_INVALID_SIZE &&
             client->config.ipc_version >= CONMON_IPC_VERSION_CONNECT_V2 &&
             conmon_ipc_get_version(message) <= 0x13FF) {
    // The server could not accept the size of this CONNECT, so its version is adopted and the
    // message is built again to match.
    conmon_client_set_config_ipc_version(client, conmon_ipc_get_version(message));
    conmon_client_response_fn callback = local->connection_slot.callback;
    local->connection_slot.in_use = 0;
    // send_connect also returns success when the send failed, so in_use shows whether the message
    // really went out. If not, the answer is handled below as a failure.
    if (send_connect(local, callback) == AUD_SUCCESS && local->connection_slot.in_use)
      return 1;
  }
  if (local->auto_connect) {
    // Freed before the state callback runs. The slot's callback is not called in this mode; the
    // state change carries the news.
    local->connection_slot.in_use = 0;
    if (status == CONMON_IPC_STATUS_RESPONSE)
      to_state(local, CONMON_CLIENT_CONNECTED, 1, "conmon_client_local_on_connect_response",
               "auto-connection completed");
    else
      to_state(local, CONMON_CLIENT_RECONNECT_PENDING, 1, "conmon_client_local_on_connect_response",
               "auto-connection failed");
  } else {
    // The state changes before the response is delivered, so a manual caller's callback can
    // already use the connection.
    if (status == CONMON_IPC_STATUS_RESPONSE)
      to_state(local, CONMON_CLIENT_CONNECTED, 1, "conmon_client_local_on_connect_response",
               "manual connection completed");
    conmon_client_fire_response(client, &local->connection_slot, conmon_ipc_status_to_error(status));
    local->connection_slot.in_use = 0;
  }
  return 0;
}

void conmon_client_local_on_null_response(conmon_client_local *local) {
  local->connection_slot.in_use = 0;
}

// On a connected UDP socket, a refused error means an earlier datagram found no one listening at
// the server's port. Returns 1 if the link was torn down because of it and 0 if the error is left
// to the caller, as for a manual link that is already connected.
int conmon_client_local_on_socket_error(conmon_client_local *local, aud_error_t error) {
  if (error != AUD_ERR_CONNREFUSED && error != AUD_ERR_CONNRESET)
    return 0;
  if (local->state == CONMON_CLIENT_CONNECTING) {
    aud_log(log_of(local), AUD_LOGLEVEL_INFO,
            "%s: Got a CONNREFUSED while waiting for a connect response, aborting connect\n",
            "conmon_client_local_on_socket_error");
    // Sends no DISCONNECT, as nothing is listening. The error goes to the callback of a waiting
    // manual connect.
    disconnect_inner(local, 0, error, 1);
    return 1;
  }
  if (local->state == CONMON_CLIENT_CONNECTED && local->auto_connect) {
    local->connection_slot.in_use = 0;
    disconnect_inner(local, 0, error, 1);
    return 1;
  }
  return 0;
}

// Gives the link another full interval of its current state, counted from now. It has no effect on
// a manual link.
void conmon_client_local_update_connection_timeout(conmon_client_local *local) {
  restart(local, local->timeout_timer, local->timeout_interval, &local->next_timeout, "connection timeout");
}

// Stands in for the timers when there is no event loop, so the application must call it often
// enough. With a loop it returns at once, which keeps actions from running twice.
void conmon_client_local_process_actions(conmon_client_local *local) {
  if (loop_of(local))
    return;
  const aud_utime_t t = now();
  struct Action {
    aud_utime_t *next;
    const aud_utime_t *interval;
    void (*run)(conmon_client_local *);
    const char *text;
  } actions[] = {
      {&local->next_timeout, &local->timeout_interval, on_connection_timeout,
       "%s: time to process connection timeout\n"},
      {&local->next_keepalive, &local->keepalive_interval, send_keepalive, "%s: time to send keepalive\n"}};
  // The time-out comes first on purpose: if it drops the link, to_state zeroes next_keepalive and
  // the keepalive is then skipped.
  for (const Action &a : actions) {
    if (is_zero(*a.next) || aud_utime_compare(a.next, &t) > 0)
      continue;
    aud_log(log_of(local), AUD_LOGLEVEL_DEBUG, a.text, "conmon_client_local_process_actions");
    // Recurring: the next one is an interval later unless the handling set it.
    const aud_utime_t due = *a.next;
    a.run(local);
    // Counts from the time of this call, not from the missed due time. An action due at second 100
    // but run at 103 with a 10 s interval is next due at 113, so late calls cause no burst of
    // catching up.
    if (aud_utime_compare(a.next, &due) == 0) {
      *a.next = t;
      aud_utime_add(a.next, a.interval);
    }
  }
}

// Only ever lowers *time, where zero means unset. With 50 passed in, a time-out due at 42 and a
// keepalive at 45, the result is 42. With an event loop both next_ times stay zero and *time is
// left alone.
void conmon_client_local_get_next_action_time(const conmon_client_local *local, aud_utime_t *time) {
  for (const aud_utime_t *t : {&local->next_timeout, &local->next_keepalive}) {
    if (is_zero(*t))
      continue;
    if (is_zero(*time) || aud_utime_compare(t, time) < 0)
      *time = *t;
  }
}
