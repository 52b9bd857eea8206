/*
 * Keeps a set of encodings in two parts: PCM encodings as bits of a width mask, the others as a
 * sorted list without duplicates and with a fixed capacity. Neither part remembers the order of
 * adding, so the first encoding and the first PCM encoding are stored separately, and equality
 * compares them as well. The set can also be flattened into a legacy array that starts with its
 * count.
 */
#include <algorithm>
#include <cstring>

#include "daved_types.h"

namespace {

// The PCM encoding of a legacy encoding list.
constexpr uint16_t kLegacyPcmEncoding = 24;

bool is_pcm(uint16_t encoding) {
  return encoding >= DAVED_ENCODING_PCM_MIN && encoding <= DAVED_ENCODING_PCM_MAX;
}

uint16_t pcm_width_bit(uint16_t encoding) {
  // Encodings share a bit in groups of eight: 16 gives (16 - 1) / 8 = 1 and so 0x2, while 17 to 24
  // all give 0x4.
  return static_cast<uint16_t>(1u << ((encoding - 1) / 8));
}

// A record filled from the network may claim more entries than the list holds.
uint16_t other_count(const daved_formats *f) {
  return std::min<uint16_t>(f->num_other_encodings, DAVED_FORMATS_MAX_OTHER_ENCODINGS);
}

}  // namespace

extern "C" aud_error_t daved_formats_add_encoding(daved_formats *formats, uint16_t encoding) {
  if (!formats) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  uint16_t *const list = formats->other_encodings;
  const uint16_t count = other_count(formats);
  uint16_t *const end = list + count;
  // One search serves both the duplicate test and the insertion point, which works only while the
  // list stays sorted.
  uint16_t *const pos = std::lower_bound(list, end, encoding);
  if (is_pcm(encoding)) {
    if (formats->pcm_widths & pcm_width_bit(encoding)) {
      return AUD_SUCCESS;
    }
  } else if (pos != end && *pos == encoding) {
    return AUD_SUCCESS;
  }
  // Zero means that no first encoding has been recorded yet.
  if (formats->first_encoding == 0) {
    formats->first_encoding = encoding;
  }
  if (is_pcm(encoding)) {
    formats->pcm_widths |= pcm_width_bit(encoding);
    if (formats->first_pcm_encoding == 0) {
      formats->first_pcm_encoding = encoding;
    }
    return AUD_SUCCESS;
  }
  // This test comes after the duplicate test, so adding an encoding already present in a full list
  // still succeeds.
  if (count == DAVED_FORMATS_MAX_OTHER_ENCODINGS) {
    return AUD_ERR_TRUNCATED;
  }
  // Moves the tail up one slot to keep the order: adding 200 to a list of 100 and 300 shifts 300
  // before 200 is stored.
  std::copy_backward(pos, end, end + 1);
  *pos = encoding;
  formats->num_other_encodings = static_cast<uint16_t>(count + 1);
  return AUD_SUCCESS;
}

extern "C" int daved_formats_equals(const daved_formats *a, const daved_formats *b) {
  if (a == b) {
    return 1;
  }
  if (!a || !b) {
    return 0;
  }
  if (a->sample_rate != b->sample_rate || a->first_encoding != b->first_encoding ||
      a->first_pcm_encoding != b->first_pcm_encoding || a->pcm_widths != b->pcm_widths ||
      a->num_other_encodings != b->num_other_encodings) {
    return 0;
  }
  // The counts are known to be equal here, so one clamped count bounds the reads from both lists.
  return std::equal(a->other_encodings, a->other_encodings + other_count(a), b->other_encodings) ? 1 : 0;
}

extern "C" uint16_t daved_formats_get_legacy_encodings(const daved_formats *formats, uint16_t *out) {
  if (!out) {
    return 0;
  }
  // The caller's array must have room for DAVED_FORMATS_LEGACY_LIST_SIZE entries, whatever the
  // count; unused ones stay zero.
  std::memset(out, 0, DAVED_FORMATS_LEGACY_LIST_SIZE * sizeof *out);
  if (!formats) {
    return 0;
  }
  uint16_t n = 0;
  uint16_t *const encodings = out + 1;
  if (formats->pcm_widths != 0) {
    encodings[n++] = kLegacyPcmEncoding;
  }
  // The PCM entry, which stands for all widths together, takes one of the slots. With PCM present
  // and a full list, the last other encoding is left out.
  for (uint16_t i = 0; i < other_count(formats) && n < DAVED_FORMATS_MAX_OTHER_ENCODINGS; ++i) {
    encodings[n++] = formats->other_encodings[i];
  }
  out[0] = n;
  return n;
}
