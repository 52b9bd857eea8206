/*
 * Prepares an encoding control body and reads the current encoding from a status.
 */
#include "dizidaza_body.h"

extern "C" {

void conmon_dizidaza_init_enc_control(conmon_message_body_t *body, uint32_t parameter) {
  conmon_dizidaza::write_head(body, CONMON_DIZIDAZA_ENC_CONTROL, parameter);
  conmon_dizidaza::clear(body, 8, 11);
}

uint16_t conmon_dizidaza_enc_get_current(const conmon_message_body_t *body) {
  // Keeps the low 16 bits of a 32-bit field.
  return static_cast<uint16_t>(conmon_bytes::get_be32(body->data + 12));
}

}  // extern "C"
