// DGCP version 2 heads and heap: layouts against bytes written by hand,
// alignment, bounds of every reader, and the status tables.
#include "cmmp.h"
#include "dgcp2_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds DGCP messages in memory and compares the bytes and return codes with values worked out by
// hand, so no socket is involved. Writer tests prepare a message, initialise the request, append
// heap items and compare the packet. Reader tests go the other way: message_with_body plants raw
// bytes and the heap readers are probed at good and bad offsets. Both directions rest on the size
// field in the head, which marks the end of the body and which packet_of uses to decide how much
// to copy.
std::vector<uint8_t> packet_of(const dgcp2_message &m) {
  const uint16_t size = dgcp2_head_get_size(dgcp2_message_get_const_head(&m));
  const uint8_t *p = dgcp2_message_get_const_packet(&m);
  return std::vector<uint8_t>(p, p + size);
}

// A format-2 message whose body is exactly these bytes.
dgcp2_message message_with_body(const std::vector<uint8_t> &body) {
  // Going round the heap writers lets a test plant bodies that they would not produce. The size
  // must be raised by hand after the copy, because the head still counts an empty body and the
  // readers would take every offset as lying past the end. The body has to fit the 1452 bytes of
  // format 2.
  dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  dgcp2_message_init_request(&m, 0x1001, 0x0101);
  std::memcpy(m.body, body.data(), body.size());
  dgcp2_head_inc_size(dgcp2_message_get_head(&m), static_cast<uint16_t>(body.size()));
  return m;
}

TEST(Dgcp2Message, PrepareSetsTheSizesOfEachFormat) {
  dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_1);
  EXPECT_EQ(dgcp2_message_get_head_size(&m), 10);
  // Head and body share one fixed total: 10 + 1462 and 20 + 1452 both give 1472, so the second
  // head of format 2 is paid for with ten bytes of body.
  EXPECT_EQ(dgcp2_message_get_max_body_size(&m), 1462);
  EXPECT_EQ(dgcp2_message_get_head2(&m), nullptr);
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  EXPECT_EQ(dgcp2_message_get_head_size(&m), 20);
  EXPECT_EQ(dgcp2_message_get_max_body_size(&m), 1452);
  EXPECT_EQ(m.body, dgcp2_message_get_packet(&m) + 20);
  // An unknown format leaves the message without head size or body, and the write below must then
  // fail with an error instead of following the null pointer.
  dgcp2_message_prepare(&m, 3);
  EXPECT_EQ(dgcp2_message_get_head_size(&m), 0);
  EXPECT_EQ(m.body, nullptr);
  uint16_t at = 0;
  EXPECT_EQ(dgcp2_heap_write_uint32(&m, 1, &at), AUD_ERR_INVALIDPARAMETER);
}

