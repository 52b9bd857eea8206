// The advert TXT readers on arbitrary TXT data.
#include <cstddef>
#include <cstdint>

#include "daved_adverts.h"
#include "db_txt_record_parse.h"

// Runs the same bytes through five readers in turn and ignores their results. Sizes above 65535
// are clamped first, because the readers take a 16-bit length and a bare cast would turn 65536
// into 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint16_t len = static_cast<uint16_t>(size > 65535 ? 65535 : size);
  daved_advert_txt_arcp arcp;
  daved_advert_txt_arcp_read(&arcp, data, len);
  daved_advert_txt_cmcp cmcp;
  daved_advert_txt_cmcp_read(&cmcp, data, len);
  daved_instance_id id;
  daved_advert_version min, curr;
  parse_via_txt_record(nullptr, "fuzz", data, len, &id, &min, &curr);
  uint16_t mode = 0;
  parse_mode_txt_record(nullptr, "fuzz", "safe", "safe mode", data, len, &mode, &id);
  uint32_t value = 0;
  db_txt_record_get_decimal(data, len, "id", &value);
  return 0;
}
