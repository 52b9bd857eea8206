// The media-device (ARCP) advert reader.
#include <cstring>

#include "daved_adverts.h"
#include "txt_walk.h"

using Arcp = daved_advert_txt_arcp;

// Null arguments are refused before the record is touched, so its old content survives that error.
// Success says nothing about which keys were read; callers must test the present bits.
extern "C" aud_error_t daved_advert_txt_arcp_read(daved_advert_txt_arcp *record, const void *txt,
                                                  size_t txt_len) {
  if (record == nullptr || txt == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Clears the present mask along with the fields, so a reused record keeps no bits from an
  // earlier advert.
  std::memset(record, 0, sizeof *record);
  // Each row ties a key to its present bit and to a lambda that parses the value into one field
  // and returns whether it was read. The lambdas capture nothing and reach the record through r.
  // Supporting another key takes a row here plus an unused bit and a field.
  daved_adverts::read_keys<Arcp>(
      record, txt, txt_len,
      {
          {"arcp_vers", DAVED_ADVERT_ARCP_VERS,
           [](Arcp *r, const char *v) -> bool { return daved_advert_txt_parse_version(&r->arcp_vers, v); }},
          {"arcp_min", DAVED_ADVERT_ARCP_MIN,
           [](Arcp *r, const char *v) -> bool { return daved_advert_txt_parse_version(&r->arcp_min, v); }},
          {"router_vers", DAVED_ADVERT_ARCP_ROUTER_VERS,
           [](Arcp *r, const char *v) -> bool { return daved_advert_txt_parse_version(&r->router_vers, v); }},
          {"router_info", DAVED_ADVERT_ARCP_ROUTER_INFO,
           [](Arcp *r, const char *v) -> bool { return daved_advert_txt_parse_string(r->router_info, v); }},
          {"mf", DAVED_ADVERT_ARCP_MF,
           [](Arcp *r, const char *v) -> bool { return daved_advert_txt_parse_id64(&r->manufacturer, v); }},
          {"model", DAVED_ADVERT_ARCP_MODEL,
           [](Arcp *r, const char *v) -> bool { return daved_advert_txt_parse_id64(&r->model, v); }},
          {"router_debug", DAVED_ADVERT_ARCP_ROUTER_DEBUG,
           [](Arcp *r, const char *v) -> bool { return daved_advert_txt_parse_string(r->router_debug, v); }},
      });
  return AUD_SUCCESS;
}
