// Domain packets and message bodies against bytes written by hand from their layouts.
#include "ddp_domain.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly pw.length bytes from the start of the buffer, so one comparison checks both the
// content and the length the writer has counted so far.
Bytes written(const ddp_packet_write_info &pw) {
  return Bytes(pw.buf, pw.buf + pw.length);
}

// Joins the parts in order. A test can then spell out a packet as header, head, body fields and
// heap, each on its own source line; an empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sixteen different, ascending bytes, so a swapped, shifted or dropped byte shows up in a
// comparison.
const Bytes kUuid{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                  0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// Fills the struct by raw copy, with no byte-order conversion. The tests that find kUuid unchanged
// in a message therefore show that the writers send the UUID in its memory order.
daved_domain_uuid uuid() {
  daved_domain_uuid u;
  std::memcpy(&u, kUuid.data(), 16);
  return u;
}

// A domain header (length 24) with the given direction and two routing extensions.
Bytes domain_header(uint8_t direction, Bytes destination, Bytes source) {
  // Each extension is a length byte of 8, a type byte (0x40 destination, 0x41 source) and a 6-byte
  // address. The 8 fixed bytes plus 2 * 8 give the header length 0x0018. Byte 7 is 0x08 when an
  // extension area follows at offset 8 and 0 when there is none.
  return cat({{0x00, 0x18, 0x00, 0x01, 0x10, 0x00, direction, 0x08},
              {0x08, 0x40},
              destination,
              {0x08, 0x41},
              source});
}

// Address layout: four device bytes, then two component bytes, both big-endian. This is
// DDP_DEVICE_ID_DDM with component 0.
const Bytes kToDdm{0xff, 0xff, 0xff, 0xff, 0x00, 0x00};

// Holds a packet under construction together with its buffer. pw and mw refer to positions inside
// buf, so use a Writer where it was built: a copy would still refer to the first object's buffer.
struct Writer {
  uint8_t buf[256];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;

  // The header must come first, because it reserves the area that the two addresses then fill.
  // Afterwards pw stands at 24 bytes with no message yet. EXPECT is used because the ASSERT macros
  // return from the function, which a constructor does not allow.
  Writer() {
    std::memset(buf, 0xee, sizeof buf);  // stale bytes of an earlier packet
    EXPECT_EQ(AUD_SUCCESS, ddp_domain_packet_header_init(&pw, buf, sizeof buf, 0));
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_write_add_destination_with_source(&pw, {DDP_DEVICE_ID_DDM, 0}, {0, 7}));
  }
  // Has to run before message() or a body writer, since mw is not set until the head is allocated.
  // A failed ASSERT leaves this helper only; the calling test carries on.
  void request(uint16_t opcode, uint16_t id) {
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, opcode, id));
  }
  // Starts at the message head and so drops the 24-byte domain header, which has its own test. It
  // runs to the end of the packet and thereby includes payload, heap strings and padding.
  Bytes message() const { return Bytes(mw.head, pw.buf + pw.length); }
};

// Owns the bytes that pr and m point into. Keep the Reader alive while a parsed record is in use,
// and change a copy of bytes in a new Reader when a broken variant is needed.
struct Reader {
  Bytes bytes;
  ddp_packet_read_info pr;
  ddp_message_read_info m;

  // The bytes are moved into the member before parsing, so the pointers refer to storage that
  // lives as long as the Reader. Offset 0 asks for the first message after the header, whatever
  // the header's length.
  explicit Reader(Bytes b) : bytes(std::move(b)) {
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, 0));
  }
};

TEST(DdpDomainPacket, HeaderToTheDomainManager) {
  uint8_t buf[64];
  ddp_packet_write_info pw;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_packet_header_init(&pw, buf, sizeof buf, 0));
  // The 16 bytes for both addresses are reserved and counted at once: 8 + 16 = 24, before an
  // address is written.
  EXPECT_EQ(24, pw.length);
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_write_add_destination_with_source(&pw, {DDP_DEVICE_ID_DDM, 0}, {0, 7}));
  // The direction byte is still 0x00, because a message head sets it and none has been allocated
  // yet.
  EXPECT_EQ(domain_header(0x00, kToDdm, {0, 0, 0, 0, 0x00, 0x07}), written(pw));
  // The area holds exactly the two addresses.
  EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_write_add_destination_with_source(&pw, {1, 1}, {1, 1}));
}

