/*
 * Bounded string building, number parsing and text helpers.
 *
 * Every function here writes within the size it is given and terminates what
 * it writes. aud_strlcpy and aud_strl_concat return the length the full text
 * would have, so a result of size or more means the text was cut:
 *
 *   char name[32];
 *   if (aud_strlcpy(name, input, sizeof name) >= sizeof name) { ... cut ... }
 *
 * aud_stringbuf collects a text piece by piece into a fixed buffer and keeps
 * counting once it is full, so the caller learns how much room was missing.
 */
#ifndef AUD_STRING_H
#define AUD_STRING_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* strlcpy: copies at most size - 1 characters, terminates when size > 0. */
size_t aud_strlcpy(char *dst, const char *src, size_t size);

/*
 * Appends each string of a null-terminated list to the text in dst, cut to
 * size - 1 characters and terminated; returns the length of the whole
 * concatenation (as strlcat). With size 0 nothing is written and the result
 * is the sum of the lengths; a null dst with a size, or a dst not terminated
 * within size, gives 0.
 */
size_t aud_strl_concat(char *dst, size_t size, ...);
size_t aud_strl_concatv(char *dst, size_t size, va_list args);

typedef struct aud_stringbuf {
  char *buf;
  size_t size;
  size_t len; /* length of the text so far; may exceed size once full */
} aud_stringbuf;

/* Sets up sb on buf of size bytes, holding the empty text. */
void aud_stringbuf_init(aud_stringbuf *sb, char *buf, size_t size);

/*
 * Append text (or a formatted text) at the current length; the length grows
 * by the text's full length. 1 while the text still fits (len < size), else
 * 0. A formatting error leaves the length and gives 0.
 */
int aud_stringbuf_append(aud_stringbuf *sb, const char *text);
int aud_stringbuf_printf(aud_stringbuf *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/*
 * Reads an unsigned number with strtoul (base as strtoul). Note the order:
 * maximum before minimum. A non-zero value outside [min, max], or one that
 * overflows: AUD_ERR_RANGE. A value of 0 skips the range test. No digits at
 * all: AUD_ERR_NODATA. The value, cut to the output's width, is stored in out
 * (when not null) in every case; end (when not null) gets where reading
 * stopped.
 */
aud_error_t aud_strto_uint32_with_range(const char *str, uint32_t *out, char **end, int base, uint32_t max,
                                        uint32_t min);
aud_error_t aud_strto_uint16_with_range(const char *str, uint16_t *out, char **end, int base, uint16_t max,
                                        uint16_t min);

/* One value and its text; a table ends at the first entry with a null text. */
typedef struct aud_string_table_entry {
  int value;
  const char *text;
} aud_string_table_entry;

/* The text of the first entry with that value, or null. */
const char *aud_string_table_get_string_for_value(const aud_string_table_entry *table, int value);

/*
 * Prints a wide text into buf: as it is when every character is ASCII,
 * otherwise as space-separated four-digit lowercase hex codes. Always
 * terminated; nothing for a null buf or size 0, the empty text for null ws.
 */
void aud_wchar_print_to_ascii_or_hex(const wchar_t *ws, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* AUD_STRING_H */
