/*
 * Tests a growable char vector, the EUI-64 to EUI-48 conversion and small text parsers. The vector
 * is driven both through its table of function pointers and by direct calls, which work on the
 * same object. Much of the checking is about ranges that pass the end, sources inside the vector's
 * own storage, and input that stops early or contains a wrong character.
 */
#include "cvector_char.h"
#include "dt_eui.h"
#include "dt_text_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The vector's bytes are not taken as terminated, so the size decides the length. An empty vector
// may have a null data pointer, which must not reach std::string.
std::string contents(vector_char *v) {
  return std::string(v->data ? v->data : "", v->size);
}

TEST(VectorChar, InsertEraseAndOperationsTable) {
  vector_char *v = nullptr;
  ASSERT_EQ(AUD_SUCCESS, vector_char__new(&v));
  EXPECT_EQ(1, v->funcs->is_empty(v));
  ASSERT_EQ(1, v->funcs->insert_bulk(v, 0, "held", 4));
  EXPECT_EQ(4u, v->funcs->capacity(v));         // grown to exactly the size needed
  // Position 100 is beyond the size of 4, so the character goes to the end.
  ASSERT_EQ(1, v->funcs->insert(v, 100, '!'));  // past the end appends
  ASSERT_EQ(1, vector_char__insert_bulk(v, 1, "XY", 2));
  EXPECT_EQ("hXYeld!", contents(v));
  // After "XY" went in at position 1, the e sits at index 3. The size is 7, so index 7 is the
  // first one refused.
  EXPECT_EQ('e', *v->funcs->at(v, 3));
  EXPECT_EQ(nullptr, v->funcs->at(v, 7));
  // Taking two characters from index 1 gives "held!" again, and taking the first then gives
  // "eld!".
  v->funcs->erase_bulk(v, 1, 2);
  v->funcs->erase(v, 0);
  EXPECT_EQ("eld!", contents(v));
  // Deletion takes the address of the pointer so that it can set the caller's copy to null.
  v->funcs->delete_(&v);
  EXPECT_EQ(nullptr, v);
}

TEST(VectorChar, EraseClampsItsRange) {
  vector_char v;
  vector_char__init(&v);
  ASSERT_EQ(1, vector_char__assign(&v, "abcdef", 6));
  // Two characters follow index 4, so the count of 100 is cut to 2.
  vector_char__erase_bulk(&v, 4, 100);
  EXPECT_EQ("abcd", contents(&v));
  // A start beyond the end, or equal to the size as in the next call, erases nothing.
  vector_char__erase_bulk(&v, 10, 1);
  vector_char__erase(&v, 4);
  EXPECT_EQ("abcd", contents(&v));
  vector_char__erase_bulk(&v, 0, SIZE_MAX);
  EXPECT_EQ(0u, vector_char__size(&v));
  vector_char__clear(&v);
}

TEST(VectorChar, ResizeReserveShrinkAssign) {
  vector_char v;
  vector_char__init(&v);
  ASSERT_EQ(1, vector_char__reserve(&v, 32));
  EXPECT_EQ(32u, vector_char__capacity(&v));
  // Growing the size fills the new characters with zero bytes.
  ASSERT_EQ(1, vector_char__resize(&v, 3));
  EXPECT_EQ(std::string(3, '\0'), contents(&v));
  ASSERT_EQ(1, vector_char__shrink_to_fit(&v));
  EXPECT_EQ(3u, vector_char__capacity(&v));
  ASSERT_EQ(1, vector_char__assign(&v, "xy", 2));
  EXPECT_EQ("xy", contents(&v));
  // Assigning a shorter text does not keep the old room: the capacity drops from 3 to 2.
  EXPECT_EQ(2u, vector_char__capacity(&v));
  vector_char__resize(&v, 0);
  ASSERT_EQ(1, vector_char__shrink_to_fit(&v));
  // Shrinking an empty vector gives up its block altogether, leaving a null pointer and capacity
  // 0.
  EXPECT_EQ(nullptr, v.data);
  EXPECT_EQ(0u, vector_char__capacity(&v));
}

TEST(VectorChar, AssignFromItsOwnContentAndOversizedInsert) {
  vector_char v;
  vector_char__init(&v);
  ASSERT_EQ(1, vector_char__assign(&v, "header:body", 11));
  // Keeping the tail of the vector's own bytes: the old block is read
  // before it is freed.
  ASSERT_EQ(1, vector_char__assign(&v, v.data + 7, 4));
  // "header:" is 7 characters long, so the source was the last 4 of the 11 bytes.
  EXPECT_EQ("body", contents(&v));
  // A length that would wrap the size is refused, not written past the block.
  EXPECT_EQ(0, vector_char__insert_bulk(&v, 0, "x", SIZE_MAX));
  // In size_t arithmetic 4 + SIZE_MAX wraps to 3, which would look as if it fitted. The refusal
  // must leave the content as it was.
  EXPECT_EQ("body", contents(&v));
  vector_char__clear(&v);
}