TEST(DdpDomainPacket, ReplySwapsTheAddresses) {
  // The 12-byte message (8 fixed bytes and a 4-byte subheader) is there because Reader parses a
  // first message; the test itself looks at the routing header.
  const Reader request(cat({domain_header(0x02, kToDdm, {0, 0, 0, 5, 0x00, 0x09}),
                            {0x00, 0x0c, 0x20, 0x13, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}}));
  ddp_domain_routing_extensions ext;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_packet_get_routing_extensions(&request.pr, &ext));

  uint8_t buf[64];
  ddp_packet_write_info pw;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_packet_header_init_response(&pw, buf, sizeof buf, 0, &ext));
  // The request came from device 5, component 9, which is now the destination, while the domain
  // manager's address moves to the source. Direction is 0x03 straight after the init, before any
  // response head is allocated.
  EXPECT_EQ(domain_header(0x03, {0, 0, 0, 5, 0x00, 0x09}, kToDdm), written(pw));
}

TEST(DdpDomainPacket, ReadsRoutingHeaders) {
  // The device bytes 00 00 00 2a read as 42 and the component bytes 00 03 as 3, so the
  // expectations below also check the conversion to host order.
  const Reader r(cat({domain_header(0x02, {0, 0, 0, 0x2a, 0x00, 0x03}, kToDdm),
                      {0x00, 0x0c, 0x20, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}}));
  dpp_domain_packet_read_routing_headers h;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_packet_read_routing_headers(&r.pr, &h));
  EXPECT_EQ(DDP_DIRECTION_REQUEST, h.direction);
  EXPECT_EQ(42u, h.destination.device_id);
  EXPECT_EQ(3, h.destination.component_id);
  EXPECT_EQ(DDP_DEVICE_ID_DDM, h.source.device_id);
  EXPECT_EQ(0, h.source.component_id);

  // Six different bytes show where the address is split: the first four form the device id, the
  // last two the component id, both most significant byte first.
  const uint8_t raw[6] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  const ddp_domain_routing_address a = ddp_domain_routing_address_from_raw(raw);
  EXPECT_EQ(0x12345678u, a.device_id);
  EXPECT_EQ(0x9abc, a.component_id);
}

