// ConMon message head, duplicate window and metering bodies, against bytes
// written by hand from the head layout.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "conmon_message.h"

namespace {

// class FFFF, total 0x0030, seq 0x1234, process 0xBEEF, device 01..08, vendor "Dizidaza"
const uint8_t kHead[24] = {0xFF, 0xFF, 0x00, 0x30, 0x12, 0x34, 0xBE, 0xEF, 1,   2,   3,   4,
                           5,    6,    7,    8,    'D',  'i',  'z',  'i',  'd', 'a', 'z', 'a'};

// Views the bytes in place, without a copy, so pointers taken from the head point back into the
// test's own array.
const conmon_message_head *as_head(const uint8_t *bytes) {
  return reinterpret_cast<const conmon_message_head *>(bytes);
}

TEST(ConmonMessageHead, AccessorsReadBigEndianFields) {
  const conmon_message_head *head = as_head(kHead);
  EXPECT_EQ(conmon_message_head_get_message_class(head), 0xFFFF);
  EXPECT_EQ(conmon_message_head_get_seqnum(head), 0x1234);
  EXPECT_EQ(conmon_message_head_get_total_size(head), 48);
  // The total counts the head itself: 0x0030 is 48, less the 24 bytes of head leaves 24.
  EXPECT_EQ(conmon_message_head_get_body_size(head), 24);
  EXPECT_TRUE(conmon_vendor_id_equals(conmon_message_head_get_vendor_id(head), CONMON_VENDOR_ID_DIZIDAZA));
  EXPECT_EQ(0, std::memcmp(CONMON_VENDOR_ID_DIZIDAZA->data, "Dizidaza", 8));
  daved_instance_id id;
  conmon_message_head_get_instance_id(head, &id);
  EXPECT_EQ(id.process_id, 0xBEEF);
  const uint8_t device[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(id.device_id.data, device, 8));
  // Only the address is compared. kHead ends where the body would start, so nothing may be read
  // through this pointer.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(conmon_message_head_get_body_const(head)), kHead + 24);
}

// The body size is the total minus 24, kept in 16 bits, so a total below 24 wraps: 10 - 24 = -14
// becomes 65536 - 14 = 65522. The result is a usable length only once the total is known to be at
// least 24.
TEST(ConmonMessageHead, BodySizeOfShortTotalsWraps) {
  uint8_t bytes[24] = {};
  bytes[3] = 24;
  EXPECT_EQ(conmon_message_head_get_body_size(as_head(bytes)), 0);
  bytes[3] = 10;
  EXPECT_EQ(conmon_message_head_get_body_size(as_head(bytes)), 65522);
}

TEST(ConmonMessageHead, SettersWriteTheSameBytes) {
  conmon_message_head head = {};
  conmon_message_head_set_message_class(&head, 0xFFFF);
  // The setter takes the body size but stores the total, 24 + 24 = 48, which gives the bytes 0x00
  // 0x30 in kHead.
  conmon_message_head_set_body_size(&head, 24);
  conmon_message_head_set_seqnum(&head, 0x1234);
  // The struct holds the device id before the process id, while the head has the process id first,
  // at bytes 6 and 7. The comparison below would catch a setter that kept the struct's order.
  daved_instance_id id = {{{1, 2, 3, 4, 5, 6, 7, 8}}, 0xBEEF};
  conmon_message_head_set_instance_id(&head, &id);
  conmon_message_head_set_vendor_id(&head, CONMON_VENDOR_ID_DIZIDAZA);
  EXPECT_EQ(0, std::memcmp(head.bytes, kHead, 24));
}

TEST(ConmonVendorId, ComparesAllEightBytes) {
  conmon_vendor_id_t kestov = {{'K', 'e', 's', 't', 'o', 'v', 'A', 'u'}};
  conmon_vendor_id_t almost = CONMON_VENDOR_ID_DIZIDAZA_TOKEN;
  // Differs from the Dizidaza id in the last byte alone, so a comparison that stopped early would
  // call the two equal.
  almost.data[7] = 'b';
  EXPECT_FALSE(conmon_vendor_id_equals(&kestov, CONMON_VENDOR_ID_DIZIDAZA));
  EXPECT_FALSE(conmon_vendor_id_equals(&almost, CONMON_VENDOR_ID_DIZIDAZA));
  EXPECT_TRUE(conmon_vendor_id_equals(&CONMON_VENDOR_ID_DIZIDAZA_TOKEN, CONMON_VENDOR_ID_DIZIDAZA));
  EXPECT_FALSE(conmon_vendor_id_equals(nullptr, CONMON_VENDOR_ID_DIZIDAZA));
}

// ---- Window ----

class ConmonMessageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = conmon_message_window_new(32, 2);
    // A fatal failure here skips the test body but TearDown still runs, with a null window_, which
    // the delete function ignores.
    ASSERT_NE(window_, nullptr);
    aud_sockaddr_init(&from0_, AF_INET, "10.10.0.5", 8708);
    aud_sockaddr_init(&from1_, AF_INET, "10.11.0.5", 8708);
  }
  void TearDown() override { conmon_message_window_delete(window_); }

  // Returns 1 for a message to deliver and 0 for one to drop. The network id also picks the
  // sender: 0 goes with from0_, anything else with from1_.
  int add(const daved_instance_id *id, uint16_t seq, uint16_t net, aud_utime_t now) {
    return conmon_message_window_add(window_, id, seq, net, net ? &from1_ : &from0_, &now);
  }

  conmon_message_window *window_ = nullptr;
  daved_instance_id a_ = {{{1, 1, 1, 1, 1, 1, 1, 1}}, 7};
  // Same device as a_ and another process id, so the two are told apart only if the process id is
  // part of the key.
  daved_instance_id b_ = {{{1, 1, 1, 1, 1, 1, 1, 1}}, 8};
  aud_sockaddr from0_, from1_;
};

