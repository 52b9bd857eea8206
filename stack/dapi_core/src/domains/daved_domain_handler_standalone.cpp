// The domain handler's state machine: discovery, identify and login, the TLS
// channel's life, keepalives and the relay of DDP packets.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "dapi.h"
#include "dapi_auth.h"
#include "ddh_internal.h"
#include "ddm_discovery.h"
#include "tls_tcp_client.h"

namespace {

// Relies on the numeric order of the internal states: a state inserted between these two would
// count as having a channel, with sockets and the open time-out attached.
bool in_channel_states(unsigned state) {
  return state >= DDH_INTERNAL_CHANNEL_CONNECTING && state <= DDH_INTERNAL_CONNECTED;
}

// Folds the internal states into the ones the host sees. Logging in and opening the channel both
// read as CONNECTING through the default branch. With connect_requested set, identification reads
// as CONNECTING too, so a connect that has to identify first looks like one continuous step.
unsigned public_state_of(unsigned state, int connect_requested) {
  switch (state) {
    case DDH_INTERNAL_NO_DDM:
      return DDH_STATE_NO_DDM;
    case DDH_INTERNAL_DISCOVERING:
      return DDH_STATE_DISCOVERING;
    case DDH_INTERNAL_DDM_KNOWN:
      return DDH_STATE_DISCOVERED;
    case DDH_INTERNAL_IDENTIFYING:
      return connect_requested ? DDH_STATE_CONNECTING : DDH_STATE_IDENTIFYING;
    case DDH_INTERNAL_IDENTIFIED:
      return connect_requested ? DDH_STATE_CONNECTING : DDH_STATE_IDENTIFIED;
    case DDH_INTERNAL_CONNECTED:
      return DDH_STATE_CONNECTED;
    default:
      return state < DDH_INTERNAL_CONNECTED ? DDH_STATE_CONNECTING : DDH_STATE_UNKNOWN;
  }
}

aud_event_loop *loop_of(daved_domain_handler *h) {
  return static_cast<aud_event_loop *>(h->env->loop);
}

void wipe(std::vector<char> &v) {
  if (!v.empty()) {
    // OPENSSL_cleanse is used because a plain memset on memory about to be released may be
    // optimised away.
    OPENSSL_cleanse(v.data(), v.size());
  }
  v.clear();
  v.shrink_to_fit();
}

// The terminating NUL is stored too, so data() can be passed on as a C string: "abc" takes 4
// bytes. The text must not point into v, which is wiped before it is read.
void save_text(std::vector<char> &v, const char *text) {
  wipe(v);
  size_t len = std::strlen(text);
  v.assign(text, text + len + 1);
}

// A null timer is accepted because the handler keeps working when its keepalive timer could not be
// allocated.
void restart_timer(aud_timer_event *timer, int32_t seconds) {
  if (timer != nullptr) {
    aud_utime_t delay = {seconds, 0};
    aud_timer_event_update_single(timer, nullptr, &delay);
  }
}

void stop_timer(aud_timer_event *timer) {
  if (timer != nullptr) {
    aud_timer_event_stop(timer);
  }
}

void ddh__handle_socket_event(unsigned cause, int fd, unsigned type, void *user);

// Unhooks the descriptors recorded by the last ddh__add_sockets, not the ones the TLS client has
// now, which may differ. The FD_SETSIZE bound keeps FD_ISSET inside the set.
void ddh__remove_sockets(daved_domain_handler *h) {
  for (int fd = 0; fd < h->sockets.max_fd_plus_one && fd < FD_SETSIZE; ++fd) {
    if (FD_ISSET(fd, &h->sockets.read_fds)) {
      aud_event_loop_socket_update(loop_of(h), fd, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                   AUD_SOCKET_UPDATE_EXISTING);
    }
  }
  std::memset(&h->sockets, 0, sizeof h->sockets);
}

void ddh__add_sockets(daved_domain_handler *h) {
  if (!in_channel_states(h->state) || h->tls == nullptr) {
    return;
  }
  // The snapshot stays in the handler so that ddh__remove_sockets later knows what was registered.
  std::memset(&h->sockets, 0, sizeof h->sockets);
  tls_tcp_client_get_sockets(h->tls, &h->sockets);
  for (int fd = 0; fd < h->sockets.max_fd_plus_one && fd < FD_SETSIZE; ++fd) {
    if (FD_ISSET(fd, &h->sockets.read_fds)) {
      aud_event_loop_socket_update(loop_of(h), fd, AUD_SOCKET_EVENT_READ, ddh__handle_socket_event, h,
                                   AUD_SOCKET_UPDATE_ANY);
    }
  }
}

void ddh__handle_socket_event(unsigned cause, int fd, unsigned type, void *user) {
  (void)type;
  auto *h = static_cast<daved_domain_handler *>(user);
  if (cause != AUD_EVENT_CAUSE_FIRED || h == nullptr || h->tls == nullptr) {
    return;
  }
  // Hands the client a set with just the descriptor that fired; for descriptor 7 the bound is 8.
  daved_sockets ready{};
  FD_SET(fd, &ready.read_fds);
  ready.max_fd_plus_one = fd + 1;
  tls_tcp_client_process(h->tls, &ready);
  // Processing may have opened or closed sockets or ended the channel, so the registrations are
  // rebuilt. If the state has left the channel range, ddh__add_sockets registers nothing.
  ddh__remove_sockets(h);
  ddh__add_sockets(h);
}

// Closes a channel that the handler gives up itself (a refused handshake, a
// time-out, a list it cannot use), so that the next connect starts afresh.
void close_channel(daved_domain_handler *h) {
  if (h->tls == nullptr) {
    return;
  }
  // While the flag is set, handle_tls_tcp_client_state_changed ignores the client's reports, so a
  // disconnect made here is not recorded as a lost connection with AUD_ERR_NOTCONN.
  h->closing_channel = 1;
  tls_tcp_client_disconnect(h->tls);
  h->closing_channel = 0;
}

void keepalive_timer_fired(aud_event_cause_t cause, aud_timer_event *timer) {
  auto *h = static_cast<daved_domain_handler *>(aud_timer_event_user(timer));
  if (cause != AUD_EVENT_CAUSE_FIRED || h == nullptr || h->state != DDH_INTERNAL_CONNECTED) {
    return;
  }
  tls_tcp_client_enqueue_message(h->tls, DDH_FRAME_KEEPALIVE, nullptr, 0);
  // The timer is armed for a single shot, so each firing has to schedule the next one.
  restart_timer(h->keepalive_timer, h->keepalive_interval);
}

void channel_open_timer_fired(aud_event_cause_t cause, aud_timer_event *timer) {
  auto *h = static_cast<daved_domain_handler *>(aud_timer_event_user(timer));
  // A firing that arrives after the channel connected or was given up is ignored.
  if (cause != AUD_EVENT_CAUSE_FIRED || h == nullptr || !in_channel_states(h->state) ||
      h->state == DDH_INTERNAL_CONNECTED) {
    return;
  }
  std::fprintf(stderr, "%s: Domain Manager channel did not connect in %d s.\n", "channel_open_timer_fired",
               DDH_CHANNEL_OPEN_TIMEOUT_S);
  // The error is recorded before the state moves, and one ddh_notify then reports both together.
  // Going back to DDM_KNOWN also closes the half-open channel.
  ddh_set_error(h, AUD_ERR_TIMEDOUT);
  ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
  ddh_notify(h);
}

void handle_tls_tcp_client_state_changed(tls_tcp_client *client, unsigned state, void *user) {
  (void)client;
  auto *h = static_cast<daved_domain_handler *>(user);
  if (h == nullptr || h->closing_channel || !in_channel_states(h->state)) {
    return;
  }
  switch (state) {
    case TLS_TCP_CLIENT_STATE_CONNECTED:
      // A CONNECTED report matters only while the channel is being opened; a repeated one changes
      // nothing.
      if (h->state == DDH_INTERNAL_CHANNEL_CONNECTING) {
        ddh_channel_opened(h);
      }
      break;
    case TLS_TCP_CLIENT_STATE_DISCONNECTED:
      ddh_set_error(h, AUD_ERR_NOTCONN);
      // DDM_KNOWN resets the authentication as well, so the next connect starts again from
      // identification.
      ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
      break;
    default:
      break;
  }
  ddh_notify(h);
}

void handle_ddm_discovered(void *context, const char *host, uint16_t port) {
  auto *h = static_cast<daved_domain_handler *>(context);
  // An answer that comes after discovery was left, for example because a manual address was set,
  // is dropped.
  if (h == nullptr || h->state != DDH_INTERNAL_DISCOVERING) {
    return;
  }
  // The first answer is taken, and the discovery object is kept until the next start or the
  // handler's deletion frees it.
  ddm_client_url_discovery_stop_processing(h->discovery);
  if (dapi_auth__set_domain_manager(h->auth, host, port) == AUD_SUCCESS) {
    ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
  } else {
    ddh_set_error(h, AUD_ERR_INVALIDDATA);
    ddh_to_internal_state(h, DDH_INTERNAL_NO_DDM);
  }
  ddh_notify(h);
}

// The login that a connect asked for, started once identification succeeded.
// Nobody can be handed an error from here, so a login that cannot even start
// ends the attempt like a failed one instead of leaving the handler waiting.
void start_requested_login(daved_domain_handler *h, const char *username, const char *password) {
  // The state moves before the request, because the completion handler accepts a token only in
  // LOGGING_IN.
  ddh_to_internal_state(h, DDH_INTERNAL_LOGGING_IN);
  aud_error_t result = dapi_auth__login(h->auth, username, password);
  // The state test leaves the handler alone if a completion has already moved it on during the
  // call.
  if (result != AUD_SUCCESS && h->state == DDH_INTERNAL_LOGGING_IN) {
    ddh_set_error(h, result);
    ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
  }
}

// After a successful login: choose how the channel checks the server and open it.
void open_channel(daved_domain_handler *h) {
  uint16_t port = 0;
  uint16_t api_version = 0;
  const char *host = nullptr;
  const char *identity = nullptr;
  uint32_t identity_len = 0;
  int verify_source = 0;
  dapi_auth__get_service_protocol_version(h->auth, &h->service_protocol_version);
  dapi_auth__get_service_port(h->auth, &port);
  dapi_auth__get_service_host(h->auth, &host);
  dapi_auth__get_host_identity(h->auth, &identity, &identity_len);
  dapi_auth__get_api_version(h->auth, &api_version);
  dapi_auth__get_verify_source(h->auth, &verify_source);
  if (host == nullptr) {
    ddh_set_error(h, AUD_ERR_FAULT);
    ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
    return;
  }
  // The client is reused from one connect to the next, so the check chosen last time is cleared
  // before a new one is set.
  tls_tcp_client_clear_custom_verify_callback(h->tls);
  // Three ways to check the server: the platform's trust store when asked for; the CA loaded when
  // the client was created, if the API version is 1 and the identity equals the v1 fingerprint;
  // otherwise the identity from the login is pinned as the expected public key. The fingerprint
  // must not be pinned in the second case, hence the empty branch.
  if (verify_source == DAPI_AUTH_VERIFY_PLATFORM) {
    tls_tcp_client_set_use_native_trustchain(h->tls);
  } else if (verify_source == DAPI_AUTH_VERIFY_BUILTIN_CA && api_version == 1 && identity != nullptr &&
             std::strcmp(identity, dapi_auth__get_ddm_v1_fingerprint()) == 0) {
    // A version-1.0.x Domain Manager: the built-in CA check of the channel applies.
  } else if (identity != nullptr) {
    tls_tcp_client_set_pinned_public_key(h->tls, identity);
  }
  // The transition that follows registers whatever sockets the client reports at that moment, so
  // the connect has to come first.
  tls_tcp_client_connect(h->tls, host, port);
  ddh_to_internal_state(h, DDH_INTERNAL_CHANNEL_CONNECTING);
}

// Success is accepted in two pairings of handler and authentication state: IDENTIFYING with
// IDENTIFIED, and LOGGING_IN with TOKEN_ACQUIRED. Another pairing is treated as a failure. Every
// outcome ends in ddh_notify, so a failure reaches the host as an error together with the state
// change.
void ddh_on_auth_request_complete_event(void *context, unsigned result) {
  auto *h = static_cast<daved_domain_handler *>(context);
  if (h == nullptr) {
    return;
  }
  if (result == DAPI_AUTH_RESULT_SUCCESS) {
    int auth_state = dapi_auth__get_state(h->auth);
    if (h->state == DDH_INTERNAL_IDENTIFYING && auth_state == DAPI_AUTH_STATE_IDENTIFIED) {
      ddh_to_internal_state(h, DDH_INTERNAL_IDENTIFIED);
      if (h->connect_requested && h->state == DDH_INTERNAL_IDENTIFIED) {
        // An emptied vector may have a null data(), so an empty string stands in for it.
        start_requested_login(h, h->saved_username.empty() ? "" : h->saved_username.data(),
                              h->saved_password.empty() ? "" : h->saved_password.data());
        wipe(h->saved_username);
        wipe(h->saved_password);
        // Cleared only after the login has started. Until then IDENTIFIED reads as CONNECTING;
        // clearing it sooner would flag a public state change in the middle of the connect.
        h->connect_requested = 0;
      }
    } else if (h->state == DDH_INTERNAL_LOGGING_IN && auth_state == DAPI_AUTH_STATE_TOKEN_ACQUIRED) {
      open_channel(h);
    } else {
      std::fprintf(stderr, "Unknown Error occurred.\n");
      ddh_set_error(h, AUD_ERR_FAULT);
      ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
    }
  } else {
    struct failure {
      const char *text;
      aud_error_t error;
    };
    // Indexed by the result code, so the order of the rows matters. Entry 0 doubles as the
    // fallback: result 1 gives AUD_ERR_POLICY, while 7 and above fall back to AUD_ERR_FAULT.
    static const failure failures[] = {
        {"Unknown Error occurred.\n", AUD_ERR_FAULT},
        {"Request Unauthorised.\n", AUD_ERR_POLICY},
        {"Failed to connect.\n", AUD_ERR_CONNREFUSED},
        {"Unknown connection error.\n", AUD_ERR_CONNREFUSED},
        {"SSL Handshake Error.\n", AUD_ERR_CONNREFUSED},
        {"CA Certificate Error.\n", AUD_ERR_CONNREFUSED},
        {"Response was malformed.\n", AUD_ERR_INVALIDDATA},
    };
    const failure &f = result < sizeof failures / sizeof failures[0] ? failures[result] : failures[0];
    std::fputs(f.text, stderr);
    // A failed attempt gives up the pending connect and its stored credentials; a retry has to
    // supply them again.
    h->connect_requested = 0;
    wipe(h->saved_username);
    wipe(h->saved_password);
    ddh_set_error(h, f.error);
    ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
  }
  ddh_notify(h);
}

// Operations the host starts itself: the host is not told of their changes.
struct suppressed_operation {
  // Silences ddh_notify for the lifetime of the object; the owner's callbacks still run. The flag
  // is not a counter, so an inner object would end the silence of an outer one: do not nest them.
  explicit suppressed_operation(daved_domain_handler *handler) : h(handler) { h->suppress = 1; }
  ~suppressed_operation() {
    h->suppress = 0;
    // Changes gathered meanwhile are dropped, or the next ddh_notify would report them late.
    h->pending.flags = 0;
    h->pending.error = AUD_SUCCESS;
  }
  daved_domain_handler *h;
};

}  // namespace