TEST(DdpDomainPacket, RoutingExtensionFaults) {
  // A well-formed message shared by all cases, so that the header is the one thing that differs.
  const Bytes message{0x00, 0x0c, 0x20, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  // A missing destination gives NOTFOUND, with or without a source; a malformed one gives
  // INVALIDDATA. The length byte counts itself and the type byte, so a destination of 4 has just 2
  // bytes left for a 6-byte address. A length byte of 1 is below the smallest extension of 4.
  const struct {
    const char *what;
    Bytes bytes;
    aud_error_t expected;
  } cases[] = {
      {"no extensions", cat({{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00}, message}), AUD_ERR_NOTFOUND},
      {"source only",
       cat({{0x00, 0x10, 0x00, 0x01, 0x10, 0x00, 0x02, 0x08, 0x08, 0x41, 0, 0, 0, 0, 0, 0}, message}),
       AUD_ERR_NOTFOUND},
      {"destination of 4 bytes",
       cat({{0x00, 0x10, 0x00, 0x01, 0x10, 0x00, 0x02, 0x08, 0x04, 0x40, 0, 0, 0, 0, 0, 0}, message}),
       AUD_ERR_INVALIDDATA},
      {"length byte 1",
       cat({{0x00, 0x10, 0x00, 0x01, 0x10, 0x00, 0x02, 0x08, 0x01, 0x40, 0, 0, 0, 0, 0, 0}, message}),
       AUD_ERR_INVALIDDATA},
  };
  for (const auto &c : cases) {
    ddp_packet_read_info pr;
    // Opening the packet succeeds in every case: ddp_packet_init_read does not examine the
    // extensions, so the fault has to be reported by the routing reader.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, c.bytes.data(), c.bytes.size())) << c.what;
    dpp_domain_packet_read_routing_headers h;
    EXPECT_EQ(c.expected, ddp_domain_packet_read_routing_headers(&pr, &h)) << c.what;
  }
}

TEST(DdpDomainPacket, RoutingDecisions) {
  const Bytes message{0x00, 0x0c, 0x20, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  // Builds the 6 address bytes as they stand in the extension. For example, addr(9, 4) gives 00 00
  // 00 09 00 04.
  auto addr = [](uint32_t device, uint16_t component) {
    return Bytes{uint8_t(device >> 24), uint8_t(device >> 16),   uint8_t(device >> 8),
                 uint8_t(device),       uint8_t(component >> 8), uint8_t(component)};
  };
  // When local equals fallback there is nowhere to forward to, so device 8 seen from device 9 is
  // unreachable. When they differ, a packet for another device goes to the fallback: 7 is not 9,
  // so it is routed to 5. A request forwarded that way must come from the local device; with
  // source 3 it is refused, while the same addresses in a response pass.
  const struct {
    const char *what;
    uint8_t direction;
    Bytes destination, source;
    uint32_t local_device;
    uint16_t local, fallback;
    aud_error_t expected;
    uint16_t routed;
  } cases[] = {
      // The demultiplexer: local device 0, local = default component.
      {"to a component", 2, addr(9, 4), addr(DDP_DEVICE_ID_DDM, 0), 0, 1, 1, AUD_SUCCESS, 4},
      {"to component 0xffff", 2, addr(9, 0xffff), addr(DDP_DEVICE_ID_DDM, 0), 0, 1, 1, AUD_ERR_INVALIDDATA,
       0},
      {"to device 0", 2, addr(0, 4), addr(DDP_DEVICE_ID_DDM, 0), 0, 1, 1, AUD_ERR_INVALIDDATA, 0},
      {"to another device", 2, addr(8, 4), addr(1, 0), 9, 1, 1, AUD_ERR_HOSTUNREACH, 0},
      // A router: local differs from default.
      {"router, local device", 3, addr(9, 4), addr(3, 3), 9, 2, 5, AUD_SUCCESS, 4},
      {"router, to itself", 3, addr(0, 2), addr(3, 3), 9, 2, 5, AUD_ERR_INVALIDDATA, 0},
      {"router, elsewhere", 3, addr(7, 4), addr(3, 3), 9, 2, 5, AUD_SUCCESS, 5},
      {"router, request from a foreign source", 2, addr(7, 4), addr(3, 3), 9, 2, 5, AUD_ERR_INVALIDDATA, 0},
      {"router, request from here", 2, addr(7, 4), addr(9, 2), 9, 2, 5, AUD_SUCCESS, 5},
  };
  for (const auto &c : cases) {
    const Bytes bytes = cat({domain_header(c.direction, c.destination, c.source), message});
    ddp_packet_read_info pr;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
    dpp_domain_packet_read_routing_headers h;
    EXPECT_EQ(c.expected, duvuzi_ddp_route_inbound_packet(&pr, c.local_device, c.local, c.fallback, &h))
        << c.what;
    // h has no initial value, so its routed component is compared on success alone. The zeros in
    // the failing rows are never looked at.
    if (c.expected == AUD_SUCCESS) {
      EXPECT_EQ(c.routed, h.routed_component_id) << c.what;
    }
  }
}

TEST(DdpDomainArcp, WritesRelayBody) {
  Writer w;
  w.request(DDP_OP_ARCP, 3);
  const uint8_t arcp[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_write_arcp_message(&w.mw, arcp, sizeof arcp));
  // The head takes 12 bytes and the body fields 8, so the relayed bytes start at message offset 20
  // = 0x14. Six bytes are padded to 8, giving a message length of 28 = 0x1c, while the length
  // field keeps the true 6.
  EXPECT_EQ((Bytes{0x00, 0x1c, 0x20, 0x04, 0x00, 0x04, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00,  // head
                   0x00, 0x06, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,                          // length, ref 20
                   1,    2,    3,    4,    5,    6,    0x00, 0x00}),
            w.message());
  // A null pointer and a zero length are both argument errors. They are reported even though mw
  // already carries a body.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_domain_write_arcp_message(&w.mw, nullptr, 6));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_domain_write_arcp_message(&w.mw, arcp, 0));
}

TEST(DdpDomainArcp, ReadsResponses) {
  const Bytes header = domain_header(0x03, {0, 0, 0, 1, 0, 2}, kToDdm);
  // A non-zero status may come without a body, and then yields no bytes. Status 0 needs one, so
  // the same 12 bytes are refused. With bytes at offset 20 in a 24-byte message, a length of 3
  // ends at 23 and fits, while 5 would end at 25.
  const struct {
    const char *what;
    Bytes message;
    aud_error_t expected;
    uint16_t status;
    Bytes arcp;
  } cases[] = {
      {"failed, 12 bytes",
       {0x00, 0x0c, 0x20, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x07},
       AUD_SUCCESS,
       7,
       {}},
      {"ok with bytes",
       {0x00, 0x18, 0x20, 0x04, 0x00, 0x04, 0x00, 0x08, 0x00, 0x05, 0x00, 0x00,
        0x00, 0x03, 0x00, 0x14, 0,    0,    0,    0,    9,    8,    7,    0},
       AUD_SUCCESS,
       0,
       {9, 8, 7}},
      {"ok, too short",
       {0x00, 0x0c, 0x20, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00},
       AUD_ERR_INVALIDDATA,
       0,
       {}},
      {"length past the message",
       {0x00, 0x18, 0x20, 0x04, 0x00, 0x04, 0x00, 0x08, 0x00, 0x05, 0x00, 0x00,
        0x00, 0x05, 0x00, 0x14, 0,    0,    0,    0,    9,    8,    7,    0},
       AUD_ERR_INVALIDDATA,
       0,
       {}},
      {"other opcode",
       {0x00, 0x0c, 0x20, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x07},
       AUD_ERR_INVALIDDATA,
       0,
       {}},
  };
  for (const auto &c : cases) {
    const Reader r(cat({header, c.message}));
    // All four outputs start with values that no case expects, so a result the reader forgot to
    // store would fail. This matters most for arcp: the failed response must set it to null, or
    // the comparison below would read from address 1.
    uint16_t status = 0xffff, id = 0;
    const uint8_t *arcp = reinterpret_cast<const uint8_t *>(1);
    uint16_t length = 0xffff;
    EXPECT_EQ(c.expected, ddp_domain_read_arcp_response(&r.m, &status, &id, &arcp, &length)) << c.what;
    // After an error the outputs have no agreed content, so they are not compared.
    if (c.expected != AUD_SUCCESS)
      continue;
    EXPECT_EQ(5, id) << c.what;
    EXPECT_EQ(c.status, status) << c.what;
    EXPECT_EQ(c.arcp, arcp ? Bytes(arcp, arcp + length) : Bytes()) << c.what;
  }
}

TEST(DdpDomainConmon, WritesControlWithZeroedPadding) {
  Writer w;
  w.request(DDP_OP_CONMON_CONTROL, 0x0102);
  const uint8_t head[4] = {0xa1, 0xa2, 0xa3, 0xa4};
  const uint8_t body[3] = {0xb1, 0xb2, 0xb3};
  // The two pieces are joined without a gap: 4 + 3 = 7 is the stated length, and they start at 12
  // + 12 = 24 = 0x18. One padding byte brings the message to 32 = 0x20. It has to be 0 although
  // the buffer was filled with 0xee, so no stale byte goes out.
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_write_conmon_control_payload(&w.mw, 0, head, 4, body, 3));
  EXPECT_EQ((Bytes{0x00, 0x20, 0x20, 0x02, 0x00, 0x04, 0x00, 0x0c, 0x01, 0x02, 0x00, 0x00,  // head
                   0x00, 0x07, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // body fields
                   0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0x00}),
            w.message());
  // Each of the two pointers is checked on its own when its length is not zero.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_domain_write_conmon_control_payload(&w.mw, 0, nullptr, 4, body, 3));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_domain_write_conmon_control_payload(&w.mw, 0, head, 4, nullptr, 3));
}

TEST(DdpDomainConmon, WritesSetDomainRegisterAndSubscribe) {
  {
    // Each block uses a fresh Writer, so message() and the expected lengths cover a single
    // message. This one is 12 + 16 = 28 bytes.
    Writer w;
    w.request(DDP_OP_CONMON_SET_DOMAIN, 1);
    const daved_domain_uuid u = uuid();
    ASSERT_EQ(AUD_SUCCESS, ddp_domain_write_conmon_set_domain_payload(&w.mw, &u));
    EXPECT_EQ(cat({{0x00, 0x1c, 0x20, 0x12, 0x00, 0x04, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00}, kUuid}),
              w.message());
  }
  // The address is held in network order, so its bytes in memory are already ef ff 01 02 and go
  // into the message unchanged.
  const uint32_t group = htonl(0xefff0102);
  // Both rounds pass the same group address, but it is sent for type 7 alone; type 2 must write
  // four zero bytes in its place.
  for (const uint16_t type : {uint16_t(7), uint16_t(2)}) {
    Writer w;
    w.request(DDP_OP_CONMON_REGISTER, 2);
    const ddp_conmon_registration reg{1, type, 1, 8700, uuid(), group};
    ASSERT_EQ(AUD_SUCCESS, ddp_domain_write_conmon_register_payload(&w.mw, &reg));
    const Bytes group_bytes = type == 7 ? Bytes{0xef, 0xff, 0x01, 0x02} : Bytes{0, 0, 0, 0};
    // The body is 8 + 16 + 4 + 4 = 32 = 0x20 bytes, which makes the message 44 = 0x2c. Port 8700
    // is 0x21fc.
    EXPECT_EQ(cat({{0x00, 0x2c, 0x20, 0x10, 0x00, 0x04, 0x00, 0x20, 0x00, 0x02, 0x00, 0x00},
                   {0x00, 0x01, 0x00, uint8_t(type), 0x00, 0x01, 0x21, 0xfc},
                   kUuid,
                   {0x00, 0x00, 0x00, 0x01},
                   group_bytes}),
              w.message())
        << type;
  }
  {
    Writer w;
    w.request(DDP_OP_CONMON_SUBSCRIBE, 3);
    const ddp_conmon_subscription sub{96, 1, 1, 8702, "mic-1", uuid(), htonl(0x0a000001)};
    ASSERT_EQ(AUD_SUCCESS, ddp_domain_write_conmon_subscribe_payload(&w.mw, &sub));
    // The 36-byte body ends at 12 + 36 = 48, so the name reference is 0x30. "mic-1" with its NUL
    // needs 6 bytes and is padded to 8, which gives 56 = 0x38. Port 8702 is 0x21fe.
    EXPECT_EQ(cat({{0x00, 0x38, 0x20, 0x11, 0x00, 0x04, 0x00, 0x24, 0x00, 0x03, 0x00, 0x00},
                   {0x00, 0x60, 0x00, 0x01, 0x00, 0x01, 0x21, 0xfe, 0x00, 0x30, 0x00, 0x00},
                   kUuid,
                   {0x0a, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                   {'m', 'i', 'c', '-', '1', 0, 0, 0}}),
              w.message());
  }
  {
    Writer w;
    w.request(DDP_OP_CONMON_SUBSCRIBE, 3);
    const ddp_conmon_subscription every{96, 0, 2, 8702, "", uuid(), 0};
    ASSERT_EQ(AUD_SUCCESS, ddp_domain_write_conmon_subscribe_payload(&w.mw, &every));
    // Payload bytes 8 and 9 hold the name reference, 0x0030 in the block above. Here it must be 0,
    // the value that stands for no string.
    EXPECT_EQ(Bytes({0x00, 0x00}), Bytes(w.mw.payload + 8, w.mw.payload + 10));
  }
  {
    // A name the 1500-byte packet cannot hold.
    uint8_t buf[80];
    ddp_packet_write_info pw;
    ddp_message_write_info mw;
    ASSERT_EQ(AUD_SUCCESS, ddp_domain_packet_header_init(&pw, buf, sizeof buf, 0));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, DDP_OP_CONMON_SUBSCRIBE, 1));
    // Header 24, head 12 and body 36 use 72 of the 80 bytes, so 8 remain. The name is 31
    // characters and needs 32 with its NUL. The writer reports NOBUFS instead of sending a
    // subscription without its name.
    const ddp_conmon_subscription sub{96, 1, 1, 1, "a-name-of-more-than-eight-bytes", uuid(), 0};
    EXPECT_EQ(AUD_ERR_NOBUFS, ddp_domain_write_conmon_subscribe_payload(&mw, &sub));
  }
}

