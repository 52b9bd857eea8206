// The identity and format pieces that transmit and receive channels share.
#include "dr_ident.h"

#include "arcp.h"
#include "arcp_channels.h"

#include <cstring>

extern "C" {

aud_error_t dr_read_arcp_channel_formats(const dgcp_header *message, const uint8_t *format,
                                         daved_formats *formats) {
  std::memset(formats, 0, sizeof *formats);
  // The memset has just cleared this limit, so it is set before encodings are added, and the empty
  // formats for null carry it too.
  formats->max_other_encodings = DAVED_FORMATS_MAX_OTHER_ENCODINGS;
  if (format == nullptr) {
    return AUD_SUCCESS;
  }
  formats->sample_rate = arcp_channel_format_rate(message, format);
  const unsigned count = arcp_channel_format_encoding_count(message, format);
  for (unsigned i = 0; i < count; i++) {
    daved_formats_add_encoding(formats, arcp_channel_format_encoding_at_index(message, format, i));
  }
  return AUD_SUCCESS;
}

aud_error_t dr_ident_set_labels(drm_resource_identity *record, const char *label, const char *canonical,
                                uint32_t *changed) {
  aud_error_t result = AUD_SUCCESS;
  if (label != nullptr && label[0] == '\0') {
    label = nullptr;
  }
  if (label != nullptr && !arcp_is_valid_label(label)) {
    result = AUD_ERR_INVALIDDATA;
  }
  bool any = daved_name_update(record->name, label) != 0;
  // The update stands left of the || so that the canonical name is stored even when the label has
  // already changed.
  any = daved_name_update(record->canonical_name, canonical) != 0 || any;
  // The flag is raised here but not cleared, so a caller starts it at 0 and can gather several
  // updates in it.
  if (any && changed != nullptr) {
    *changed = 1;
  }
  return result;
}

}  // extern "C"
