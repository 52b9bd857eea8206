/*
 * Text scanning and hex conversion of the utility library.
 *
 * Small helpers for reading configuration-like text and hex forms of
 * identifiers and addresses. They never read past a terminator and never
 * write more output bytes than they are given:
 *
 *   uint8_t mac[6];
 *   if (dt_hex_to_bytes_with_separator("00:1d:c1:0a:0b:0c", mac, 6, ':') == 6) { ... }
 */
#ifndef DT_TEXT_UTIL_H
#define DT_TEXT_UTIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Skips white space, then terminates the word found there in place; *rest
 * (when rest is not null) gets where the next word may start. Null at the
 * end of the text.
 */
char *dt_get_next_word(char *s, char **rest);

/* Pointer past leading white space. */
const char *dt_str_skip_whitespace(const char *s);

/* The first character that is not white space ('\0' at the end). */
char dt_str_skip_whitespace_char(const char *s);

/* Length of the leading run of characters that are not white space. */
size_t dt_str_prefix_len_non_whitespace(const char *s);

/* Pointer just past prefix when s begins with the non-empty prefix, else null. */
const char *dt_str_match_prefix(const char *s, const char *prefix);

/* 0 to 15 for a hex digit of either case, else -1. */
int dt_hexchar_to_value(char c);

/*
 * Reads pairs of hex digits into up to len bytes. A character that is not a
 * hex digit stops the reading: the result is the number of bytes completed.
 * When the text ends first, the remaining bytes are zeroed and the result is
 * len (a last single digit gives a byte with that high nibble).
 */
unsigned dt_hex_to_bytes(const char *hex, uint8_t *out, size_t len);

/*
 * Reads pairs of hex digits separated by sep into up to len bytes; stops at
 * a bad digit or a missing separator. The result is the number of bytes
 * read (len when full).
 */
unsigned dt_hex_to_bytes_with_separator(const char *hex, uint8_t *out, size_t len, char sep);

#ifdef __cplusplus
}
#endif

#endif /* DT_TEXT_UTIL_H */
