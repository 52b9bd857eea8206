// SAP header and SDP reader: the whole path of one received announcement,
// then the same bytes as a Domain Manager's SDP text.
#include <cstddef>
#include <cstdint>

#include "sap_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sap_header header;
  const char *sdp = nullptr;
  size_t sdp_len = 0;
  if (parse_sap_header(data, size, &header, &sdp, &sdp_len) == AUD_SUCCESS) {
    sdp_parsed_buffer *buffer = nullptr;
    if (sdp_parsed_buffer__new(sdp, sdp_len, &buffer) == AUD_SUCCESS) {
      sdp_parsed_buffer__compare(buffer, buffer);
      sdp_parsed_buffer__delete(buffer);
    }
  }
  sdp_parsed_buffer *direct = nullptr;
  if (sdp_parsed_buffer__new(reinterpret_cast<const char *>(data), size, &direct) == AUD_SUCCESS) {
    sdp_parsed_buffer__delete(direct);
  }
  return 0;
}
