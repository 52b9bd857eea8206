/*
 * Keeps a connection to a manager over a DGCP2 datagram socket on the loopback address, with local
 * copies of what the manager reports. Use runs from creation through an optional server port to
 * cmm_client_init and cmm_client_connect. Answers and events then reach on_dgcp2_event, which
 * updates the copies and calls the user's callback with the combined flags. Connect and set-config
 * share one request slot, so a second request is refused until the first is answered or dropped.
 * Losing the link empties the copies, and their getters return null again.
 */
#include "cmm_client.h"

#include "aud_platform.h"
#include "aud_socket.h"
#include "aud_string.h"
#include "cmmp.h"
#include "dapi.h"
#include "dapi_component.h"
#include "dapi_core.h"
#include "daved_domain_handler.h"
#include "dgcp2_client.h"

#include <cstring>
#include <memory>

namespace {

// Bits of cmm_client::valid. They tell a record that arrived with all zeros from one that never
// arrived.
enum : uint32_t { kValidInfo = 0x1, kValidOptions = 0x2, kValidState = 0x4 };

// The receive limit leaves room for three send intervals, 3 * 10 = 30 against 31, if the peer
// keeps the same pace.
const aud_utime_t kKeepaliveSendInterval = {10, 0};
const aud_utime_t kKeepaliveReceiveInterval = {31, 0};

}  // namespace

struct cmm_client {
  aud_env *env = nullptr;
  dapi_component *component = nullptr;
  uint16_t server_port = 0;
  aud_socket_t socket = AUD_SOCKET_INVALID;
  dgcp2_client *dgcp2 = nullptr;
  void *context = nullptr;
  dgcp2_client_request *active_request = nullptr;
  int state = CMM_CLIENT_CONNECTION_STATE_DISCONNECTED;
  cmm_client_event_fn callback = nullptr;
  // Sent to the manager on connect. Its process_id is also the key by which apply_state finds this
  // client in the manager's list, and its lock flag follows that list.
  cmm_process process{};
  uint32_t valid = 0;
  cmm_info info{};
  cmm_options options{};
  cmm_state state_record{};
  // Scratch space lent out by cmm_client_get_temp_config; it has no effect until the caller passes
  // it to cmm_client_set_system_config.
  cmm_config temp_config{};
};

namespace {

aud_log_t *log_of(const cmm_client *c) {
  return c->env != nullptr ? c->env->log : nullptr;
}

// Changes are gathered in flags instead of being reported at once, so one callback can cover
// several of them and a repeated state adds none.
void set_connection_state(cmm_client *c, int state, uint32_t *flags) {
  if (c->state == state) {
    return;
  }
  aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s: state is now %u (was %u)\n", "_cmm_client_set_connection_state",
          static_cast<unsigned>(state), static_cast<unsigned>(c->state));
  c->state = state;
  *flags |= CMM_CLIENT_EVENT_FLAG_CONNECTION;
}

void forget_active_request(cmm_client *c) {
  if (c->active_request != nullptr) {
    dgcp2_client_request_cancel(c->active_request);
    c->active_request = nullptr;
  }
}

// The link is gone: nothing the manager said holds any more.
void clear(cmm_client *c, uint32_t *flags) {
  // A request that can no longer be answered is reported as done, so that a caller waiting for it
  // is released.
  if (c->active_request != nullptr) {
    forget_active_request(c);
    *flags |= CMM_CLIENT_EVENT_FLAG_REQUEST_DONE;
  }
  if (c->valid & kValidInfo) {
    std::memset(&c->info, 0, sizeof c->info);
    c->valid &= ~kValidInfo;
  }
  if (c->valid & kValidOptions) {
    std::memset(&c->options, 0, sizeof c->options);
    c->valid &= ~kValidOptions;
    *flags |= CMM_CLIENT_EVENT_FLAG_OPTIONS;
  }
  // Flags are raised just for records that were held. A second clear in the same event, for a lost
  // server and then a changed state, therefore adds nothing.
  if (c->valid & kValidState) {
    std::memset(&c->state_record, 0, sizeof c->state_record);
    c->valid &= ~kValidState;
    *flags |= CMM_CLIENT_EVENT_FLAG_STATE;
    // The lock was learned from the manager's state, so it falls together with it.
    if (c->process.locking_configuration) {
      c->process.locking_configuration = 0;
      *flags |= CMM_CLIENT_EVENT_FLAG_PROCESS_LOCK;
    }
  }
  set_connection_state(c, CMM_CLIENT_CONNECTION_STATE_DISCONNECTED, flags);
}

