// Peak levels of a standard Daved metering body, as the meters show them.
//
// Byte 0 is the format. Formats 1 and 2: byte 1 the first peak count, byte 2
// the second, peaks from byte 3. Format 3: big-endian 16-bit counts at bytes 2
// and 4, peaks from byte 6. Only the first count and first peak array are
// used, at most eight channels, and never a byte beyond the body.
#pragma once

#include "aud_error.h"

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t kMeterChannels = 8;

// 0 gives 0 dB, 1 to 253 give -(code - 1) / 2 dB, 254 and 255 give -200 dB.
float meterPeakToDecibels(std::uint8_t code);

struct MeteringLevels {
  // AUD_ERR_INVALIDDATA for a format other than 1, 2 or 3, AUD_ERR_TRUNCATED
  // for a body shorter than its format's head; nothing is read then.
  aud_error_t result = AUD_SUCCESS;
  // Channels read: min(first count, 8, peak bytes inside the body).
  std::size_t count = 0;
  std::array<float, kMeterChannels> levels{};
};

MeteringLevels readMeteringLevels(const std::uint8_t *body, std::size_t bodySize);
