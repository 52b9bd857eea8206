/*
 * Copies the outer six bytes first and tests the middle two last, so out is filled even when the
 * result is 0 and must not overlap in.
 */
#include "dt_eui.h"

extern "C" int dt_eui48_from_eui64(uint8_t out[6], const uint8_t in[8]) {
  out[0] = in[0];
  out[1] = in[1];
  out[2] = in[2];
  out[3] = in[5];
  out[4] = in[6];
  out[5] = in[7];
  return (in[3] == 0xFF && in[4] == 0xFE) ? 1 : 0;
}
