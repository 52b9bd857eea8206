// Packet codec against bytes written by hand from the packet layout.
#include "ddp_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the length from pw and not from the buffer size, so a packet with the right bytes but a
// wrong count fails as well.
Bytes written(const ddp_packet_write_info &pw) {
  return Bytes(pw.buf, pw.buf + pw.length);
}

TEST(DdpPacketWrite, FreshHeader) {
  uint8_t buf[64];
  ddp_packet_write_info pw;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  // Four big-endian fields: header length 8, version 1, the word 0x1000, and a last pair with no
  // direction and no extension area.
  EXPECT_EQ((Bytes{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00}), written(pw));
}

TEST(DdpPacketWrite, InitRefusals) {
  uint8_t buf[64];
  ddp_packet_write_info pw;
  // Null pointers and a capacity of 0 are argument errors, while a real buffer of 7 bytes is
  // merely too small for the 8-byte header. An extension area of 6 is refused because it is not a
  // multiple of 4, and an area of 16 needs 24 bytes where 20 are given.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init_write(nullptr, buf, 8));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init_write(&pw, nullptr, 8));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init_write(&pw, buf, 0));
  EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_init_write(&pw, buf, 7));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init_write_with_extension(&pw, buf, 64, 6));
  EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_init_write_with_extension(&pw, buf, 20, 16));
}

TEST(DdpPacketWrite, ExtensionAreaIsZeroedAndCounted) {
  uint8_t buf[64];
  // Stale bytes in the area would matter: a zero length byte is what marks a free slot, so the
  // init has to clear the area before anything can be inserted.
  std::memset(buf, 0xee, sizeof buf);
  ddp_packet_write_info pw;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write_with_extension(&pw, buf, sizeof buf, 16));
  Bytes expected{0x00, 0x18, 0x00, 0x01, 0x10, 0x00, 0x00, 0x08};
  expected.resize(24, 0);
  EXPECT_EQ(expected, written(pw));

  uint8_t *ext = nullptr;
  // The requested 7 bytes are rounded up to 8. The length and type bytes are already filled in,
  // and the returned pointer is the start of the extension, so the caller's own data begins at ext
  // + 2. The call takes the raw buffer and finds the area through the header.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_insert_hdr_extension(buf, 0x40, 7, &ext));
  EXPECT_EQ(buf + 8, ext);
  EXPECT_EQ(8, ext[0]);
  EXPECT_EQ(0x40, ext[1]);
  // The search steps over the first extension by its length byte, from 8 to 16. This one ends at
  // 24, the end of the header, so there is no slot left for even 4 more bytes.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_insert_hdr_extension(buf, 0x41, 8, &ext));
  EXPECT_EQ(buf + 16, ext);
  EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_insert_hdr_extension(buf, 0x42, 4, &ext));
}

TEST(DdpPacketWrite, InsertExtensionRefusals) {
  uint8_t buf[64];
  ddp_packet_write_info pw;
  uint8_t *ext;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  // A header without an extension area is a data error, not a lack of room.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_insert_hdr_extension(buf, 0x40, 8, &ext));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write_with_extension(&pw, buf, sizeof buf, 8));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_insert_hdr_extension(buf, 0x40, 0, &ext));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_insert_hdr_extension(buf, 0x40, 8, nullptr));
  // 12 bytes do not fit in an area of 8.
  EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_insert_hdr_extension(buf, 0x40, 12, &ext));
  // A length byte of 1 to 3 in the area is no slot and no step.
  buf[8] = 2;
  // The area has room for 4 bytes, so the refusal comes from the length byte 2 in front: it is
  // neither zero, which would be free, nor large enough to step over.
  EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_insert_hdr_extension(buf, 0x40, 4, &ext));
}

