// Dizidaza bodies: initialisers against hand-written bytes, getters on
// hand-written replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "conmon_dizidaza_messages.h"

namespace {

// Pins the wire layout of the message bodies by comparing library calls with plain byte arrays, so
// offsets and big-endian order are checked independently of the library's own accessors. The cast
// here copies nothing: an initialiser writes straight into the test's array, and a byte changed
// between two getter calls is seen by the second. The initialiser tests prefill their buffers with
// a nonzero pattern, so that untouched bytes can be told from cleared ones. The getter tests share
// no state and build their replies locally.
conmon_message_body_t *as_body(uint8_t *bytes) {
  return reinterpret_cast<conmon_message_body_t *>(bytes);
}

TEST(ConmonDizidaza, QueryMessageIsTheHeadAlone) {
  uint8_t buf[16];
  std::memset(buf, 0xAB, sizeof buf);
  conmon_dizidaza_init_query_message(as_body(buf), CONMON_DIZIDAZA_LOCK_QUERY, 0);
  const uint8_t want[16] = {0x07, 0x39, 0x10, 0x08, 0,    0,    0,    0,
                            0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
  EXPECT_EQ(0, std::memcmp(buf, want, 16));
  // The same buffer is used again, so the zero word left by the first call must be overwritten
  // with 01 02 03 04, most significant byte first.
  conmon_dizidaza_init_query_message(as_body(buf), CONMON_DIZIDAZA_IDENTIFY_QUERY, 0x01020304);
  const uint8_t identify[8] = {0x07, 0x39, 0x00, 0x63, 1, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(buf, identify, 8));
}

// Every control initialiser: its type and exactly the cleared ranges; the
// rest of a buffer filled with 0xAB stays as it was.
TEST(ConmonDizidaza, ControlInitialisersClearTheirRangesOnly) {
  struct Range {
    // Offsets count from the start of the body and both ends are inclusive: {8, 9} is two bytes,
    // hence the + 1 in the memset below.
    size_t from, to;
  };
  struct Case {
    void (*init)(conmon_message_body_t *, uint32_t);
    uint16_t type;
    std::vector<Range> cleared;
  };
  const Case cases[] = {
      {conmon_dizidaza_init_clocking_control, 0x0021, {{8, 9}, {32, 33}, {40, 63}}},
      {conmon_dizidaza_init_enc_control, 0x0083, {{8, 11}}},
      {conmon_dizidaza_init_interface_control, 0x0013, {{8, 15}}},
      {conmon_dizidaza_init_srate_pullup_control, 0x0085, {{8, 31}}},
      {conmon_dizidaza_init_srate_control, 0x0081, {{8, 15}}},
  };
  for (const Case &c : cases) {
    // The highest cleared offset is 63, so bytes 64 to 79 stay as a guard that shows a write
    // running past the body.
    uint8_t buf[80];
    std::memset(buf, 0xAB, sizeof buf);
    c.init(as_body(buf), 0xA1B2C3D4);
    uint8_t want[80];
    std::memset(want, 0xAB, sizeof want);
    const uint8_t head[8] = {0x07, 0x39, uint8_t(c.type >> 8), uint8_t(c.type), 0xA1, 0xB2, 0xC3, 0xD4};
    std::memcpy(want, head, 8);
    for (const Range &r : c.cleared) {
      std::memset(want + r.from, 0, r.to - r.from + 1);
    }
    EXPECT_EQ(0, std::memcmp(buf, want, sizeof buf)) << "type " << c.type;
  }
}

TEST(ConmonDizidaza, SampleRateControlGolden) {
  uint8_t buf[16];
  // Filled with ones so that the zeros expected in bytes 4 to 15 can only come from the
  // initialiser.
  std::memset(buf, 0xFF, sizeof buf);
  conmon_dizidaza_init_srate_control(as_body(buf), 0);
  const uint8_t want[16] = {0x07, 0x39, 0x00, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf, want, 16));
}

TEST(ConmonDizidaza, StatusGetters) {
  // Sample-rate status 48000 Hz; the same field read as pull-up and encoding.
  uint8_t srate[16] = {0x07, 0x39, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xBB, 0x80};
  EXPECT_EQ(conmon_dizidaza_srate_get_current(as_body(srate)), 48000u);
  EXPECT_EQ(conmon_dizidaza_srate_pullup_get_current(as_body(srate)), 48000u);
  srate[13] = 0x01;  // the encoding is the low half only
  EXPECT_EQ(conmon_dizidaza_enc_get_current(as_body(srate)), 0xBB80);
  EXPECT_EQ(conmon_dizidaza_srate_get_current(as_body(srate)), 0x1BB80u);
  EXPECT_EQ(conmon_dizidaza_get_type(as_body(srate)), 0x0080);
  EXPECT_EQ(conmon_dizidaza_get_version(as_body(srate)), 0x0739);

  // Bytes 8 and 9 form one 16-bit field. The clock state returns it raw, 0x0100, while the lock
  // status reduces a nonzero value in either byte to 1.
  uint8_t word[10] = {0x07, 0x39, 0x10, 0x09, 0, 0, 0, 0, 0x01, 0x00};
  EXPECT_EQ(conmon_dizidaza_get_lock_status(as_body(word)), 1);
  EXPECT_EQ(conmon_dizidaza_clocking_status_get_clock_state(as_body(word)), 0x0100);
  word[8] = 0;
  word[9] = 0x01;
  EXPECT_EQ(conmon_dizidaza_get_lock_status(as_body(word)), 1);
  word[9] = 0;
  EXPECT_EQ(conmon_dizidaza_get_lock_status(as_body(word)), 0);
}

TEST(ConmonDizidaza, InterfaceStatusRecords) {
  // A 12-byte fixed part with the record count in bytes 8 and 9, then two 28-byte records; the
  // second starts at offset 40.
  uint8_t body[12 + 2 * 28] = {0x07, 0x39, 0x00, 0x11, 0, 0, 0, 0, 0x00, 0x02};
  uint8_t *second = body + 12 + 28;
  const uint8_t mac[6] = {0x00, 0x1D, 0xC1, 0x0A, 0x0B, 0x0C};
  std::memcpy(second + 6, mac, 6);
  const uint8_t ip[4] = {10, 11, 0, 5};
  std::memcpy(second + 12, ip, 4);

  EXPECT_EQ(conmon_dizidaza_interface_status_num_interfaces(as_body(body)), 2);
  const conmon_dizidaza_interface *rec =
      conmon_dizidaza_interface_status_interface_at_index(as_body(body), 1);
  ASSERT_EQ(reinterpret_cast<const uint8_t *>(rec), second);
  EXPECT_EQ(0, std::memcmp(conmon_dizidaza_interface_get_mac_address(rec), mac, 6));
  EXPECT_EQ(conmon_dizidaza_interface_get_ip_address(rec), inet_addr("10.11.0.5"));
  // Valid indexes stop at the count minus one, so index 2 of 2 gives null.
  EXPECT_EQ(conmon_dizidaza_interface_status_interface_at_index(as_body(body), 2), nullptr);
  // The index is compared as a 16-bit value.
  EXPECT_EQ(conmon_dizidaza_interface_status_interface_at_index(as_body(body), 0x10001),
            conmon_dizidaza_interface_status_interface_at_index(as_body(body), 1));

  // The result is limited by the whole records that fit: 68 bytes hold 2, 67 hold (67 - 12) / 28 =
  // 1, and 11 do not even cover the fixed part.
  EXPECT_EQ(conmon_dizidaza_interface_status_records_in_body(as_body(body), sizeof body), 2);
  EXPECT_EQ(conmon_dizidaza_interface_status_records_in_body(as_body(body), sizeof body - 1), 1);
  EXPECT_EQ(conmon_dizidaza_interface_status_records_in_body(as_body(body), 11), 0);

  // With a count of zero the record bytes still present are ignored, however large the body.
  body[9] = 0;
  EXPECT_EQ(conmon_dizidaza_interface_status_interface_at_index(as_body(body), 0), nullptr);
  EXPECT_EQ(conmon_dizidaza_interface_status_records_in_body(as_body(body), sizeof body), 0);
}

}  // namespace
