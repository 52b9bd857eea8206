// DGCP framing: every offset field of the input resolved with each reader
// (sized, strings, offset arrays, extensible chains), array messages of the
// usual entry sizes and property lookups.
#include "arcp_fuzz_input.h"

using arcp_fuzz::check_inside;
using arcp_fuzz::check_segment;
using arcp_fuzz::check_text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  arcp_fuzz::Input in(data, size);
  if (!in.ok) {
    return 0;
  }
  const dgcp_header *h = in.h;
  const size_t n = in.bytes.size();
  // One byte supplies all the parameters, and bit 6 serves twice: as the top bit of min and as the
  // switch for the n - 4 argument below. Kind 0xC9 gives shift 1, min 18 and lower 20, with that
  // switch on.
  const unsigned shift = in.kind & 3;
  const size_t min = (in.kind >> 2) & 31;
  const size_t lower = in.kind >> 7 ? 20 : 0;
  // Takes each 2-byte field after the header as an offset. at + 2 <= n keeps the field itself
  // inside the message, and the cap of 256 bounds the work on long inputs.
  for (size_t at = DGCP_HEADER_SIZE; at + 2 <= n && at < 256; at += 2) {
    const dgcp_offset_t o = dgcp_offset_at(in.bytes.data() + at);
    size_t remaining = 0;
    const uint8_t *p =
        dgcp_offset_resolve_sized(h, o, lower, (in.kind & 0x40) ? n - 4 : 0, shift, min, &remaining);
    check_inside(h, p, min);
    size_t len = 0;
    check_text(h, dgcp_get_string(h, o, lower, 0, &len));
    check_text(h, dgcp_offset_resolve_str_len(h, o, lower, &len));
    const uint8_t *array = dgcp_offset_array_resolve(h, o, lower);
    if (array) {
      // A 2-byte head and 2 bytes per entry: an array of 3 needs 8 bytes.
      check_inside(h, array, 2 + 2 * dgcp_offset_array_count(array));
      for (unsigned i = 0; i < dgcp_offset_array_count(array); i++) {
        check_segment(h, dgcp_offset_array_resolve_extensible_element(h, array, i, shift, min));
      }
    }
    const uint8_t *seg = dgcp_extensible_data_resolve(h, o, lower, shift, min);
    const uint8_t *segs[16];
    // At most 16 segments are collected, matching segs, so a longer chain is checked only in part.
    const size_t count = dgcp_extensible_data_get_segments(seg, segs, 16);
    for (size_t i = 0; i < count; i++) {
      check_segment(h, segs[i]);
      dgcp_extensible_seg_info info;
      (void)dgcp_extensible_data__get_seg_info(segs[i], &info);
    }
  }
  for (size_t entry : {2, 4, 6, 8, 20}) {
    const unsigned count = dgcp_array_msg_count_fitting(h, entry);
    // Goes one index past the count of entries that fit; that entry may be null.
    for (unsigned i = 0; i <= count; i++) {
      const uint8_t *e = dgcp_array_msg_entry_at_index(h, i, entry);
      check_inside(h, e, entry);
      if (e) {
        // The entry's first two bytes are taken as an offset, which the smallest entry size, 2,
        // just holds.
        check_text(h, dgcp_array_msg_buffer_get_string(h, dgcp_offset_at(e), entry));
        check_inside(h, dgcp_array_msg_buffer_get_data(h, dgcp_offset_at(e), entry, shift, min), min);
      }
    }
  }
  for (unsigned i = 0; i <= dgcp_array_msg_count(h); i++) {
    check_inside(h, dgcp_array_msg_offset_at_index(h, i, min), min);
  }
  for (uint16_t key : {0x0201, 0x8204, 0x8021, 0x0064}) {
    const uint8_t *e = dgcp_props_by_key(h, key);
    check_inside(h, e, 4);
    if (e) {
      // The property's offset is resolved with shift 2 and a minimum of 4 bytes, so a value that
      // is found must have those 4 bytes inside.
      check_inside(h, dgcp_offset_resolve(h, dgcp_prop_offset(e), 0, 2, 4), 4);
    }
  }
  return 0;
}
