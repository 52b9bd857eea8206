// The ConMon client's domain part: operations through the Domain Manager.
// The part exists so that the client can follow domain events; its
// operations are not available yet and answer AUD_ERR_NOTSUPPORTED.
#include <new>

#include "conmon_client_internal.h"

struct conmon_client_domain {
  conmon_client *client;
};

aud_error_t conmon_client_domain_new(conmon_client *client, conmon_client_domain **out) {
  if (client == nullptr || out == nullptr)
    return AUD_ERR_INVALIDPARAMETER;
  auto *domain = new (std::nothrow) conmon_client_domain();
  if (domain == nullptr)
    return AUD_ERR_NOMEMORY;
  domain->client = client;
  *out = domain;
  return AUD_SUCCESS;
}

void conmon_client_domain_delete(conmon_client_domain *domain) {
  delete domain;
}

aud_error_t conmon_client_domain_send_control_message(conmon_client_domain *, conmon_client_response_fn,
                                                      conmon_client_request_id *, const char *, uint16_t,
                                                      const conmon_vendor_id_t *,
                                                      const conmon_message_body_t *, uint16_t,
                                                      const aud_utime_t *) {
  return AUD_ERR_NOTSUPPORTED;
}

aud_error_t conmon_client_domain_register_monitoring_messages(conmon_client_domain *,
                                                              conmon_client_response_fn,
                                                              conmon_client_request_id *, uint16_t, uint16_t,
                                                              uint16_t, int) {
  return AUD_ERR_NOTSUPPORTED;
}

aud_error_t conmon_client_domain_subscribe(conmon_client_domain *, conmon_client_response_fn,
                                           conmon_client_request_id *, uint16_t, const char *, uint16_t,
                                           int) {
  return AUD_ERR_NOTSUPPORTED;
}

void conmon_client_domain_on_domain_changing(conmon_client_domain *) {}
void conmon_client_domain_on_domain_changed(conmon_client_domain *) {}
void conmon_client_domain_on_ddm_connection(conmon_client_domain *, int) {}
