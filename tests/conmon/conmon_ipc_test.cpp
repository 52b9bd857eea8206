// The IPC codec: writers against hand-written bytes, the validator over a
// table of opcodes, statuses and versions, readers of every layout.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "conmon_ipc.h"
#include "ipc_bytes.h"

using conmon_test::IpcBytes;

namespace {

// A buffer of leftovers, so that bytes a writer fails to zero show.
struct DirtyBuffer {
  DirtyBuffer() { std::memset(bytes, 0xEE, sizeof bytes); }
  uint8_t bytes[CONMON_IPC_MAX_MESSAGE_SIZE];
};

// Ties each writer to the validator: the written bytes must match the hand-built message, and the
// result must also pass conmon_ipc_validate with status 0. The ASSERT leaves only this helper, so
// the calling test goes on to its next message after a length mismatch.
void expect_bytes(const uint8_t *got, const IpcBytes &want) {
  // The length has to agree before the loop runs, since the loop takes its bound from the expected
  // message and would otherwise compare bytes the writer never meant to send.
  ASSERT_EQ(conmon_ipc_get_length(got), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want.data()[i]) << "byte " << i;
  }
  EXPECT_EQ(conmon_ipc_validate(got, want.size()), 0);
}

// ---- Writers ----

TEST(ConmonIpcWriters, SubscribeAndUnsubscribe) {
  DirtyBuffer b;
  ASSERT_EQ(conmon_ipc_write_subscribe_request(b.bytes, 0x1503, 7, 1, "abc", 8700), AUD_SUCCESS);
  // The name starts at offset 14, yet the length is 24 plus the name and its terminator: 24 + 3 +
  // 1 = 28. The ten bytes left after the terminator must be zero, which the 0xEE fill of the
  // buffer puts to the test.
  expect_bytes(b.bytes, IpcBytes(0x1503, 0x0310, 0, 28).h16(4, 7).h16(10, 1).h16(12, 8700).text(14, "abc"));

  ASSERT_EQ(conmon_ipc_write_subscribe_request(b.bytes, 0x1503, 7, 2, nullptr, 0), AUD_SUCCESS);
  // A null name is written as an empty one, so only its terminator counts: 24 + 1 = 25. The port
  // word at 12 is zero here.
  expect_bytes(b.bytes, IpcBytes(0x1503, 0x0310, 0, 25).h16(4, 7).h16(10, 2));

  ASSERT_EQ(conmon_ipc_write_unsubscribe_request(b.bytes, 0x1000, 3, 2, "abc", 0), AUD_SUCCESS);
  // At 0x1000 there is no port word, so the name moves up from 14 to 12 and the length shrinks
  // with it: 22 + 3 + 1 = 26.
  expect_bytes(b.bytes, IpcBytes(0x1000, 0x0311, 0, 26).h16(4, 3).h16(10, 2).text(12, "abc"));

  // A name of more than 31 characters keeps 31 and its terminator.
  const std::string longer(40, 'x');
  ASSERT_EQ(conmon_ipc_write_subscribe_request(b.bytes, 0x1503, 7, 1, longer.c_str(), 1), AUD_SUCCESS);
  // The length follows the shortened name, not the one passed in: 24 + 31 + 1 = 56, where 40
  // characters would have given 65.
  expect_bytes(
      b.bytes,
      IpcBytes(0x1503, 0x0310, 0, 56).h16(4, 7).h16(10, 1).h16(12, 1).text(14, longer.substr(0, 31)));
}

TEST(ConmonIpcWriters, ConnectBeforeAndFrom0x1400) {
  DirtyBuffer b;
  ASSERT_EQ(conmon_ipc_write_connect_request(b.bytes, 0x1300, 1, "kestov", 10), AUD_SUCCESS);
  // Before 0x1400 the request ends with the name's terminator, 10 + 6 + 1 = 17 bytes, and the last
  // argument, 10, has no place in the message.
  expect_bytes(b.bytes, IpcBytes(0x1300, 0x0100, 0, 17).text(10, "kestov"));
  ASSERT_EQ(conmon_ipc_write_connect_request(b.bytes, 0x1400, 1, "kestov", 10), AUD_SUCCESS);
  // From 0x1400 the name has a fixed field of 32 bytes at 10 to 41, followed by a word at 42 that
  // carries the last argument. The size is therefore 44 whatever the name's length, as the null
  // name below shows.
  expect_bytes(b.bytes, IpcBytes(0x1400, 0x0100, 0, 44).text(10, "kestov").h16(42, 10));
  ASSERT_EQ(conmon_ipc_write_connect_request(b.bytes, 0x1503, 1, nullptr, 0), AUD_SUCCESS);
  expect_bytes(b.bytes, IpcBytes(0x1503, 0x0100, 0, 44));
}

TEST(ConmonIpcWriters, RegisterAndSimpleRequests) {
  DirtyBuffer b;
  ASSERT_EQ(conmon_ipc_write_register_messages_request(b.bytes, 0x1000, 2, 1, 2, 1, 8700), AUD_SUCCESS);
  // The fourth argument picks the opcode: 1 gives 0x0300 here and 0 gives 0x0301 below. At 0x1000
  // the port 8700 is dropped and the message is 14 bytes long; from 0x1100 it takes the word at 14
  // and makes it 16.
  expect_bytes(b.bytes, IpcBytes(0x1000, 0x0300, 0, 14).h16(4, 2).h16(10, 2).h16(12, 1));
  ASSERT_EQ(conmon_ipc_write_register_messages_request(b.bytes, 0x1100, 2, 0, 1, 1, 8700), AUD_SUCCESS);
  expect_bytes(b.bytes, IpcBytes(0x1100, 0x0301, 0, 16).h16(4, 2).h16(10, 1).h16(12, 1).h16(14, 8700));
  // These requests are nothing but the 10-byte header, so the opcode and the word at 4 are the
  // only things that vary.
  for (uint16_t op : {0x0000, 0x0101, 0x0330}) {
    ASSERT_EQ(conmon_ipc_write_simple_request(b.bytes, 0x1503, 9, op), AUD_SUCCESS);
    expect_bytes(b.bytes, IpcBytes(0x1503, op, 0, 10).h16(4, 9));
  }
  EXPECT_EQ(conmon_ipc_write_simple_request(nullptr, 0x1503, 9, 0), AUD_ERR_INVALIDPARAMETER);
}