TEST(DdpPacketWrite, RequestWithPayloadAndHeapStrings) {
  uint8_t buf[128];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 0x2004, 0x1234));
  ASSERT_EQ(AUD_SUCCESS, ddp_message_allocate_payload(&mw, 5));
  // All 8 bytes are filled, not just the 5 asked for, because the payload is padded to a multiple
  // of 4 while its length field stays 5.
  std::memset(mw.payload, 0xaa, 8);
  uint16_t ref_abc = 0, ref_abcd = 0;
  // The heap begins behind the padded payload, at 12 + 8 = 20. "abc" with its NUL fills 4 bytes
  // exactly, so the next string starts at 24, and "abcd" needs 5 bytes and gets 8.
  ASSERT_NE(nullptr, ddp_message_allocate_string(&mw, &ref_abc, "abc"));
  ASSERT_NE(nullptr, ddp_message_allocate_string(&mw, &ref_abcd, "abcd"));
  // References come back in network order: message offsets 20 and 24.
  const uint8_t *r1 = reinterpret_cast<const uint8_t *>(&ref_abc);
  // The references are compared as bytes, since their value as integers would depend on the host's
  // byte order.
  const uint8_t *r2 = reinterpret_cast<const uint8_t *>(&ref_abcd);
  EXPECT_EQ((Bytes{0x00, 0x14}), Bytes(r1, r1 + 2));
  EXPECT_EQ((Bytes{0x00, 0x18}), Bytes(r2, r2 + 2));
  const Bytes expected{
      0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00,  // header, direction request
      0x00, 0x20, 0x20, 0x04, 0x00, 0x04, 0x00, 0x05,  // length 32, opcode, subheader 4, payload 5
      0x12, 0x34, 0x00, 0x00,                          // request id, status
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,  // payload padded to 8
      'a',  'b',  'c',  0x00,                          // "abc" in 4 bytes
      'a',  'b',  'c',  'd',  0x00, 0x00, 0x00, 0x00,  // "abcd" in 8, the last 3 zero
  };
  // The message length of 32 includes both strings, so the head is kept up to date as the heap
  // grows.
  EXPECT_EQ(expected, written(pw));
}

TEST(DdpPacketWrite, PayloadLengthOfFiveGivesMessageOfTwenty) {
  uint8_t buf[64];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 1, 1));
  ASSERT_EQ(AUD_SUCCESS, ddp_message_allocate_payload(&mw, 5));
  // 12 + 5 = 17 is rounded up to 20 for the message length, but the payload field keeps 5.
  EXPECT_EQ((Bytes{0x00, 0x14, 0x00, 0x01, 0x00, 0x04, 0x00, 0x05}), Bytes(mw.head, mw.head + 8));
  // A message takes one payload; asking again is a state error and not a resize.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, ddp_message_allocate_payload(&mw, 4));
}

TEST(DdpPacketWrite, HeapDataEdgeCases) {
  // Header 8 and head 12 use 20 of the 32 bytes, which leaves 12 for the cases below.
  uint8_t buf[32];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 1, 1));
  // Set to a value other than 0 before each call, so the checks show that a failed or empty
  // allocation stores 0. A caller can then put the reference into a message without testing the
  // result.
  uint16_t ref = 0xffff;
  EXPECT_EQ(nullptr, ddp_message_allocate_string(&mw, &ref, nullptr));
  EXPECT_EQ(0, ref);
  ref = 0xffff;
  // Size 0 gives no allocation even when the data pointer is valid.
  EXPECT_EQ(nullptr, ddp_message_allocate_data(&mw, &ref, 0, "x"));
  EXPECT_EQ(0, ref);
  const uint16_t before = pw.length;
  ref = 0xffff;
  // 16 bytes do not fit in the remaining 12. The packet length must stay as it was, or the packet
  // would count bytes that were never written.
  EXPECT_EQ(nullptr, ddp_message_allocate_data(&mw, &ref, 16, "0123456789abcdef"));
  EXPECT_EQ(0, ref);
  EXPECT_EQ(before, pw.length);
  // 13 exceeds the 12 free bytes. 9 is rounded up to 12 and fills the buffer exactly, so the
  // length ends at 32.
  EXPECT_EQ(nullptr, ddp_packet_write_grow_packet(&pw, 13));
  EXPECT_NE(nullptr, ddp_packet_write_grow_packet(&pw, 9));
  EXPECT_EQ(32, pw.length);
}

