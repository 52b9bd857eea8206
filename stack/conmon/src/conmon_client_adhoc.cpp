// The ConMon client's ad-hoc part: registrations, subscriptions and control
// messages as IPC requests to the local ConMon server, and CLEAR_REMOTE when
// the client leaves the ad-hoc domain.
#include <new>

#include "aud_log.h"
#include "conmon_client_internal.h"

// Turns each client operation into one IPC request: a conmon_ipc_write function fills the client's
// single request_buffer, and send() hands that buffer to the local connection together with the
// response callback. Because the buffer is shared, a request has to be written and sent as a pair
// before the next one is written. The object only borrows its client and local pointers, so both
// must outlive it. On leaving the ad-hoc domain, conmon_client_adhoc_on_domain_changing has to run
// while the client still counts as ad-hoc, or it does nothing.
struct conmon_client_adhoc {
  conmon_client *client;
  conmon_client_local *local;
};

namespace {

// Takes the writer's result as written, so that callers can pass it on unchecked: a failed write
// is returned here and the half-built buffer does not go out. The fn argument is only the name
// shown in the log line.
aud_error_t send(conmon_client_adhoc *adhoc, conmon_client_response_fn response_fn,
                 conmon_client_request_id *request_id, aud_error_t written, const char *fn,
                 const aud_utime_t *timeout = nullptr) {
  if (written != AUD_SUCCESS)
    return written;
  aud_error_t result = conmon_client_local_send_message_with_handler(adhoc->local, response_fn, request_id,
                                                                     adhoc->client->request_buffer, timeout);
  // A failed send is logged at debug level only; the caller learns of it from the return value.
  if (result != AUD_SUCCESS) {
    aud_errbuf_t buf;
    aud_log(conmon_client_log(adhoc->client), AUD_LOGLEVEL_DEBUG, "%s: error sending message: %s", fn,
            aud_error_message(result, buf));
  }
  return result;
}

// Read from the configuration at each request, so a changed IPC version applies from the next
// request on.
uint16_t version(const conmon_client_adhoc *adhoc) {
  return adhoc->client->config.ipc_version;
}

}  // namespace

// Writes to out only on success; when memory runs out the caller's pointer keeps its old value.
aud_error_t conmon_client_adhoc_new(conmon_client *client, conmon_client_local *local,
                                    conmon_client_adhoc **out) {
  auto *adhoc = new (std::nothrow) conmon_client_adhoc();
  if (adhoc == nullptr)
    return AUD_ERR_NOMEMORY;
  adhoc->client = client;
  adhoc->local = local;
  *out = adhoc;
  return AUD_SUCCESS;
}

// Frees the small object alone; the client and the local connection belong to others.
void conmon_client_adhoc_delete(conmon_client_adhoc *adhoc) {
  delete adhoc;
}

// Control messages are registered as a monitoring registration with the control channel type,
// direction 1 and port 0.
aud_error_t conmon_client_adhoc_register_control_messages(conmon_client_adhoc *adhoc,
                                                          conmon_client_response_fn response_fn,
                                                          conmon_client_request_id *request_id,
                                                          int do_register) {
  return conmon_client_adhoc_register_monitoring_messages(adhoc, response_fn, request_id,
                                                          CONMON_CHANNEL_TYPE_CONTROL, 1, 0, do_register);
}

aud_error_t conmon_client_adhoc_register_monitoring_messages(conmon_client_adhoc *adhoc,
                                                             conmon_client_response_fn response_fn,
                                                             conmon_client_request_id *request_id,
                                                             uint16_t type, uint16_t direction, uint16_t port,
                                                             int do_register) {
  // The port matters only when registering; a deregistration is written with port 0, whatever the
  // caller passed.
  aud_error_t written = conmon_ipc_write_register_messages_request(
      adhoc->client->request_buffer, version(adhoc), 0, do_register, type, direction, do_register ? port : 0);
  return send(adhoc, response_fn, request_id, written, "conmon_client_adhoc_register_monitoring_messages");
}

aud_error_t conmon_client_adhoc_subscribe(conmon_client_adhoc *adhoc, conmon_client_response_fn response_fn,
                                          conmon_client_request_id *request_id, uint16_t type,
                                          const char *name, uint16_t port, int subscribe) {
  uint8_t *buffer = adhoc->client->request_buffer;
  // An unsubscribe request likewise carries port 0, so type and name alone tell which subscription
  // ends.
  aud_error_t written = subscribe
                            ? conmon_ipc_write_subscribe_request(buffer, version(adhoc), 0, type, name, port)
                            : conmon_ipc_write_unsubscribe_request(buffer, version(adhoc), 0, type, name, 0);
  return send(adhoc, response_fn, request_id, written, "conmon_client_adhoc_subscribe");
}

aud_error_t conmon_client_adhoc_send_control_message(
    conmon_client_adhoc *adhoc, conmon_client_response_fn response_fn, conmon_client_request_id *request_id,
    const char *target, uint16_t message_class, const conmon_vendor_id_t *vendor_id,
    const conmon_message_body_t *body, uint16_t body_size, const aud_utime_t *timeout) {
  // The time-out is used twice: it is written into the request here, and it is passed to send()
  // below for the wait on the response.
  aud_error_t written = conmon_ipc_write_send_message(adhoc->client->request_buffer, version(adhoc), 0,
                                                      CONMON_CHANNEL_TYPE_CONTROL, timeout, target,
                                                      message_class, vendor_id, body, body_size);
  return send(adhoc, response_fn, request_id, written, "conmon_client_adhoc_send_control_message", timeout);
}

void conmon_client_adhoc_on_domain_changing(conmon_client_adhoc *adhoc) {
  // Outside the ad-hoc domain there is no CLEAR_REMOTE to send.
  if (!conmon_client_domain_is_adhoc(adhoc->client))
    return;
  uint8_t *buffer = adhoc->client->request_buffer;
  conmon_ipc_write_simple_request(buffer, version(adhoc), 0, CONMON_IPC_OPCODE_CLEAR_REMOTE);
  // Sent without a response handler, so no request id is given out and failure shows up only in
  // the log.
  aud_error_t result = conmon_client_local_send_message(adhoc->local, buffer, 1);
  if (result != AUD_SUCCESS) {
    aud_errbuf_t buf;
    aud_log(conmon_client_log(adhoc->client), AUD_LOGLEVEL_DEBUG,
            "%s: error sending CLEAR_REMOTE message: %s", "conmon_client_adhoc_on_domain_changing",
            aud_error_message(result, buf));
  }
}

// Nothing is left to do once the domain has changed; the work is done in the changing step.
void conmon_client_adhoc_on_domain_changed(conmon_client_adhoc *) {}