TEST(ConmonIpcWriters, SendMessageControlAndChannelForms) {
  static const conmon_vendor_id_t kestov = {{'K', 'e', 's', 't', 'o', 'v', 'A', 'u'}};
  std::vector<uint8_t> body(1449);
  // Multiplying by 7 gives 256 different values before the pattern repeats, so a body copied from
  // or to a shifted place does not match.
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<uint8_t>(i * 7);
  DirtyBuffer b;
  const aud_utime_t timeout = {1, 500};
  ASSERT_EQ(conmon_ipc_write_send_message(b.bytes, 0x1503, 0, 0, &timeout, "mic-1", 0xFFFF, &kestov,
                                          body.data(), 1028),
            AUD_SUCCESS);
  // Channel type 0 selects the control form: the timeout at 12 and 16, the target name in 32 bytes
  // at 20, and the head at 52. The head takes 24 bytes and its total counts the body too, 24 +
  // 1028 = 1052; the body begins at 52 + 24 = 76, so the message is 76 + 1028 = 1104 bytes long.
  IpcBytes want(0x1503, 0x0400, 0, 1104);
  want.h16(4, 0)
      .h32(12, 1)
      .h32(16, 500)
      .text(20, "mic-1")
      .be16(52, 0xFFFF)
      .be16(54, 1052)
      .text(68, "KestovAu");
  for (size_t i = 0; i < 1028; ++i)
    want.fill(76 + i, 1, body[i]);
  expect_bytes(b.bytes, want);

  ASSERT_EQ(
      conmon_ipc_write_send_message(b.bytes, 0x1503, 4, 2, nullptr, nullptr, 0x0001, &kestov, body.data(), 3),
      AUD_SUCCESS);
  // A nonzero channel type selects the channel form, which has no timeout and no target: the head
  // moves up to 12. The offsets follow from there: total at 14 as 24 + 3 = 27, vendor id at 12 +
  // 16 = 28, body at 12 + 24 = 36, and 39 bytes in the whole message.
  expect_bytes(b.bytes, IpcBytes(0x1503, 0x0400, 0, 39)
                            .h16(4, 4)
                            .h16(10, 2)
                            .be16(12, 1)
                            .be16(14, 27)
                            .text(28, "KestovAu")
                            .fill(36, 1, body[0])
                            .fill(37, 1, body[1])
                            .fill(38, 1, body[2]));

  // 1448 bytes is the largest body accepted and 1449 the first refused, so the pair pins the limit
  // from both sides.
  EXPECT_EQ(conmon_ipc_write_send_message(b.bytes, 0x1503, 0, 0, nullptr, "mic-1", 0xFFFF, &kestov,
                                          body.data(), 1448),
            AUD_SUCCESS);
  EXPECT_EQ(conmon_ipc_get_length(b.bytes), 76 + 1448);
  EXPECT_EQ(conmon_ipc_write_send_message(b.bytes, 0x1503, 0, 0, nullptr, "mic-1", 0xFFFF, &kestov,
                                          body.data(), 1449),
            AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(conmon_ipc_write_send_message(b.bytes, 0x1503, 0, 0, nullptr, "", 0, &kestov, nullptr, 4),
            AUD_ERR_INVALIDPARAMETER);
}

// ---- Validator ----

struct ValidateCase {
  const char *what;
  IpcBytes message;
  // The status value that conmon_ipc_validate must return, 0 for a usable message. The same
  // numbers appear with their texts in ConmonIpcStatus below: 3 is the version, 4 the size, 6 the
  // status, 7 the data and 9 an opcode that is not supported.
  uint16_t expected;
  size_t received = 0;  // 0: the message's own size
};

// Builds the CONNECT response used from 0x1200 on, whose network records describe themselves:
// their count at 310, the size of one at 312 and the offset of the first at 314. The values are
// stored as given, so a test can make them disagree with the message size.
IpcBytes connect_response_v2(uint16_t version, uint16_t count, uint16_t record_size, uint16_t first,
                             size_t size) {
  return IpcBytes(version, 0x0100, 1, size).h16(310, count).h16(312, record_size).h16(314, first);
}

// Sets the total length of the message head that starts at the given offset, a big-endian word two
// bytes into it. The total includes the 24 bytes of the head itself, so 24 stands for an empty
// body and anything less is invalid. The message is taken by value so that it can wrap a temporary
// inside the table.
IpcBytes head_at(IpcBytes m, size_t at, uint16_t total) {
  m.be16(at + 2, total);
  return m;
}

// Many rows come in pairs around a limit, one message that just fits and one a byte off. The code
// returned matters as much as the refusal: a message too short for its fixed part gives 4, while
// fields that contradict the length or hold a value out of range mostly give 7. A message whose
// status is already an error passes with 0 and without body checks, even for an opcode that is
// otherwise refused.
TEST(ConmonIpcValidate, Table) {
  // Fills a 32-byte name field to its last byte and leaves no room for a terminator.
  const std::string unterminated(32, 'n');
  // Some sizes worked out. CONNECT at 0x1100 with two networks needs 56 + 2 x 88 = 232 bytes. In
  // the rows that wrap, 60000 + 5896 = 65896, which is 360 in 16 bits and would match the message
  // size, and 2 x 0x8000 becomes 0, so the sums need a wider type. A subscription record ends at
  // 16 + 72 = 88, or at 12 + 48 = 60 for 0x1000. NETWORKS with one record must be exactly 16 + 36
  // = 52 bytes long, so 53 is refused as well.
  const ValidateCase cases[] = {
      {"9 bytes", IpcBytes(0x1503, 0, 1, 10), 4, 9},
      {"version 0x2000", IpcBytes(0x2000, 0, 1, 10), 3},
      {"version 0x0FFF", IpcBytes(0x0FFF, 0, 1, 10), 3},
      {"version 0x1FFF", IpcBytes(0x1FFF, 0, 1, 10), 0},
      {"length 12 on 11 bytes", IpcBytes(0x1503, 0, 1, 11).length(12), 4},
      {"oversize datagram cut by the read", IpcBytes(0x1503, 0, 1, 10).length(7000), 4},
      {"error status is used as it stands", IpcBytes(0x1503, 0x0510, 7, 10), 0},
      {"error status of an unknown opcode", IpcBytes(0x1503, 0x0600, 13, 10), 0},
      {"unknown opcode", IpcBytes(0x1503, 0x0600, 1, 10), 9},
      {"keepalive response", IpcBytes(0x1503, 0x0000, 1, 10), 0},
      {"tx subscriptions, no body checks", IpcBytes(0x1503, 0x0320, 1, 10), 0},
      // CONNECT
      {"connect event", IpcBytes(0x1503, 0x0100, 2, 10), 6},
      {"connect 0x1100 count 2", IpcBytes(0x1100, 0x0100, 1, 232).h16(54, 2), 0},
      {"connect 0x1100 count 2, one short", IpcBytes(0x1100, 0x0100, 1, 231).h16(54, 2), 7},
      {"connect 0x1100 below 56", IpcBytes(0x1100, 0x0100, 1, 55), 4},
      {"connect 0x1503 one network", connect_response_v2(0x1503, 1, 36, 324, 360), 0},
      {"connect 0x1200 below 324", connect_response_v2(0x1200, 0, 36, 323, 323), 4},
      {"connect sizes that wrap in 16 bits", connect_response_v2(0x1503, 1, 5896, 60000, 360), 7},
      {"connect count x size that wraps", connect_response_v2(0x1503, 2, 0x8000, 360, 360), 7},
      {"connect request", IpcBytes(0x1300, 0x0100, 0, 14).text(10, "abc"), 0},
      {"connect request name cut by the end", IpcBytes(0x1300, 0x0100, 0, 13).text(10, "abc"), 4},
      {"connect request name unterminated", IpcBytes(0x1503, 0x0100, 0, 44).text(10, unterminated), 7},
      // names and short events
      {"device name response 41", IpcBytes(0x1503, 0x0200, 1, 41), 4},
      {"0x0210 of 11", IpcBytes(0x1503, 0x0210, 1, 11), 4},
      {"device name event 41", IpcBytes(0x1503, 0x0501, 2, 41), 4},
      {"long name event 265", IpcBytes(0x1503, 0x0502, 2, 265), 4},
      {"long name event 266", IpcBytes(0x1503, 0x0502, 2, 266), 0},
      // REGISTER
      {"register response", IpcBytes(0x1503, 0x0300, 1, 10), 0},
      {"register event", IpcBytes(0x1503, 0x0301, 2, 16), 6},
      {"register 0x1100 of 15", IpcBytes(0x1100, 0x0300, 0, 15), 4},
      {"register 0x1000 of 14", IpcBytes(0x1000, 0x0300, 0, 14).h16(10, 8).h16(12, 1), 0},
      {"register type 9", IpcBytes(0x1503, 0x0300, 0, 16).h16(10, 9), 7},
      {"register direction 2", IpcBytes(0x1503, 0x0300, 0, 16).h16(12, 2), 7},
      // SUBSCRIBE and records
      {"subscribe response of 10", IpcBytes(0x1503, 0x0310, 1, 10), 0},
      {"subscribe response of 11: no count word", IpcBytes(0x1503, 0x0310, 1, 11), 4},
      {"subscribe response 0x1503 no records", IpcBytes(0x1503, 0x0310, 1, 16), 0},
      {"subscribe response 0x1503 record missing", IpcBytes(0x1503, 0x0310, 1, 87).h16(10, 1), 4},
      {"subscribe response 0x1503 one record", IpcBytes(0x1503, 0x0310, 1, 88).h16(10, 1), 0},
      {"subscribe response 0x1000 one record", IpcBytes(0x1000, 0x0310, 1, 60).h16(10, 1), 0},
      {"subscribe response 0x1000 record missing", IpcBytes(0x1000, 0x0310, 1, 59).h16(10, 1), 4},
      {"unsubscribe response, no body checks", IpcBytes(0x1503, 0x0311, 1, 12).h16(10, 9), 0},
      {"subscribe request", IpcBytes(0x1503, 0x0310, 0, 28).h16(10, 1).text(14, "abc"), 0},
      {"subscribe request 0x1100 of 15", IpcBytes(0x1100, 0x0310, 0, 15).h16(10, 1), 4},
      {"subscribe request 0x1000 of 14", IpcBytes(0x1000, 0x0310, 0, 14).h16(10, 1), 0},
      {"subscribe request type 0", IpcBytes(0x1503, 0x0310, 0, 25), 7},
      {"subscribe request name unterminated",
       IpcBytes(0x1503, 0x0310, 0, 56).h16(10, 1).text(14, unterminated), 7},
      {"subscribe request name cut by the end", IpcBytes(0x1503, 0x0310, 0, 20).h16(10, 1).text(14, "abcdef"),
       4},
      {"subscriptions event of 11", IpcBytes(0x1503, 0x0521, 2, 11), 4},
      {"subscriptions event 0x1100 empty", IpcBytes(0x1100, 0x0521, 2, 16), 0},
      {"subscriptions event 0x1100 of 15", IpcBytes(0x1100, 0x0521, 2, 15), 4},
      {"subscriptions response status", IpcBytes(0x1503, 0x0521, 1, 16), 6},
      // SEND_MESSAGE and 0x0401
      {"send response", IpcBytes(0x1503, 0x0400, 1, 10), 0},
      {"send request of 35", IpcBytes(0x1503, 0x0400, 0, 35).h16(10, 1), 4},
      {"send channel form", head_at(IpcBytes(0x1503, 0x0400, 0, 40).h16(10, 2), 12, 28), 0},
      {"send channel form type 9", head_at(IpcBytes(0x1503, 0x0400, 0, 40).h16(10, 9), 12, 28), 7},
      {"send channel form head past the end", head_at(IpcBytes(0x1503, 0x0400, 0, 40).h16(10, 2), 12, 29), 7},
      {"send channel form head total 5", head_at(IpcBytes(0x1503, 0x0400, 0, 40).h16(10, 2), 12, 5), 7},
      {"send control form", head_at(IpcBytes(0x1503, 0x0400, 0, 80).text(20, "mic"), 52, 28), 0},
      {"send control form below 76", head_at(IpcBytes(0x1503, 0x0400, 0, 75), 52, 23), 7},
      {"send control form target cut by the end",
       IpcBytes(0x1503, 0x0400, 0, 40).text(20, std::string(20, 't')), 7},
      {"send control form target unterminated",
       head_at(IpcBytes(0x1503, 0x0400, 0, 80).text(20, unterminated), 52, 28), 7},
      {"send control form head total 0", head_at(IpcBytes(0x1503, 0x0400, 0, 80), 52, 0), 7},
      {"0x0401 of 39", IpcBytes(0x1503, 0x0401, 0, 39).h16(10, 1), 4},
      {"0x0401 type 0", head_at(IpcBytes(0x1503, 0x0401, 0, 40), 16, 24), 7},
      {"0x0401 head total 23", head_at(IpcBytes(0x1503, 0x0401, 0, 40).h16(10, 1), 16, 23), 7},
      {"0x0401", head_at(IpcBytes(0x1503, 0x0401, 0, 40).h16(10, 1), 16, 24), 0},
      // NETWORKS
      {"networks 0x1503 count 1", IpcBytes(0x1503, 0x0500, 2, 52).h16(10, 1), 0},
      {"networks 0x1503 count 1 of 53", IpcBytes(0x1503, 0x0500, 2, 53).h16(10, 1), 7},
      {"networks 0x1200 of 15", IpcBytes(0x1200, 0x0500, 2, 15), 4},
      {"networks 0x1100 count 1", IpcBytes(0x1100, 0x0500, 2, 100).h16(10, 1), 0},
      {"networks 0x1100 of 11", IpcBytes(0x1100, 0x0500, 2, 11), 4},
      {"networks response", IpcBytes(0x1503, 0x0500, 1, 16), 6},
      // channel and monitoring messages
      {"channel message", head_at(IpcBytes(0x1503, 0x0510, 2, 44), 16, 28), 0},
      {"channel message of 39", IpcBytes(0x1503, 0x0510, 2, 39), 4},
      {"channel message head total 23", head_at(IpcBytes(0x1503, 0x0510, 2, 40), 16, 23), 7},
      {"channel message head total 0", head_at(IpcBytes(0x1503, 0x0510, 2, 40), 16, 0), 7},
      {"channel message head past the end", head_at(IpcBytes(0x1503, 0x0510, 2, 44), 16, 29), 7},
      {"channel message as response", head_at(IpcBytes(0x1503, 0x0510, 1, 40), 16, 24), 6},
      {"monitoring message", head_at(IpcBytes(0x1503, 0x0511, 2, 72), 48, 24), 0},
      {"monitoring message of 71", IpcBytes(0x1503, 0x0511, 2, 71), 4},
      {"monitoring message head total 10", head_at(IpcBytes(0x1503, 0x0511, 2, 72), 48, 10), 7},
      // 0x0520
      {"0x0520 empty", IpcBytes(0x1503, 0x0520, 2, 20), 0},
      {"0x0520 one of each", IpcBytes(0x1503, 0x0520, 2, 44).h16(14, 1).h16(16, 1), 0},
      {"0x0520 mismatch", IpcBytes(0x1503, 0x0520, 2, 44).h16(14, 1), 7},
      {"0x0520 of 19", IpcBytes(0x1503, 0x0520, 2, 19), 4},
      {"0x0520 response", IpcBytes(0x1503, 0x0520, 1, 20), 6},
  };
  for (const ValidateCase &c : cases) {
    // An exact-size copy, so that any read past the received bytes shows.
    const size_t n = c.received ? c.received : c.message.size();
    // The received size may only be smaller than the message, never larger, since the copy reads
    // that many bytes from it.
    std::vector<uint8_t> copy(c.message.data(), c.message.data() + n);
    EXPECT_EQ(conmon_ipc_validate(copy.data(), copy.size()), c.expected) << c.what;
  }
}

// ---- Readers ----

// Fills an 88-byte network record (before 0x1200) with distinct words.
void old_network(IpcBytes &m, size_t at, uint32_t index, uint16_t link, uint32_t ip) {
  // Most filler words repeat their own offset in decimal digits, 0x68686868 at 68 and 0x7272 at
  // 72, so a wrong value in a failed check tells which place the reader took it from. The last
  // word starts at 84 and closes the record at 88.
  m.fill(at, 64, 'x').h32(at + 64, index).h32(at + 68, 0x68686868).h16(at + 72, 0x7272).h16(at + 74, link);
  m.h32(at + 76, 0x76767676).h32(at + 80, ip).h32(at + 84, 0x84848484);
}

// A record of the sized form, 36 bytes used.
void sized_network(IpcBytes &m, size_t at, uint32_t index, uint16_t link, uint32_t ip) {
  // The same fields as the old record without its 64 leading bytes, and with two more words at 28
  // and 32. The link at 8 is only two bytes wide, so the 32-bit word after it sits at 10, off its
  // natural alignment.
  m.h32(at, index).h32(at + 4, 0x04040404).h16(at + 8, link).h32(at + 10, 0x10101010).h16(at + 14, 0x1414);
  m.h32(at + 16, 0x16161616).h32(at + 20, ip).h32(at + 24, 0x24242424).h32(at + 28, 0x28282828);
  m.h32(at + 32, 0x32323232);
}

TEST(ConmonIpcReaders, ConnectResponseBefore0x1200) {
  // The records follow a fixed part of 56 bytes, so they start at 56 and 56 + 88 = 144, and the
  // message ends at 232.
  IpcBytes m(0x1100, 0x0100, 1, 232);
  m.text(12, "host-dev").fill(44, 8, 0xD1).h16(52, 0x4321).h16(54, 2);
  old_network(m, 56, 7, 1, inet_addr("10.10.0.1"));
  old_network(m, 144, 8, 0, inet_addr("10.11.0.1"));
  ASSERT_EQ(conmon_ipc_validate(m.data(), m.size()), 0);
  conmon_ipc_connect_response_data d;
  // Old messages have no source for some of the fields, so the structure starts out as 0xCC: a
  // field the reader forgets to set cannot pass for zero.
  std::memset(&d, 0xCC, sizeof d);
  ASSERT_EQ(conmon_ipc_read_connect_response_data(m.data(), &d), AUD_SUCCESS);
  // The flags, word_316 and the long name do not exist in this layout, and the reader must give
  // them as zero or empty instead of leaving them alone.
  EXPECT_EQ(d.server_flags, 0);
  EXPECT_EQ(d.word_316, 0u);
  EXPECT_STREQ(d.device_name, "host-dev");
  EXPECT_STREQ(d.long_name, "");
  EXPECT_EQ(d.instance_id.process_id, 0x4321);
  // The last of the eight id bytes at 44 to 51, right before the process id at 52; a copy that is
  // one byte short or shifted shows here.
  EXPECT_EQ(d.instance_id.device_id.data[7], 0xD1);
  ASSERT_EQ(d.networks.num_networks, 2);
  const conmon_network &n0 = d.networks.networks[0];
  // The record's first 64 bytes are all 'x', so an empty name proves that the reader does not take
  // them for the network's name.
  EXPECT_EQ(n0.name[0], '\0');
  EXPECT_EQ(n0.interface_index, 7u);
  EXPECT_EQ(n0.word_68, 0x78787878u);  // bytes 0-3 of the record, here the 'x' fill
  EXPECT_EQ(n0.link, 1u);
  EXPECT_EQ(n0.word_76, 0x68686868u);
  EXPECT_EQ(n0.word_80, 0x7272);
  EXPECT_EQ(n0.word_84, 0x76767676u);
  EXPECT_EQ(n0.ip_address, inet_addr("10.10.0.1"));
  EXPECT_EQ(n0.word_92, 0x84848484u);
  // Only the sized records have these two words, at 28 and 32, so from an old record they must
  // come out as zero.
  EXPECT_EQ(n0.word_96, 0u);
  EXPECT_EQ(n0.word_100, 0u);
  EXPECT_EQ(d.networks.networks[1].interface_index, 8u);
  EXPECT_EQ(d.networks.networks[1].link, 0u);
}

TEST(ConmonIpcReaders, ConnectResponseSizedRecordsByVersion) {
  for (uint16_t version : {0x1200, 0x1300, 0x1400, 0x1503}) {
    // The layout is the same for the four versions, with one record at 324 that ends at 324 + 36 =
    // 360. What differs is whether the words at 316 and 320 count.
    IpcBytes m = connect_response_v2(version, 1, 36, 324, 360);
    m.h16(10, 0x0055).text(12, "host-dev").text(44, "A long host name").fill(300, 8, 0xD2).h16(308, 0x1234);
    m.h32(316, 0x31631631).h32(320, 0x32032032);
    sized_network(m, 324, 3, 1, inet_addr("10.10.0.1"));
    ASSERT_EQ(conmon_ipc_validate(m.data(), m.size()), 0);
    conmon_ipc_connect_response_data d;
    ASSERT_EQ(conmon_ipc_read_connect_response_data(m.data(), &d), AUD_SUCCESS);
    EXPECT_EQ(d.server_flags, 0x0055);
    EXPECT_STREQ(d.long_name, "A long host name");
    EXPECT_EQ(d.instance_id.process_id, 0x1234);
    // The two words are in the message for each version, but are taken over only from 0x1400 on;
    // for 0x1200 and 0x1300 the reader has to report zero although the bytes are not.
    const bool words = version >= 0x1400;
    EXPECT_EQ(d.word_316, words ? 0x31631631u : 0u) << std::hex << version;
    EXPECT_EQ(d.word_320, words ? 0x32032032u : 0u);
    ASSERT_EQ(d.networks.num_networks, 1);
    const conmon_network &n = d.networks.networks[0];
    EXPECT_EQ(n.interface_index, 3u);
    EXPECT_EQ(n.word_68, 0x04040404u);
    EXPECT_EQ(n.link, 1u);
    EXPECT_EQ(n.word_76, 0x10101010u);
    EXPECT_EQ(n.word_80, 0x1414);
    EXPECT_EQ(n.word_84, 0x16161616u);
    EXPECT_EQ(n.ip_address, inet_addr("10.10.0.1"));
    EXPECT_EQ(n.word_92, 0x24242424u);
    EXPECT_EQ(n.word_96, 0x28282828u);
    EXPECT_EQ(n.word_100, 0x32323232u);
  }
}

TEST(ConmonIpcReaders, NamesFromTheServerAreAlwaysTerminated) {
  IpcBytes m = connect_response_v2(0x1503, 0, 36, 324, 324);
  // Both name fields are filled to the brim, 12 to 43 and 44 to 299. The reader gives up the last
  // character for a terminator, which leaves 31 and 255; without that, a string read would run on
  // into the next field.
  m.fill(12, 32, 'd').fill(44, 256, 'l');
  conmon_ipc_connect_response_data d;
  ASSERT_EQ(conmon_ipc_read_connect_response_data(m.data(), &d), AUD_SUCCESS);
  EXPECT_EQ(std::string(d.device_name), std::string(31, 'd'));
  EXPECT_EQ(std::string(d.long_name), std::string(255, 'l'));

  // 10 bytes of header and the 32 of the name field give 42; the long name event below is 10 + 256
  // = 266 in the same way.
  IpcBytes event(0x1503, 0x0501, 2, 42);
  event.fill(10, 32, 'e');
  char name[DAVED_NAME_SIZE];
  ASSERT_EQ(conmon_ipc_read_device_name(event.data(), name), AUD_SUCCESS);
  EXPECT_EQ(std::string(name), std::string(31, 'e'));
  IpcBytes long_event(0x1503, 0x0502, 2, 266);
  long_event.fill(10, 256, 'f');
  char long_name[CONMON_LONG_NAME_SIZE];
  ASSERT_EQ(conmon_ipc_read_long_name(long_event.data(), long_name), AUD_SUCCESS);
  EXPECT_EQ(std::string(long_name), std::string(255, 'f'));
}

TEST(ConmonIpcReaders, NetworkCountsAndRecordPlacesAreNeverTrusted) {
  conmon_networks n;
  // Five networks announced: two are stored.
  IpcBytes five = connect_response_v2(0x1503, 5, 36, 324, 504);
  // The five records do lie inside the message, 324 + 5 x 36 = 504, so it is valid and it falls to
  // the reader to stop at the two that conmon_networks holds. The indexes run from 10, so the
  // second one stored is 11.
  for (int i = 0; i < 5; ++i)
    sized_network(five, 324 + 36 * i, 10 + i, 1, 0);
  ASSERT_EQ(conmon_ipc_validate(five.data(), five.size()), 0);
  conmon_ipc_connect_response_data d;
  conmon_ipc_read_connect_response_data(five.data(), &d);
  EXPECT_EQ(d.networks.num_networks, 2);
  EXPECT_EQ(d.networks.networks[1].interface_index, 11u);

  // Records below 36 bytes are skipped and stay zero.
  IpcBytes small = connect_response_v2(0x1503, 2, 18, 324, 360);
  // Two records of 18 bytes add up to 36, so the length check is satisfied. The nonzero fill would
  // show up as an interface index if the reader took a short record anyway.
  small.fill(324, 36, 0x5A);
  ASSERT_EQ(conmon_ipc_validate(small.data(), small.size()), 0);
  // The same structure still holds the previous result, with 10 as its first interface index, so
  // the zero expected below also proves that old contents are cleared.
  conmon_ipc_read_connect_response_data(small.data(), &d);
  EXPECT_EQ(d.networks.num_networks, 2);
  EXPECT_EQ(d.networks.networks[0].interface_index, 0u);

  // NETWORKS with a first offset far past the datagram: valid by length, nothing read.
  IpcBytes far(0x1503, 0x0500, 2, 52);
  // The validator only compares 16 + 1 x 36 with the length of 52 and does not look at the offset
  // at 14, so the reader must check each record's place itself.
  far.h16(10, 1).h16(12, 36).h16(14, 60000);
  ASSERT_EQ(conmon_ipc_validate(far.data(), far.size()), 0);
  std::memset(&n, 0xCC, sizeof n);
  ASSERT_EQ(conmon_ipc_read_networks_changed(far.data(), &n), AUD_SUCCESS);
  // The announced count stays at 1 even though the record could not be read. Whoever uses the
  // result has to expect a network that is zero throughout.
  EXPECT_EQ(n.num_networks, 1);
  const conmon_network zero = {};
  EXPECT_EQ(0, std::memcmp(&n.networks[0], &zero, sizeof zero));
  // A record that starts inside but runs past the end is not read either.
  far.h16(14, 20);
  // Offset 20 lies inside the message, but 20 + 36 = 56 is past its 52 bytes, so the end of the
  // record has to be checked and not just its start.
  conmon_ipc_read_networks_changed(far.data(), &n);
  EXPECT_EQ(0, std::memcmp(&n.networks[0], &zero, sizeof zero));
  far.h16(14, 16);
  // At 16 the record ends at 16 + 36 = 52, exactly the end of the message, and is read: the limit
  // itself is still allowed.
  sized_network(far, 16, 4, 1, inet_addr("10.11.0.1"));
  conmon_ipc_read_networks_changed(far.data(), &n);
  EXPECT_EQ(n.networks[0].interface_index, 4u);
  EXPECT_EQ(n.networks[0].ip_address, inet_addr("10.11.0.1"));

  IpcBytes old(0x1100, 0x0500, 2, 100);
  // Before 0x1200 there are no words for the record size and first offset; the records have 88
  // bytes and start at 12, which gives 12 + 88 = 100.
  old.h16(10, 1);
  old_network(old, 12, 9, 1, inet_addr("10.10.0.1"));
  ASSERT_EQ(conmon_ipc_validate(old.data(), old.size()), 0);
  conmon_ipc_read_networks_changed(old.data(), &n);
  EXPECT_EQ(n.num_networks, 1);
  EXPECT_EQ(n.networks[0].interface_index, 9u);
  EXPECT_EQ(n.networks[0].ip_address, inet_addr("10.10.0.1"));
}

TEST(ConmonIpcReaders, ChannelAndMonitoringMessages) {
  IpcBytes c(0x1503, 0x0510, 2, 44);
  // The head is at 16 with a total of 28, so the body starts at 16 + 24 = 40 and is 28 - 24 = 4
  // bytes long. The single byte at 15 is what the reader turns into the restriction.
  c.h16(10, 0)
      .h16(12, 1)
      .fill(15, 1, 0xFE)
      .be16(16, 0xFFFF)
      .be16(18, 28)
      .text(32, "Dizidaza")
      .text(40, "body");
  ASSERT_EQ(conmon_ipc_validate(c.data(), c.size()), 0);
  conmon_ipc_channel_message msg;
  ASSERT_EQ(conmon_ipc_read_channel_message(c.data(), &msg), AUD_SUCCESS);
  EXPECT_EQ(msg.channel_type, 0);
  EXPECT_EQ(msg.direction, 1);
  EXPECT_EQ(msg.restriction, CONMON_IPC_RESTRICT_ADHOC_ONLY);
  // Head and body point into the received message and are not copies, so the message buffer must
  // outlive the structure and stay unchanged while it is in use.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(msg.head), c.data() + 16);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(msg.body), c.data() + 40);
  EXPECT_EQ(msg.body_size, 4);

  IpcBytes m(0x1503, 0x0511, 2, 72);
  // The monitoring form puts a 32-byte sender name at 16, which moves the head to 48 and its total
  // to 50. A total of 24 is the head alone, hence the body size of 0.
  m.h16(10, 2).h16(12, 1).fill(16, 32, 's').be16(50, 24);
  ASSERT_EQ(conmon_ipc_validate(m.data(), m.size()), 0);
  ASSERT_EQ(conmon_ipc_read_channel_message(m.data(), &msg), AUD_SUCCESS);
  // The sender name, unlike head and body, ends up in the structure with a terminator of its own,
  // because the field in the message may have none.
  EXPECT_EQ(std::string(msg.sender_name), std::string(31, 's'));
  EXPECT_EQ(msg.body_size, 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(msg.head), m.data() + 48);
}

// A 72-byte subscription record.
void subscription(IpcBytes &m, size_t at, uint16_t flags, uint16_t type, const std::string &name,
                  uint16_t status, uint16_t port, uint8_t available, uint8_t active) {
  // Covers the first 52 bytes only. The endpoints from 52 to 71 stay as they are for the caller to
  // fill: their count at 52, the mask at 54, then an address and a port for each at 56 and 64.
  m.h16(at, flags).h16(at + 2, type).text(at + 4, name).fill(at + 36, 8, 0xD3).h16(at + 44, 0x0777);
  m.h16(at + 46, status).h16(at + 48, port).fill(at + 50, 1, available).fill(at + 51, 1, active);
}

TEST(ConmonIpcReaders, SubscriptionRecordsOfBothForms) {
  // 48-byte records before 0x1100: flag bit 0 only, no port.
  IpcBytes old(0x1000, 0x0521, 2, 12 + 48 * 2);
  // The first record starts at 12, so its name is at 16, its id at 48, its process id at 56 and
  // its status at 58. The second follows at 12 + 48 = 60 and leaves its flags at zero.
  old.h16(10, 2).fill(12, 1, 0x03).h16(14, 1).text(16, "mic-1").fill(48, 8, 0xD1).h16(56, 0x0101).h16(58, 4);
  old.h16(60 + 2, 2).text(60 + 4, "mic-2").h16(60 + 46, 5);
  ASSERT_EQ(conmon_ipc_validate(old.data(), old.size()), 0);
  uint16_t kind = 9, count = 0;
  ASSERT_EQ(conmon_ipc_read_subscription_changes(old.data(), &kind, &count), AUD_SUCCESS);
  // This form has no word for the kind, its records starting right at 12, so the reader reports 1
  // by itself. It cannot have come from the message, where the byte at 12 is the record's flags,
  // 0x03.
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(count, 2);
  conmon_client_subscription s;
  ASSERT_EQ(conmon_ipc_read_subscription_change(old.data(), 0, &s), AUD_SUCCESS);
  // 0x27 is there whatever the record says, as the second one with no flags shows, and bit 0 adds
  // 0x08. Bit 1 is set in the record too but must have no effect, since this form carries no
  // addresses.
  EXPECT_EQ(s.flags, 0x27u | 0x08u);
  EXPECT_EQ(s.channel_type, 1);
  EXPECT_STREQ(s.device_name, "mic-1");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.status, 4);
  EXPECT_EQ(s.instance_id.process_id, 0x0101);
  EXPECT_EQ(conmon_client_subscription_get_addresses(&s), nullptr);
  ASSERT_EQ(conmon_ipc_read_subscription_change(old.data(), 1, &s), AUD_SUCCESS);
  EXPECT_EQ(s.flags, 0x27u);
  // The count is 2, so 2 is the first index past the end. The reader refuses it and also clears
  // the structure, which still held 0x27 from the call before.
  EXPECT_EQ(conmon_ipc_read_subscription_change(old.data(), 2, &s), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(s.flags, 0u);

  // 72-byte records: the connections count from 0x1300 on.
  for (uint16_t version : {0x1100, 0x1200, 0x1300, 0x1503}) {
    IpcBytes m(version, 0x0310, 1, 16 + 72);
    m.h16(10, 1).h16(12, 0);
    subscription(m, 16, 0x03, 1, "mic-1", 2, 8700, 0b01, 0b01);
    // Two endpoints, both marked valid by the mask 0b11. Each takes eight bytes, an address and a
    // port with two bytes left over, so they begin at 56 and 64 in the record.
    m.h16(16 + 52, 2).h16(16 + 54, 0b11).h32(16 + 56, inet_addr("10.10.0.5")).h16(16 + 60, 8800);
    m.h32(16 + 64, inet_addr("10.11.0.5")).h16(16 + 68, 8801);
    ASSERT_EQ(conmon_ipc_validate(m.data(), m.size()), 0);
    ASSERT_EQ(conmon_ipc_read_subscription_changes(m.data(), &kind, &count), AUD_SUCCESS);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(conmon_ipc_read_subscription_change(m.data(), 0, &s), AUD_SUCCESS);
    // With the 72-byte record both flag bits count: 0x2F as for the old form, plus 0x10, gives
    // 0x3F, and the addresses can be had from the subscription.
    EXPECT_EQ(s.flags, 0x3Fu);
    EXPECT_EQ(s.port, 8700);
    EXPECT_EQ(s.instance_id.process_id, 0x0777);
    // The bytes at 50 and 51 of the record are 0b01 for each version, yet before 0x1300 they must
    // be ignored and come out as 0.
    const uint16_t connections = version >= 0x1300 ? 1 : 0;
    EXPECT_EQ(s.connections_available, connections) << std::hex << version;
    EXPECT_EQ(s.connections_active, connections);
    ASSERT_NE(conmon_client_subscription_get_addresses(&s), nullptr);
    EXPECT_EQ(s.addresses.endpoints[1].addr, inet_addr("10.11.0.5"));
    EXPECT_EQ(s.addresses.endpoints[1].port, 8801);
  }
}

TEST(ConmonIpcReaders, EndpointCountsAndMasksAreClamped) {
  IpcBytes m(0x1503, 0x0521, 2, 16 + 72);
  m.h16(10, 1).h16(12, 1);
  subscription(m, 16, 0x02, 1, "mic-1", 0, 1, 0, 0);
  // The count and the mask claim far more endpoints than the two a record has. Taken as they are,
  // they would send later loops over the endpoints past the end of the structure.
  m.h16(16 + 52, 0xFFFF).h16(16 + 54, 0xFFFF).h32(16 + 56, inet_addr("10.10.0.5")).h16(16 + 60, 8800);
  m.h32(16 + 64, inet_addr("10.11.0.5")).h16(16 + 68, 8801);
  conmon_client_subscription s;
  ASSERT_EQ(conmon_ipc_read_subscription_change(m.data(), 0, &s), AUD_SUCCESS);
  EXPECT_EQ(s.addresses.count, 2);
  EXPECT_EQ(s.addresses.valid_mask, 0b11);
  // Turns the endpoints just read into socket addresses. The second is checked because it also
  // depends on the place of its slot, not only on the conversion.
  conmon_client_subscription_update_sockaddrs(&s);
  aud_sockaddr want;
  aud_sockaddr_init(&want, AF_INET, "10.11.0.5", 8801);
  EXPECT_TRUE(aud_sockaddr_equal(&s.sockaddrs[1], &want));
  char text[64];
  EXPECT_STREQ(conmon_endpoint_addresses_to_string(&s.addresses, text, sizeof text),
               "[10.10.0.5:8800,10.11.0.5:8801]");
}

TEST(ConmonIpcReaders, ShortSubscriptionResponsesCarryNoRecords) {
  for (size_t size : {10u, 11u}) {
    IpcBytes m(0x1503, 0x0310, 1, size);
    // Starts at 9 so that the 0 below must have been written by the reader. The count word would
    // end at 12, so with 10 or 11 bytes it must not be read; the null kind pointer is allowed.
    uint16_t count = 9;
    ASSERT_EQ(conmon_ipc_read_subscription_changes(m.data(), nullptr, &count), AUD_SUCCESS);
    EXPECT_EQ(count, 0);
  }
}

// ---- Status values and texts ----

TEST(ConmonIpcStatus, ErrorsAndTexts) {
  struct Case {
    uint16_t status;
    aud_error_t error;
    const char *text;
  };
  const Case cases[] = {
      {0, AUD_SUCCESS, "Request"},
      {1, AUD_SUCCESS, "Response"},
      {2, AUD_SUCCESS, "Event"},
      {3, AUD_ERR_VERSION, "Invalid version"},
      {4, AUD_ERR_INVALIDDATA, "Invalid size"},
      {5, AUD_ERR_INVALIDDATA, "Invalid opcode"},
      {6, AUD_ERR_INVALIDDATA, "Invalid status"},
      {7, AUD_ERR_INVALIDDATA, "Invalid data"},
      {8, AUD_ERR_SYSTEM, "Internal error"},
      {9, AUD_ERR_NOTSUPPORTED, "Not Supported"},
      {10, AUD_ERR_TIMEDOUT, "Timeout"},
      {11, AUD_ERR_INVALIDSTATE, "Invalid State"},
      {12, AUD_ERR_NOBUFS, "No Buffers"},
      {13, AUD_ERR_NOTFOUND, "Not Found"},
      {14, AUD_ERR_SYSTEM, nullptr},
      {0xF001, AUD_ERR_SYSTEM, "Response"},  // flags count for the error, not for the text
      {0x0F01, AUD_ERR_SYSTEM, nullptr},
  };
  // The text ignores the top four bits and the error does not: 0xF001 is looked up as 1 and gives
  // "Response", but is still an error. 0x0F01 has its extra bits below those four, so it has no
  // text at all.
  for (const Case &c : cases) {
    EXPECT_EQ(conmon_ipc_status_to_error(c.status), c.error) << c.status;
    const char *text = conmon_ipc_status_to_string(c.status);
    // A status without a text gives a null pointer and not an empty string, so code that prints it
    // has to check first.
    if (c.text) {
      EXPECT_STREQ(text, c.text);
    } else {
      EXPECT_EQ(text, nullptr) << c.status;
    }
  }
}

TEST(ConmonCommon, ChannelTypeTexts) {
  const char *names[] = {"control", "metering",  "status",           "broadcast", "local",
                         "serial",  "keepalive", "vendor_broadcast", "monitoring"};
  // A type's value is its position in the list. Type 9 is the first without a name, the same limit
  // at which the validator refuses a channel type.
  for (uint16_t t = 0; t < 9; ++t)
    EXPECT_STREQ(conmon_channel_type_to_string(t), names[t]);
  EXPECT_EQ(conmon_channel_type_to_string(9), nullptr);
  aud_errbuf_t ours, stack;
  // Each call gets its own buffer, so that neither text can overwrite the other before they are
  // compared.
  EXPECT_STREQ(conmon_error_message(AUD_ERR_NOBUFS, ours), aud_error_message(AUD_ERR_NOBUFS, stack));
}

// Addresses go in as inet_addr gives them, in network byte order, while ports are plain host
// numbers. Without a second address, that slot stays zero.
conmon_endpoint_addresses endpoints(uint16_t count, uint16_t mask, const char *a0, uint16_t p0,
                                    const char *a1 = "0.0.0.0", uint16_t p1 = 0) {
  conmon_endpoint_addresses e = {};
  e.count = count;
  e.valid_mask = mask;
  e.endpoints[0] = {inet_addr(a0), p0, 0};
  e.endpoints[1] = {inet_addr(a1), p1, 0};
  return e;
}

TEST(ConmonCommon, EndpointOrder) {
  struct Case {
    conmon_endpoint_addresses a, b;
    int sign;
  };
  const Case cases[] = {
      {endpoints(1, 1, "10.0.0.1", 1), endpoints(2, 3, "10.0.0.1", 1), -1},
      {endpoints(1, 0, "10.0.0.1", 1), endpoints(1, 1, "10.0.0.1", 1), -1},
      {endpoints(1, 1, "10.0.0.1", 1), endpoints(1, 0, "10.0.0.1", 1), 1},
      // Addresses order as numbers: 10.0.0.2 before 10.0.1.0 (not by their first memory byte).
      {endpoints(1, 1, "10.0.0.2", 1), endpoints(1, 1, "10.0.1.0", 1), -1},
      {endpoints(1, 1, "200.0.0.0", 1), endpoints(1, 1, "10.0.0.0", 1), 1},
      {endpoints(1, 1, "10.0.0.1", 2), endpoints(1, 1, "10.0.0.1", 1), 1},
      {endpoints(2, 3, "10.0.0.1", 1, "10.1.0.1", 5), endpoints(2, 3, "10.0.0.1", 1, "10.1.0.1", 6), -1},
      {endpoints(2, 3, "10.0.0.1", 1, "10.1.0.1", 5), endpoints(2, 3, "10.0.0.1", 1, "10.1.0.1", 5), 0},
      // Counts past two: the third endpoint would lie outside the record.
      {endpoints(0xFFFF, 0xFFFF, "10.0.0.1", 1), endpoints(0xFFFF, 0xFFFF, "10.0.0.1", 1), 0},
  };
  for (const Case &c : cases) {
    const int r = conmon_endpoint_addresses_compare(&c.a, &c.b);
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before the
    // comparison.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(ConmonCommon, EndpointText) {
  char text[64];
  conmon_endpoint_addresses none = {};
  EXPECT_STREQ(conmon_endpoint_addresses_to_string(&none, text, sizeof text), "[]");
  const conmon_endpoint_addresses two = endpoints(2, 3, "10.10.0.1", 8700, "10.11.0.1", 8700);
  EXPECT_STREQ(conmon_endpoint_addresses_to_string(&two, text, sizeof text),
               "[10.10.0.1:8700,10.11.0.1:8700]");
  char small[20];
  // Text that does not fit is cut wherever the buffer ends, even inside an address, with the last
  // byte kept for the terminator: 20 bytes hold 19 characters, and the 8 bytes below hold 7.
  EXPECT_STREQ(conmon_endpoint_addresses_to_string(&two, small, sizeof small), "[10.10.0.1:8700,10.");
  char tiny[8];
  const char *cut = conmon_endpoint_addresses_to_string(&two, tiny, sizeof tiny);
  EXPECT_EQ(std::string(cut), "[10.10.");
  char two_bytes[2];
  // Even "[]" needs three bytes with its terminator, so in two bytes only the opening bracket is
  // left.
  EXPECT_STREQ(conmon_endpoint_addresses_to_string(&none, two_bytes, sizeof two_bytes), "[");
}

}  // namespace
