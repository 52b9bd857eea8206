/*
 * Exercises helper functions for identifiers, domain UUIDs, names, encoding lists, capability
 * masks and media formats. Tests share only small builder functions and no state, so they can run
 * in any order. Many of them check the output argument after a failure as well as the return code,
 * because functions differ in whether they clear the output, keep it or fill it in part. Outputs
 * are therefore often preset to a value that would give away a missing write or an unwanted one.
 */
#include "daved_media_formats.h"
#include "daved_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Bytes not listed stay zero, so {'a', 'b'} becomes 61 62 followed by six zeros. The copy is not
// bounded, so at most eight values may be given.
daved_id64 id64_of(std::initializer_list<uint8_t> bytes) {
  daved_id64 id{};
  std::copy(bytes.begin(), bytes.end(), id.data);
  return id;
}

std::string dnssd_text(const daved_id64 &id) {
  char buf[DAVED_ID64_DNSSD_TEXT_SIZE];
  // With the buffer full of 'x', a missing terminator would show up as extra characters in the
  // result.
  std::memset(buf, 'x', sizeof buf);
  return daved_id64_to_dnssd_text(&id, buf);
}

// Trailing zero bytes are dropped, and what remains is written as it is if it can be read back as
// text, otherwise as "_" and two hex digits per byte. Leading zeros are kept, as in "_001dc1", and
// an all-zero id keeps one byte, "_00".
TEST(DavedId64, DnssdTextForms) {
  struct Case {
    daved_id64 id;
    const char *text;
  } cases[] = {
      {id64_of({0x4b, 0x65, 0x73, 0x74, 0x6f, 0x76, 0x41, 0x75}), "KestovAu"},
      {id64_of({0x00, 0x1d, 0xc1}), "_001dc1"},
      {id64_of({}), "_00"},
      {id64_of({'a', '-', '_', '9'}), "a-_9"},
      {id64_of({'_', 'a'}), "_5f61"},         // a leading "_" would read back as hex
      {id64_of({'a', 0, 'b'}), "_610062"},    // an inner zero byte is not text
      {id64_of({'a', '.', 'b'}), "_612e62"},  // nor is a dot
      {id64_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "_ffffffffffffffff"},  // the longest text
      {id64_of({0xe9}), "_e9"},  // bytes above ASCII are never text
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.text, dnssd_text(c.id));
    // Left uninitialized, so the comparison also shows that the parser writes all eight bytes,
    // including the zeros that the text leaves out.
    daved_id64 back;
    ASSERT_EQ(1, daved_id64_from_dnssd_text(&back, c.text)) << c.text;
    EXPECT_EQ(0, std::memcmp(c.id.data, back.data, 8)) << c.text;
  }
}

TEST(DavedId64, FromDnssdTextAcceptsAndRejects) {
  const daved_id64 maker = id64_of({0x4b, 0x65, 0x73, 0x74, 0x6f, 0x76, 0x41, 0x75});
  // Hex digits may be in either case, and a name that fits as text gives the same eight bytes.
  for (const char *text : {"_4B6573746F764175", "_4b6573746f764175", "KestovAu"}) {
    daved_id64 id;
    ASSERT_EQ(1, daved_id64_from_dnssd_text(&id, text)) << text;
    EXPECT_EQ(0, std::memcmp(maker.data, id.data, 8)) << text;
  }
  daved_id64 shortText;
  ASSERT_EQ(1, daved_id64_from_dnssd_text(&shortText, "ab"));
  EXPECT_EQ(0, std::memcmp(id64_of({'a', 'b'}).data, shortText.data, 8));

  // Refused are an empty text, a bare prefix, an odd digit count, characters that are not hex
  // digits, and anything longer than eight bytes in either form.
  for (const char *text :
       {"", "_", "_4B6", "_4B657G", "_4B6573746F76417500", "_4B 6", "KestovAu1", "_0x12"}) {
    // Starts from a filled id so that the zeroing on failure can be seen.
    daved_id64 id = maker;
    EXPECT_EQ(0, daved_id64_from_dnssd_text(&id, text)) << text;
    EXPECT_EQ(0, std::memcmp(id64_of({}).data, id.data, 8)) << text;  // zeroed, never half-parsed
  }
  daved_id64 id;
  EXPECT_EQ(0, daved_id64_from_dnssd_text(&id, nullptr));
  EXPECT_EQ(0, daved_id64_from_dnssd_text(nullptr, "_00"));
}