TEST(VectorChar, InsertOfItsOwnBytesWhetherItGrowsOrNot) {
  // With nothing reserved the block grows to the exact size, so each later insert must move to a
  // new block. With 32 reserved, the final 14 bytes fit and the insert works in place, shifting
  // part of its own source.
  for (const size_t reserved : {size_t{0}, size_t{32}}) {
    vector_char v;
    vector_char__init(&v);
    ASSERT_EQ(1, vector_char__reserve(&v, reserved));
    ASSERT_EQ(1, vector_char__insert_bulk(&v, 0, "abcdef", 6));
    ASSERT_EQ(1, vector_char__insert_bulk(&v, 3, v.data, 6));
    EXPECT_EQ("abcabcdefdef", contents(&v)) << "capacity " << reserved;
    // A source that straddles the insertion point.
    ASSERT_EQ(1, vector_char__insert_bulk(&v, 2, v.data + 1, 2));
    // The source "bc" began at index 1 and the gap opened at index 2, so b stayed put while c was
    // shifted. Both must be read as they were before the shift.
    EXPECT_EQ("abbccabcdefdef", contents(&v)) << "capacity " << reserved;
    vector_char__clear(&v);
  }
}

TEST(DtEui, Eui48FromEui64) {
  // The bytes ff fe in the middle mark an EUI-64 that was made from an EUI-48. Removing these two
  // gives the expected six, and the first byte is carried over unaltered.
  const uint8_t made[8] = {0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x0a, 0x0b, 0x0c};
  const uint8_t other[8] = {0x00, 0x1d, 0xc1, 0x01, 0x02, 0x0a, 0x0b, 0x0c};
  const uint8_t expected[6] = {0x00, 0x1d, 0xc1, 0x0a, 0x0b, 0x0c};
  uint8_t out[6];
  EXPECT_EQ(1, dt_eui48_from_eui64(out, made));
  EXPECT_EQ(0, std::memcmp(expected, out, 6));
  EXPECT_EQ(0, dt_eui48_from_eui64(out, other));
  // The refusal leaves the result of the earlier conversion in place.
  EXPECT_EQ(0, std::memcmp(expected, out, 6));
}

TEST(DtText, WordsAndWhitespace) {
  char text[] = "  first\tsecond  ";
  char *rest = nullptr;
  EXPECT_STREQ("first", dt_get_next_word(text, &rest));
  // The same variable serves as input and as output for the remaining text, which lets a caller
  // loop until null. Trailing blanks yield null, not an empty word.
  EXPECT_STREQ("second", dt_get_next_word(rest, &rest));
  EXPECT_EQ(nullptr, dt_get_next_word(rest, &rest));

  EXPECT_STREQ("x y", dt_str_skip_whitespace(" \t x y"));
  EXPECT_EQ('x', dt_str_skip_whitespace_char("  x"));
  EXPECT_EQ('\0', dt_str_skip_whitespace_char("   "));
  EXPECT_EQ(3u, dt_str_prefix_len_non_whitespace("abc def"));
  EXPECT_STREQ("=1", dt_str_match_prefix("key=1", "key"));
  EXPECT_EQ(nullptr, dt_str_match_prefix("key=1", "kez"));
  // An empty prefix counts as no match, although it would formally match any text.
  EXPECT_EQ(nullptr, dt_str_match_prefix("key=1", ""));
  EXPECT_EQ(nullptr, dt_str_match_prefix("ke", "key"));
}

TEST(DtText, HexToBytes) {
  EXPECT_EQ(10, dt_hexchar_to_value('a'));
  EXPECT_EQ(15, dt_hexchar_to_value('F'));
  EXPECT_EQ(-1, dt_hexchar_to_value('g'));

  uint8_t out[4];
  std::memset(out, 0xEE, sizeof out);
  // A lone last digit becomes the high half of its byte, so "1" gives 0x10. When the text ends
  // early, the remaining bytes are zeroed and counted, hence 4. The 0xEE filling proves they were
  // written.
  EXPECT_EQ(4u, dt_hex_to_bytes("0a1", out, 4));
  const uint8_t expected[4] = {0x0a, 0x10, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(expected, out, 4));
  // A wrong character stops the conversion, and just the whole bytes before it count. The x spoils
  // the very first byte, so a 0x prefix gives 0.
  EXPECT_EQ(0u, dt_hex_to_bytes("0x12", out, 4));
  EXPECT_EQ(1u, dt_hex_to_bytes("12zz", out, 4));
  EXPECT_EQ(2u, dt_hex_to_bytes("a1b2c3", out, 2));

  uint8_t mac[6];
  EXPECT_EQ(6u, dt_hex_to_bytes_with_separator("00:1d:C1:0a:0b:0c", mac, 6, ':'));
  const uint8_t mac_expected[6] = {0x00, 0x1d, 0xc1, 0x0a, 0x0b, 0x0c};
  EXPECT_EQ(0, std::memcmp(mac_expected, mac, 6));
  // The dash is not the requested separator, so parsing ends after two bytes.
  EXPECT_EQ(2u, dt_hex_to_bytes_with_separator("00:1d-c1", mac, 6, ':'));
  EXPECT_EQ(0u, dt_hex_to_bytes_with_separator("0g:1d", mac, 6, ':'));
  // Unlike dt_hex_to_bytes, text that ends early gives the number of bytes read, not the full size
  // of 6.
  EXPECT_EQ(3u, dt_hex_to_bytes_with_separator("00:1d:c1", mac, 6, ':'));
}

}  // namespace