TEST(DdpDomainConmon, ReadsMonitoring) {
  const Bytes header = domain_header(0x02, {0, 0, 0, 1, 0, 2}, kToDdm);
  // The body states 4 ConMon bytes at offset 0x18 = 24, channel type 3 and a name at 0x1c = 28,
  // inside a message of 32 bytes.
  const Reader r(cat({header,
                      {0x00, 0x20, 0x20, 0x03, 0x00, 0x04, 0x00, 0x0c, 0x00, 0x09, 0x00, 0x00},
                      {0x00, 0x04, 0x00, 0x18, 0x00, 0x03, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00},
                      {0xc1, 0xc2, 0xc3, 0xc4, 'd', 'e', 'v', 0}}));
  uint16_t id = 0;
  ddp_conmon_monitoring_message rec;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_read_conmon_monitoring_request(&r.m, &id, &rec));
  EXPECT_EQ(9, id);
  EXPECT_EQ(3, rec.channel_type);
  EXPECT_STREQ("dev", rec.device_name);
  EXPECT_EQ((Bytes{0xc1, 0xc2, 0xc3, 0xc4}),
            Bytes(rec.conmon_message, rec.conmon_message + rec.conmon_message_length));

  // A stated ConMon length that runs into the name and past the message end.
  Bytes broken = r.bytes;
  // Index 24 + 13 is the low byte of the ConMon length, behind the 24-byte header and 12-byte
  // head. A length of 16 from offset 24 would end at 40, past 32.
  broken[24 + 13] = 0x10;
  const Reader b(broken);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_domain_read_conmon_monitoring_event(&b.m, &id, &rec));
  Bytes unnamed = r.bytes;
  // Index 24 + 19 is the low byte of the name reference; 0x40 = 64 lies beyond the 32-byte
  // message.
  unnamed[24 + 19] = 0x40;  // name reference past the message
  const Reader u(unnamed);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_domain_read_conmon_monitoring_event(&u.m, &id, &rec));
}

