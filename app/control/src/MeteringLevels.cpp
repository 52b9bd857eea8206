#include "MeteringLevels.h"

#include <algorithm>

float meterPeakToDecibels(std::uint8_t code) {
  if (code == 0) {
    return 0.0f;
  }
  if (code >= 254) {
    return -200.0f;
  }
  return -static_cast<float>(code - 1) / 2.0f;
}

MeteringLevels readMeteringLevels(const std::uint8_t *body, std::size_t bodySize) {
  MeteringLevels m;
  if (body == nullptr || bodySize == 0) {
    m.result = AUD_ERR_TRUNCATED;
    return m;
  }
  std::size_t peaksAt = 0;
  std::size_t firstCount = 0;
  switch (body[0]) {
    case 1:
    case 2:
      peaksAt = 3;
      if (bodySize >= peaksAt) {
        firstCount = body[1];
      }
      break;
    case 3:
      peaksAt = 6;
      if (bodySize >= peaksAt) {
        firstCount = static_cast<std::size_t>((body[2] << 8) | body[3]);
      }
      break;
    default:
      m.result = AUD_ERR_INVALIDDATA;
      return m;
  }
  if (bodySize < peaksAt) {
    m.result = AUD_ERR_TRUNCATED;
    return m;
  }
  m.count = std::min({firstCount, kMeterChannels, bodySize - peaksAt});
  for (std::size_t i = 0; i < m.count; ++i) {
    m.levels[i] = meterPeakToDecibels(body[peaksAt + i]);
  }
  return m;
}