TEST_F(ConmonMessageWindow, SameMessageOnBothNetworksIsDeliveredOnce) {
  EXPECT_EQ(add(&a_, 5, 0, {100, 0}), 1);
  EXPECT_EQ(add(&a_, 5, 1, {101, 999999}), 0);
  const conmon_message_window_entry *e = conmon_message_window_entry_at(window_, 0);
  // Each network sets the bit of its own number: the first copy sets bit 0, the duplicate adds bit
  // 1, giving 3.
  EXPECT_EQ(e->network_mask, 0b11);
  EXPECT_TRUE(aud_sockaddr_equal(&e->from[0], &from0_));
  EXPECT_TRUE(aud_sockaddr_equal(&e->from[1], &from1_));
  EXPECT_EQ(e->time.secs, 100);  // a duplicate does not renew the entry
}

// An entry lives for 2 seconds and the end is exclusive: one unit short of 2 s is still a
// duplicate, exactly 2 s is new. The last line also shows that the duplicate in between did not
// extend the life.
TEST_F(ConmonMessageWindow, EntryExpiresAtExactlyTheLifetime) {
  EXPECT_EQ(add(&a_, 5, 0, {100, 500}), 1);
  EXPECT_EQ(add(&a_, 5, 0, {102, 499}), 0);
  EXPECT_EQ(add(&a_, 5, 0, {102, 500}), 1);
}

// The low 32 bits of the seconds go from 0xFFFFFFFF to 0, so the age has to come out right modulo
// 2^32: 0 - 0xFFFFFFFF is 1, still alive, and 1 - 0xFFFFFFFF is 2, expired.
TEST_F(ConmonMessageWindow, LivenessSurvivesAWrapOfTheSeconds) {
  const int64_t edge = 0xFFFFFFFFLL;
  EXPECT_EQ(add(&a_, 9, 0, {edge, 0}), 1);
  EXPECT_EQ(add(&a_, 9, 1, {edge + 1, 0}), 0);
  EXPECT_EQ(add(&a_, 9, 0, {edge + 2, 0}), 1);
}

TEST_F(ConmonMessageWindow, InstancesAreKeptApartAndNullMatchesAny) {
  EXPECT_EQ(add(&a_, 5, 0, {100, 0}), 1);
  EXPECT_EQ(add(&b_, 5, 0, {100, 0}), 1);
  // Without an instance the sequence number alone decides, and 5 is already held. Sequence 6 is
  // not, so it takes entry 2 with an all-zero instance.
  EXPECT_EQ(add(nullptr, 5, 1, {100, 0}), 0);
  EXPECT_EQ(add(nullptr, 6, 0, {100, 0}), 1);
  daved_instance_id zero = {};
  EXPECT_EQ(0, std::memcmp(&conmon_message_window_entry_at(window_, 2)->instance, &zero, sizeof zero));
}

TEST_F(ConmonMessageWindow, The33rdMessageOverwritesEntry0) {
  // Sequence n lands in entry (n - 1) % 32, so 33 returns to entry 0. The time stands still, so
  // entries are lost to the full window and not to age.
  for (uint16_t seq = 1; seq <= 33; ++seq) {
    ASSERT_EQ(add(&a_, seq, 1, {100, 0}), 1);
  }
  const conmon_message_window_entry *e = conmon_message_window_entry_at(window_, 0);
  EXPECT_EQ(e->seqnum, 33);
  EXPECT_EQ(conmon_message_window_entry_at(window_, 1)->seqnum, 2);
  EXPECT_EQ(add(&a_, 1, 0, {100, 0}), 1);  // forgotten: new again, takes entry 1
  EXPECT_EQ(conmon_message_window_entry_at(window_, 1)->seqnum, 1);
  // The overwritten entry keeps the other network's address slot.
  EXPECT_TRUE(aud_sockaddr_equal(&conmon_message_window_entry_at(window_, 1)->from[1], &from1_));
}

TEST_F(ConmonMessageWindow, NetworkIdsBeyondTheSecondAreNeverStored) {
  aud_utime_t now = {100, 0};
  // Sequence 5 has not been seen before, so this 0 does not mean a duplicate: the message is
  // turned away and entry 0 keeps an empty mask.
  EXPECT_EQ(conmon_message_window_add(window_, &a_, 5, 2, &from0_, &now), 0);
  EXPECT_EQ(conmon_message_window_add(window_, &a_, 5, 0xFFFF, &from0_, &now), 0);
  EXPECT_EQ(conmon_message_window_entry_at(window_, 0)->network_mask, 0);
}