// Builds one 68-byte status message: head 12, body 48, then the name at offset 60 = 0x3c, padded
// to 8 bytes. The two connection counts, 5 and 3, are in the bytes whatever the flags say, so a
// test can show that flags decide whether they are reported.
Bytes status_message(uint16_t opcode, uint8_t flags) {
  return cat(
      {domain_header(0x03, {0, 0, 0, 1, 0, 2}, kToDdm),
       {0x00, 0x44, uint8_t(opcode >> 8), uint8_t(opcode), 0x00, 0x04, 0x00, 0x30, 0x00, 0x0b, 0x00, 0x00},
       {0x00, 0x02, 0x00, 0x01, 0x21, 0xfe, 0x00, 0x3c},
       kUuid,
       {0x00, 0x06, 0x12, 0x34, 1, 2, 3, 4,     5,    6,    7, 8,
        0xde, 0xad, 0xbe, 0xef, 0, 0, 0, flags, 0x05, 0x03, 0, 0},
       {'m', 'i', 'c', 0, 0, 0, 0, 0}});
}

TEST(DdpDomainConmon, ReadsSubscriptionStatus) {
  const Reader r(status_message(DDP_OP_CONMON_SUBSCRIBE, 0x03));
  uint16_t id = 0;
  ddp_conmon_subscription_status s;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_read_conmon_subscribe_response(&r.m, &id, &s));
  EXPECT_EQ(11, id);
  EXPECT_EQ(2, s.index);
  EXPECT_EQ(1, s.channel_type);
  EXPECT_EQ(8702, s.port);
  EXPECT_STREQ("mic", s.device_name);
  EXPECT_EQ(0, std::memcmp(&s.domain, kUuid.data(), 16));
  EXPECT_EQ(6, s.status);
  EXPECT_EQ(0x1234, s.process_id);
  // The device id is compared byte by byte as it lies in memory, because it is taken over without
  // a byte-order conversion. The four bytes 0xde to 0xef are kept the same way.
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(reinterpret_cast<const uint8_t *>(&s.device_id),
                                                   reinterpret_cast<const uint8_t *>(&s.device_id) + 8));
  EXPECT_EQ(0, std::memcmp(&s.reserved, "\xde\xad\xbe\xef", 4));
  EXPECT_EQ(5, s.connections_available);
  EXPECT_EQ(3, s.connections_active);
  // The body is the same in both messages and so is the direction; the opcode alone makes this
  // reader refuse the subscribe response and accept the next message.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_domain_read_conmon_subscription_status_request(&r.m, &id, &s));

  // With the flags clear both counts must read as 0, although the bytes 5 and 3 are still in the
  // message.
  const Reader clear(status_message(DDP_OP_CONMON_SUBSCRIPTION_STATUS, 0x00));
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_read_conmon_subscription_status_request(&clear.m, &id, &s));
  EXPECT_EQ(0, s.connections_available);
  EXPECT_EQ(0, s.connections_active);

  Bytes bad_name = status_message(DDP_OP_CONMON_SUBSCRIBE, 0);
  // The low byte of the name reference becomes 0x50 = 80, beyond the 68 bytes of the message.
  bad_name[24 + 12 + 7] = 0x50;
  const Reader b(bad_name);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_domain_read_conmon_subscribe_response(&b.m, &id, &s));
  // A raw record that does not lie inside the message.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_conmon_read_conmon_subscription_status(&r.m, r.m.head + 24, &s));
}

