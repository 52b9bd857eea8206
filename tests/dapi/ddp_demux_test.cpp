// Component endpoints and the demultiplexer: stamping, routing and the message walk.
#include "dapi_ddp_component.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so expected packets can be written as a header followed by messages.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a header with a destination and a source. Both must be exactly six bytes: 8 + 2 + 6 + 2 +
// 6 gives 24, the 0x18 fixed in the second byte, and another size would make that length wrong.
Bytes domain_header(uint8_t direction, Bytes destination, Bytes source) {
  return cat({{0x00, 0x18, 0x00, 0x01, 0x10, 0x00, direction, 0x08},
              {0x08, 0x40},
              destination,
              {0x08, 0x41},
              source});
}

// A message of 12 bytes, as its second byte says. Opcode and request id are written high byte
// first, so 0x2012 becomes 0x20, 0x12.
Bytes message(uint16_t opcode, uint16_t request_id) {
  return {0x00, 0x0c, uint8_t(opcode >> 8),     uint8_t(opcode),     0x00, 0x04,
          0x00, 0x00, uint8_t(request_id >> 8), uint8_t(request_id), 0x00, 0x00};
}

// The Domain Manager's address: four bytes of device id, all ones, then component 0.
const Bytes kDdm{0xff, 0xff, 0xff, 0xff, 0x00, 0x00};

// What one callback saw. The two pointers refer to objects that live only during the inbound call,
// so tests compare their addresses and never follow them.
struct Received {
  uint16_t opcode;
  uint16_t request_id;
  const ddp_packet_read_info *packet;
  const dpp_domain_packet_read_routing_headers *headers;
};

// Stands in for the demultiplexer's surroundings: the map answers its component lookups, sent_
// collects what it sends, and received_ collects what the endpoints are given.
class DdpDemux : public ::testing::Test {
 protected:
  void SetUp() override {
    demux_ = dapi_ddp_demux__alloc();
    ASSERT_NE(nullptr, demux_);
    // The demultiplexer works in this buffer and does not own it, so the buffer is a fixture
    // member that lives longer than the demultiplexer.
    ASSERT_EQ(AUD_SUCCESS, dapi_ddp_demux__init(demux_, send_buffer_, sizeof send_buffer_));
    // Id 1 belongs to the demultiplexer itself, so tests use other ids for their endpoints.
    dapi_ddp_demux__config_set_component_id(demux_, 1);
    dapi_ddp_demux__set_get_component(demux_, &DdpDemux::lookup, nullptr, this);
    dapi_ddp_demux__set_on_send_packet(demux_, &DdpDemux::send, this);
  }
  void TearDown() override {
    // The endpoints were created on the demultiplexer, so they are deleted before it is freed. A
    // test that deletes one itself must also take it out of the map.
    for (auto &[id, ep] : endpoints_)
      dapi_ddp_component__delete(ep);
    dapi_ddp_demux__free(demux_);
  }

  // Creates an endpoint and registers it in the map, which is what makes it reachable for inbound
  // packets. Using an id twice would replace the map's entry and lose the first endpoint.
  dapi_ddp_component *endpoint(uint16_t id, bool with_callback = true) {
    dapi_ddp_component *ep = dapi_ddp_component__new(demux_, id);
    if (with_callback)
      dapi_ddp_component__set_on_recv_msg(ep, &DdpDemux::on_message, this);
    endpoints_[id] = ep;
    return ep;
  }

  // Parses the bytes and hands them to the demultiplexer. A parse error is returned as it is, so a
  // test sees one result for both stages.
  aud_error_t inbound(const Bytes &bytes) {
    ddp_packet_read_info pr;
    const aud_error_t r = ddp_packet_init_read(&pr, bytes.data(), bytes.size());
    return r != AUD_SUCCESS ? r : dapi_ddp_demux__process_inbound_packet(demux_, &pr);
  }

