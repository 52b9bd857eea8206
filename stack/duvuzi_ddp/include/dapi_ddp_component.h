/*
 * DDP endpoints of components and the DDP demultiplexer of a dapi.
 *
 * Every component talks DDP through its own endpoint (dapi_ddp_component):
 * the endpoint starts outgoing domain packets (to the Domain Manager, to any
 * routing address, or back to the sender of a received message), sends them,
 * and hands each message of an inbound packet to the client's receive
 * callback. All endpoints of a dapi share one demultiplexer, which builds
 * every outgoing packet in the dapi's one send buffer, stamps the sending
 * component's id into requests, passes finished packets to its send callback
 * (the domain handler) and routes inbound packets to the endpoint of the
 * component they are addressed to.
 *
 * Because all packets are built in the one send buffer, a packet must be
 * finished and sent before the next is started; a reply built inside a
 * receive callback is safe, since the received packet is another buffer.
 *
 * Wiring (done by the dapi):
 *
 *   dapi_ddp_demux *demux = dapi_ddp_demux__alloc();
 *   dapi_ddp_demux__init(demux, send_buffer, 1500);
 *   dapi_ddp_demux__config_set_component_id(demux, 1);
 *   dapi_ddp_demux__set_get_component(demux, endpoint_by_id, NULL, ctx);
 *   dapi_ddp_demux__set_on_send_packet(demux, send_to_domain_manager, ctx);
 *   ... for each received DDP packet: ddp_packet_init_read, then
 *   dapi_ddp_demux__process_inbound_packet(demux, &packet);
 */
#ifndef DAPI_DDP_COMPONENT_H
#define DAPI_DDP_COMPONENT_H

#include "aud_error.h"
#include "ddp_domain.h"
#include "ddp_packet.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dapi_ddp_component dapi_ddp_component;
typedef struct dapi_ddp_demux dapi_ddp_demux;

/* One message of an inbound packet, handed to the receive callback; lives only during the callback. */
typedef struct dapi_ddp_component__on_recv_msg {
  dapi_ddp_component *component;
  const ddp_packet_read_info *packet;
  const dpp_domain_packet_read_routing_headers *headers;
  ddp_message_read_info message;
} dapi_ddp_component__on_recv_msg;

typedef void (*dapi_ddp_component__on_recv_msg_fn)(void *context,
                                                   const dapi_ddp_component__on_recv_msg *received);
/* Stored for the endpoint's client; the demultiplexer raises no endpoint events. */
typedef void (*dapi_ddp_component__on_event_fn)(void *context, uint32_t event);

typedef dapi_ddp_component *(*dapi_ddp_demux_get_component_fn)(void *context, uint16_t component_id);
typedef aud_error_t (*dapi_ddp_demux_send_packet_fn)(void *context, const uint8_t *bytes, size_t length);

/* ---- Endpoints ---- */

/* An endpoint bound to the demultiplexer under component_id; null when out of memory. */
dapi_ddp_component *dapi_ddp_component__new(dapi_ddp_demux *demux, uint16_t component_id);
void dapi_ddp_component__delete(dapi_ddp_component *component);
/* The id a demultiplexed endpoint stamps into its requests; follows its component's id. */
void dapi_ddp_component__set_component_id(dapi_ddp_component *component, uint16_t component_id);

void dapi_ddp_component__set_on_recv_msg(dapi_ddp_component *component, dapi_ddp_component__on_recv_msg_fn fn,
                                         void *context);
void dapi_ddp_component__set_on_event(dapi_ddp_component *component, dapi_ddp_component__on_event_fn fn,
                                      void *context);

/* A request packet to the Domain Manager (device 0xFFFFFFFF, component 0), in the send buffer. */
aud_error_t dapi_ddp_component__init_packet_to_ddm(dapi_ddp_component *component,
                                                   ddp_packet_write_info *packet);
aud_error_t dapi_ddp_component__init_packet_to_address(dapi_ddp_component *component,
                                                       ddp_packet_write_info *packet,
                                                       ddp_domain_routing_address address);
/* A response packet addressed back to the sender of a received packet. */
aud_error_t dapi_ddp_component__init_packet_response(dapi_ddp_component *component,
                                                     ddp_packet_write_info *packet,
                                                     const ddp_domain_routing_extensions *request);
aud_error_t dapi_ddp_component__send_packet(dapi_ddp_component *component, ddp_packet_write_info *packet);

/* The message walk of an inbound packet; AUD_ERR_DONE without a receive callback. */
aud_error_t dapi_ddp_component__on_inbound_packet(dapi_ddp_component *component,
                                                  const ddp_packet_read_info *packet,
                                                  const dpp_domain_packet_read_routing_headers *headers);
/* The same for a demultiplexed endpoint; AUD_ERR_INVALIDPARAMETER for any other. */
aud_error_t dapi_ddp_demux_component__on_inbound_packet(
    dapi_ddp_component *component, const ddp_packet_read_info *packet,
    const dpp_domain_packet_read_routing_headers *headers);

dapi_ddp_component *dapi_ddp_component__on_recv_msg_get_client(
    const dapi_ddp_component__on_recv_msg *received);
const ddp_packet_read_info *dapi_ddp_component__on_recv_msg_get_packet(
    const dapi_ddp_component__on_recv_msg *received);
const ddp_message_read_info *dapi_ddp_component__on_recv_msg_get_message(
    const dapi_ddp_component__on_recv_msg *received);
/* Starts the reply to a received message through the receiving endpoint. */
aud_error_t dapi_ddp_component__on_recv_msg_init_response_packet(
    const dapi_ddp_component__on_recv_msg *received, ddp_packet_write_info *packet);

/* ---- Demultiplexer ---- */

dapi_ddp_demux *dapi_ddp_demux__alloc(void);
void dapi_ddp_demux__free(dapi_ddp_demux *demux);
aud_error_t dapi_ddp_demux__init(dapi_ddp_demux *demux, uint8_t *send_buffer, size_t size);
void dapi_ddp_demux__config_set_component_id(dapi_ddp_demux *demux, uint16_t component_id);
uint16_t dapi_ddp_demux__get_component_id(const dapi_ddp_demux *demux);
/* reserved is kept for the caller and never used. */
void dapi_ddp_demux__set_get_component(dapi_ddp_demux *demux, dapi_ddp_demux_get_component_fn fn,
                                       void *reserved, void *context);
void dapi_ddp_demux__set_on_send_packet(dapi_ddp_demux *demux, dapi_ddp_demux_send_packet_fn fn,
                                        void *context);

/* A domain packet in the send buffer; a response addressed back when request extensions are given. */
aud_error_t dapi_ddp_demux__init_packet(dapi_ddp_demux *demux, ddp_packet_write_info *packet,
                                        const ddp_domain_routing_extensions *request);
aud_error_t dapi_ddp_demux__process_outbound_packet(dapi_ddp_demux *demux, ddp_packet_write_info *packet,
                                                    uint16_t sender_component_id);
aud_error_t dapi_ddp_demux__process_inbound_packet(dapi_ddp_demux *demux, const ddp_packet_read_info *packet);

#ifdef __cplusplus
}
#endif

#endif /* DAPI_DDP_COMPONENT_H */
