/*
 * Carries ARCP requests inside DDP messages and sorts the DDP messages that come back. Outgoing
 * requests are wrapped and sent through the DDP endpoint of the set's component, while name
 * lookups go to a lookup table that the domain owns. Incoming messages are split by opcode: lookup
 * traffic goes to that table, and ARCP responses go to the device set as either a relayed message
 * or an error. The DDP request id sent with a request is what ties a later error status back to
 * it.
 */
#include "dr_domain.h"

#include "aud_log.h"
#include "dapi_ddp_component.h"
#include "ddp_packet.h"
#include "dr_devices_internal.h"

#include <cstring>
#include <new>

const char k_arcp_service_type[] = DDP_LOOKUP_SERVICE_TYPE_ARCP;

// Owns lookups only; env and set are borrowed and must outlive the domain.
struct routing_domain {
  uint16_t next_request_id = 1;
  aud_env *env = nullptr;
  dr_devices *set = nullptr;
  dapi_domain_lookup *lookups = nullptr;
  uint16_t max_packet_size = ROUTING_DOMAIN_MAX_PACKET_SIZE;
};

namespace {

bool is_lookup_opcode(uint16_t opcode) {
  return opcode == DDP_OP_DEVICE_LOOKUP_REGISTER || opcode == DDP_OP_DEVICE_LOOKUP_DEREGISTER ||
         opcode == DDP_OP_DEVICE_LOOKUP_UPDATE;
}

}  // namespace