// A domain-list message: payload, item list, one item of the given bytes.
Bytes domain_list(Bytes item) {
  // Head 12, payload 8 and item list 8 put the item at message offset 28 = 0x1c, whatever its
  // size. Keep item sizes multiples of 4, since the packet reader refuses other message lengths.
  const uint16_t length = uint16_t(12 + 8 + 8 + item.size());
  // This packet header has no extension area, so the message starts at packet offset 8 rather than
  // 24.
  return cat({{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x03, 0x00},
              {uint8_t(length >> 8), uint8_t(length), 0x00, 0x01, 0x00, 0x04, 0x00, 0x08, 0, 0, 0, 0},
              {0x00, 0x03, 0x00, 0x14, 0x00, 0x01, 0x00, 0x02},  // items + paging, list at 20, pages 1..2
              {0x00, 0x01, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00},  // one item at 28
              item});
}

TEST(DdpDomainList, ReadsItems) {
  // 56 bytes of fields and 12 bytes for the strings they refer to. References count from the start
  // of the message, so item byte 56 is 0x1c + 56 = 84.
  Bytes item(68, 0);
  item[0] = 0x03;  // flags 0x03df: everything but the 10-byte mask and the policy flags
  item[1] = 0xdf;
  std::memcpy(&item[2], kUuid.data(), 16);
  item[18] = 0x00, item[19] = 0x1c + 56;  // name
  item[20] = 0x00, item[21] = 0x2a;       // domain id 42
  item[22] = 0x00, item[23] = 0x03;       // access policy 3
  std::memcpy(&item[24], "ptp-sub", 7);
  item[42] = 0x00, item[43] = 0x0a;       // a mask length of 10 is clamped to 4
  item[44] = 0x00, item[45] = 0x1c + 56;  // valid bytes: the name's bytes
  item[46] = 0x00, item[47] = 0x1c + 60;  // set bytes
  item[48] = 0x00, item[49] = 0x1c + 60;  // role name
  // "dom" ends at the NUL inside the literal, and "role" ends at the zero bytes the item was
  // filled with. The two masks point at the same eight bytes, which saves separate mask data.
  std::memcpy(&item[56], "dom\0role", 8);
  const Reader r(domain_list(item));
  ddp_domain_list list;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_list_msg__read(&r.m, &list));
  EXPECT_EQ(3, list.flags);
  EXPECT_EQ(1, list.num_items);
  EXPECT_EQ(1, list.first_id);
  EXPECT_EQ(2, list.last_id);
  // The list holds one item, so index 0 gives its offset and index 1 gives 0, which means no item.
  EXPECT_EQ(28, ddp_domain_list_msg__item_ref(&list, 0));
  EXPECT_EQ(0, ddp_domain_list_msg__item_ref(&list, 1));
  ddp_domain_list_item it;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_list_item__read(&r.m, 28, &it));
  EXPECT_EQ(0, std::memcmp(&it.uuid, kUuid.data(), 16));
  EXPECT_STREQ("dom", it.name);
  EXPECT_STREQ("role", it.role_name);
  EXPECT_EQ(42, it.domain_id);
  EXPECT_EQ(3, it.access_policy_id);
  EXPECT_STREQ("ptp-sub", it.ptp_v1_subdomain);
  EXPECT_EQ(4, it.capability_mask.length);
  EXPECT_EQ(0, std::memcmp(it.capability_mask.valid, "dom\0", 4));
  EXPECT_EQ(0, std::memcmp(it.capability_mask.set, "role", 4));
  // The item flags 0x03df lack 0x0400, so item bytes 52 and 53 are not used and the reader reports
  // 4.
  EXPECT_EQ(4u, it.flags);  // no policy flags field
}