TEST(Dgcp2Heap, ItemsAreAlignedAndPadded) {
  dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  dgcp2_message_init_request(&m, 0x1001, 7);
  // The offsets returned here count from the start of the body, not of the packet: u comes back as
  // 12 although its bytes lie at 32 behind the 20-byte head.
  uint16_t s4 = 0, s5 = 0, u = 0, w = 0, r = 0;
  ASSERT_EQ(dgcp2_heap_write_str(&m, "abcd", &s4), AUD_SUCCESS);             // 4, NUL, padding: 6
  ASSERT_EQ(dgcp2_heap_write_str(&m, "abcde", &s5), AUD_SUCCESS);            // 5, NUL: 6
  ASSERT_EQ(dgcp2_heap_write_uint32(&m, 0x01020304, &u), AUD_SUCCESS);       // end 12: no padding
  ASSERT_EQ(dgcp2_heap_write_fixed_raw(&m, 3, "xyz", &r), AUD_SUCCESS);      // 3 + padding: end 20
  ASSERT_EQ(dgcp2_heap_write_fixed_raw(&m, 2, "pq", nullptr), AUD_SUCCESS);  // end 22 = 2 (mod 4)
  ASSERT_EQ(dgcp2_heap_write_wcs32(&m, L"A", &w), AUD_SUCCESS);              // starts 2 bytes later, at 24
  uint16_t u2 = 0;
  // With a null source the bytes are still reserved, and the expected packet wants them zero. The
  // item at 32 ends at 34, so the next uint32 has to skip two bytes to reach 36.
  ASSERT_EQ(dgcp2_heap_write_fixed_raw(&m, 2, nullptr, nullptr), AUD_SUCCESS);  // end 34
  ASSERT_EQ(dgcp2_heap_write_uint32(&m, 0xfffffffe, &u2), AUD_SUCCESS);         // at 36
  EXPECT_EQ(s4, 0);
  EXPECT_EQ(s5, 6);
  EXPECT_EQ(u, 12);
  EXPECT_EQ(r, 16);
  EXPECT_EQ(w, 24);
  EXPECT_EQ(u2, 36);
  // Heap numbers are big-endian. The last item ends at body offset 40, and with the 20 bytes of
  // heads that gives the size field 60, or 0x3c.
  const std::vector<uint8_t> expected = {
      0x10, 0x01, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,  // size 60
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,     // second head (not set)
      'a',  'b',  'c',  'd',  0,    0,                             // 0
      'a',  'b',  'c',  'd',  'e',  0,                             // 6
      1,    2,    3,    4,                                         // 12
      'x',  'y',  'z',  0,                                         // 16
      'p',  'q',  0,    0,                                         // 20, padding
      0,    0,    0,    'A',  0,    0,    0,    0,                 // 24
      0,    0,    0,    0,                                         // 32, padding
      0xff, 0xff, 0xff, 0xfe,                                      // 36
  };
  std::vector<uint8_t> got = packet_of(m);
  // Blanking these ten bytes in the copy lets the whole packet be compared at once without
  // depending on what they held.
  std::memset(got.data() + 10, 0, 10);  // the second head was never written
  EXPECT_EQ(got, expected);
}

