// Result texts, DGCP status mapping and the range check of ARCP queries.
#include "aud_string.h"
#include "dr_device_internal.h"

#include <cstring>

namespace {

struct result_string {
  uint32_t code;
  const char *text;
};

// The null text ends the table, so the code beside it is never compared and new entries must go
// before it.
const result_string DR_RESULT_STRINGS[] = {
    {0x100, "invalid handle"},
    {0x101, "no more handles"},
    {0x140, "capabilities changed"},
    {0x150, "label error: the name is the canonical name of this channel"},
    {0x151, "label error: the name is the canonical name of another channel"},
    {0x152, "label error: the label exists on another channel"},
    {0x153, "label error: the label doesn't exist"},
    {0xFFFF, nullptr},
};

}  // namespace

// The buffer must hold DR_ERROR_MESSAGE_SIZE bytes. Codes missing from the table above take their
// text from aud_error_message.
extern "C" char *dr_error_message(int code, char *buffer) {
  for (const result_string *entry = DR_RESULT_STRINGS; entry->text != nullptr; entry++) {
    if (static_cast<uint32_t>(code) == entry->code) {
      aud_strlcpy(buffer, entry->text, DR_ERROR_MESSAGE_SIZE);
      return buffer;
    }
  }
  aud_errbuf_t text;
  aud_error_message(static_cast<aud_error_t>(code), text);
  aud_strlcpy(buffer, text, DR_ERROR_MESSAGE_SIZE);
  return buffer;
}

aud_error_t dgcp_status_to_aud_error(uint16_t status) {
  // The mask drops the top bit and the low four, so 0x8112 is handled as 0x110 and gives
  // AUD_ERR_MSGSIZE.
  switch (status & 0x7FF0) {
    case 0x000:
      return AUD_SUCCESS;
    case 0x010:
      return AUD_ERR_VERSION;
    case 0x020:
    case 0x110:
      return AUD_ERR_MSGSIZE;
    case 0x030:
      return AUD_ERR_NOTSUPPORTED;
    case 0x0F0:
      return AUD_ERR_INVALIDSTATE;
    case 0x100:
      return AUD_ERR_INVALIDDATA;
    case 0x600:
      return AUD_ERR_POLICY;
    default:
      return AUD_ERR_FAULT;
  }
}

// Zero marks an open end. With limit 64, 5 and 0 become 5 to 64, 0 and 7 become 7 to 7, and 0 and
// 0 are refused. 70 and 0 are refused too, after last was set to 64.
int dr_check_arcp_range(uint16_t *first, uint16_t *last, uint16_t limit) {
  if (*first != 0) {
    if (*last == 0 || *last > limit) {
      *last = limit;
    }
    return *first <= *last ? 1 : 0;
  }
  if (*last >= 1 && *last <= limit) {
    *first = *last;
    return 1;
  }
  return 0;
}