TEST(DavedId64, FromHexString) {
  const daved_id64 expected = id64_of({0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x0a, 0x0b, 0x0c});
  // Leading white space and a 0x prefix in either case are skipped, and text after the sixteenth
  // digit is ignored.
  for (const char *text : {"001dc1fffe0a0b0c", "  0x001DC1FFFE0A0B0C", "\t0X001dc1fffe0a0b0c trailing"}) {
    daved_id64 id{};
    ASSERT_EQ(AUD_SUCCESS, daved_id64_from_hex_string(&id, text)) << text;
    EXPECT_EQ(0, std::memcmp(expected.data, id.data, 8)) << text;
  }
  for (const char *text : {"", "001dc1fffe0a0b", "001dc1fffe0a0b0", "0x", "001dc1-ffe0a0b0c"}) {
    // Unlike the DNS-SD parser, this one leaves the id as it was when the text is bad.
    daved_id64 id = expected;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, daved_id64_from_hex_string(&id, text)) << text;
    EXPECT_EQ(0, std::memcmp(expected.data, id.data, 8)) << text;
  }
  daved_id64 id;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_id64_from_hex_string(&id, nullptr));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_id64_from_hex_string(nullptr, "001dc1fffe0a0b0c"));
}

TEST(DavedInstanceId, TextHoldsIdAndProcess) {
  // Sixteen hex digits, a colon and five decimal digits make 22 characters, and the buffer must
  // also hold the terminator.
  daved_instance_id id{id64_of({0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x0a, 0x0b, 0x0c}), 65535};
  char buf[DAVED_INSTANCE_ID_STRING_SIZE];
  EXPECT_STREQ("001dc1fffe0a0b0c:65535", daved_instance_id_to_string(&id, buf));
  id.process_id = 7;
  // The process number is not padded. The same buffer is used again, so without a new terminator
  // the old digits 5535 would follow the 7.
  EXPECT_STREQ("001dc1fffe0a0b0c:7", daved_instance_id_to_string(&id, buf));
}

// Each byte holds its own index, so a swapped or skipped byte shows in the text.
daved_domain_uuid counting_uuid() {
  daved_domain_uuid u;
  for (int i = 0; i < 16; ++i) {
    u.data[i] = static_cast<uint8_t>(i);
  }
  return u;
}

TEST(DavedDomainUuid, TextAndOrder) {
  const daved_domain_uuid u = counting_uuid();
  char buf[DAVED_DOMAIN_UUID_STRING_SIZE];
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(AUD_SUCCESS, daved_domain_uuid_to_string(&u, buf));
  EXPECT_STREQ("00010203-0405-0607-0809-0a0b0c0d0e0f", buf);
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_domain_uuid_to_string(nullptr, buf));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_domain_uuid_to_string(&u, nullptr));

  daved_domain_uuid parsed;
  // The parser takes plain digits in mixed case, without the dashes that the text form has.
  ASSERT_EQ(AUD_SUCCESS, daved_domain_uuid_from_hex("000102030405060708090A0b0C0d0E0f", &parsed));
  EXPECT_EQ(0, daved_domain_uuid_cmp(u, parsed));

  daved_domain_uuid later = u;
  // The last byte goes from 0x0f to 0x10 while the first eight stay equal, so the second half
  // decides.
  later.data[15] = 0x10;  // second half larger
  EXPECT_EQ(-1, daved_domain_uuid_cmp(u, later));
  EXPECT_EQ(1, daved_domain_uuid_cmp(later, u));
  // Starts from later, so its second half is the larger one. Lowering byte 7 from 0x07 to 0x00
  // makes the first half smaller, and that outweighs it.
  daved_domain_uuid first_half_smaller = later;
  first_half_smaller.data[0] = 0x00;
  first_half_smaller.data[7] = 0x00;  // first half decides before the second
  EXPECT_EQ(-1, daved_domain_uuid_cmp(first_half_smaller, u));
  daved_domain_uuid high = u;
  // Byte 0 is the most significant. Read as signed, 0x80 would make this half negative and turn
  // the result round.
  high.data[0] = 0x80;  // halves compare unsigned
  EXPECT_EQ(1, daved_domain_uuid_cmp(high, u));
}

