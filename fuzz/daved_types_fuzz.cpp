// The input is used twice: as a text for every parser of text forms, and as
// the raw bytes of a formats record and a capability mask. Round trips must
// hold and nothing may read or write outside its record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daved_types.h"

namespace {

// Aborts through a plain call, not assert, so a broken property still stops the run in builds that
// define NDEBUG.
void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Each parser gets the same C string. Outputs are read back only after a parser reports success,
// except the name buffers, which must hold a terminated string either way.
void fuzz_texts(const char *text) {
  daved_id64 id;
  if (daved_id64_from_dnssd_text(&id, text)) {
    char buf[DAVED_ID64_DNSSD_TEXT_SIZE];
    daved_id64_to_dnssd_text(&id, buf);
    check(std::strlen(buf) < sizeof buf);
    daved_id64 again;
    // The text written from an id must parse back to the same bytes; the input itself need not
    // equal that text.
    check(daved_id64_from_dnssd_text(&again, buf) == 1);
    check(std::memcmp(id.data, again.data, sizeof id.data) == 0);
  }
  // The result is ignored: this call only gives the sanitizers a look at the parser, and id isn't
  // read again.
  daved_id64_from_hex_string(&id, text);

  daved_domain_uuid uuid;
  if (daved_domain_uuid_from_hex(text, &uuid) == AUD_SUCCESS) {
    char buf[DAVED_DOMAIN_UUID_STRING_SIZE];
    check(daved_domain_uuid_to_string(&uuid, buf) == AUD_SUCCESS);
    // A uuid's text has one fixed length that fills the buffer, with the last byte left for the
    // terminator.
    check(std::strlen(buf) == DAVED_DOMAIN_UUID_STRING_SIZE - 1);
  }

  daved_name_t name;
  const aud_error_t copied = daved_name_copy(name, text);
  // Holds for refused texts too. memchr keeps the search inside the array, where strlen would run
  // on past a missing terminator.
  check(std::memchr(name, '\0', sizeof name) != nullptr);
  // One direction only: a valid name must copy, but a text that copies need not be a valid name.
  check(!daved_name_is_valid_channel_or_label_name(text) || copied == AUD_SUCCESS);
  daved_name_update(name, text);
  check(std::memchr(name, '\0', sizeof name) != nullptr);
  daved_advertised_name_t advertised;
  daved_advertised_name_copy(advertised, text);
  check(std::memchr(advertised, '\0', sizeof advertised) != nullptr);
}

// The records are filled with raw input, so their fields can hold values no setter would produce.
// Inputs too short for a record skip its block.
void fuzz_records(const uint8_t *data, size_t size) {
  daved_formats formats;
  if (size >= sizeof formats + 2) {
    std::memcpy(&formats, data, sizeof formats);
    uint16_t encoding;
    std::memcpy(&encoding, data + sizeof formats, sizeof encoding);
    // Taken before the encoding is added, so the comparison sees two identical records.
    daved_formats copy = formats;
    check(daved_formats_equals(&formats, &copy) == 1);
    daved_formats_add_encoding(&formats, encoding);
    uint16_t legacy[DAVED_FORMATS_LEGACY_LIST_SIZE];
    check(daved_formats_get_legacy_encodings(&formats, legacy) <= DAVED_FORMATS_MAX_OTHER_ENCODINGS);
  }
  daved_capability_mask mask, other;
  if (size >= 2 * sizeof mask) {
    std::memcpy(&mask, data, sizeof mask);
    std::memcpy(&other, data + sizeof mask, sizeof other);
    for (unsigned bit = 0; bit < 40; ++bit) {
      daved_capability_mask_isset(&mask, static_cast<uint16_t>(bit));
    }
    // With 32 as the second argument the answer must be 0, whatever bits the input set.
    check(daved_capability_mask_isvalid(&mask, 32) == 0);
    daved_capability_mask_copy(&other, &mask);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The copy supplies the terminator the input lacks. A NUL inside the input ends the text early,
  // while fuzz_records still gets all the bytes.
  const std::string text(reinterpret_cast<const char *>(data), size);
  fuzz_texts(text.c_str());
  fuzz_records(data, size);
  return 0;
}