// Shared by state events and set-config answers. A state equal to the held one raises no state
// flag; comparing whole records relies on cmmp_read_state zeroing its record, padding included,
// before filling it.
void apply_state(cmm_client *c, const cmm_state &state, uint32_t *flags) {
  c->valid |= kValidState;
  if (std::memcmp(&state, &c->state_record, sizeof state) != 0) {
    c->state_record = state;
    *flags |= CMM_CLIENT_EVENT_FLAG_STATE;
  }
  // Takes over the lock flag of the entry with this process's id. A local 0 and a listed 1 store 1
  // and raise the flag; equal values raise nothing, and a process missing from the list keeps its
  // old value.
  for (unsigned i = 0; i < state.num_processes && i < CMM_STATE_MAX_PROCESSES; ++i) {
    if (state.processes[i].process_id == c->process.process_id) {
      if (state.processes[i].locking_configuration != c->process.locking_configuration) {
        c->process.locking_configuration = state.processes[i].locking_configuration;
        *flags |= CMM_CLIENT_EVENT_FLAG_PROCESS_LOCK;
      }
      break;
    }
  }
}

// Turns one DGCP2 event into updates of the client and at most one callback. An event can carry
// several flags, so the blocks are tested one by one; the clearing for a lost link comes first, so
// it can't wipe data delivered by the same event.
void on_dgcp2_event(dgcp2_client *dgcp2, const dgcp2_client_event_info *event) {
  auto *c = static_cast<cmm_client *>(dgcp2_client_get_context(dgcp2));
  if (c == nullptr || event == nullptr) {
    return;
  }
  aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s: flags=0x%08x\n", __func__, event->flags);
  uint32_t flags = 0;
  aud_error_t request_result = AUD_SUCCESS;
  aud_error_t read_error = AUD_SUCCESS;
  bool request_finished = false;
  // Taken before any clearing: a refused CONNECT is both the end of the link
  // and the answer to the request, and its status is the request's result.
  const bool answers_active_request = event->request != nullptr && event->request == c->active_request;

  if (event->flags & DGCP2_CLIENT_EVENT_FLAG_SERVER_LOST) {
    clear(c, &flags);
  }
  if (event->flags & DGCP2_CLIENT_EVENT_FLAG_STATE_CHANGED) {
    switch (dgcp2_client_get_state(dgcp2)) {
      case DGCP2_CLIENT_STATE_CONNECTING:
        set_connection_state(c, CMM_CLIENT_CONNECTION_STATE_CONNECTING, &flags);
        break;
      case DGCP2_CLIENT_STATE_CONNECTED:
        if (event->message != nullptr) {
          cmm_info info;
          cmmp_read_info(event->message, &info);
          c->info = info;
          c->valid |= kValidInfo;
        }
        set_connection_state(c, CMM_CLIENT_CONNECTION_STATE_CONNECTED, &flags);
        break;
      default:
        clear(c, &flags);
        break;
    }
  }
  if ((event->flags & DGCP2_CLIENT_EVENT_FLAG_RESPONSE) && event->message != nullptr) {
    // The request's opcode says what was asked for; the answer's own opcode is used only when
    // there is no request message.
    const uint16_t status = dgcp2_head_get_status(dgcp2_message_get_const_head(event->message));
    const dgcp2_message *request = dgcp2_client_request_get_const_message(event->request);
    const uint16_t opcode = request != nullptr
                                ? dgcp2_head_get_opcode(dgcp2_message_get_const_head(request))
                                : dgcp2_head_get_opcode(dgcp2_message_get_const_head(event->message));
    // The answer's body is read as a state whatever its status, so the copy is refreshed without
    // waiting for a separate state event.
    if (opcode == CMMP_OPCODE_SET_CONFIG) {
      if (status != DGCP2_STATUS_RESPONSE) {
        aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s: SET_CONFIG response status=%s\n", __func__,
                cmmp_status_to_string(status));
      }
      // Only a state that was read is applied: an error answer without a
      // body says nothing about the state and must not wipe it.
      cmm_state state;
      const aud_error_t result = cmmp_read_state(event->message, &state);
      if (result == AUD_SUCCESS) {
        aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s: SET_CONFIG: state is now:\n", __func__);
        cmm_log_state(log_of(c), AUD_LOGLEVEL_DEBUG, &state, "  ");
        apply_state(c, state, &flags);
      }
    }
    // The slot is freed before the callback runs, so the callback can send the next request. After
    // a refused CONNECT the clearing above has already emptied it, and the status is still
    // delivered here.
    if (answers_active_request) {
      c->active_request = nullptr;
      flags |= CMM_CLIENT_EVENT_FLAG_REQUEST_DONE;
      request_result = cmmp_status_to_error(status);
      request_finished = true;
    }
  }
  if ((event->flags & DGCP2_CLIENT_EVENT_FLAG_EVENT) && event->message != nullptr) {
    const uint16_t opcode = dgcp2_head_get_opcode(dgcp2_message_get_const_head(event->message));
    aud_errbuf_t buf;
    if (opcode == CMMP_OPCODE_STATE) {
      cmm_state state;
      const aud_error_t result = cmmp_read_state(event->message, &state);
      // A body that can't be read leaves the held state and its valid bit as they were.
      if (result != AUD_SUCCESS) {
        aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s: Error reading state: %s\n", __func__,
                aud_error_message(result, buf));
        read_error = result;
      } else {
        aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s: state is:", __func__);
        cmm_log_state(log_of(c), AUD_LOGLEVEL_DEBUG, &state, "  ");
        apply_state(c, state, &flags);
      }
    } else if (opcode == CMMP_OPCODE_OPTIONS) {
      cmm_options options;
      const aud_error_t result = cmmp_read_options(event->message, &options);
      if (result != AUD_SUCCESS) {
        aud_log(log_of(c), AUD_LOGLEVEL_ERROR, "%s: Error reading options: %s\n", __func__,
                aud_error_message(result, buf));
        read_error = result;
      } else {
        aud_log(log_of(c), AUD_LOGLEVEL_DEBUG, "%s: options are:", __func__);
        cmm_log_options(log_of(c), AUD_LOGLEVEL_DEBUG, &options, "  ");
        c->valid |= kValidOptions;
        if (std::memcmp(&options, &c->options, sizeof options) != 0) {
          c->options = options;
          flags |= CMM_CLIENT_EVENT_FLAG_OPTIONS;
        }
      }
    }
  }
  // Runs last, so getters called from the callback already give the new values.
  if (flags != 0 && c->callback != nullptr) {
    cmm_client_event_info_t info;
    info.flags = flags;
    // The event's own result comes first, then the status of a finished request, then a read
    // error. A request refused with status 258 in an otherwise successful event gives
    // AUD_ERR_INVALIDSTATE.
    info.result = event->result != AUD_SUCCESS ? event->result
                  : request_finished           ? request_result
                                               : read_error;
    c->callback(c, &info);
  }
}

}  // namespace