// Lengths of 31 and 33 digits, blanks at either end and a letter g are refused. So is the dashed
// form, which means the output of daved_domain_uuid_to_string cannot be parsed back directly.
TEST(DavedDomainUuid, FromHexRejectsAnythingButThirtyTwoDigits) {
  for (const char *text : {"", "000102030405060708090a0b0c0d0e0", "000102030405060708090a0b0c0d0e0f0",
                           "000102030405060708090a0b0c0d0e0f ", " 000102030405060708090a0b0c0d0e0f",
                           "00010203-0405-0607-0809-0a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0g"}) {
    daved_domain_uuid u = counting_uuid();
    EXPECT_EQ(AUD_ERR_INVALIDDATA, daved_domain_uuid_from_hex(text, &u)) << text;
    // A failed parse leaves an all-zero UUID and not the bytes that were there before.
    EXPECT_EQ(0, daved_domain_uuid_cmp(daved_domain_uuid{}, u)) << text;
  }
  daved_domain_uuid u = counting_uuid();
  // A null text counts as bad data and still clears the output, while a null output is a bad
  // parameter.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, daved_domain_uuid_from_hex(nullptr, &u));
  EXPECT_EQ(0, daved_domain_uuid_cmp(daved_domain_uuid{}, u));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
            daved_domain_uuid_from_hex("000102030405060708090a0b0c0d0e0f", nullptr));
}

TEST(DavedName, Validity) {
  // The table keeps pointers into these strings, so they must stay alive and unchanged until the
  // loop is done.
  const std::string n31(31, 'n');
  const std::string n32(32, 'n');
  struct Case {
    const char *name;
    int valid;
  } cases[] = {{"Mic 1", 1}, {n31.c_str(), 1}, {n32.c_str(), 0}, {"", 0},    {nullptr, 0},
               {"a.b", 0},   {"a=b", 0},       {"a@b", 0},       {"-_ #", 1}};
  for (const Case &c : cases) {
    // Streaming a null char pointer is undefined for standard streams, hence the replacement text.
    EXPECT_EQ(c.valid, daved_name_is_valid_channel_or_label_name(c.name)) << (c.name ? c.name : "(null)");
  }
}

TEST(DavedName, CopyKeepsNamesBoundedAndClean) {
  daved_name_t dst;
  const std::string n31(31, 'a');
  ASSERT_EQ(AUD_SUCCESS, daved_name_copy(dst, n31.c_str()));
  EXPECT_EQ(n31, dst);

  // Characters past the 31st are not examined, even a forbidden one.
  const std::string n32 = std::string(31, 'b') + ".";
  // The truncated result still stores the first 31 characters, so callers that accept a shortened
  // name can use it.
  EXPECT_EQ(AUD_ERR_TRUNCATED, daved_name_copy(dst, n32.c_str()));
  EXPECT_EQ(std::string(31, 'b'), dst);

  // A forbidden character among the first 31 empties the destination instead of leaving the old
  // name or the part before the dot.
  EXPECT_EQ(AUD_ERR_INVALIDDATA, daved_name_copy(dst, "a.b"));
  EXPECT_STREQ("", dst);
  // Fills the destination again, so that the next call shows null clearing it and still counting
  // as success.
  ASSERT_EQ(AUD_SUCCESS, daved_name_copy(dst, "x"));
  EXPECT_EQ(AUD_SUCCESS, daved_name_copy(dst, nullptr));
  EXPECT_STREQ("", dst);
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_name_copy(nullptr, "x"));
}