TEST(DdpDomainList, TenByteMaskAndPolicyFlags) {
  Bytes item(68, 0);
  // Of 0x0420, 0x0400 announces the policy flags and 0x0020 the 10-byte mask.
  item[0] = 0x04, item[1] = 0x20;         // mask and policy flags
  item[40] = 0x00, item[41] = 0x1c + 56;  // the 10-byte mask
  item[52] = 0xff, item[53] = 0xfa;       // only bits 0-3 count
  // The first two bytes are skipped, the next four are the valid bits and the last four the set
  // bits. Two zeros pad the 10 bytes to 12, which fills the item.
  const Bytes mask{0x12, 0x34, 0xff, 0xff, 0xff, 0x1f, 0x01, 0x02, 0x03, 0x04, 0, 0};
  std::copy(mask.begin(), mask.end(), item.begin() + 56);
  const Reader r(domain_list(item));
  ddp_domain_list_item it;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_list_item__read(&r.m, 28, &it));
  EXPECT_EQ(4, it.capability_mask.length);
  EXPECT_EQ(0, std::memcmp(it.capability_mask.valid, "\xff\xff\xff\x1f", 4));
  EXPECT_EQ(0, std::memcmp(it.capability_mask.set, "\x01\x02\x03\x04", 4));
  // 0xfffa with all but the low four bits removed is 0xa.
  EXPECT_EQ(0xau, it.flags);
}

