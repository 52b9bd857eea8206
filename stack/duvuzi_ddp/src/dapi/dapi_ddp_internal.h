// The endpoint classes behind the opaque dapi_ddp_component handle and the
// demultiplexer record. Private to this module.
#ifndef DUVUZI_DDP_DAPI_INTERNAL_H
#define DUVUZI_DDP_DAPI_INTERNAL_H

#include "dapi_ddp_component.h"

struct dapi_ddp_component {
  virtual ~dapi_ddp_component() = default;
  virtual void set_on_recv_msg(dapi_ddp_component__on_recv_msg_fn fn, void *context) = 0;
  virtual void set_on_event(dapi_ddp_component__on_event_fn fn, void *context) = 0;
  virtual aud_error_t send_packet(ddp_packet_write_info *packet) = 0;
  virtual aud_error_t init_packet_to_ddm(ddp_packet_write_info *packet) = 0;
  virtual aud_error_t init_packet_to_address(ddp_packet_write_info *packet,
                                             ddp_domain_routing_address address) = 0;
  virtual aud_error_t init_packet_response(ddp_packet_write_info *packet,
                                           const ddp_domain_routing_extensions *request) = 0;
  virtual aud_error_t on_inbound_packet(const ddp_packet_read_info *packet,
                                        const dpp_domain_packet_read_routing_headers *headers) = 0;
};

// Callbacks and the inbound message walk, common to every kind of endpoint.
class dapi_ddp_component_common : public dapi_ddp_component {
 public:
  ~dapi_ddp_component_common() override;
  void set_on_recv_msg(dapi_ddp_component__on_recv_msg_fn fn, void *context) override;
  void set_on_event(dapi_ddp_component__on_event_fn fn, void *context) override;
  aud_error_t init_packet_to_ddm(ddp_packet_write_info *packet) override;
  aud_error_t on_inbound_packet(const ddp_packet_read_info *packet,
                                const dpp_domain_packet_read_routing_headers *headers) override;

 private:
  dapi_ddp_component__on_recv_msg_fn on_recv_msg_ = nullptr;
  void *on_recv_msg_context_ = nullptr;
  dapi_ddp_component__on_event_fn on_event_ = nullptr;
  void *on_event_context_ = nullptr;
  // Points into the innermost message walk in progress, which must stop once a
  // receive callback has deleted this endpoint (its client going away).
  bool *deleted_during_walk_ = nullptr;
};

// An endpoint whose packets go through a demultiplexer under its component id.
class dapi_ddp_demux_component final : public dapi_ddp_component_common {
 public:
  dapi_ddp_demux_component(dapi_ddp_demux *demux, uint16_t component_id)
      : demux_(demux), component_id_(component_id) {}

  void set_component_id(uint16_t component_id) { component_id_ = component_id; }
  aud_error_t send_packet(ddp_packet_write_info *packet) override;
  aud_error_t init_packet_to_address(ddp_packet_write_info *packet,
                                     ddp_domain_routing_address address) override;
  aud_error_t init_packet_response(ddp_packet_write_info *packet,
                                   const ddp_domain_routing_extensions *request) override;

 private:
  dapi_ddp_demux *demux_;
  uint16_t component_id_;
};

struct dapi_ddp_demux {
  dapi_ddp_demux_get_component_fn get_component = nullptr;
  void *reserved = nullptr;
  void *get_component_context = nullptr;
  dapi_ddp_demux_send_packet_fn send_packet = nullptr;
  void *send_packet_context = nullptr;
  uint16_t component_id = 0;
  size_t send_buffer_size = 0;
  uint8_t *send_buffer = nullptr;
};

#endif