TEST(DavedName, AdvertisedCopy) {
  daved_advertised_name_t dst;
  const std::string n39(39, 'c');
  ASSERT_EQ(AUD_SUCCESS, daved_advertised_name_copy(dst, n39.c_str()));
  EXPECT_EQ(n39, dst);
  // Here the limit is 39 characters: of the 41 given, the last two are cut.
  EXPECT_EQ(AUD_ERR_TRUNCATED, daved_advertised_name_copy(dst, (n39 + "de").c_str()));
  EXPECT_EQ(n39, dst);
  EXPECT_EQ(AUD_SUCCESS, daved_advertised_name_copy(dst, ""));
  EXPECT_STREQ("", dst);
  ASSERT_EQ(AUD_SUCCESS, daved_advertised_name_copy(dst, "x.y@z"));  // adverts may hold any character
  EXPECT_EQ(AUD_SUCCESS, daved_advertised_name_copy(dst, nullptr));
  EXPECT_STREQ("", dst);
}

TEST(DavedName, EqualsAndUpdate) {
  // Case is ignored, and null equals only null.
  EXPECT_EQ(1, daved_name_equals("Mic", "mIC"));
  EXPECT_EQ(0, daved_name_equals("Mic", "Mic2"));
  EXPECT_EQ(1, daved_name_equals(nullptr, nullptr));
  EXPECT_EQ(0, daved_name_equals("Mic", nullptr));

  daved_name_t name = "Mic";
  // The result says whether the stored name changed. A name that differs only in case does not
  // count, and the old spelling stays.
  EXPECT_EQ(0, daved_name_update(name, "mic"));
  EXPECT_STREQ("Mic", name);
  EXPECT_EQ(1, daved_name_update(name, "Preamp"));
  EXPECT_STREQ("Preamp", name);
  const std::string n40(40, 'z');
  // Cutting 40 characters down to 31 is not reported as an error; only the change is.
  EXPECT_EQ(1, daved_name_update(name, n40.c_str()));
  EXPECT_EQ(std::string(31, 'z'), name);
  // The same long name again (in any case) leaves the kept 31 characters as they are.
  EXPECT_EQ(0, daved_name_update(name, n40.c_str()));
  EXPECT_EQ(0, daved_name_update(name, std::string(40, 'Z').c_str()));
  EXPECT_EQ(std::string(31, 'z'), name);
  // The y is the 31st character, the last one that is kept, so this name does differ from the
  // stored one.
  EXPECT_EQ(1, daved_name_update(name, (std::string(30, 'z') + "y" + std::string(9, 'z')).c_str()));
  EXPECT_EQ(std::string(30, 'z') + "y", name);
  EXPECT_EQ(1, daved_name_update(name, ""));
  EXPECT_STREQ("", name);
  // Null is treated like an empty name, and the stored name is already empty.
  EXPECT_EQ(0, daved_name_update(name, nullptr));
}

TEST(DavedFormats, PcmWidthsAndLegacyList) {
  daved_formats f{};
  f.max_other_encodings = DAVED_FORMATS_MAX_OTHER_ENCODINGS;
  // The repeated 24 changes nothing, and the first encoding stays the one added first.
  for (uint16_t e : {24, 16, 24}) {
    ASSERT_EQ(AUD_SUCCESS, daved_formats_add_encoding(&f, e));
  }
  EXPECT_EQ(24, f.first_encoding);
  EXPECT_EQ(24, f.first_pcm_encoding);
  // Each width sets one bit: 16 sets bit 1 and 24 sets bit 2, together 6.
  EXPECT_EQ(6, f.pcm_widths);
  EXPECT_EQ(0, f.num_other_encodings);
  uint16_t legacy[DAVED_FORMATS_LEGACY_LIST_SIZE];
  // Slot 0 holds the count and the entries start at slot 1. Both widths, 16 and 24, are covered by
  // the single entry 24.
  EXPECT_EQ(1, daved_formats_get_legacy_encodings(&f, legacy));
  EXPECT_EQ(1, legacy[0]);
  EXPECT_EQ(24, legacy[1]);

  // Widths 1 and 64 are the ends of the PCM range; 65 and 0 are other encodings.
  daved_formats g{};
  // max_other_encodings is zero in this record, yet two other encodings are stored, so adding does
  // not depend on it.
  for (uint16_t e : {1, 64, 65, 0}) {
    ASSERT_EQ(AUD_SUCCESS, daved_formats_add_encoding(&g, e));
  }
  // Width 1 sets bit 0 and width 64 sets bit 7.
  EXPECT_EQ(0x81, g.pcm_widths);
  EXPECT_EQ(1, g.first_encoding);
  ASSERT_EQ(2, g.num_other_encodings);
  // The value 65 was added before 0, but the list is kept in ascending order.
  EXPECT_EQ(0, g.other_encodings[0]);
  EXPECT_EQ(65, g.other_encodings[1]);
}