extern "C" {

// Creates a client only for domain-handler environments 1 and 2; a null dapi, a missing
// environment or another kind gives null.
cmm_client *cmm_client_new_dapi(struct dapi *dapi) {
  if (dapi == nullptr) {
    return nullptr;
  }
  aud_env *env = dapi_get_env(dapi);
  if (env == nullptr) {
    return nullptr;
  }
  const int kind = daved_domain_handler_get_dapi_environment(dapi_get_domain_handler(dapi));
  if (kind != 1 && kind != 2) {
    return nullptr;
  }
  return cmm_client_new(env);
}

// The caller owns the result and ends it with cmm_client_delete. No socket is opened before
// cmm_client_init.
cmm_client *cmm_client_new(aud_env *env) {
  if (env == nullptr) {
    return nullptr;
  }
  auto c = std::make_unique<cmm_client>();
  c->env = env;
  // The records are compared whole, padding included.
  std::memset(&c->process, 0, sizeof c->process);
  std::memset(&c->info, 0, sizeof c->info);
  std::memset(&c->options, 0, sizeof c->options);
  std::memset(&c->state_record, 0, sizeof c->state_record);
  std::memset(&c->temp_config, 0, sizeof c->temp_config);
  if (dapi_core *core = aud_env_get_dapi_core(env)) {
    c->component = dapi_component_new(core, c.get(), nullptr, nullptr);
    if (c->component == nullptr) {
      return nullptr;
    }
  }
  c->dgcp2 = dgcp2_client_new(env, env->loop != nullptr, DGCP2_FORMAT_2, 1);
  if (c->dgcp2 == nullptr) {
    // The unique_ptr frees just the cmm_client, so the component has to be deleted by hand.
    if (c->component != nullptr) {
      dapi_component_delete(c->component);
    }
    return nullptr;
  }
  return c.release();
}

void cmm_client_delete(cmm_client *client) {
  if (client == nullptr) {
    return;
  }
  // The DGCP2 client goes first because its callback context is this object.
  dgcp2_client_delete(client->dgcp2);
  if (client->component != nullptr) {
    dapi_component_delete(client->component);
  }
  delete client;
}

// Takes effect at the next cmm_client_init; 0 selects CMM_CLIENT_DEFAULT_SERVER_PORT.
aud_error_t cmm_client_set_server_port(cmm_client *client, uint16_t port) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  client->server_port = port;
  return AUD_SUCCESS;
}