TEST(DdpDomainList, RefusesItemsOutsideTheMessage) {
  // The policy flags lie at item byte 52, which a 20-byte item does not have, so announcing them
  // is an error. The name reference 0x0100 = 256 points far beyond the 48-byte message.
  const struct {
    const char *what;
    Bytes item;
  } cases[] = {
      {"shorter than 20 bytes", Bytes(16, 0)},
      {"policy flags announced in 20 bytes",
       {0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"name outside", {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
  };
  for (const auto &c : cases) {
    const Reader r(domain_list(c.item));
    ddp_domain_list_item it;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_domain_list_item__read(&r.m, 28, &it)) << c.what;
  }
  // A list whose count promises more references than the message holds is not handed out.
  Bytes bytes = domain_list(Bytes(20, 0));
  // Header 8, head 12 and payload 8 lead to the item list, and the next byte is the low half of
  // its count. It now claims 64 references of 2 bytes, 128 bytes in a 48-byte message.
  bytes[8 + 12 + 8 + 1] = 0x40;
  const Reader r(bytes);
  ddp_domain_list list;
  ASSERT_EQ(AUD_SUCCESS, ddp_domain_list_msg__read(&r.m, &list));
  // The read itself succeeds, but with a null list and a count of 0, so a loop over the items does
  // not run.
  EXPECT_EQ(nullptr, list.item_list);
  EXPECT_EQ(0, list.num_items);
}

}  // namespace