TEST(ConmonMessageWindowLifecycle, ZeroEntriesIsRefusedAndNullDeleteIgnored) {
  EXPECT_EQ(conmon_message_window_new(0, 2), nullptr);
  conmon_message_window_delete(nullptr);
  conmon_message_window *w = conmon_message_window_new(3, 2);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(conmon_message_window_size(w), 3);
  EXPECT_EQ(conmon_message_window_entry_at(w, 3), nullptr);
  conmon_message_window_delete(w);
}

// ---- Metering ----

const conmon_message_body_t *as_body(const uint8_t *bytes) {
  return reinterpret_cast<const conmon_message_body_t *>(bytes);
}

TEST(ConmonMetering, UnknownFormatsAreRefusedAndWriteNothing) {
  // The values just outside the known formats 1 to 3, and the largest byte. The 0xAA fill makes
  // any write to the outputs visible.
  for (uint8_t format : {0, 4, 0xFF}) {
    const uint8_t body[8] = {format, 2, 3};
    uint8_t f = 0xAA;
    uint16_t first = 0xAAAA, second = 0xAAAA;
    EXPECT_EQ(conmon_metering_message_parse(as_body(body), &f, &first, &second), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(f, 0xAA);
    EXPECT_EQ(first, 0xAAAA);
    EXPECT_EQ(second, 0xAAAA);
    EXPECT_EQ(conmon_metering_message_get_peaks_const(as_body(body), 0), nullptr);
    EXPECT_EQ(conmon_metering_message_get_peaks_const(as_body(body), 1), nullptr);
    EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(body), 8, 0, nullptr), nullptr);
  }
}

TEST(ConmonMetering, EightBitAndSixteenBitCounts) {
  struct Case {
    std::vector<uint8_t> body;
    uint8_t format;
    uint16_t first, second;
    // Byte offsets of the two peak arrays, counted from the start of the body.
    size_t first_at, second_at;
  };
  // Formats 1 and 2 have one-byte counts at 1 and 2 and peaks from 3, so counts 2 and 3 put the
  // second array at 3 + 2 = 5. Format 3 skips byte 1, reads big-endian counts at 2 and 4, and has
  // peaks from 6. Its second offset follows from the count alone, though this body has only 7
  // bytes.
  const Case cases[] = {
      {{1, 2, 3, 10, 11, 20, 21, 22}, 1, 2, 3, 3, 5},
      {{2, 0, 1, 20}, 2, 0, 1, 3, 3},
      {{3, 0xEE, 0x01, 0x02, 0x00, 0x01, 9}, 3, 0x0102, 1, 6, 6 + 0x0102},
  };
  for (const Case &c : cases) {
    const conmon_message_body_t *body = as_body(c.body.data());
    uint8_t format = 0;
    uint16_t first = 0, second = 0;
    ASSERT_EQ(conmon_metering_message_parse(body, &format, &first, &second), AUD_SUCCESS);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(conmon_metering_message_parse(body, nullptr, nullptr, nullptr), AUD_SUCCESS);
    EXPECT_EQ(conmon_metering_message_get_peaks_const(body, 0), c.body.data() + c.first_at);
    EXPECT_EQ(conmon_metering_message_get_peaks_const(body, 1), c.body.data() + c.second_at);
  }
}

TEST(ConmonMetering, PeaksInBodyDropWhatLiesOutside) {
  // Format 1: 2 + 3 peaks need 8 bytes.
  const uint8_t body[8] = {1, 2, 3, 10, 11, 20, 21, 22};
  uint16_t n = 0xFFFF;
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(body), 8, 1, &n), body + 5);
  EXPECT_EQ(n, 3);
  // With 6 bytes the second array still starts at 5, which leaves 6 - 5 = 1 of its 3 peaks.
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(body), 6, 1, &n), body + 5);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(body), 4, 0, &n), body + 3);
  EXPECT_EQ(n, 1);
  // The second array would start at 5, past the 4 bytes given, so the pointer is held at the end
  // of the body and the count is 0.
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(body), 4, 1, &n), body + 4);
  EXPECT_EQ(n, 0);
  // Too short for the three bytes of format and counts, so there is no array to point to. That
  // differs from an empty array, which gets a pointer.
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(body), 2, 0, &n), nullptr);
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(body), 0, 0, &n), nullptr);
  // Format 3 with counts far past the body: nothing beyond it.
  const uint8_t big[7] = {3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1};
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(big), 7, 0, &n), big + 6);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(big), 7, 1, &n), big + 7);
  EXPECT_EQ(n, 0);
  // Format 3 needs 6 bytes before its peaks, so 5 are refused although format 1 would accept them.
  EXPECT_EQ(conmon_metering_message_get_peaks_in_body(as_body(big), 5, 0, &n), nullptr);
}

}  // namespace
