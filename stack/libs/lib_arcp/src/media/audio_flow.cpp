// The audio segment of transmit media flows.
#include "arcp_fields.h"
#include "arcp_media.h"

extern "C" {

uint16_t arcp_util_tx_media_flow__fpp(const uint8_t *audio) {
  return audio ? lib_arcp::seg_u16(audio, 2) : 0;
}

}  // extern "C"