  static dapi_ddp_component *lookup(void *self, uint16_t id) {
    auto &eps = static_cast<DdpDemux *>(self)->endpoints_;
    auto it = eps.find(id);
    // Null tells the demultiplexer that the component is unknown, which it reports as
    // AUD_ERR_NOTFOUND.
    return it == eps.end() ? nullptr : it->second;
  }
  static aud_error_t send(void *self, const uint8_t *bytes, size_t length) {
    // Copies the bytes, because the next packet is built in the same send buffer.
    static_cast<DdpDemux *>(self)->sent_.emplace_back(bytes, bytes + length);
    return AUD_SUCCESS;
  }
  static void on_message(void *self, const dapi_ddp_component__on_recv_msg *rx) {
    auto *t = static_cast<DdpDemux *>(self);
    uint16_t id = 0;
    ddp_message_read_request_id(dapi_ddp_component__on_recv_msg_get_message(rx), &id);
    // Recorded before the test's hook runs, because the hook may delete the endpoint that this
    // message came through.
    t->received_.push_back(
        {rx->message.opcode, id, dapi_ddp_component__on_recv_msg_get_packet(rx), rx->headers});
    if (t->on_message_)
      t->on_message_(rx);
  }

  uint8_t send_buffer_[1500];
  dapi_ddp_demux *demux_ = nullptr;
  std::map<uint16_t, dapi_ddp_component *> endpoints_;
  std::vector<Bytes> sent_;
  std::vector<Received> received_;
  std::function<void(const dapi_ddp_component__on_recv_msg *)> on_message_;
};

TEST_F(DdpDemux, RequestToTheDomainManagerCarriesTheSender) {
  dapi_ddp_component *ep = endpoint(7);
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_component__init_packet_to_ddm(ep, &pw));
  // The packet is built directly in the demultiplexer's buffer, so only one outbound packet can be
  // under construction at a time.
  EXPECT_EQ(send_buffer_, pw.buf);
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 0x2012, 4));
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_component__send_packet(ep, &pw));
  ASSERT_EQ(1u, sent_.size());
  // The sender appears as device 0 with component 7, the endpoint's own id, although the test
  // never set a source.
  EXPECT_EQ(cat({domain_header(0x02, kDdm, {0, 0, 0, 0, 0x00, 0x07}), message(0x2012, 4)}), sent_[0]);
}

TEST_F(DdpDemux, RequestToAnAddress) {
  dapi_ddp_component *ep = endpoint(3);
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  // Device and component are written high byte first: 0x0a0b0c0d and 0x0102 become the bytes 0a 0b
  // 0c 0d 01 02 expected below.
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_component__init_packet_to_address(ep, &pw, {0x0a0b0c0d, 0x0102}));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 0x2004, 9));
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_component__send_packet(ep, &pw));
  EXPECT_EQ(cat({domain_header(0x02, {0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x02}, {0, 0, 0, 0, 0x00, 0x03}),
                 message(0x2004, 9)}),
            sent_.at(0));
}

TEST_F(DdpDemux, OutboundRefusals) {
  dapi_ddp_component *ep = endpoint(3);
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  // A request whose source names another component.
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_demux__init_packet(demux_, &pw, nullptr));
  // The source names component 4, while the packet is sent through endpoint 3.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_write_add_destination_with_source(&pw, {DDP_DEVICE_ID_DDM, 0}, {0, 4}));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 1, 1));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, dapi_ddp_component__send_packet(ep, &pw));
  // A packet without a source.
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_demux__init_packet(demux_, &pw, nullptr));
  uint8_t *ext;
  // Adds only the destination, so the check for a source is what refuses the packet.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_insert_hdr_extension(pw.buf, DDP_HEADER_EXTENSION_DESTINATION, 8, &ext));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, dapi_ddp_component__send_packet(ep, &pw));
  // No destination.
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_demux__init_packet(demux_, &pw, nullptr));
  // A missing destination has its own code, unlike the source errors above.
  EXPECT_EQ(AUD_ERR_NOTFOUND, dapi_ddp_component__send_packet(ep, &pw));
  // No send callback.
  dapi_ddp_demux__set_on_send_packet(demux_, nullptr, nullptr);
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_component__init_packet_to_ddm(ep, &pw));
  EXPECT_EQ(AUD_ERR_NOTINITIALISED, dapi_ddp_component__send_packet(ep, &pw));
  // None of the refused packets got as far as the send callback.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(DdpDemux, ReplyBuiltInsideTheReceiveCallbackIsNotRestamped) {
  endpoint(7);
  on_message_ = [&](const dapi_ddp_component__on_recv_msg *rx) {
    ddp_packet_write_info pw;
    ddp_message_write_info mw;
    // Takes the reply's addresses from the received message, with source and destination
    // exchanged.
    ASSERT_EQ(AUD_SUCCESS, dapi_ddp_component__on_recv_msg_init_response_packet(rx, &pw));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_response_head(&pw, &mw, rx->message.opcode, 0x55));
    // Sending works while the inbound packet is still being walked, and the reply has been passed
    // on by the time the inbound call returns. A failed assertion in this lambda leaves only the
    // lambda; the check on sent_ then fails as well.
    ASSERT_EQ(AUD_SUCCESS,
              dapi_ddp_component__send_packet(dapi_ddp_component__on_recv_msg_get_client(rx), &pw));
  };
  // The Domain Manager pushes a request to device 0x20, component 7.
  ASSERT_EQ(AUD_SUCCESS,
            inbound(cat({domain_header(0x02, {0, 0, 0, 0x20, 0x00, 0x07}, kDdm), message(0x2013, 0x55)})));
  ASSERT_EQ(1u, sent_.size());
  // Source is the request's destination, component 7 as it was; no stamping for responses.
  EXPECT_EQ(cat({domain_header(0x03, kDdm, {0, 0, 0, 0x20, 0x00, 0x07}), message(0x2013, 0x55)}), sent_[0]);
}