TEST(DdpPacketWrite, DirectionConflictLeavesPacketUnchanged) {
  uint8_t buf[64];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  // The first head fixes the direction of the whole packet, as the header has a single direction
  // byte for all its messages.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 1, 1));
  const Bytes before = written(pw);
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_allocate_response_head(&pw, &mw, 1, 1));
  // The refused response leaves neither a changed direction nor a half-written head.
  EXPECT_EQ(before, written(pw));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_allocate_request_head(&pw, nullptr, 1, 1));
  // Unlike its neighbours this call returns 1 for accepted and 0 for a conflict, not an error
  // code. Repeating the direction already set is accepted.
  EXPECT_EQ(0, ddp_packet_write_apply_direction(&pw, DDP_DIRECTION_RESPONSE));
  EXPECT_EQ(1, ddp_packet_write_apply_direction(&pw, DDP_DIRECTION_REQUEST));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 2, 2));
  // 8 + 12 + 12 = 32, so the refused calls in between took no room.
  EXPECT_EQ(32, pw.length);
}

TEST(DdpPacketWrite, HeadThatDoesNotFitChangesNothing) {
  // 8 bytes are left after the header, and a head needs 12.
  uint8_t buf[16];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_allocate_response_head(&pw, &mw, 1, 1));
  // Byte 6 is the direction. It must still be 0, so the room is checked before the direction is
  // applied and the packet can still be used for either one.
  EXPECT_EQ(0, buf[6]);
  EXPECT_EQ(8, pw.length);
}

// A packet assembled by hand: header with an 8-byte extension area, then two messages.
Bytes two_message_packet() {
  // The messages start at packet offsets 16 and 36 and the packet ends at 48. The text "hi" is at
  // message offset 16, which is packet offset 32, with its two zero bytes at 34 and 35.
  return Bytes{
      0x00, 0x10, 0x00, 0x01, 0x12, 0x34, 0x03, 0x08,  // header length 16, word 0x1234, response
      0x08, 0x40, 0x00, 0x00, 0x00, 0x05, 0x00, 0x09,  // one extension
      0x00, 0x14, 0x20, 0x09, 0x00, 0x04, 0x00, 0x04,  // message 1: length 20, payload 4
      0x00, 0x07, 0x00, 0x03,                          // request id 7, status 3
      0x00, 0x10, 0x00, 0x00,                          // payload: a reference to offset 16
      'h',  'i',  0x00, 0x00,                          // heap
      0x00, 0x0c, 0x20, 0x0a, 0x00, 0x04, 0x00, 0x00,  // message 2: length 12, no payload
      0x00, 0x08, 0x00, 0x00,
  };
}

TEST(DdpPacketRead, WalksMessagesInOrder) {
  const Bytes bytes = two_message_packet();
  ddp_packet_read_info pr;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
  // The third 16-bit word of the header, converted to host order; the reader hands it over without
  // requiring 0x1000.
  EXPECT_EQ(0x1234, pr.header_word);
  EXPECT_EQ(DDP_DIRECTION_RESPONSE, ddp_packet_read_direction(&pr));

  uint16_t offset = 0;
  // A current offset of 0 asks for the first message. It starts at 16 rather than 8, because the
  // header length includes the extension.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_next_message_offset(&pr, &offset, 0));
  EXPECT_EQ(16, offset);
  ddp_message_read_info m;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, offset));
  EXPECT_EQ(0x2009, m.opcode);
  EXPECT_EQ(20, m.length);
  EXPECT_EQ(4, m.payload_length);
  // What remains of the 20 bytes after head (12) and payload (4).
  EXPECT_EQ(4, m.heap_length);
  uint16_t id = 0, status = 0;
  ASSERT_EQ(AUD_SUCCESS, ddp_message_read_request_id(&m, &id));
  ASSERT_EQ(AUD_SUCCESS, ddp_message_read_status(&m, &status));
  EXPECT_EQ(7, id);
  EXPECT_EQ(3, status);
  // References count from the start of the message, not of the packet.
  EXPECT_STREQ("hi", ddp_heap_read_string(&m, 16));

  // The next offset is 16 + 20 = 36. The same variable serves as input and output, since the input
  // is passed by value.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_next_message_offset(&pr, &offset, offset));
  EXPECT_EQ(36, offset);
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, offset));
  EXPECT_EQ(0x200a, m.opcode);
  // A payload length of 0 gives a null pointer, so code that reads the payload must check for it.
  EXPECT_EQ(nullptr, m.payload);
  // 36 + 12 = 48 is the end of the packet, the normal way for a walk to finish.
  EXPECT_EQ(AUD_ERR_NOTFOUND, ddp_packet_next_message_offset(&pr, &offset, offset));

  ddp_message_read_info first;
  // Opens the packet and reads the first message in one call. Reading at offset 0 has the same
  // result.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read_first_message(&pr, &first, bytes.data(), bytes.size()));
  EXPECT_EQ(16, first.offset);
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, 0));
  EXPECT_EQ(16, m.offset);
}