aud_error_t cmm_client_init(cmm_client *client, const char *process_name) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_sockaddr server;
  const uint16_t port = client->server_port != 0 ? client->server_port : CMM_CLIENT_DEFAULT_SERVER_PORT;
  aud_error_t result = aud_sockaddr_init(&server, AF_INET, "127.0.0.1", port);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // Connecting the datagram socket makes the system choose a local port, which is read back below
  // for this client's id.
  result = aud_socket_connect_datagram(&client->socket, &server);
  if (result != AUD_SUCCESS) {
    return result;
  }
  aud_log(log_of(client), AUD_LOGLEVEL_DEBUG, "%s: opened cmm client socket %d\n", __func__, client->socket);
  result = aud_socket_set_blocking(client->socket, 0);
  if (result != AUD_SUCCESS) {
    return result;
  }
  daved_instance_id id{};
  aud_sockaddr local;
  result = aud_socket_get_name(client->socket, &local);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The DGCP2 id carries the local port as its process_id, which tells apart several clients
  // inside one process. The record sent to the manager carries the real process id instead.
  id.process_id = aud_sockaddr_port(&local);
  result = dgcp2_client_initialise(client->dgcp2, &id, client->socket, 1, 0, nullptr);
  if (result != AUD_SUCCESS) {
    return result;
  }
  result = dgcp2_client_set_keepalives(client->dgcp2, CMMP_PROTOCOL, &kKeepaliveSendInterval,
                                       &kKeepaliveReceiveInterval);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // on_dgcp2_event finds the client through this context and ignores events while it is null.
  dgcp2_client_set_context(client->dgcp2, client);
  dgcp2_client_set_event_cb(client->dgcp2, on_dgcp2_event);
  if (process_name != nullptr) {
    aud_strlcpy(client->process.name, process_name, sizeof client->process.name);
  }
  unsigned pid = 0;
  aud_pid_get(&pid);
  client->process.process_id = pid;
  client->process.locking_configuration = 0;
  return AUD_SUCCESS;
}

// Success means that the CONNECT was sent, not that the link is up; the outcome arrives later
// through on_dgcp2_event.
aud_error_t cmm_client_connect(cmm_client *client) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (client->active_request != nullptr) {
    return AUD_ERR_INVALIDSTATE;
  }
  dgcp2_client_request *request = nullptr;
  aud_error_t result = dgcp2_client_allocate_request(client->dgcp2, &request);
  if (result != AUD_SUCCESS) {
    return result;
  }
  dgcp2_message *message = dgcp2_client_request_get_message(request);
  dgcp2_message_init_request(message, CMMP_PROTOCOL, DGCP2_OPCODE_CONNECT);
  // No offset is asked for: the process array is the first item allocated, which makes it the
  // body's root.
  result = cmmp_write_process(message, &client->process, nullptr);
  if (result == AUD_SUCCESS) {
    result = dgcp2_client_request_send(request);
  }
  // The request isn't in active_request yet, so nothing else would cancel it after a failure.
  if (result != AUD_SUCCESS) {
    dgcp2_client_request_cancel(request);
    return result;
  }
  client->active_request = request;
  return AUD_SUCCESS;
}

