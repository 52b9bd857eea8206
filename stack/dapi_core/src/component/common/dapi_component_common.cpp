#include "core/dapi_core_internal.h"

void dapi_component_common::set_id(uint16_t id) {
  id_ = id;
  // The endpoint stamps this id into outgoing requests; a stale one would send the answers elsewhere.
  dapi_ddp_component__set_component_id(endpoint_.get(), id);
}

void dapi_component_common::set_callbacks(void *context, dapi_component_event_fn on_event,
                                          dapi_ddp_component__on_recv_msg_fn on_ddp_message) {
  context_ = context;
  on_event_ = on_event;
  dapi_ddp_component__set_on_recv_msg(endpoint_.get(), on_ddp_message, context);
}