extern "C" {

// The caller's pointer is nulled first and filled only once the lookup table exists, so a failure
// never hands out a half-built domain.
aud_error_t routing_domain_new(dr_devices *set, routing_domain **out) {
  if (set == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  auto *domain = new (std::nothrow) routing_domain;
  if (domain == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  domain->env = dr_devices_get_env(set);
  domain->set = set;
  aud_error_t result = dapi_domain_lookup_new(domain->env, dr_devices_get_component(set), &domain->lookups);
  if (result != AUD_SUCCESS) {
    delete domain;
    return result;
  }
  *out = domain;
  return AUD_SUCCESS;
}

void routing_domain_delete(routing_domain *domain) {
  if (domain == nullptr) {
    return;
  }
  dapi_domain_lookup_delete(domain->lookups);
  delete domain;
}

uint16_t routing_domain_get_max_packet_size(const routing_domain *domain) {
  return domain != nullptr ? domain->max_packet_size : 0;
}

// Skips 0 when wrapping, so 0 can only mean a null domain. Nothing checks whether an id is still
// in use; after 65535 calls the numbers repeat.
uint16_t routing_domain_client_get_ddp_request_id(routing_domain *domain) {
  if (domain == nullptr) {
    return 0;
  }
  const uint16_t id = domain->next_request_id;
  domain->next_request_id = id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
  return id;
}

// The packet is prepared for the address, given a request head and filled with the ARCP bytes, in
// that order. The first step that fails skips the rest, so an incomplete packet is never sent, and
// its error is returned. Success means only that the packet was handed over; the answer arrives
// through routing_domain_handle_receive_msg.
aud_error_t routing_domain_send_device_request(routing_domain *domain, ddp_domain_routing_address address,
                                               uint16_t ddp_request_id, const uint8_t *arcp,
                                               uint16_t length) {
  if (domain == nullptr || arcp == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dapi_ddp_component *endpoint = dapi_component_get_ddp_component(dr_devices_get_component(domain->set));
  if (endpoint == nullptr) {
    return AUD_ERR_INVALIDSTATE;
  }
  ddp_packet_write_info packet{};
  ddp_message_write_info message{};
  aud_error_t result = dapi_ddp_component__init_packet_to_address(endpoint, &packet, address);
  if (result == AUD_SUCCESS) {
    result = ddp_packet_allocate_request_head(&packet, &message, DDP_OP_ARCP, ddp_request_id);
  }
  if (result == AUD_SUCCESS) {
    result = ddp_domain_write_arcp_message(&message, arcp, length);
  }
  if (result == AUD_SUCCESS) {
    result = dapi_ddp_component__send_packet(endpoint, &packet);
  }
  return result;
}

aud_error_t routing_domain_lookup_device_with_name(routing_domain *domain, dr_device *device,
                                                   dapi_domain_lookup_record_fn on_record,
                                                   dapi_domain_lookup_closed_fn on_closed, const char *name,
                                                   uint32_t *lookup_id) {
  if (domain == nullptr || name == nullptr || lookup_id == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A longer name is refused rather than cut: a cut name may be another device's.
  const size_t length = strnlen(name, DDP_LOOKUP_NAME_SIZE);
  // strnlen returns the full DDP_LOOKUP_NAME_SIZE when it finds no terminator within it, so the
  // longest accepted name is one character shorter.
  if (length == 0 || length >= DDP_LOOKUP_NAME_SIZE) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Zeroing matters: the copy below leaves out the terminator, and the zeroed bytes supply it.
  ddp_domain_device_lookup_query query{};
  query.domain = dr_devices_get_domain_uuid(domain->set);
  query.flags = DDP_DEVICE_LOOKUP_FLAG_NAME;
  std::memcpy(query.name, name, length);
  aud_error_t result =
      dapi_domain_lookup_register_lookup(domain->lookups, device, on_record, on_closed, &query);
  // The id comes back in the query and is what routing_domain_cancel_lookup takes; on failure the
  // caller's variable is untouched.
  if (result == AUD_SUCCESS) {
    *lookup_id = query.lookup_id;
  }
  return result;
}

aud_error_t routing_domain_cancel_lookup(routing_domain *domain, uint32_t lookup_id) {
  if (domain == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return dapi_domain_lookup_deregister_lookup(domain->lookups, lookup_id);
}

// Status 0 would also fall into the default and become AUD_ERR_SYSTEM, so the caller must handle
// success before asking.
aud_error_t routing_domain_ddp_status_to_error(uint16_t status) {
  switch (status) {
    case 2:
    case 3:
      return AUD_ERR_INVALIDPARAMETER;
    case 5:
      return AUD_ERR_INVALIDDATA;
    case 6:
      return AUD_ERR_POLICY;
    default:
      return AUD_ERR_SYSTEM;
  }
}

void routing_domain_handle_receive_msg(routing_domain *domain,
                                       const dapi_ddp_component__on_recv_msg *received) {
  if (domain == nullptr || received == nullptr) {
    return;
  }
  // The opcode decides who parses the body, so a message that is neither lookup nor ARCP is
  // dropped unread.
  const uint16_t opcode = received->message.opcode;
  if (is_lookup_opcode(opcode)) {
    dapi_domain_lookup_process_message(domain->lookups, received);
    return;
  }
  if (opcode != DDP_OP_ARCP) {
    return;
  }
  uint16_t status = 0;
  uint16_t request_id = 0;
  const uint8_t *arcp = nullptr;
  uint16_t arcp_length = 0;
  // A response that cannot be read is dropped without telling the set, because no request id can
  // be relied on.
  if (ddp_domain_read_arcp_response(&received->message, &status, &request_id, &arcp, &arcp_length) !=
      AUD_SUCCESS) {
    return;
  }
  // A success is passed on without the DDP request id, leaving the set to work from the ARCP bytes
  // and the routing headers. A failure is reported by that id alone: status 6, for example,
  // reaches the set as AUD_ERR_POLICY for request_id.
  if (status == 0) {
    // The set drops a relayed message shorter than its header or than its own DGCP size.
    if (arcp != nullptr && arcp_length != 0) {
      dr_devices_process_domain_message(domain->set, arcp, arcp_length, received->headers);
    }
    return;
  }
  dr_devices_process_domain_error(domain->set, request_id, routing_domain_ddp_status_to_error(status));
}

}  // extern "C"