// Drops a pending request without raising its done flag, then sends DISCONNECT. That request isn't
// kept in active_request, and the connection state changes only when the DGCP2 client reports it.
aud_error_t cmm_client_disconnect(cmm_client *client) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (client->state == CMM_CLIENT_CONNECTION_STATE_DISCONNECTED) {
    return AUD_SUCCESS;
  }
  forget_active_request(client);
  dgcp2_client_request *request = nullptr;
  aud_error_t result = dgcp2_client_allocate_request(client->dgcp2, &request);
  if (result != AUD_SUCCESS) {
    return result;
  }
  dgcp2_message_init_request(dgcp2_client_request_get_message(request), CMMP_PROTOCOL,
                             DGCP2_OPCODE_DISCONNECT);
  result = dgcp2_client_request_send(request);
  if (result != AUD_SUCCESS) {
    dgcp2_client_request_cancel(request);
  }
  return result;
}

void cmm_client_terminate(cmm_client *client) {
  if (client == nullptr) {
    return;
  }
  // DGCP2 stops before the socket closes, since it was given this socket in cmm_client_init.
  dgcp2_client_terminate(client->dgcp2);
  if (aud_socket_is_valid(client->socket)) {
    aud_socket_close(&client->socket);
  }
  forget_active_request(client);
}

// Sends the parts selected by the config's flags. They are written into the message before it is
// sent, and the manager's answer with the resulting state arrives in on_dgcp2_event.
aud_error_t cmm_client_set_system_config(cmm_client *client, const cmm_system_config *config) {
  if (client == nullptr || config == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (client->active_request != nullptr) {
    return AUD_ERR_INVALIDSTATE;
  }
  dgcp2_client_request *request = nullptr;
  aud_error_t result = dgcp2_client_allocate_request(client->dgcp2, &request);
  if (result != AUD_SUCCESS) {
    return result;
  }
  dgcp2_message *message = dgcp2_client_request_get_message(request);
  dgcp2_message_init_request(message, CMMP_PROTOCOL, CMMP_OPCODE_SET_CONFIG);
  result = cmmp_write_system_config(message, config, nullptr);
  if (result == AUD_SUCCESS) {
    aud_log(log_of(client), AUD_LOGLEVEL_DEBUG, "%s: Sending SET CONFIG request with config:\n", __func__);
    cmm_log_system_config(log_of(client), AUD_LOGLEVEL_DEBUG, config, "  ");
    result = dgcp2_client_request_send(request);
  }
  if (result != AUD_SUCCESS) {
    dgcp2_client_request_cancel(request);
    return result;
  }
  client->active_request = request;
  aud_log(log_of(client), AUD_LOGLEVEL_DEBUG, "%s: Sent request, request id is %p\n", __func__,
          static_cast<void *>(request));
  return AUD_SUCCESS;
}

int cmm_client_get_connection_state(const cmm_client *client) {
  return client != nullptr ? client->state : CMM_CLIENT_CONNECTION_STATE_DISCONNECTED;
}

int cmm_client_has_active_request(const cmm_client *client) {
  return client != nullptr && client->active_request != nullptr ? 1 : 0;
}

void *cmm_client_get_context(const cmm_client *client) {
  return client != nullptr ? client->context : nullptr;
}

void cmm_client_set_context(cmm_client *client, void *context) {
  if (client != nullptr) {
    client->context = context;
  }
}

void cmm_client_set_event_cb(cmm_client *client, cmm_client_event_fn callback) {
  if (client != nullptr) {
    client->callback = callback;
  }
}

const cmm_process *cmm_client_get_process(const cmm_client *client) {
  return client != nullptr ? &client->process : nullptr;
}

// Null until the record has arrived and again after the link is lost. The pointer leads into the
// client, so later events change what it shows; copy what must be kept.
const cmm_info *cmm_client_get_system_info(const cmm_client *client) {
  return client != nullptr && (client->valid & kValidInfo) ? &client->info : nullptr;
}

const cmm_options *cmm_client_get_system_options(const cmm_client *client) {
  return client != nullptr && (client->valid & kValidOptions) ? &client->options : nullptr;
}

const cmm_state *cmm_client_get_system_state(const cmm_client *client) {
  return client != nullptr && (client->valid & kValidState) ? &client->state_record : nullptr;
}

cmm_config *cmm_client_get_temp_config(cmm_client *client) {
  return client != nullptr ? &client->temp_config : nullptr;
}

}  // extern "C"