TEST(DdpPacketRead, ReadsWrittenPacket) {
  uint8_t buf[64];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_write(&pw, buf, sizeof buf));
  ddp_packet_read_info pr;
  // A zeroed write info has never been through an init, and the conversion reports this as
  // NOTINITIALISED.
  ddp_packet_write_info empty{};
  EXPECT_EQ(AUD_ERR_NOTINITIALISED, ddp_packet_init_read_from_write(&pr, &empty));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_allocate_request_head(&pw, &mw, 0x2002, 9));
  ASSERT_EQ(AUD_SUCCESS, ddp_message_allocate_payload(&mw, 4));
  uint16_t ref;
  ddp_message_allocate_string(&mw, &ref, "name");
  // The reference is already in network order, so it is copied as it is; converting it again would
  // reverse its bytes.
  std::memcpy(mw.payload, &ref, 2);
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read_from_write(&pr, &pw));
  ddp_message_read_info m;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, 0));
  // Put together from the high and low byte, which works on any host. The heap functions expect
  // references in host order.
  const uint16_t host_ref = static_cast<uint16_t>((m.payload[0] << 8) | m.payload[1]);
  EXPECT_STREQ("name", ddp_heap_read_string(&m, host_ref));
}

TEST(DdpPacketRead, RefusesShortAndBrokenPackets) {
  // Opening a packet checks that 8 bytes are present and that the header claims at least 8. A
  // header with no messages is valid.
  const struct {
    const char *what;
    Bytes bytes;
    aud_error_t expected;
  } cases[] = {
      {"one byte", {0x00}, AUD_ERR_INVALIDDATA},
      {"seven bytes", {0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x00}, AUD_ERR_INVALIDDATA},
      {"header length 4", {0x00, 0x04, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00}, AUD_ERR_INVALIDDATA},
      {"bare header", {0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00}, AUD_SUCCESS},
  };
  for (const auto &c : cases) {
    ddp_packet_read_info pr;
    EXPECT_EQ(c.expected, ddp_packet_init_read(&pr, c.bytes.data(), c.bytes.size())) << c.what;
  }
  ddp_packet_read_info pr;
  // A null pointer or a length of 0 is the caller's error, in contrast to the data errors for
  // packets that are too short.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init_read(&pr, nullptr, 8));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init_read(&pr, cases[3].bytes.data(), 0));
}

