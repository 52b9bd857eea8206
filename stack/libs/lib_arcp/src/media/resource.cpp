// The media resource list: an offset array in place at byte 16, each offset
// the first segment of an element's chain.
#include "arcp_lists.h"
#include "arcp_media.h"
#include "daved_types.h"

namespace {

constexpr size_t kCountByte = 17;
constexpr size_t kOffsets = 18;
constexpr size_t kElementMin = 24;
// Covers the name offset at bytes 6 to 7, the last field that the display group readers use.
constexpr size_t kDisplayGroupMin = 8;

}  // namespace

extern "C" {

unsigned arcp_resource_count(const dgcp_header *m) {
  return lib_arcp::fitting_entries(m, kCountByte, kOffsets, 2);
}

// The smallest accepted element depends on the message's opcode, since display group records are
// much shorter than the other elements. Null means either an index past the end or an offset that
// did not resolve.
const uint8_t *arcp_resource_at_index(const dgcp_header *m, unsigned index) {
  if (index >= arcp_resource_count(m)) {
    return nullptr;
  }
  const size_t min = dgcp_opcode(m) == ARCP_OP_DISPLAY_GROUPS ? kDisplayGroupMin : kElementMin;
  const uint8_t *entry = reinterpret_cast<const uint8_t *>(m) + kOffsets + 2 * index;
  return dgcp_extensible_data_resolve(m, dgcp_offset_at(entry), 0, 2, min);
}

uint16_t arcp_display_group_id(const uint8_t *element) {
  return dgcp_be16(element + 2);
}

// A zero offset means the group has no name: the call succeeds and name is null. Text that does
// not resolve, or is not a valid label, is an error and also leaves name null, so check the result
// first.
aud_error_t arcp_display_group_name(const dgcp_header *m, const uint8_t *element, const char **name) {
  *name = nullptr;
  const dgcp_offset_t offset = dgcp_offset_at(element + 6);
  if (offset == 0) {
    return AUD_SUCCESS;
  }
  const char *text = dgcp_offset_resolve_str_len(m, offset, 0, nullptr);
  if (!text || !daved_name_is_valid_channel_or_label_name(text)) {
    return AUD_ERR_INVALIDDATA;
  }
  *name = text;
  return AUD_SUCCESS;
}

}  // extern "C"
