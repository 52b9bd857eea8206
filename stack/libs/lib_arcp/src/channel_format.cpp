// Channel formats: sample rate, encodings and the trailing native words.
#include "arcp_channels.h"
#include "arcp_fields.h"

using lib_arcp::u16_in;
using lib_arcp::u32_in;

namespace {

// The list follows the 32-bit rate at 0, the position byte at 4 and the count byte at 5.
constexpr size_t kEncodings = 6;

// Byte 4 gives, in 16-bit words, the base from which the trailing fields are placed; 0 means there
// are none. With a value of 4, the field at 8 is read from 2 * 4 + 8 = 16.
uint16_t trailing_word(const dgcp_header *m, const uint8_t *format, size_t at) {
  if (!format || format[4] == 0) {
    return 0;
  }
  return u16_in(m, format, 2 * size_t{format[4]} + at);
}

}  // namespace

extern "C" {

uint32_t arcp_channel_format_rate(const dgcp_header *m, const uint8_t *format) {
  return format ? u32_in(m, format, 0) : 0;
}

unsigned arcp_channel_format_encoding_count(const dgcp_header *m, const uint8_t *format) {
  // A width of 0 at 6 is enough to prove that the count byte at 5 lies inside the message.
  if (!format || !lib_arcp::fits(m, format, kEncodings, 0)) {
    return 0;
  }
  const size_t fit = static_cast<size_t>(dgcp_message_end(m) - format - kEncodings) / 2;
  // A claimed count of 4 with only 5 bytes left gives 2.
  return format[5] < fit ? format[5] : static_cast<unsigned>(fit);
}

uint16_t arcp_channel_format_encoding_at_index(const dgcp_header *m, const uint8_t *format, unsigned index) {
  // The clamped count is the bounds check for the direct read below.
  if (index >= arcp_channel_format_encoding_count(m, format)) {
    return 0;
  }
  return dgcp_be16(format + kEncodings + 2 * index);
}

uint16_t arcp_channel_format_encoding(const dgcp_header *m, const uint8_t *format) {
  return arcp_channel_format_encoding_at_index(m, format, 0);
}

uint16_t arcp_channel_format_native_encoding(const dgcp_header *m, const uint8_t *format) {
  return trailing_word(m, format, 8);
}

uint16_t arcp_channel_format_pcm_native(const dgcp_header *m, const uint8_t *format) {
  return trailing_word(m, format, 10);
}

uint16_t arcp_channel_format_pcm_map(const dgcp_header *m, const uint8_t *format) {
  return trailing_word(m, format, 12);
}

}  // extern "C"
