/*
 * Cuts SDP text into lines and values into words without copying. A cursor prepared by
 * sdp_parse_init moves on by one line with each successful call. Terminators are written into the
 * caller's text, which must therefore be writable and outlive the lines. Words are views into the
 * value they were split from.
 */
#include "sdp_parse.h"

namespace daved_sap {

namespace {

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_line_end(char c) {
  return c == '\r' || c == '\n';
}
bool is_space(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

void sdp_parse_init(SdpLineCursor *cursor, char *text, size_t length) {
  cursor->data = text;
  cursor->length = text != nullptr ? length : 0;
  cursor->position = 0;
}

aud_error_t sdp_parse_next_line(SdpLineCursor *cursor, SdpLine *line) {
  const size_t left = cursor->length - cursor->position;
  if (left == 0) {
    return AUD_ERR_DONE;
  }
  char *p = cursor->data + cursor->position;
  if (left < 3 || !is_letter(p[0]) || p[1] != '=') {
    return AUD_ERR_INVALIDDATA;
  }
  size_t end = 2;
  while (end < left && !is_line_end(p[end])) {
    ++end;
  }
  if (end == left) {
    return AUD_ERR_INVALIDDATA;
  }
  // In "v=0\r\no=" the '\r' at index 3 becomes the terminator, the '\n' is skipped, and the cursor
  // moves 5 characters on to the 'o'.
  p[end] = '\0';
  size_t next = end + 1;
  while (next < left && is_line_end(p[next])) {
    ++next;
  }
  line->type = p[0];
  line->value = p + 2;
  cursor->position += next;
  return AUD_SUCCESS;
}

aud_error_t tokenise_term(std::string_view value, char separator, SdpWords *words, size_t required) {
  words->count = 0;
  if (value.size() >= kSdpMaxValue) {
    return AUD_ERR_TRUNCATED;
  }
  auto is_sep = [separator](char c) { return separator == 0 ? is_space(c) : c == separator; };
  size_t i = 0;
  // A run of white space separates once, but an explicit separator keeps empty words: "a//b" gives
  // "a", "" and "b", while "a/" gives only "a".
  while (i < value.size()) {
    if (separator == 0) {
      while (i < value.size() && is_sep(value[i])) {
        ++i;
      }
      if (i == value.size()) {
        break;
      }
    }
    size_t start = i;
    while (i < value.size() && !is_sep(value[i])) {
      ++i;
    }
    if (words->count == kSdpMaxWords) {
      return AUD_ERR_TRUNCATED;
    }
    words->word[words->count++] = value.substr(start, i - start);
    if (i < value.size()) {
      ++i;  // the separator
    }
  }
  if (required != 0 && words->count != required) {
    return AUD_ERR_INVALIDDATA;
  }
  return AUD_SUCCESS;
}

}  // namespace daved_sap