TEST(DdpPacketRead, RefusesBrokenMessages) {
  // header, then a message head whose fields each case sets.
  auto packet = [](Bytes message) {
    // The header is always valid and 8 bytes long, so the message under test starts at offset 8.
    Bytes p{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00};
    p.insert(p.end(), message.begin(), message.end());
    return p;
  };
  // Each case breaks one rule of the message head. In "parts longer than the message", 8 + 4 + 4 =
  // 16 exceeds the stated 12. A payload length of 6 is refused for opcode 1 and accepted for
  // 0x8005, with all other bytes the same.
  const struct {
    const char *what;
    Bytes bytes;
    aud_error_t expected;
  } cases[] = {
      {"head crosses the end", packet({0x00, 0x0c, 0x00, 0x01, 0x00}), AUD_ERR_INVALIDDATA},
      {"length past the end", packet({0x00, 0x10, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0, 0, 0, 0}),
       AUD_ERR_INVALIDDATA},
      {"length not a multiple of 4", packet({0x00, 0x0a, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}),
       AUD_ERR_INVALIDDATA},
      {"length below 8", packet({0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), AUD_ERR_INVALIDDATA},
      {"parts longer than the message", packet({0x00, 0x0c, 0x00, 0x01, 0x00, 0x04, 0x00, 0x04, 0, 0, 0, 0}),
       AUD_ERR_INVALIDDATA},
      {"payload length 6",
       packet({0x00, 0x14, 0x00, 0x01, 0x00, 0x04, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       AUD_ERR_INVALIDDATA},
      {"payload length 6 with opcode 0x8005",
       packet({0x00, 0x14, 0x80, 0x05, 0x00, 0x04, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       AUD_SUCCESS},
      {"subheader length 2", packet({0x00, 0x0c, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0, 0, 0, 0}),
       AUD_ERR_INVALIDDATA},
  };
  for (const auto &c : cases) {
    ddp_packet_read_info pr;
    ddp_message_read_info m;
    // Opening succeeds even for these packets, since it does not look at messages. Each message
    // has to be checked when it is read.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, c.bytes.data(), c.bytes.size())) << c.what;
    EXPECT_EQ(c.expected, ddp_packet_read_message(&pr, &m, 8)) << c.what;
  }
  ddp_packet_read_info pr;
  ddp_message_read_info m;
  const Bytes ok = packet({0x00, 0x0c, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0, 0, 0, 0});
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, ok.data(), ok.size()));
  // Offset 6 lies inside the header and is an argument error. Offset 20 is the end of the packet,
  // where no head can be read, and counts as bad data.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_read_message(&pr, &m, 6));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_read_message(&pr, &m, 20));
}

TEST(DdpPacketRead, ShortSubheaderHasNoRequestIdOrStatus) {
  // Opcode 0x8005 may have part lengths that are not multiples of 4: 8 + 2 + 2 = 12. The id and
  // status normally lie at message offsets 8 and 10, so here the status would be read out of the
  // payload.
  const Bytes bytes{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00, 0x00, 0x0c,
                    0x80, 0x05, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00};
  ddp_packet_read_info pr;
  ddp_message_read_info m;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, 8));
  uint16_t value;
  // Both reads are refused, so two bytes of subheader do not pass as a request id either.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_message_read_request_id(&m, &value));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_message_read_status(&m, &value));
}

TEST(DdpPacketRead, MessageWalkEnds) {
  // One message that ends 4 bytes before the packet end: no next message.
  Bytes bytes{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00, 0x00, 0x0c, 0x00, 0x01,
              0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
  ddp_packet_read_info pr;
  uint16_t next = 0;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
  // The message ends at 20 and leaves 4 bytes, fewer than a head needs. The walk treats them as
  // the end, not as an error.
  EXPECT_EQ(AUD_ERR_NOTFOUND, ddp_packet_next_message_offset(&pr, &next, 8));
  // Offset 2 is inside the header. Offset 20 is a possible position, but the 4 bytes there hold no
  // message to step over, so as a starting point it is bad data.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_next_message_offset(&pr, &next, 2));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_next_message_offset(&pr, &next, 20));

  // Bare header: no first message.
  ddp_message_read_info m;
  // Passing a length of 8 hides the message, so the reader sees the header alone.
  EXPECT_EQ(AUD_ERR_NOTFOUND, ddp_packet_init_read_first_message(&pr, &m, bytes.data(), 8));
  // Wrong version.
  bytes[3] = 2;
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_init_read_first_message(&pr, &m, bytes.data(), bytes.size()));
  // Opening does not check the version; the message walk does, and so does reading the first
  // message in one call.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_next_message_offset(&pr, &next, 0));

  // A zero message length stops the walk instead of repeating the same offset.
  Bytes zero{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
             0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, zero.data(), zero.size()));
  // Without this refusal the next offset would be 8 + 0 = 8, and a loop over the messages would
  // never end.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_next_message_offset(&pr, &next, 8));
}