TEST_F(DdpDemux, ResponsesKeepTheirSource) {
  dapi_ddp_component *ep = endpoint(7);
  // A request whose destination names component 0 and another device: the reply's source.
  const Bytes request = cat({domain_header(0x02, {0, 0, 0, 0x20, 0x00, 0x00}, kDdm), message(0x2013, 1)});
  ddp_packet_read_info pr;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, request.data(), request.size()));
  // The reply's addresses are taken from these extensions, so they are read from the request
  // before the response packet is set up.
  ddp_domain_routing_extensions ext;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_packet_get_routing_extensions(&pr, &ext));
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_component__init_packet_response(ep, &pw, &ext));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_response_head(&pw, &mw, 0x2013, 1));
  // The source names component 0 and not endpoint 7. A request with a foreign source is refused,
  // but a response passes with its source unchanged.
  ASSERT_EQ(AUD_SUCCESS, dapi_ddp_component__send_packet(ep, &pw));
  EXPECT_EQ(cat({domain_header(0x03, kDdm, {0, 0, 0, 0x20, 0x00, 0x00}), message(0x2013, 1)}), sent_.at(0));
}

TEST_F(DdpDemux, InboundRouting) {
  endpoint(5);
  const Bytes m = message(0x2003, 1);
  // Each case sends the same message under a different header, so only the addressing decides the
  // result. A packet for the demultiplexer's own id 1 succeeds but reaches no endpoint, which is
  // why result and delivery count are listed separately.
  const struct {
    const char *what;
    Bytes bytes;
    aud_error_t expected;
    size_t delivered;
  } cases[] = {
      {"to component 5", cat({domain_header(0x02, {0, 0, 0, 9, 0x00, 0x05}, kDdm), m}), AUD_SUCCESS, 1},
      {"to the demultiplexer", cat({domain_header(0x02, {0, 0, 0, 9, 0x00, 0x01}, kDdm), m}), AUD_SUCCESS, 0},
      {"to an unknown component", cat({domain_header(0x02, {0, 0, 0, 9, 0x00, 0x06}, kDdm), m}),
       AUD_ERR_NOTFOUND, 0},
      {"to component 0", cat({domain_header(0x02, {0, 0, 0, 9, 0x00, 0x00}, kDdm), m}), AUD_ERR_INVALIDDATA,
       0},
      {"to component 0xffff", cat({domain_header(0x02, {0, 0, 0, 9, 0xff, 0xff}, kDdm), m}),
       AUD_ERR_INVALIDDATA, 0},
      {"to device 0", cat({domain_header(0x02, {0, 0, 0, 0, 0x00, 0x05}, kDdm), m}), AUD_ERR_INVALIDDATA, 0},
      {"without a source",
       cat({{0x00, 0x10, 0x00, 0x01, 0x10, 0x00, 0x02, 0x08, 0x08, 0x40, 0, 0, 0, 9, 0x00, 0x05}, m}),
       AUD_ERR_INVALIDDATA, 0},
      {"without extensions", cat({{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00}, m}), AUD_ERR_NOTFOUND, 0},
  };
  for (const auto &c : cases) {
    // Cleared for each case, so the count below belongs to that case alone.
    received_.clear();
    EXPECT_EQ(c.expected, inbound(c.bytes)) << c.what;
    EXPECT_EQ(c.delivered, received_.size()) << c.what;
  }
}

