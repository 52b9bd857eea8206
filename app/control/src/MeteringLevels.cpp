/*
 * Turns the body of a metering message into decibel levels. An empty or too short body ends with
 * AUD_ERR_TRUNCATED before the parser sees it, and a refused format keeps the parser's error.
 */
#include "MeteringLevels.h"

#include "conmon_message.h"

#include <algorithm>

float meterPeakToDecibels(std::uint8_t code) {
  if (code == 0) {
    return 0.0f;
  }
  if (code >= 254) {
    return -200.0f;
  }
  // Half a decibel per code, counted down from 1: code 2 gives -0.5 and code 253 gives -126. Code
  // 0 is answered above because it would come out as +0.5 here.
  return -static_cast<float>(code - 1) / 2.0f;
}

MeteringLevels readMeteringLevels(const std::uint8_t *body, std::size_t bodySize) {
  MeteringLevels m;
  if (body == nullptr || bodySize == 0) {
    m.result = AUD_ERR_TRUNCATED;
    return m;
  }
  const auto *b = reinterpret_cast<const conmon_message_body_t *>(body);
  // Limited before the cast, since casting first would turn a size of 65537 into 1.
  const auto size = static_cast<std::uint16_t>(std::min<std::size_t>(bodySize, CONMON_MESSAGE_BODY_MAX_SIZE));
  const std::size_t head = body[0] == 3 ? 6 : 3;
  if (body[0] >= 1 && body[0] <= 3 && size < head) {
    m.result = AUD_ERR_TRUNCATED;
    return m;
  }
  // Reads only the format byte of an unknown format, and a known format's
  // counts only once the body holds them.
  m.result = conmon_metering_message_parse(b, nullptr, nullptr, nullptr);
  if (m.result != AUD_SUCCESS) {
    return m;
  }
  std::uint16_t inBody = 0;
  const std::uint8_t *peaks = conmon_metering_message_get_peaks_in_body(b, size, 0, &inBody);
  // Without peaks the count is 0 while the result stays AUD_SUCCESS, so callers must look at both.
  m.count = peaks != nullptr ? std::min<std::size_t>(inBody, kMeterChannels) : 0;
  for (std::size_t i = 0; i < m.count; ++i) {
    m.levels[i] = meterPeakToDecibels(peaks[i]);
  }
  return m;
}