TEST(DavedFormats, OtherEncodingsStaySortedAndBounded) {
  daved_formats f{};
  // Nine values in mixed order with 0x100 twice, which leaves eight distinct ones and fills the
  // list exactly.
  const uint16_t added[] = {0x300, 0x100, 0x200, 0x100, 0x800, 0x500, 0x400, 0x700, 0x600};
  for (uint16_t e : added) {
    ASSERT_EQ(AUD_SUCCESS, daved_formats_add_encoding(&f, e));
  }
  EXPECT_EQ(0x300, f.first_encoding);
  // Zero means that no PCM width has been added yet.
  EXPECT_EQ(0, f.first_pcm_encoding);
  ASSERT_EQ(8, f.num_other_encodings);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(0x100 * (i + 1), f.other_encodings[i]);
  }
  // A ninth distinct value is refused and the list keeps its eight entries.
  EXPECT_EQ(AUD_ERR_TRUNCATED, daved_formats_add_encoding(&f, 0x900));
  EXPECT_EQ(AUD_SUCCESS, daved_formats_add_encoding(&f, 0x400));  // present: no change, no error
  EXPECT_EQ(AUD_SUCCESS, daved_formats_add_encoding(&f, 32));     // PCM never needs a list slot
  EXPECT_EQ(8, f.num_other_encodings);

  uint16_t legacy[DAVED_FORMATS_LEGACY_LIST_SIZE];
  // The only PCM width here is 32, but the legacy list still shows 24. That entry and 0x100 to
  // 0x700 take the eight places, so 0x800 drops out.
  ASSERT_EQ(8, daved_formats_get_legacy_encodings(&f, legacy));  // 24 first, the last other one cut
  EXPECT_EQ(24, legacy[1]);
  EXPECT_EQ(0x100, legacy[2]);
  EXPECT_EQ(0x700, legacy[8]);

  // The ninth encoding still becomes the first when it is the first one added.
  daved_formats full{};
  full.num_other_encodings = 8;
  // The first encoding is recorded before the full list is noticed, so the record has changed even
  // though the call reports truncation.
  EXPECT_EQ(AUD_ERR_TRUNCATED, daved_formats_add_encoding(&full, 0x900));
  EXPECT_EQ(0x900, full.first_encoding);
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_formats_add_encoding(nullptr, 24));
}

TEST(DavedFormats, EqualityIgnoresSlotsAndUnusedEntries) {
  daved_formats a{};
  a.sample_rate = 48000;
  daved_formats_add_encoding(&a, 24);
  daved_formats_add_encoding(&a, 0x100);
  daved_formats b = a;
  // The count is 1, so entry 5 is unused and does not take part, and neither does the list's
  // maximum. Entry 0, changed further down, is in use and does.
  b.max_other_encodings = 8;
  b.other_encodings[5] = 0x999;
  EXPECT_EQ(1, daved_formats_equals(&a, &b));
  EXPECT_EQ(1, daved_formats_equals(&a, &a));
  EXPECT_EQ(0, daved_formats_equals(&a, nullptr));
  b.other_encodings[0] = 0x101;
  EXPECT_EQ(0, daved_formats_equals(&a, &b));
  b = a;
  b.sample_rate = 96000;
  EXPECT_EQ(0, daved_formats_equals(&a, &b));
  b = a;
  b.pcm_widths |= 1;
  EXPECT_EQ(0, daved_formats_equals(&a, &b));
}

