/*
 * Exercises the bounded string helpers on small stack buffers, sized so that text just fits, is
 * cut, or cannot be written at all. Copying, concatenating and the string buffer share one idea:
 * the returned or stored length counts the text that was wanted, so a caller detects a cut by
 * comparing it with the size. The number, table and wide-text helpers are checked on edge values
 * such as range limits, duplicates and null.
 */
#include "aud_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(AudString, StrlcpyCutsTerminatesAndReportsFullLength) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // The result is the full source length: 6 is not below the size of 4, which tells the caller the
  // text was cut to three characters and a terminator.
  EXPECT_EQ(6u, aud_strlcpy(buf, "abcdef", sizeof buf));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(2u, aud_strlcpy(buf, "ab", sizeof buf));
  EXPECT_STREQ("ab", buf);
  buf[0] = 'q';
  // With size 0 nothing is written, not even a terminator, so the q survives.
  EXPECT_EQ(3u, aud_strlcpy(buf, "xyz", 0));
  EXPECT_EQ('q', buf[0]);
}

TEST(AudString, ConcatAppendsWithinSize) {
  char buf[8] = "";
  // 3 + 5 = 8 characters are wanted, but 8 bytes hold 7 and the terminator. The null pointer ends
  // the argument list.
  EXPECT_EQ(8u, aud_strl_concat(buf, sizeof buf, "abc", "defgh", nullptr));
  EXPECT_STREQ("abcdefg", buf);

  char partial[8] = "ab";
  // Text already in the buffer counts too: 2 + 1 + 2 = 5.
  EXPECT_EQ(5u, aud_strl_concat(partial, sizeof partial, "c", "de", nullptr));
  EXPECT_STREQ("abcde", partial);

  // A null buffer of size 0 just measures. A null buffer with a size, or one without a terminator
  // within its size, gives 0 and is left alone.
  EXPECT_EQ(5u, aud_strl_concat(nullptr, 0, "ab", "cde", nullptr));
  EXPECT_EQ(0u, aud_strl_concat(nullptr, 8, "ab", nullptr));
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(0u, aud_strl_concat(unterminated, sizeof unterminated, "x", nullptr));
  EXPECT_EQ(0, std::memcmp(unterminated, "abcd", 4));
}

TEST(AudString, StringbufKeepsCountingOnceFull) {
  char buf[4];
  aud_stringbuf sb;
  aud_stringbuf_init(&sb, buf, sizeof buf);
  // The return value says whether the text fitted. The length goes on counting past the buffer: 5,
  // then 5 + 2 = 7.
  EXPECT_EQ(0, aud_stringbuf_printf(&sb, "%d", 12345));
  EXPECT_EQ(5u, sb.len);
  EXPECT_STREQ("123", buf);
  EXPECT_EQ(0, aud_stringbuf_append(&sb, "xy"));
  EXPECT_EQ(7u, sb.len);
  EXPECT_STREQ("123", buf);

  char big[16];
  aud_stringbuf_init(&sb, big, sizeof big);
  EXPECT_EQ(1, aud_stringbuf_append(&sb, "id="));
  EXPECT_EQ(1, aud_stringbuf_printf(&sb, "%u;", 42u));
  // 3 + 3 + 10 = 16 characters need 17 bytes, so the last digit is lost.
  EXPECT_EQ(0, aud_stringbuf_append(&sb, "0123456789"));
  EXPECT_STREQ("id=42;012345678", big);
  EXPECT_EQ(16u, sb.len);
}

TEST(AudString, StrtoWithRange) {
  const struct {
    const char *text;
    uint16_t max, min;
    aud_error_t result;
    uint16_t value;
  } cases[] = {
      {"70000", 65535, 1, AUD_ERR_RANGE, static_cast<uint16_t>(70000)},
      {"0", 65535, 1, AUD_SUCCESS, 0},  // zero skips the range test
      {"500", 1000, 1, AUD_SUCCESS, 500},
      {"5", 1000, 10, AUD_ERR_RANGE, 5},
      {"", 1000, 0, AUD_ERR_NODATA, 0},     // glibc reads nothing without errno
      {"abc", 1000, 0, AUD_ERR_NODATA, 0},  // likewise
      {"99999999999999999999999", 65535, 0, AUD_ERR_RANGE, 0xFFFF},
  };
  for (const auto &c : cases) {
    // 77 is no row's value, so each row also proves that the output is written, even on errors.
    // 70000 is stored cut to 16 bits, 70000 - 65536 = 4464.
    uint16_t v = 77;
    EXPECT_EQ(c.result, aud_strto_uint16_with_range(c.text, &v, nullptr, 10, c.max, c.min)) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
  }
  uint32_t v32 = 0;
  char *end = nullptr;
  const char *text = "0x1F rest";
  EXPECT_EQ(AUD_SUCCESS, aud_strto_uint32_with_range(text, &v32, &end, 16, 100, 1));
  EXPECT_EQ(31u, v32);
  // Parsing accepts the 0x prefix in base 16 and stops at the blank, four characters in.
  EXPECT_EQ(text + 4, end);
  // This is 2^32, one above the limit. The range must be tested before narrowing, because cut to
  // 32 bits it would be 0 and pass.
  EXPECT_EQ(AUD_ERR_RANGE, aud_strto_uint32_with_range("4294967296", &v32, nullptr, 10, 0xFFFFFFFF, 0));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_strto_uint32_with_range(nullptr, &v32, nullptr, 10, 1, 0));
}

TEST(AudString, StringTableFindsFirstMatch) {
  // The null string ends the table, so the entry for 3 is not reached. Of the two entries for 1,
  // the earlier wins.
  const aud_string_table_entry table[] = {{1, "one"}, {2, "two"}, {1, "uno"}, {0, nullptr}, {3, "hidden"}};
  EXPECT_STREQ("one", aud_string_table_get_string_for_value(table, 1));
  EXPECT_STREQ("two", aud_string_table_get_string_for_value(table, 2));
  EXPECT_EQ(nullptr, aud_string_table_get_string_for_value(table, 3));
}

TEST(AudString, WideTextAsAsciiOrHex) {
  char buf[16];
  aud_wchar_print_to_ascii_or_hex(L"Mic 1", buf, sizeof buf);
  EXPECT_STREQ("Mic 1", buf);
  // One character outside ASCII turns the whole text into hex groups, including the plain A.
  aud_wchar_print_to_ascii_or_hex(L"A\u00e9", buf, sizeof buf);
  EXPECT_STREQ("0041 00e9", buf);
  aud_wchar_print_to_ascii_or_hex(L"\u00e9\u00e9\u00e9\u00e9", buf, sizeof buf);
  // Four groups with blanks between would need 19 characters. Three groups, each with its blank,
  // fill the 15 available.
  EXPECT_EQ(15u, std::strlen(buf));
  EXPECT_STREQ("00e9 00e9 00e9 ", buf);
  aud_wchar_print_to_ascii_or_hex(L"abcdef", buf, 4);
  EXPECT_STREQ("abc", buf);
  aud_wchar_print_to_ascii_or_hex(nullptr, buf, sizeof buf);
  EXPECT_STREQ("", buf);
}

}  // namespace
