// Line splitting and word splitting of SDP text, shared by the SDP reader.
#pragma once

#include <cstddef>
#include <string_view>

#include "aud_error.h"

namespace daved_sap {

struct SdpLineCursor {
  char *data;
  size_t length;
  size_t position;
};

struct SdpLine {
  char type;
  char *value;  // terminated in the cursor's text
};

void sdp_parse_init(SdpLineCursor *cursor, char *text, size_t length);
// AUD_SUCCESS with a line, AUD_ERR_DONE at the end of the data, or
// AUD_ERR_INVALIDDATA for a malformed or unterminated line.
aud_error_t sdp_parse_next_line(SdpLineCursor *cursor, SdpLine *line);

// At most this many words in a value, and values shorter than this.
constexpr size_t kSdpMaxWords = 10;
constexpr size_t kSdpMaxValue = 128;

struct SdpWords {
  std::string_view word[kSdpMaxWords];
  size_t count = 0;
};

// Splits at white space (separator 0) or at the separator. A value of 128
// characters or more, or an eleventh word, is AUD_ERR_TRUNCATED; with
// required != 0 another word count is AUD_ERR_INVALIDDATA.
aud_error_t tokenise_term(std::string_view value, char separator, SdpWords *words, size_t required = 0);
inline aud_error_t tokenise_line(std::string_view value, SdpWords *words, size_t required = 0) {
  return tokenise_term(value, 0, words, required);
}

}  // namespace daved_sap
