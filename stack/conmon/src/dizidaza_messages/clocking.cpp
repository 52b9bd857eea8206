/*
 * Prepares a clocking control body and reads the clock state from a status body.
 */
#include "dizidaza_body.h"

extern "C" {

void conmon_dizidaza_init_clocking_control(conmon_message_body_t *body, uint32_t parameter) {
  conmon_dizidaza::write_head(body, CONMON_DIZIDAZA_CLOCKING_CONTROL, parameter);
  // Bytes between the cleared ranges keep what the buffer held.
  conmon_dizidaza::clear(body, 8, 9);
  conmon_dizidaza::clear(body, 32, 33);
  conmon_dizidaza::clear(body, 40, 63);
}

uint16_t conmon_dizidaza_clocking_status_get_clock_state(const conmon_message_body_t *body) {
  return conmon_bytes::get_be16(body->data + 8);
}

}  // extern "C"