TEST(Dgcp2Heap, WritersRefuseWhatDoesNotFit) {
  dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  dgcp2_message_init_request(&m, 0x1001, 7);
  // Of the 1452 body bytes 1448 are used up. The string needs 5 bytes before padding, the wide
  // string 8 with its terminator, and the array 6 for its count and two entries, so none of them
  // fits into the last 4.
  ASSERT_EQ(dgcp2_heap_write_fixed_raw(&m, 1448, nullptr, nullptr), AUD_SUCCESS);  // 4 left
  const uint16_t before = dgcp2_head_get_size(dgcp2_message_get_const_head(&m));
  uint16_t at = 0;
  dgcp2_array16 a;
  EXPECT_EQ(dgcp2_heap_write_str(&m, "abcd", &at), AUD_ERR_MSGSIZE);
  EXPECT_EQ(dgcp2_heap_write_wcs32(&m, L"A", &at), AUD_ERR_MSGSIZE);
  EXPECT_EQ(dgcp2_heap_alloc_array16(&m, 2, &a), AUD_ERR_MSGSIZE);
  // A refused write must leave the size untouched, or the packet would grow by bytes that nobody
  // wrote. The uint32 that follows shows that the 4 bytes are still free and can be filled exactly
  // to the limit.
  EXPECT_EQ(dgcp2_head_get_size(dgcp2_message_get_const_head(&m)), before);
  EXPECT_EQ(dgcp2_heap_write_uint32(&m, 5, &at), AUD_SUCCESS);
  EXPECT_EQ(dgcp2_heap_write_str(nullptr, "a", &at), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(dgcp2_heap_write_str(&m, nullptr, &at), AUD_ERR_INVALIDPARAMETER);
}

TEST(Dgcp2Heap, ReadersStayInsideTheBody) {
  // Body of 10 bytes: a 4-character string at 0, a uint32 at 4 ... and two
  // bytes at 8 that are too few for a 32-bit item.
  const dgcp2_message m = message_with_body({'a', 'b', 'c', 0, 0, 0, 0, 9, 'x', 'y'});
  uint32_t v = 0;
  EXPECT_EQ(dgcp2_heap_read_uint32(&m, 4, &v), AUD_SUCCESS);
  EXPECT_EQ(v, 9u);
  // Offset 8 is aligned, so it is the length check that refuses here, whereas offset 2 has room
  // enough and fails on alignment alone.
  EXPECT_EQ(dgcp2_heap_read_uint32(&m, 8, &v), AUD_ERR_INVALIDPARAMETER);  // end - 2
  EXPECT_EQ(dgcp2_heap_read_uint32(&m, 2, &v), AUD_ERR_INVALIDPARAMETER);  // not a multiple of 4
  wchar_t ws[8];
  size_t count = 8;
  // The error code tells two cases apart: a bad offset, or a fixed-size item that does not fit, is
  // INVALIDPARAMETER, while a string or array that starts well but runs out of body is
  // INVALIDDATA.
  EXPECT_EQ(dgcp2_heap_read_wcs32(&m, 8, ws, &count), AUD_ERR_INVALIDDATA);  // half a unit
  char s[8];
  size_t size = sizeof s;
  EXPECT_EQ(dgcp2_heap_read_str(&m, 8, s, &size), AUD_ERR_INVALIDDATA);  // no NUL
  EXPECT_EQ(dgcp2_heap_read_str(&m, 1, s, &size), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(dgcp2_heap_read_str(&m, 10, s, &size), AUD_ERR_INVALIDPARAMETER);
  // The size argument works both ways: buffer size in, text length without the NUL out. "abc" into
  // 3 bytes gives "ab" and 3, so a result not below the buffer size tells the caller that the text
  // was cut.
  size = 3;
  ASSERT_EQ(dgcp2_heap_read_str(&m, 0, s, &size), AUD_SUCCESS);
  EXPECT_STREQ(s, "ab");  // cut to the buffer, always terminated
  EXPECT_EQ(size, 3u);    // the full length
  uint8_t raw[4];
  // Two bytes at 8 end exactly at the body's end and are accepted; a third would cross it. A
  // length of zero is refused too.
  EXPECT_EQ(dgcp2_heap_read_fixed_raw(&m, 8, 2, raw), AUD_SUCCESS);
  EXPECT_EQ(dgcp2_heap_read_fixed_raw(&m, 8, 3, raw), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(dgcp2_heap_read_fixed_raw(&m, 8, 0, raw), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(dgcp2_heap_read_fixed_raw(&m, 7, 1, nullptr), AUD_ERR_INVALIDPARAMETER);
  dgcp2_array16 a;
  EXPECT_EQ(dgcp2_heap_get_array16(&m, 8, &a), AUD_ERR_INVALIDDATA);  // 0x7879 entries
}

TEST(Dgcp2Heap, ArraysAndWideStrings) {
  // Array of 2 at 0 (entries 8, 0x7777), a wide "Hi" at 8; then an array
  // whose count runs past the end.
  const dgcp2_message m =
      message_with_body({0, 2, 0, 8, 0x77, 0x77, 0, 0, 0, 0, 0, 'H', 0, 0, 0, 'i', 0, 0, 0, 0, 0, 9, 0, 0});
  // Entries come back as stored, without a check that they are usable offsets: 0x7777 lies far
  // outside this 24-byte body and is still returned. Whoever follows an entry depends on the
  // reader it is passed to.
  dgcp2_array16 a;
  ASSERT_EQ(dgcp2_heap_get_array16(&m, 0, &a), AUD_SUCCESS);
  EXPECT_EQ(a.count, 2);
  EXPECT_EQ(dgcp2_array16_get(&a, 0), 8);
  EXPECT_EQ(dgcp2_array16_get(&a, 1), 0x7777);
  // The count at 20 is 9, which asks for 18 bytes of entries where 2 are left.
  EXPECT_EQ(dgcp2_heap_get_array16(&m, 20, &a), AUD_ERR_INVALIDDATA);
  EXPECT_EQ(dgcp2_heap_get_array16(&m, 23, &a), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(dgcp2_heap_get_array16(&m, 24, &a), AUD_ERR_INVALIDPARAMETER);
  wchar_t ws[8];
  size_t count = 8;
  ASSERT_EQ(dgcp2_heap_read_wcs32(&m, 8, ws, &count), AUD_SUCCESS);
  EXPECT_EQ(std::wstring(ws), L"Hi");
  EXPECT_EQ(count, 2u);
  // Unlike the narrow reader, this one reports the characters stored, not the full length: room
  // for 2 units yields "H" and 1, which leaves the caller no sign of the cut.
  count = 2;
  ASSERT_EQ(dgcp2_heap_read_wcs32(&m, 8, ws, &count), AUD_SUCCESS);
  EXPECT_EQ(std::wstring(ws), L"H");
  EXPECT_EQ(count, 1u);
  const dgcp2_message tiny = message_with_body({0, 0});
  count = 8;
  EXPECT_EQ(dgcp2_heap_read_wcs32(&tiny, 0, ws, &count), AUD_ERR_INVALIDDATA);
}

TEST(Dgcp2Head, AccessorsAndInstanceId) {
  dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  dgcp2_message_init_request(&m, 0x1001, 0x0110);
  dgcp2_head_set_seqnum(dgcp2_message_get_head(&m), 0xabcd);
  daved_instance_id id{};
  for (int i = 0; i < 8; ++i) {
    id.device_id.data[i] = static_cast<uint8_t>(0xa0 + i);
  }
  id.process_id = 0x1234;
  dgcp2_head2_set_instance_id(dgcp2_message_get_head2(&m), &id);
  // With an empty body the size is just the two heads, 0x14. In the second head the process id
  // comes before the device id.
  const std::vector<uint8_t> expected = {0x10, 0x01, 0x00, 0x14, 0xab, 0xcd, 0x01, 0x10, 0x00, 0x00,
                                         0x12, 0x34, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
  EXPECT_EQ(packet_of(m), expected);
  // A null id clears the field: byte 12, the first of the device id, goes from 0xa0 to 0.
  dgcp2_head2_set_instance_id(dgcp2_message_get_head2(&m), nullptr);
  EXPECT_EQ(packet_of(m)[12], 0);
}

TEST(Dgcp2Status, TextsAndErrors) {
  struct Row {
    uint16_t status;
    const char *text;
    aud_error_t error;
  };
  // Text and error are checked separately because they do not cover the same codes: 16 has an
  // error of its own but no text. Codes such as 17 and 300 fall back to "?" and AUD_ERR_SYSTEM.
  const Row rows[] = {
      {0, "Request", AUD_SUCCESS},
      {1, "Response", AUD_SUCCESS},
      {2, "Event", AUD_SUCCESS},
      {16, "?", AUD_ERR_VERSION},
      {22, "?", AUD_ERR_VERSION},
      {35, "?", AUD_ERR_MSGSIZE},
      {48, "Opcode error", AUD_ERR_INVALIDDATA},
      {49, "Unrecognised opcode", AUD_ERR_INVALIDDATA},
      {50, "Unsupported opcode", AUD_ERR_NOTSUPPORTED},
      {64, "?", AUD_ERR_INVALIDDATA},
      {128, "Server error", AUD_ERR_SYSTEM},
      {129, "Not connected", AUD_ERR_NOTCONN},
      {130, "Too many clients", AUD_ERR_NOBUFS},
      {17, "?", AUD_ERR_SYSTEM},
      {256, "Invalid API", AUD_ERR_INVALIDDATA},
      {257, "Invalid Data", AUD_ERR_INVALIDDATA},
      {258, "Invalid State", AUD_ERR_INVALIDSTATE},
      {259, "System error", AUD_ERR_SYSTEM},
      {300, "?", AUD_ERR_SYSTEM},
  };
  for (const Row &r : rows) {
    EXPECT_STREQ(cmmp_status_to_string(r.status), r.text) << r.status;
    EXPECT_EQ(cmmp_status_to_error(r.status), r.error) << r.status;
  }
}

}  // namespace