unsigned ddh_public_state(const daved_domain_handler *h) {
  return public_state_of(h->state, h->connect_requested);
}

// One error is held at a time; a second one before ddh_notify replaces the first.
void ddh_set_error(daved_domain_handler *h, aud_error_t error) {
  h->pending.flags |= DDH_CHANGE_ERROR;
  h->pending.error = error;
}

void ddh_notify(daved_domain_handler *h) {
  if (h->suppress || h->pending.flags == 0) {
    return;
  }
  if (h->event_fn != nullptr) {
    h->pending.handler = h;
    // The host receives a pointer to the handler's own record, which is cleared right after the
    // call, so it must copy what it wants to keep.
    h->event_fn(&h->pending);
  }
  h->pending.flags = 0;
  h->pending.error = AUD_SUCCESS;
}

void ddh_call_active_domain_changed(daved_domain_handler *h) {
  if (h->callbacks.active_domain_changed != nullptr) {
    h->callbacks.active_domain_changed(h->owner, h);
  }
}

// Performs the side effects of a state change and records it in pending, but leaves ddh_notify to
// the caller so that an error and several changes can go out as one event. Entering the current
// state again does nothing, not even the authentication reset.
void ddh_to_internal_state(daved_domain_handler *h, unsigned state) {
  const unsigned old = h->state;
  if (state == old) {
    return;
  }
  const unsigned old_public = ddh_public_state(h);
  if (old == DDH_INTERNAL_CONNECTED) {
    ddh_reset_received_list(h);
    set_available_domains(h, nullptr);
    // Without a connection the current domain falls back to the ad-hoc one (all 0xFF) or to the
    // all-zero UUID, depending on default_to_adhoc. If the list has no such entry, a zeroed one is
    // used. The owner's callback runs here while h->state is still CONNECTED.
    daved_domain_uuid fallback;
    std::memset(&fallback, h->default_to_adhoc ? 0xFF : 0x00, sizeof fallback);
    const daved_domain_info_extended *found = ddh_find_available(h, &fallback);
    daved_domain_info_extended next{};
    if (found != nullptr) {
      next = *found;
    }
    if (std::memcmp(&next.info.uuid, &h->current.info.uuid, sizeof next.info.uuid) != 0) {
      h->current = next;
      h->pending.flags |= DDH_CHANGE_CURRENT_DOMAIN;
      ddh_call_active_domain_changed(h);
    } else if (next.info.access_policy_id != h->current.info.access_policy_id) {
      ddh_call_active_domain_changed(h);
    }
    stop_timer(h->keepalive_timer);
  }
  // Set before the socket work below, because ddh__add_sockets registers nothing unless the state
  // is already a channel state.
  h->state = state;
  if (state == DDH_INTERNAL_CONNECTED) {
    restart_timer(h->keepalive_timer, h->keepalive_interval);
    stop_timer(h->channel_open_timer);
  }
  // Sockets and the open time-out follow entry to and exit from the channel range as a whole.
  // Moving from CHANNEL_CONNECTING to CONNECTED keeps the sockets; the time-out was stopped just
  // above.
  if (in_channel_states(state) && !in_channel_states(old)) {
    restart_timer(h->channel_open_timer, DDH_CHANNEL_OPEN_TIMEOUT_S);
    ddh__add_sockets(h);
  } else if (!in_channel_states(state) && in_channel_states(old)) {
    stop_timer(h->channel_open_timer);
    ddh__remove_sockets(h);
    close_channel(h);
  }
  // These two tests depend on the order of the states. DDM_KNOWN and lower reset the
  // authentication and clear the login; IDENTIFYING and IDENTIFIED clear just the login.
  if (state <= DDH_INTERNAL_DDM_KNOWN) {
    dapi_auth__reset(h->auth);
  }
  if (state < DDH_INTERNAL_LOGGING_IN) {
    dapi_auth__clear_login(h->auth);
  }
  const unsigned new_public = ddh_public_state(h);
  // The owner hears of the connection both when it is gained and when it is lost, directly and
  // even inside a suppressed operation.
  if ((old_public == DDH_STATE_CONNECTED) != (new_public == DDH_STATE_CONNECTED) &&
      h->callbacks.ddm_connection_changed != nullptr) {
    h->callbacks.ddm_connection_changed(h->owner, h);
  }
  if (old_public != new_public) {
    h->pending.flags |= DDH_CHANGE_STATE;
  }
}