TEST_F(DdpDemux, MessagesOfOnePacketArriveInOrder) {
  endpoint(5);
  ASSERT_EQ(AUD_SUCCESS, inbound(cat({domain_header(0x03, {0, 0, 0, 9, 0x00, 0x05}, kDdm), message(0x2002, 1),
                                      message(0x2010, 2), message(0x2011, 3)})));
  ASSERT_EQ(3u, received_.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i + 1, received_[i].request_id);
    // Equal addresses show that all three callbacks share one parsed packet and one set of routing
    // headers.
    EXPECT_EQ(received_[0].packet, received_[i].packet);
    EXPECT_EQ(received_[0].headers, received_[i].headers);
  }
  EXPECT_EQ(0x2002, received_[0].opcode);
  EXPECT_EQ(0x2010, received_[1].opcode);
  EXPECT_EQ(0x2011, received_[2].opcode);
}

TEST_F(DdpDemux, EndpointDeletedInsideTheCallbackEndsTheWalk) {
  endpoint(5);
  on_message_ = [this](const dapi_ddp_component__on_recv_msg *rx) {
    // The endpoint is deleted while the demultiplexer is still inside its callback, so the walk
    // must not touch it afterwards.
    dapi_ddp_component__delete(dapi_ddp_component__on_recv_msg_get_client(rx));
    // Removes the dangling pointer, so that TearDown does not delete the endpoint a second time.
    endpoints_.erase(5);
  };
  // Ending early counts as success, although the second and third messages are dropped.
  EXPECT_EQ(AUD_SUCCESS, inbound(cat({domain_header(0x03, {0, 0, 0, 9, 0x00, 0x05}, kDdm), message(0x2002, 1),
                                      message(0x2010, 2), message(0x2011, 3)})));
  ASSERT_EQ(1u, received_.size());
  EXPECT_EQ(0x2002, received_[0].opcode);
}

TEST_F(DdpDemux, ReceiveCallbackRemovedInsideTheCallbackEndsTheWalk) {
  dapi_ddp_component *ep = endpoint(5);
  on_message_ = [ep](const dapi_ddp_component__on_recv_msg *) {
    // The endpoint stays alive and registered here, so it is the missing callback that ends the
    // walk.
    dapi_ddp_component__set_on_recv_msg(ep, nullptr, nullptr);
  };
  // Success, because one message was delivered; an endpoint that has no callback from the start
  // gives AUD_ERR_DONE instead.
  EXPECT_EQ(AUD_SUCCESS, inbound(cat({domain_header(0x03, {0, 0, 0, 9, 0x00, 0x05}, kDdm), message(0x2002, 1),
                                      message(0x2010, 2)})));
  EXPECT_EQ(1u, received_.size());
}

TEST_F(DdpDemux, BadSecondMessageEndsTheWalkAfterTheFirst) {
  endpoint(5);
  Bytes bad = message(0x2010, 2);
  bad[1] = 0x10;  // claims 16 bytes where 12 remain
  // Messages are checked as the walk reaches them, so the first is already delivered when the
  // error is returned, and a receiver cannot take delivery as a sign that the whole packet was
  // valid.
  EXPECT_EQ(AUD_ERR_INVALIDDATA,
            inbound(cat({domain_header(0x03, {0, 0, 0, 9, 0x00, 0x05}, kDdm), message(0x2002, 1), bad})));
  ASSERT_EQ(1u, received_.size());
  EXPECT_EQ(0x2002, received_[0].opcode);
}

TEST_F(DdpDemux, EndpointWithoutReceiveCallback) {
  endpoint(5, false);
  // A code of its own keeps a component that is not listening apart from an unknown one, which
  // gives AUD_ERR_NOTFOUND.
  EXPECT_EQ(AUD_ERR_DONE,
            inbound(cat({domain_header(0x03, {0, 0, 0, 9, 0x00, 0x05}, kDdm), message(0x2002, 1)})));
}

TEST_F(DdpDemux, NoLookupCallback) {
  endpoint(5);
  // Endpoint 5 still exists, but without the lookup the demultiplexer cannot find it and reports
  // it like an unknown component.
  dapi_ddp_demux__set_get_component(demux_, nullptr, nullptr, nullptr);
  EXPECT_EQ(AUD_ERR_NOTFOUND,
            inbound(cat({domain_header(0x03, {0, 0, 0, 9, 0x00, 0x05}, kDdm), message(0x2002, 1)})));
  // A null buffer is refused even when a nonzero size comes with it.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dapi_ddp_demux__init(demux_, nullptr, 10));
}

}  // namespace
