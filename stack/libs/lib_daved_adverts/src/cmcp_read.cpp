// The ConMon advert reader.
#include <cstring>

#include "aud_string.h"
#include "daved_adverts.h"
#include "txt_walk.h"

using Cmcp = daved_advert_txt_cmcp;

// Uses the same table-driven walk as the ARCP reader, with the number keys parsed in place by
// range-checked conversions.
extern "C" aud_error_t daved_advert_txt_cmcp_read(daved_advert_txt_cmcp *record, const void *txt,
                                                  size_t txt_len) {
  if (record == nullptr || txt == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Fields start at zero, so a zero process or channels value means something only when its
  // present bit is set.
  std::memset(record, 0, sizeof *record);
  // A key without a value is a failed reading for the numbers and the address.
  daved_adverts::read_keys<Cmcp>(
      record, txt, txt_len,
      {
          {"cmcp_vers", DAVED_ADVERT_CMCP_VERS,
           [](Cmcp *r, const char *v) -> bool { return daved_advert_txt_parse_version(&r->cmcp_vers, v); }},
          {"cmcp_min", DAVED_ADVERT_CMCP_MIN,
           [](Cmcp *r, const char *v) -> bool { return daved_advert_txt_parse_version(&r->cmcp_min, v); }},
          {"id", DAVED_ADVERT_CMCP_ID,
           [](Cmcp *r, const char *v) -> bool {
             // The id is read as 16 hexadecimal digits, unlike vid, mf and model, which go through
             // the DNS-SD id text parser. It fills just the device_id half of device; process
             // fills the other half under its own bit, so code needing the whole instance id must
             // check both bits.
             return daved_advert_txt_parse_id64_hex(&r->device.device_id, v);
           }},
          {"process", DAVED_ADVERT_CMCP_PROCESS,
           [](Cmcp *r, const char *v) -> bool {
             // The null test comes first, so a key without a value leaves the bit clear and never
             // reaches the conversion. Base 10, within 0 to 65535, the full range of the 16-bit
             // field.
             return v != nullptr && aud_strto_uint16_with_range(v, &r->device.process_id, nullptr, 10, 65535,
                                                                0) == AUD_SUCCESS;
           }},
          {"vid", DAVED_ADVERT_CMCP_VID,
           [](Cmcp *r, const char *v) -> bool { return daved_advert_txt_parse_id64(&r->vendor, v); }},
          {"vba", DAVED_ADVERT_CMCP_VBA,
           [](Cmcp *r, const char *v) -> bool { return daved_advert_txt_parse_ipv4_addr(r->vba, v); }},
          {"mf", DAVED_ADVERT_CMCP_MF,
           [](Cmcp *r, const char *v) -> bool { return daved_advert_txt_parse_id64(&r->manufacturer, v); }},
          {"model", DAVED_ADVERT_CMCP_MODEL,
           [](Cmcp *r, const char *v) -> bool { return daved_advert_txt_parse_id64(&r->model, v); }},
          {"server_vers", DAVED_ADVERT_CMCP_SERVER_VERS,
           [](Cmcp *r, const char *v) -> bool { return daved_advert_txt_parse_version(&r->server_vers, v); }},
          {"channels", DAVED_ADVERT_CMCP_CHANNELS,
           [](Cmcp *r, const char *v) -> bool {
             // Base 16, so "10" is read as 16; the limit is the full 32-bit range.
             return v != nullptr &&
                    aud_strto_uint32_with_range(v, &r->channels, nullptr, 16, 0xFFFFFFFFu, 0) == AUD_SUCCESS;
           }},
      });
  // Reached even when no key was read; present is then 0.
  return AUD_SUCCESS;
}