extern "C" {

aud_error_t daved_domain_handler_new(dapi *owner, const ddh_callbacks *callbacks, const ddh_config *config,
                                     daved_domain_handler **out) {
  if (out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  aud_env *env = dapi_get_env(owner);
  if (env == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *h = new (std::nothrow) daved_domain_handler;
  if (h == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  h->env = env;
  h->owner = owner;
  if (callbacks != nullptr) {
    h->callbacks = *callbacks;
  }
  if (config != nullptr && config->keepalive_interval > 0) {
    h->keepalive_interval = config->keepalive_interval;
  }
  // A missing keepalive timer is tolerated, while a failure of the later allocations ends the
  // construction.
  if (aud_event_loop_timer_alloc(loop_of(h), keepalive_timer_fired, h, &h->keepalive_timer) != AUD_SUCCESS) {
    std::fprintf(stderr, "%s: Failed to allocate keepalive timer\n", "daved_domain_handler_new");
    h->keepalive_timer = nullptr;
  }
  aud_error_t result =
      aud_event_loop_timer_alloc(loop_of(h), channel_open_timer_fired, h, &h->channel_open_timer);
  if (result == AUD_SUCCESS) {
    result = dapi_auth__new(env, &h->auth);
  }
  if (result == AUD_SUCCESS) {
    dapi_auth__set_context(h->auth, h);
    dapi_auth__set_callback(h->auth, ddh_on_auth_request_complete_event);
    result = tls_tcp_client_new(env, DDH_RECEIVE_SYNC, DDH_SEND_SYNC, &h->tls);
  }
  if (result == AUD_SUCCESS) {
    result = tls_tcp_client_initialise_from_buffer(h->tls, dapi_auth__get_ca_cert());
  }
  if (result != AUD_SUCCESS) {
    // The delete checks each member for null, so it also takes apart a handler that is only partly
    // built.
    daved_domain_handler_delete(h);
    return result;
  }
  daved_domain_info_extended adhoc;
  daved_domain_info_extended_init_adhoc(&adhoc);
  try {
    ddh_assign_available(h, {adhoc});
    h->received.reserve(4);
  } catch (const std::bad_alloc &) {
    daved_domain_handler_delete(h);
    return AUD_ERR_NOMEMORY;
  }
  // The client's callbacks are attached after the last step that can fail, so they meet a handler
  // with its domain list in place.
  tls_tcp_client_set_user(h->tls, h);
  tls_tcp_client_register_on_state_changed_cb(h->tls, handle_tls_tcp_client_state_changed);
  tls_tcp_client_register_on_message_cb(h->tls, handle_tls_tcp_client_message);

  h->current = adhoc;
  h->pending.flags |= DDH_CHANGE_CURRENT_DOMAIN;
  // Runs before the caller's out pointer is set; the owner has to use the handler passed to the
  // callback.
  ddh_call_active_domain_changed(h);
  *out = h;
  return AUD_SUCCESS;
}

void daved_domain_handler_delete(daved_domain_handler *h) {
  if (h == nullptr) {
    return;
  }
  // The loop holds a pointer to the handler for each registered socket, so these go first, while
  // the handler and the TLS client still exist.
  ddh__remove_sockets(h);
  wipe(h->saved_username);
  wipe(h->saved_password);
  if (h->keepalive_timer != nullptr) {
    aud_timer_event_remove(h->keepalive_timer);
  }
  if (h->channel_open_timer != nullptr) {
    aud_timer_event_remove(h->channel_open_timer);
  }
  if (h->auth != nullptr) {
    dapi_auth__delete(&h->auth);
  }
  if (h->tls != nullptr) {
    tls_tcp_client_delete(&h->tls);
  }
  if (h->discovery != nullptr) {
    ddm_client_url_discovery_delete(h->discovery);
  }
  delete h;
}

unsigned daved_domain_handler_get_state(const daved_domain_handler *h) {
  return h != nullptr ? ddh_public_state(h) : static_cast<unsigned>(DDH_STATE_NO_DDM);
}

aud_error_t daved_domain_handler_start_discovery(daved_domain_handler *h) {
  if (h == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (h->state != DDH_INTERNAL_NO_DDM && h->state != DDH_INTERNAL_DDM_KNOWN) {
    return AUD_ERR_INVALIDSTATE;
  }
  // If the discovery answers during the run call, the handler is already in DDM_KNOWN on return
  // and no event is sent.
  suppressed_operation op(h);
  if (h->discovery != nullptr) {
    ddm_client_url_discovery_delete(h->discovery);
    h->discovery = nullptr;
  }
  aud_error_t result = ddm_client_url_discovery_new(h->env, &h->discovery, handle_ddm_discovered, h);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The discovery may answer at once; it is only listened to in the discovering state.
  ddh_to_internal_state(h, DDH_INTERNAL_DISCOVERING);
  result = ddm_client_url_discovery_run(h->discovery);
  if (result != AUD_SUCCESS) {
    ddm_client_url_discovery_delete(h->discovery);
    h->discovery = nullptr;
    ddh_to_internal_state(h, DDH_INTERNAL_NO_DDM);
  }
  return result;
}

aud_error_t daved_domain_handler_set_manual_ddm(daved_domain_handler *h, const char *host, uint16_t port) {
  if (h == nullptr || host == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  suppressed_operation op(h);
  // A running discovery gives way to the manual address. From IDENTIFYING onward the call is
  // refused, so an attempt in progress keeps its address.
  if (h->state == DDH_INTERNAL_DISCOVERING) {
    ddm_client_url_discovery_stop_processing(h->discovery);
    ddh_to_internal_state(h, DDH_INTERNAL_NO_DDM);
  }
  if (h->state != DDH_INTERNAL_NO_DDM && h->state != DDH_INTERNAL_DDM_KNOWN) {
    return AUD_ERR_INVALIDSTATE;
  }
  // The HTTPS client takes an address only while idle.
  dapi_auth__reset(h->auth);
  // Port 0 selects the default port.
  aud_error_t result = dapi_auth__set_domain_manager(h->auth, host, port != 0 ? port : DDH_DEFAULT_DDM_PORT);
  if (result != AUD_SUCCESS) {
    return result;
  }
  ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
  return AUD_SUCCESS;
}

aud_error_t daved_domain_handler_identify(daved_domain_handler *h) {
  if (h == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (h->state != DDH_INTERNAL_DDM_KNOWN) {
    return AUD_ERR_INVALIDSTATE;
  }
  suppressed_operation op(h);
  const char *host = nullptr;
  uint16_t port = 0;
  // The address is not used here; the call checks that one is set before the state moves.
  aud_error_t result = dapi_auth__get_domain_manager(h->auth, &host, &port);
  if (result != AUD_SUCCESS) {
    return result;
  }
  ddh_to_internal_state(h, DDH_INTERNAL_IDENTIFYING);
  return dapi_auth__identify(h->auth);
}

// From IDENTIFIED the login starts at once. From DDM_KNOWN the credentials are stored and
// identification runs first; ddh_on_auth_request_complete_event then logs in with them. Success
// here means the attempt has started, and its outcome comes through the event function.
aud_error_t daved_domain_handler_connect(daved_domain_handler *h, const char *username,
                                         const char *password) {
  if (h == nullptr || username == nullptr || password == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (h->state == DDH_INTERNAL_IDENTIFIED) {
    suppressed_operation op(h);
    ddh_to_internal_state(h, DDH_INTERNAL_LOGGING_IN);
    return dapi_auth__login(h->auth, username, password);
  }
  if (h->state == DDH_INTERNAL_DDM_KNOWN) {
    h->connect_requested = 1;
    save_text(h->saved_username, username);
    save_text(h->saved_password, password);
    // No suppressed_operation in this branch, because the identify call makes its own.
    return daved_domain_handler_identify(h);
  }
  return AUD_ERR_INVALIDSTATE;
}

aud_error_t daved_domain_handler_get_identity(daved_domain_handler *h, const char **identity) {
  if (h == nullptr || identity == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (h->state < DDH_INTERNAL_IDENTIFIED || h->state > DDH_INTERNAL_CONNECTED) {
    return AUD_ERR_INVALIDSTATE;
  }
  uint32_t len = 0;
  if (dapi_auth__get_host_identity(h->auth, identity, &len) != AUD_SUCCESS) {
    return AUD_ERR_FAULT;
  }
  return AUD_SUCCESS;
}

daved_domain_info daved_domain_handler_get_current_domain(const daved_domain_handler *h) {
  if (h == nullptr) {
    return DAVED_DOMAIN_INFO_INTERNAL_NONE;
  }
  // Looked up in the list rather than taken from h->current, so a domain that has gone from the
  // list reads as none.
  const daved_domain_info_extended *found = ddh_find_available(h, &h->current.info.uuid);
  return found != nullptr ? found->info : DAVED_DOMAIN_INFO_INTERNAL_NONE;
}

daved_domain_info daved_domain_handler_available_domain_with_name(const daved_domain_handler *h,
                                                                  const char *name) {
  if (h == nullptr || name == nullptr) {
    return DAVED_DOMAIN_INFO_INTERNAL_NONE;
  }
  // The comparison is exact, and with duplicate names the first in list order wins.
  for (const auto &d : h->available) {
    if (std::strcmp(d.info.name, name) == 0) {
      return d.info;
    }
  }
  return DAVED_DOMAIN_INFO_INTERNAL_NONE;
}

unsigned daved_domain_handler_num_available_domains(const daved_domain_handler *h) {
  return h != nullptr ? static_cast<unsigned>(h->available.size()) : 0;
}

const daved_domain_info_extended *daved_domain_handler_available_domain_at(const daved_domain_handler *h,
                                                                           unsigned index) {
  if (h == nullptr || index >= h->available.size()) {
    return nullptr;
  }
  // Points into the handler's vector, so it must not be kept across a change of the domain list.
  return &h->available[index];
}

aud_error_t daved_domain_handler_set_current_domain_by_uuid(daved_domain_handler *h, daved_domain_uuid uuid) {
  if (h == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (h->state != DDH_INTERNAL_CONNECTED) {
    return AUD_ERR_INVALIDSTATE;
  }
  daved_domain_info_extended next{};
  // The none UUID skips the lookup and selects the zeroed entry, which means no current domain.
  if (!daved_domain_uuid_is_none(&uuid)) {
    const daved_domain_info_extended *found = ddh_find_available(h, &uuid);
    if (found == nullptr) {
      return AUD_ERR_NOTFOUND;
    }
    // Copied out of the list before the owner's callback can run.
    next = *found;
  }
  suppressed_operation op(h);
  if (std::memcmp(&next.info.uuid, &h->current.info.uuid, sizeof uuid) != 0) {
    h->current = next;
    h->pending.flags |= DDH_CHANGE_CURRENT_DOMAIN;
    ddh_call_active_domain_changed(h);
  } else if (next.info.access_policy_id != h->current.info.access_policy_id) {
    ddh_call_active_domain_changed(h);
  }
  return AUD_SUCCESS;
}

int daved_domain_handler_has_write_permission(const daved_domain_handler *h, unsigned kind) {
  return h != nullptr ? daved_domain_info_extended_has_write_permission(&h->current, kind) : 0;
}

uint32_t daved_domain_handler_get_domain_policy(const daved_domain_handler *h) {
  return h != nullptr ? h->current.domain_policy : 0;
}

uint32_t daved_domain_handler_get_access_policy(const daved_domain_handler *h) {
  return h != nullptr ? h->current.access_permissions : 0;
}

aud_error_t daved_domain_handler_get_domain_address(daved_domain_handler *h, unsigned which,
                                                    aud_sockaddr *out) {
  if (h == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (h->state != DDH_INTERNAL_CONNECTED) {
    return AUD_ERR_NOTCONN;
  }
  return tls_tcp_client_get_address(h->tls, which != 0, out);
}

aud_error_t daved_domain_handler_send_message(daved_domain_handler *h, const uint8_t *bytes, size_t len) {
  if (h == nullptr || (bytes == nullptr && len != 0)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (h->state != DDH_INTERNAL_CONNECTED) {
    return AUD_ERR_INVALIDSTATE;
  }
  tls_tcp_client_enqueue_message(h->tls, DDH_FRAME_DDP, bytes, len);
  // Traffic counts as a sign of life: with an interval of 30 s and 3 s left, a send moves the next
  // keepalive back to 30 s away.
  restart_timer(h->keepalive_timer, h->keepalive_interval);
  return AUD_SUCCESS;
}

int daved_domain_handler_get_dapi_environment(const daved_domain_handler *h) {
  (void)h;
  return 2;
}

uint16_t daved_domain_handler_get_base_component_id(const daved_domain_handler *h) {
  (void)h;
  return 1;
}

uint16_t daved_domain_handler_get_max_num_component_ids(const daved_domain_handler *h) {
  (void)h;
  // Given to dapi_core_set_component_id_bounds as the count, 0 sets no limit of its own: with base
  // 1, components get ids 2 to 0x7fff.
  return 0;
}

void *daved_domain_handler_get_context(const daved_domain_handler *h) {
  return h != nullptr ? h->context : nullptr;
}

void daved_domain_handler_set_context(daved_domain_handler *h, void *context) {
  if (h != nullptr) {
    h->context = context;
  }
}

void daved_domain_handler_set_event_fn(daved_domain_handler *h, ddh_changes_fn fn) {
  if (h != nullptr) {
    h->event_fn = fn;
  }
}

void daved_domain_handler_receive_frame_for_testing(daved_domain_handler *h, unsigned internal_state,
                                                    unsigned type, const uint8_t *payload, size_t len) {
  if (h == nullptr || internal_state > DDH_INTERNAL_CONNECTED || len > UINT32_MAX) {
    return;
  }
  // Writes the state directly, past ddh_to_internal_state, so no timers, sockets or callbacks
  // follow from it.
  h->state = internal_state;
  handle_tls_tcp_client_message(h->tls, type, payload, static_cast<uint32_t>(len), h);
}

unsigned daved_domain_handler_get_internal_state_for_testing(const daved_domain_handler *h) {
  return h != nullptr ? h->state : 0;
}

daved_domain_handler *ddh_changes_get_domain_handler(const ddh_changes *changes) {
  return changes != nullptr ? changes->handler : nullptr;
}

uint32_t ddh_changes_get_change_flags(const ddh_changes *changes) {
  return changes != nullptr ? changes->flags : 0;
}

aud_error_t ddh_changes_get_error(const ddh_changes *changes) {
  // The error counts only when its flag is set; otherwise the answer is success.
  return changes != nullptr && (changes->flags & DDH_CHANGE_ERROR) != 0 ? changes->error : AUD_SUCCESS;
}

}  // extern "C"
