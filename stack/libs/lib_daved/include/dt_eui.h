/*
 * EUI-48 / EUI-64 conversion.
 *
 * Device identifiers are EUI-64s, most of them made from the device's
 * EUI-48 (MAC address) by putting FF FE between its halves;
 * dt_eui48_from_eui64 takes those bytes out again and says whether the
 * EUI-64 was made that way.
 */
#ifndef DT_EUI_H
#define DT_EUI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* out = in[0..2], in[5..7]; 1 when in[3..4] are FF FE, else 0. */
int dt_eui48_from_eui64(uint8_t out[6], const uint8_t in[8]);

#ifdef __cplusplus
}
#endif

#endif /* DT_EUI_H */
