/*
 * Readers of the advert TXT keys that the ad-hoc sub-browser looks up by
 * name: the via-device record, channel adverts and the safe-mode and
 * upgrade-mode records. Values are read from their own bytes only, never
 * past their length.
 */
#ifndef DB_TXT_RECORD_PARSE_H
#define DB_TXT_RECORD_PARSE_H

#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "daved_adverts.h"
#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or AUD_ERR_INVALIDDATA after logging the reason at Error. */
aud_error_t parse_via_txt_record(aud_env *env, const char *name, const void *txt, uint16_t txt_len,
                                 daved_instance_id *instance, daved_advert_version *min_version,
                                 daved_advert_version *current_version);

/*
 * Safe-mode (key "safe", label "safe mode") and upgrade-mode ("upgr",
 * "upgrade mode") adverts; problems are logged, the device is added whatever
 * was found.
 */
void parse_mode_txt_record(aud_env *env, const char *name, const char *mode_key, const char *mode_label,
                           const void *txt, uint16_t txt_len, uint16_t *mode_value,
                           daved_instance_id *instance);

/*
 * A decimal value of a key, read from the value's own bytes; 0 when the key
 * is absent or empty, else 1 with the value (cut to 32 bits) in *out.
 */
int db_txt_record_get_decimal(const void *txt, uint16_t txt_len, const char *key, uint32_t *out);

#ifdef __cplusplus
}
#endif

#endif /* DB_TXT_RECORD_PARSE_H */
