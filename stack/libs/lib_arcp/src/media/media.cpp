// Media channel and media flow elements (0x2400, 0x3400, 0x2600, 0x3600).
#include "arcp_fields.h"
#include "arcp_media.h"

using lib_arcp::seg_offset;
using lib_arcp::seg_u16;
using lib_arcp::seg_u32;
using lib_arcp::seg_u8;

namespace {

// Offset 0 means no text, and seg_offset also gives 0 when the field lies past the element's
// length, so both cases end in null.
const char *element_text(const dgcp_header *m, const uint8_t *element, size_t at) {
  const dgcp_offset_t offset = seg_offset(element, at);
  return offset ? dgcp_offset_resolve_str_len(m, offset, 0, nullptr) : nullptr;
}

// Element fields at 28 and beyond exist only from a given length in words.
uint16_t from_words(const uint8_t *element, size_t at, unsigned words) {
  // The required length is the word count that ends just after the field: 15 words are 30 bytes
  // and cover a word at 28.
  return element[0] >= words ? seg_u16(element, at) : 0;
}

}  // namespace

extern "C" {

// The element accessors need a non-null element. Their reads are bounded by its own length byte,
// so a field missing from a shorter element reads as 0.
uint16_t arcp_media_channel_position(const uint8_t *element) {
  return seg_u16(element, 2);
}
uint16_t arcp_media_channel_media_type(const uint8_t *element) {
  return seg_u16(element, 6);
}
uint16_t arcp_media_channel_media_id(const uint8_t *element) {
  return seg_u16(element, 8);
}
uint32_t arcp_media_channel_flags(const uint8_t *element) {
  return seg_u32(element, 12);
}
const char *arcp_media_channel_label(const dgcp_header *m, const uint8_t *element) {
  return element_text(m, element, 20);
}
const char *arcp_media_channel_name(const dgcp_header *m, const uint8_t *element) {
  // The name at 30 is separate from the label at 20 and exists only from 16 words, or 32 bytes.
  return element[0] >= 16 ? element_text(m, element, 30) : nullptr;
}
dgcp_offset_t arcp_media_channel_format_offset(const uint8_t *element) {
  return seg_offset(element, 22);
}
uint16_t arcp_media_channel_status1(const uint8_t *element) {
  return from_words(element, 28, 15);
}
uint16_t arcp_media_channel_status2(const uint8_t *element) {
  return from_words(element, 32, 17);
}
uint8_t arcp_media_channel_encryption(const uint8_t *element) {
  // Values other than 1 and 2 are reported as 0 by arcp_media_encryption_state, the same result as
  // for an element too short to hold the byte.
  return element[0] >= 18 ? arcp_media_encryption_state(seg_u8(element, 34)) : 0;
}
uint16_t arcp_media_channel_display_group(const uint8_t *element) {
  return from_words(element, 36, 19);
}
const uint8_t *arcp_media_channel_video_formats(const dgcp_header *m, const uint8_t *element) {
  if (element[0] < 20) {
    return nullptr;
  }
  return dgcp_offset_array_resolve(m, seg_offset(element, 38), 0);
}

// The subscription is the segment right after the channel element. The return value says only that
// this segment exists; the names may still be null. out may be null and is otherwise cleared
// first, so nothing stale remains when there is no subscription.
int arcp_media_rx_channel_subscription(const dgcp_header *m, const uint8_t *element,
                                       arcp_media_subscription *out) {
  const uint8_t *sub = dgcp_extensible_data_next_segment(element);
  if (out) {
    *out = arcp_media_subscription{};
  }
  if (!sub) {
    return 0;
  }
  if (out) {
    const dgcp_offset_t channel = seg_offset(sub, 4);
    const dgcp_offset_t device = seg_offset(sub, 6);
    if (channel != 0 && device != 0) {
      out->channel = dgcp_offset_resolve_str_len(m, channel, 0, nullptr);
      out->device = dgcp_offset_resolve_str_len(m, device, 0, nullptr);
      // The names are given as a pair or not at all: if one fails to resolve, the other is dropped
      // too. The status and flow fields are filled in either way.
      if (!out->channel || !out->device) {
        out->channel = out->device = nullptr;
      }
    }
    out->status = seg_u8(sub, 9);
    out->flow_mask = seg_u8(sub, 10);
    out->flow_bits = seg_u8(sub, 11);
  }
  return 1;
}

uint16_t arcp_media_rx_channel_value(const uint8_t *element) {
  // Only audio channels with the flag set carry this value, so other channels are turned away
  // before the segments are walked.
  if (arcp_media_channel_media_type(element) != ARCP_MEDIA_TYPE_AUDIO ||
      (arcp_media_channel_flags(element) & ARCP_MEDIA_CHANNEL_FLAG_HAS_VALUE) == 0) {
    return ARCP_MEDIA_NO_VALUE;
  }
  // The value sits two segments after the element, behind the subscription segment. It needs 2
  // words, which cover bytes 2 and 3.
  const uint8_t *value = dgcp_extensible_data_next_segment(dgcp_extensible_data_next_segment(element));
  if (!value || value[0] < 2) {
    return ARCP_MEDIA_NO_VALUE;
  }
  return dgcp_be16(value + 2);
}

const uint8_t *arcp_media_audio_format(const dgcp_header *m, dgcp_offset_t offset) {
  return dgcp_offset_resolve(m, offset, 0, 2, 8);
}

// Flow elements begin like channel elements.
uint16_t arcp_media_flow_id(const uint8_t *element) {
  // The flow accessors reuse the channel ones for the shared leading fields, so a change to a
  // channel offset also moves the flow field.
  return arcp_media_channel_position(element);
}
uint16_t arcp_media_flow_media_type(const uint8_t *element) {
  return arcp_media_channel_media_type(element);
}
uint16_t arcp_media_flow_media_id(const uint8_t *element) {
  return arcp_media_channel_media_id(element);
}
uint32_t arcp_media_flow_flags(const uint8_t *element) {
  return arcp_media_channel_flags(element);
}
const char *arcp_media_flow_name(const dgcp_header *m, const uint8_t *element) {
  // A flow keeps its name at 20, where a channel has its label, not at 30 where a channel has its
  // name.
  return arcp_media_channel_label(m, element);
}
dgcp_offset_t arcp_media_flow_format_offset(const uint8_t *element) {
  return arcp_media_channel_format_offset(element);
}
uint32_t arcp_media_flow_status(const uint8_t *element) {
  return seg_u32(element, 24);
}
uint8_t arcp_media_flow_encryption(const uint8_t *element) {
  return arcp_media_channel_encryption(element);
}
dgcp_offset_t arcp_media_flow_raw_status_offset(const uint8_t *element) {
  // 22 words are 44 bytes and just cover the offset at 42. The result is in stored form, as
  // arcp_raw_data_status_get takes it.
  return element[0] >= 22 ? seg_offset(element, 42) : 0;
}

}  // extern "C"
