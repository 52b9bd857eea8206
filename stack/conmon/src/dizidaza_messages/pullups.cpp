/*
 * Prepares a sample rate pull-up control body and reads the current value from a status.
 */
#include "dizidaza_body.h"

extern "C" {

void conmon_dizidaza_init_srate_pullup_control(conmon_message_body_t *body, uint32_t parameter) {
  conmon_dizidaza::write_head(body, CONMON_DIZIDAZA_SRATE_PULLUP_CONTROL, parameter);
  // Both bounds are included: 24 bytes.
  conmon_dizidaza::clear(body, 8, 31);
}

uint32_t conmon_dizidaza_srate_pullup_get_current(const conmon_message_body_t *body) {
  return conmon_bytes::get_be32(body->data + 12);
}

}  // extern "C"
