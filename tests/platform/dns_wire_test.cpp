// The multicast DNS engine's message writer: name compression against the
// bytes written so far, and what a refused record leaves behind.
#include "dns_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using daved::mdns::kClassIN;
using daved::mdns::kTypeA;
using daved::mdns::MessageWriter;
using daved::mdns::WireName;

WireName wire(const char *text) {
  WireName n;
  EXPECT_TRUE(daved::mdns::name_from_text(text, n));
  return n;
}

using Bytes = std::vector<uint8_t>;
const Bytes kAddress = {10, 0, 0, 1};

// Type A, class IN, TTL 120, 4 bytes of address.
Bytes a_record_tail() {
  return {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 1};
}

Bytes header(uint8_t answers) {
  return {0, 0, 0x84, 0, 0, 0, 0, answers, 0, 0, 0, 0};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(MessageWriter, NamesPointAtTheLongestSuffixWrittenBeforeWhateverItsCase) {
  MessageWriter w(1500, 0x8400);
  ASSERT_TRUE(w.add_answer(wire("dev.local."), kTypeA, kClassIN, 120, kAddress));
  ASSERT_TRUE(w.add_answer(wire("Other.LOCAL."), kTypeA, kClassIN, 120, kAddress));
  ASSERT_TRUE(w.add_answer(wire("DEV.local."), kTypeA, kClassIN, 120, kAddress));
  const Bytes expected = cat({header(3),
                              // 12: dev, 16: local, 22: root
                              {3, 'd', 'e', 'v', 5, 'l', 'o', 'c', 'a', 'l', 0},
                              a_record_tail(),
                              // the label as given, then a pointer to "local." at 16
                              {5, 'O', 't', 'h', 'e', 'r', 0xC0, 16},
                              a_record_tail(),
                              // the whole name at 12
                              {0xC0, 12},
                              a_record_tail()});
  EXPECT_EQ(expected, w.bytes());
}

TEST(MessageWriter, ARefusedRecordLeavesNoCompressionTargetBehind) {
  // Answers, then a question (refused after answers), then an answer too big for the limit.
  MessageWriter w(60, 0x8400);
  ASSERT_TRUE(w.add_answer(wire("a.local."), kTypeA, kClassIN, 120, kAddress));
  EXPECT_FALSE(w.add_question(wire("q.example."), kTypeA, kClassIN));
  EXPECT_FALSE(w.add_answer(wire("big.example."), kTypeA, kClassIN, 120, Bytes(40, 0)));
  // "example." must be written anew, not pointed at the bytes taken back.
  ASSERT_TRUE(w.add_answer(wire("x.example."), kTypeA, kClassIN, 120, kAddress));
  const Bytes expected = cat({header(2),
                              {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0},
                              a_record_tail(),
                              {1, 'x', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0},
                              a_record_tail()});
  EXPECT_EQ(expected, w.bytes());
  EXPECT_EQ(2u, w.answer_count());
}

}  // namespace
