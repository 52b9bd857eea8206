/*
 * Checks the path from the bytes of a metering body to channel levels: the peak-code conversion,
 * then the parser, then the connection that stores the result. The bodies show the layouts:
 * formats 1 and 2 have the count in byte 1 and the peaks from byte 3, format 3 has the count in
 * byte 3 and the peaks from byte 6. Storing a body raises metersUpdated, which the reader clears.
 */
#include "DavedControl.h"
#include "MeteringLevels.h"

#include <gtest/gtest.h>

#include <vector>

TEST(MeteringLevels, PeakCodes) {
  // From code 1 on, each step is half a decibel down, (code - 1) * -0.5, so 253 gives -126; 254
  // and 255 both give -200. Halves are exact in a float, so EXPECT_EQ is enough.
  const std::pair<std::uint8_t, float> cases[] = {{0, 0.0f},      {1, 0.0f},      {2, -0.5f},
                                                  {253, -126.0f}, {254, -200.0f}, {255, -200.0f}};
  for (const auto &[code, db] : cases) {
    EXPECT_EQ(meterPeakToDecibels(code), db) << int{code};
  }
}

TEST(MeteringLevels, CountsAndBounds) {
  // Format 3, first count 12: eight levels stored.
  std::vector<std::uint8_t> f3 = {3, 0, 0, 12, 0, 0};
  for (int i = 0; i < 12; ++i) {
    f3.push_back(static_cast<std::uint8_t>(1 + 2 * i));
  }
  auto m = readMeteringLevels(f3.data(), f3.size());
  EXPECT_EQ(m.result, AUD_SUCCESS);
  EXPECT_EQ(m.count, 8u);
  // The eighth peak is 1 + 2 * 7 = 15, which is 14 half-decibel steps down.
  EXPECT_EQ(m.levels[7], -7.0f);

  // Format 1, count 3, second count ignored.
  const std::uint8_t f1[] = {1, 3, 2, 0, 3, 255, 9, 9};
  m = readMeteringLevels(f1, sizeof f1);
  EXPECT_EQ(m.count, 3u);
  EXPECT_EQ(m.levels[1], -1.0f);
  EXPECT_EQ(m.levels[2], -200.0f);

  // A count larger than the body: only the peaks inside the body are read.
  const std::uint8_t lying[] = {2, 200, 0, 5, 7};
  m = readMeteringLevels(lying, sizeof lying);
  EXPECT_EQ(m.result, AUD_SUCCESS);
  EXPECT_EQ(m.count, 2u);

  // The first three bodies end inside the header; the last two are long enough but carry a format
  // outside 1 to 3.
  const struct {
    std::vector<std::uint8_t> body;
    aud_error_t result;
  } errors[] = {
      {{}, AUD_ERR_TRUNCATED},
      {{1, 2}, AUD_ERR_TRUNCATED},
      {{3, 0, 0, 1, 0}, AUD_ERR_TRUNCATED},
      {{0, 1, 1, 0}, AUD_ERR_INVALIDDATA},
      {{4, 1, 1, 0}, AUD_ERR_INVALIDDATA},
  };
  for (const auto &e : errors) {
    m = readMeteringLevels(e.body.data(), e.body.size());
    EXPECT_EQ(m.result, e.result);
    EXPECT_EQ(m.count, 0u);
  }
}

TEST(MeteringLevels, StoredIntoTheConnection) {
  DavedControl control;
  const std::uint8_t eight[] = {1, 8, 0, 0, 2, 4, 6, 8, 10, 12, 14};
  control.applyMeteringBody(eight, sizeof eight);
  // The exchange also clears the flag, so the next check proves that the next body raised it.
  EXPECT_TRUE(control.metersUpdated.exchange(false));

  // Count 3 updates channels 1 to 3 and leaves the others.
  const std::uint8_t three[] = {3, 0, 0, 3, 0, 0, 255, 255, 255};
  control.applyMeteringBody(three, sizeof three);
  EXPECT_TRUE(control.metersUpdated.exchange(false));
  EXPECT_EQ(control.meterLevels[0].load(), -200.0f);
  EXPECT_EQ(control.meterLevels[2].load(), -200.0f);
  EXPECT_EQ(control.meterLevels[3].load(), -2.5f);
  EXPECT_EQ(control.meterLevels[7].load(), -6.5f);

  // Count 0 still raises the flag; a short body logs and changes nothing.
  const std::uint8_t none[] = {1, 0, 0};
  control.applyMeteringBody(none, sizeof none);
  EXPECT_TRUE(control.metersUpdated.exchange(false));
  const std::uint8_t bad[] = {7, 1, 1, 0};
  control.applyMeteringBody(bad, sizeof bad);
  EXPECT_FALSE(control.metersUpdated.load());
  ASSERT_EQ(control.logLines.size(), 1);
  EXPECT_TRUE(control.logLines[0].contains(": Error parsing metering message header: "));
}