TEST(DdpPacketRead, HeapReferencesStayInsideTheMessageBody) {
  const Bytes bytes = two_message_packet();
  ddp_packet_read_info pr;
  ddp_message_read_info m;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, 16));
  // Valid references run from 12, behind the subheader, to the message end at 20, and the whole
  // size must fit before that end. Thus 16 with size 4 ends at 20 and resolves, while size 5 does
  // not.
  const struct {
    uint16_t ref;
    size_t size;
    bool resolves;
  } sized[] = {
      {0, 4, false},   // none
      {8, 4, false},   // the subheader
      {12, 4, true},   // the payload
      {16, 4, true},   // the heap, to the message end
      {16, 5, false},  // one past the message end
      {20, 1, false},  // the next message
  };
  for (const auto &c : sized) {
    EXPECT_EQ(c.resolves, ddp_heap_resolve_sized(&m, c.ref, c.size) != nullptr) << c.ref << "+" << c.size;
  }
  // Offset 10 is in the subheader and 20 is where the next message begins, so neither may yield a
  // string.
  EXPECT_EQ(nullptr, ddp_heap_read_string(&m, 10));
  EXPECT_EQ(nullptr, ddp_heap_read_string(&m, 20));
  EXPECT_STREQ("hi", ddp_heap_read_string(&m, 16));

  // A string whose NUL would lie in the next message is refused.
  Bytes unterminated = bytes;
  // Bytes 34 and 35 are the zeros behind "hi". Without them the text runs to the message end, and
  // the next zero is byte 36, the first byte of the second message. A search not limited to the
  // message would accept that one.
  unterminated[34] = 'x';
  unterminated[35] = 'y';
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, unterminated.data(), unterminated.size()));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, 16));
  EXPECT_EQ(nullptr, ddp_heap_read_string(&m, 16));

  // A message without payload resolves nothing.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_read_message(&pr, &m, 36));
  // Offset 8 with size 4 does end within the 12-byte message, but those bytes are the subheader.
  EXPECT_EQ(nullptr, ddp_heap_resolve_sized(&m, 8, 4));
}

TEST(DdpPacketRead, ExtensionWalk) {
  // The 24-byte header holds an 8-byte extension at 8, one with length byte 6 at 16, and zeros
  // from 20 on.
  Bytes bytes{0x00, 0x18, 0x00, 0x01, 0x10, 0x00, 0x02, 0x08, 0x08, 0x40, 1,    2,
              3,    4,    5,    6,    0x06, 0x41, 9,    9,    0x00, 0x00, 0x00, 0x00};
  ddp_packet_read_info pr;
  ddp_header_extension_read_info walk;
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, bytes.data(), bytes.size()));
  // Having a packet set is not enough: the walk needs a current extension to step from, which the
  // first call provides.
  ddp_header_extension_read_info fresh{};
  fresh.packet = &pr;
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, ddp_packet_header_extension_read_next(&fresh));
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_header_extension_read_first(&pr, &walk));
  EXPECT_EQ(8, walk.offset);
  EXPECT_EQ(8, walk.length);
  EXPECT_EQ(0x40, walk.type);
  // Length byte 6 reads as 4.
  ASSERT_EQ(AUD_SUCCESS, ddp_packet_header_extension_read_next(&walk));
  // The step uses the length of the current extension, 8 + 8 = 16.
  EXPECT_EQ(16, walk.offset);
  EXPECT_EQ(4, walk.length);
  EXPECT_EQ(0x41, walk.type);
  // The length 6 was rounded down to 4, so the walk goes on at 20, finds a zero length byte and
  // ends.
  EXPECT_EQ(AUD_ERR_NOTFOUND, ddp_packet_header_extension_read_next(&walk));

  // Each row changes one byte of the good packet. A first length byte of 0 means no extension,
  // while 2 is an error because the smallest is 4. A length of 0x14 = 20 from offset 8 would end
  // at 28, past the 24-byte header.
  const struct {
    const char *what;
    size_t index;
    uint8_t value;
    aud_error_t expected;
  } cases[] = {
      {"no area", 7, 0x00, AUD_ERR_NOTFOUND},
      {"first length byte 0", 8, 0x00, AUD_ERR_NOTFOUND},
      {"length byte 2 is no extension", 8, 0x02, AUD_ERR_INVALIDDATA},
      {"extension past the header", 8, 0x14, AUD_ERR_INVALIDDATA},
      {"header longer than the packet", 1, 0x20, AUD_ERR_INVALIDDATA},
  };
  for (const auto &c : cases) {
    Bytes b = bytes;
    b[c.index] = c.value;
    // Opening succeeds in all rows, even where the header claims 32 bytes and the packet has 24.
    // The walk is what catches this, so its result must be checked.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_read(&pr, b.data(), b.size())) << c.what;
    EXPECT_EQ(c.expected, ddp_packet_header_extension_read_first(&pr, &walk)) << c.what;
  }
}

}  // namespace