TEST(DavedFormats, ClaimedCountBeyondTheListIsNotRead) {
  daved_formats f{};
  // The array has eight entries, so each function has to limit this count before it loops over
  // them.
  f.num_other_encodings = 200;  // as a bad record from a device might claim
  for (int i = 0; i < 8; ++i) {
    f.other_encodings[i] = static_cast<uint16_t>(0x100 + i);
  }
  uint16_t legacy[DAVED_FORMATS_LEGACY_LIST_SIZE];
  EXPECT_EQ(8, daved_formats_get_legacy_encodings(&f, legacy));
  // A claimed count of 200 is handled as a full list, so nothing is written past the end.
  EXPECT_EQ(AUD_ERR_TRUNCATED, daved_formats_add_encoding(&f, 0x50));
  daved_formats g = f;
  EXPECT_EQ(1, daved_formats_equals(&f, &g));
}

TEST(DavedCapabilityMask, InitAndBits) {
  daved_capability_mask m;
  daved_capability_mask_init(&m);
  EXPECT_EQ(4, m.length);
  EXPECT_EQ(1, daved_capability_mask_isvalid(&m, 0));
  EXPECT_EQ(1, daved_capability_mask_isvalid(&m, 28));
  // Bits 28 and 29 lie in the same byte, so validity comes from the valid bits and not just from
  // the length. Bit 32 lies beyond the four bytes.
  EXPECT_EQ(0, daved_capability_mask_isvalid(&m, 29));
  EXPECT_EQ(0, daved_capability_mask_isvalid(&m, 32));
  EXPECT_EQ(0, daved_capability_mask_isset(&m, 3));
  // Bit n sits in byte n / 8 at position n % 8: for 10 that is byte 1 and 1 << 2.
  m.set[1] = 0x04;  // bit 10
  EXPECT_EQ(1, daved_capability_mask_isset(&m, 10));
  m.set[3] = 0x20;  // bit 29 set but not valid
  // A bit counts as set only if it is valid too.
  EXPECT_EQ(0, daved_capability_mask_isset(&m, 29));
  // The length counts bytes, so one byte leaves bits 0 to 7. Bit 10 is still stored but no longer
  // seen.
  m.length = 1;
  EXPECT_EQ(0, daved_capability_mask_isset(&m, 10));
  EXPECT_EQ(1, daved_capability_mask_isvalid(&m, 7));
  EXPECT_EQ(0, daved_capability_mask_isvalid(nullptr, 0));
}

TEST(DavedCapabilityMask, LengthBeyondFourBytesIsClamped) {
  daved_capability_mask m;
  daved_capability_mask_init(&m);
  m.valid[3] = 0xff;
  m.set[3] = 0x80;
  m.length = 0xffff;  // as read from a Domain Manager message
  EXPECT_EQ(1, daved_capability_mask_isset(&m, 31));
  EXPECT_EQ(0, daved_capability_mask_isvalid(&m, 32));
  // Bit 0xfff8 would be in byte 8191, which the claimed length of 65535 allows. Only the limit of
  // four bytes keeps it from being read.
  EXPECT_EQ(0, daved_capability_mask_isset(&m, 0xfff8));

  daved_capability_mask dst;
  daved_capability_mask_init(&dst);
  dst.length = 9;
  EXPECT_EQ(AUD_SUCCESS, daved_capability_mask_copy(&dst, &m));
  // The copy leaves the destination's own length alone, even one above four, and still writes just
  // four bytes.
  EXPECT_EQ(9, dst.length);
  EXPECT_EQ(0, std::memcmp(m.valid, dst.valid, 4));
  EXPECT_EQ(0, std::memcmp(m.set, dst.set, 4));
}

TEST(DavedCapabilityMask, CopyOfShorterSourceClearsTheRest) {
  daved_capability_mask src;
  daved_capability_mask_init(&src);
  src.length = 2;
  src.set[0] = 0x01;
  src.set[2] = 0x55;  // beyond the source's length: not copied
  daved_capability_mask dst;
  daved_capability_mask_init(&dst);
  // A bit left over from before, in a byte the source does not cover, has to be gone after the
  // copy.
  dst.set[3] = 0x02;
  // The source has two bytes for a destination of four. The result reports this, but the copy is
  // complete: bytes 2 and 3 are zeroed in both valid and set.
  ASSERT_EQ(AUD_ERR_TRUNCATED, daved_capability_mask_copy(&dst, &src));
  EXPECT_EQ(4, dst.length);
  const uint8_t valid[4] = {0xff, 0xff, 0, 0};
  const uint8_t set[4] = {0x01, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(valid, dst.valid, 4));
  EXPECT_EQ(0, std::memcmp(set, dst.set, 4));

  // A longer source fills only the destination's length.
  daved_capability_mask_init(&src);
  src.set[2] = 0x55;
  dst.length = 2;
  EXPECT_EQ(AUD_SUCCESS, daved_capability_mask_copy(&dst, &src));
  // This byte was zero after the previous copy, so 0x55 would show a write past the destination's
  // two bytes.
  EXPECT_EQ(0, dst.set[2]);
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, daved_capability_mask_copy(&dst, nullptr));
}

TEST(DavedMediaFormat, AccessorsFollowTypeAndListFlag) {
  daved_media_format mf{};
  mf.media_type = DAVED_MEDIA_TYPE_AUDIO;
  // The accessor returns a pointer into the record itself, so it is good only as long as the
  // record is, and writing through it changes the record.
  EXPECT_EQ(&mf.format.audio, daved_audio_format_from_media_format(&mf));
  EXPECT_EQ(nullptr, daved_audio_formats_from_media_format(&mf));
  EXPECT_EQ(nullptr, daved_video_format_from_media_format(&mf));
  mf.is_list = 1;
  EXPECT_EQ(nullptr, daved_audio_format_from_media_format(&mf));
  EXPECT_EQ(&mf.format.audio_formats, daved_audio_formats_from_media_format(&mf));
  mf.media_type = DAVED_MEDIA_TYPE_VIDEO;
  EXPECT_EQ(nullptr, daved_audio_formats_from_media_format(&mf));
  // is_list is still 1 from above: it picks between the two audio forms but does not affect the
  // video accessor.
  EXPECT_EQ(&mf.format.video, daved_video_format_from_media_format(&mf));
  EXPECT_EQ(nullptr, daved_ancillary_format_from_media_format(&mf));
  mf.media_type = DAVED_MEDIA_TYPE_ANCILLARY;
  EXPECT_EQ(&mf.format.ancillary, daved_ancillary_format_from_media_format(&mf));
  EXPECT_EQ(nullptr, daved_video_format_from_media_format(nullptr));
}

TEST(DavedMediaFormat, VideoAncillaryAndStatusComparisons) {
  daved_video_format a{{1, 2}, {3, 4}};
  daved_video_format b{{1, 2}, {9, 9}};
  EXPECT_EQ(1, daved_video_format_equals(&a, &b));  // only the first two words identify it
  b.id[1] = 5;
  EXPECT_EQ(0, daved_video_format_equals(&a, &b));
  EXPECT_EQ(0, daved_video_format_equals(&a, nullptr));
  daved_video_format_copy(&b, &a);
  // Although detail is ignored when comparing, it is copied, so the whole structures match.
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
  daved_video_format_init_invalid(&b);
  // The bitwise or is zero only if all four words are.
  EXPECT_EQ(0, b.id[0] | b.id[1] | b.detail[0] | b.detail[1]);

  daved_ancillary_format x = 7, y = 0;
  EXPECT_EQ(0, daved_ancillary_format_equals(&x, &y));
  daved_ancillary_format_copy(&y, &x);
  EXPECT_EQ(1, daved_ancillary_format_equals(&x, &y));
  daved_ancillary_format_init_invalid(&y);
  EXPECT_EQ(0u, y);
  EXPECT_EQ(0, daved_ancillary_format_equals(&x, nullptr));

  daved_media_status s{1, 2, 1};
  daved_media_status t = s;
  EXPECT_EQ(1, drm_media_status_equal(&s, &t));
  t.flags = 0;
  EXPECT_EQ(0, drm_media_status_equal(&s, &t));
  // Two null pointers are equal, but null never equals a status.
  EXPECT_EQ(0, drm_media_status_equal(&s, nullptr));
  EXPECT_EQ(1, drm_media_status_equal(nullptr, nullptr));

  // The entries stay uninitialized, which works because only the list's own fields are needed to
  // report its capacity of 3.
  daved_media_format entries[3];
  daved_media_format_list list{0, 3, 0, entries};
  EXPECT_EQ(3, daved_media_format_list__max_length(&list));
}

}  // namespace
